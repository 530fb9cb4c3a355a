#include "Startup.h"

#include "GuiTempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(Startup, NameAndOptions) {
  struct Case {
    std::vector<std::string> args;
    int result;
    int english;
    int special;
  } cases[] = {
      {{"/opt/x/pelmorae"}, kStartGoOn, 1, 0},
      {{"/opt/x/PELMORA.exe"}, kStartGoOn, 0, 0},
      {{"pelmoraEWin"}, kStartGoOn, 1, 0},
      {{"Pelmora2"}, kStartGoOn, 0, 0},
      {{"/opt/x/pelmora", "-x"}, kStartGoOn, 0, 0},
      {{"pelmora", "+extra"}, kStartGoOn, 0, 1},
      {{"pelmorae", "+e", "-h"}, kStartUsage, 1, 1},
      {{"pelmora", "-help", "+e"}, kStartUsage, 0, 0},
      {{"/opt/x/Pelmor"}, kStartIllegalName, 0, 0},
      {{"XPelmora"}, kStartIllegalName, 0, 0},
      {{"/opt/pelmorae/sim"}, kStartIllegalName, 0, 0},  // the file name counts, not the directory
      {{"Pelmor\x81\x61"}, kStartIllegalName, 0, 0},       // a lead byte is no letter
      {{"Pelmora\x83\x45"}, kStartGoOn, 0, 0},             // its trail 'E' is no 'E'
      {{"Pelmor", "-h"}, kStartIllegalName, 0, 0},         // the name comes first
  };
  for (const Case& c : cases) {
    const StartupChoice s = StartupDecide(c.args);
    EXPECT_EQ(s.result, c.result) << c.args[0];
    if (c.result == kStartIllegalName) continue;
    EXPECT_EQ(s.english, c.english) << c.args[0];
    if (c.result == kStartGoOn) {
      EXPECT_EQ(s.specialFunc, c.special) << c.args[0];
    }
  }
  EXPECT_EQ(StartupDecide({"/opt/x/pelmorae.bin"}).programTitle, "pelmorae");
}

TEST(Startup, ProgramDirectory) {
  GuiTempDir dir;
  EXPECT_EQ(ProgramDirectory(dir.path() + "/pelmorae"), dir.path());
  EXPECT_EQ(ProgramDirectory(dir.path() + "/./sub/../pelmora"), dir.path());

  // A relative name is taken against the current directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(ProgramDirectory("./bin/pelmora"), std::string(cwd) + "/bin");

  // A bare name is looked for along PATH; an entry that is not executable is
  // passed over.
  const std::string a = dir.file("a");
  const std::string b = dir.file("b");
  std::filesystem::create_directory(a);
  std::filesystem::create_directory(b);
  dir.write("a/pelmorae", "not a program");
  dir.write("b/pelmorae", "#!/bin/sh\n");
  chmod(dir.file("b/pelmorae").c_str(), 0755);
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  setenv("PATH", (dir.file("none") + ":" + a + ":" + b).c_str(), 1);
  EXPECT_EQ(ProgramDirectory("pelmorae"), dir.file("b"));
  // Not found: the running executable's directory.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(ProgramDirectory("pelmora-nowhere"), self);
  setenv("PATH", saved.c_str(), 1);
}

TEST(Startup, SettingsFilePath) {
  GuiTempDir dir;
  EXPECT_EQ(SettingsFilePath(dir.path(), 1), dir.path() + "/PelmoraEWin.ini");
  EXPECT_EQ(SettingsFilePath(dir.path(), 0), dir.path() + "/PelmoraWin.ini");

  // A directory that cannot be written: the user's configuration directory.
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old != nullptr ? old : "";
  setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
  const std::string missing = dir.file("no/such/dir");
  EXPECT_EQ(SettingsFilePath(missing, 0), dir.file("config/pelmora/PelmoraWin.ini"));
  EXPECT_EQ(SettingsFilePath(missing, 1), dir.file("config/pelmora/PelmoraEWin.ini"));
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  const char* home = std::getenv("HOME");
  EXPECT_EQ(SettingsFilePath(missing, 0), std::string(home != nullptr ? home : "") + "/.config/pelmora/PelmoraWin.ini");
  if (old != nullptr) {
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("config")));  // nothing made before a write
}

}  // namespace
