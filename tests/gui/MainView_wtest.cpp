// The main form on real widgets: its settings restored and saved, the paths
// checked, the condition-file dialog, the section and device-ID lists and the
// layout on resizing.
#include "GuiTestUtil.h"
#include "MainWindowFixture.h"
#include "TrcView.h"

#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>

#include <filesystem>

namespace {

// A null widget or one that is no combo box gives an empty list, so a missing control fails the
// comparison with the expected entries instead of crashing the test.
QStringList Entries(QWidget* w) {
  auto* box = qobject_cast<QComboBox*>(w);
  QStringList out;
  for (int i = 0; box != nullptr && i < box->count(); ++i) out << box->itemText(i);
  return out;
}

// The id has to name a line edit, because the cast's result is used unchecked.
QString EditText(CMainView* view, int id) { return qobject_cast<QLineEdit*>(view->Control(id))->text(); }

// [EQUIP] stands here without a key, and the tests that list these sections expect it to be left
// out, while the three sections with a key appear in file order after a blank entry.
constexpr const char* kSections =
    "[DEFAULT]\nT3 = 45\n[SECSCOMMON]\nPORT = 5000\n[HOST]\nSECSMODE = 0x41\n[EQUIP]\n";

// The settings file has to exist before Start, which reads it. The relative message path is found
// from the condition file's directory D and stays relative in the edit, while the sequence path
// that names no file is emptied. The section is matched without regard to case and takes the
// spelling of the condition file: host becomes HOST.
TEST_F(MainWindowTest, RestoreChecksThePaths) {
  std::filesystem::create_directories(dir_.file("D/defs"));
  const std::string ini = dir_.write("D/zrs.ini", kSections);
  dir_.write("D/defs/a.sml", "");
  dir_.write("PelmoraEWin.ini", "[MainView]\nPathIni=" + ini +
                                    "\nPathMsg=defs/a.sml\nPathSeq=defs/none.ssl\nIniSect=host\n"
                                    "IniDId=0x0001 (    1) *\nSeqFunc=MAIN\n");
  CMainFrame* frame = Start();
  ASSERT_NE(frame, nullptr);
  CMainView* view = frame->MainView();
  EXPECT_EQ(EditText(view, IDC_PATH_INI), QString::fromStdString(ini));
  EXPECT_EQ(EditText(view, IDC_PATH_MSG), "defs/a.sml");
  EXPECT_EQ(EditText(view, IDC_PATH_SEQ), "");
  EXPECT_EQ(Entries(view->Control(IDC_SECTION)), QStringList({"", "DEFAULT", "SECSCOMMON", "HOST"}));
  EXPECT_EQ(qobject_cast<QComboBox*>(view->Control(IDC_SECTION))->currentText(), "HOST");
  EXPECT_EQ(Entries(view->Control(IDC_DEVICE_ID)), QStringList({"0x0001 (    1)"}));
  EXPECT_EQ(Entries(view->Control(IDC_FUNCTION)), QStringList({"MAIN"}));
  EXPECT_FALSE(view->Control(IDC_DEVICE_ID)->isEnabled());
  EXPECT_FALSE(view->Control(IDC_FUNCTION)->isEnabled());

  // Destroying the globals writes the settings, so the file is read only after this call. The
  // frame and view pointers must not be used from here on.
  DestroyAppGlobals();
  const std::string text = GuiTempDir::read(SettingsName());
  // The line ends in these texts matter: "PathSeq=\n" matches only an empty value, and the one
  // after the device ID shows that the trailing star was not saved.
  for (const std::string line : {"PathMsg=defs/a.sml", "PathSeq=\n", "IniSect=HOST", "IniDId=0x0001 (    1)\n",
                                 "SeqFunc=MAIN"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

// Here the condition path does exist but is a directory, which counts as no file. Without a
// condition file the section list holds just its blank entry, so the saved section HOST is lost
// too and is written back empty.
TEST_F(MainWindowTest, RestoreDropsWhatNamesNoFile) {
  std::filesystem::create_directories(dir_.file("D"));
  // A path longer than the form's 255 bytes that does name a file.
  std::string deep = dir_.path();
  while (deep.size() <= 260) deep += "/" + std::string(60, 'x');
  // Each turn of the loop adds 61 bytes until the length passes 260, so with "/a.sml" the path has
  // at least 267 bytes. Single names of 60 characters stay within what file systems usually
  // accept.
  std::filesystem::create_directories(deep);
  const std::string longFile = deep + "/a.sml";
  // The fixture's directory takes names relative to itself, so its own path and the slash after it
  // are cut off.
  dir_.write(longFile.substr(dir_.path().size() + 1), "");
  dir_.write("PelmoraEWin.ini", "[MainView]\nPathIni=" + dir_.file("D") + "\nPathMsg=" + longFile +
                                    "\nIniSect=HOST\n");
  CMainFrame* frame = Start();
  ASSERT_NE(frame, nullptr);
  CMainView* view = frame->MainView();
  EXPECT_EQ(EditText(view, IDC_PATH_INI), "");
  EXPECT_EQ(EditText(view, IDC_PATH_MSG), "");
  EXPECT_EQ(Entries(view->Control(IDC_SECTION)), QStringList({""}));
  DestroyAppGlobals();
  const std::string text = GuiTempDir::read(SettingsName());
  EXPECT_NE(text.find("IniSect=\n"), std::string::npos) << text;
  EXPECT_NE(text.find("PathMsg=\n"), std::string::npos) << text;
}

// The two names differ only in the case of their first letter, so this needs a file system that
// tells case apart; elsewhere the second write would replace the first file.
TEST_F(MainWindowTest, TypedConditionPathIsCheckedOnLeavingTheEdit) {
  const std::string upper = dir_.write("Zrs.ini", "[ALPHA]\nT3 = 1\n");
  const std::string lower = dir_.write("zrs.ini", "[BETA]\nT3 = 1\n");
  dir_.write("PelmoraEWin.ini", "[MainView]\nPathIni=" + upper + "\n");
  CMainFrame* frame = Start();
  ASSERT_NE(frame, nullptr);
  CMainView* view = frame->MainView();
  auto* edit = qobject_cast<QLineEdit*>(view->Control(IDC_PATH_INI));
  EXPECT_EQ(Entries(view->Control(IDC_SECTION)), QStringList({"", "ALPHA"}));

  // The check runs when the edit loses the focus, so the focus is first gained and then given to
  // another edit, waiting each time until it has really moved. Select-all and Delete empty the
  // edit beforehand, which is all that happens when the text is empty.
  const auto typeAndLeave = [&](const QString& text) {
    edit->setFocus();
    QTRY_VERIFY(edit->hasFocus());
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
    view->Control(IDC_PATH_MSG)->setFocus();
    QTRY_VERIFY(!edit->hasFocus());
  };
  // A path that names no file is refused, and the edit returns to the last good one.
  typeAndLeave(QString::fromStdString(dir_.file("none.ini")));
  EXPECT_EQ(edit->text(), QString::fromStdString(upper));
  EXPECT_EQ(view->PathIni(), upper);

  // A name that differs only in case is another file.
  typeAndLeave(QString::fromStdString(lower));
  EXPECT_EQ(view->PathIni(), lower);
  EXPECT_EQ(Entries(view->Control(IDC_SECTION)), QStringList({"", "BETA"}));

  // An empty path is accepted, unlike a wrong one, and clears the section list down to its blank
  // entry.
  typeAndLeave(QString());
  EXPECT_EQ(Entries(view->Control(IDC_SECTION)), QStringList({""}));
}

struct DialogSeen {
  QString title;
  QStringList filters;
};

// The answer is registered before the click because the dialog runs inside the click; when the
// click returns, seen is filled and the callers read it at once. A modal window of another kind is
// closed with seen left empty, so the title comparison fails and the test does not hang.
void ExpectConditionDialog(CMainView* view, const std::string& choose, DialogSeen* seen) {
  AnswerNextModal([choose, seen](QWidget* w) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    if (dialog == nullptr) {
      w->close();
      return;
    }
    seen->title = dialog->windowTitle();
    // This is the object name of the filter box in Qt's own dialog; a native dialog has no such
    // child, and the filters would stay empty.
    if (auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))) {
      for (int i = 0; i < types->count(); ++i) seen->filters << types->itemText(i);
    }
    dialog->selectFile(QString::fromStdString(choose));
    // QFileDialog declares accept protected, so it is called through the public QDialog method and
    // still reaches the override.
    static_cast<QDialog*>(dialog)->accept();
  });
  QTest::mouseClick(view->Control(IDC_CONDITION), Qt::LeftButton);
}

TEST_F(MainWindowTest, ConditionButtonChoosesTheFile) {
  const std::string ini = dir_.write("zrs.ini", kSections);
  CMainFrame* frame = Start();
  ASSERT_NE(frame, nullptr);
  CMainView* view = frame->MainView();
  DialogSeen seen;
  ExpectConditionDialog(view, ini, &seen);
  EXPECT_EQ(seen.title, "Select operation condition file");
  EXPECT_EQ(seen.filters, QStringList({"Operation condition file (*.ini)"}));
  EXPECT_EQ(EditText(view, IDC_PATH_INI), QString::fromStdString(ini));
  EXPECT_EQ(Entries(view->Control(IDC_SECTION)), QStringList({"", "DEFAULT", "SECSCOMMON", "HOST"}));
}

TEST_F(MainWindowTest, ConditionDialogInJapanese) {
  const std::string ini = dir_.write("zrs.ini", kSections);
  CMainFrame* frame = Start("pelmora");
  ASSERT_NE(frame, nullptr);
  DialogSeen seen;
  ExpectConditionDialog(frame->MainView(), ini, &seen);
  EXPECT_EQ(seen.title, QString::fromUtf8("動作条件ファイルの選択"));
  EXPECT_EQ(seen.filters, QStringList({QString::fromUtf8("動作条件ファイル (*.ini)")}));
}

// Device IDs may be written in decimal or hexadecimal: 0x1a is listed as 26. The 7 under [HOST]
// must not appear, since EQUIP is the chosen section.
TEST_F(MainWindowTest, DeviceIdListFromTheChosenSection) {
  const std::string ini = dir_.write(
      "zrs.ini", "[EQUIP]\nSECSMODE = 0x15\nDEVID = 1\nDEVID = 0x1a\n[HOST]\nSECSMODE = 0x41\nDEVID = 7\n");
  dir_.write("PelmoraEWin.ini", "[MainView]\nPathIni=" + ini + "\nIniSect=EQUIP\n");
  CMainFrame* frame = Start();
  ASSERT_NE(frame, nullptr);
  CMainView* view = frame->MainView();
  auto* box = qobject_cast<QComboBox*>(view->Control(IDC_DEVICE_ID));
  view->FillDeviceCombo();
  EXPECT_EQ(Entries(box), QStringList({"", "0x0001 (    1)  ", "0x001a (   26)  "}));
  EXPECT_EQ(view->GetDeviceId(), 0);  // the leading empty entry
  box->setCurrentIndex(2);
  EXPECT_EQ(view->GetDeviceId(), 26);
  EXPECT_EQ(box->currentIndex(), 2);  // the refill keeps the choice
  box->setEditText(QStringLiteral("5"));
  EXPECT_EQ(view->GetDeviceId(), 0);  // typed text alone chooses nothing

  // The list's text is kept at destruction and chosen again by the next
  // refill.
  box->setCurrentIndex(1);
  DestroyAppGlobals();
  EXPECT_NE(GuiTempDir::read(SettingsName()).find("IniDId=0x0001 (    1)\n"), std::string::npos);
  // These two calls repeat the fixture's teardown and setup so that the program can start a second
  // time in one test. The directory stays, and with it the settings just saved.
  theApp.Reset();
  InitAppGlobals();
  frame = Start();
  ASSERT_NE(frame, nullptr);
  view = frame->MainView();
  view->FillDeviceCombo();
  // The saved text lacks the two trailing blanks of the list entry and still has to find it.
  EXPECT_EQ(qobject_cast<QComboBox*>(view->Control(IDC_DEVICE_ID))->currentIndex(), 1);
  EXPECT_EQ(view->GetDeviceId(), 1);
}

// The width grows by an odd 101 pixels to show where the odd one goes: the left pane takes 50 and
// the right one 51. The height grows by 40, all of it in the upper splitter.
TEST_F(MainWindowTest, ResizingMovesTheRightControlsAndSharesTheWidth) {
  CMainFrame* frame = Start();
  ASSERT_NE(frame, nullptr);
  CMainView* view = frame->MainView();
  const std::vector<int> moved = {IDC_STATUS,  IDC_LABEL_SECTION, IDC_GROUP,  IDC_LABEL_SCENARIO,
                                  IDC_LABEL_DEVICE_ID, IDC_FUNCTION, IDC_SECTION, IDC_DEVICE_ID,
                                  IDC_RELOAD_MESSAGE, IDC_RELOAD_SEQUENCE, IDC_START, IDC_CONNECT,
                                  IDC_SELECT, IDC_DESELECT, IDC_RUN, IDC_STOP, IDC_PAUSE, IDC_STEP};
  const std::vector<int> still = {IDC_CONDITION, IDC_MESSAGE, IDC_SEQUENCE};
  const std::vector<int> widened = {IDC_PATH_INI, IDC_PATH_MSG, IDC_PATH_SEQ};
  std::map<int, QRect> before;
  for (const auto& list : {moved, still, widened}) {
    for (int id : list) before[id] = view->Control(id)->geometry();
  }
  const int upper = view->UpperSplitter()->height();
  const int lower = view->LowerSplitter()->height();
  const QList<int> upperSizes = view->UpperSplitter()->sizes();
  const QList<int> lowerSizes = view->LowerSplitter()->sizes();

  const QSize start = frame->size();
  frame->resize(start.width() + 101, start.height());
  // The resize takes effect through the event loop, so the first comparison waits for it; the
  // following ones can then read the sizes directly.
  QTRY_COMPARE(view->UpperSplitter()->sizes().value(0), upperSizes.value(0) + 50);
  EXPECT_EQ(view->LowerSplitter()->sizes().value(0), lowerSizes.value(0) + 50);
  EXPECT_EQ(view->UpperSplitter()->sizes().value(1), upperSizes.value(1) + 51);
  for (int id : moved) EXPECT_EQ(view->Control(id)->geometry(), before[id].translated(101, 0)) << id;
  for (int id : still) EXPECT_EQ(view->Control(id)->geometry(), before[id]) << id;
  // The left edge stays and the right edge moves, so these edits take up the whole 101 pixels.
  for (int id : widened) EXPECT_EQ(view->Control(id)->geometry(), before[id].adjusted(0, 0, 101, 0)) << id;
  EXPECT_EQ(view->UpperSplitter()->height(), upper);

  frame->resize(start.width() + 101, start.height() + 40);
  QTRY_COMPARE(view->UpperSplitter()->height(), upper + 40);
  EXPECT_EQ(view->LowerSplitter()->height(), lower);
  for (int id : moved) EXPECT_EQ(view->Control(id)->geometry(), before[id].translated(101, 0)) << id;

  if (qEnvironmentVariableIsSet("PELMORA_SCREENSHOT")) {
    frame->resize(start);
    QTest::qWait(50);
    frame->grab().save(qEnvironmentVariable("PELMORA_SCREENSHOT"));
  }
}

// Only SplitWU holds a usable size and has to survive the round trip unchanged. The negative
// height and the huge width must still leave panes of at least 10 pixels.
TEST_F(MainWindowTest, SavedPaneSizesAreKeptOnTheScreen) {
  dir_.write("PelmoraEWin.ini", "[MainFrm]\nSave=1\n[MainView]\nSplitH=-5\nSplitWU=300\nSplitWL=99999\n");
  CMainFrame* frame = Start();
  ASSERT_NE(frame, nullptr);
  CMainView* view = frame->MainView();
  EXPECT_EQ(view->UpperSplitter()->sizes().value(0), 300);
  EXPECT_GE(view->UpperSplitter()->height(), 10);
  EXPECT_GE(view->LowerSplitter()->sizes().value(1), 10);
  DestroyAppGlobals();
  const std::string text = GuiTempDir::read(SettingsName());
  EXPECT_NE(text.find("SplitWU=300"), std::string::npos) << text;
}

}  // namespace
