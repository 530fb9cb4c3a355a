/*
 * Builds the main form from a table of controls in dialog units and adds four resizable panes
 * beneath it. Settings flow from the profile into path, section and device members, then into the
 * widgets, and back to the profile when the form is destroyed. DoDataExchange carries the paths
 * between edits and members, so handlers call it before using a path. The section, device and
 * function lists are refilled from the condition file and from g_simInfo, and a refill tries to
 * find the earlier choice again. OnInitialUpdate must run before the panes exist, and the
 * destructor closes the bridge and joins the worker before it saves.
 */
#include "MainView.h"

#include "DatView.h"
#include "GuiBridge.h"
#include "GuiText.h"
#include "GuiUtil.h"
#include "GuiUtilQt.h"
#include "MainFormText.h"
#include "MsgBox.h"
#include "MsgView.h"
#include "PelmoraApp.h"
#include "SeqView.h"
#include "SettingsKeys.h"
#include "TrcView.h"
#include "ZRSComm.h"
#include "ZRWIni.h"

#include <QApplication>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QSplitter>
#include <QStyle>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

// These states are atomic because a worker thread can be running while the window reads them.
std::atomic<int> g_nSimState{kSimIdle};
std::atomic<int> g_nSeqState{0};
std::atomic<int> g_nConnState{-1};
CMainView* g_pMainView = nullptr;
SimInfo g_simInfo{};

namespace {

// Picks the widget BuildForm creates. The casts there rely on the table: IDC_DEVICE_ID is the one
// DropCombo, so its widget really is a CDeviceCombo.
enum class Kind { Button, IconButton, Edit, Label, CentredLabel, DropList, DropCombo, Group };

// One row of the form table. For the two list kinds h covers the opened list as well, so it is not
// the height of the closed control.
struct FormControl {
  int id;
  Kind kind;
  const char* caption;
  int x, y, w, h;
  bool disabled;
};

// The form in dialog units: position, size, caption and start state.
constexpr FormControl kForm[] = {
    {IDC_CONDITION, Kind::Button, "Condition", 3, 3, 45, 14, false},
    {IDC_PATH_INI, Kind::Edit, "", 51, 3, 244, 14, false},
    {IDC_MESSAGE, Kind::Button, "Message", 3, 19, 45, 14, false},
    {IDC_PATH_MSG, Kind::Edit, "", 51, 19, 226, 14, false},
    {IDC_RELOAD_MESSAGE, Kind::IconButton, "O", 281, 19, 14, 14, true},
    {IDC_SEQUENCE, Kind::Button, "Sequence", 3, 35, 45, 14, false},
    {IDC_PATH_SEQ, Kind::Edit, "", 51, 35, 226, 14, false},
    {IDC_RELOAD_SEQUENCE, Kind::IconButton, "O", 281, 35, 14, 14, true},
    {IDC_LABEL_SECTION, Kind::Label, "Section", 302, 6, 37, 8, false},
    {IDC_SECTION, Kind::DropList, "", 341, 4, 93, 336, false},
    {IDC_LABEL_DEVICE_ID, Kind::Label, "DeviceID", 302, 22, 38, 8, false},
    {IDC_DEVICE_ID, Kind::DropCombo, "", 341, 19, 93, 336, true},
    {IDC_FUNCTION, Kind::DropList, "", 299, 35, 135, 265, true},
    {IDC_STATUS, Kind::CentredLabel, "Not connect", 438, 3, 77, 14, false},
    {IDC_START, Kind::Button, "Start", 517, 3, 37, 14, false},
    {IDC_CONNECT, Kind::Button, "Connect", 438, 18, 37, 14, true},
    {IDC_SELECT, Kind::Button, "Select", 477, 18, 37, 14, true},
    {IDC_DESELECT, Kind::Button, "Deselect", 517, 18, 37, 14, true},
    {IDC_LABEL_SCENARIO, Kind::Label, "Scenario", 444, 38, 33, 8, false},
    {IDC_RUN, Kind::IconButton, ">>", 481, 35, 14, 14, true},
    {IDC_STOP, Kind::IconButton, "[]", 499, 35, 14, 14, true},
    {IDC_PAUSE, Kind::IconButton, "||", 517, 35, 14, 14, true},
    {IDC_STEP, Kind::IconButton, ">|", 535, 35, 14, 14, true},
    {IDC_GROUP, Kind::Group, "", 437, 29, 116, 22, false},
};

// Lists keep the height of an edit; the rest of their extent is the
// drop-down's.
constexpr int kListHeightDu = 14;
// Turns the drop-down extent into a row count: a height of 336 gives (336 - 14) / 12 = 26 rows,
// and 265 gives 20.
constexpr int kListItemHeightDu = 12;

// The controls right of the path edits, which follow the right edge.
constexpr int kRightControls[] = {IDC_STATUS,  IDC_LABEL_SECTION,   IDC_GROUP,  IDC_LABEL_SCENARIO,
                                  IDC_LABEL_DEVICE_ID, IDC_FUNCTION, IDC_SECTION, IDC_DEVICE_ID,
                                  IDC_RELOAD_MESSAGE, IDC_RELOAD_SEQUENCE, IDC_START, IDC_CONNECT,
                                  IDC_SELECT, IDC_DESELECT, IDC_RUN, IDC_STOP, IDC_PAUSE, IDC_STEP};
// These edits grow by the same amount as the controls to their right move, so the gap between them
// stays constant.
constexpr int kPathEdits[] = {IDC_PATH_INI, IDC_PATH_MSG, IDC_PATH_SEQ};

// Pixels; both the smallest size a pane may have and the lower bound for a saved splitter
// position.
constexpr int kSplitterMinimum = 10;
// ApplySplitterSizes subtracts this width, so it must match the width set on the splitters.
constexpr int kHandleWidth = 4;

// A path field's bytes, at most the form's 255.
std::string PathFromEdit(const QLineEdit* edit) {
  // The edit limits its text in UTF-16 units, not bytes, so a text within that limit can still be
  // too long in UTF-8.
  QByteArray bytes = edit->text().toUtf8();
  if (bytes.size() > kMainViewPathBytes) {
    // If the first byte to be dropped continues a character, the cut moves back to that
    // character's lead byte. With a limit of 255 and a three-byte character starting at offset
    // 254, the result is 254 bytes and not a broken character.
    qsizetype cut = kMainViewPathBytes;
    while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
    bytes.truncate(cut);
  }
  return bytes.toStdString();
}

// Returns the bytes an entry was made from, which its display text may no longer match after
// conversion. Entries added without data fall back to their text in UTF-8.
std::string ItemBytes(const QComboBox* combo, int index) {
  const QVariant data = combo->itemData(index);
  if (data.isValid()) return data.toByteArray().toStdString();
  return combo->itemText(index).toUtf8().toStdString();
}

QString Text(const char* english, const char* japanese) {
  return QString::fromUtf8(g_bEnglish != 0 ? english : japanese);
}

}  // namespace

// The callbacks read the globals at the time of the call, so the message view sees the current
// state. Asking for the device ID also refills the device list and passes the ID to the engine.
MsgViewSource WindowMsgViewSource() {
  return MsgViewSource{&g_simInfo,
                       [] {
                         MsgViewWindow w;
                         w.running = g_nSimState.load() == kSimRunning;
                         w.connState = g_nConnState.load();
                         w.scenarioIdle = g_nSeqState.load() == 0;
                         w.setup = g_dwSetup;
                         w.testMode = g_bTestMode == 1;
                         return w;
                       },
                       [] { return g_pMainView != nullptr ? g_pMainView->GetDeviceId() : 0; }};
}

// The signal goes out before the list opens, so the slot can refill the entries in time for them
// to be shown.
void CDeviceCombo::showPopup() {
  emit dropDown();
  QComboBox::showPopup();
}

// ---- Construction and the form ------------------------------------------------

CMainView::CMainView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("MainView"));
  // Set before the form is built, so the pointer is valid for code that looks the view up from
  // here on.
  g_pMainView = this;
  g_nConnState = -1;
  // The first UpdateControls of this form sets every group.
  g_nShownSimState = -1;
  g_nShownConnState = -1;
  g_nShownSeqState = -1;
  m_brushes = {g_crStatus[0], g_crStatus[1]};
  setFont(FormFont());
  BuildForm();
}

// The order matters: the bridge is closed first, because its sinks capture this object, then the
// worker is joined, and then the settings are read from widgets that still exist. The child
// widgets are deleted after this body, by the QWidget destructor.
CMainView::~CMainView() {
  // From here on no engine or worker thread reaches the windows.
  GuiBridgeClose();
  if (m_worker.joinable()) {
    const int seq = g_nSeqState.load();
    // States 10 and 11 also need a stop call to the engine. The state is then set to 1 in every
    // case, before the join, which blocks until the worker function returns.
    if (seq == 10 || seq == 11) ZRSAppScriptStop(0, &g_simInfo);
    g_nSeqState = 1;
    m_worker.join();
  }
  EndStopCursor();
  OnDestroy();
  // Another view may have registered itself since, and its pointer must survive.
  if (g_pMainView == this) g_pMainView = nullptr;
}

CMainView* CMainView::CreateObject() { return new CMainView(); }

// Takes over the frame's callbacks. Either may be empty: ShowStatus then does nothing and
// ChangeSimState stores the state itself.
void CMainView::SetFrame(MainViewFrame frame) { m_frame = std::move(frame); }

void CMainView::ShowStatus(const char* text, int code) {
  if (m_frame.status) m_frame.status(text, code);
}

// With a frame callback the state is not written here, so the callback is responsible for setting
// g_nSimState.
void CMainView::ChangeSimState(int state) {
  if (m_frame.setSimState) {
    m_frame.setSimState(state);
  } else {
    g_nSimState = state;
  }
}

bool CMainView::Create(QWidget* parent) {
  // Qt hides a widget when its parent changes, so show() has to follow.
  setParent(parent);
  show();
  return true;
}

// Creates the widgets in table order, which is also Qt's default tab order. They are children of
// the form, which deletes them; m_controls just refers to them.
void CMainView::BuildForm() {
  for (const FormControl& c : kForm) {
    QWidget* w = nullptr;
    const QString caption = QString::fromLatin1(c.caption);
    int h = c.h;
    switch (c.kind) {
      case Kind::Button: w = new QPushButton(caption, this); break;
      case Kind::IconButton: {
        auto* b = new QPushButton(this);
        // The caption is not drawn on icon buttons but names them for assistive tools. The icons
        // follow in SetButtonIcons.
        b->setAccessibleName(caption);
        w = b;
        break;
      }
      case Kind::Edit: {
        auto* e = new QLineEdit(this);
        e->setMaxLength(kMainViewPathBytes);
        w = e;
        break;
      }
      case Kind::Label: w = new QLabel(caption, this); break;
      case Kind::CentredLabel: {
        auto* l = new QLabel(caption, this);
        l->setAlignment(Qt::AlignCenter);
        l->setFrameShape(QFrame::Panel);
        l->setFrameShadow(QFrame::Sunken);
        // Lets the label paint its own background, which the colour set by OnCtlColor needs in
        // order to show.
        l->setAutoFillBackground(true);
        w = l;
        break;
      }
      case Kind::DropList:
      case Kind::DropCombo: {
        QComboBox* box = c.kind == Kind::DropCombo ? new CDeviceCombo(this) : new QComboBox(this);
        box->setEditable(c.kind == Kind::DropCombo);
        // At least one row stays visible even if a table height leaves no room for a list.
        box->setMaxVisibleItems(std::max(1, (c.h - kListHeightDu) / kListItemHeightDu));
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        // The closed list gets the height of an edit; the table height has already been used for
        // the row count.
        h = kListHeightDu;
        w = box;
        break;
      }
      case Kind::Group: w = new QGroupBox(this); break;
    }
    w->setObjectName(QStringLiteral("ctl%1").arg(c.id));
    w->setGeometry(DialogRectToPixels(this, c.x, c.y, c.w, h));
    w->setEnabled(!c.disabled);
    m_controls[c.id] = w;
  }
  // The group box lies under the scenario controls.
  m_controls[IDC_GROUP]->lower();

  m_editIni = static_cast<QLineEdit*>(m_controls[IDC_PATH_INI]);
  m_editMsg = static_cast<QLineEdit*>(m_controls[IDC_PATH_MSG]);
  m_editSeq = static_cast<QLineEdit*>(m_controls[IDC_PATH_SEQ]);
  m_comboSection = static_cast<QComboBox*>(m_controls[IDC_SECTION]);
  m_comboDevice = static_cast<CDeviceCombo*>(m_controls[IDC_DEVICE_ID]);
  m_comboFunction = static_cast<QComboBox*>(m_controls[IDC_FUNCTION]);
  m_status = static_cast<QLabel*>(m_controls[IDC_STATUS]);

  // The cast is unchecked, so the ids passed here must belong to Button or IconButton rows.
  auto button = [this](int id) { return static_cast<QPushButton*>(m_controls[id]); };
  connect(button(IDC_CONDITION), &QPushButton::clicked, this, &CMainView::OnBnClickedCondition);
  connect(button(IDC_MESSAGE), &QPushButton::clicked, this, &CMainView::OnBnClickedMessage);
  connect(button(IDC_SEQUENCE), &QPushButton::clicked, this, &CMainView::OnBnClickedSequence);
  connect(button(IDC_RELOAD_MESSAGE), &QPushButton::clicked, this,
          &CMainView::OnBnClickedReloadMessage);
  connect(button(IDC_RELOAD_SEQUENCE), &QPushButton::clicked, this,
          &CMainView::OnBnClickedReloadSequence);
  connect(button(IDC_START), &QPushButton::clicked, this, &CMainView::OnBnClickedStart);
  connect(button(IDC_CONNECT), &QPushButton::clicked, this, &CMainView::OnBnClickedConnect);
  connect(button(IDC_SELECT), &QPushButton::clicked, this, &CMainView::OnBnClickedSelect);
  connect(button(IDC_DESELECT), &QPushButton::clicked, this, &CMainView::OnBnClickedDeselect);
  connect(button(IDC_RUN), &QPushButton::clicked, this, &CMainView::OnBnClickedScenarioRun);
  connect(button(IDC_STOP), &QPushButton::clicked, this, &CMainView::OnBnClickedScenarioStop);
  connect(button(IDC_PAUSE), &QPushButton::clicked, this, &CMainView::OnBnClickedScenarioPause);
  connect(button(IDC_STEP), &QPushButton::clicked, this, &CMainView::OnBnClickedScenarioStep);
  // The activated signal reports choices by the user and not setCurrentIndex calls. The fill
  // methods can therefore select entries without starting these handlers, which would otherwise
  // refill the list from within its own refill.
  connect(m_comboSection, qOverload<int>(&QComboBox::activated), this,
          &CMainView::OnCbnSelchangeSection);
  connect(m_comboFunction, qOverload<int>(&QComboBox::activated), this,
          &CMainView::OnCbnSelchangeFunction);
  connect(m_comboDevice, qOverload<int>(&QComboBox::activated), this,
          &CMainView::OnCbnSelchangeDeviceId);
  connect(m_comboDevice, &CDeviceCombo::dropDown, this, &CMainView::OnCbnDropdownDeviceId);
  // QLineEdit has no signal for plain loss of focus, so eventFilter watches for it.
  m_editIni->installEventFilter(this);
}

QWidget* CMainView::Control(int id) const {
  const auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : it->second;
}

// Empty until CreateSplitters has run. The four panes are created together, so testing one is
// enough.
std::vector<QWidget*> CMainView::Panes() const {
  if (m_pTrcView == nullptr) return {};
  return {m_pTrcView, m_pMsgView, m_pSeqView, m_pDatView};
}

// With save true the edits are copied to the members, cut to the byte limit; with false the
// members are copied to the edits. An unsaved member is overwritten by the first, typed text by
// the second.
void CMainView::DoDataExchange(bool save) {
  if (save) {
    m_pathIni = PathFromEdit(m_editIni);
    m_pathMsg = PathFromEdit(m_editMsg);
    m_pathSeq = PathFromEdit(m_editSeq);
  } else {
    m_editIni->setText(QString::fromUtf8(m_pathIni));
    m_editMsg->setText(QString::fromUtf8(m_pathMsg));
    m_editSeq->setText(QString::fromUtf8(m_pathSeq));
  }
}

void CMainView::SetButtonIcons() {
  const QStyle* s = style();
  const auto set = [this](int id, const QIcon& icon) {
    auto* b = static_cast<QPushButton*>(m_controls[id]);
    b->setIcon(icon);
    b->setIconSize(QSize(16, 16));
  };
  set(IDC_RELOAD_MESSAGE, s->standardIcon(QStyle::SP_BrowserReload));
  set(IDC_RELOAD_SEQUENCE, s->standardIcon(QStyle::SP_BrowserReload));
  set(IDC_RUN, s->standardIcon(QStyle::SP_MediaPlay));
  set(IDC_STOP, s->standardIcon(QStyle::SP_MediaStop));
  set(IDC_PAUSE, s->standardIcon(QStyle::SP_MediaPause));
  set(IDC_STEP, s->standardIcon(QStyle::SP_MediaSkipForward));
}

// ---- Settings -------------------------------------------------------------------

void CMainView::OnInitialUpdate() {
  // Without an application profile every setting reads as empty, and the form starts blank.
  ProfileApp* app = ProfileApp::Current();
  const auto read = [app](const char* key) {
    return app != nullptr ? app->GetProfileString(kProfMainView, key, "") : std::string();
  };
  m_pathIni = read(kProfPathIni);
  m_pathMsg = read(kProfPathMsg);
  m_pathSeq = read(kProfPathSeq);
  m_sectionText = read(kProfIniSect);
  m_devIdText = read(kProfIniDId);

  // A path the form cannot hold whole is dropped like one that names no file.
  const auto tooLong = [](const std::string& p) { return p.size() > kMainViewPathBytes; };
  // The condition file is checked first because its directory is the base for the other two paths.
  // If it is dropped, they are checked against the directory of an empty path.
  if (tooLong(m_pathIni) || GetPathKind(m_pathIni) != 2) m_pathIni.clear();
  const std::string iniDir = GetPathDir(m_pathIni);
  for (std::string* p : {&m_pathMsg, &m_pathSeq}) {
    if (tooLong(*p) || GetPathKind(PathAgainst(iniDir, *p)) != 2) p->clear();
  }
  DoDataExchange(false);

  // Activating the frame's layout gives this form its real size now. CreateSplitters places the
  // panes from width() and height().
  if (QWidget* frame = window(); frame != nullptr && frame->layout() != nullptr) {
    frame->layout()->activate();
  }

  if (CreateSplitters() != 0) {
    ShowBox(Text("Failed to create split screen.", "分割画面の作成に失敗しました。"), QString(),
            BoxIcon::Exclamation, kBoxOk, 0, this);
    g_bViewsOk = 0;
    return;
  }
  SetButtonIcons();

  // The saved function becomes the sole entry until a script is loaded. FillFunctionCombo then
  // takes it as the earlier choice and looks for it among the programs.
  const std::string seqFunc = read(kProfSeqFunc);
  if (!seqFunc.empty()) {
    m_comboFunction->clear();
    m_comboFunction->addItem(LocalToQString(seqFunc), QByteArray::fromStdString(seqFunc));
    m_comboFunction->setCurrentIndex(0);
  }
  // The ID may have been saved with its mark, so the mark is cut before the text is shown. The
  // first FillDeviceCombo searches for this entry.
  m_devIdText = CutDeviceIdMark(m_devIdText);
  m_comboDevice->clear();
  m_comboDevice->addItem(QString::fromUtf8(m_devIdText));
  m_comboDevice->setCurrentIndex(0);

  // Needs both m_pathIni and m_sectionText, since it selects the saved section and clears the text
  // if the file has no such section.
  FillSectionCombo();
  // Resizes before this point returned early for lack of a splitter, so the current size is
  // applied once here.
  if (isVisible()) OnSize(width(), height());
}

// Runs once; a later call, such as the destructor's after an earlier one, returns at the flag. The
// widgets must still exist, since the values are taken from them.
void CMainView::OnDestroy() {
  if (m_destroyed) return;
  m_destroyed = true;
  DoDataExchange(true);
  OnCbnSelchangeSection();
  m_sectionText = TrimmedText(m_sectionText);
  // Takes the edit text of the combo rather than an entry, so an ID that was typed in is saved
  // too.
  m_devIdText = TrimmedText(m_comboDevice->currentText().toUtf8().toStdString());
  std::string seqFunc;
  if (m_comboFunction->currentIndex() >= 0) seqFunc = ItemBytes(m_comboFunction, m_comboFunction->currentIndex());

  ProfileApp* app = ProfileApp::Current();
  if (app == nullptr) return;
  // Sizes are written when window saving is on and the panes exist. Otherwise the values already
  // in the profile stay untouched.
  if (g_bSaveWindow == 1 && g_bViewsOk == 1 && m_splitOuter != nullptr) {
    app->WriteProfileInt(kProfMainView, kProfSplitH, m_rowHeight);
    app->WriteProfileInt(kProfMainView, kProfSplitWU, m_leftUpper);
    app->WriteProfileInt(kProfMainView, kProfSplitWL, m_leftLower);
  }
  app->WriteProfileString(kProfMainView, kProfPathIni, m_pathIni.c_str());
  app->WriteProfileString(kProfMainView, kProfPathMsg, m_pathMsg.c_str());
  app->WriteProfileString(kProfMainView, kProfPathSeq, m_pathSeq.c_str());
  app->WriteProfileString(kProfMainView, kProfIniSect, m_sectionText.c_str());
  app->WriteProfileString(kProfMainView, kProfIniDId, m_devIdText.c_str());
  app->WriteProfileString(kProfMainView, kProfSeqFunc, seqFunc.c_str());
}

// ---- Panes and layout -----------------------------------------------------------

int CMainView::CreateSplitters() {
  // The defaults are scaled from 96 dpi, while saved values are pixels and are used without
  // scaling.
  m_rowHeight = DpiScaleY(kProfSplitHDefault96);
  m_leftUpper = DpiScaleX(kProfSplitWUDefault96);
  m_leftLower = DpiScaleX(kProfSplitWLDefault96);
  ProfileApp* app = ProfileApp::Current();
  if (g_bSaveWindow == 1 && app != nullptr) {
    // Hand-edited sizes are kept on the screen.
    const GuiSize screen = GetUsableScreenSize();
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
    // not allow. A screen size of 0 makes both bounds 10.
    const auto clampTo = [](int v, int hi) { return std::clamp(v, kSplitterMinimum, std::max(kSplitterMinimum, hi)); };
    m_rowHeight = clampTo(app->GetProfileInt(kProfMainView, kProfSplitH, m_rowHeight), screen.cy);
    m_leftUpper = clampTo(app->GetProfileInt(kProfMainView, kProfSplitWU, m_leftUpper), screen.cx);
    m_leftLower = clampTo(app->GetProfileInt(kProfMainView, kProfSplitWL, m_leftLower), screen.cx);
  }

  // The outer splitter stacks two rows, and each row is a splitter with two panes. A splitter
  // places its children in creation order, so swapping these lines would swap the panes on screen.
  m_splitOuter = new QSplitter(Qt::Vertical, this);
  m_splitOuter->setObjectName(QStringLiteral("SplitOuter"));
  m_splitUpper = new QSplitter(Qt::Horizontal, m_splitOuter);
  m_splitLower = new QSplitter(Qt::Horizontal, m_splitOuter);
  m_splitUpper->setObjectName(QStringLiteral("SplitUpper"));
  m_splitLower->setObjectName(QStringLiteral("SplitLower"));
  m_pTrcView = new CTrcView(m_splitUpper);
  m_pMsgView = new CMsgView(m_splitUpper);
  m_pSeqView = new CSeqView(m_splitLower);
  m_pDatView = new CDatView(m_splitLower);
  m_pMsgView->SetSource(WindowMsgViewSource());
  m_pSeqView->SetSimInfo(&g_simInfo);
  for (QSplitter* s : {m_splitOuter, m_splitUpper, m_splitLower}) {
    s->setHandleWidth(kHandleWidth);
    // With the minimum sizes below, this keeps a pane from being dragged shut.
    s->setChildrenCollapsible(false);
    s->setOpaqueResize(true);
  }
  for (QWidget* p : Panes()) p->setMinimumSize(kSplitterMinimum, kSplitterMinimum);
  m_splitUpper->setMinimumSize(kSplitterMinimum, kSplitterMinimum);
  m_splitLower->setMinimumSize(kSplitterMinimum, kSplitterMinimum);

  // The signal comes from moving a handle and not from setSizes, so a size that Qt adjusts during
  // layout does not replace the remembered one.
  connect(m_splitOuter, &QSplitter::splitterMoved, this,
          [this]() { m_rowHeight = m_splitOuter->sizes().value(0); });
  connect(m_splitUpper, &QSplitter::splitterMoved, this,
          [this]() { m_leftUpper = m_splitUpper->sizes().value(0); });
  connect(m_splitLower, &QSplitter::splitterMoved, this,
          [this]() { m_leftLower = m_splitLower->sizes().value(0); });

  m_pTrcView->OnInitialUpdate();
  m_pSeqView->OnInitialUpdate();
  m_pDatView->OnInitialUpdate();
  // Opened after the panes are initialised, so lines reach a trace view that is ready. The sinks
  // hold this object, and the destructor's GuiBridgeClose is the counterpart.
  GuiBridgeOpen(this, m_pTrcView);
  GuiBridgeSetSinks(
      [this](const char* line) { ShowStatus(line, 0); },
      [this]() { OnAppStatus(nullptr, 0); });
  PlaceOuterSplitter(width(), height());
  m_splitOuter->show();
  return 0;
}

// Leaves a margin of 5 at the sides and bottom and 80 at the top for the form. At 96 dpi an 800 by
// 600 area gives a splitter of 790 by 515. Unlike OnSize, it leaves the remembered pane sizes
// unchanged.
void CMainView::PlaceOuterSplitter(int cx, int cy) {
  const int left = DpiScaleX(5);
  const int top = DpiScaleY(80);
  const int bottom = DpiScaleY(5);
  m_splitOuter->setGeometry(left, top, std::max(0, cx - 2 * left), std::max(0, cy - top - bottom));
  ApplySplitterSizes();
}

void CMainView::ApplySplitterSizes() {
  const int w = m_splitOuter->width();
  const int h = m_splitOuter->height();
  const int hw = kHandleWidth;
  // The first part gets its remembered size and the second the rest without the handle. With a
  // width of 790 and a left pane of 400, the right one gets 386.
  m_splitOuter->setSizes({m_rowHeight, std::max(0, h - m_rowHeight - hw)});
  m_splitUpper->setSizes({m_leftUpper, std::max(0, w - m_leftUpper - hw)});
  m_splitLower->setSizes({m_leftLower, std::max(0, w - m_leftLower - hw)});
}

void CMainView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  OnSize(event->size().width(), event->size().height());
}

void CMainView::OnSize(int cx, int cy) {
  // The first real size becomes the reference for later moves; the controls stay where BuildForm
  // put them.
  if (m_refWidth == 0 && m_refHeight == 0 && cx > 0 && cy > 0) {
    m_refWidth = cx;
    m_refHeight = cy;
  }
  // A zero size returns before the reference is updated, so the next real size is still compared
  // with the last real one.
  if (cx == 0 || cy == 0 || m_splitOuter == nullptr) return;

  const int oldWidth = m_splitOuter->width();
  const int oldHeight = m_splitOuter->height();
  const int left = DpiScaleX(5);
  const int top = DpiScaleY(80);
  const int bottom = DpiScaleY(5);
  const int newWidth = std::max(0, cx - 2 * left);
  const int newHeight = std::max(0, cy - top - bottom);
  // Measured against the splitter's present geometry, so it must be computed before setGeometry
  // below.
  const int d = newWidth - oldWidth;
  if (d != 0) {
    // Half of a width change goes to the left panes and the rest to the right: 101 more pixels
    // give 50 and 51.
    m_leftUpper = std::max(0, m_leftUpper + d / 2);
    m_leftLower = std::max(0, m_leftLower + d / 2);
  }
  const int dh = newHeight - oldHeight;
  // The upper row takes the whole height change, so the lower row keeps its height until the upper
  // one reaches 0.
  if (dh != 0) m_rowHeight = std::max(0, m_rowHeight + dh);
  m_splitOuter->setGeometry(left, top, newWidth, newHeight);
  ApplySplitterSizes();

  // The controls shift by the change since the last size and are not placed anew. From 800 to 860
  // the right-hand controls move by 60 and the path edits widen by 60, so the reference must be
  // updated after every such shift.
  const int dx = cx - m_refWidth;
  if (dx != 0) {
    for (int id : kRightControls) MoveChildBy(this, dx, 0, m_controls[id]);
    for (int id : kPathEdits) ResizeChildBy(this, dx, 0, m_controls[id]);
  }
  m_refWidth = cx;
  m_refHeight = cy;
}

void CMainView::OnCtlColor() {
  const int index = StatusBrushIndex(g_nConnState.load(), m_runFlags);
  // Starting from the parent's palette drops the previous status colour, so a negative index shows
  // the normal background.
  QPalette palette = m_status->parentWidget()->palette();
  if (index >= 0) {
    const uint32_t c = m_brushes[static_cast<std::size_t>(index)];
    // Red is in the lowest byte and blue in the third, so 0x0000FF is pure red.
    palette.setColor(QPalette::Window, QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF));
  }
  m_status->setPalette(palette);
}

// ---- Files ----------------------------------------------------------------------

QString CMainView::OpenFileDialog(const char* titleEn, const char* titleJa, const char* filterEn,
                                  const char* filterJa, const char* defExt,
                                  const std::string& initialFile, const std::string& initialDir) {
  QFileDialog dialog(this, Text(titleEn, titleJa));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setOption(QFileDialog::HideNameFilterDetails, true);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setNameFilters(FileFilterToNameFilters(Text(filterEn, filterJa)));
  dialog.setDefaultSuffix(QString::fromLatin1(defExt));
  // With no initial directory the dialog opens in the current one.
  dialog.setDirectory(QString::fromUtf8(initialDir.empty() ? std::string("./") : initialDir));
  if (!initialFile.empty()) dialog.selectFile(QString::fromUtf8(initialFile));
  // Cancelling gives an empty string, on which the callers return without changing a path.
  if (dialog.exec() != QDialog::Accepted) return QString();
  const QStringList files = dialog.selectedFiles();
  return files.isEmpty() ? QString() : files.first();
}

void CMainView::OnBnClickedCondition() {
  // Fetches typed text first, so the dialog starts from what the edits show.
  DoDataExchange(true);
  const QString chosen = OpenFileDialog(
      "Select operation condition file", "動作条件ファイルの選択",
      "Operation condition file (*.ini)|*.ini||", "動作条件ファイル (*.ini)|*.ini||", "ini",
      GetPathFileName(m_pathIni), GetPathDir(m_pathIni));
  if (chosen.isEmpty()) return;
  // The member is set along with the edit, so the next loss of focus finds no change and does not
  // refill the sections.
  m_pathIni = chosen.toUtf8().toStdString();
  m_editIni->setText(chosen);
  FillSectionCombo();
}

void CMainView::OnBnClickedMessage() {
  DoDataExchange(true);
  const std::string iniDir = GetPathDir(m_pathIni);
  // The stored path may be relative to the condition file, so it is resolved against that
  // directory to find where the dialog opens. With no message path the dialog starts beside the
  // condition file. Choosing a file here records its path and loads nothing.
  const std::string dir = m_pathMsg.empty() ? iniDir : GetPathDir(PathAgainst(iniDir, m_pathMsg));
  const QString chosen = OpenFileDialog(
      "Select message file", "メッセージ ファイルの選択", "Message file (*.sml;*.csv)|*.sml;*.csv||",
      "メッセージ ファイル (*.sml;*.csv)|*.sml;*.csv||", "sml", GetPathFileName(m_pathMsg), dir);
  if (chosen.isEmpty()) return;
  m_pathMsg = chosen.toUtf8().toStdString();
  m_editMsg->setText(chosen);
}

void CMainView::OnBnClickedSequence() {
  DoDataExchange(true);
  const std::string iniDir = GetPathDir(m_pathIni);
  const std::string dir = m_pathSeq.empty() ? iniDir : GetPathDir(PathAgainst(iniDir, m_pathSeq));
  const QString chosen = OpenFileDialog(
      "Select sequence file", "シーケンス ファイルの選択", "Sequence file (*.ssl)|*.ssl||",
      "シーケンス ファイル (*.ssl)|*.ssl||", "ssl", GetPathFileName(m_pathSeq), dir);
  if (chosen.isEmpty()) return;
  m_pathSeq = chosen.toUtf8().toStdString();
  m_editSeq->setText(chosen);
}

bool CMainView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_editIni && event->type() == QEvent::FocusOut) OnEnKillfocusIniPath();
  // The event is passed on, since the edit still has to handle losing focus.
  return QWidget::eventFilter(watched, event);
}

void CMainView::OnEnKillfocusIniPath() {
  // Kept before DoDataExchange overwrites the member, both to detect a change and to restore it.
  const std::string previous = m_pathIni;
  DoDataExchange(true);
  // Surrounding blanks do not count as a change, so adding a space does not refill the section
  // list.
  m_pathIni = TrimmedText(m_pathIni);
  // Paths compare exactly: two names that differ in case are two files.
  if (m_pathIni == previous) return;
  // A path that names no file is undone in both member and edit. An empty one is accepted and
  // leaves just the blank section.
  if (!m_pathIni.empty() && GetPathKind(m_pathIni) != 2) {
    m_pathIni = previous;
    m_editIni->setText(QString::fromUtf8(previous));
    return;
  }
  FillSectionCombo();
}

void CMainView::OnBnClickedReloadMessage() {
  DoDataExchange(true);
  // One byte of the engine's path size is left for the terminating null.
  std::string path = m_pathMsg.substr(0, kZRSAppPathSize - 1);
  const int32_t rc = ZRSAppReloadMessages(0, &g_simInfo, path.c_str());
  if (rc < 0) {
    ShowBox(Text("Error occurred in reloading the message. (%1)",
                 "メッセージの再読込処理でエラーが発生しました。(%1)")
                .arg(rc),
            QStringLiteral("Error"), BoxIcon::Exclamation, kBoxOk, 0, this);
  }
  // Filled after a failure too, so the tree shows what g_simInfo holds now and not the earlier
  // content.
  if (m_pMsgView != nullptr) m_pMsgView->FillTree();
}

void CMainView::OnBnClickedReloadSequence() {
  DoDataExchange(true);
  const int32_t rc = ZRSAppReloadScript(0, &g_simInfo, m_pathSeq.c_str());
  if (rc < 0) {
    ShowBox(Text("Error occurred in reloading the sequence. (%1)",
                 "シーケンス再読込処理でエラーが発生しました。(%1)")
                .arg(rc),
            QStringLiteral("Error"), BoxIcon::Exclamation, kBoxOk, 0, this);
  }
  if (m_pSeqView != nullptr) m_pSeqView->ShowListing();
  // The reload may have changed the programs, so the list is rebuilt from g_simInfo. This also
  // selects a function again through OnCbnSelchangeFunction.
  FillFunctionCombo();
}

// ---- Section list ---------------------------------------------------------------

void CMainView::OnCbnSelchangeSection() {
  const int index = m_comboSection->currentIndex();
  // Uses the bytes from the file, not the display text, because the name is later passed to the
  // engine.
  m_sectionText = index >= 0 ? ItemBytes(m_comboSection, index) : std::string();
}

void CMainView::FillSectionCombo() {
  m_comboSection->clear();
  // The blank entry at index 0 stands for no section and shifts the names by one.
  m_comboSection->addItem(QString(), QByteArray());
  m_comboSection->setCurrentIndex(0);
  if (m_pathIni.empty()) return;
  std::vector<std::string> names;
  ReadIniSections(&names);
  int chosen = -1;
  for (const std::string& name : names) {
    m_comboSection->addItem(LocalToQString(name), QByteArray::fromStdString(name));
    // Case is ignored, and the text is then replaced by the file's spelling. With sections HOST
    // and EQUIP and the text "equip", chosen is 2 and m_sectionText becomes names[1], "EQUIP".
    if (EqualNoCaseLocal(name, m_sectionText)) chosen = m_comboSection->count() - 1;
  }
  if (chosen > 0) {
    m_comboSection->setCurrentIndex(chosen);
    m_sectionText = names[static_cast<std::size_t>(chosen - 1)];
  } else {
    m_sectionText.clear();
  }
}

// Collects section names by walking the file's entries, up to kMaxSections. A file that cannot be
// opened gives an empty list.
int CMainView::ReadIniSections(std::vector<std::string>* names) {
  names->clear();
  const int handle = ZRWIniHandleOpen(m_pathIni.c_str(), "");
  if (handle <= 0) return 0;
  char section[kZRWIniNameSize];
  char key[kZRWIniLineSize];
  char value[kZRWIniLineSize];
  std::string previous;
  while (static_cast<int>(names->size()) < kMaxSections) {
    // Reset so that a name from the previous entry cannot be taken for this one's.
    section[0] = '\0';
    const int rc = ZRWIniHandleNextEntry(handle, section, sizeof section, key, sizeof key, value,
                                         sizeof value);
    if (rc < 0) break;
    std::string name(section);
    // Entries of one section follow each other, so comparing with the last name is enough to list
    // it once. A section that appears again further down is listed again.
    if (!names->empty() && name == previous) continue;
    // The full name is kept before it is cut; comparing with the cut form would add a long name
    // again for each of its entries.
    previous = name;
    TruncateMbcs(name, static_cast<int>(kZRSAppNameSize) - 1);
    names->push_back(name);
  }
  ZRWIniHandleClose(handle);
  return static_cast<int>(names->size());
}

// ---- Device-ID list -------------------------------------------------------------

int CMainView::ChosenDeviceEntry() const {
  const int index = m_comboDevice->currentIndex();
  // The combo is editable, and typing can leave the index on the old entry. Text that differs from
  // that entry therefore counts as no entry.
  if (index < 0 || m_comboDevice->itemText(index) != m_comboDevice->currentText()) return -1;
  return index;
}

int CMainView::ChosenDeviceId() const {
  const int entry = ChosenDeviceEntry();
  // Entry 0 is blank, so entry 3 is m_devIds[2]. The blank, typed text and an index beyond the
  // count give -1.
  if (m_devIdCount <= 0 || entry <= 0 || entry > m_devIdCount) return -1;
  return m_devIds[static_cast<std::size_t>(entry - 1)];
}

void CMainView::FillDeviceCombo() {
  const int entry = ChosenDeviceEntry();
  // The entry is found again by its text without the mark; before the first
  // refill that is the saved text.
  std::string remembered;
  if (entry >= 0) remembered = DeviceEntryKey(m_comboDevice->itemText(entry).toUtf8().toStdString());
  m_comboDevice->clear();
  m_comboDevice->addItem(QString());
  m_comboDevice->setCurrentIndex(0);
  if (m_pathIni.empty()) return;
  std::vector<std::string> texts;
  ReadDeviceIds(&texts);
  int chosen = -1;
  for (const std::string& t : texts) {
    m_comboDevice->addItem(QString::fromLatin1(t.c_str()));
    // An empty key matches nothing, so after a blank or typed text the blank entry stays selected.
    if (!remembered.empty() && DeviceEntryKey(t) == remembered) chosen = m_comboDevice->count() - 1;
  }
  if (chosen > 0) {
    m_comboDevice->setCurrentIndex(chosen);
  } else {
    m_devIdText.clear();
  }
}

int CMainView::ReadDeviceIds(std::vector<std::string>* texts) {
  texts->clear();
  // The IDs are read from the file while the count is negative; after that the stored ones are
  // reused.
  if (m_devIdCount < 0) {
    std::string section = TrimmedText(m_sectionText);
    // With no section chosen, the host bit of the setup decides which default section is read.
    if (section.empty()) section = (g_dwSetup & SETUP_HOST) != 0 ? "HOST" : "EQUIP";
    const std::string path = TrimmedText(m_pathIni);
    // Set before the open, so a failure counts as an empty list and the file is not opened again
    // at each refill.
    m_devIdCount = 0;
    const int32_t handle = ZRSCommHOpen(0x8000, path.c_str(), section.c_str(), nullptr, 0, nullptr,
                                        0, nullptr, 0);
    if (handle > 0) {
      int32_t ids[kMaxDeviceIds] = {};
      const int32_t n = ZRSCommHGetParam(handle, 0, 19, ids, static_cast<int32_t>(sizeof ids));
      ZRSCommHClose(handle, 0);
      // A negative result from the engine becomes no IDs, and a large one is held to the array's
      // size, which keeps the copy in bounds.
      m_devIdCount = std::clamp<int32_t>(n, 0, kMaxDeviceIds);
      std::copy(ids, ids + m_devIdCount, m_devIds.begin());
    }
  }
  for (int i = 0; i < m_devIdCount; ++i) {
    const int id = m_devIds[static_cast<std::size_t>(i)];
    // The status is queried at each refill, unlike the IDs, so the marks follow the selection
    // state.
    texts->push_back(DeviceIdText(id, ZRSAppGetDevStatus(id) == kZRSStateSelected ? 1 : 0));
  }
  return m_devIdCount;
}

int CMainView::GetDeviceId() {
  DoDataExchange(true);
  FillDeviceCombo();
  const int id = ChosenDeviceId();
  // The engine is told -1 when no device is chosen, while the caller gets 0.
  ZRSAppSetDeviceId(id);
  return id == -1 ? 0 : id;
}

void CMainView::OnCbnSelchangeDeviceId() {
  DoDataExchange(true);
  // The refill comes before the ID is read and keeps the chosen entry, because the key it searches
  // by leaves out the mark.
  FillDeviceCombo();
  ZRSAppSetDeviceId(ChosenDeviceId());
}

void CMainView::OnCbnDropdownDeviceId() { FillDeviceCombo(); }

// Both arguments are ignored; a status change just refills the list so that its marks are current.
int CMainView::OnAppStatus(const char* /*text*/, int /*code*/) {
  FillDeviceCombo();
  return 0;
}

// ---- Program list ---------------------------------------------------------------

void CMainView::FillFunctionCombo() {
  const int current = m_comboFunction->currentIndex();
  // Taken before the list is cleared. On the first fill this is the function saved in the profile.
  const std::string remembered = current >= 0 ? ItemBytes(m_comboFunction, current) : std::string();
  m_programIndex = -1;
  m_comboFunction->clear();
  if (g_simInfo.programs == nullptr || g_simInfo.programCount <= 0) return;
  int chosen = 0;
  for (int i = 0; i < g_simInfo.programCount; ++i) {
    const char* name = g_simInfo.programs[i];
    // The length is bounded, so a name that fills its field without a terminating null is not read
    // past the end.
    const std::string bytes(name, strnlen(name, kZRSAppNameSize));
    m_comboFunction->addItem(LocalToQString(bytes), QByteArray::fromStdString(bytes));
    if (!remembered.empty() && EqualNoCaseLocal(bytes, remembered)) chosen = i;
  }
  m_comboFunction->setCurrentIndex(chosen);
  // The table starts this list disabled; it becomes usable once there are programs to choose from.
  m_comboFunction->setEnabled(true);
  // Called directly because setCurrentIndex does not emit the activated signal.
  OnCbnSelchangeFunction();
}

void CMainView::OnCbnSelchangeFunction() {
  // The interpreter serves the scenario worker while a run exists.
  if (g_nSeqState.load() != 0) return;
  m_programIndex = m_comboFunction->currentIndex();
  if (m_programIndex < 0) return;
  const std::string name = ItemBytes(m_comboFunction, m_programIndex);
  const int32_t rc = ZRSAppScriptStart(0, &g_simInfo, name.c_str());
  if (rc < 0) {
    ShowBox(Text("Error occurred during the acquisition of the start of function. (%1)",
                 "関数の先頭位置取得処理でエラーが発生しました。(%1)")
                .arg(rc),
            QStringLiteral("Error"), BoxIcon::Exclamation, kBoxOk, 0, this);
    return;
  }
  // The start above serves to find the function, not to run it, so it is aborted at once. A failed
  // start returns earlier and leaves the sequence view as it was.
  ZRSAppScriptAbort(0, &g_simInfo);
  if (m_pSeqView != nullptr) m_pSeqView->OnAppSeqLine(0, 1);
}
