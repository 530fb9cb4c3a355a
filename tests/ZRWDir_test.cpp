/*
 * Checks directory listings filtered by a pattern, through a ZRWDirList owned by the caller and
 * through numbered handles, and also status queries and directory removal. A listing is opened,
 * read name by name while the result is 0, ended by a 1, and closed; reading a list that is closed
 * or failed to open gives -9. The tests build their entries in the fixture's temporary directory,
 * so the expected names are those they created.
 */
#include "ZRWDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

class ZRWDirTest : public ::testing::Test {
 protected:
  // StatAndIsDir relies on the one byte written here when it expects a size of 1.
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }

  // Every name the listing hands out, in listing order.
  static std::vector<std::string> readAll(ZRWDirList& list) {
    std::vector<std::string> names;
    char name[kZRWDirNameSize];
    int r = 0;
    while ((r = ZRWDirRead(&list, name)) == 0) names.emplace_back(name);
    // The loop stops on any result but 0. Only 1 is the regular end, so a listing broken off by an
    // error fails here instead of passing as a short one.
    EXPECT_EQ(r, 1);
    return names;
  }

  // Declared before dir_, because members are initialized in declaration order and dir_ takes its
  // value from this one.
  const TempDir tmp_{"zrwdir"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(ZRWDirTest, ListsOnlyMatchingEntriesNeverDots) {
  for (const char* n : {"th0001t.trc", "th0001t.0001.trc", "th0001t.0002.trc", "other.txt"}) {
    touch(n);
  }
  // A directory whose name matches *.trc is listed like a file: the pattern looks at names, not at
  // types.
  fs::create_directory(dir_ / "sub.trc");

  struct Case {
    const char* pattern;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"*", {"th0001t.trc", "th0001t.0001.trc", "th0001t.0002.trc", "other.txt", "sub.trc"}},
      {"*.trc", {"th0001t.trc", "th0001t.0001.trc", "th0001t.0002.trc", "sub.trc"}},
      {"th0001t.*.trc", {"th0001t.0001.trc", "th0001t.0002.trc"}},
      {"*.tx?", {"other.txt"}},
      {".*", {}},  // "." and ".." match, yet are never handed out
  };
  for (const Case& c : cases) {
    ZRWDirList list;
    ASSERT_EQ(ZRWDirOpen(&list, dir_.c_str(), c.pattern), 0) << c.pattern;
    const std::vector<std::string> names = readAll(list);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.want) << c.pattern;
    // The set above hides a name handed out twice; the count does not.
    EXPECT_EQ(names.size(), c.want.size()) << c.pattern;
    EXPECT_EQ(ZRWDirRead(&list, nullptr), -22);
    char name[kZRWDirNameSize];
    EXPECT_EQ(ZRWDirRead(&list, name), 1) << "stays at the end";
    EXPECT_EQ(ZRWDirClose(&list), 0);
    EXPECT_EQ(ZRWDirRead(&list, name), -9) << "closed";
  }
}

TEST_F(ZRWDirTest, NothingToListFailsToOpen) {
  touch("a.log");
  char name[kZRWDirNameSize];
  ZRWDirList list;
  // A pattern without a match already fails at the open, so a caller does not get an empty listing
  // to read. The failed open also leaves the list in the closed state, which the -9 below shows.
  EXPECT_EQ(ZRWDirOpen(&list, dir_.c_str(), "*.trc"), -1);
  EXPECT_EQ(ZRWDirRead(&list, name), -9);
  EXPECT_EQ(ZRWDirOpen(&list, (dir_ / "missing").c_str(), "*"), -1);
  EXPECT_EQ(ZRWDirRead(&list, name), -9);
  EXPECT_EQ(ZRWDirOpen(&list, dir_.c_str(), nullptr), -1);
  // With its terminator this pattern is one byte longer than a name buffer, so it is refused even
  // though a row of stars would match any name.
  const std::string tooLong(kZRWDirNameSize, '*');
  EXPECT_EQ(ZRWDirOpen(&list, dir_.c_str(), tooLong.c_str()), -1);
  ZRWDirList zero{};
  EXPECT_EQ(ZRWDirRead(&zero, name), -9);

  // An empty directory still holds "." and "..": "*" starts, then ends at once.
  fs::create_directory(dir_ / "empty");
  ASSERT_EQ(ZRWDirOpen(&list, (dir_ / "empty").c_str(), "*"), 0);
  EXPECT_EQ(ZRWDirRead(&list, name), 1);
  ZRWDirClose(&list);
}

TEST_F(ZRWDirTest, EmptyDirectoryMeansTheCurrentOne) {
  touch("here.dat");
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  ZRWDirList list;
  const int opened = ZRWDirOpen(&list, "", "*.dat");
  std::vector<std::string> names;
  if (opened == 0) names = readAll(list);
  ZRWDirClose(&list);
  fs::current_path(old);
  // Asserted only now because a failed ASSERT leaves the test at once. The current directory
  // belongs to the whole process and has to be put back first, or later tests would run in the
  // wrong place.
  ASSERT_EQ(opened, 0);
  EXPECT_EQ(names, std::vector<std::string>{"here.dat"});
}

TEST_F(ZRWDirTest, NameThatDoesNotFitIsNotCut) {
  touch("abcdefgh");
  ZRWDirList list;
  ASSERT_EQ(ZRWDirOpen(&list, dir_.c_str(), "abc*"), 0);
  // Four bytes cannot hold eight characters. The preset "zz" shows that the failing read empties
  // the buffer rather than leaving old text in it.
  char small[4] = "zz";
  EXPECT_EQ(ZRWDirRead(&list, small, sizeof small), -7);
  EXPECT_STREQ(small, "");
  ZRWDirClose(&list);
}

TEST_F(ZRWDirTest, HandleForms) {
  touch("one.trc");
  touch("two.trc");
  const int h = ZRWDirHandleOpen(dir_.c_str(), "*.trc");
  ASSERT_GE(h, 1);
  ASSERT_LE(h, kZRWDirHandleCount);
  std::set<std::string> names;
  char name[kZRWDirNameSize];
  int r = 0;
  while ((r = ZRWDirHandleRead(h, name)) == 0) names.insert(name);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(names, (std::set<std::string>{"one.trc", "two.trc"}));
  EXPECT_EQ(ZRWDirHandleClose(h), 0);
  EXPECT_EQ(ZRWDirHandleClose(h), -9);
  EXPECT_EQ(ZRWDirHandleRead(h, name), -9);
  for (const int bad : {0, -1, kZRWDirHandleCount + 1}) {
    EXPECT_EQ(ZRWDirHandleRead(bad, name), -9);
    EXPECT_EQ(ZRWDirHandleClose(bad), -9);
  }
  // A failed open gives its failure and keeps no handle.
  EXPECT_EQ(ZRWDirHandleOpen(dir_.c_str(), "*.none"), -1);
}

TEST_F(ZRWDirTest, HandleTableFullThenFreesAgain) {
  touch("f");
  std::vector<int> handles;
  int h = 0;
  while ((h = ZRWDirHandleOpen(dir_.c_str(), "f")) > 0) handles.push_back(h);
  EXPECT_EQ(h, -28);
  EXPECT_EQ(handles.size(), static_cast<size_t>(kZRWDirHandleCount));
  // Nothing matches *.none, which gives -1 while a slot is free. With the table full, -28 takes
  // precedence.
  EXPECT_EQ(ZRWDirHandleOpen(dir_.c_str(), "*.none"), -28);
  ASSERT_EQ(ZRWDirHandleClose(handles[10]), 0);
  // The slot just closed is the only free one, so its number has to come back. That also keeps the
  // handles vector correct for the closing loop below.
  EXPECT_EQ(ZRWDirHandleOpen(dir_.c_str(), "f"), handles[10]);
  for (const int each : handles) EXPECT_EQ(ZRWDirHandleClose(each), 0);
}

TEST_F(ZRWDirTest, StatAndIsDir) {
  touch("file");
  fs::create_directory(dir_ / "sub");
  fs::create_directory_symlink(dir_ / "sub", dir_ / "link");
  struct stat status {};
  ASSERT_EQ(ZRWDirStat((dir_ / "file").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_size, 1);
  EXPECT_EQ(ZRWDirStat((dir_ / "missing").c_str(), &status), -1);
  EXPECT_EQ(ZRWDirIsDir((dir_ / "sub").c_str()), 1);
  // This query follows the link to sub and answers for its target, unlike ZRWDirLStat further
  // down.
  EXPECT_EQ(ZRWDirIsDir((dir_ / "link").c_str()), 1);
  EXPECT_EQ(ZRWDirIsDir((dir_ / "file").c_str()), 0);
  EXPECT_EQ(ZRWDirIsDir((dir_ / "missing").c_str()), 0);
  EXPECT_EQ(ZRWDirIsDir(nullptr), 0);
  // The status of the link itself.
  ASSERT_EQ(ZRWDirLStat((dir_ / "link").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  ASSERT_EQ(ZRWDirLStat((dir_ / "sub").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(ZRWDirLStat((dir_ / "missing").c_str(), &status), -1);
}

TEST_F(ZRWDirTest, RemoveOnlyEmptyDirectoriesNeverThroughALink) {
  fs::create_directory(dir_ / "empty");
  fs::create_directory(dir_ / "full");
  touch("full/file");
  fs::create_directory_symlink(dir_ / "empty", dir_ / "link");
  EXPECT_EQ(ZRWDirRemove((dir_ / "full").c_str()), -1);
  // The link leads to an empty directory that could itself be removed, so the refusal is due to
  // the link. The check below confirms that the target is still there.
  EXPECT_EQ(ZRWDirRemove((dir_ / "link").c_str()), -1);
  EXPECT_TRUE(fs::exists(dir_ / "empty"));
  EXPECT_EQ(ZRWDirRemove((dir_ / "empty").c_str()), 0);
  EXPECT_FALSE(fs::exists(dir_ / "empty"));
  EXPECT_EQ(ZRWDirRemove(""), -1);
}

}  // namespace
