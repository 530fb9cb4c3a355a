#include "Profile.h"

#include "GuiTempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

namespace {

const char kSample[] =
    "; settings of the window\r\n"
    "[MainFrm]\r\n"
    "Save=1\r\n"
    "Setup=260abc\r\n"
    "Show=-1\r\n"
    "\r\n"
    "[Unknown]\r\n"
    "Keep = me ; as is\r\n"
    "\r\n"
    "[COLOR]\r\n"
    "Color00=0, 128 ,255\r\n"
    "[MainView]\r\n"
    "PathIni=C:\\sim\\zrs.ini\r\n"
    "Key =  text  \r\n"
    "Quoted=\"a b\"\r\n"
    "Single='c d'\r\n"
    "Empty=\r\n";

TEST(Profile, ReadsValuesAsTheyStand) {
  GuiTempDir dir;
  const std::string f = dir.write("p.ini", kSample);
  struct Case {
    const char* section;
    const char* key;
    const char* want;
  } cases[] = {
      {"MainView", "PathIni", "C:\\sim\\zrs.ini"},  // backslashes and commas kept
      {"color", "color00", "0, 128 ,255"},          // names match without regard to case
      {"MAINVIEW", "Key", "text"},                   // trimmed
      {"MainView", "Quoted", "a b"},                 // one pair of quotes removed
      {"MainView", "Single", "c d"},
      {"MainView", "Empty", ""},
      {"Unknown", "Keep", "me ; as is"},
      {"MainView", "Missing", "dflt"},
      {"Nowhere", "Save", "dflt"},
      {"MainFrm", "PathIni", "dflt"},  // keys of another section are not found
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProfileGetString(f, c.section, c.key, "dflt"), c.want) << c.section << "/" << c.key;
  }
  EXPECT_EQ(ProfileGetString(dir.file("none.ini"), "MainView", "PathIni", "dflt"), "dflt");
  // A directory in the file's place: defaults, and no write.
  EXPECT_EQ(ProfileGetInt(dir.path(), "MainFrm", "Save", 7), 7);
  EXPECT_EQ(ProfileWriteInt(dir.path(), "MainFrm", "Save", 1), -1);
}

TEST(Profile, ReadsIntegersUpToTheFirstOtherCharacter) {
  GuiTempDir dir;
  const std::string f = dir.write("p.ini",
                                  std::string(kSample) +
                                      "[Num]\nA=abc\nB=+5\nC=99999999999\nD=-99999999999\nE=12 34\n");
  EXPECT_EQ(ProfileGetInt(f, "MainFrm", "Setup", 7), 260);
  EXPECT_EQ(ProfileGetInt(f, "MainFrm", "Show", 7), -1);
  EXPECT_EQ(ProfileGetInt(f, "mainfrm", "save", 7), 1);
  EXPECT_EQ(ProfileGetInt(f, "MainView", "Empty", 7), 7);
  EXPECT_EQ(ProfileGetInt(f, "MainFrm", "Missing", 7), 7);
  EXPECT_EQ(ProfileGetInt(f, "Num", "A", 7), 0);
  EXPECT_EQ(ProfileGetInt(f, "Num", "B", 7), 0);
  EXPECT_EQ(ProfileGetInt(f, "Num", "C", 7), 2147483647);
  EXPECT_EQ(ProfileGetInt(f, "Num", "D", 7), -2147483647 - 1);
  EXPECT_EQ(ProfileGetInt(f, "Num", "E", 7), 12);
}

TEST(Profile, TrailBytesAreNotFolded) {
  // 0x83 0x41 and 0x83 0x61 are two different katakana; folding their trail
  // bytes as letters would take one for the other.
  GuiTempDir dir;
  const std::string f = dir.write("p.ini", "[S]\n\x83\x61=small\n\x83\x41=big\n");
  EXPECT_EQ(ProfileGetString(f, "S", "\x83\x41", ""), "big");
  EXPECT_EQ(ProfileGetString(f, "s", "\x83\x61", ""), "small");
}

TEST(Profile, WriteReplacesOnlyTheKeysLine) {
  GuiTempDir dir;
  const std::string f = dir.write("p.ini", kSample);
  ASSERT_EQ(ProfileWriteInt(f, "mainfrm", "SETUP", 5), 0);
  std::string want = kSample;
  want.replace(want.find("Setup=260abc"), 12, "SETUP=5");
  EXPECT_EQ(GuiTempDir::read(f), want);
  EXPECT_EQ(ProfileGetInt(f, "MainFrm", "Setup", 0), 5);
}

TEST(Profile, WriteAddsKeysAndSections) {
  GuiTempDir dir;
  // A key missing from its section goes after the section's last line; the
  // file's CR LF is kept for the new line.
  const std::string f = dir.write("p.ini", kSample);
  ASSERT_EQ(ProfileWriteString(f, "Unknown", "New", "x, y"), 0);
  std::string want = kSample;
  want.insert(want.find("Keep = me ; as is\r\n") + 19, "New=x, y\r\n");
  EXPECT_EQ(GuiTempDir::read(f), want);

  // A missing section goes at the end, after a line break the file lacked.
  const std::string g = dir.write("q.ini", "[A]\nx=1");
  ASSERT_EQ(ProfileWriteString(g, "B", "y", "2"), 0);
  EXPECT_EQ(GuiTempDir::read(g), "[A]\nx=1\n[B]\ny=2\n");
  ASSERT_EQ(ProfileWriteString(g, "A", "z", "3"), 0);
  EXPECT_EQ(GuiTempDir::read(g), "[A]\nx=1\nz=3\n[B]\ny=2\n");

  // A missing file and its missing directory are made.
  const std::string h = dir.file("sub/dir/new.ini");
  ASSERT_EQ(ProfileWriteString(h, "MainFrm", "Pos", "1, 2, 3, 4"), 0);
  EXPECT_EQ(GuiTempDir::read(h), "[MainFrm]\nPos=1, 2, 3, 4\n");
  EXPECT_EQ(ProfileGetString(h, "MainFrm", "Pos", ""), "1, 2, 3, 4");
}

TEST(Profile, RefusedWritesChangeNothing) {
  GuiTempDir dir;
  const std::string f = dir.write("p.ini", kSample);
  EXPECT_EQ(ProfileWriteString(f, "MainFrm", "Save", "1\r\nInjected=1"), -1);
  EXPECT_EQ(ProfileWriteString(f, "Main]Frm", "Save", "1"), -1);
  EXPECT_EQ(ProfileWriteString(f, "MainFrm", "Sa=ve", "1"), -1);
  EXPECT_EQ(ProfileWriteString(f, "MainFrm", "", "1"), -1);
  EXPECT_EQ(GuiTempDir::read(f), kSample);
}

TEST(Profile, FailedWriteLeavesTheOldFileWhole) {
  GuiTempDir dir;
  const std::string f = dir.write("p.ini", kSample);
  // A file-size limit below the new contents makes the write fail part-way,
  // for the superuser too.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int rc = ProfileWriteInt(f, "MainFrm", "Setup", 1);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(GuiTempDir::read(f), kSample);
  EXPECT_EQ(dir.listing(), "p.ini\n");  // no file left beside it
}

TEST(Profile, WriteThroughALinkKeepsTheLink) {
  GuiTempDir dir;
  const std::string real = dir.write("real.ini", "[A]\nx=1\n");
  const std::string link = dir.file("link.ini");
  std::filesystem::create_symlink(real, link);
  ASSERT_EQ(ProfileWriteInt(link, "A", "x", 2), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(GuiTempDir::read(real), "[A]\nx=2\n");
}

TEST(Profile, AppUsesItsFileAndTheLastAppIsCurrent) {
  GuiTempDir dir;
  ProfileApp outer;
  EXPECT_EQ(ProfileApp::Current(), &outer);
  {
    ProfileApp app;
    EXPECT_EQ(ProfileApp::Current(), &app);
    EXPECT_EQ(app.WriteProfileString("A", "k", "v"), 0);  // no file named yet
    app.SetProfileFile(dir.file("app.ini"));
    EXPECT_EQ(app.WriteProfileString("A", "k", "v"), 1);
    EXPECT_EQ(app.WriteProfileInt("A", "n", -3), 1);
    EXPECT_EQ(app.GetProfileString("a", "K", ""), "v");
    EXPECT_EQ(app.GetProfileInt("a", "N", 0), -3);
  }
  EXPECT_EQ(ProfileApp::Current(), &outer);
}

}  // namespace
