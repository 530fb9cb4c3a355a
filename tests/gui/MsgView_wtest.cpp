// The message tree pane in the running window: the tree after Start, its
// popup menus by right clicks, Send, Initialize and Edit with the edit
// dialog, against the real engine and a library endpoint on 127.0.0.1.
#include "../support/CommEndpoint.h"
#include "../support/FreePort.h"
#include "EditDlg.h"
#include "GuiTestUtil.h"
#include "MainWindowFixture.h"
#include "MsgView.h"
#include "ReplyDlg.h"
#include "TrcView.h"
#include "ZRSAppS.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextLayout>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Both paths hang on the PELMORA_TEST_DATA macro, which must expand to a string. The samples are
// looked up two directories above it, so moving either directory leaves Start without definitions.
const std::string kSamples = std::string(PELMORA_TEST_DATA) + "/../../samples";
const std::string kTreeDefs = std::string(PELMORA_TEST_DATA) + "/msgtree/host_tree.sml";

// Polls done while the event loop runs, so timers, sockets and queued signals go on being handled
// during the wait. The result is that of the condition, false when the time ran out; a sleep here
// would stall the window under test.
bool WaitFor(const std::function<bool()>& done, int ms = 20000) { return QTest::qWaitFor(done, ms); }

// Waits for popups and dialogs that have not come end when this changes
// (each test's end, or a test that expected none).
int g_waitGeneration = 0;
// Each armed wait holds a copy of the counter from the moment it was armed and goes on only while
// the two are equal. A wait armed at 3 is given up once this makes it 4. One step ends all waits
// armed so far, and those armed later are not affected.
void StopWaiting() { ++g_waitGeneration; }

// What a popup menu offered.
struct SeenMenu {
  // Set as soon as the menu is handled. It tells a menu that never came from one that came with no
  // entries.
  bool shown = false;
  QStringList texts;
  // Runs parallel to texts: ChooseFrom appends to both in the same pass, so one index serves both.
  std::vector<bool> enabled;
  // False for a greyed entry and also for one that is not in the menu. A test that needs the entry
  // to be present but greyed has to compare texts as well.
  bool Enabled(const QString& text) const {
    const auto i = texts.indexOf(text);
    return i >= 0 && enabled[static_cast<std::size_t>(i)];
  }
};

// Lists every entry before acting, since the menu may be gone after the click. Either branch takes
// the menu down, so the code that opened it can go on. A greyed entry never becomes the target:
// choosing Send while it is disabled ends in close().
void ChooseFrom(QMenu* menu, const std::shared_ptr<SeenMenu>& seen, const QString& choose) {
  seen->shown = true;
  QAction* target = nullptr;
  for (QAction* a : menu->actions()) {
    seen->texts << a->text();
    seen->enabled.push_back(a->isEnabled());
    if (!choose.isEmpty() && a->text() == choose && a->isEnabled()) target = a;
  }
  if (target != nullptr) {
    // The click goes to the middle of the entry's rectangle, in the menu's own coordinates, so the
    // choice runs through the menu's mouse handling and not through a direct trigger of the
    // action.
    QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(target).center());
  } else {
    menu->close();
  }
}

// Records the next popup menu and chooses the entry of that text by a click
// (an empty text, or a greyed entry, closes the menu).
std::shared_ptr<SeenMenu> OnNextPopup(const QString& choose = QString()) {
  // Shared between the callback and the caller: the callback fills it later from the event loop,
  // and the caller may have dropped its copy by then. Arm this before the click that opens the
  // menu, as Popup does.
  auto seen = std::make_shared<SeenMenu>();
  OnNextWidget<QMenu>([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); },
                      [seen, choose](QMenu* menu) { ChooseFrom(menu, seen, choose); },
                      [generation = g_waitGeneration] { return generation == g_waitGeneration; });
  return seen;
}

// Acts on the next modal dialog of type T shown during this test.
template <typename T>
std::shared_ptr<bool> OnNextDialogHere(std::function<void(T*)> act) {
  // The act has to end the dialog itself, by a button or a key, or the modal loop stays open.
  // Tests read the returned flag as whether the dialog came, also to show that none did. Acts
  // often hold references to a test's locals, so a test waits for the dialog to finish before it
  // reads or leaves them.
  return OnNextDialog<T>(std::move(act), [generation = g_waitGeneration] { return generation == g_waitGeneration; });
}

class MsgTreeTest : public PeerWindowTest {
 protected:
  // The order matters. Open waits end first, so that no act of the finished test fires during
  // shutdown. Then the simulation stops (state 10 is running, 0 is ended) and the engine after it,
  // each with a bounded wait, and only then does the window go. The endpoint is released last, so
  // it is still there while the host side closes its connection. g_bTestMode is a global and would
  // carry over into the next test.
  void TearDown() override {
    StopWaiting();
    g_bTestMode = 0;
    if (frame_ != nullptr && g_nSimState.load() == 10) frame_->MainView()->StopSimulation();
    if (frame_ != nullptr) WaitFor([] { return g_nSimState.load() == 0; }, 30000);
    ZRSAppStop(kZRSAppStopQuiet, nullptr);
    WaitFor([] { return ZRSAppGetStopState(0) != kZRSAppStopping; }, 60000);
    frame_ = nullptr;
    MainWindowTest::TearDown();
    peer_.reset();
  }

  // A condition file of the base keys and these.
  std::string WriteKeysWithBase(const std::string& name, const std::string& section, std::vector<std::string> keys) {
    // Gives one section with one key per line, the base keys first. The returned path goes into
    // the window's ini field.
    std::string text = "[" + section + "]\n";
    for (const auto& k : BaseKeys()) text += k + "\n";
    for (const auto& k : keys) text += k + "\n";
    return dir_.write(name, text);
  }

  // The window (English unless name says otherwise) started on the
  // definitions; false when the simulation did not start.
  bool StartWindow(uint32_t setup, const std::string& ini, const std::string& msg,
                   const std::string& name = "pelmorae") {
    std::filesystem::create_directories(dir_.file("trace"));
    frame_ = Start(name);
    if (frame_ == nullptr) return false;
    // The flags and both paths are set once the window exists and before the click on Start, so
    // they are in place when the simulation begins.
    g_dwSetup = setup;
    Edit(IDC_PATH_INI)->setText(QString::fromStdString(ini));
    Edit(IDC_PATH_MSG)->setText(QString::fromStdString(msg));
    Button(IDC_START)->click();
    // Read straight after click() with no wait: click() runs its handlers before it returns, and
    // the simulation is expected to be running by then. If starting became asynchronous, this
    // would need a WaitFor.
    return g_nSimState.load() == 10;
  }
  // As passive equipment, nobody connecting.
  bool StartEquipment(const std::string& msg, const std::string& name = "pelmorae") {
    const std::string ini = WriteKeysWithBase("zrs.ini", "EQUIP", {"SECSMODE=0x15", "PORT=" + std::to_string(freePort())});
    return StartWindow(SETUP_DIRECTION_CHECK, ini, msg, name);
  }
  // As active host towards the endpoint (passive equipment answering every
  // primary with the next function), connected and selected.
  bool StartHostSelected(uint32_t setup, const std::string& msg) {
    // The endpoint opens first because its port goes into the condition file; port 0 means it did
    // not open. Then each button is pressed only once it is enabled, Connect before Select, since
    // the connection comes up in the background. Connection state 3 is selected. The first step
    // that fails returns false, and the caller prints the trace.
    const int port = OpenEquipmentPeer();
    if (port == 0) return false;
    const std::string ini =
        WriteKeysWithBase("zrs.ini", "HOST", {"SECSMODE=0x441", "HOST=127.0.0.1", "PORT=" + std::to_string(port)});
    // SETUP_HOST is added here, so callers pass only further flags, such as SETUP_DIRECTION_CHECK,
    // or 0.
    if (!StartWindow(setup | SETUP_HOST, ini, msg)) return false;
    if (!WaitFor([this] { return Button(IDC_CONNECT)->isEnabled(); })) return false;
    Button(IDC_CONNECT)->click();
    if (!WaitFor([this] { return Button(IDC_SELECT)->isEnabled(); })) return false;
    Button(IDC_SELECT)->click();
    return WaitFor([] { return g_nConnState.load() == 3; });
  }

  CMsgView* View() const { return frame_->MainView()->MsgView(); }
  QTreeWidget* Tree() const { return View()->Tree(); }

  // Compares the whole label including its two leading mark columns: "! S1F1" finds the message
  // only while it is marked, and an unmarked one needs two spaces in front. Gives null when
  // nothing matches, so tests check the result before they use it.
  QTreeWidgetItem* Root(const QString& text) const {
    for (int i = 0; i < Tree()->topLevelItemCount(); ++i) {
      if (Tree()->topLevelItem(i)->text(0) == text) return Tree()->topLevelItem(i);
    }
    return nullptr;
  }
  // Labels of the direct children only, in tree order. A null item gives an empty list, so a
  // missing item shows up as a failed comparison and not as a crash.
  static QStringList Children(const QTreeWidgetItem* item) {
    QStringList out;
    for (int i = 0; item != nullptr && i < item->childCount(); ++i) out << item->child(i)->text(0);
    return out;
  }
  // Point on the item's label in the viewport (scrolled into view first).
  QPoint OnLabel(QTreeWidgetItem* item) const {
    // Scrolling comes before the rectangle is read because it moves the rows. It also opens
    // collapsed parents: the roots start closed, and an item inside a closed root has an empty
    // rectangle.
    Tree()->scrollToItem(item);
    const QRect r = Tree()->visualItemRect(item);
    return QPoint(r.left() + 4, r.center().y());
  }
  void RightClick(const QPoint& at) const { QTest::mouseClick(Tree()->viewport(), Qt::RightButton, Qt::NoModifier, at); }
  void DoubleClick(QTreeWidgetItem* item) const {
    const QPoint at = OnLabel(item);
    // The plain click makes this item the pressed one. The tree view accepts a double click only
    // on the item that was pressed before it and would otherwise treat it as a first press.
    QTest::mouseClick(Tree()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(Tree()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  }
  // Right click on the item; the popup's entries, choosing one when given.
  std::shared_ptr<SeenMenu> Popup(QTreeWidgetItem* item, const QString& choose = QString()) {
    // Armed before the click, so that a menu that opens at once is not missed. When none comes
    // within five seconds the result has shown false and no texts.
    auto seen = OnNextPopup(choose);
    RightClick(OnLabel(item));
    WaitFor([seen] { return seen->shown; }, 5000);
    return seen;
  }
};

// ---- The tree after Start ----------------------------------------------------------

TEST_F(MsgTreeTest, EquipmentTreeShowsMarksItemsAndValues) {
  ASSERT_TRUE(StartEquipment(kSamples + "/equip.sml")) << Trace().toStdString();
  ASSERT_GT(Tree()->topLevelItemCount(), 2);
  // The first two columns are the mark. Here the equipment's own S1F2 carries it and S1F1 does
  // not; in the host test below the two are the other way round.
  EXPECT_EQ(Tree()->topLevelItem(0)->text(0), "  S1F1");
  EXPECT_EQ(Tree()->topLevelItem(1)->text(0), "! S1F2");
  QTreeWidgetItem* s1f2 = Tree()->topLevelItem(1);
  ASSERT_EQ(Children(s1f2), QStringList({"L [2]"}));
  QTreeWidgetItem* list = s1f2->child(0);
  // A label reads type, count with its range, name, value. "PELMORA-EQ" has ten characters, hence
  // 10(0..20). With a fixed count the range is left out, as in "L [2]" above.
  EXPECT_EQ(Children(list), QStringList({"A [10(0..20)]MDLN=\"PELMORA-EQ\"", "A [5(0..20)]SOFTREV=\"1.0.0\""}));
  EXPECT_TRUE(list->isExpanded());
  // Item data: roots (message + 1) << 16, items with their position.
  EXPECT_EQ(CMsgView::ItemData(s1f2), 2u << 16);
  // Positions count from 1 through the message in record order: the list is 1, MDLN 2 and SOFTREV
  // 3, so the last one here is 0x20003. A low half of 0 stands for the root itself.
  EXPECT_EQ(CMsgView::ItemData(list), (2u << 16) | 1u);
  EXPECT_EQ(CMsgView::ItemData(list->child(1)), (2u << 16) | 3u);

  // The tree keeps the last simulation's content after Stop, and commands
  // no longer act.
  const int roots = Tree()->topLevelItemCount();
  // The same button stops a running simulation.
  Button(IDC_START)->click();
  ASSERT_TRUE(WaitFor([] { return g_nSimState.load() == 0; }));
  EXPECT_EQ(Tree()->topLevelItemCount(), roots);
  EXPECT_EQ(Tree()->topLevelItem(1)->text(0), "! S1F2");
  auto none = OnNextPopup();
  RightClick(OnLabel(Tree()->topLevelItem(1)));
  QTest::qWait(50);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST_F(MsgTreeTest, HostMarksTheMessagesItSends) {
  const std::string ini = WriteKeysWithBase("zrs.ini", "HOST", {"SECSMODE=0x441", "HOST=127.0.0.1", "PORT=" + std::to_string(freePort())});
  // No endpoint is opened: the tree is filled by Start alone, before any connection.
  ASSERT_TRUE(StartWindow(SETUP_HOST, ini, kSamples + "/host.sml")) << Trace().toStdString();
  EXPECT_EQ(Tree()->topLevelItem(0)->text(0), "! S1F1");
  EXPECT_EQ(Tree()->topLevelItem(1)->text(0), "  S1F2");
  QTreeWidgetItem* s1f3 = Root("! S1F3");
  ASSERT_NE(s1f3, nullptr);
  // A maximum without a limit shows as a blank after the dots, "(0.. )".
  ASSERT_EQ(Children(s1f3), QStringList({"L [1(0.. )]SVIDLIST"}));
  EXPECT_EQ(Children(s1f3->child(0)), QStringList({"U4[1]SVID=1"}));
}

TEST_F(MsgTreeTest, ReloadOfTheDefinitionsFillsTheTreeAgain) {
  const std::string defs = dir_.file("defs.sml");
  // Works on a copy because the test appends to the file; the shared definitions stay as they are
  // for the other tests.
  std::filesystem::copy_file(kTreeDefs, defs);
  const std::string ini = WriteKeysWithBase("zrs.ini", "HOST", {"SECSMODE=0x441", "HOST=127.0.0.1", "PORT=" + std::to_string(freePort())});
  ASSERT_TRUE(StartWindow(SETUP_HOST, ini, defs)) << Trace().toStdString();
  const int before = Tree()->topLevelItemCount();
  ASSERT_EQ(Root("! S10F1"), nullptr);
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The
  // reload below therefore reads the complete new message.
  std::ofstream(defs, std::ios::app) << "S10F1 H W\n<A[0..80]TEXT \"hello\">\n";
  ASSERT_TRUE(WaitFor([this] { return Button(IDC_RELOAD_MESSAGE)->isEnabled(); }));
  Button(IDC_RELOAD_MESSAGE)->click();
  EXPECT_EQ(Tree()->topLevelItemCount(), before + 1);
  QTreeWidgetItem* added = Root("! S10F1");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(Children(added), QStringList({"A [5(0..80)]TEXT=\"hello\""}));
}

// ---- Popup menus ---------------------------------------------------------------------

TEST_F(MsgTreeTest, IdleRightClickShowsNoMenu) {
  frame_ = Start();
  ASSERT_NE(frame_, nullptr);
  RightClick(QPoint(20, 10));
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  EXPECT_EQ(Tree()->topLevelItemCount(), 0);
}

TEST_F(MsgTreeTest, PopupMenusFollowStateDirectionAndRecord) {
  ASSERT_TRUE(StartHostSelected(SETUP_DIRECTION_CHECK, kSamples + "/host.sml")) << Trace().toStdString();
  QTreeWidgetItem* s1f1 = Root("! S1F1");
  QTreeWidgetItem* s1f2 = Root("  S1F2");
  ASSERT_TRUE(s1f1 != nullptr && s1f2 != nullptr);

  // S1F1 is the host's to send, so both entries are enabled. With the direction check on, S1F2
  // below offers Send greyed, while Initialize does not depend on direction.
  auto seen = Popup(s1f1);
  ASSERT_TRUE(seen->shown);
  EXPECT_EQ(seen->texts, QStringList({"Send", "Initialize"}));
  EXPECT_TRUE(seen->Enabled("Send"));
  EXPECT_TRUE(seen->Enabled("Initialize"));
  // The right click both selects the item and remembers it in the pane.
  EXPECT_EQ(View()->RememberedItem(), s1f1);
  EXPECT_TRUE(s1f1->isSelected());
  seen = Popup(s1f2);
  EXPECT_FALSE(seen->Enabled("Send"));
  EXPECT_TRUE(seen->Enabled("Initialize"));

  // A list of fixed count cannot be edited; a double click does nothing.
  QTreeWidgetItem* fixedList = s1f2->child(0);
  ASSERT_NE(fixedList, nullptr);
  ASSERT_EQ(fixedList->text(0), "L [2]");
  seen = Popup(fixedList);
  EXPECT_EQ(seen->texts, QStringList({"Edit"}));
  EXPECT_FALSE(seen->Enabled("Edit"));
  DoubleClick(fixedList);
  QTest::qWait(50);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  // An item is editable.
  seen = Popup(Root("! S1F3")->child(0)->child(0));
  EXPECT_TRUE(seen->Enabled("Edit"));

  // Beside a label: no menu.
  const QRect row = Tree()->visualItemRect(s1f1);
  // A point 60 pixels past the end of the label but still in the same row. The assertion after it
  // makes sure the point lies inside the viewport, since a click outside would prove nothing.
  const int beyond = row.left() + Tree()->fontMetrics().horizontalAdvance(s1f1->text(0)) + 60;
  ASSERT_LT(beyond, Tree()->viewport()->width());
  RightClick(QPoint(beyond, row.center().y()));
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

  // Not selected: Send greyed, Initialize enabled.
  Button(IDC_DESELECT)->click();
  // State 1 is still connected but no longer selected. It is reached only after an exchange with
  // the endpoint, hence the wait before the menu is opened.
  ASSERT_TRUE(WaitFor([] { return g_nConnState.load() == 1; }));
  seen = Popup(s1f1);
  EXPECT_FALSE(seen->Enabled("Send"));
  EXPECT_TRUE(seen->Enabled("Initialize"));
}

TEST_F(MsgTreeTest, JapaneseMenus) {
  // The name "pelmora" brings up the Japanese window where "pelmorae" brings up the English one.
  // The expected texts are literals in this file, which has to stay UTF-8 for them to match.
  ASSERT_TRUE(StartEquipment(kSamples + "/equip.sml", "pelmora")) << Trace().toStdString();
  auto seen = Popup(Tree()->topLevelItem(0));
  EXPECT_EQ(seen->texts, QStringList({"送信", "初期化"}));
  seen = Popup(Tree()->topLevelItem(1)->child(0)->child(0));
  EXPECT_EQ(seen->texts, QStringList({"編集"}));
}

// ---- Send ------------------------------------------------------------------------------

TEST_F(MsgTreeTest, SendFromTheTreeReachesTheEndpoint) {
  ASSERT_TRUE(StartHostSelected(0, kSamples + "/host.sml")) << Trace().toStdString();
  auto seen = Popup(Root("! S1F1"), "Send");
  ASSERT_TRUE(seen->Enabled("Send"));
  // The number is the stream in the high byte and the function in the low byte: 0x0101 is S1F1,
  // 0x0103 is S1F3. The W bit is not part of it and is tested on its own below.
  const auto got = TakeMessage(0x0101);
  ASSERT_TRUE(got) << peer_->pending();
  EXPECT_TRUE((got->sf & e2e::kWBit) != 0);
  EXPECT_EQ(got->devid, 1);
  // The SEND line, then the line of the endpoint's answer.
  const QRegularExpression sendLine("^<.*SEND .*W S1F1 .*: S1F1$", QRegularExpression::MultilineOption);
  const QRegularExpression answerLine("^>.*RECEIVE .*S1F2 .*: S1F2$", QRegularExpression::MultilineOption);
  ASSERT_TRUE(WaitFor([&] {
    const QString t = Trace();
    return t.contains(sendLine) && t.contains(answerLine);
  })) << Trace().toStdString();
  const QString t = Trace();
  // capturedStart() is -1 without a match, so a missing SEND line would pass as the earlier one.
  // The wait above, which requires both lines, rules that out.
  EXPECT_LT(sendLine.match(t).capturedStart(), answerLine.match(t).capturedStart()) << t.toStdString();

  // A double click on the root sends too.
  DoubleClick(Root("! S1F1"));
  EXPECT_TRUE(TakeMessage(0x0101)) << peer_->pending();
}

TEST_F(MsgTreeTest, TestModeAsksForTheHeaderFirst) {
  ASSERT_TRUE(StartHostSelected(0, kTreeDefs)) << Trace().toStdString();
  // Set only after the window is connected and selected, so it affects just the sends below.
  // TearDown sets it back to 0.
  g_bTestMode = 1;
  // Cancel sends nothing.
  auto cancelled = OnNextDialogHere<CSendDlg>([](CSendDlg* dlg) { dlg->findChild<QPushButton*>("ctl2")->click(); });
  Popup(Root("! S1F1"), "Send");
  ASSERT_TRUE(WaitFor([&] { return *cancelled && QApplication::activeModalWidget() == nullptr; }));
  // Nothing is expected, so the whole 300 ms always pass; the short limit keeps the test quick.
  EXPECT_FALSE(TakeMessage(0x0101, 300));

  // Send goes out with the header as edited.
  QString scode;
  auto sent = OnNextDialogHere<CSendDlg>([&scode](CSendDlg* dlg) {
    // Read inside the act, as the dialog is gone once the button is clicked.
    scode = dlg->Edit(IDC_SEND_SCODE)->text();
    dlg->Edit(IDC_SEND_XID)->setText("0x1234");
    dlg->findChild<QPushButton*>("ctl1")->click();
  });
  Popup(Root("! S1F1"), "Send");
  const auto got = TakeMessage(0x0101);
  ASSERT_TRUE(*sent);
  // The stream byte with the W bit on top: 0x80 plus stream 1 gives 0x81.
  EXPECT_EQ(scode, "0x81");
  ASSERT_TRUE(got) << peer_->pending();
  EXPECT_EQ(got->header.xid, 0x1234);

  // S1F0 and S9F1 go without the dialog.
  for (const auto& [root, sf] : {std::pair<QString, int32_t>{"! S1F0", 0x0100}, {"! S9F1", 0x0901}}) {
    // Should the dialog come after all, the act cancels it, so the test fails on the flag below
    // and does not hang in a modal loop.
    auto shown = OnNextDialogHere<CSendDlg>([](CSendDlg* dlg) { dlg->findChild<QPushButton*>("ctl2")->click(); });
    Popup(Root(root), "Send");
    // The endpoint's library flags a primary it did not expect; the message
    // arrived all the same.
    std::optional<e2e::Endpoint::Record> got;
    WaitFor([&] {
      // The mask 0x7FFF drops the W bit before the comparison. take() is called with no waiting
      // time, so the repeated tries and the event handling come from WaitFor. sf is copied by an
      // init capture because a structured binding cannot be captured directly before C++20.
      got = peer_->take([sf = sf](const auto& r) { return r.kind == 1 && r.req == 0 && (r.sf & 0x7FFF) == sf; }, 0ms);
      return got.has_value();
    });
    EXPECT_TRUE(got) << root.toStdString() << peer_->pending() << Trace().toStdString();
    EXPECT_FALSE(*shown) << root.toStdString();
    // The wait for a dialog that did not come is still armed here. Without this, the one from the
    // S1F0 round would still be active in the S9F1 round.
    StopWaiting();
  }
}

TEST_F(MsgTreeTest, TestModeFollowsTheSxFyOfNamesThatDoNotReadAsOne) {
  // These definitions have names from which no stream and function can be read, so whether the
  // header is asked for must follow from the numbers: AREYOUTHERE is S1F1 and asks, ABORT is S1F0
  // and goes out at once.
  ASSERT_TRUE(StartHostSelected(0, std::string(PELMORA_TEST_DATA) + "/msgtree/host_names.csv")) << Trace().toStdString();
  // The definitions keep names in capitals.
  ASSERT_NE(Root("! AREYOUTHERE"), nullptr);
  g_bTestMode = 1;
  auto asked = OnNextDialogHere<CSendDlg>([](CSendDlg* dlg) { dlg->findChild<QPushButton*>("ctl1")->click(); });
  Popup(Root("! AREYOUTHERE"), "Send");
  EXPECT_TRUE(TakeMessage(0x0101)) << peer_->pending();
  EXPECT_TRUE(*asked);

  auto shown = OnNextDialogHere<CSendDlg>([](CSendDlg* dlg) { dlg->findChild<QPushButton*>("ctl2")->click(); });
  Popup(Root("! ABORT"), "Send");
  std::optional<e2e::Endpoint::Record> got;
  WaitFor([&] {
    got = peer_->take([](const auto& r) { return r.kind == 1 && r.req == 0 && (r.sf & 0x7FFF) == 0x0100; }, 0ms);
    return got.has_value();
  });
  EXPECT_TRUE(got) << peer_->pending() << Trace().toStdString();
  EXPECT_FALSE(*shown);
  StopWaiting();
}

// ---- Edit and Initialize -----------------------------------------------------------------

TEST_F(MsgTreeTest, EditAValueThenSendItAndInitialize) {
  ASSERT_TRUE(StartHostSelected(0, kSamples + "/host.sml")) << Trace().toStdString();
  QTreeWidgetItem* s1f3 = Root("! S1F3");
  ASSERT_NE(s1f3, nullptr);
  QTreeWidgetItem* svid = s1f3->child(0)->child(0);
  ASSERT_EQ(svid->text(0), "U4[1]SVID=1");

  QString caption, name, type, value;
  bool countReadOnly = false;
  auto seen = OnNextDialogHere<CEditDlg>([&](CEditDlg* dlg) {
    caption = dlg->windowTitle();
    name = dlg->Label(IDC_EDIT_NAME)->text();
    type = dlg->Label(IDC_EDIT_TYPE)->text();
    value = dlg->ValueEdit()->toPlainText();
    countReadOnly = dlg->CountEdit()->isReadOnly();
    // Focus and select all, so that the typed 5 replaces the old value and is not added to it.
    // Return in the value edit then acts as OK and inserts no line break.
    dlg->ValueEdit()->setFocus();
    dlg->ValueEdit()->selectAll();
    QTest::keyClicks(dlg->ValueEdit(), "5");
    QTest::keyClick(dlg->ValueEdit(), Qt::Key_Return);
  });
  DoubleClick(svid);
  ASSERT_TRUE(WaitFor([&] { return *seen && QApplication::activeModalWidget() == nullptr; }));
  EXPECT_EQ(caption, "Edit SECS Message");
  EXPECT_EQ(name, "SVID");
  EXPECT_EQ(type, "U4");
  EXPECT_EQ(value, "1");
  // The item has exactly one value, so there is no count to change.
  EXPECT_TRUE(countReadOnly);
  EXPECT_EQ(svid->text(0), "U4[1]SVID=5");

  Popup(s1f3, "Send");
  const auto got = TakeMessage(0x0103);
  // The body compared below, byte by byte: 0x01 is a list with one length byte and 0x01 its single
  // item. 0xB1 is U4, octal 54 shifted left by two bits, plus 1 for one length byte. 0x04 is the
  // length in bytes, followed by 5 with the high byte first.
  ASSERT_TRUE(got) << peer_->pending();
  // L[1] U4[1] 5
  EXPECT_EQ(got->body, std::vector<uint8_t>({0x01, 0x01, 0xB1, 0x04, 0x00, 0x00, 0x00, 0x05}));

  // The list's count: three SVID items, each with its value.
  auto counted = OnNextDialogHere<CEditDlg>([](CEditDlg* dlg) {
    dlg->CountEdit()->setFocus();
    dlg->CountEdit()->setText("3");
    QTest::keyClick(dlg->CountEdit(), Qt::Key_Return);
  });
  Popup(s1f3->child(0), "Edit");
  ASSERT_TRUE(WaitFor([&] { return *counted && QApplication::activeModalWidget() == nullptr; }));
  // From here the items are read through s1f3 again and not through svid, whose tree item need not
  // outlive a change of the list's count. The 5 typed before is gone too: each of the three
  // repeated items shows the defined value 1.
  ASSERT_EQ(Children(s1f3), QStringList({"L [3(0.. )]SVIDLIST"}));
  EXPECT_EQ(Children(s1f3->child(0)).size(), 3);
  EXPECT_TRUE(s1f3->isExpanded());
  // The composer names repeated items by their occurrence.
  EXPECT_EQ(Children(s1f3->child(0)), QStringList({"U4[1]SVID:1=1", "U4[1]SVID:2=1", "U4[1]SVID:3=1"}));

  // Initialize: back to the definition.
  Popup(s1f3, "Initialize");
  ASSERT_EQ(Children(s1f3), QStringList({"L [1(0.. )]SVIDLIST"}));
  EXPECT_EQ(Children(s1f3->child(0)), QStringList({"U4[1]SVID=1"}));
}

TEST_F(MsgTreeTest, EditDialogClampsAndCancelChangesNothing) {
  ASSERT_TRUE(StartHostSelected(0, kTreeDefs)) << Trace().toStdString();
  QTreeWidgetItem* s2f41 = Root("! S2F41");
  ASSERT_NE(s2f41, nullptr);
  QTreeWidgetItem* codes = s2f41->child(0)->child(0);
  QTreeWidgetItem* name = s2f41->child(0)->child(1);
  ASSERT_EQ(codes->text(0), "U2[1(0..4)]CODES=1");
  ASSERT_EQ(name->text(0), "A [5(5..10)]NAME=\"ABCDE\"");

  // Values past the maximum are dropped; the count follows the values when
  // the value edit is left.
  QString range, countAfterValue;
  auto seen = OnNextDialogHere<CEditDlg>([&](CEditDlg* dlg) {
    // The dialog must be the active window. Otherwise setFocus() causes no focus-out event in the
    // other edit, and it is that event which brings the count in line with the values.
    EXPECT_TRUE(Activate(dlg));
    range = dlg->Label(IDC_EDIT_RANGE)->text();
    dlg->ValueEdit()->setFocus();
    // Five values for a maximum of four, so the 9 is dropped. 0x20 and x1F are both read as
    // hexadecimal, 32 and 31. 65537 does not fit the two bytes of a U2 and keeps its low 16 bits,
    // 65537 - 65536 = 1.
    dlg->ValueEdit()->setPlainText("1,0x20,x1F,65537,9");
    dlg->CountEdit()->setFocus();  // leaves the value edit
    countAfterValue = dlg->CountEdit()->text();
    dlg->findChild<QPushButton*>("ctl1")->click();
  });
  DoubleClick(codes);
  ASSERT_TRUE(WaitFor([&] { return *seen && QApplication::activeModalWidget() == nullptr; }));
  EXPECT_EQ(range, "(0..4)");
  EXPECT_EQ(countAfterValue, "4");
  EXPECT_EQ(codes->text(0), "U2[4(0..4)]CODES=1,32,31,1");

  // A count typed beyond the maximum is written back clamped.
  QString clamped;
  seen = OnNextDialogHere<CEditDlg>([&](CEditDlg* dlg) {
    EXPECT_TRUE(Activate(dlg));
    dlg->CountEdit()->setFocus();
    dlg->CountEdit()->setText("1000000");
    dlg->ValueEdit()->setFocus();  // leaves the count edit
    clamped = dlg->CountEdit()->text();
    // Cancel, so the clamped 4 and whatever else the edits hold are discarded and the tree label
    // stays as it was.
    dlg->findChild<QPushButton*>("ctl2")->click();
  });
  DoubleClick(codes);
  ASSERT_TRUE(WaitFor([&] { return *seen && QApplication::activeModalWidget() == nullptr; }));
  EXPECT_EQ(clamped, "4");
  EXPECT_EQ(codes->text(0), "U2[4(0..4)]CODES=1,32,31,1");

  // Text shorter than the minimum keeps the minimum count.
  seen = OnNextDialogHere<CEditDlg>([&](CEditDlg* dlg) {
    dlg->ValueEdit()->setFocus();
    // Two characters against a minimum of five: the count remains 5, while the label shows the
    // text only as far as it was typed.
    dlg->ValueEdit()->setPlainText("XY");
    QTest::keyClick(dlg->ValueEdit(), Qt::Key_Return);
  });
  DoubleClick(name);
  ASSERT_TRUE(WaitFor([&] { return *seen && QApplication::activeModalWidget() == nullptr; }));
  EXPECT_EQ(name->text(0), "A [5(5..10)]NAME=\"XY\"");
}

TEST_F(MsgTreeTest, CharacterWithoutLocalFormKeepsTheDialogOpen) {
  ASSERT_TRUE(StartHostSelected(0, kTreeDefs)) << Trace().toStdString();
  QTreeWidgetItem* name = Root("! S2F41")->child(0)->child(1);
  std::shared_ptr<SeenBox> box;
  bool stayed = false;
  auto seen = OnNextDialogHere<CEditDlg>([&](CEditDlg* dlg) {
    dlg->ValueEdit()->setFocus();
    dlg->ValueEdit()->setPlainText(QString::fromUtf8("AB\xF0\x9F\x98\x80"));  // an emoji
    // Armed before OK is clicked, because the message box opens during that click. Once the click
    // has returned the box has been answered, and the dialog must still be visible.
    box = AnswerNextBox();
    dlg->findChild<QPushButton*>("ctl1")->click();
    stayed = dlg->isVisible();
    // The kana takes two bytes in the local encoding although it has three in UTF-8, so the value
    // is 2 + 4 = 6 bytes and within 5 to 10.
    dlg->ValueEdit()->setPlainText(QString::fromUtf8("\xE3\x81\x82XYZW"));  // a kana and four letters
    dlg->findChild<QPushButton*>("ctl1")->click();
  });
  DoubleClick(name);
  ASSERT_TRUE(WaitFor([&] { return *seen && QApplication::activeModalWidget() == nullptr; }));
  // box is assigned only inside the act, so it is still null if the dialog never ran.
  ASSERT_TRUE(box != nullptr);
  EXPECT_TRUE(box->shown);
  EXPECT_EQ(box->title, "Error");
  EXPECT_TRUE(box->text.contains(QString::fromUtf8("\xF0\x9F\x98\x80"))) << box->text.toStdString();
  EXPECT_TRUE(stayed);
  // Six local bytes: the count counts them.
  EXPECT_EQ(name->text(0), QString::fromUtf8("A [6(5..10)]NAME=\"\xE3\x81\x82XYZW\""));
}

// ---- The tree on records of every shape (no engine) --------------------------------------

TEST(MsgTreeRecords, DepthExclusionParentsAndMarks) {
  InitAppGlobals();
  std::vector<ItemRecord> items;
  // Builds one record. Format 0 is a list, with no element size and a count fixed at 1; the others
  // start as empty items of one-byte elements. Formats are written in octal, as in 020 for A and
  // 051 for U1. The record is zeroed first and the copy leaves out the last byte, so the name
  // always ends in a zero.
  const auto add = [&items](int depth, int32_t format, const char* name, int excluded = 0) {
    ItemRecord r{};
    std::strncpy(r.name, name, sizeof r.name - 1);
    r.depth = depth;
    r.format = format;
    r.elementSize = format == 0 ? 0 : 1;
    r.count = r.minimumCount = r.maximumCount = format == 0 ? 1 : 0;
    r.excluded = excluded;
    items.push_back(r);
  };
  for (int d = 0; d <= 20; ++d) add(d, 000, ("D" + std::to_string(d)).c_str());  // positions 1-21
  add(1, 051, "EXCLUDED", 1);                                                        // 22
  add(1, 051, "UNDER_D0");                                                           // 23
  // Comes after records of depth 20 and 1, yet belongs under D2, the last item at depth 2. Its
  // position is 21 nested lists, then EXCLUDED, then UNDER_D0, then itself: 24. Excluded records
  // and those too deep to be shown use up positions as well.
  add(3, 051, "UNDER_D2");                                                           // 24
  char text[] = "a\tb\xff";
  add(1, 020, "TEXT");                                                               // 25
  // Four bytes: a, a tab, b and 0xFF, without the closing zero. The tree shows the tab as U+2409
  // and the byte that is no local text as U+30FB. The record only points into text, so text has to
  // stay alive while the pane reads it.
  items.back().count = items.back().minimumCount = items.back().maximumCount = 4;
  items.back().value = reinterpret_cast<uint8_t*>(text);

  char names[2][kZRSAppNameSize] = {"S1F1", "BAD\xff"};
  int32_t flags[2] = {1, 2};
  int32_t sf[2] = {0x8101, 0x0102};
  // The arrays run parallel, one entry per message. The second message starts just past the last
  // record and has a count of 0, which makes a root without children.
  int32_t first[2] = {0, static_cast<int32_t>(items.size())};
  int32_t counts[2] = {static_cast<int32_t>(items.size()), 0};
  SimInfo info{};
  info.messageCount = info.messageCapacity = 2;
  info.itemCount = info.itemCapacity = static_cast<int32_t>(items.size());
  info.messageNames = names;
  info.messageFlags = flags;
  info.messageSf = sf;
  info.firstItem = first;
  info.itemRecordCount = counts;
  // Taken after the last add(), since a further push_back could move the records and leave this
  // pointer dangling.
  info.items = items.data();

  CMsgView pane;
  // Takes the place of the main window: the pane reads the hand-made records, and the callback
  // reports a host setup. Under it the message with flag 1 gets the mark and the one with flag 2
  // does not.
  pane.SetSource(MsgViewSource{&info, [] {
                                 MsgViewWindow window;
                                 window.setup = SETUP_HOST;
                                 return window;
                               }, nullptr});
  pane.resize(400, 300);
  pane.show();
  pane.FillTree();

  QTreeWidget* tree = pane.Tree();
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), "! S1F1");
  // A byte that is not local text shows a visible mark.
  EXPECT_EQ(tree->topLevelItem(1)->text(0), QString::fromUtf8("  BAD\u30FB"));
  QTreeWidgetItem* root = tree->topLevelItem(0);
  ASSERT_EQ(root->childCount(), 1);
  // Depths 0 to 18 are shown, one level each.
  QTreeWidgetItem* item = root->child(0);
  int levels = 0;
  QTreeWidgetItem* d2 = nullptr;
  // Follows the chain of nested lists downwards. D0 and D2 have other children as well, but only
  // the next list has a label that starts with "L ". The walk ends at D18, because D19 and D20 are
  // left out: depths 0 to 18 make 19 levels.
  while (item != nullptr) {
    ++levels;
    if (item->text(0) == "L [1]D2") d2 = item;
    QTreeWidgetItem* next = nullptr;
    for (int i = 0; i < item->childCount(); ++i) {
      if (item->child(i)->text(0).startsWith("L ")) next = item->child(i);
    }
    item = next;
  }
  EXPECT_EQ(levels, 19);
  // Not excluded, and each under the last item at the depth above.
  const QStringList top = [&] {
    QStringList out;
    for (int i = 0; i < root->child(0)->childCount(); ++i) out << root->child(0)->child(i)->text(0);
    return out;
  }();
  EXPECT_EQ(top, QStringList({"L [1]D1", "U1[0]UNDER_D0=", QString::fromUtf8("A [4]TEXT=\"a\u2409b\u30FB\"")}));
  ASSERT_NE(d2, nullptr);
  ASSERT_EQ(d2->childCount(), 2);
  EXPECT_EQ(d2->child(1)->text(0), "U1[0]UNDER_D2=");
  EXPECT_EQ(CMsgView::ItemData(d2->child(1)), (1u << 16) | 24u);
  // Every item is expanded; the roots are not.
  EXPECT_TRUE(d2->isExpanded());
  EXPECT_FALSE(root->isExpanded());
  DestroyAppGlobals();
}

// ---- The edit dialog on its own ------------------------------------------------------------

// The ruler ends where a line of the value wraps: each of its columns
// stands over a column of the value, and none goes past the box.
TEST(EditDialog, RulerSpansExactlyOneLineOfTheValue) {
  InitAppGlobals();
  // One word of 300 characters with no place to break. It can wrap only at the edge of the box, so
  // the first line shows how many columns fit. The count lies below the maximum of 400, so nothing
  // is cut.
  const std::string text(300, 'x');
  ItemRecord rec{};
  std::strcpy(rec.name, "TEXT");
  rec.format = 020;
  rec.elementSize = 1;
  rec.count = static_cast<int32_t>(text.size());
  rec.minimumCount = 0;
  rec.maximumCount = 400;
  std::vector<uint8_t> value(text.begin(), text.end());
  // A closing zero after the text, not included in the count. The record's pointer is taken only
  // after this, since push_back may move the buffer.
  value.push_back(0);
  rec.value = value.data();
  {
    // The inner block destroys the dialog before DestroyAppGlobals runs.
    CEditDlg dlg(rec);
    dlg.show();
    ASSERT_TRUE(Activate(&dlg));
    QPlainTextEdit* edit = dlg.ValueEdit();
    ASSERT_EQ(edit->toPlainText().size(), 300);
    QTextLayout* layout = edit->document()->firstBlock().layout();
    // Lines are laid out only once the dialog is on screen. With a second line present, the first
    // is known to be full, and its length is the true width of the box in characters.
    ASSERT_TRUE(QTest::qWaitFor([layout] { return layout->lineCount() > 1; }, 5000));
    const QString ruler = dlg.findChild<QLabel*>("Ruler")->text();
    EXPECT_EQ(ruler.size(), layout->lineAt(0).textLength()) << ruler.toStdString();
    EXPECT_LE(ruler.size(), 100);
    EXPECT_TRUE(ruler.startsWith("----+----1----+----2")) << ruler.toStdString();
    // The ruler's text ends inside the box.
    QLabel* label = dlg.findChild<QLabel*>("Ruler");
    // Both ends are mapped into the dialog's coordinates, because label and viewport have
    // different origins. The label's indent counts too, as the text starts after it.
    const int rulerEnd = label->mapTo(&dlg, QPoint(label->indent() + label->fontMetrics().horizontalAdvance(ruler), 0)).x();
    const int boxEnd = edit->viewport()->mapTo(&dlg, QPoint(edit->viewport()->width(), 0)).x();
    EXPECT_LE(rulerEnd, boxEnd);
  }
  DestroyAppGlobals();
}

TEST(EditDialog, LoadsTheRecordAndEndsOnlyByItsKeysAndButtons) {
  InitAppGlobals();
  uint16_t values[3] = {1, 2, 0};
  ItemRecord rec{};
  std::strcpy(rec.name, "CODES");
  rec.format = 052;
  rec.elementSize = 2;
  rec.count = 2;
  rec.minimumCount = 0;
  rec.maximumCount = 4;
  rec.value = reinterpret_cast<uint8_t*>(values);
  {
    CEditDlg dlg(rec);
    EXPECT_EQ(dlg.windowTitle(), "Edit SECS Message");
    EXPECT_EQ(dlg.Label(IDC_EDIT_NAME)->text(), "CODES");
    EXPECT_EQ(dlg.Label(IDC_EDIT_TYPE)->text(), "U2");
    EXPECT_EQ(dlg.Label(IDC_EDIT_RANGE)->text(), "(0..4)");
    EXPECT_EQ(dlg.CountEdit()->text(), "2");
    EXPECT_FALSE(dlg.CountEdit()->isReadOnly());
    EXPECT_EQ(dlg.ValueEdit()->toPlainText(), "1,2");
    EXPECT_EQ(dlg.ValueEdit()->wordWrapMode(), QTextOption::WrapAnywhere);
    QStringList labels;
    for (QLabel* l : dlg.findChildren<QLabel*>()) labels << l->text();
    for (const char* t : {"Item Name  :", "Type Code  :", "No. of Item:", "Item value :"}) {
      EXPECT_TRUE(labels.contains(t)) << t;
    }
    const QString ruler = dlg.findChild<QLabel*>("Ruler")->text();
    // Before the dialog is shown the ruler has its full length, ten blocks of ten columns. The
    // last block ends in "---10" because that number needs two columns.
    EXPECT_EQ(ruler.size(), 100);
    EXPECT_TRUE(ruler.startsWith("----+----1----+----2----+----3")) << ruler.toStdString();
    EXPECT_TRUE(ruler.endsWith("----+----9----+---10")) << ruler.toStdString();
    EXPECT_EQ(dlg.findChild<QPushButton*>("ctl1")->text(), "OK");
    EXPECT_TRUE(dlg.findChild<QPushButton*>("ctl1")->isDefault());

    dlg.show();
    ASSERT_TRUE(Activate(&dlg));
    // Esc anywhere and Enter outside the edits change nothing.
    QTest::keyClick(dlg.ValueEdit(), Qt::Key_Escape);
    QTest::keyClick(&dlg, Qt::Key_Escape);
    dlg.findChild<QPushButton*>("ctl2")->setFocus();
    QTest::keyClick(dlg.findChild<QPushButton*>("ctl2"), Qt::Key_Return);
    // result() is 0 for an open dialog and also after a rejection, so only its being visible shows
    // that the keys did not end it.
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), 0);

    // Enter in the count edit: the count clamped, then OK.
    dlg.CountEdit()->setFocus();
    // 9 is above the maximum of 4 and is clamped before the dialog accepts. The two values loaded
    // from the record stay in front in the buffer.
    dlg.CountEdit()->setText("9");
    QTest::keyClick(dlg.CountEdit(), Qt::Key_Return);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.ResultCount(), 4);
    EXPECT_EQ(dlg.CountEdit()->text(), "4");
    uint16_t stored[2];
    // The buffer holds plain bytes, so the 16-bit values are copied out and not read through a
    // cast pointer.
    std::memcpy(stored, dlg.ValueBuffer(), sizeof stored);
    EXPECT_EQ(stored[0], 1);
    EXPECT_EQ(stored[1], 2);
  }
  // A list of fixed count: nothing to type.
  ItemRecord list{};
  // The zeroed record has format 0, a list, and no value pointer. Equal minimum and maximum fix
  // the count, so the count is read-only and the range label stays empty. A list has no value of
  // its own, so the value edit is disabled.
  list.count = list.minimumCount = list.maximumCount = 2;
  CEditDlg dlg(list);
  EXPECT_TRUE(dlg.CountEdit()->isReadOnly());
  EXPECT_FALSE(dlg.ValueEdit()->isEnabled());
  EXPECT_EQ(dlg.Label(IDC_EDIT_TYPE)->text(), "L ");
  EXPECT_EQ(dlg.Label(IDC_EDIT_RANGE)->text(), "");
  DestroyAppGlobals();
}

}  // namespace
