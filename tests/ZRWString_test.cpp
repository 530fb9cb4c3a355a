/*
 * Checks byte-string helpers for splitting, trimming, case, bounded copy, paths and environment
 * expansion, with Shift-JIS text in which a trail byte can look like a letter, a backslash or a
 * separator. Most tests are tables of input and expected output run through one loop. Functions
 * that rewrite their argument go through inPlace, which gives them an exactly sized heap copy,
 * while functions that take a size get a buffer with '#' guard bytes behind it. Some path
 * functions return pointers into a ring of 64 shared buffers, and their results last only until
 * the ring comes round.
 */
#include "ZRWString.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Byte strings used below (local code set Shift-JIS):
//   "\x83\x41"  katakana A; its trail byte is 'A'
//   "\x95\x5C"  a kanji whose trail byte is '\\'
//   "\x95\x7C"  a kanji whose trail byte is '|'
//   "\x82\xA0"  hiragana a
namespace {

// Runs an in-place function on a heap copy of exactly the text's size (plus
// extra room), so that a read past the terminator shows under the sanitizer.
std::string inPlace(const std::string& text, const std::function<void(char*)>& f, std::size_t extra = 0) {
  // With extra left at 0 there is no room to grow, so f may only keep or shorten the text.
  auto buf = std::make_unique<char[]>(text.size() + 1 + extra);
  std::memcpy(buf.get(), text.c_str(), text.size() + 1);
  f(buf.get());
  // The return type copies the text up to its terminator before the buffer is freed.
  return buf.get();
}

struct SplitCase {
  std::string in;
  std::string out;  // '|' stands for the separator
};

// Takes the splitter as a function pointer so that the CSV, key-value and token splitters share
// one loop. Each must rewrite its text in place and return the new length in bytes.
void checkSplit(int (*split)(char, char*), const std::vector<SplitCase>& cases) {
  for (const SplitCase& c : cases) {
    // Starts at -1, a value that no expected length has, so a length that was never set is
    // noticed.
    int len = -1;
    const std::string got = inPlace(c.in, [&](char* s) { len = split('|', s); });
    EXPECT_EQ(got, c.out) << "input [" << c.in << "]";
    EXPECT_EQ(len, static_cast<int>(c.out.size())) << "input [" << c.in << "]";
  }
}

}  // namespace

// A doubled quote inside quotes becomes one quote, and a comma inside quotes stays text. Blanks
// around a quoted field are dropped, but those of an unquoted field stay: in the second case " c"
// keeps its space. A quote in the middle of an unquoted field simply vanishes.
TEST(ZRWStringSplit, CSV) {
  checkSplit(ZRWStringSplitCSV, {
      {R"(a,"b,c","d""e")", R"(a|b,c|d"e)"},
      {R"(a, "b" , c)", "a|b| c"},
      {R"(x"y,z)", "xy|z"},
      {"a,,b", "a||b"},
      {"", ""},
      {"\x95\x5C,x", "\x95\x5C|x"},
  });
}

// The result is key, value and rest. "PORT = 5000  ; c" gives "PORT|5000|; c". The second
// separator appears only if something follows the value, even just blanks, so "K = v  " ends in
// one and "K E Y=1" does not. A line without '=' gets no separator at all, which tells a section
// header from a key.
TEST(ZRWStringSplit, KeyValue) {
  checkSplit(ZRWStringSplitKeyValue, {
      {"PORT = 5000  ; c", "PORT|5000|; c"},
      {R"(NAME = "a b")", "NAME|a b|"},
      {R"(NAME = "a b" ; c)", "NAME|a b|; c"},
      {"[SECTION]", "[SECTION]"},
      {"K = v  ", "K|v|"},
      {"K E Y=1", "KEY|1"},
      {R"(K = a\ b  c)", "K|a b|c"},
      {R"(K = a\\b)", R"(K|a\b)"},
      {"K=", "K|"},
      // The trail byte 0x5C is no escape; the character ends the value's text.
      {"K = \x95\x5C x", "K|\x95\x5C|x"},
  });
}

// A run of blanks counts as one separator, and blanks next to a comma merge with it, but two
// commas enclose an empty token. A pair of quotes also makes an empty token, while a line of
// blanks yields none.
TEST(ZRWStringSplit, Tokens) {
  checkSplit(ZRWStringSplitTokens, {
      {"  a  b,,c ", "a|b||c"},
      {R"(a\ b c)", "a b|c"},
      {R"("x y",z)", "x y|z"},
      {"a , b", "a|b"},
      {R"(a "" b)", "a||b"},
      {"\x95\x5C b", "\x95\x5C|b"},
      {"   ", ""},
      {"", ""},
  });
}

// Each call cuts the first field off the line and leaves the rest at the start of the same buffer,
// so calling it repeatedly walks through the line. An empty line returns -1 and an empty field 0,
// which lets such a loop tell the end from a blank field.
TEST(ZRWStringSplit, TakeField) {
  struct Case {
    std::string line;
    std::size_t size;
    int ret;
    std::string out;
    std::string rest;
  };
  // The size includes the terminator: 4 keeps "abc" of "abcdefgh". With size 3 two bytes fit, but
  // the character after 'a' needs both of its bytes, so the field stops at "a".
  const Case cases[] = {
      {"", 16, -1, "", ""},
      {"abc", 16, 3, "abc", ""},
      {"ab|cd|e", 16, 2, "ab", "cd|e"},
      {"|x", 16, 0, "", "x"},
      // A field longer than out is cut; its rest is dropped with it.
      {"abcdefgh|x", 4, 3, "abc", "x"},
      {"a\x82\xA0" "b|x", 3, 1, "a", "x"},
      // A trail byte equal to the separator does not end the field.
      {"\x95\x7C|z", 16, 2, "\x95\x7C", "z"},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    // Four spare bytes filled with '#' lie behind the size passed in; the first of them must still
    // be '#' afterwards.
    std::vector<char> out(c.size + 4, '#');
    const int ret = ZRWStringTakeField('|', line.data(), out.data(), c.size);
    EXPECT_EQ(ret, c.ret) << c.line;
    EXPECT_EQ(std::string(out.data()), c.out) << c.line;
    EXPECT_EQ(std::string(line.c_str()), c.rest) << c.line;
    EXPECT_EQ(out[c.size], '#') << "wrote past out for " << c.line;
  }
}

TEST(ZRWStringSplit, Fixed) {
  struct Case {
    std::string text;
    int ret;
    std::vector<std::string> slots;
  };
  // Three slots of 4 bytes hold 3 characters each. A fourth field is dropped, and a separator at
  // the very end opens no further field, so "a," returns 1 like a plain "a" would.
  const Case cases[] = {
      {"a,b,c,d", 3, {"a", "b", "c"}},
      {"a,,b", 3, {"a", "", "b"}},
      {"abcdef,x", 2, {"abc", "x", ""}},
      {"ab\x82\xA0,x", 2, {"ab", "x", ""}},
      {"a,", 1, {"a", "", ""}},
      {",", 1, {"", "", ""}},
      {"", 0, {"", "", ""}},
  };
  for (const Case& c : cases) {
    char slots[3][4];
    // Filled with 'Z' so that an unused slot reads as empty only if the function itself cleared
    // it.
    std::memset(slots, 'Z', sizeof slots);
    EXPECT_EQ(ZRWStringSplitFixed(',', c.text.c_str(), &slots[0][0], 3, 4), c.ret) << c.text;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(std::string(slots[i]), c.slots[static_cast<std::size_t>(i)]) << c.text;
  }
}

TEST(ZRWStringTrim, TrimAndCut) {
  struct Case {
    const char* name;
    std::function<int(char*)> f;
    std::string in;
    std::string out;
  };
  // CutControl ends the text at the first control character or at the byte limit, whichever comes
  // first. A two-byte character across the limit goes entirely: limit 3 turns the four bytes of
  // "ab" plus one kanji-width character into "ab", and limit 4 keeps them all.
  const Case cases[] = {
      {"TrimCRLF", ZRWStringTrimCRLF, "ab\r\n\r", "ab"},
      {"TrimCRLF", ZRWStringTrimCRLF, "\r\n", ""},
      {"TrimRight", ZRWStringTrimRight, "ab \t ", "ab"},
      {"TrimLeft", ZRWStringTrimLeft, " \tab ", "ab "},
      {"CutControl 10", [](char* s) { return ZRWStringCutControl(s, 10); }, "abc\x05" "def", "abc"},
      {"CutControl 4", [](char* s) { return ZRWStringCutControl(s, 4); }, "abcdef", "abcd"},
      {"CutControl 3", [](char* s) { return ZRWStringCutControl(s, 3); }, "ab\x82\xA0", "ab"},
      {"CutControl 4", [](char* s) { return ZRWStringCutControl(s, 4); }, "ab\x82\xA0", "ab\x82\xA0"},
  };
  for (const Case& c : cases) {
    int len = -1;
    EXPECT_EQ(inPlace(c.in, [&](char* s) { len = c.f(s); }), c.out) << c.name;
    EXPECT_EQ(len, static_cast<int>(c.out.size())) << c.name;
  }
}

TEST(ZRWStringCase, TrailBytesKeepTheirCase) {
  // Lower-casing katakana A (83 41) must not turn it into another character.
  EXPECT_EQ(inPlace("\x83\x41" "BC", [](char* s) { ZRWStringLower(s); }), "\x83\x41" "bc");
  // The trail byte 0x61 equals the letter 'a'. Upper-casing it would give 0x41 and so a different
  // character; only the single-byte letters around it may change.
  EXPECT_EQ(inPlace("a\x82\x61z", [](char* s) { ZRWStringUpper(s); }), "A\x82\x61Z");
  EXPECT_EQ(inPlace("Mixed-1_x", [](char* s) { ZRWStringUpper(s); }), "MIXED-1_X");
}

TEST(ZRWStringCopy, CopyNAndCatNStayInside) {
  struct Case {
    const char* name;
    std::string dst;  // initial destination contents (may be unterminated)
    std::string src;
    std::size_t size;
    std::string out;
  };
  // The size is that of the whole destination, terminator included, for CatN too: "abc" plus
  // "defgh" in 6 bytes gives "abcde". A character that fits only by half is left out, so "ab" plus
  // a two-byte character needs 5 bytes and stays "ab" in 4.
  const Case cases[] = {
      {"CopyN", "", "abcdefghij", 8, "abcdefg"},
      {"CopyN", "", "abc", 8, "abc"},
      {"CopyN", "", "abcde\x82\xA0", 7, "abcde"},
      {"CopyN", "", "abc", 1, ""},
      {"CatN", "abc", "defgh", 6, "abcde"},
      {"CatN", "abc", "d", 6, "abcd"},
      {"CatN", "xyzw", "q", 4, "xyz"},  // destination not terminated within size
      {"CatN", "ab", "\x82\xA0", 4, "ab"},
  };
  for (const Case& c : cases) {
    std::vector<char> buf(c.size + 4, '#');
    std::memcpy(buf.data(), c.dst.data(), c.dst.size());
    // Skipped when the start text fills the size: "xyzw" in 4 bytes stays unterminated. CatN must
    // then find no terminator within its size, stop there and end the text itself, which leaves
    // "xyz".
    if (c.dst.size() < c.size) buf[c.dst.size()] = '\0';
    if (std::string(c.name) == "CopyN") ZRWStringCopyN(buf.data(), c.src.c_str(), c.size);
    else ZRWStringCatN(buf.data(), c.src.c_str(), c.size);
    EXPECT_EQ(std::string(buf.data()), c.out) << c.name << " " << c.src;
    EXPECT_EQ(buf[c.size], '#') << c.name << " wrote past its size";
  }
}

TEST(ZRWStringPath, FileDirAndExtension) {
  struct Case {
    std::string path;
    std::string file;
    std::string dir;
    std::string ext;
    std::string noExt;
  };
  // Only the last dot of the file name starts an extension, and not when it is the name's first
  // character, so ".profile", "." and ".." have none. A dot in a directory, as in "a.b/c", does
  // not count. The directory loses its final separator unless that is the root itself, "/" or
  // "D:/".
  const Case cases[] = {
      {"file", "file", "", "", "file"},
      {"/file", "file", "/", "", "file"},
      {"D:/file", "file", "D:/", "", "file"},
      {"D:file", "file", "D:", "", "file"},
      {"a/b/c", "c", "a/b", "", "c"},
      {"a\\b\\c.txt", "c.txt", "a\\b", "txt", "c"},
      {".profile", ".profile", "", "", ".profile"},
      {"dir/.profile", ".profile", "dir", "", ".profile"},
      {"a.b/c", "c", "a.b", "", "c"},
      {"x.tar.gz", "x.tar.gz", "", "gz", "x.tar"},
      {"a/.", ".", "a", "", "."},
      {"a/..", "..", "a", "", ".."},
      {"a/b/", "", "a/b", "", ""},
      // A trail byte 0x5C is not a separator.
      {"d\x95\x5C" "e/f\x95\x5C.x", "f\x95\x5C.x", "d\x95\x5C" "e", "x", "f\x95\x5C"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(ZRWStringFileName(c.path.c_str())), c.file) << c.path;
    EXPECT_EQ(std::string(ZRWStringBaseName(c.path.c_str())), c.file) << c.path;
    EXPECT_EQ(std::string(ZRWStringDirName(c.path.c_str())), c.dir) << c.path;
    EXPECT_EQ(std::string(ZRWStringExtension(c.path.c_str())), c.ext) << c.path;
    EXPECT_EQ(std::string(ZRWStringNameNoExt(c.path.c_str())), c.noExt) << c.path;
  }
  // Pointers into the argument.
  char path[] = "dir/x.tar.gz";
  // These two return pointers into the argument rather than ring buffers, so they stay valid as
  // long as the argument does: "dir/" is 4 bytes long and "dir/x.tar." is 10.
  EXPECT_EQ(ZRWStringFileName(path), path + 4);
  EXPECT_EQ(ZRWStringExtension(path), path + 10);
}

TEST(ZRWStringPath, RingResultsAreCutToTheirBuffer) {
  // Longer than a ring buffer, so the result must be cut to the buffer size less one byte for the
  // terminator.
  const std::string longName(400, 'n');
  EXPECT_EQ(std::string(ZRWStringNameNoExt(longName.c_str())), std::string(kZRWPathBufSize - 1, 'n'));
  const std::string longDir = std::string(300, 'd') + "/f";
  EXPECT_EQ(std::string(ZRWStringDirName(longDir.c_str())), std::string(kZRWPathBufSize - 1, 'd'));
}

TEST(ZRWStringPath, RingKeepsSixtyFourResults) {
  std::vector<const char*> results;
  for (int i = 0; i < 64; ++i) {
    // The argument is a temporary that dies after the call, so a result that still reads correctly
    // later must have been copied into the ring.
    results.push_back(ZRWStringDirName(std::string("d").append(std::to_string(i)).append("/f").c_str()));
  }
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(std::string(results[static_cast<std::size_t>(i)]), std::string("d").append(std::to_string(i)));
  }
  // The 65th call reuses the buffer of the first.
  EXPECT_EQ(ZRWStringDirName("x/y"), results[0]);
}

TEST(ZRWStringPath, RingIndexAdvancesOncePerCallAcrossThreads) {
  // 8 threads x 64 calls: with the index advanced under the ring's lock,
  // every one of the 64 buffers is handed out exactly 8 times.
  constexpr int kThreads = 8;
  // One list per thread, created before the threads start, so each thread appends to its own and
  // the lists need no lock.
  std::vector<std::vector<const char*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < 64; ++i) seen[static_cast<std::size_t>(t)].push_back(ZRWStringNameNoExt("a/b.c"));
    });
  }
  for (auto& th : threads) th.join();
  std::multiset<const char*> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  const std::set<const char*> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), 64U);
  // 8 * 64 = 512 calls spread over 64 buffers make 8 each. Two threads that got the same index
  // would push one buffer above 8. Only addresses are compared, because the buffers are rewritten
  // all the time.
  for (const char* p : distinct) EXPECT_EQ(all.count(p), static_cast<std::size_t>(kThreads));
}

TEST(ZRWStringPath, Join) {
  char cwd[4096];
  // An empty or null directory stands for the current one, so the expected text has to be built
  // from the real path at run time.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    const char* dir;
    const char* name;
    std::size_t size;
    std::string out;
  };
  // A name that starts with a separator or a drive replaces the directory instead of being added
  // to it. Doubled separators are left as they are, since removing them is the normaliser's work.
  // In the last case 5 bytes hold the first four characters of "a/b/cdef".
  const Case cases[] = {
      {"a/b", "c", 64, "a/b/c"},
      {"a/b/", "c", 64, "a/b//c"},
      {"a", "", 64, "a"},
      {"a", "/abs/x", 64, "/abs/x"},
      {"a", "\\abs", 64, "\\abs"},
      {"a", "D:x", 64, "D:x"},
      {"", "c", 4096, std::string(cwd) + "/c"},
      {nullptr, "c", 4096, std::string(cwd) + "/c"},
      {"a/b", "cdef", 5, "a/b/"},
  };
  for (const Case& c : cases) {
    std::vector<char> out(c.size + 4, '#');
    EXPECT_EQ(ZRWStringPathJoin(out.data(), c.size, c.dir, c.name), out.data());
    EXPECT_EQ(std::string(out.data()), c.out) << (c.dir ? c.dir : "(null)") << " + " << c.name;
    EXPECT_EQ(out[c.size], '#');
  }
}

TEST(ZRWStringPath, Normalize) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A ".." removes the component before it; at a root it has nothing to remove and is dropped, but
  // at the start of a relative path it must stay. So in "a/../../b" the first ".." cancels "a" and
  // the second remains, giving "../b". A "." or ".." at the end leaves the separator before it, as
  // in "/a/b/.." giving "/a/".
  const Case cases[] = {
      {"a//b/./c/../d", "a/b/d"},
      {"/.hidden/x", "/.hidden/x"},
      {"/../a", "/a"},
      {"/./a", "/a"},
      {"/..", "/"},
      {"/./", "/"},
      {"C:\\..\\x", "C:\\x"},
      {"a/b/../c", "a/c"},
      {"a/../c", "c"},
      {"/a/b/..", "/a/"},
      {"a/..", ""},
      {"a/./b/.", "a/b/"},
      {"../a", "../a"},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/a/../..", "/"},
      {"a/b/c/../../d", "a/d"},
      {"x/..y/z", "x/..y/z"},
      // The trail byte 0x5C is not a separator: this is one component.
      {"a/\x95\x5C.", "a/\x95\x5C."},
  };
  for (const Case& c : cases) EXPECT_EQ(inPlace(c.in, [](char* s) { ZRWStringPathNormalize(s); }), c.out) << c.in;
}

// The check that keeps file names given at run time inside the definition
// file's directory: normalised paths, '/' separators.
TEST(ZRWStringPath, Inside) {
  struct Case {
    const char* dir;
    const char* path;
    bool inside;
  };
  // Inside means strictly below: the directory must end at a component boundary, which rules out
  // "defsx", and something must follow it, which rules out "defs/". Letter case counts. The empty
  // directory differs: it accepts itself and any relative path that does not climb out through
  // "..", yet "..x" is an ordinary name. A null on either side gives false.
  const Case cases[] = {
      {"defs", "defs/data.bin", true},
      {"defs", "defs/sub/other.bin", true},
      {"defs", "outside.bin", false},  // "defs/../outside.bin" once normalised
      {"defs", "defsx/a.bin", false},  // a sibling that shares the prefix
      {"defs", "defs", false},
      {"defs", "defs/", false},
      {"defs", "Defs/a.bin", false},
      {"/t/defs", "/t/defs/data.bin", true},
      {"/t/defs", "/t/outside.bin", false},
      {"/t/defs", "/etc/passwd", false},
      {"/t/defs/", "/t/defs/a", true},
      {"/t/defs/", "/t/defs/", false},
      {"/", "/etc/x", true},
      {"/", "/", false},
      // "" is the current directory.
      {"", "a.bin", true},
      {"", "sub/a.bin", true},
      {"", "..x/a.bin", true},
      {"", ".hidden", true},
      {"", "", true},
      {"", "..", false},
      {"", "../a.bin", false},
      {"", "../../a.bin", false},
      {"", "/t/a.bin", false},
      {nullptr, "a.bin", false},
      {"defs", nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZRWStringPathInside(c.dir, c.path), c.inside)
        << (c.dir ? c.dir : "(null)") << " holds " << (c.path ? c.path : "(null)");
  }
}

TEST(ZRWStringPath, RelativeAndSlashes) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    const char* base;
    std::string path;
    std::string out;
  };
  // The base is removed only when it matches whole components, so "/home/ux/y" is left alone by
  // "/home/u". Slash and backslash match each other, but letter case must agree. A path equal to
  // the base becomes empty, and a null base means the current directory.
  const Case cases[] = {
      {"/home/u", "/home/u/x/y", "x/y"},
      {"/home/u/", "\\home\\u\\x", "x"},
      {"/home/u", "/home/ux/y", "/home/ux/y"},
      {"/home/u", "/home/u", ""},
      {"/home/u", "rel/x", "rel/x"},
      {"/home/u", "/Home/U/x", "/Home/U/x"},
      {"/", "/etc/x", "etc/x"},
      {nullptr, std::string(cwd) + "/sub/f", "sub/f"},
  };
  for (const Case& c : cases) {
    char out[256];
    ZRWStringRelativePath(out, sizeof out, c.base, c.path.c_str());
    EXPECT_EQ(std::string(out), c.out) << c.path;
  }
  // Four bytes hold three characters, so "abcdef", left after the root is removed, is cut to
  // "abc".
  char small[4] = "";
  ZRWStringRelativePath(small, sizeof small, "/", "/abcdef");
  EXPECT_STREQ(small, "abc");

  // The last byte is 0x5C but belongs to a two-byte character, so neither direction may touch it.
  EXPECT_EQ(inPlace("a\\b/c\x95\x5C", [](char* s) { ZRWStringToSlash(s); }), "a/b/c\x95\x5C");
  EXPECT_EQ(inPlace("a\\b/c\x95\x5C", [](char* s) { ZRWStringToBackslash(s); }), "a\\b\\c\x95\x5C");
}

TEST(ZRWStringEnv, Expand) {
  ASSERT_EQ(::setenv("PELMORA_T_A", "val", 1), 0);
  ASSERT_EQ(::setenv("PELMORA_T_LONG", std::string(40, 'v').c_str(), 1), 0);
  ::unsetenv("PELMORA_T_UNSET");
  struct Case {
    std::string in;
    std::size_t size;
    std::string out;
  };
  // A variable name of 300 characters is too long to be looked up, so the reference must come out
  // unchanged instead of being cut or replaced by nothing.
  const std::string longName = std::string("$(").append(300, 'N').append(")");
  // An unset variable expands to nothing, while a '$' without a bracket and a reference that is
  // never closed stay as text. Either closing bracket ends either form. In the 24-byte case '<'
  // and 40 letters would need more room, so 23 characters remain: '<' and 22 letters.
  const Case cases[] = {
      {"x$(PELMORA_T_A)y", 64, "xvaly"},
      {"${PELMORA_T_A}/${PELMORA_T_A}", 64, "val/val"},
      {"$(PELMORA_T_A}", 64, "val"},
      {"$(PELMORA_T_UNSET)z", 64, "z"},
      {"a$b $", 64, "a$b $"},
      {"a$(PELMORA_T_A)b$(NOCLOSE", 64, "avalb$(NOCLOSE"},
      {longName, 512, longName},
      // The result is cut to the caller's buffer.
      {"<$(PELMORA_T_LONG)>", 24, std::string("<").append(22, 'v')},
      {"\x95\x7C$(PELMORA_T_A)", 64, "\x95\x7C" "val"},
  };
  for (const Case& c : cases) {
    // The expansion happens in the caller's buffer, so unlike inPlace this one has the full size
    // given in the case, which lets the text grow.
    std::vector<char> buf(c.size + 4, '#');
    std::memcpy(buf.data(), c.in.c_str(), std::min(c.in.size() + 1, c.size));
    EXPECT_EQ(std::string(ZRWStringExpandEnv(buf.data(), c.size)), c.out) << c.in;
    EXPECT_EQ(buf[c.size], '#');
  }
}

TEST(ZRWStringMultibyte, TextEndingInLeadByteIsNotReadPastItsEnd) {
  // Each text ends in a lead byte with nothing after it but the terminator;
  // the heap copies are sized exactly, so an over-read shows under ASan.
  struct Case {
    const char* name;
    std::function<void(char*)> f;
    std::string in;
    std::string out;
  };
  // TakeField writes its field here while its line becomes empty, so the table can only check the
  // line and the field is checked after the loop.
  char field[16];
  // A function that always steps two bytes over a lead byte would jump past the terminator. Each
  // must treat the lone 0x83 as a single byte and keep it. ExpandEnv gets size 4, exactly the
  // three bytes plus the terminator.
  const Case cases[] = {
      {"Upper", [](char* s) { ZRWStringUpper(s); }, "ab\x83", "AB\x83"},
      {"Lower", [](char* s) { ZRWStringLower(s); }, "AB\x83", "ab\x83"},
      {"SplitCSV", [](char* s) { ZRWStringSplitCSV('|', s); }, "a,\x83", "a|\x83"},
      {"SplitKeyValue", [](char* s) { ZRWStringSplitKeyValue('|', s); }, "K=\x83", "K|\x83"},
      {"SplitTokens", [](char* s) { ZRWStringSplitTokens('|', s); }, "a \x83", "a|\x83"},
      {"SplitTokens escape", [](char* s) { ZRWStringSplitTokens('|', s); }, "a\\\x83", "a\x83"},
      {"TakeField", [&](char* s) { ZRWStringTakeField('|', s, field, sizeof field); }, "\x83", ""},
      {"CutControl", [](char* s) { ZRWStringCutControl(s, 100); }, "ab\x83", "ab\x83"},
      {"PathNormalize", [](char* s) { ZRWStringPathNormalize(s); }, "a//\x83", "a/\x83"},
      {"ToSlash", [](char* s) { ZRWStringToSlash(s); }, "a\\\x83", "a/\x83"},
      {"ExpandEnv", [](char* s) { ZRWStringExpandEnv(s, 4); }, "$(\x83", "$(\x83"},
      {"CopyN", [](char* s) { char o[8]; ZRWStringCopyN(o, s, sizeof o); std::strcpy(s, o); }, "ab\x83", "ab\x83"},
  };
  for (const Case& c : cases) EXPECT_EQ(inPlace(c.in, c.f), c.out) << c.name;
  EXPECT_STREQ(field, "\x83");

  const std::string lead = "d/x.\x83";
  // These four functions return a pointer instead of rewriting their argument, so inPlace cannot
  // carry their result and the exact copy is made by hand.
  auto exact = std::make_unique<char[]>(lead.size() + 1);
  std::memcpy(exact.get(), lead.c_str(), lead.size() + 1);
  EXPECT_STREQ(ZRWStringFileName(exact.get()), "x.\x83");
  EXPECT_STREQ(ZRWStringDirName(exact.get()), "d");
  EXPECT_STREQ(ZRWStringExtension(exact.get()), "\x83");
  EXPECT_STREQ(ZRWStringNameNoExt(exact.get()), "x");
}
