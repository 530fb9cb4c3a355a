// The main window: menus, accelerators and the three-pane status bar around
// the main form. It owns the simulation settings of the Setting and Display
// menus, keeps them and the window's placement in the settings file, opens
// the error-code list and guards closing during a simulation.
#pragma once

#include "WindowSettings.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QString>

#include <cstdint>
#include <map>

class CErrorDlg;
class CMainView;
class QAction;
class QLabel;
class QMenu;
class QMessageBox;

inline constexpr const char* kMainFrameTitle = "Halvern Pelmora";
constexpr int kMainFrameWidth96 = 852;   // at 96 dpi, scaled by DpiScaleX
constexpr int kMainFrameHeight96 = 614;  // at 96 dpi, scaled by DpiScaleY
constexpr int kMainFrameMinWidth96 = 600;
constexpr int kMainFrameMinHeight96 = 155;

// Command ids of menu 128.
enum MainFrameCommand : int {
  ID_SETTING_EQUIPMENT = 32771,
  ID_SETTING_HOST = 32772,
  ID_SETTING_AUTO_CONNECT = 32773,
  ID_SETTING_AUTO_RESPONSE = 32774,
  ID_SETTING_DIRECTION_CHECK = 32775,
  ID_SETTING_TEST_MODE = 32776,
  ID_SETTING_AUTORES_TRACE = 32777,
  ID_SETTING_MSSGFIND_TRACE = 32778,
  ID_VIEW_CLEAR_TRACE = 32781,
  ID_VIEW_LAST_LINE = 32782,
  ID_VIEW_LIST_FORMAT = 32783,
  ID_VIEW_HEX_FORMAT = 32784,
  ID_VIEW_SCRIPT_TRACE = 32785,
  ID_VIEW_SAVE_WINDOW = 32786,
  ID_HELP_ERROR_LIST = 32791,
  ID_APP_ABOUT = 57664,
  ID_APP_EXIT = 57665,
  ID_VIEW_STATUS_BAR = 59393,
};

// The setup bits the settings can hold (the engine's SETUP_* constants).
extern const uint32_t kSetupWindowBits;

// The relabelling of the English quit box, set only while that box opens.
using BoxRelabelHook = void (*)(QMessageBox* box);
extern BoxRelabelHook g_hCbtHook;

// Gives the box's standard buttons their English captions and removes the
// hook.
void CbtRelabelProc(QMessageBox* box);
// A Yes/No question box (No the default) with English button captions.
int MsgBoxConfirmEnglish(QWidget* owner, const QString& text, const QString& caption);

// A command's enable and check state, as an update handler sets it.
struct CCmdUI {
  int id = 0;
  bool enabled = true;
  bool checked = false;
  void Enable(bool on) { enabled = on; }
  void SetCheck(bool on) { checked = on; }
};

// Sets the simulation state and refreshes the menu states.
void SetSimState(int state);

class CMainFrame : public QMainWindow {
  Q_OBJECT

 public:
  explicit CMainFrame(QWidget* parent = nullptr);
  ~CMainFrame() override;

  CMainView* MainView() const { return m_pMainView; }
  CErrorDlg* ErrorDlg() const { return m_errorDlg; }
  QAction* Action(int id) const;
  QMenu* SettingMenu() const { return m_menuSetting; }
  QLabel* StatusPane(int index) const;

  // Runs every update handler and sets the actions' states.
  void UpdateCommandStates();
  // The command as chosen from the menu.
  void OnCommand(int id);
  int OnAppStatus(const char* text, int code);
  void UpdateSetup();
  void LoadSettings();
  // Writes the settings and closes the window.
  void SaveSettingsAndClose();
  // Writes the MainFrm keys and ends the error-code list.
  void SaveSettings();
  // true when the window is to close now (the settings are written).
  bool OnClose();
  void OnTimer();
  void OnHelpErrorList();
  // The status bar shown (what SBar keeps).
  bool StatusBarShown() const;

  // The setting flags.
  int m_bHost = 0;
  int m_bAutoConnect = 0;
  int m_bAutoResponse = 0;
  int m_bTestMode = 0;
  int m_bHexFormat = 0;
  int m_bListFormat = 0;
  int m_bScriptTrace = 0;
  int m_bDirectionCheck = 0;
  int m_bAutoResTrace = 0;
  int m_bMssgFindTrace = 0;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  int OnCreate();
  void PreCreateWindow();
  void BuildMenus();
  void BuildStatusBar();
  void BuildAccelerators();
  void MovePaneFocus(int step);
  void OnSetFocus();
  void OnGetMinMaxInfo();
  void OnUpdate(CCmdUI* ui);

  void OnUpdateAppExit(CCmdUI* ui);
  void OnSettingEquipment();
  void OnUpdateSettingEquipment(CCmdUI* ui);
  void OnSettingHost();
  void OnUpdateSettingHost(CCmdUI* ui);
  void OnSettingAutoConnect();
  void OnUpdateSettingAutoConnect(CCmdUI* ui);
  void OnSettingAutoResponse();
  void OnUpdateSettingAutoResponse(CCmdUI* ui);
  void OnSettingDirectionCheck();
  void OnUpdateSettingDirectionCheck(CCmdUI* ui);
  void OnSettingTestMode();
  void OnUpdateSettingTestMode(CCmdUI* ui);
  void OnSettingAutoResTrace();
  void OnUpdateSettingAutoResTrace(CCmdUI* ui);
  void OnSettingMssgFindTrace();
  void OnUpdateSettingMssgFindTrace(CCmdUI* ui);
  void OnViewClearTrace();
  void OnViewLastLine();
  void OnViewListFormat();
  void OnUpdateViewListFormat(CCmdUI* ui);
  void OnViewHexFormat();
  void OnUpdateViewHexFormat(CCmdUI* ui);
  void OnViewScriptTrace();
  void OnUpdateViewScriptTrace(CCmdUI* ui);
  void OnViewSaveWindow();
  void OnUpdateViewSaveWindow(CCmdUI* ui);
  void OnViewStatusBar();
  void OnUpdateViewStatusBar(CCmdUI* ui);
  void OnAppAbout();

  CMainView* m_pMainView = nullptr;
  CErrorDlg* m_errorDlg = nullptr;
  QMenu* m_menuSetting = nullptr;
  std::map<int, QAction*> m_actions;
  QLabel* m_panes[3] = {nullptr, nullptr, nullptr};
  void StartCloseTimer();
  int m_closeTimer = 0;
  QElapsedTimer m_closeWait;
  bool m_closeApproved = false;
};

// The frame that exists, for state changes made elsewhere.
CMainFrame* MainFrame();
