/*
 * Checks how path parts are joined into fixed-size buffers and how the directories on such a path
 * are made. The joining tests work on strings alone. The directory tests run below a temporary
 * directory and compare the returned text and result with what then exists on disk, since a
 * returned path may name something that was not created.
 */
#include "ZRWDirPath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

TEST(ZRWDirPath, AppendAddsOneSeparatorOnlyWhereNeeded) {
  struct Case {
    const char* base;
    const char* part;
    const char* want;
  };
  const Case cases[] = {
      {"d", "a", "d/a"},       {"d/", "a", "d/a"},     {"d\\", "a", "d\\a"},
      {"d", "/a", "d/a"},      {"d", "\\a", "d\\a"},   {"", "a", "a"},
      {"d", "", "d"},          {"d", nullptr, "d"},    {nullptr, "a", "a"},
      {"/", "a", "/a"},        {"d/e", "f/g", "d/e/f/g"},
      // A trail byte 0x5C of a Shift-JIS character is no separator.
      {"\x95\x5c", "a", "\x95\x5c/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    char out[kZRWDirPathSize];
    EXPECT_STREQ(ZRWDirPathAppend(out, sizeof out, c.base, c.part), c.want);
  }
}

TEST(ZRWDirPath, ResultsAreBoundedAndMayReuseTheDestination) {
  char small[8];
  // Eight bytes hold seven characters and the terminator: "abcd", the separator and "ef" fill
  // them, so "gh" is cut.
  EXPECT_STREQ(ZRWDirPathAppend(small, sizeof small, "abcd", "efgh"), "abcd/ef");
  char out[kZRWDirPathSize] = "base";
  EXPECT_STREQ(ZRWDirPathAppend(out, sizeof out, out, "x"), "base/x");
  // The base is again the destination itself, still holding "base/x" from the call above. The
  // empty part adds no second separator, and the nullptr ends the argument list.
  EXPECT_STREQ(ZRWDirPathJoin(out, sizeof out, out, "y", "", "z.trc", nullptr), "base/x/y/z.trc");
  EXPECT_STREQ(ZRWDirPathJoin(out, sizeof out, "only", nullptr), "only");
  char tiny[6];
  // "ab/cd" and its terminator fill all six bytes, so nothing of "/ef" is written.
  EXPECT_STREQ(ZRWDirPathJoin(tiny, sizeof tiny, "ab", "cd", "ef", nullptr), "ab/cd");
}

class ZRWDirPathMakeTest : public ::testing::Test {
 protected:
  // Must stay ahead of dir_, which is initialized from it.
  const TempDir tmp_{"zrwdirpath"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(ZRWDirPathMakeTest, MakeDirCreatesOneLevel) {
  char out[kZRWDirPathSize];
  EXPECT_EQ(ZRWDirPathMakeDir(dir_.c_str(), "sub", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), (dir_ / "sub").string());
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
  EXPECT_EQ(ZRWDirPathMakeDir(dir_.c_str(), "sub", out, sizeof out), -1);  // exists
  EXPECT_EQ(ZRWDirPathMakeDir(dir_.c_str(), "no/such", out, sizeof out), -1);
}

TEST_F(ZRWDirPathMakeTest, MakeJoinCreatesEveryDirectoryButTheLastPart) {
  // top does not exist yet, so the call has to make the base as well as a and b.
  const fs::path base = dir_ / "top";
  char out[kZRWDirPathSize];
  EXPECT_EQ(std::string(ZRWDirPathMakeJoin(out, sizeof out, base.c_str(), "a", "b", "file.trc", nullptr)),
            (base / "a" / "b" / "file.trc").string());
  EXPECT_TRUE(fs::is_directory(base / "a" / "b"));
  EXPECT_FALSE(fs::exists(base / "a" / "b" / "file.trc"));
  // Existing directories are no failure; without parts nothing is created.
  EXPECT_EQ(std::string(ZRWDirPathMakeJoin(out, sizeof out, base.c_str(), "a", "c", nullptr)),
            (base / "a" / "c").string());
  EXPECT_FALSE(fs::exists(base / "a" / "c"));
  const fs::path none = dir_ / "none";
  EXPECT_EQ(std::string(ZRWDirPathMakeJoin(out, sizeof out, none.c_str(), nullptr)), none.string());
  EXPECT_FALSE(fs::exists(none));
  EXPECT_EQ(ZRWDirPathReserved(), 0);
}

}  // namespace
