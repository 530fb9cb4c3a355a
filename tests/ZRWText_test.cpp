/*
 * Fixes how texts become numbers, how comma lists are split, how logical lines are read from a
 * file, and how such a line is classified and taken apart. The list and token functions consume
 * their text in place, so the tests pass writable arrays and the order of the calls decides what
 * each one sees. Most tests are tables of input and expected result, which makes the tables the
 * place to look up an edge case.
 */
#include "ZRWText.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

TEST(ZRWTextNumber, IntegerRule) {
  struct Case {
    const char* text;
    int32_t want;
  };
  // A hex letter turns an unsigned number without prefix into hex, so "1E5" is 0x1E5 = 485, not a
  // power of ten. After a minus sign the reading stays decimal and stops at the letter: "-1A" is
  // -1. A blank also ends the number, leading zeros do not mean octal, and 4294967295 wraps to -1
  // in 32 bits.
  const Case cases[] = {
      {"", 0},       {"0x1f", 31},     {"1f", 31},  {"1E5", 485}, {"-12", -12},
      {"12 AB", 12}, {"-1A", -1},      {"x10", 16}, {"X10", 16},  {"0X10", 16},
      {"abc", 0xABC}, {" 7", 7},       {"12.9", 12}, {"0010", 10}, {"4294967295", -1},
      {"zz", 0},     {"x", 0},         {"+5", 5},
  };
  for (const Case& c : cases) EXPECT_EQ(ZRWTextToInt(c.text), c.want) << "[" << c.text << "]";
  EXPECT_EQ(ZRWTextToInt(nullptr), 0);
}

TEST(ZRWTextNumber, DefaultsAndWidths) {
  EXPECT_EQ(ZRWTextToIntDef("", -5), -5);
  // The default stands in when no number is found, which lets a caller tell "zz" from a real 0.
  EXPECT_EQ(ZRWTextToIntDef("zz", -5), -5);
  EXPECT_EQ(ZRWTextToIntDef("3", -5), 3);
  EXPECT_EQ(ZRWTextToInt64("0xFFFFFFFFFFFFFFFF"), -1);
  EXPECT_EQ(ZRWTextToInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ZRWTextToInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ZRWTextToInt64Def("?", INT64_MIN), INT64_MIN);
  // 4294967296 is 2^32, whose low 32 bits are 0. A number was read, so the default 9 is not used.
  EXPECT_EQ(ZRWTextToUIntDef("4294967296", 9), 0U);
  EXPECT_EQ(ZRWTextToUIntDef("-1", 0), 0xFFFFFFFFU);
  EXPECT_EQ(ZRWTextToUIntDef("", 0xFFFFFFFFU), 0xFFFFFFFFU);
  EXPECT_EQ(ZRWTextToUInt64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ZRWTextToUInt64("0x10"), 16U);
  EXPECT_EQ(ZRWTextToUInt64Def("", 7), 7U);
  EXPECT_DOUBLE_EQ(ZRWTextToDouble("1.5"), 1.5);
  EXPECT_DOUBLE_EQ(ZRWTextToDouble("2e3"), 2000.0);
  EXPECT_DOUBLE_EQ(ZRWTextToDoubleDef("", -1.0), -1.0);
  // Hex letters do not count for doubles: "abc" is 0xABC to the integer readers but no number
  // here.
  EXPECT_DOUBLE_EQ(ZRWTextToDoubleDef("abc", -1.0), -1.0);
}

// The value a text means, never wrapped: what a range check needs.
TEST(ZRWTextNumber, SaturatedReadingKeepsTheValue) {
  struct Case {
    const char* text;
    int64_t want;
  } const cases[] = {
      {"4294967297", 4294967297},          {"0xFFFFFFFF", 0xFFFFFFFF},
      {"99999999999999999999", INT64_MAX}, {"-99999999999999999999", INT64_MIN},
      {"0x1FFFFFFFFFFFFFFFF", INT64_MAX},  {"0xFFFFFFFFFFFFFFFF", INT64_MAX},
      {"x10", 16},                         {"1A", 26},
      {"-5", -5},                          {"12.9", 12},
  };
  // Out-of-range values stop at the nearest limit: sixteen F digits give INT64_MAX here, where
  // ZRWTextToInt64 gives -1.
  for (const Case& c : cases) EXPECT_EQ(ZRWTextToInt64SatDef(c.text, 0), c.want) << "[" << c.text << "]";
  EXPECT_EQ(ZRWTextToInt64SatDef("", -7), -7);
  EXPECT_EQ(ZRWTextToInt64SatDef("zz", -7), -7);
  EXPECT_EQ(ZRWTextToInt64SatDef(nullptr, -7), -7);
}

TEST(ZRWTextNumber, OverflowLeavesErrnoAlone) {
  // Cleared first, so that a range error left behind by the conversion would show below.
  errno = 0;
  EXPECT_EQ(ZRWTextToUInt64("99999999999999999999999"), UINT64_MAX);
  EXPECT_EQ(errno, 0);
}

TEST(ZRWTextNumber, Lists) {
  {
    char text[] = "1,0x10,,zz";
    int32_t v[5];
    ZRWTextToIntList(text, -1, v, 5);
    // The empty field, "zz" and the missing fifth field each take the default -1.
    EXPECT_EQ(std::vector<int32_t>(v, v + 5), (std::vector<int32_t>{1, 16, -1, -1, -1}));
    EXPECT_STREQ(text, "");
  }
  {
    char text[] = "5,6,7";
    int64_t v[2];
    ZRWTextToInt64List(text, 0, v, 2);
    EXPECT_EQ(v[0], 5);
    EXPECT_EQ(v[1], 6);
    EXPECT_STREQ(text, "7");  // the rest stays for the caller
  }
  {
    char text[] = "-1,2";
    uint32_t u[2];
    ZRWTextToUIntList(text, 0, u, 2);
    EXPECT_EQ(u[0], 0xFFFFFFFFU);
    EXPECT_EQ(u[1], 2U);
    char text64[] = "ff";
    uint64_t u64[1];
    ZRWTextToUInt64List(text64, 0, u64, 1);
    EXPECT_EQ(u64[0], 255U);
  }
  {
    char text[] = "1.5,,x";
    double d[3];
    ZRWTextToDoubleList(text, 9.0, d, 3);
    EXPECT_DOUBLE_EQ(d[0], 1.5);
    EXPECT_DOUBLE_EQ(d[1], 9.0);
    EXPECT_DOUBLE_EQ(d[2], 9.0);
  }
  {
    // A field longer than 63 bytes is cut there, not copied past its buffer.
    std::string text = std::string(63, '0') + "5,7";
    int32_t v[2];
    ZRWTextToIntList(text.data(), -1, v, 2);
    // The '5' is the 64th byte of its field and falls away, leaving 63 zeros. The rest of the
    // field is skipped up to the comma, so the 7 still lands in the second slot.
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 7);
  }
}

namespace {

// A text file under the system's temporary directory, removed when closed.
class TextFile {
 public:
  // tmpfile opens in binary update mode, so CR and high bytes are stored as given. The rewind is
  // needed before reading what was just written. On failure the pointer stays null, and callers
  // must check get() before lines().
  explicit TextFile(const std::string& bytes) : file_(std::tmpfile()) {
    if (file_ != nullptr) {
      std::fwrite(bytes.data(), 1, bytes.size(), file_);
      std::rewind(file_);
    }
  }
  ~TextFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  // A copy would close the same FILE twice.
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  // Reads until the reader returns null. The size passed on includes the terminator; the bytes
  // behind it hold '#' to reveal an overrun.
  std::vector<std::string> lines(std::size_t size) {
    std::vector<std::string> out;
    std::vector<char> buf(size + 4, '#');
    while (ZRWTextReadLine(buf.data(), size, file_) != nullptr) {
      EXPECT_EQ(buf[size], '#') << "wrote past the buffer";
      out.emplace_back(buf.data());
      // Keeps a reader that never reports the end from looping forever.
      if (out.size() > 100) break;
    }
    return out;
  }
  std::FILE* get() { return file_; }

 private:
  std::FILE* file_;
};

}  // namespace

TEST(ZRWTextReadLine, LogicalLines) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t size;
    Lines want;
  };
  // Only the last backslash before a line end joins, and it alone is removed. 0x5C as the second
  // byte of a two-byte character is not a backslash, so it does not join. With size 4, "ab" leaves
  // room for one byte: the two-byte character is left out whole, and the 'c' after it is dropped
  // too.
  const Case cases[] = {
      {"LF", "abc\ndef\n", 64, {"abc", "def"}},
      {"CR LF, no final newline", "abc\r\ndef", 64, {"abc", "def"}},
      {"empty lines", "\n\nx\n", 64, {"", "", "x"}},
      {"backslash joins", "ab\\\ncd\nx", 64, {"abcd", "x"}},
      {"backslash CR LF joins", "ab\\\r\ncd\r\n", 64, {"abcd"}},
      {"two backslashes kept", "a\\\\b\n", 64, {"a\\\\b"}},
      {"second of two backslashes joins", "a\\\\\nb", 64, {"a\\b"}},
      {"three backslashes join", "a\\\\\\\nb", 64, {"a\\\\b"}},
      {"backslash in the middle", "a\\b\n", 64, {"a\\b"}},
      {"backslash at end of file dropped", "end\\", 64, {"end"}},
      {"only a backslash", "\\", 64, {}},
      {"kanji with trail 0x5C ends the line", "\x95\x5C\nnext\n", 64, {"\x95\x5C", "next"}},
      {"kanji before a backslash", "\x95\x5C\\\nnext\n", 64, {"\x95\x5Cnext"}},
      {"lead byte before newline", "\x95\nX\n", 64, {"\x95", "X"}},
      {"lead byte before CR LF", "\x95\r\nX", 64, {"\x95", "X"}},
      {"long line cut, rest dropped", "abcdefgh\nxy\n", 5, {"abcd", "xy"}},
      {"kanji not fitting is left out", "ab\x82\xA0" "c\nz", 4, {"ab", "z"}},
      {"empty file", "", 64, {}},
  };
  for (const Case& c : cases) {
    TextFile file(c.bytes);
    ASSERT_NE(file.get(), nullptr);
    EXPECT_EQ(file.lines(c.size), c.want) << c.name;
  }
}

TEST(ZRWTextLine, Kind) {
  struct Case {
    std::string line;
    int kind;
    std::string after;
  };
  // Only the start of the line decides the kind, so " # x" is 0. Blanks alone give -9, but a tab
  // gives 0.
  const Case cases[] = {
      {"", -1, ""},       {"\r\n", -1, ""},     {"#x", -2, "#x"},  {";x\r\n", -3, ";x"},
      {"//x", -7, "//x"}, {"/*x", -8, "/*x"},   {"   ", -9, "   "}, {"\t", 0, "\t"},
      {"abc\r\n", 0, "abc"}, {"/x", 0, "/x"}, {" # x", 0, " # x"},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    EXPECT_EQ(ZRWTextLineKind(line.data()), c.kind) << "[" << c.line << "]";
    // The line end is cut off in place while the std::string keeps its old size, so the text is
    // read back through c_str().
    EXPECT_EQ(std::string(line.c_str()), c.after);
  }
}

TEST(ZRWTextLine, NumberAndTokens) {
  struct Case {
    std::string line;
    int wanted;
    int result;
  };
  // A wanted number of -1 accepts any number, while a different one gives -10. Lines of a special
  // kind return that kind's code whatever is wanted.
  const Case cases[] = {
      {"12 a b", -1, 12}, {"12 a b", 12, 12}, {"12 a b", 5, -10},
      {"# c", -1, -2},    {"x 1", -1, 0},     {"", 3, -1},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    EXPECT_EQ(ZRWTextLineNumber(line.data(), c.wanted), c.result) << "[" << c.line << "] " << c.wanted;
  }

  char line[] = "7 hello -5 4294967295 70000 -1 0x1ffffffff 1.5 ff 1ffff 1FFFFFFFFF zz,,end";
  // Takes the 7 off the line, so the next call starts at "hello". Each call below depends on the
  // ones before it.
  ASSERT_EQ(ZRWTextLineNumber(line, 7), 7);
  char s[16];
  EXPECT_STREQ(ZRWTextTakeString(line, s, sizeof s), "hello");
  EXPECT_EQ(ZRWTextTakeInt(line), -5);
  EXPECT_EQ(ZRWTextTakeUInt(line), 4294967295U);
  // Keeps the low 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(ZRWTextTakeShort(line), static_cast<int16_t>(70000 - 65536));
  EXPECT_EQ(ZRWTextTakeUShort(line), 0xFFFF);
  EXPECT_EQ(ZRWTextTakeInt64(line), INT64_C(0x1ffffffff));
  EXPECT_FLOAT_EQ(ZRWTextTakeFloat(line), 1.5F);
  EXPECT_EQ(ZRWTextTakeHex(line), 0xFFU);
  EXPECT_EQ(ZRWTextTakeHexShort(line), 0xFFFF);
  EXPECT_EQ(ZRWTextTakeHex64(line), UINT64_C(0x1FFFFFFFFF));
  EXPECT_EQ(ZRWTextTakeHex(line), 0U);  // "zz" holds no number
  // The first comma ended "zz", so the second one closes a token with nothing in it.
  EXPECT_EQ(ZRWTextTakeInt(line), 0);   // empty token
  char small[3];
  // Three bytes hold "en" and the terminator. The 'd' is dropped rather than left for the next
  // call.
  EXPECT_STREQ(ZRWTextTakeString(line, small, sizeof small), "en");
  // The line is used up.
  EXPECT_EQ(ZRWTextTakeInt64(line), 0);
  EXPECT_FLOAT_EQ(ZRWTextTakeFloat(line), 0.0F);
  EXPECT_STREQ(ZRWTextTakeString(line, s, sizeof s), "");
}
