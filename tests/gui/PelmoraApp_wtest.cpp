// The application object on real widgets: start-up checks in the process and
// in the built program started through links, the main window, the box
// function and Japanese button labels.
#include "GuiTempDir.h"
#include "GuiTestUtil.h"
#include "GuiUtil.h"
#include "MainFrm.h"
#include "MsgBox.h"
#include "PelmoraApp.h"

#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "../support/ChildProcess.h"

namespace {

// Drives the global theApp inside the test process. A test hands it a program path in a temporary
// directory, runs StartupChecks or the fuller InitInstance, then compares the globals, the
// answered boxes and the directory's contents. Only the last part of that path matters, since it
// picks language and settings file, so no program need exist there. Globals are made before each
// test and destroyed after it, and theApp is reset, so nothing carries over. The tests without
// this fixture start the built program as a child process instead.
class PelmoraAppTest : public ::testing::Test {
 protected:
  void SetUp() override { InitAppGlobals(); }
  void TearDown() override {
    DestroyAppGlobals();
    theApp.Reset();
  }
  // Outlives TearDown, so the directory object still exists while DestroyAppGlobals destroys a
  // window that writes its settings there.
  GuiTempDir dir_;
};

TEST_F(PelmoraAppTest, EnglishNameChoosesEnglishSettingsFile) {
  dir_.write("PelmoraEWin.ini", "[Color]\nColor00=0, 128 ,255\nColor01=1,2\n");
  theApp.SetArguments({dir_.file("pelmorae")});
  ASSERT_EQ(theApp.StartupChecks(), 0);
  EXPECT_EQ(g_bEnglish, 1);
  EXPECT_EQ(g_bSpecialFunc, 0);
  EXPECT_EQ(theApp.ProfileFileName(), dir_.file("PelmoraEWin.ini"));
  // Red is in the low byte and blue in the high one: 0, 128, 255 becomes 0x00, 0x80, 0xFF, read
  // from the top as 0xFF8000. Blanks around the commas do no harm.
  EXPECT_EQ(g_crStatus[0], 0xFF8000u);
  EXPECT_EQ(g_crStatus[1], RGB(255, 255, 100));  // not three numbers: the default
  EXPECT_EQ(dir_.listing(), "PelmoraEWin.ini\n");  // nothing written
}

TEST_F(PelmoraAppTest, OtherNamesChooseJapanese) {
  theApp.SetArguments({dir_.file("pelmora"), "-x"});
  ASSERT_EQ(theApp.StartupChecks(), 0);
  EXPECT_EQ(g_bEnglish, 0);
  EXPECT_EQ(g_bSpecialFunc, 0);
  EXPECT_EQ(theApp.ProfileFileName(), dir_.file("PelmoraWin.ini"));
  EXPECT_EQ(g_crStatus[0], RGB(100, 255, 100));
  EXPECT_EQ(g_crStatus[1], RGB(255, 255, 100));

  // Case does not matter in the name, and "+extra" counts as +e although more letters follow. The
  // "-x" above neither stopped the start nor set the flag.
  theApp.SetArguments({dir_.file("PELMORA"), "+extra"});
  ASSERT_EQ(theApp.StartupChecks(), 0);
  EXPECT_EQ(g_bSpecialFunc, 1);
  EXPECT_EQ(dir_.listing(), "");
}

TEST_F(PelmoraAppTest, IllegalNameAndUsageBoxes) {
  // Arranged before the call that shows the box, because that call does not return until the box
  // is answered. What was seen is read afterwards.
  auto seen = AnswerNextBox();
  theApp.SetArguments({dir_.file("XPelmora")});
  EXPECT_EQ(theApp.StartupChecks(), -1);
  ASSERT_TRUE(seen->shown);
  EXPECT_EQ(seen->title, "Pelmora");
  EXPECT_EQ(seen->text, "Illegal program name");
  EXPECT_EQ(seen->icon, QMessageBox::Warning);
  EXPECT_EQ(seen->buttons.size(), 1);
  EXPECT_TRUE(theApp.ProfileFileName().empty());

  seen = AnswerNextBox();
  theApp.SetArguments({dir_.file("pelmorae"), "+e", "-h"});
  EXPECT_EQ(theApp.StartupChecks(), -1);
  ASSERT_TRUE(seen->shown);
  EXPECT_EQ(seen->title, "Pelmora");
  EXPECT_EQ(seen->icon, QMessageBox::Information);
  EXPECT_EQ(seen->text,
            "Usage: Pelmora [options]\n\n  options --\n  -h      : Display usage\n"
            "  +e      : Enable special functions\n");
  // A legal name is not enough: asking for usage also ends the start with no settings file named.
  EXPECT_TRUE(theApp.ProfileFileName().empty());
  EXPECT_EQ(dir_.listing(), "");
}

TEST_F(PelmoraAppTest, InitInstanceMakesTheMainWindow) {
  theApp.SetArguments({dir_.file("pelmorae")});
  ASSERT_EQ(theApp.InitInstance(), 1);
  CMainFrame* frame = theApp.MainWnd();
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->isVisible());
  EXPECT_EQ(frame->windowTitle(), "Halvern Pelmora");
  EXPECT_EQ(frame->size(), QSize(852, 614));  // 96 dpi: the frame at its own size
  EXPECT_DOUBLE_EQ(g_dDpiScaleX, 1.0);
  EXPECT_DOUBLE_EQ(g_dDpiScaleY, 1.0);
  // Called here so that the file can be read after the window has gone. TearDown calls it again,
  // so a second call in a row must be harmless.
  DestroyAppGlobals();
  EXPECT_EQ(theApp.MainWnd(), nullptr);
  // Start-up writes nothing; destroying the window leaves only the form's
  // keys, the frame's are written when the window is closed.
  const std::string written = GuiTempDir::read(dir_.file("PelmoraEWin.ini"));
  EXPECT_EQ(written.find("[MainFrm]"), std::string::npos) << written;
  EXPECT_NE(written.find("[MainView]"), std::string::npos) << written;
}

TEST_F(PelmoraAppTest, ViewsThatFailEndTheStart) {
  // Plays a failed view without making one fail. InitInstance then answers 0 and leaves no main
  // window behind.
  g_bViewsOk = 0;
  theApp.SetArguments({dir_.file("pelmorae")});
  EXPECT_EQ(theApp.InitInstance(), 0);
  EXPECT_EQ(theApp.MainWnd(), nullptr);
}

TEST_F(PelmoraAppTest, JapaneseModeGivesJapaneseButtons) {
  theApp.SetArguments({dir_.file("pelmora")});
  ASSERT_EQ(theApp.InitInstance(), 1);
  auto seen = AnswerNextBox(QMessageBox::No);
  EXPECT_EQ(ShowBox("q", QString(), BoxIcon::Question, kBoxYesNo), kIdNo);
  EXPECT_EQ(seen->buttons, QStringList({"はい(&Y)", "いいえ(&N)"}));
  seen = AnswerNextBox(QMessageBox::Cancel);
  EXPECT_EQ(ShowBox("q", QString(), BoxIcon::Question, kBoxOkCancel), kIdCancel);
  EXPECT_EQ(seen->buttons, QStringList({"OK", "キャンセル"}));
  // Ends the Japanese run before a second start in the same process. InitInstance has to work
  // again without another InitAppGlobals, and the Japanese labels must not survive into it.
  DestroyAppGlobals();

  // English mode leaves the toolkit's own labels.
  theApp.SetArguments({dir_.file("pelmorae")});
  ASSERT_EQ(theApp.InitInstance(), 1);
  seen = AnswerNextBox(QMessageBox::Yes);
  EXPECT_EQ(ShowBox("q", QString(), BoxIcon::Question, kBoxYesNo), kIdYes);
  EXPECT_EQ(seen->buttons, QStringList({"&Yes", "&No"}));
}

TEST_F(PelmoraAppTest, BoxFunction) {
  // The default button answers Enter; a caption of its own is kept.
  QString title;
  AnswerNextModal([&title](QWidget* w) {
    title = w->windowTitle();
    QTest::keyClick(w, Qt::Key_Return);
  });
  // The last argument is the default button's index from 0: in Yes, No, Cancel, 1 is No, so Enter
  // gives kIdNo.
  EXPECT_EQ(ShowBox("text", "Error", BoxIcon::Exclamation, kBoxYesNoCancel, 1), kIdNo);
  EXPECT_EQ(title, "Error");
  // Escape presses Cancel, or No where there is no Cancel.
  AnswerNextModal([](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); });
  EXPECT_EQ(ShowBox("text", QString(), BoxIcon::Stop, kBoxYesNoCancel), kIdCancel);
  AnswerNextModal([](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); });
  EXPECT_EQ(ShowBox("text", QString(), BoxIcon::Stop, kBoxYesNo), kIdNo);
  auto box = AnswerNextBox(QMessageBox::Retry);
  EXPECT_EQ(ShowBox("text", "Own", BoxIcon::None, kBoxRetryCancel), kIdRetry);
  EXPECT_EQ(box->title, "Own");
  EXPECT_EQ(box->icon, QMessageBox::NoIcon);
}

TEST_F(PelmoraAppTest, BuildBanner) {
  const QString banner = QString::fromLatin1(g_pszProgVersion);
  // The day may begin with a blank because __DATE__ pads one-digit days that way.
  EXPECT_TRUE(QRegularExpression(
                  R"(^Prog Version \[Pelmora\] [A-Z][a-z]{2} [ \d]\d \d{4}/\d\d:\d\d:\d\d \[\S+ \.\. \d+\.\d+\.\d+\]$)")
                  .match(banner)
                  .hasMatch())
      << g_pszProgVersion;
}

// ---- The built program, started through links --------------------------------

struct ProgramRun {
  // Stays -1 if the child never started. WIFEXITED is false for it, as its low seven bits are 127
  // and not 0, so the callers' first assertion fails.
  int status = -1;
  std::string err;
};

// Starts program with args and the box answered on standard error; waits
// for its end (60 s at most, then kills it).
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args) {
  using pelmora_test::ChildProcess;
  ProgramRun run;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess::Options options;
  options.output = ChildProcess::Output::kNull;
  options.errors = ChildProcess::Output::kPipe;
  // Nobody can press a button in the child, so its boxes go to the pipe as text.
  options.environment.push_back(std::string(kBoxToStderrVariable) + "=1");
  // Lets the child run without a display, yet keeps a platform the caller has already chosen.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) options.environment.emplace_back("QT_QPA_PLATFORM=offscreen");
  ChildProcess child(argv, options);
  if (!child.started()) return run;
  // The program closes its standard error when it ends.
  if (!child.ReadErrorsToEnd(std::chrono::seconds(60))) child.Kill();
  // Comes after the reading, since a child blocked on a full pipe would never end. The status is
  // final only after this wait.
  child.Wait(std::chrono::seconds(60));
  run.err = child.errors();
  run.status = child.status();
  return run;
}

// The program judges the name it was started by, so a link gives the one binary any name and puts
// its settings directory inside dir. A name can be linked once per directory; create_symlink
// throws if it exists.
std::string linkProgram(const GuiTempDir& dir, const std::string& name) {
  const std::string link = dir.file(name);
  std::filesystem::create_symlink(std::string(PELMORA_BINARY_DIR) + "/pelmora", link);
  return link;
}

TEST(PelmoraProgram, IllegalNameEndsWithoutWriting) {
  GuiTempDir dir;
  const ProgramRun run = runProgram(linkProgram(dir, "Pelmor"), {});
  ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
  // A refused start still exits with 0, so only the box text tells it from a normal end.
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;  // also: no leak in the sanitizer build
  EXPECT_NE(run.err.find("box caption: Pelmora\nbox icon: exclamation\nbox text:\n"
                         "Illegal program name\nbox end\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(dir.listing(), "Pelmor\n");
}

TEST(PelmoraProgram, UsageEndsWithoutWriting) {
  GuiTempDir dir;
  const ProgramRun run = runProgram(linkProgram(dir, "pelmorae"), {"+e", "-h"});
  ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;  // also: no leak in the sanitizer build
  // The usage text ends in its own line break and the box output adds another, hence the empty
  // line before "box end".
  EXPECT_NE(run.err.find("box caption: Pelmora\nbox icon: information\nbox text:\n"
                         "Usage: Pelmora [options]\n\n  options --\n  -h      : Display usage\n"
                         "  +e      : Enable special functions\n\nbox end\n"),
            std::string::npos)
      << run.err;
  // The link is the sole entry, so a settings file written beside it would show here.
  EXPECT_EQ(dir.listing(), "pelmorae\n");
}

}  // namespace
