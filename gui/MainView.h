// The main form: the file paths with their buttons, the section, device-ID
// and scenario-program lists, the connection status and the run buttons
// above four panes in nested splitters (communication trace beside the
// message tree, over the scenario listing beside the script variables).
#pragma once

#include "MainFormIds.h"
#include "MainFormText.h"
#include "MsgView.h"
#include "WindowSettings.h"
#include "ZRSAppS.h"

#include <QComboBox>
#include <QWidget>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

class CDatView;
class CSeqView;
class CTrcView;
class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;

// State of the simulation as the window sees it (kSimIdle, kSimStopping,
// kSimRunning).
extern std::atomic<int> g_nSimState;
// State of the scenario run: 0 idle, 1 stop requested, 10 run, 11 step,
// 12 paused.
extern std::atomic<int> g_nSeqState;
// Connection state at the last poll: -1 none, else the engine's 0..4.
extern std::atomic<int> g_nConnState;
// The three states the form's controls were last set for (-1 at start).
extern int g_nShownSimState;
extern int g_nShownConnState;
extern int g_nShownSeqState;
class CMainView;
extern CMainView* g_pMainView;
// The simulator information record the engine fills at Start.
extern SimInfo g_simInfo;

// The form's size in dialog units.
constexpr int kMainFormWidthDu = 557;
constexpr int kMainFormHeightDu = 357;
constexpr int kMainViewPathBytes = 255;  // the form's path fields
constexpr int kMaxSections = 64;
constexpr int kMaxDeviceIds = 64;

// What the message tree shows of this window: its record, its states and
// the device ID chosen on the form.
MsgViewSource WindowMsgViewSource();

// The device-ID list: an editable list that reports its drop-down.
class CDeviceCombo : public QComboBox {
  Q_OBJECT

 public:
  using QComboBox::QComboBox;
  void showPopup() override;

 signals:
  void dropDown();
};

// What the form asks of the frame around it: a status line (code 0) or a
// refresh of the status panes (code 1), and a new simulation state set with
// the frame's commands refreshed.
struct MainViewFrame {
  std::function<void(const char* text, int code)> status;
  std::function<void(int state)> setSimState;
};

class CMainView : public QWidget {
  Q_OBJECT

 public:
  explicit CMainView(QWidget* parent = nullptr);
  ~CMainView() override;

  static CMainView* CreateObject();
  // The frame's side; without one the status goes nowhere and a state change
  // only sets the state.
  void SetFrame(MainViewFrame frame);
  bool Create(QWidget* parent);
  // save: the form's values into the view, else the view's into the form.
  void DoDataExchange(bool save);
  void OnInitialUpdate();
  void OnDestroy();
  int CreateSplitters();
  void SetButtonIcons();

  void OnBnClickedCondition();
  void OnBnClickedMessage();
  void OnBnClickedSequence();
  void OnEnKillfocusIniPath();
  void OnBnClickedReloadMessage();
  void OnBnClickedReloadSequence();
  void OnCbnSelchangeSection();
  void FillSectionCombo();
  int ReadIniSections(std::vector<std::string>* names);
  void FillDeviceCombo();
  int ReadDeviceIds(std::vector<std::string>* texts);
  int GetDeviceId();
  void OnCbnSelchangeDeviceId();
  void OnCbnDropdownDeviceId();
  int OnAppStatus(const char* text, int code);
  void FillFunctionCombo();
  void OnCbnSelchangeFunction();
  // Colours the status label from the connection state.
  void OnCtlColor();
  // Simulation control.
  void OnBnClickedStart();
  void OnBnClickedConnect();
  void OnBnClickedSelect();
  void OnBnClickedDeselect();
  void OnBnClickedScenarioRun();
  void OnBnClickedScenarioStop();
  void OnBnClickedScenarioPause();
  void OnBnClickedScenarioStep();
  void OnTimer(int id);
  int OnAppReply(ReplyRequest* request);
  int OnAppSeqEnd();
  void StartSimulation();
  // Stops a running simulation (also the frame's close during a run).
  void StopSimulation();
  void FinishStop();
  void UpdateControls();
  // What a successful Start copied from the information record (the engine's
  // stop thread clears the record): its flags and the two status texts.
  uint32_t RunFlags() const { return m_runFlags; }
  // Takes those copies from the record (after a successful Start).
  void KeepRunInfo();
  const std::string& RunSideText() const { return m_runSideText; }
  const std::string& RunLinkText() const { return m_runLinkText; }
  // The scenario worker's error text (set by the worker).
  void SetSeqErrorText(const std::string& text) { m_seqErrorText = text; }

  QWidget* Control(int id) const;
  CTrcView* TrcView() const { return m_pTrcView; }
  CMsgView* MsgView() const { return m_pMsgView; }
  CSeqView* SeqView() const { return m_pSeqView; }
  CDatView* DatView() const { return m_pDatView; }
  // The four panes in their order (trace, message tree, listing, variables).
  std::vector<QWidget*> Panes() const;
  QSplitter* OuterSplitter() const { return m_splitOuter; }
  QSplitter* UpperSplitter() const { return m_splitUpper; }
  QSplitter* LowerSplitter() const { return m_splitLower; }
  int UpperRowHeight() const { return m_rowHeight; }
  int UpperLeftWidth() const { return m_leftUpper; }
  int LowerLeftWidth() const { return m_leftLower; }

  const std::string& PathIni() const { return m_pathIni; }
  const std::string& PathMsg() const { return m_pathMsg; }
  const std::string& PathSeq() const { return m_pathSeq; }
  const std::string& SectionText() const { return m_sectionText; }
  const std::string& DeviceIdTextSaved() const { return m_devIdText; }
  int ProgramIndex() const { return m_programIndex; }
  // Marks the device-ID cache unread (every Start).
  void ForgetDeviceIds() { m_devIdCount = -1; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildForm();
  void OnSize(int cx, int cy);
  void ApplySplitterSizes();
  void PlaceOuterSplitter(int cx, int cy);
  int ChosenDeviceEntry() const;
  int ChosenDeviceId() const;
  QString OpenFileDialog(const char* titleEn, const char* titleJa, const char* filterEn,
                         const char* filterJa, const char* defExt, const std::string& initialFile,
                         const std::string& initialDir);

  std::string m_pathIni, m_pathMsg, m_pathSeq;
  std::map<int, QWidget*> m_controls;
  QLineEdit* m_editIni = nullptr;
  QLineEdit* m_editMsg = nullptr;
  QLineEdit* m_editSeq = nullptr;
  QComboBox* m_comboSection = nullptr;
  CDeviceCombo* m_comboDevice = nullptr;
  QComboBox* m_comboFunction = nullptr;
  QLabel* m_status = nullptr;

  CTrcView* m_pTrcView = nullptr;
  CMsgView* m_pMsgView = nullptr;
  CSeqView* m_pSeqView = nullptr;
  CDatView* m_pDatView = nullptr;
  int m_programIndex = -1;
  std::string m_savedMsgPath;
  int m_savedSection = 0;
  std::string m_seqErrorText;
  QSplitter* m_splitOuter = nullptr;
  QSplitter* m_splitUpper = nullptr;
  QSplitter* m_splitLower = nullptr;
  std::array<uint32_t, 2> m_brushes{};
  std::string m_sectionText;
  std::string m_devIdText;
  int m_refWidth = 0;
  int m_refHeight = 0;
  int m_devIdCount = -1;
  std::array<int, kMaxDeviceIds> m_devIds{};

  // The panes' sizes as last set or dragged.
  int m_rowHeight = 0;
  int m_leftUpper = 0;
  int m_leftLower = 0;
  bool m_destroyed = false;

  // Simulation control.
  void StartScenario(int state);
  void EndStopCursor();
  void JoinWorker();
  int m_timerPoll = 0;     // the view's timer 1
  int m_timerStop = 0;     // the view's timer 2
  bool m_stopCursor = false;
  uint32_t m_runFlags = 0;
  std::string m_runSideText, m_runLinkText;
  std::thread m_worker;
  void ShowStatus(const char* text, int code);
  void ChangeSimState(int state);
  MainViewFrame m_frame;
};
