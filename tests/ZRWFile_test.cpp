/*
 * Checks the file functions: stream wrappers, copying, making directory chains, removal by
 * pattern, file times and the test for write access. The tests create their input with the
 * fixture's write(), call one function, and then look at the disk through read(), tree() or stat,
 * because the result code alone does not show what was left behind. Large offsets and times past
 * 2038 are used so that a value narrowed to 32 bits would be noticed.
 */
#include "ZRWFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

class ZRWFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Makes missing parent directories, so a name such as "walk/sub/c.trc" needs no setup. An
  // existing file is replaced, and the full path is returned for direct use in a call.
  std::string write(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return path(name);
  }
  // Binary mode keeps the comparison byte for byte. A file that cannot be opened reads as an empty
  // string, the same as an empty file.
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Every path below root, relative to it (links are listed, not followed).
  static std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path().lexically_relative(root).string());
    return out;
  }

  // dir_ below is initialized from this member, so the order of the two matters.
  const TempDir tmp_{"zrwfile"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(ZRWFileTest, OpenModesAndCloseOnExec) {
  write("f.txt", "line one\nline two\n");
  struct Case {
    const char* mode;
    bool opens;
  };
  // None of the modes that open truncates the file, so "line one" is still there for the read
  // further down. A mode such as "w" in this table would break that. A "t" is accepted after an
  // access mode but does not open anything alone.
  const Case cases[] = {
      {"r", true},   {"rt", true},       {"rb", true},  {"r+t", true}, {"rtN", true},
      {"r,ccs=UTF-8", true}, {"a+t", true}, {"t", false}, {"", false},  {nullptr, false},
  };
  for (const Case& c : cases) {
    std::FILE* f = ZRWFileOpen(path("f.txt").c_str(), c.mode);
    EXPECT_EQ(f != nullptr, c.opens) << (c.mode ? c.mode : "(null)");
    if (f == nullptr) continue;
    // No mode in the table asks for close-on-exec, so the flag must have been set by the open
    // function.
    EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0) << c.mode;
    EXPECT_EQ(ZRWFileClose(f), 0);
  }
  EXPECT_EQ(ZRWFileOpen(path("missing").c_str(), "r"), nullptr);
  EXPECT_EQ(ZRWFileClose(nullptr), EOF);

  // Opened without O_CLOEXEC on purpose: the flag found below can then only come from
  // ZRWFileOpenFd.
  const int fd = open(path("f.txt").c_str(), O_RDONLY);
  std::FILE* f = ZRWFileOpenFd(fd, "rt");
  ASSERT_NE(f, nullptr);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  char line[64];
  EXPECT_STREQ(ZRWFileGets(line, sizeof line, f), "line one\n");
  // The old stream is given up here, so f has to take the returned pointer before it is used
  // again.
  f = ZRWFileReopen(path("f.txt").c_str(), "r", f);
  ASSERT_NE(f, nullptr);
  EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(ZRWFileClose(f), 0);
}

TEST_F(ZRWFileTest, StreamWrappersPassLargeOffsets) {
  std::FILE* f = ZRWFileOpen(path("big").c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  constexpr int64_t kBeyond4GiB = (int64_t{5} << 30) + 3;  // sparse
  EXPECT_EQ(ZRWFileSeek(f, kBeyond4GiB, SEEK_SET), 0);
  EXPECT_EQ(ZRWFileTell(f), kBeyond4GiB);
  EXPECT_EQ(ZRWFileWrite("abc", 1, 3, f), 3u);
  EXPECT_GE(ZRWFilePuts("de", f), 0);
  EXPECT_EQ(ZRWFileFlush(f), 0);
  // The three bytes "abc" and the two of "de" end the file, so five back from the end is the "a".
  EXPECT_EQ(ZRWFileSeek(f, -5, SEEK_END), 0);
  char buffer[8] = {};
  // Eight bytes are asked for and five are left. The zero-filled rest of the buffer ends the
  // string for the comparison below.
  EXPECT_EQ(ZRWFileRead(buffer, 1, sizeof buffer, f), 5u);
  EXPECT_STREQ(buffer, "abcde");
  EXPECT_EQ(ZRWFileClose(f), 0);
  EXPECT_EQ(ZRWFileTell(nullptr), -1);
  EXPECT_EQ(ZRWFileSeek(nullptr, 0, SEEK_SET), -1);
}

TEST_F(ZRWFileTest, CopyLeavesExactlyTheSourceBytes) {
  std::string content;
  // Grows to at least 3 MiB and 7 bytes, so even a 1 MiB buffer needs several rounds and a partly
  // filled last one. The running numbers make a lost or repeated block show up in the comparison.
  for (int i = 0; content.size() < (3u << 20) + 7; ++i) content += std::to_string(i) + '\n';
  const std::string source = write("src.bin", content);
  struct Case {
    int32_t flags;
    const char* name;
  };
  // The default buffer, a 1 MiB buffer, and onto a longer existing file.
  const Case cases[] = {{0, "dst0.bin"}, {0x100, "dst1.bin"}, {0, "longer.bin"}};
  // The added tail must be gone after the copy; overwriting the front alone would leave it in
  // place.
  write("longer.bin", content + "some more bytes after it");
  for (const Case& c : cases) {
    EXPECT_EQ(ZRWFileCopy(c.flags, source.c_str(), path(c.name).c_str(), nullptr), 0) << c.name;
    EXPECT_EQ(read(path(c.name)), content) << c.name;
  }
  struct stat status {};
  ASSERT_EQ(stat(path("dst0.bin").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u) << "a new destination is the owner's";
}

TEST_F(ZRWFileTest, CopyMakesTheDirectoryChainAndKeepsTheTime) {
  const std::string source = write("src.txt", "text");
  const std::string base = path("base");
  fs::create_directory(base);
  constexpr int64_t k2040 = 2208988800;  // past 2038
  ASSERT_EQ(ZRWFileTime(kZRWFileTimeSet, source.c_str(), k2040), k2040);

  const std::string destination = base + "/a/b/c/dst.txt";
  // base exists, while a, b and c below it are made on the way.
  EXPECT_EQ(ZRWFileCopy(kZRWFileCopyKeepTime, source.c_str(), destination.c_str(), base.c_str()), 0);
  EXPECT_EQ(read(destination), "text");
  EXPECT_EQ(ZRWFileTime(0, destination.c_str(), 0), k2040);

  // Here x is the one missing level. In the next case both y and z are missing, and the copy fails
  // with -5 as its destination cannot be created.
  EXPECT_EQ(ZRWFileCopy(0, source.c_str(), (base + "/x/dst.txt").c_str(), nullptr), 0)
      << "without a base the destination's directory itself is made";
  EXPECT_EQ(ZRWFileCopy(0, source.c_str(), (base + "/y/z/dst.txt").c_str(), nullptr), -5)
      << "without a base the chain above it is not";
}

TEST_F(ZRWFileTest, CopyFailures) {
  const std::string source = write("src.txt", "precious");
  fs::create_directory(path("dir"));
  struct Case {
    std::string from;
    std::string to;
    int result;
  };
  // The results tell the stages apart: -2 for a missing source, -3 for a directory as source, -4
  // for a failed read and -5 for a destination that cannot be used. On Linux /proc/self/mem passes
  // as a regular file, but its first read, at the unmapped address 0, fails.
  const Case cases[] = {
      {path("missing"), path("out1"), -2},
      {path("dir"), path("out2"), -3},
      // A regular file whose reading fails: never reported as copied.
      {"/proc/self/mem", path("out3"), -4},
      {source, path("dir"), -5},
      {source, source, -5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZRWFileCopy(0, c.from.c_str(), c.to.c_str(), nullptr), c.result) << c.from << " -> " << c.to;
  }
  // Truncating the destination before noticing that both paths name one file would have emptied
  // it.
  EXPECT_EQ(read(source), "precious") << "copying a file onto itself loses nothing";
}

TEST_F(ZRWFileTest, MakeDirs) {
  const std::string base = path("b");
  fs::create_directory(base);
  EXPECT_EQ(ZRWFileMakeDirs((base + "/one//two/three").c_str(), base.c_str()), 0);
  EXPECT_TRUE(fs::is_directory(base + "/one/two/three"));
  EXPECT_EQ(ZRWFileMakeDirs((base + "/one/two/three").c_str(), base.c_str()), 0) << "existing: no error";
  // A 0 does not prove that the directory exists: p is missing, so p/q is not made, and the call
  // still gives 0.
  EXPECT_EQ(ZRWFileMakeDirs((base + "/p/q").c_str(), nullptr), 0);
  EXPECT_FALSE(fs::exists(base + "/p")) << "without a base only the path itself";
  EXPECT_EQ(ZRWFileMakeDirs((base + "/p").c_str(), nullptr), 0);
  EXPECT_TRUE(fs::is_directory(base + "/p"));
}

TEST_F(ZRWFileTest, RemoveMatchingNeverFollowsLinks) {
  struct Case {
    int32_t flags;
    const char* pattern;
    int result;
    std::set<std::string> left;
  };
  // With flags 0, a.trc, link.trc, linkdir.trc and the empty directory empty.trc match and go,
  // while full.trc still holds e.trc and counts as the one failure. With kZRWFileRemoveRecurse
  // alone, directories are entered but kept: e.trc goes, and full.trc and empty.trc stay without
  // counting as failures. A null pattern acts like "*".
  const Case cases[] = {
      // A non-empty matching directory cannot be removed: one failure.
      {0, "*.trc", 1, {"b.log", "sub", "sub/c.trc", "sub/d.log", "full.trc", "full.trc/e.trc", "linkdir"}},
      {kZRWFileRemoveEmptyDirs, "*.trc", 1,
       {"b.log", "sub", "sub/c.trc", "sub/d.log", "full.trc", "full.trc/e.trc", "linkdir"}},
      {kZRWFileRemoveRecurse, "*.trc", 0, {"b.log", "sub", "sub/d.log", "full.trc", "empty.trc", "linkdir"}},
      {kZRWFileRemoveRecurse | kZRWFileRemoveEmptyDirs, "*", 0, {}},
      {kZRWFileRemoveRecurse | kZRWFileRemoveEmptyDirs, nullptr, 0, {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::error_code ec;
    // Each case changes the tree, so both directories are built anew. The error_code form keeps a
    // failed removal from throwing.
    fs::remove_all(dir_ / "walk", ec);
    fs::remove_all(dir_ / "outside", ec);
    write("outside/target.trc", "keep");
    write("outside/inner.trc", "keep");
    write("walk/a.trc", "x");
    write("walk/b.log", "x");
    write("walk/sub/c.trc", "x");
    write("walk/sub/d.log", "x");
    write("walk/full.trc/e.trc", "x");
    fs::create_directory(dir_ / "walk/empty.trc");
    // The three links lead out of the walked tree, to a file and to a directory. linkdir.trc
    // matches *.trc and linkdir only "*", so a link is met both as a match and as something that
    // might be entered.
    fs::create_symlink(dir_ / "outside/target.trc", dir_ / "walk/link.trc");
    fs::create_symlink(dir_ / "outside", dir_ / "walk/linkdir");
    fs::create_symlink(dir_ / "outside", dir_ / "walk/linkdir.trc");

    EXPECT_EQ(ZRWFileRemoveMatching(c.flags, path("walk").c_str(), c.pattern), c.result) << i;
    EXPECT_EQ(tree(dir_ / "walk"), c.left) << i;
    EXPECT_EQ(read(path("outside/target.trc")), "keep") << i;
    EXPECT_EQ(read(path("outside/inner.trc")), "keep") << i;
  }
  EXPECT_EQ(ZRWFileRemoveMatching(0, path("missing").c_str(), "*"), -1);
}

TEST_F(ZRWFileTest, FileTimes) {
  const std::string file = write("t.txt", "x");
  struct stat status {};
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  EXPECT_EQ(ZRWFileTime(0, file.c_str(), 0), status.st_mtim.tv_sec);
  EXPECT_EQ(ZRWFileTime(kZRWFileTimeAccess, file.c_str(), 0), status.st_atim.tv_sec);

  constexpr int64_t kMTime = 1000000000;
  constexpr int64_t kATime = 4102444800;  // 2100-01-01
  EXPECT_EQ(ZRWFileTime(kZRWFileTimeSet, file.c_str(), kMTime), kMTime);
  // The two times are far apart, so a call that changed the wrong one, or both, would be caught by
  // the next line.
  EXPECT_EQ(ZRWFileTime(kZRWFileTimeSet | kZRWFileTimeAccess, file.c_str(), kATime), kATime);
  EXPECT_EQ(ZRWFileTime(0, file.c_str(), 0), kMTime) << "setting one time keeps the other";

  const int64_t before = std::time(nullptr);
  // A time of 0 together with the set flag means the current time, so the result has to lie
  // between the two clock readings around the call.
  const int64_t now = ZRWFileTime(kZRWFileTimeSet, file.c_str(), 0);
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::time(nullptr));
  EXPECT_EQ(ZRWFileTime(kZRWFileTimeAccess, file.c_str(), 0), kATime);

  EXPECT_EQ(ZRWFileTime(0, path("missing").c_str(), 0), -2);
  EXPECT_EQ(ZRWFileTime(kZRWFileTimeSet, path("missing").c_str(), 0), -2);
}

TEST_F(ZRWFileTest, Writable) {
  EXPECT_EQ(ZRWFileWritable(dir_.c_str()), 1);
  EXPECT_EQ(ZRWFileWritable(write("w.txt", "x").c_str()), 1);
  EXPECT_EQ(ZRWFileWritable(path("missing").c_str()), 0);
  EXPECT_EQ(ZRWFileWritable(""), 0);
  EXPECT_EQ(ZRWFileWritable(nullptr), 0);
}

}  // namespace
