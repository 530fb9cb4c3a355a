/*
 * Runs the main window: it builds the menus, status bar and shortcuts around the central view,
 * keeps the simulation's option flags, and saves and restores them with the window placement. A
 * menu choice goes through OnCommand to a handler that changes a flag, UpdateSetup folds the flags
 * into g_dwSetup, and UpdateCommandStates then brings every action's check mark and enabled state
 * back in line with the flags. The simulation state g_nSimState decides which commands are open
 * and how a close proceeds. Closing goes through closeEvent and OnClose, and while the engine is
 * still busy a timer finishes it later.
 */
#include "MainFrm.h"

#include "ErrorDlg.h"
#include "GuiBridge.h"
#include "GuiText.h"
#include "GuiUtil.h"
#include "GuiUtilQt.h"
#include "MainView.h"
#include "MsgBox.h"
#include "PelmoraApp.h"
#include "SettingsKeys.h"
#include "TrcView.h"
#include "ZRSAppS.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaObject>
#include <QShortcut>
#include <QStatusBar>
#include <QTimerEvent>

#include <vector>

// The setup bits that the menus control. LoadSettings masks the saved word with them, and
// UpdateSetup builds the word from the same seven; a new option has to be added in all three
// places, or it is lost on loading or at the next menu choice.
const uint32_t kSetupWindowBits = SETUP_HOST | SETUP_AUTO_CONNECT | SETUP_AUTO_RESPONSE |
                                  SETUP_HEX_TRACE | SETUP_LIST_TRACE | SETUP_SCRIPT_TRACE |
                                  SETUP_DIRECTION_CHECK;

uint32_t g_dwSetup = 0;
// Kept apart from the setup word, so it is not saved with it; LoadSettings starts it at 0.
int g_bTestMode = 0;
int g_bSaveWindow = 0;
// Not null only while MsgBoxConfirmEnglish waits for its box to be relabelled.
BoxRelabelHook g_hCbtHook = nullptr;

namespace {

// Set first in the constructor and cleared last in the destructor, so the free functions and the
// view's callbacks can reach the frame during both, and find null outside its life.
CMainFrame* g_frame = nullptr;

constexpr int kSeparator = 0;
// The closing timer looks every 250 ms. The 30 s limit, about 120 looks, applies only to the
// engine's stop after the state has become idle, not to the wait for the idle state itself.
constexpr int kCloseTimerMs = 250;
constexpr qint64 kCloseWaitMs = 30000;
constexpr const char* kReady = "Ready";

struct MenuItem {
  int id;  // kSeparator for a separator
  const char* caption;
  const char* prompt;  // status text "\n" tool tip
  bool checkable;
};

struct MenuDef {
  const char* title;
  std::vector<MenuItem> items;
};

// Menu 128: captions and prompts as the program shows them.
const std::vector<MenuDef>& MenuTable() {
  // Built once, on the first call; the order is the order on screen. BuildMenus reads captions as
  // Latin-1 but prompts as UTF-8, so a character such as U+3000 may stand only in a prompt.
  static const std::vector<MenuDef> table = {
      {"File(&F)",
       {{ID_APP_EXIT, "End of application (&X)", "Exit the application\nExit", false}}},
      {"Display(&V)",
       {{ID_VIEW_CLEAR_TRACE, "Clear communication trace (&C)",
         "Clear display of communication trace\nClear communication trace", false},
        {ID_VIEW_LAST_LINE, "View last line of communication trace (&L)",
         "View the last line of communication trace\nView last line", false},
        {kSeparator, "", "", false},
        {ID_VIEW_LIST_FORMAT, "List format display (&L)",
         "List display format of communication trace\u3000Yes/No\nList format display", true},
        {ID_VIEW_HEX_FORMAT, "Hexa decimal format display (&H)",
         "Hexadecimal format display of communication trace\u3000Yes/No\nHexadecimal format", true},
        {ID_VIEW_SCRIPT_TRACE, "Script trace display (&T)",
         "Automatic script execution trace\u3000Yes/No\nScript trace", true},
        {kSeparator, "", "", false},
        {ID_VIEW_SAVE_WINDOW, "Save window position and size (&P)",
         "Save the window position and size\u3000Yes/No\nPosition and size", true},
        {ID_VIEW_STATUS_BAR, "Status bar display (&S)", "Satus bar\u3000On/Off\nStatus bar", true}}},
      {"Setting(&S)",
       {{ID_SETTING_EQUIPMENT, "Equipment (&E)", "Simuration for Equipment\nEquipment", true},
        {ID_SETTING_HOST, "Host (&H)", "Simulation for Host\nHost", true},
        {kSeparator, "", "", false},
        {ID_SETTING_AUTO_CONNECT, "Automatic connection (&C)",
         "Auto connection at Active connect mode Yes/No\nAuto connection", true},
        {ID_SETTING_AUTO_RESPONSE, "Automatic response (&R)",
         "Auto send secondary message at receiving primary message Yes/No\nAuto response", true},
        {kSeparator, "", "", false},
        {ID_SETTING_DIRECTION_CHECK, "Message direction evaluation (&D)",
         "Message direction evaluation of the message definition Yes/No\nEvaluation of the message "
         "definition",
         true},
        {kSeparator, "", "", false},
        {ID_SETTING_TEST_MODE, "Communication test mode (&T)",
         "Communication test mode On/Off\nCommunication test mode", true},
        {kSeparator, "", "", false},
        {ID_SETTING_AUTORES_TRACE, "AutoRes() Trace", "MDMssgAutoRes() Trace output On/Off\nAutoRes() Trace",
         true},
        {ID_SETTING_MSSGFIND_TRACE, "MssgFind() Trace",
         "MDMssgFind() Trace output On/Off\nMssgFind() Trace", true}}},
      {"Help(&H)",
       {{ID_APP_ABOUT, "Version information Pelmora (&A)...",
         "Display program information, version, copyright\nVersion information", false},
        {ID_HELP_ERROR_LIST, "Display error code list (&E)", "Display error code list\nError list",
         false}}},
  };
  return table;
}

// The English captions of the standard buttons.
struct ButtonCaption {
  QMessageBox::StandardButton button;
  const char* caption;
};
constexpr ButtonCaption kEnglishButtons[] = {
    {QMessageBox::Ok, "OK"},           {QMessageBox::Cancel, "CANCEL"},
    {QMessageBox::Abort, "ABORT(&A)"}, {QMessageBox::Retry, "RETRY(&R)"},
    {QMessageBox::Ignore, "IGNORE(&I)"}, {QMessageBox::Yes, "YES(&Y)"},
    {QMessageBox::No, "NO(&N)"},
};

// Invokes an edit command on the focused widget when it has one.
void EditCommand(const char* slot) {
  // The slot is looked up by name at run time, so any focused widget with a matching method
  // without arguments takes part, whatever its class. The test comes first because invoking a
  // missing method would make Qt print a warning.
  QWidget* w = QApplication::focusWidget();
  if (w == nullptr) return;
  const QByteArray signature = QByteArray(slot) + "()";
  if (w->metaObject()->indexOfMethod(signature.constData()) >= 0) QMetaObject::invokeMethod(w, slot);
}

}  // namespace

// Works once: after setting the captions it removes itself from both places, so the next message
// box keeps its own button texts.
void CbtRelabelProc(QMessageBox* box) {
  if (box != nullptr) {
    for (const ButtonCaption& c : kEnglishButtons) {
      // button() gives null for a standard button that the box does not have, so one table serves
      // every combination of buttons.
      if (QAbstractButton* b = box->button(c.button)) b->setText(QString::fromLatin1(c.caption));
    }
  }
  g_hCbtHook = nullptr;
  SetBoxHook(nullptr);
}

int MsgBoxConfirmEnglish(QWidget* owner, const QString& text, const QString& caption) {
  g_hCbtHook = &CbtRelabelProc;
  SetBoxHook(&CbtRelabelProc);
  const int result = ShowBox(text, caption, BoxIcon::Question, kBoxYesNo, 1, owner);
  // Cleared again here in case the box went away without running the hook; otherwise the next,
  // unrelated box would get the English captions.
  g_hCbtHook = nullptr;
  SetBoxHook(nullptr);
  return result;
}

void SetSimState(int state) {
  // The state is stored before the refresh, because the update handlers read it to decide which
  // commands are enabled.
  g_nSimState = state;
  if (g_frame != nullptr) g_frame->UpdateCommandStates();
}

CMainFrame* MainFrame() { return g_frame; }

// ---- Creation -------------------------------------------------------------------

CMainFrame::CMainFrame(QWidget* parent) : QMainWindow(parent) {
  // Must come first: the callbacks that OnCreate gives to the view find the frame through
  // MainFrame().
  g_frame = this;
  PreCreateWindow();
  OnCreate();
  // The initial update of the frame's views.
  if (m_pMainView != nullptr) m_pMainView->OnInitialUpdate();
  // LoadSettings sets only the flags, not the actions; this call brings the check marks and
  // enabled states in line with them.
  UpdateCommandStates();
}

// The error dialog has no parent, so Qt would not delete it with the frame. The view is deleted
// here by hand, ahead of the base class, because its destructor still needs a whole frame; g_frame
// is therefore cleared only after it.
CMainFrame::~CMainFrame() {
  GuiBridgeClose();
  delete m_errorDlg;
  m_errorDlg = nullptr;
  // The view saves its settings while the frame still exists.
  delete m_pMainView;
  m_pMainView = nullptr;
  if (g_frame == this) g_frame = nullptr;
}

// The order matters: InitDpiScale measures the window's current font, so the font is set before
// it, and the scaled size is right only after it. LoadSettings may replace this size later.
void CMainFrame::PreCreateWindow() {
  setObjectName(QStringLiteral("MainFrame"));
  setWindowTitle(QString::fromLatin1(kMainFrameTitle));
  setFont(FormFont());
  InitDpiScale(this);
  resize(DpiScaleX(kMainFrameWidth96), DpiScaleY(kMainFrameHeight96));
}

int CMainFrame::OnCreate() {
  m_pMainView = CMainView::CreateObject();
  // The callbacks look the frame up at each call instead of capturing it, so a call after the
  // frame is gone finds null and does nothing.
  m_pMainView->SetFrame(MainViewFrame{[](const char* text, int code) {
                                        if (CMainFrame* frame = MainFrame()) frame->OnAppStatus(text, code);
                                      },
                                      [](int state) { SetSimState(state); }});
  setCentralWidget(m_pMainView);
  // The layout factors are global and the last successful call wins. From here on the minimum
  // size, the pane widths and the default window size use the factors measured from the view.
  InitDpiScale(m_pMainView);
  OnGetMinMaxInfo();
  BuildMenus();
  BuildStatusBar();
  BuildAccelerators();
  // Only the object is made here; OnHelpErrorList calls Create() when the list is first asked for.
  m_errorDlg = new CErrorDlg();
  LoadSettings();
  // The two trace switches stay in the menu only when g_bSpecialFunc is 1. Each is taken out of
  // m_actions before it is deleted, since UpdateCommandStates walks that map and would use the
  // dead action.
  if (g_bSpecialFunc != 1) {
    for (int id : {ID_SETTING_AUTORES_TRACE, ID_SETTING_MSSGFIND_TRACE}) {
      QAction* a = m_actions[id];
      m_menuSetting->removeAction(a);
      m_actions.erase(id);
      delete a;
    }
  }
  return 0;
}

void CMainFrame::OnGetMinMaxInfo() {
  setMinimumSize(DpiScaleX(kMainFrameMinWidth96), DpiScaleY(kMainFrameMinHeight96));
}

void CMainFrame::BuildMenus() {
  for (const MenuDef& def : MenuTable()) {
    QMenu* menu = menuBar()->addMenu(QString::fromLatin1(def.title));
    // Qt menus do not show their actions' tool tips unless this is set.
    menu->setToolTipsVisible(true);
    menu->setObjectName(QString::fromLatin1(def.title));
    // The menu is recognised by the start of its title in the table. OnCreate removes actions
    // through this pointer, so a changed title needs a change here too.
    if (QString::fromLatin1(def.title).startsWith(QLatin1String("Setting"))) m_menuSetting = menu;
    for (const MenuItem& item : def.items) {
      if (item.id == kSeparator) {
        menu->addSeparator();
        continue;
      }
      const QString prompt = QString::fromUtf8(item.prompt);
      // The first line end divides the prompt: "Exit the application\nExit" gives the status tip
      // "Exit the application" and the tool tip "Exit". Without a line end the whole prompt is the
      // status tip.
      const qsizetype nl = prompt.indexOf(QLatin1Char('\n'));
      QAction* a = menu->addAction(QString::fromLatin1(item.caption));
      a->setObjectName(QStringLiteral("cmd%1").arg(item.id));
      a->setCheckable(item.checkable);
      a->setStatusTip(nl < 0 ? prompt : prompt.left(nl));
      a->setToolTip(nl < 0 ? QString() : prompt.mid(nl + 1));
      const int id = item.id;
      // triggered, not toggled: setChecked() in UpdateCommandStates emits only toggled, so
      // refreshing the marks never runs a command.
      connect(a, &QAction::triggered, this, [this, id]() { OnCommand(id); });
      m_actions[id] = a;
    }
    // Refreshed at each opening as well, so that a state changed by other means than a menu
    // command is shown correctly.
    connect(menu, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommandStates);
  }
}

void CMainFrame::BuildStatusBar() {
  QStatusBar* bar = statusBar();
  bar->setObjectName(QStringLiteral("StatusBar"));
  m_panes[0] = new QLabel(QString::fromLatin1(kReady), bar);
  m_panes[1] = new QLabel(QStringLiteral(" "), bar);
  m_panes[2] = new QLabel(QStringLiteral(" "), bar);
  m_panes[1]->setFixedWidth(DpiScaleX(120));
  m_panes[2]->setFixedWidth(DpiScaleX(140));
  for (int i = 0; i < 3; ++i) m_panes[i]->setObjectName(QStringLiteral("pane%1").arg(i));
  // Pane 0 takes the free width and gives way to the menus' status tips while they show; permanent
  // widgets, as the other two are, stay visible beside such messages.
  bar->addWidget(m_panes[0], 1);
  bar->addPermanentWidget(m_panes[1]);
  bar->addPermanentWidget(m_panes[2]);
}

void CMainFrame::BuildAccelerators() {
  struct Accel {
    QKeySequence keys;
    const char* slot;
  };
  const Accel edits[] = {
      {QKeySequence(Qt::CTRL | Qt::Key_C), "copy"},       {QKeySequence(Qt::CTRL | Qt::Key_Insert), "copy"},
      {QKeySequence(Qt::CTRL | Qt::Key_V), "paste"},      {QKeySequence(Qt::SHIFT | Qt::Key_Insert), "paste"},
      {QKeySequence(Qt::CTRL | Qt::Key_X), "cut"},        {QKeySequence(Qt::SHIFT | Qt::Key_Delete), "cut"},
      {QKeySequence(Qt::CTRL | Qt::Key_Z), "undo"},       {QKeySequence(Qt::ALT | Qt::Key_Backspace), "undo"},
  };
  for (const Accel& a : edits) {
    auto* s = new QShortcut(a.keys, this);
    // The pointer is copied into the lambda because the array ends with this function; the string
    // literal it points to does not.
    const char* slot = a.slot;
    connect(s, &QShortcut::activated, this, [slot]() { EditCommand(slot); });
  }
  auto* next = new QShortcut(QKeySequence(Qt::Key_F6), this);
  connect(next, &QShortcut::activated, this, [this]() { MovePaneFocus(1); });
  auto* previous = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F6), this);
  connect(previous, &QShortcut::activated, this, [this]() { MovePaneFocus(-1); });
}

// Moves the focus to the next or previous pane and wraps at the ends. With three panes, step 1
// from pane 2 gives 3 % 3 = 0, and step -1 from pane 0 gives (-1 % 3 + 3) % 3 = 2. The second "+
// n" is needed because % keeps the negative sign. With the focus outside all panes, a forward step
// takes the first and a backward step the last.
void CMainFrame::MovePaneFocus(int step) {
  if (m_pMainView == nullptr) return;
  const std::vector<QWidget*> panes = m_pMainView->Panes();
  if (panes.empty()) return;
  const int n = static_cast<int>(panes.size());
  int current = -1;
  QWidget* focus = QApplication::focusWidget();
  for (int i = 0; i < n && focus != nullptr; ++i) {
    // The focus usually sits on a widget inside a pane, so ancestors count too. The loop does not
    // stop at a match: if panes are nested, the last match wins.
    if (panes[static_cast<std::size_t>(i)] == focus || panes[static_cast<std::size_t>(i)]->isAncestorOf(focus)) current = i;
  }
  const int target = current < 0 ? (step > 0 ? 0 : n - 1) : ((current + step) % n + n) % n;
  QWidget* pane = panes[static_cast<std::size_t>(target)];
  QWidget* into = pane->focusProxy() != nullptr ? pane->focusProxy() : pane;
  // For the trace pane the focus goes to its list, whatever focus proxy it has.
  if (auto* trc = qobject_cast<CTrcView*>(pane)) into = trc->List();
  into->setFocus(Qt::OtherFocusReason);
}

void CMainFrame::focusInEvent(QFocusEvent* event) {
  QMainWindow::focusInEvent(event);
  OnSetFocus();
}

void CMainFrame::OnSetFocus() {
  if (m_pMainView != nullptr) m_pMainView->setFocus(Qt::OtherFocusReason);
}

// Null for an unknown identifier, and for the two trace switches after OnCreate has removed them.
// find() is used because operator[] would add a null entry that UpdateCommandStates would then
// use.
QAction* CMainFrame::Action(int id) const {
  const auto it = m_actions.find(id);
  return it == m_actions.end() ? nullptr : it->second;
}

QLabel* CMainFrame::StatusPane(int index) const {
  return index >= 0 && index < 3 ? m_panes[index] : nullptr;
}

// Asks whether the bar itself was hidden. isVisible() would also be false while the frame is not
// on screen, as during construction, and would then give a wrong check mark.
bool CMainFrame::StatusBarShown() const { return !statusBar()->isHidden(); }

// ---- Commands -------------------------------------------------------------------

void CMainFrame::OnCommand(int id) {
  switch (id) {
    case ID_APP_EXIT: close(); break;
    case ID_VIEW_CLEAR_TRACE: OnViewClearTrace(); break;
    case ID_VIEW_LAST_LINE: OnViewLastLine(); break;
    case ID_VIEW_LIST_FORMAT: OnViewListFormat(); break;
    case ID_VIEW_HEX_FORMAT: OnViewHexFormat(); break;
    case ID_VIEW_SCRIPT_TRACE: OnViewScriptTrace(); break;
    case ID_VIEW_SAVE_WINDOW: OnViewSaveWindow(); break;
    case ID_VIEW_STATUS_BAR: OnViewStatusBar(); break;
    case ID_SETTING_EQUIPMENT: OnSettingEquipment(); break;
    case ID_SETTING_HOST: OnSettingHost(); break;
    case ID_SETTING_AUTO_CONNECT: OnSettingAutoConnect(); break;
    case ID_SETTING_AUTO_RESPONSE: OnSettingAutoResponse(); break;
    case ID_SETTING_DIRECTION_CHECK: OnSettingDirectionCheck(); break;
    case ID_SETTING_TEST_MODE: OnSettingTestMode(); break;
    case ID_SETTING_AUTORES_TRACE: OnSettingAutoResTrace(); break;
    case ID_SETTING_MSSGFIND_TRACE: OnSettingMssgFindTrace(); break;
    case ID_APP_ABOUT: OnAppAbout(); break;
    case ID_HELP_ERROR_LIST: OnHelpErrorList(); break;
    default: break;
  }
  // Qt has already flipped a checkable action's mark before this command runs, so the marks are
  // set again from the flags. Choosing Equipment when it is already chosen makes Qt clear the
  // mark; m_bHost is still 0, and this call sets it again.
  UpdateCommandStates();
}

// Asks OnUpdate about each action and applies the answer. The current check mark is passed in, so
// a handler that does not call SetCheck leaves it as it is; handlers that do not call Enable rely
// on the initial value in CCmdUI.
void CMainFrame::UpdateCommandStates() {
  for (auto& [id, action] : m_actions) {
    CCmdUI ui;
    ui.id = id;
    ui.checked = action->isChecked();
    OnUpdate(&ui);
    action->setEnabled(ui.enabled);
    if (action->isCheckable()) action->setChecked(ui.checked);
  }
}

void CMainFrame::OnUpdate(CCmdUI* ui) {
  switch (ui->id) {
    case ID_APP_EXIT: OnUpdateAppExit(ui); break;
    case ID_VIEW_LIST_FORMAT: OnUpdateViewListFormat(ui); break;
    case ID_VIEW_HEX_FORMAT: OnUpdateViewHexFormat(ui); break;
    case ID_VIEW_SCRIPT_TRACE: OnUpdateViewScriptTrace(ui); break;
    case ID_VIEW_SAVE_WINDOW: OnUpdateViewSaveWindow(ui); break;
    case ID_VIEW_STATUS_BAR: OnUpdateViewStatusBar(ui); break;
    case ID_SETTING_EQUIPMENT: OnUpdateSettingEquipment(ui); break;
    case ID_SETTING_HOST: OnUpdateSettingHost(ui); break;
    case ID_SETTING_AUTO_CONNECT: OnUpdateSettingAutoConnect(ui); break;
    case ID_SETTING_AUTO_RESPONSE: OnUpdateSettingAutoResponse(ui); break;
    case ID_SETTING_DIRECTION_CHECK: OnUpdateSettingDirectionCheck(ui); break;
    case ID_SETTING_TEST_MODE: OnUpdateSettingTestMode(ui); break;
    case ID_SETTING_AUTORES_TRACE: OnUpdateSettingAutoResTrace(ui); break;
    case ID_SETTING_MSSGFIND_TRACE: OnUpdateSettingMssgFindTrace(ui); break;
    default: ui->Enable(true); break;
  }
}

// Only the menu command is blocked while a simulation runs; the window's own close button still
// reaches OnClose, which asks first.
void CMainFrame::OnUpdateAppExit(CCmdUI* ui) { ui->Enable(g_nSimState.load() == kSimIdle); }

// Equipment and Host are two views of the one flag m_bHost, so exactly one of them is checked.
// Both are locked unless the simulation is idle.
void CMainFrame::OnSettingEquipment() {
  m_bHost = 0;
  UpdateSetup();
}
void CMainFrame::OnUpdateSettingEquipment(CCmdUI* ui) {
  ui->Enable(g_nSimState.load() == kSimIdle);
  ui->SetCheck(m_bHost == 0);
}

void CMainFrame::OnSettingHost() {
  m_bHost = 1;
  UpdateSetup();
}
void CMainFrame::OnUpdateSettingHost(CCmdUI* ui) {
  ui->Enable(g_nSimState.load() == kSimIdle);
  ui->SetCheck(m_bHost != 0);
}

void CMainFrame::OnSettingAutoConnect() {
  m_bAutoConnect = m_bAutoConnect != 0 ? 0 : 1;
  UpdateSetup();
}
void CMainFrame::OnUpdateSettingAutoConnect(CCmdUI* ui) {
  ui->Enable(g_nSimState.load() == kSimIdle);
  ui->SetCheck(m_bAutoConnect != 0);
}

void CMainFrame::OnSettingAutoResponse() {
  m_bAutoResponse = m_bAutoResponse != 0 ? 0 : 1;
  // Automatic response and test mode exclude each other: switching the first on clears the second,
  // and OnUpdateSettingTestMode disables the second while the first is on. OnSettingTestMode makes
  // no check of its own and relies on that.
  if (m_bAutoResponse != 0) m_bTestMode = 0;
  UpdateSetup();
}
void CMainFrame::OnUpdateSettingAutoResponse(CCmdUI* ui) { ui->SetCheck(m_bAutoResponse != 0); }

void CMainFrame::OnSettingDirectionCheck() {
  m_bDirectionCheck = m_bDirectionCheck != 0 ? 0 : 1;
  UpdateSetup();
}
void CMainFrame::OnUpdateSettingDirectionCheck(CCmdUI* ui) { ui->SetCheck(m_bDirectionCheck != 0); }

void CMainFrame::OnSettingTestMode() {
  m_bTestMode = m_bTestMode != 0 ? 0 : 1;
  UpdateSetup();
}
void CMainFrame::OnUpdateSettingTestMode(CCmdUI* ui) {
  ui->Enable(m_bAutoResponse == 0);
  ui->SetCheck(m_bTestMode != 0);
}

// Goes straight to the engine and is not part of the setup word, so it takes effect in any state
// and is not saved. The MssgFind switch below works the same way.
void CMainFrame::OnSettingAutoResTrace() {
  m_bAutoResTrace = m_bAutoResTrace != 0 ? 0 : 1;
  ZRSAppSetAutoResTrace(m_bAutoResTrace);
}
void CMainFrame::OnUpdateSettingAutoResTrace(CCmdUI* ui) { ui->SetCheck(m_bAutoResTrace != 0); }

void CMainFrame::OnSettingMssgFindTrace() {
  m_bMssgFindTrace = m_bMssgFindTrace != 0 ? 0 : 1;
  ZRSAppSetMssgFindTrace(m_bMssgFindTrace);
}
void CMainFrame::OnUpdateSettingMssgFindTrace(CCmdUI* ui) { ui->SetCheck(m_bMssgFindTrace != 0); }

void CMainFrame::OnViewClearTrace() {
  if (m_pMainView != nullptr && m_pMainView->TrcView() != nullptr) m_pMainView->TrcView()->ClearTrace();
}

void CMainFrame::OnViewLastLine() {
  if (m_pMainView != nullptr && m_pMainView->TrcView() != nullptr) m_pMainView->TrcView()->ViewLastLine();
}

// List and hexadecimal format are independent bits; both may be on, or neither.
void CMainFrame::OnViewListFormat() {
  m_bListFormat = m_bListFormat != 0 ? 0 : 1;
  UpdateSetup();
}
void CMainFrame::OnUpdateViewListFormat(CCmdUI* ui) { ui->SetCheck(m_bListFormat != 0); }

void CMainFrame::OnViewHexFormat() {
  m_bHexFormat = m_bHexFormat != 0 ? 0 : 1;
  UpdateSetup();
}
void CMainFrame::OnUpdateViewHexFormat(CCmdUI* ui) { ui->SetCheck(m_bHexFormat != 0); }

void CMainFrame::OnViewScriptTrace() {
  m_bScriptTrace = m_bScriptTrace != 0 ? 0 : 1;
  UpdateSetup();
}
void CMainFrame::OnUpdateViewScriptTrace(CCmdUI* ui) { ui->SetCheck(m_bScriptTrace != 0); }

// Changes only the flag; the placement itself is written by SaveSettings when the window closes.
void CMainFrame::OnViewSaveWindow() { g_bSaveWindow = g_bSaveWindow != 0 ? 0 : 1; }
void CMainFrame::OnUpdateViewSaveWindow(CCmdUI* ui) { ui->SetCheck(g_bSaveWindow != 0); }

void CMainFrame::OnViewStatusBar() { statusBar()->setVisible(!StatusBarShown()); }
void CMainFrame::OnUpdateViewStatusBar(CCmdUI* ui) { ui->SetCheck(StatusBarShown()); }

void CMainFrame::OnAppAbout() {
  ShowBox(QStringLiteral("Halvern Pelmora\nVersion %1").arg(QString::fromLatin1(g_pszProductVersion)),
          QString(), BoxIcon::Information, kBoxOk, 0, this);
}

// Rebuilds the word from 0 each time, so a cleared flag also clears its bit. Handlers must call
// this after changing a flag, or the globals keep the old value. The engine gets the new modes at
// once only in the running state; in the idle and stopping states just the globals change.
void CMainFrame::UpdateSetup() {
  uint32_t setup = 0;
  if (m_bHost != 0) setup |= SETUP_HOST;
  if (m_bAutoConnect != 0) setup |= SETUP_AUTO_CONNECT;
  if (m_bAutoResponse != 0) setup |= SETUP_AUTO_RESPONSE;
  if (m_bHexFormat != 0) setup |= SETUP_HEX_TRACE;
  if (m_bListFormat != 0) setup |= SETUP_LIST_TRACE;
  if (m_bScriptTrace != 0) setup |= SETUP_SCRIPT_TRACE;
  if (m_bDirectionCheck != 0) setup |= SETUP_DIRECTION_CHECK;
  g_dwSetup = setup;
  g_bTestMode = m_bTestMode;
  if (g_nSimState.load() == kSimRunning) ZRSAppSetModes(g_dwSetup);
}

// Code 0 shows the given text in the first pane, with null shown as empty. Code 1 ignores the text
// and reads the two right panes from the view, which are emptied when there is no view. Other
// codes change nothing, and the result is 0 in each case.
int CMainFrame::OnAppStatus(const char* text, int code) {
  if (code == 0) {
    m_panes[0]->setText(LocalToQString(text != nullptr ? text : ""));
  } else if (code == 1) {
    // The texts a successful Start copied; empty after Stop.
    const std::string side = m_pMainView != nullptr ? m_pMainView->RunSideText() : std::string();
    const std::string link = m_pMainView != nullptr ? m_pMainView->RunLinkText() : std::string();
    m_panes[1]->setText(LocalToQString(side));
    m_panes[2]->setText(LocalToQString(link));
  }
  return 0;
}

void CMainFrame::OnHelpErrorList() {
  // SaveSettings deletes the dialog, so it may have to be made again here.
  if (m_errorDlg == nullptr) m_errorDlg = new CErrorDlg();
  if (!m_errorDlg->Created()) {
    m_errorDlg->Create();
  } else {
    m_errorDlg->ShowErrorList();
  }
}

// ---- Settings and closing ---------------------------------------------------------

void CMainFrame::LoadSettings() {
  // Without a settings object each value read through readInt is its default.
  ProfileApp* app = ProfileApp::Current();
  const auto readInt = [app](const char* key, int def) {
    return app != nullptr ? app->GetProfileInt(kProfMainFrm, key, def) : def;
  };
  g_bSaveWindow = readInt(kProfSave, kProfSaveDefault);
  if (g_bSaveWindow == 1) {
    WindowPlacement placement;
    // When the placement cannot be read, the size set by PreCreateWindow stays.
    if (GetProfileWindowPlacement(kProfMainFrm, kProfShow, kProfPos, &placement) == 0) {
      const GuiRect& r = placement.rcNormalPosition;
      // The normal rectangle is set before the window is maximised, so leaving the maximised state
      // returns to it.
      setGeometry(r.left, r.top, r.Width(), r.Height());
      if (placement.showCmd == kShowMaximized) setWindowState(windowState() | Qt::WindowMaximized);
    }
    if (readInt(kProfSBar, kProfSBarDefault) == 0) statusBar()->hide();
  } else {
    // Nothing saved to restore: the default size at the present position, moved onto the usable
    // screen. FitRectToScreen also fills a placement, which is not needed here.
    GuiRect r{geometry().left(), geometry().top(), geometry().left() + DpiScaleX(kMainFrameWidth96),
              geometry().top() + DpiScaleY(kMainFrameHeight96)};
    WindowPlacement placement;
    FitRectToScreen(&r, &placement);
    setGeometry(r.left, r.top, r.Width(), r.Height());
  }
  // Only the bits the settings can set are taken: others would reach the
  // engine's start with a meaning of their own (console behaviour).
  g_dwSetup = static_cast<uint32_t>(readInt(kProfSetup, kProfSetupDefault)) & kSetupWindowBits;
  m_bHost = (g_dwSetup & SETUP_HOST) != 0;
  m_bAutoConnect = (g_dwSetup & SETUP_AUTO_CONNECT) != 0;
  m_bAutoResponse = (g_dwSetup & SETUP_AUTO_RESPONSE) != 0;
  m_bHexFormat = (g_dwSetup & SETUP_HEX_TRACE) != 0;
  m_bListFormat = (g_dwSetup & SETUP_LIST_TRACE) != 0;
  m_bScriptTrace = (g_dwSetup & SETUP_SCRIPT_TRACE) != 0;
  m_bDirectionCheck = (g_dwSetup & SETUP_DIRECTION_CHECK) != 0;
  // Test mode and the two trace switches start off in every session, whatever was set in the last
  // one.
  m_bTestMode = 0;
  g_bTestMode = 0;
  m_bAutoResTrace = 0;
  m_bMssgFindTrace = 0;
}

void CMainFrame::SaveSettingsAndClose() {
  SaveSettings();
  GuiBridgeClose();
  // Set before close(), which calls closeEvent at once; closeEvent then accepts without going
  // through OnClose and its question again.
  m_closeApproved = true;
  close();
}

void CMainFrame::SaveSettings() {
  ProfileApp* app = ProfileApp::Current();
  if (app != nullptr) {
    app->WriteProfileInt(kProfMainFrm, kProfSave, g_bSaveWindow);
    if (g_bSaveWindow == 1) {
      WindowPlacement placement;
      placement.length = sizeof placement;
      // A minimised window is recorded as normal, so the next start does not come up minimised.
      placement.showCmd = isMaximized() ? kShowMaximized : kShowNormal;
      // While the window is maximised, geometry() would give the full-screen size;
      // normalGeometry() keeps the size to return to.
      const QRect r = normalGeometry().isValid() ? normalGeometry() : geometry();
      // The right and bottom edges are exclusive here, but QRect::right() is left + width - 1. For
      // left 100 and width 800 it would give 899; 900 is stored, so Width() gives 800 again on
      // loading and the window does not shrink by a pixel each session.
      placement.rcNormalPosition = GuiRect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
      WriteProfileWindowPlacement(kProfMainFrm, kProfShow, kProfPos, placement);
      app->WriteProfileInt(kProfMainFrm, kProfSBar, StatusBarShown() ? 1 : 0);
    }
    // The options are saved even when the window position is not.
    app->WriteProfileInt(kProfMainFrm, kProfSetup, static_cast<int>(g_dwSetup));
  }
  // Without a parent the dialog is a window of its own and would stay open after the frame has
  // closed.
  delete m_errorDlg;
  m_errorDlg = nullptr;
}

// True lets the window close now, with the settings already saved. False keeps it open: either the
// user declined, or the closing timer has been started and will close it once the simulation is
// idle.
bool CMainFrame::OnClose() {
  const int state = g_nSimState.load();
  // The engine's stop thread still writes to the windows after an idle
  // return: the close waits for it.
  if (state == kSimIdle && ZRSAppGetStopState(0) != kZRSAppStopping) {
    SaveSettings();
    GuiBridgeClose();
    return true;
  }
  if (state == kSimIdle || state == kSimStopping) {
    StartCloseTimer();
    return false;
  }
  // Reached only while a simulation is under way. Any answer but yes keeps everything as it is.
  int answer = kIdNo;
  if (g_bEnglish == 1) {
    answer = MsgBoxConfirmEnglish(this,
                                  QStringLiteral("Simulation proceeding.\nQuit without stopping process ?\t"),
                                  QStringLiteral("Confirm"));
  } else {
    answer = ShowBox(QStringLiteral("シミュレーション中です。\n停止処理をしないで終了しますか？\t"),
                     QStringLiteral("確認"), BoxIcon::Question, kBoxYesNo, 1, this);
  }
  if (answer != kIdYes) return false;
  // The stop may still be in progress when this returns, so the window is not closed here but from
  // OnTimer.
  if (m_pMainView != nullptr) m_pMainView->StopSimulation();
  StartCloseTimer();
  return false;
}

void CMainFrame::StartCloseTimer() {
  // 0 means that no timer runs. A second attempt to close must not restart m_closeWait, or
  // repeated clicks would keep pushing the limit back.
  if (m_closeTimer != 0) return;
  m_closeWait.start();
  m_closeTimer = startTimer(kCloseTimerMs);
}

void CMainFrame::OnTimer() {
  if (g_nSimState.load() != kSimIdle) return;
  // The engine's stop ends with its "Stopped" line; the windows stay for it
  // (at most kCloseWaitMs in all).
  if (ZRSAppGetStopState(0) == kZRSAppStopping && !m_closeWait.hasExpired(kCloseWaitMs)) return;
  // The timer is stopped before the close, so no further tick can start the closing steps a second
  // time; the 0 also allows a new wait later.
  killTimer(m_closeTimer);
  m_closeTimer = 0;
  SaveSettingsAndClose();
}

void CMainFrame::timerEvent(QTimerEvent* event) {
  // Timers with other identifiers belong to the base class and are passed on.
  if (event->timerId() == m_closeTimer && m_closeTimer != 0) {
    OnTimer();
    return;
  }
  QMainWindow::timerEvent(event);
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  // The approval is tested first, so an approved close skips OnClose. It is used up by this one
  // event, and a later close is examined afresh.
  if (m_closeApproved || OnClose()) {
    m_closeApproved = false;
    event->accept();
    return;
  }
  event->ignore();
}
