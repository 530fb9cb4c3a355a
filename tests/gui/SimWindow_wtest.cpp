// Simulations driven from the window: Start and Stop, the connection buttons,
// the reply path with its two dialogs and the scenario buttons, against the
// real engine and a library endpoint on 127.0.0.1.
#include "../support/CommEndpoint.h"
#include "../support/FreePort.h"
#include "GuiBridge.h"
#include "GuiTestUtil.h"
#include "MainWindowFixture.h"
#include "ReplyDlg.h"
#include "TrcView.h"
#include "ZRSAppS.h"
#include "ZRSCommError.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Clicks the buttons of a real main window and checks labels, panes, trace and what arrives at the
// endpoint. SimWindowTest has the common steps: Open starts the window and fills the paths,
// StartHost adds the endpoint and Start. ReplyWindowTest turns the roles round, and
// ScenarioWindowTest adds a script. The engine works on threads of its own, so results are awaited
// with WaitFor, and the answer to a dialog is registered before the step that opens it. Engine and
// state variables exist once per process, so TearDown has to bring them to rest.
const std::string kSamples = std::string(PELMORA_TEST_DATA) + "/../../samples";

// qWaitFor keeps handling events while it waits. A plain sleep would block the GUI thread, and
// calls handed over by engine threads would not be served. Returns false when the time is up.
bool WaitFor(const std::function<bool()>& done, int ms = 20000) { return QTest::qWaitFor(done, ms); }

class SimWindowTest : public PeerWindowTest {
 protected:
  void TearDown() override {
    if (frame_ != nullptr && g_nSimState.load() == 10) frame_->MainView()->StopSimulation();
    // The engine is one per process: the next test starts only after its close.
    WaitFor([] { return g_nSimState.load() == 0 || g_nSeqState.load() == 0; }, 30000);
    // The wait above also ends when just the scenario is idle; here the simulation itself has to
    // reach 0.
    if (frame_ != nullptr && g_nSimState.load() != 0) {
      WaitFor([] { return g_nSimState.load() == 0; }, 30000);
    }
    // Called whatever state the test left, so a test that failed halfway does not hand a live
    // engine to the next one.
    ZRSAppStop(kZRSAppStopQuiet, nullptr);
    WaitFor([] { return ZRSAppGetStopState(0) != kZRSAppStopping; }, 60000);
    frame_ = nullptr;
    MainWindowTest::TearDown();
    // The endpoint goes last, so the connection keeps its other end while engine and window close.
    peer_.reset();
  }

  std::string WriteIni(const std::string& name, const std::string& text) { return dir_.write(name, text); }
  // The test's keys follow the base keys in the same section. The text ends with a line break, so
  // another section can be appended directly.
  std::string IniText(const std::string& section, std::vector<std::string> keys) const {
    std::string text = "[" + section + "]\n";
    for (const auto& k : BaseKeys()) text += k + "\n";
    for (const auto& k : keys) text += k + "\n";
    return text;
  }

  // The window (English) with the setup bits and the paths typed in.
  CMainView* Open(uint32_t setup, const std::string& ini, const std::string& msg, const std::string& seq = "") {
    std::filesystem::create_directories(dir_.file("trace"));
    frame_ = Start();
    if (frame_ == nullptr) return nullptr;
    g_dwSetup = setup;
    CMainView* view = frame_->MainView();
    Edit(IDC_PATH_INI)->setText(QString::fromStdString(ini));
    Edit(IDC_PATH_MSG)->setText(QString::fromStdString(msg));
    Edit(IDC_PATH_SEQ)->setText(QString::fromStdString(seq));
    return view;
  }

  QColor LabelColour() const {
    // The status colour is the label's Window palette entry, so it can be compared without drawing
    // anything.
    return qobject_cast<QLabel*>(frame_->MainView()->Control(IDC_STATUS))->palette().color(QPalette::Window);
  }

  // Starts the window as active HSMS host towards the endpoint.
  CMainView* StartHost(int* port) {
    *port = OpenEquipmentPeer();
    // Port 0 means that the endpoint could not be opened.
    if (*port == 0) return nullptr;
    const std::string ini = WriteIni(
        "zrs.ini", IniText("HOST", {"SECSMODE=0x441", "HOST=127.0.0.1", "PORT=" + std::to_string(*port)}));
    CMainView* view = Open(SETUP_HOST, ini, kSamples + "/host.sml");
    if (view == nullptr) return nullptr;
    if (!Click(Button(IDC_START))) return nullptr;
    // The click itself succeeds even if Start fails, so the running state 10 decides.
    return g_nSimState.load() == 10 ? view : nullptr;
  }
};

// ---- The bridge -----------------------------------------------------------------

TEST_F(SimWindowTest, BridgeServesCallsAndReleasesWaitersOnClose) {
  frame_ = Start();
  ASSERT_NE(frame_, nullptr);
  ASSERT_TRUE(GuiBridgeIsOpen());
  // On the GUI thread the work runs at once.
  EXPECT_EQ(GuiBridgeCall(WM_APP_SEQEND, [] { return 7; }, -1), 7);

  // From another thread it is served by the GUI thread's events.
  int result = 0;
  // The last argument is what the caller gets if the work cannot run; here the work runs and its
  // own 42 comes back.
  std::thread served([&result] { result = GuiBridgeCall(WM_APP_REPLY, [] { return 42; }, REPLY_CANCEL); });
  ASSERT_TRUE(WaitFor([&result] { return result == 42; }));
  served.join();

  // A caller whose work has not started is released by the close, and the
  // work never runs.
  std::atomic<bool> ran{false};
  std::atomic<int> closed{0};
  // The GUI thread handles no events from here until the close, so this call stays queued.
  std::thread waiting([&] {
    closed = GuiBridgeCall(WM_APP_REPLY, [&ran] {
      ran = true;
      return 1;
    }, REPLY_CANCEL);
  });
  // Must not be WaitFor: that would handle events and serve the very call that has to stay
  // waiting. Yielding lets the other thread enter the queue, with a deadline in case it does not.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (GuiBridgeWaiting() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(GuiBridgeWaiting(), 1);
  GuiBridgeClose();
  // Joined before closed is read. If the close did not release the caller, the test would hang
  // here.
  waiting.join();
  EXPECT_EQ(closed.load(), REPLY_CANCEL);
  // Gives an event still in the queue its chance to run, so that ran staying false means
  // something.
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(GuiBridgeWaiting(), 0);
  // Later calls and display lines return at once.
  EXPECT_EQ(GuiBridgeCall(WM_APP_REPLY, [] { return 1; }, REPLY_CANCEL), REPLY_CANCEL);
  // A display call that blocked after the close would show as a join that does not return.
  std::thread late([] { GuiBridgeDisplay("# late line\r\n"); });
  late.join();
}

// A burst of display lines: every line reaches the trace pane in order, and
// the status pane ends on the newest one, also when it comes right after an
// update (it is then held back for a moment, not dropped).
TEST_F(SimWindowTest, BridgeStatusEndsOnTheNewestLineOfABurst) {
  frame_ = Start();
  ASSERT_NE(frame_, nullptr);
  CTrcView* trace = frame_->MainView()->TrcView();
  // Start-up may already have written lines, so the burst is counted as a difference.
  const int64_t before = trace->List()->AddedLines();
  std::thread burst([] {
    for (int i = 0; i < 300; ++i) GuiBridgeDisplay(("> line " + std::to_string(i) + "\r\n").c_str());
  });
  burst.join();
  EXPECT_TRUE(WaitFor([this] { return frame_->StatusPane(0)->text() == "> line 299"; }))
      << frame_->StatusPane(0)->text().toStdString();
  // Lines still held back for the pane have to be in it before they are counted.
  trace->Flush();
  EXPECT_EQ(trace->List()->AddedLines() - before, 300);
  const QStringList lines = trace->List()->toPlainText().split(u'\n', Qt::SkipEmptyParts);
  ASSERT_GE(lines.size(), 300);
  // The burst is compared as the last 300 lines: with 305 in the pane, i = 0 reads index 5 and i =
  // 299 reads 304. Older lines do not disturb it.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(lines[lines.size() - 300 + i], QString("> line %1").arg(i));

  // One line at a time, each sent as soon as the one before is shown, so it falls into the time in
  // which updates are held back. The pane shows it without the line break.
  for (const char* text : {"# first", "# second", "@ third"}) {
    std::thread one([text] { GuiBridgeDisplay((std::string(text) + "\r\n").c_str()); });
    one.join();
    EXPECT_TRUE(WaitFor([this, text] { return frame_->StatusPane(0)->text() == text; }, 5000))
        << text << " / " << frame_->StatusPane(0)->text().toStdString();
  }
}

// ---- Start errors ----------------------------------------------------------------

struct StartErrorCase {
  // Also becomes the name of the test, so letters, digits and underscores only.
  const char* what;
  bool english;
  int files;  // 0 no condition path, 1 a missing file, 2 a definition file that does not load,
              // 3 a host's SECSMODE in the equipment's section
  const char* text;
};

// Inherits the window helpers and teardown and adds the parameter, so each case gets a fresh
// window.
class StartErrors : public SimWindowTest, public ::testing::WithParamInterface<StartErrorCase> {};

TEST_P(StartErrors, ShowTheBoxAndChangeNothing) {
  const StartErrorCase& c = GetParam();
  std::filesystem::create_directories(dir_.file("trace"));
  // The program name picks the language: "pelmorae" runs in English, "pelmora" in Japanese.
  frame_ = Start(c.english ? "pelmorae" : "pelmora");
  ASSERT_NE(frame_, nullptr);
  CMainView* view = frame_->MainView();
  // The file is not created, so reading the conditions fails with code 14. Case 0 leaves the field
  // alone.
  if (c.files == 1) Edit(IDC_PATH_INI)->setText(QString::fromStdString(dir_.file("none.ini")));
  if (c.files == 2) {
    // The condition file itself is good here, so the start gets as far as the missing definitions
    // and ends with code 2.
    const std::string ini = WriteIni("zrs.ini", IniText("EQUIP", {"SECSMODE=0x15", "PORT=" + std::to_string(freePort())}));
    Edit(IDC_PATH_INI)->setText(QString::fromStdString(ini));
    Edit(IDC_PATH_MSG)->setText(QString::fromStdString(dir_.file("none.sml")));
  }
  if (c.files == 3) {
    // Without SETUP_HOST the window takes the equipment side, while the section carries a host
    // mode; that gives code 3.
    g_dwSetup = 0;  // the equipment
    const std::string ini = WriteIni("zrs.ini", IniText("EQUIP", {"SECSMODE=0x41", "HOST=127.0.0.1",
                                                                   "PORT=" + std::to_string(freePort())}));
    Edit(IDC_PATH_INI)->setText(QString::fromStdString(ini));
    Edit(IDC_PATH_MSG)->setText(QString::fromStdString(kSamples + "/equip.sml"));
  }
  // Has to come before the click, which does not return until the modal box is closed.
  auto box = AnswerNextBox();
  Button(IDC_START)->click();
  ASSERT_TRUE(box->shown);
  EXPECT_EQ(box->title, "Error");
  EXPECT_EQ(box->icon, QMessageBox::Warning);
  EXPECT_EQ(box->text, QString::fromUtf8(c.text));
  // A failed start leaves everything as it was: state 0, the Start caption and no wait cursor.
  EXPECT_EQ(g_nSimState.load(), 0);
  EXPECT_EQ(Button(IDC_START)->text(), "Start");
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  if (c.files == 2) {
    EXPECT_EQ(Edit(IDC_PATH_MSG)->text().toStdString(), dir_.file("none.sml"));
  }
  (void)view;
}

// The last argument names the cases after what, for example
// Window/StartErrors.ShowTheBoxAndChangeNothing/MissingIni.
INSTANTIATE_TEST_SUITE_P(
    Window, StartErrors,
    ::testing::Values(
        StartErrorCase{"NoIniEnglish", true, 0,
                       "Error occurred during simulation start processing.\n\n    SECS communication condition "
                       "setting file  (.ini) is not specified"},
        StartErrorCase{"NoIniJapanese", false, 0,
                       "シミュレーション開始処理でエラーが発生しました。\n\n    SECS 通信条件設定ファイル (.ini) "
                       "が指定されていません"},
        StartErrorCase{"MissingIni", true, 1,
                       "Error occurred during simulation start processing. (14)\n\n    Unable to read SECS "
                       "communication condition setting file (.ini)"},
        StartErrorCase{"BadDefinitions", true, 2,
                       "Error occurred during simulation start processing. (2)\n\n    Message definition file error"},
        StartErrorCase{"SideMismatchEnglish", true, 3,
                       "Error occurred during simulation start processing. (3)\n\n    Host/Equip specification not "
                       "match SECSMODE of .ini"},
        StartErrorCase{"SideMismatchJapanese", false, 3,
                       "シミュレーション開始処理でエラーが発生しました。(3)\n\n    Host/Equip 指定が .ini の SECSMODE "
                       "指定と合致していません"}),
    [](const ::testing::TestParamInfo<StartErrorCase>& info) { return std::string(info.param.what); });

// ---- Host against the endpoint ---------------------------------------------------

TEST_F(SimWindowTest, HostConnectsSelectsDeselectsSeparates) {
  int port = 0;
  CMainView* view = StartHost(&port);
  ASSERT_NE(view, nullptr) << Trace().toStdString();
  // Trace() is the text of the whole pane, so the multiline option is needed for ^ and $ to match
  // at a single line.
  EXPECT_TRUE(WaitFor([this] {
    return Trace().contains(QRegularExpression("^# \\d{6}\\.\\d{3}: Halvern Pelmora Started$",
                                               QRegularExpression::MultilineOption));
  })) << Trace().toStdString();
  EXPECT_EQ(frame_->StatusPane(1)->text(), "HOST:HSMS-SS");
  EXPECT_EQ(frame_->StatusPane(2)->text(), QString("127.0.0.1:%1").arg(port));
  EXPECT_EQ(Button(IDC_START)->text(), "Stop");
  // During the run the file buttons and the section are disabled and the paths read-only, because
  // the engine has already loaded them. The device stays selectable.
  for (int id : {IDC_CONDITION, IDC_MESSAGE, IDC_SEQUENCE, IDC_SECTION}) EXPECT_FALSE(view->Control(id)->isEnabled()) << id;
  for (int id : {IDC_PATH_INI, IDC_PATH_MSG, IDC_PATH_SEQ}) EXPECT_TRUE(Edit(id)->isReadOnly()) << id;
  EXPECT_TRUE(view->Control(IDC_DEVICE_ID)->isEnabled());
  EXPECT_EQ(Label(), "Not connect");
  // The buttons follow the engine with a delay, so the test waits until Connect can be clicked.
  EXPECT_TRUE(WaitFor([this] { return Button(IDC_CONNECT)->isEnabled(); }));
  EXPECT_EQ(Button(IDC_CONNECT)->text(), "Connect");

  Click(Button(IDC_CONNECT));
  // Label and button are awaited together: a click on a button that is still disabled would have
  // no effect.
  ASSERT_TRUE(WaitFor([this] { return Label() == "Connected" && Button(IDC_SELECT)->isEnabled(); }));
  EXPECT_EQ(LabelColour(), QColor(255, 255, 100));

  Click(Button(IDC_SELECT));
  ASSERT_TRUE(WaitFor([this] { return Label() == "Selected" && Button(IDC_DESELECT)->isEnabled(); }));
  EXPECT_EQ(LabelColour(), QColor(100, 255, 100));
  EXPECT_TRUE(WaitFor([this] { return frame_->StatusPane(0)->text().endsWith("Selected   (0x0001)"); }))
      << frame_->StatusPane(0)->text().toStdString();
  EXPECT_TRUE(frame_->StatusPane(0)->text().startsWith("@"));
  auto* devices = qobject_cast<QComboBox*>(view->Control(IDC_DEVICE_ID));
  // The list marks the selected device with a star at the end. It is updated apart from the label,
  // so it is polled as well.
  EXPECT_TRUE(WaitFor([devices] {
    for (int i = 0; i < devices->count(); ++i) {
      if (devices->itemText(i).startsWith("0x0001") && devices->itemText(i).endsWith("*")) return true;
    }
    return false;
  }));

  Click(Button(IDC_DESELECT));
  ASSERT_TRUE(WaitFor([this] { return Label() == "Connected"; }));
  EXPECT_EQ(Button(IDC_CONNECT)->text(), "Separate");
  // The same button as for Connect; its caption and action change with the connection state.
  Click(Button(IDC_CONNECT));
  ASSERT_TRUE(WaitFor([this] { return Label() == "Not connect"; }));

  Click(Button(IDC_START));
  // Checked without waiting: with no scenario running, the stop is complete when the click
  // returns. StopDuringARunWaitsForTheWorker shows the other case.
  EXPECT_EQ(g_nSimState.load(), 0);
  EXPECT_EQ(Button(IDC_START)->text(), "Start");
  EXPECT_EQ(frame_->StatusPane(1)->text(), "");
  EXPECT_EQ(frame_->StatusPane(2)->text(), "");
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(SimWindowTest, ConnectWithNothingListening) {
  // The port is free, so no one accepts the connection and Connect has to fail.
  const int port = freePort();
  const std::string ini =
      WriteIni("zrs.ini", IniText("HOST", {"SECSMODE=0x441", "HOST=127.0.0.1", "PORT=" + std::to_string(port)}));
  ASSERT_NE(Open(SETUP_HOST, ini, kSamples + "/host.sml"), nullptr);
  ASSERT_TRUE(Click(Button(IDC_START)));
  ASSERT_TRUE(WaitFor([this] { return Button(IDC_CONNECT)->isEnabled(); }));
  auto box = AnswerNextBox();
  Button(IDC_CONNECT)->click();
  // The box may appear after the click has returned, since the result comes from the engine, so it
  // is awaited.
  ASSERT_TRUE(WaitFor([box] { return box->shown; }));
  EXPECT_EQ(box->title, "Error");
  // How a refused connection is reported can differ, so the general text with some code is
  // accepted next to -961.
  const QRegularExpression other("^Error occure at connecting process\\. \\(-?\\d+\\)$");
  EXPECT_TRUE(box->text == "Connect error. (-961)" || other.match(box->text).hasMatch()) << box->text.toStdString();
}

TEST_F(SimWindowTest, StopWhileSelectedSeparates) {
  int port = 0;
  ASSERT_NE(StartHost(&port), nullptr);
  ASSERT_TRUE(SelectHost()) << Trace().toStdString();
  // The endpoint has to have reached the selected state too, otherwise the stop could overtake the
  // selection on its side.
  ASSERT_TRUE(peer_->waitState(3, 20s));
  Click(Button(IDC_START));
  EXPECT_EQ(Label(), "Not connect");
  EXPECT_TRUE(TakeNotice(99).has_value()) << peer_->pending();
  EXPECT_TRUE(TraceHas("Halvern Pelmora Stopped"));
}

// ---- Section and message path chosen at Start --------------------------------------

TEST_F(SimWindowTest, SectionAndMessagePathForTheRun) {
  std::filesystem::create_directories(dir_.file("defs"));
  // Puts the definitions below the directory of the condition file, so the path can be shown
  // relative to it.
  std::filesystem::copy_file(kSamples + "/host.sml", dir_.file("defs/a.sml"));
  const int port = freePort();
  // The section is written "Host" and holds the full message path, as the window's own field stays
  // empty.
  std::string text = IniText("Host", {"SECSMODE=0x441", "HOST=127.0.0.1", "PORT=" + std::to_string(port),
                                     "MDMSSG=" + dir_.file("defs/a.sml")});
  text += "[Equip]\nSECSMODE=0x15\n";
  const std::string ini = WriteIni("zrs.ini", text);
  CMainView* view = Open(SETUP_HOST, ini, "");
  ASSERT_NE(view, nullptr);
  // Typing by setText does not take the focus from the field, so the handler is called by hand
  // before the section box is read.
  view->OnEnKillfocusIniPath();
  auto* sections = qobject_cast<QComboBox*>(view->Control(IDC_SECTION));
  ASSERT_EQ(sections->currentIndex(), 0);
  ASSERT_TRUE(Click(Button(IDC_START)));
  ASSERT_EQ(g_nSimState.load(), 10) << Trace().toStdString();
  // For the run the window shows the section and the message path actually used, the latter as
  // "defs/a.sml". After the stop both go back to what stood there before Start.
  EXPECT_EQ(sections->currentText(), "HOST");
  EXPECT_EQ(Edit(IDC_PATH_MSG)->text(), "defs/a.sml");
  EXPECT_EQ(frame_->StatusPane(1)->text(), "HOST:HSMS-SS");
  Click(Button(IDC_START));
  EXPECT_EQ(sections->currentIndex(), 0);
  EXPECT_EQ(Edit(IDC_PATH_MSG)->text(), "");
}

// ---- Reply path ------------------------------------------------------------------

class ReplyWindowTest : public SimWindowTest {
 protected:
  // The window as passive equipment on samples/equip.sml; the endpoint
  // connects and selects as active host.
  bool StartEquipment(uint32_t setup) {
    std::filesystem::create_directories(dir_.file("trace"));
    // Another process can take the port between freePort and the engine's listen, so a start
    // without a listening port is repeated with a new one, five times at most.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = freePort();
      const std::string ini =
          WriteIni("zrs.ini", IniText("EQUIP", {"SECSMODE=0x15", "PORT=" + std::to_string(port_)}));
      // The window is opened in the first round alone; later rounds just type in the new condition
      // file.
      if (frame_ == nullptr && Open(setup, ini, kSamples + "/equip.sml") == nullptr) return false;
      Edit(IDC_PATH_INI)->setText(QString::fromStdString(ini));
      g_dwSetup = setup;
      if (!Click(Button(IDC_START)) || g_nSimState.load() != 10) return false;
      if (WaitFor([this] { return portListening(port_); }, 10000)) break;
      // The click on Stop has to be followed by the end of the library's stop, or the next Start
      // would meet an engine that is still closing.
      Click(Button(IDC_START));
      WaitFor([] { return ZRSAppGetStopState(0) != kZRSAppStopping; }, 30000);
    }
    std::vector<std::string> keys = BaseKeys();
    keys.push_back("SECSMODE=0x41");
    keys.push_back("HOST=127.0.0.1");
    keys.push_back("PORT=" + std::to_string(port_));
    peer_ = std::make_unique<e2e::Endpoint>();
    if (peer_->open(WriteKeys("peer.ini", "HOST", keys), "HOST") != 0) return false;
    peer_->request(1, 1);
    if (!WaitFor([this] { return peer_->state() >= 1; })) return false;
    peer_->request(2, 1);
    // Both ends have to agree: the endpoint in state 3 and the window showing Selected, or a
    // message sent next could come too early.
    return WaitFor([this] { return peer_->state() == 3 && Label() == "Selected"; });
  }

  // 0x8101 is stream 1, function 1 with the W-bit, so a reply is expected. The send does not wait,
  // as this thread still has to show the dialog. The header is returned for its source and
  // transaction numbers, which the reply must repeat.
  SecsHeader SendS1F1() {
    SecsHeader header{};
    EXPECT_GE(peer_->send(kZRSSendNoWait, 1, 0x8101, 0, {}, &header), 0);
    return header;
  }

  static QStringList Entries(CReplyDlg* dlg) {
    QStringList out;
    for (int i = 0; i < dlg->List()->count(); ++i) out << dlg->List()->item(i)->text();
    return out;
  }

  // Returns void because ASSERT leaves the function with a plain return. "ctl1" is the button that
  // confirms the dialog and "ctl2" the one that cancels it.
  static void Choose(CReplyDlg* dlg, const QString& entry) {
    const auto found = dlg->List()->findItems(entry, Qt::MatchExactly);
    ASSERT_FALSE(found.isEmpty()) << entry.toStdString();
    dlg->List()->setCurrentItem(found.first());
    dlg->findChild<QPushButton*>("ctl1")->click();
  }

  int port_ = 0;
};

TEST_F(ReplyWindowTest, AutomaticResponseAnswersWithoutADialog) {
  ASSERT_TRUE(StartEquipment(SETUP_AUTO_RESPONSE)) << Trace().toStdString();
  const SecsHeader sent = SendS1F1();
  const auto got = TakeMessage(0x0102);
  ASSERT_TRUE(got) << peer_->pending() << Trace().toStdString();
  // A reply belongs to its primary by these two numbers; a new transaction number would leave the
  // primary unanswered.
  EXPECT_EQ(got->header.srcid, sent.srcid);
  EXPECT_EQ(got->header.xid, sent.xid);
  EXPECT_TRUE(TraceHas("W S1F1"));
  EXPECT_TRUE(TraceHas("S1F2"));
  const QString trace = Trace();
  // Received messages begin with > in the trace and sent ones with <.
  EXPECT_TRUE(trace.contains(QRegularExpression("^>.*RECEIVE.*W S1F1", QRegularExpression::MultilineOption)))
      << trace.toStdString();
  EXPECT_TRUE(trace.contains(QRegularExpression("^<.*SEND.*S1F2", QRegularExpression::MultilineOption)))
      << trace.toStdString();
}

TEST_F(ReplyWindowTest, DialogListsTheRepliesAndSendsTheChosenOne) {
  ASSERT_TRUE(StartEquipment(SETUP_DIRECTION_CHECK)) << Trace().toStdString();
  QString title, primary, current;
  QStringList entries;
  std::shared_ptr<SeenBox> box;
  bool stayed = false;
  // The handler runs while the dialog is open, inside the wait of TakeMessage below. It stores
  // what it sees in locals, which are checked after the dialog has closed.
  auto seen = OnNextDialog<CReplyDlg>([&](CReplyDlg* dlg) {
    title = dlg->windowTitle();
    primary = dlg->PrimaryText();
    entries = Entries(dlg);
    if (dlg->List()->currentItem() != nullptr) current = dlg->List()->currentItem()->text();
    // Send with nothing selected asks and stays.
    dlg->List()->clearSelection();
    // Clearing the selection leaves the current item in place, so that is removed separately.
    dlg->List()->setCurrentItem(nullptr);
    // Registered inside the handler, right before the click that opens the box on top of the
    // dialog.
    box = AnswerNextBox();
    dlg->findChild<QPushButton*>("ctl1")->click();
    // With a valid choice the dialog would have closed; the value is kept, as Choose closes it
    // next.
    stayed = dlg->isVisible();
    Choose(dlg, "S1F2     : S1F2");
  });
  SendS1F1();
  const auto got = TakeMessage(0x0102);
  // Checked before the message, so a dialog that did not appear is reported as such and not as a
  // missing reply.
  ASSERT_TRUE(*seen);
  EXPECT_EQ(title, "Send secondary message");
  EXPECT_EQ(primary, "S1F1 [S1F1]");
  EXPECT_EQ(entries, QStringList({"S1F2     : S1F2", "S1F0", "S9F1", "S9F3", "S9F5", "S9F7", "S9F9", "S9F11",
                                  "Reject"}));
  EXPECT_EQ(current, "S1F2     : S1F2");
  ASSERT_TRUE(box != nullptr);
  EXPECT_TRUE(box->shown);
  EXPECT_EQ(box->text, "Select secondary message.");
  EXPECT_EQ(box->title, "Message");
  EXPECT_TRUE(stayed);
  ASSERT_TRUE(got) << peer_->pending();
  EXPECT_FALSE(got->body.empty());

  // S9F1 carries the primary's header.
  OnNextDialog<CReplyDlg>([](CReplyDlg* dlg) { Choose(dlg, "S9F1"); });
  const SecsHeader second = SendS1F1();
  const auto s9 = TakeMessage(0x0901);
  ASSERT_TRUE(s9) << peer_->pending();
  ASSERT_EQ(s9->body.size(), 12u);  // B[10]: format, length, the header
  // The header starts after the 2 leading bytes, with the source number in its bytes 6 and 7, high
  // byte first: 0x12 and 0x34 make 0x1234. The transaction number follows in bytes 8 and 9.
  EXPECT_EQ(s9->body[2 + 6] * 256 + s9->body[2 + 7], second.srcid);
  EXPECT_EQ(s9->body[2 + 8] * 256 + s9->body[2 + 9], second.xid);

  // Reject sends Reject.req.
  OnNextDialog<CReplyDlg>([](CReplyDlg* dlg) { Choose(dlg, "Reject"); });
  SendS1F1();
  EXPECT_TRUE(TakeNotice(97)) << peer_->pending();
}

TEST_F(ReplyWindowTest, WithoutDirectionEvaluationTheHostsReplyIsListed) {
  ASSERT_TRUE(StartEquipment(0)) << Trace().toStdString();
  QStringList entries;
  auto seen = OnNextDialog<CReplyDlg>([&](CReplyDlg* dlg) {
    entries = Entries(dlg);
    dlg->findChild<QPushButton*>("ctl2")->click();
  });
  SendS1F1();
  // The handler can be done while the dialog is still closing, so the test also waits until no
  // modal window is left.
  ASSERT_TRUE(WaitFor([&] { return *seen && QApplication::activeModalWidget() == nullptr; }));
  ASSERT_GE(entries.size(), 2);
  EXPECT_EQ(entries[0], "S1F2     : S1F2");
  EXPECT_EQ(entries[1], "S1F2     : S1F2_HOST");
  // Cancel sends nothing.
  EXPECT_FALSE(TakeMessage(0x0102, 300));
}

TEST_F(ReplyWindowTest, TestModeShowsTheHeaderDialog) {
  ASSERT_TRUE(StartEquipment(SETUP_DIRECTION_CHECK)) << Trace().toStdString();
  // The switch is global to the process and is put back to 0 at the end, so that later replies go
  // out without the header dialog.
  g_bTestMode = 1;
  std::map<int, QString> fields;
  QString title;
  // Starts as a false flag of its own, so the assertion below can be read even if the first dialog
  // does not come and the handler does not replace it.
  auto seenHeader = std::make_shared<bool>(false);
  OnNextDialog<CReplyDlg>([&](CReplyDlg* dlg) {
    // The header dialog opens from the click inside Choose, so its handler has to be registered
    // before that.
    seenHeader = OnNextDialog<CSendDlg>([&](CSendDlg* header) {
      title = header->windowTitle();
      // Relies on the field ids from IDC_SEND_DEVID to IDC_SEND_SIZE being consecutive.
      for (int id = IDC_SEND_DEVID; id <= IDC_SEND_SIZE; ++id) fields[id] = header->Edit(id)->text();
      // The field starts with the length of the defined body; 0 sends the header alone, which the
      // empty body at the endpoint confirms.
      header->Edit(IDC_SEND_LENGTH)->setText("0");
      header->findChild<QPushButton*>("ctl1")->click();
    });
    Choose(dlg, "S1F2     : S1F2");
  });
  const SecsHeader sent = SendS1F1();
  const auto got = TakeMessage(0x0102);
  ASSERT_TRUE(*seenHeader);
  EXPECT_EQ(title, "Message for sending");
  char src[16];
  char xid[16];
  // The expected texts come from the primary's header, since the reply is preset with the same
  // source and transaction.
  std::snprintf(src, sizeof src, "0x%04x", sent.srcid);
  std::snprintf(xid, sizeof xid, "0x%04x", sent.xid);
  EXPECT_EQ(fields[IDC_SEND_DEVID], "0x0001");
  EXPECT_EQ(fields[IDC_SEND_SCODE], "0x01");
  EXPECT_EQ(fields[IDC_SEND_FCODE], "0x02");
  EXPECT_EQ(fields[IDC_SEND_PTYPE], "0");
  EXPECT_EQ(fields[IDC_SEND_STYPE], "0");
  EXPECT_EQ(fields[IDC_SEND_SRCID], src);
  EXPECT_EQ(fields[IDC_SEND_XID], xid);
  EXPECT_GT(fields[IDC_SEND_LENGTH].toInt(), 0);
  EXPECT_EQ(fields[IDC_SEND_SIZE], "0");
  ASSERT_TRUE(got) << peer_->pending();
  EXPECT_TRUE(got->body.empty());

  // Cancel in the header dialog sends nothing.
  auto cancelled = std::make_shared<bool>(false);
  OnNextDialog<CReplyDlg>([&](CReplyDlg* dlg) {
    cancelled = OnNextDialog<CSendDlg>([](CSendDlg* header) { header->findChild<QPushButton*>("ctl2")->click(); });
    Choose(dlg, "S1F2     : S1F2");
  });
  SendS1F1();
  // Waits for both dialogs to be gone, so the check for a missing reply starts after the cancel
  // has taken effect.
  ASSERT_TRUE(WaitFor([&] { return *cancelled && QApplication::activeModalWidget() == nullptr; }));
  EXPECT_FALSE(TakeMessage(0x0102, 300));
  g_bTestMode = 0;
}

// ---- Scenario --------------------------------------------------------------------

constexpr const char* kScript =
    "PROG MAIN\n"
    "SET %01=0\n"
    "SET %02=1\n"
    "WHILE %01<100000 DO\n"
    "SET %01=%01+1\n"
    "SLEEP 100\n"
    "ENDWHILE\n"
    "END\n";

// Adds a script to the host set-up. The lines and states of the scenario are read from the
// engine's own variables, the buttons from the window, which follows them later.
class ScenarioWindowTest : public SimWindowTest {
 protected:
  bool StartWithScript(const char* script) {
    const std::string seq = dir_.write("main.ssl", script);
    int port = 0;
    port = OpenEquipmentPeer();
    if (port == 0) return false;
    const std::string ini = WriteIni(
        "zrs.ini", IniText("HOST", {"SECSMODE=0x441", "HOST=127.0.0.1", "PORT=" + std::to_string(port)}));
    if (Open(SETUP_HOST | SETUP_SCRIPT_TRACE, ini, kSamples + "/host.sml", seq) == nullptr) return false;
    if (!Click(Button(IDC_START)) || g_nSimState.load() != 10) return false;
    // Run needs a selected connection, so the helper selects and then waits for the button and not
    // just for the state.
    return SelectHost() && WaitFor([this] { return Button(IDC_RUN)->isEnabled(); });
  }
  // The two fallbacks are chosen apart: without an engine table NextLine() + 1 is 0 and ProgLine()
  // is -2, so the comparison in the step test cannot pass by accident.
  static int NextLine() { return g_simInfo.nextLine != nullptr ? *g_simInfo.nextLine : -1; }
  static int ProgLine() { return g_simInfo.programLine != nullptr ? *g_simInfo.programLine : -2; }
  // State 0 alone is not enough, because the buttons are brought up to date later; a test that
  // goes on clicking needs both.
  bool IdleRow() const {
    return g_nSeqState.load() == 0 && Button(IDC_RUN)->isEnabled() && Button(IDC_STEP)->isEnabled() &&
           !Button(IDC_STOP)->isEnabled() && !Button(IDC_PAUSE)->isEnabled();
  }
};

TEST_F(ScenarioWindowTest, StepRunAndStop) {
  ASSERT_TRUE(StartWithScript(kScript)) << Trace().toStdString();
  // From idle, Step starts the scenario and stops it at once in the paused state 12.
  Click(Button(IDC_STEP));
  ASSERT_TRUE(WaitFor([] { return g_nSeqState.load() == 12; }));
  // The poll brings the buttons to the paused row.
  EXPECT_TRUE(WaitFor([this] { return Button(IDC_RUN)->isEnabled(); }));
  EXPECT_EQ(NextLine() + 1, ProgLine());  // the engine stands on the PROG line
  EXPECT_TRUE(Button(IDC_STOP)->isEnabled());
  EXPECT_FALSE(Button(IDC_PAUSE)->isEnabled());
  EXPECT_FALSE(frame_->MainView()->Control(IDC_FUNCTION)->isEnabled());
  // Kept to show after the loop that the steps have moved on from the first position.
  const int first = NextLine();
  for (int i = 0; i < 2; ++i) {
    const int before = NextLine();
    ASSERT_TRUE(WaitFor([this] { return Button(IDC_STEP)->isEnabled(); }));
    Click(Button(IDC_STEP));
    // The state is 12 before the click as well, so the changed line is what proves that the step
    // has been done.
    ASSERT_TRUE(WaitFor([before] { return g_nSeqState.load() == 12 && NextLine() != before; }))
        << i << " " << before << " " << NextLine() << " " << g_nSeqState.load() << Trace().toStdString();
  }
  EXPECT_NE(NextLine(), first);

  ASSERT_TRUE(WaitFor([this] { return Button(IDC_RUN)->isEnabled(); }));
  Click(Button(IDC_RUN));
  EXPECT_TRUE(WaitFor([] { return g_nSeqState.load() == 10; }));
  ASSERT_TRUE(WaitFor([this] { return Button(IDC_STOP)->isEnabled(); }));
  EXPECT_TRUE(Button(IDC_PAUSE)->isEnabled());
  // The loop would run on for 100000 rounds, so reaching the idle row within 5 s shows that Stop
  // breaks it off.
  const auto stopAsked = std::chrono::steady_clock::now();
  Click(Button(IDC_STOP));
  ASSERT_TRUE(WaitFor([this] { return IdleRow(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 5s);
}

TEST_F(ScenarioWindowTest, RunToTheEnd) {
  ASSERT_TRUE(StartWithScript("PROG MAIN\nSET %01=1\nSET %02=2\nEND\n")) << Trace().toStdString();
  // This script is so short that state 10 may be over before it can be seen, so the test looks at
  // the end alone.
  Click(Button(IDC_RUN));
  ASSERT_TRUE(WaitFor([this] { return IdleRow(); }));
}

TEST_F(ScenarioWindowTest, StopDuringARunWaitsForTheWorker) {
  ASSERT_TRUE(StartWithScript(kScript)) << Trace().toStdString();
  Click(Button(IDC_RUN));
  ASSERT_TRUE(WaitFor([] { return g_nSeqState.load() == 10; }));
  Click(Button(IDC_START));
  // Stopping until the worker has ended.
  EXPECT_EQ(Button(IDC_START)->text(), "Stop");
  // The click has returned but the worker still runs: the button keeps its Stop caption and is
  // disabled, so it can neither stop twice nor start anew.
  EXPECT_FALSE(Button(IDC_START)->isEnabled());
  ASSERT_TRUE(WaitFor([this] { return g_nSimState.load() == 0 && Button(IDC_START)->text() == "Start"; }));
  EXPECT_TRUE(Button(IDC_START)->isEnabled());
  EXPECT_EQ(g_nSeqState.load(), 0);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(ScenarioWindowTest, ClosingDuringARunWaitsForTheEngine) {
  ASSERT_TRUE(StartWithScript(kScript)) << Trace().toStdString();
  Click(Button(IDC_RUN));
  ASSERT_TRUE(WaitFor([] { return g_nSeqState.load() == 10; }));
  // Closing during a run asks first. The answer is registered before close(), which does not
  // return while the box is open.
  auto box = AnswerNextBox(QMessageBox::Yes);
  frame_->close();
  ASSERT_TRUE(box->shown);
  // The window stays visible until the engine has ended, so its disappearing marks the end of the
  // whole shutdown.
  ASSERT_TRUE(WaitFor([this] { return !frame_->isVisible(); }, 60000));
  EXPECT_NE(ZRSAppGetStopState(0), kZRSAppStopping);
  EXPECT_EQ(g_nSimState.load(), 0);
  // No thread may still be waiting for the GUI and the bridge has to be closed, because after this
  // no events of the window will serve a call.
  EXPECT_EQ(GuiBridgeWaiting(), 0);
  EXPECT_FALSE(GuiBridgeIsOpen());
}

}  // namespace
