/*
 * Tests the ini reader and writer against real files in a temporary directory. The fixture writes
 * the exact bytes of an ini file, the library reads or changes it, and the test compares the
 * entries delivered or the text left on disk. Reading follows one order: open a reader, set its
 * flags, take entries until kZRWIniEnd, close. Put tests also list the directory, so that a
 * leftover work file fails them. The later tests cover failed writes, a reader held open across a
 * write, concurrent writers and the numbered handles.
 */
#include "ZRWIni.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <vector>
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

// The defaulted comparison covers section, key and value, so one EXPECT_EQ on two vectors checks
// content, order and count together.
struct Entry {
  std::string section;
  std::string key;
  std::string value;
  bool operator==(const Entry&) const = default;
};

// GoogleTest finds this operator through the namespace of Entry and uses it to print entries in a
// failed comparison. Moved to another namespace it would no longer be found, and failures would
// show raw bytes.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "[" << e.section << "] " << e.key << "=" << e.value;
}

class ZRWIniTest : public ::testing::Test {
 protected:
  // Binary mode keeps CR LF and a missing final newline exactly as given. The stream is a
  // temporary that closes at the end of its statement, so the text is on disk before the path is
  // returned. An existing file of that name is overwritten.
  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // Reads in binary so that line ends are compared as stored. A file that cannot be opened gives
  // an empty string, not a failure.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Names in the temporary directory (a work file left behind would show).
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to make them comparable
    // with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every entry a reader delivers, and checks that it then stays at its end.
  static std::vector<Entry> readAll(const std::string& path, const char* section, int32_t flags) {
    ZRWIniReader reader;
    // EXPECT is used throughout because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_EQ(ZRWIniOpen(&reader, path.c_str(), section), 0);
    EXPECT_EQ(reader.flags, kZRWIniWithDefault) << "opening sets DEFAULT's flag";
    // Must come after opening, which sets the flags itself. Passing 0 here is what switches
    // DEFAULT off.
    ZRWIniSetFlags(&reader, flags);
    std::vector<Entry> out;
    // Buffers of the library's own limits, so that names and values arrive uncut.
    char s[kZRWIniNameSize];
    char k[kZRWIniLineSize];
    char v[kZRWIniLineSize];
    int r = 0;
    while ((r = ZRWIniNextEntry(&reader, s, sizeof s, k, sizeof k, v, sizeof v)) == 0) out.push_back({s, k, v});
    EXPECT_EQ(r, kZRWIniEnd);
    EXPECT_EQ(ZRWIniNextEntry(&reader, s, sizeof s, k, sizeof k, v, sizeof v), kZRWIniEnd) << "stays at the end";
    EXPECT_EQ(ZRWIniClose(&reader), 0);
    EXPECT_EQ(reader.file, nullptr);
    return out;
  }

  // Declared before dir_, which is initialised from it; members are built in the order of
  // declaration.
  const TempDir tmp_{"zrwini"};
  const fs::path dir_ = tmp_.path();
};

// Section names match without regard to case and are delivered in upper case: "[common]" comes out
// as COMMON, and asking for "a" finds [A]. TOP stands before any header and is delivered in none
// of the cases. A section that does not exist is no error; the reader just ends after what the
// flags let through.
TEST_F(ZRWIniTest, SectionsAndFlagsDecideWhatIsDelivered) {
  const std::string defaultFirst = write("a.ini",
                                         "TOP = before any section\n"
                                         "[DEFAULT]\nD1 = d\nX = from-default\n"
                                         "[common]\nC1 = c\n"
                                         "[A]\nA1 = a\nX = from-a\n"
                                         "[B]\nB1 = b\n");
  const std::string defaultAfter = write("b.ini", "[A]\nA1 = a\n[DEFAULT]\nD1 = d\n");
  // The path is a pointer to one of the two strings above, which must outlive the table. The
  // wanted entries are listed in file order.
  struct Case {
    const std::string* path;
    const char* section;
    int32_t flags;
    std::vector<Entry> want;
  };
  const Case cases[] = {
      // DEFAULT's entries, then A's, then the end at the header of B.
      {&defaultFirst, "A", kZRWIniWithDefault,
       {{"DEFAULT", "D1", "d"}, {"DEFAULT", "X", "from-default"}, {"A", "A1", "a"}, {"A", "X", "from-a"}}},
      {&defaultFirst, "a", kZRWIniWithDefault | kZRWIniWithCommon,
       {{"DEFAULT", "D1", "d"}, {"DEFAULT", "X", "from-default"}, {"COMMON", "C1", "c"}, {"A", "A1", "a"},
        {"A", "X", "from-a"}}},
      {&defaultFirst, "A", 0, {{"A", "A1", "a"}, {"A", "X", "from-a"}}},
      {&defaultFirst, "B", kZRWIniWithCommon, {{"COMMON", "C1", "c"}, {"B", "B1", "b"}}},
      {&defaultFirst, "NONE", kZRWIniWithDefault, {{"DEFAULT", "D1", "d"}, {"DEFAULT", "X", "from-default"}}},
      // No section wanted: every section, DEFAULT and COMMON only by their flags.
      {&defaultFirst, nullptr, 0, {{"A", "A1", "a"}, {"A", "X", "from-a"}, {"B", "B1", "b"}}},
      {&defaultFirst, "", kZRWIniWithDefault,
       {{"DEFAULT", "D1", "d"}, {"DEFAULT", "X", "from-default"}, {"A", "A1", "a"}, {"A", "X", "from-a"},
        {"B", "B1", "b"}}},
      // A DEFAULT after the wanted section is never reached.
      {&defaultAfter, "A", kZRWIniWithDefault, {{"A", "A1", "a"}}},
      {&defaultAfter, "DEFAULT", kZRWIniWithDefault, {{"DEFAULT", "D1", "d"}}},
  };
  for (const Case& c : cases) {
    // The section may be null here, and streaming a null char pointer is undefined, so it is
    // replaced by a word.
    EXPECT_EQ(readAll(*c.path, c.section, c.flags), c.want)
        << (c.section ? c.section : "(null)") << " flags " << c.flags;
  }
}

TEST_F(ZRWIniTest, LineSyntax) {
  // Set before the second read below, which expands the variable. The setting stays in the process
  // after the test.
  setenv("ZRWINI_TEST_DIR", "/var/x", 1);
  // Escapes count twice, once for C++ and once for the ini syntax: the source text D:\\\\log is
  // D:\\log in the file and D:\log when read. In the same way JOIN is a line ending in one
  // backslash, continued by "cd".
  const std::string path = write("s.ini",
                                 "[S]\r\n"
                                 "# HASH = 1\n"
                                 "  ; SEMI = 1\n"
                                 "\t' APOS = 1\n"
                                 "  // SLASH = 1\n"
                                 " /* STAR = 1\n"
                                 "   \n"
                                 "= no key\n"
                                 "KeyOnly\n"
                                 "lower = MixedCase trailing comment\r\n"
                                 "Q = \"two words\" comment\n"
                                 "B = D:\\\\log\n"
                                 "E = \"a\\\"b\"\n"
                                 "JOIN = ab\\\ncd\n"
                                 "SPACED KEY = v\n"
                                 "ENV = $(ZRWINI_TEST_DIR)/t\n"
                                 "[T] ; a header with a comment\n"
                                 "T1 = t\n"
                                 "[broken\n"
                                 "HIDDEN = 1\n"
                                 "[U]\n"
                                 "U1 = u\n");
  // An unquoted value ends at the first blank, so "MixedCase trailing comment" gives MixedCase.
  // Blanks inside a key are dropped and keys are raised to upper case, while values keep their
  // case. A key without "=" is delivered with an empty value, but "= no key" is skipped. The
  // unclosed header "[broken" ends section T, and HIDDEN is lost until [U] starts a new section.
  const std::vector<Entry> want = {
      {"S", "KEYONLY", ""},
      {"S", "LOWER", "MixedCase"},
      {"S", "Q", "two words"},
      {"S", "B", "D:\\log"},
      {"S", "E", "a\"b"},
      {"S", "JOIN", "abcd"},
      {"S", "SPACEDKEY", "v"},
      {"S", "ENV", "$(ZRWINI_TEST_DIR)/t"},
      {"T", "T1", "t"},
      {"U", "U1", "u"},
  };
  EXPECT_EQ(readAll(path, nullptr, 0), want);

  std::vector<Entry> expanded = readAll(path, "S", kZRWIniExpandEnv);
  // Section S has eight entries with ENV as the last, index 7. This stops the test before the
  // index below could run past the end.
  ASSERT_EQ(expanded.size(), 8u);
  EXPECT_EQ(expanded[7].value, "/var/x/t");
}

// Parses one line in place: the key goes to its own buffer and the line is overwritten with the
// rest. The key keeps its case here ("k" stays "k"), unlike the upper-case names that the reader
// delivers.
TEST_F(ZRWIniTest, ParseLine) {
  struct Case {
    const char* line;
    int result;
    const char* key;
    const char* rest;  // value and comment joined by the field separator
  };
  // "v\x01" "c" is split in two literals because a hex escape takes every hex digit after it;
  // written together it would be the single byte 0x1C.
  const Case cases[] = {
      {"K = v c", 0, "K", "v\x01" "c"},
      {"  k=v\r\n", 0, "k", "v"},
      {"KEY", 0, "KEY", ""},
      {"#K = v", -1, "", nullptr},
      {"   'K = v", -1, "", nullptr},
      {"  /*K = v", -1, "", nullptr},
      {" = v", -1, "", nullptr},
      {"", -1, "", nullptr},
  };
  for (const Case& c : cases) {
    // A writable copy, since the parser changes the line it is given.
    char line[kZRWIniLineSize];
    std::snprintf(line, sizeof line, "%s", c.line);
    // Starts with text so that the refused lines, which expect an empty key, prove that the parser
    // clears it.
    char key[64] = "junk";
    EXPECT_EQ(ZRWIniParseLine(line, key, sizeof key), c.result) << c.line;
    EXPECT_STREQ(key, c.key) << c.line;
    // Null marks a refused line, whose remaining content is not checked.
    if (c.rest != nullptr) {
      EXPECT_STREQ(line, c.rest) << c.line;
    }
  }
}

// A buffer of n bytes receives at most n - 1 characters and the terminator: 5 bytes hold "LONG", 4
// hold "LON". Cutting is not an error, and a null value buffer of size 0 skips the value.
TEST_F(ZRWIniTest, NamesAreCutToTheCallersBuffers) {
  const std::string path = write("c.ini", "[LONGSECTION]\nLONGKEY = longvalue\n");
  ZRWIniReader reader;
  ASSERT_EQ(ZRWIniOpen(&reader, path.c_str(), nullptr), 0);
  char s[5];
  char k[4];
  EXPECT_EQ(ZRWIniNextEntry(&reader, s, sizeof s, k, sizeof k, nullptr, 0), 0);
  EXPECT_STREQ(s, "LONG");
  EXPECT_STREQ(k, "LON");
  ZRWIniClose(&reader);
  EXPECT_EQ(ZRWIniNextEntry(&reader, s, sizeof s, k, sizeof k, nullptr, 0), -9) << "closed";
}

// Looks up one key by section and flags. For x in A the candidates in file order are dx from
// DEFAULT, then first, then ax; the last one is returned.
TEST_F(ZRWIniTest, GetValue) {
  const std::string path = write("g.ini",
                                 "[DEFAULT]\nX = dx\nONLYDEF = od\n"
                                 "[COMMON]\nCOM = c\n"
                                 "[a]\nx = first\nX = ax\n");
  struct Case {
    const char* section;
    const char* key;
    int32_t flags;
    int result;
    const char* value;
  };
  const Case cases[] = {
      {"A", "x", kZRWIniWithDefault, 0, "ax"},  // the wanted section's last entry wins
      {"A", "ONLYDEF", kZRWIniWithDefault, 0, "od"},
      {"A", "ONLYDEF", 0, -2, "unchanged"},
      {"A", "COM", kZRWIniWithCommon, 0, "c"},
      {"A", "missing", kZRWIniWithDefault, -2, "unchanged"},
  };
  for (const Case& c : cases) {
    // The preset text shows that a lookup ending in -2 leaves the caller's buffer alone.
    char value[32] = "unchanged";
    EXPECT_EQ(ZRWIniGetValue(path.c_str(), c.section, c.key, value, sizeof value, c.flags), c.result) << c.key;
    EXPECT_STREQ(value, c.value) << c.key;
  }
  char value[32];
  // With the flags argument left out DEFAULT is still searched, so the key is found there although
  // [a] lacks it.
  EXPECT_EQ(ZRWIniGetValue(path.c_str(), "a", "onlydef", value, sizeof value), 0) << "DEFAULT without flags";
  EXPECT_STREQ(value, "od");
  // A file that does not exist gives the same -2 as a missing key, so callers cannot tell the two
  // apart by the result.
  EXPECT_EQ(ZRWIniGetValue((dir_ / "none.ini").c_str(), "A", "X", value, sizeof value), -2);
}

// Compares the whole file byte by byte after one put, then reads the value back. A key already
// present has its line replaced; otherwise an entry is inserted, and the section or file is
// created when it is missing.
TEST_F(ZRWIniTest, PutValueWritesTheExpectedText) {
  struct Case {
    const char* before;  // null: no file
    const char* section;
    const char* key;
    const char* value;
    const char* after;
  };
  // An inserted entry is key, tab, "= ", the quoted value and an empty line. A replaced line
  // instead gets a tab after the closing quote, even when no comment follows, and no empty line.
  // The key is written in the caller's spelling, so X becomes x in the third case, and the new
  // line ends in LF even in a CR LF file.
  const Case cases[] = {
      {nullptr, "Sec", "Key", "v", "\n[Sec]\nKey\t= \"v\"\n\n"},
      // The key is missing in its section: it goes before the next header.
      {"[A]\nX = 1\n[B]\nY = 2\n", "a", "Z", "3", "[A]\nX = 1\nZ\t= \"3\"\n\n[B]\nY = 2\n"},
      // The key is there: its line is replaced, its comment kept, CR LF elsewhere kept.
      {"[A]\r\nX = 1 ; old\r\nY=2\r\n", "A", "x", "new", "[A]\r\nx\t= \"new\"\t; old\nY=2\r\n"},
      // Only the wanted section's key is touched.
      {"[B]\nX = b\n[A]\nX = a\n", "A", "X", "n", "[B]\nX = b\n[A]\nX\t= \"n\"\t\n"},
      // The section is at the end of a file without a final newline.
      {"[A]\nX = 1", "A", "Y", "2", "[A]\nX = 1\nY\t= \"2\"\n\n"},
      // The section is missing.
      {"[B]\nY = 2\n", "A", "X", "1", "[B]\nY = 2\n\n[A]\nX\t= \"1\"\n\n"},
      // Escaped quote and backslash.
      {nullptr, "A", "P", "D:\\a \"b\"", "\n[A]\nP\t= \"D:\\\\a \\\"b\\\"\"\n\n"},
      // Judged in logical lines: "[B]" continues the line before it, so is no header.
      {"[A]\nX = 1 \\\n[B]\n", "A", "Z", "3", "[A]\nX = 1 \\\n[B]\nZ\t= \"3\"\n\n"},
      // A line continued at the end of the file is ended before the entry.
      {"[A]\nX = 1 \\", "A", "Z", "3", "[A]\nX = 1 \\\n\nZ\t= \"3\"\n\n"},
      // A replaced line whose comment ends in a backslash does not swallow the next.
      {"[A]\nX = 1 ;a\\\\\n\n[B]\n", "A", "X", "new", "[A]\nX\t= \"new\"\t;a\\ \n[B]\n"},
  };
  for (const Case& c : cases) {
    const std::string path = (dir_ / "p.ini").string();
    // Every case uses the same name, so the file of the case before has to go first. Removing a
    // file that is not there is no error.
    fs::remove(path);
    if (c.before != nullptr) write("p.ini", c.before);
    EXPECT_EQ(ZRWIniPutValue(path.c_str(), c.section, c.key, c.value), 0) << c.after;
    EXPECT_EQ(read(path), c.after);
    char out[64];
    // Flags 0 keep DEFAULT and COMMON out, so the value can only come from the section it was put
    // into.
    EXPECT_EQ(ZRWIniGetValue(path.c_str(), c.section, c.key, out, sizeof out, 0), 0) << c.after;
    EXPECT_STREQ(out, c.value) << c.after;
    EXPECT_EQ(names(), std::vector<std::string>{"p.ini"}) << "no work file stays";
  }
}

// All values go through the same file, so the first creates the entry and the later ones replace
// the line of the value before. That also tests replacing lines that hold quotes, backslashes and
// comment signs.
TEST_F(ZRWIniTest, PutThenReadBackGivesTheValueWritten) {
  const std::string path = (dir_ / "r.ini").string();
  // $(HOME) comes back literally because the read below does not pass kZRWIniExpandEnv.
  const char* const values[] = {
      "plain", "", "two words", "a\"b", "\"", "\\", "D:\\log", "\\\\server\\share\\", "trailing\\",
      "\\\"", "# not a comment", "a=b;c", "tab\there", "'quoted'",
      "\x95\x5C\x8E\xA6",  // Shift-JIS characters whose trail byte is a backslash
      "$(HOME)",
  };
  for (const char* v : values) {
    ASSERT_EQ(ZRWIniPutValue(path.c_str(), "Sec", "Key", v), 0) << v;
    // A second key is put after the first. If a trailing backslash or an open quote spilled into
    // the next line, reading Other back would fail.
    ASSERT_EQ(ZRWIniPutValue(path.c_str(), "Sec", "Other", "o"), 0) << v;
    char out[256];
    EXPECT_EQ(ZRWIniGetValue(path.c_str(), "SEC", "key", out, sizeof out, 0), 0) << v;
    EXPECT_STREQ(out, v);
    EXPECT_EQ(ZRWIniGetValue(path.c_str(), "SEC", "OTHER", out, sizeof out, 0), 0) << v;
    EXPECT_STREQ(out, "o");
  }
}

// Each refused argument gives -22 and leaves the file as it was.
TEST_F(ZRWIniTest, PutRefusesWhatWouldNotReadBack) {
  const std::string original = "[A]\nX = 1\n";
  const std::string path = write("p.ini", original);
  // One limit's worth of characters leaves no room for the key, the quotes or a terminator. The
  // section name below is likewise as long as its whole buffer.
  const std::string longValue(kZRWIniLineSize, 'v');
  const std::string longSection(kZRWIniNameSize, 's');
  // Each text would change meaning when read again. \x01 is the separator that ZRWIniParseLine
  // puts between value and comment, "A B" would be read as AB, "#X" as a comment, "A]B" would
  // close the header early, and a line break in the key would add a header of its own.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"A", "X", "line\nbreak"},   {"A", "X", "cr\r"},         {"A", "X", "sep\x01"},
      {"A", "X", longValue.c_str()}, {"A", "A B", "v"},        {"A", "A=B", "v"},
      {"A", "#X", "v"},            {"A", "[X]", "v"},          {"A", "X\n[B]\nY", "v"},
      {"A]B", "X", "v"},           {"A B", "X", "v"},          {"", "X", "v"},
      {"A", "", "v"},              {nullptr, "X", "v"},        {"A", nullptr, "v"},
      {"A", "X", nullptr},         {longSection.c_str(), "X", "v"},
      // A lone lead byte would take the backslash that escapes the quote.
      {"A", "X", "\x81\""},
  };
  for (const auto& [section, key, value] : cases) {
    EXPECT_EQ(ZRWIniPutValue(path.c_str(), section, key, value), -22)
        << (section ? section : "(null)") << " / " << (key ? key : "(null)");
    EXPECT_EQ(read(path), original);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"p.ini"});
}

TEST_F(ZRWIniTest, FailedPutLeavesTheOriginalWhole) {
  // The work file beside it cannot be made: its name would be too long.
  const std::string longName(250, 'n');
  // 250 bytes stay below the 255 that common Linux file systems allow for a name, so the file
  // itself can be made while a longer name beside it cannot.
  const std::string original = "[A]\nX = keep\n";
  const std::string path = write(longName, original);
  EXPECT_EQ(ZRWIniPutValue(path.c_str(), "A", "X", "new"), -3);
  EXPECT_EQ(read(path), original);
  EXPECT_EQ(names(), std::vector<std::string>{longName});

  // The file cannot be read (a directory): never replaced.
  fs::create_directory(dir_ / "d.ini");
  EXPECT_EQ(ZRWIniPutValue((dir_ / "d.ini").c_str(), "A", "X", "v"), -2);
  EXPECT_TRUE(fs::is_directory(dir_ / "d.ini"));

  // Neither readable nor creatable: its directory is a file.
  EXPECT_EQ(ZRWIniPutValue((dir_ / longName / "x.ini").c_str(), "A", "X", "v"), -1);
  // A missing parent directory gives the same -1; the put does not create directories.
  EXPECT_EQ(ZRWIniPutValue((dir_ / "nodir" / "x.ini").c_str(), "A", "X", "v"), -1);
  EXPECT_EQ(read(path), original);
}

// A put swaps a new file in under the old name and does not write into the old one. Two effects
// are checked: a reader already open keeps the old content, and the new file takes over the
// permissions.
TEST_F(ZRWIniTest, PutReplacesTheFileAsAWhole) {
  const std::string path = write("p.ini", "[A]\nX = old\nY = y\n");
  // Differs from the 0644 that a new file usually gets, so permissions that were not carried over
  // would show.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ZRWIniReader reader;
  ASSERT_EQ(ZRWIniOpen(&reader, path.c_str(), "A"), 0);
  char k[32];
  char v[32];
  // A null section buffer is accepted when the caller does not need the name. After this call the
  // reader stands between X and Y.
  ASSERT_EQ(ZRWIniNextEntry(&reader, nullptr, 0, k, sizeof k, v, sizeof v), 0);
  EXPECT_STREQ(v, "old");

  ASSERT_EQ(ZRWIniPutValue(path.c_str(), "A", "Y", "new"), 0);
  // A reader that was open meanwhile goes on through the whole old file.
  ASSERT_EQ(ZRWIniNextEntry(&reader, nullptr, 0, k, sizeof k, v, sizeof v), 0);
  EXPECT_STREQ(k, "Y");
  EXPECT_STREQ(v, "y");
  ZRWIniClose(&reader);

  EXPECT_EQ(read(path), "[A]\nX = old\nY\t= \"new\"\t\n");
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // The mask drops the file type bits and leaves only the permission bits.
  EXPECT_EQ(status.st_mode & 07777, 0640u) << "permissions kept";
}

// A put rewrites the whole file, so two overlapping puts could start from the same old text and
// the later one would drop the other's entry. All 8 * 10 = 80 keys must survive, which holds only
// if the library runs the puts one after another.
TEST_F(ZRWIniTest, PutsFromSeveralThreadsAreAllKept) {
  const std::string path = (dir_ / "t.ini").string();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The number t is captured by value because the loop goes on changing it. The path can be a
    // reference since all threads are joined before it goes out of scope.
    threads.emplace_back([&path, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string key =
            std::string("K").append(std::to_string(t)).append("_").append(std::to_string(i));
        EXPECT_EQ(ZRWIniPutValue(path.c_str(), "S", key.c_str(), key.c_str()), 0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<Entry> entries = readAll(path, "S", 0);
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // The keys, such as K3_7, contain no lower-case letters, so the reader's upper-casing leaves
  // them equal to their values.
  for (const Entry& e : entries) EXPECT_EQ(e.key, e.value);
  EXPECT_EQ(names(), std::vector<std::string>{"t.ini"});
}

// Handles are numbers from 1 to kZRWIniHandleCount that stand for open readers. They follow the
// same order of calls as a ZRWIniReader.
TEST_F(ZRWIniTest, Handles) {
  const std::string path = write("h.ini", "[A]\nX = 1\n[B]\nY = 2\n");
  const int h = ZRWIniHandleOpen(path.c_str(), "b");
  ASSERT_GE(h, 1);
  ASSERT_LE(h, kZRWIniHandleCount);
  EXPECT_EQ(ZRWIniHandleSetFlags(h, 0), 0);
  char s[kZRWIniNameSize];
  char k[32];
  char v[32];
  EXPECT_EQ(ZRWIniHandleNextEntry(h, s, sizeof s, k, sizeof k, v, sizeof v), 0);
  EXPECT_EQ(Entry({s, k, v}), Entry({"B", "Y", "2"}));
  EXPECT_EQ(ZRWIniHandleNextEntry(h, s, sizeof s, k, sizeof k, v, sizeof v), kZRWIniEnd);
  EXPECT_EQ(ZRWIniHandleClose(h), 0);
  // The handle just closed is as invalid as numbers outside the range; each call answers -9.
  for (const int bad : {h, 0, -1, kZRWIniHandleCount + 1}) {
    EXPECT_EQ(ZRWIniHandleNextEntry(bad, s, sizeof s, k, sizeof k, v, sizeof v), -9) << bad;
    EXPECT_EQ(ZRWIniHandleSetFlags(bad, 0), -9) << bad;
    EXPECT_EQ(ZRWIniHandleClose(bad), -9) << bad;
  }

  EXPECT_EQ(ZRWIniHandleOpen((dir_ / "none.ini").c_str(), "A"), -2);
  std::vector<int> handles;
  for (int i = 0; i < kZRWIniHandleCount; ++i) {
    const int handle = ZRWIniHandleOpen(path.c_str(), "A");
    ASSERT_GE(handle, 1) << "a failed open keeps no slot";
    handles.push_back(handle);
  }
  // With every slot taken one more open is refused with -28. The failed open above came before the
  // loop, so a slot lost there would have stopped the loop early.
  EXPECT_EQ(ZRWIniHandleOpen(path.c_str(), "A"), -28);
  // Frees the slots again, as the table outlives this test.
  for (const int handle : handles) EXPECT_EQ(ZRWIniHandleClose(handle), 0);
}

}  // namespace
