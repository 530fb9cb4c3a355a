/*
 * Tests the library's helpers for Shift-JIS bytes, error numbers, trace output and text hashes,
 * and then at length its hex dump. ZRWLibDumpLine formats one line per call and leaves its
 * progress in two variables of the caller, position and carry. Most dump tests therefore go
 * through dumpAll, which repeats the call until the data is used up and collects texts and
 * results. The expected lines are compared by fixed columns: a 13-character head, the values, a
 * colon and the characters.
 */
#include "ZRWLib.h"
#include "ZRWPlatform.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>
#include "TempDir.h"

// The result is 1 when the text starts with a lead byte followed by a valid trail byte, otherwise
// 0.
TEST(ZRWLibMbTrail, ShiftJisLeadTakesOnlyRealTrails) {
  struct Case { const char* text; int want; };
  // Lead bytes are 0x81-0x9F and 0xE0-0xFC, trail bytes 0x40-0x7E and 0x80-0xFC. So 0x7F falls in
  // the gap between the trails, and 0xA0 and 0xFD are no leads. A lead before the terminator or a
  // line end counts as alone. In \x95\x5C the trail is the code of a backslash, which makes the
  // pair matter for escapes.
  const Case cases[] = {
      {"\x82\xA0", 1}, {"\x82\x20", 0}, {"\x82", 0},     {"\x82\r", 0},
      {"\x82\n", 0},   {"\x82\x7F", 0}, {"\x83\x41", 1}, {"A", 0},
      {"\x95\x5C", 1}, {"\xE0\x40", 1}, {"\xA0\x40", 0}, {"\xFD\x40", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ZRWLibMbTrail(c.text), c.want) << c.text;
}

// Linux has 110 for ETIMEDOUT and 111 for ECONNREFUSED, so these numbers must go through a
// mapping; ENOENT is 2 on both sides. The socket variant uses numbers above 10000 for network
// errors. It gives ECONNRESET and EPIPE the same 10054, so the mapping cannot be reversed, and it
// leaves ENOENT at 2.
TEST(ZRWPlatform, LinuxErrnoBecomesTheLibrarysNumbers) {
  EXPECT_EQ(ZRWPlatformErrno(ENOENT), 2);
  EXPECT_EQ(ZRWPlatformErrno(ETIMEDOUT), 138);
  EXPECT_EQ(ZRWPlatformErrno(ECONNREFUSED), 107);
  EXPECT_EQ(ZRWPlatformErrno(EDEADLK), 36);
  EXPECT_EQ(ZRWPlatformErrno(ENOTEMPTY), 41);
  EXPECT_EQ(ZRWPlatformSockError(ECONNREFUSED), 10061);
  EXPECT_EQ(ZRWPlatformSockError(ECONNRESET), 10054);
  EXPECT_EQ(ZRWPlatformSockError(EPIPE), 10054);
  EXPECT_EQ(ZRWPlatformSockError(ENOENT), 2);
  EXPECT_EQ(ZRWPlatformErrno(0), 0);
}

// The sign is ignored, so a negative result code can be passed as it is: -2 and 2 read the same.
// Both number ranges are understood, and a number without a text becomes "error" and the number.
TEST(ZRWPlatform, ErrorNumbersReadAsTheSystemsText) {
  const std::pair<int, const char*> cases[] = {
      {2, "No such file or directory"}, {-2, "No such file or directory"}, {13, "Permission denied"},
      {10061, "Connection refused"},    {-10060, "Connection timed out"},  {10065, "No route to host"},
      {11001, "Host not found"},        {99999, "error 99999"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(ZRWPlatformErrorText(number), text) << number;
}

// ---- Services -----------------------------------------------------------

namespace {

// Reads the whole file in binary. A missing or empty file both give an empty string.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(ZRWLibLastError, TranslatedAndPositive) {
  // errno is set directly before each call, because library calls in between may change it.
  errno = ETIMEDOUT;
  EXPECT_EQ(ZRWLibLastError(), 138);
  errno = ENOENT;
  EXPECT_EQ(ZRWLibLastError(), 2);
  errno = 0;
  EXPECT_EQ(ZRWLibLastError(), 0);
}

// Formats like printf and appends. The second call must leave the first line in place, so the file
// holds both in order.
TEST(ZRWLibDebugPrint, AppendsToTheFileOnEveryCall) {
  TempDir dir{"zrwlib"};
  const std::string file = (dir.path() / "debug.trc").string();
  EXPECT_EQ(ZRWLibDebugPrint(file.c_str(), "a=%d %s\n", 7, "x"), 0);
  EXPECT_EQ(ZRWLibDebugPrint(file.c_str(), "second\n"), 0);
  EXPECT_EQ(readFile(file), "a=7 x\nsecond\n");

  // No file name: dbprint.trc in the current directory.
  const auto before = std::filesystem::current_path();
  // The current directory belongs to the whole process. It is moved so that dbprint.trc lands in
  // the temporary directory, and moved back before the file is checked. The checks in between are
  // EXPECTs, so a failure cannot skip the way back.
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(ZRWLibDebugPrint("", "%s", "here"), 0);
  EXPECT_EQ(ZRWLibDebugPrint(nullptr, "%s", "!"), 0);
  std::filesystem::current_path(before);
  EXPECT_EQ(readFile(dir.path() / "dbprint.trc"), "here!");

  // A file that cannot be opened gives 0 and nothing else.
  EXPECT_EQ(ZRWLibDebugPrint((dir.path() / "missing" / "x.trc").c_str(), "lost"), 0);
}

// The first argument is a tag placed above the low 16 bits: tag 0x12 gives 0x120000 plus the low
// half of the untagged hash. With tag 0 the result is not negative for these texts.
TEST(ZRWLibTextHash, StableTaggedAndBounded) {
  const char* texts[] = {"", "a", "ab", "ba", "PORT", "port", "zrs.ini", "\x83\x41\x83\x42"};
  std::vector<int32_t> seen;
  for (const char* t : texts) {
    const int32_t h = ZRWLibTextHash(0, t);
    EXPECT_GE(h, 0) << t;
    EXPECT_EQ(h, ZRWLibTextHash(0, t)) << t;
    EXPECT_EQ(ZRWLibTextHash(0x12, t), (0x12 << 16) | (h & 0xFFFF)) << t;
    seen.push_back(h);
  }
  EXPECT_EQ(ZRWLibTextHash(0, ""), 0);
  // Null is hashed like the empty text.
  EXPECT_EQ(ZRWLibTextHash(0, nullptr), 0);
  // Position matters: the same bytes in another order hash differently.
  EXPECT_NE(ZRWLibTextHash(0, "ab"), ZRWLibTextHash(0, "ba"));
  EXPECT_NE(ZRWLibTextHash(0, "PORT"), ZRWLibTextHash(0, "port"));

  // The last positions read the terminator and nothing after it.
  for (std::size_t n = 1; n <= 3; ++n) {
    // The block has n letters and the terminator with no spare byte, so a read further on leaves
    // the allocation, where a sanitizer can see it.
    std::vector<char> exact(n + 1, 'q');
    exact[n] = '\0';
    EXPECT_GE(ZRWLibTextHash(0, exact.data()), 0);
  }
}

// ---- Dump lines --------------------------------------------------------

namespace {

// The two vectors run in parallel: results[i] is what the call returned that wrote lines[i].
struct DumpResult {
  std::vector<std::string> lines;
  std::vector<int> results;
};

// Dumps all data as a caller would, starting at 0 and passing the same position and carry to each
// call. Empty data makes no call and gives no lines.
DumpResult dumpAll(int32_t flags, const char* label, const std::vector<unsigned char>& data) {
  DumpResult out;
  int32_t position = 0;
  // Tells the next line that its first byte was already shown as the second half of a character,
  // so it must survive from call to call.
  int32_t carry = 0;
  const auto length = static_cast<int32_t>(data.size());
  while (position < length) {
    char line[kZRWDumpLineSize];
    const int32_t before = position;
    out.results.push_back(
        ZRWLibDumpLine(flags, label, data.data(), length, &position, &carry, line, sizeof line));
    out.lines.emplace_back(line);
    if (position <= before) break;  // never loop on a line that does not advance
  }
  return out;
}

// Copies the bytes as they lie in memory. The expected hex texts assume a little-endian machine:
// the short 300, 0x012C, is dumped byte-wise as 2c 01.
std::vector<unsigned char> bytesOf(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  return {b, b + n};
}

}  // namespace

// The first call takes 16 bytes, the second the remaining 4. Each byte needs 3 columns and the
// middle gap one more, so a full line has 16 * 3 + 1 = 49 value columns. The short line fills 12
// of them and is padded with 37 blanks, which keeps the colon at column 62.
TEST(ZRWLibDumpLine, TwentyBytesGiveTwoLines) {
  std::vector<unsigned char> data;
  for (int i = 0; i < 20; ++i) data.push_back(static_cast<unsigned char>('A' + i));
  const DumpResult r = dumpAll(kZRWDumpHex8, "DATA", data);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0],
            "DATA    [  0] 41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50:ABCDEFGHIJKLMNOP");
  EXPECT_EQ(r.lines[1], "DATA    [ 16] 51 52 53 54" + std::string(37, ' ') + ":QRST");
  EXPECT_EQ(r.lines[0][62], ':');
  EXPECT_EQ(r.lines[1][62], ':');
  EXPECT_EQ(r.results, (std::vector<int>{1, 1}));
}

TEST(ZRWLibDumpLine, EveryModeFillsColumns13To61) {
  struct Case {
    int32_t mode;
    std::vector<unsigned char> data;
    const char* values;
  };
  // The values include the extremes of each type. Shorts have 6 columns each, which -32768 fills
  // completely, so it touches the 300 before it.
  const int16_t shorts[8] = {1, -1, 300, -32768, 0, 0, 0, 7};
  const int32_t longs[4] = {1, -2, 100000, INT32_MIN};
  const float floats[4] = {1.0f, -2.5f, 0.0f, 1e-3f};
  const double doubles[2] = {1.0, -2.5};
  const uint64_t hex64[2] = {0x0102030405060708ull, ~0ull};
  const int64_t int64s[2] = {-1, INT64_MAX};
  const uint64_t uint64s[2] = {~0ull, 5};
  // Built from two doubles, so the 16 bytes do not depend on the platform's own long double.
  double longDouble[2] = {1.5, 0.0};  // 16-byte element, first 8 bytes read
  // Each expected text is 49 characters whatever the element size: eight fields of 6, four of 12
  // or two of 24, and the gap in the middle. The last two modes, 0x5000 and 0xD000, are dumped as
  // plain hex bytes.
  const Case cases[] = {
      {kZRWDumpShort, bytesOf(shorts, 16), "     1    -1   300-32768      0     0     0     7"},
      {kZRWDumpHex16, bytesOf(shorts, 16), "  0001  ffff  012c  8000   0000  0000  0000  0007"},
      {kZRWDumpUShort, bytesOf(shorts, 16), "     1 65535   300 32768      0     0     0     7"},
      {kZRWDumpLong, bytesOf(longs, 16), "           1          -2       100000 -2147483648"},
      {kZRWDumpULong, bytesOf(longs, 16), "           1  4294967294       100000  2147483648"},
      {kZRWDumpHex32, bytesOf(longs, 16), "    00000001    fffffffe     000186a0    80000000"},
      {kZRWDumpFloat, bytesOf(floats, 16), "  1.0000e+00 -2.5000e+00   0.0000e+00  1.0000e-03"},
      {kZRWDumpDouble, bytesOf(doubles, 16), "   1.000000000000000e+00   -2.500000000000000e+00"},
      {kZRWDumpHex64, bytesOf(hex64, 16), "        0102030405060708         ffffffffffffffff"},
      {kZRWDumpInt64, bytesOf(int64s, 16), "                      -1      9223372036854775807"},
      {kZRWDumpUInt64, bytesOf(uint64s, 16), "    18446744073709551615                        5"},
      {kZRWDumpLongDouble, bytesOf(longDouble, 16), "   1.5000000000000000000000000000000000000000e+00"},
      {0x5000, bytesOf(shorts, 16), " 01 00 ff ff 2c 01 00 80  00 00 00 00 00 00 07 00"},
      {0xD000, bytesOf(shorts, 16), " 01 00 ff ff 2c 01 00 80  00 00 00 00 00 00 07 00"},
  };
  for (const Case& c : cases) {
    const DumpResult r = dumpAll(c.mode, "M", c.data);
    ASSERT_EQ(r.lines.size(), 1u) << std::hex << c.mode;
    const std::string& line = r.lines[0];
    // 13 for the head, 49 for the values, 1 for the colon and 16 characters.
    ASSERT_EQ(line.size(), 79u) << std::hex << c.mode;
    EXPECT_EQ(line.substr(0, 13), "M       [  0]") << std::hex << c.mode;
    EXPECT_EQ(line.substr(13, 49), c.values) << std::hex << c.mode;
    EXPECT_EQ(line[62], ':') << std::hex << c.mode;
    EXPECT_EQ(r.results[0], 1) << std::hex << c.mode;
  }
}

// The head stays 13 columns wide. Three index digits leave 8 characters for the label, and each
// further digit takes one away, down to 5. Beyond six digits only the last six are shown: 1234560
// becomes 234560.
TEST(ZRWLibDumpLine, ElementIndexAndLabelWidth) {
  struct Case {
    int32_t mode;
    int32_t position;
    const char* head;
  };
  const Case cases[] = {
      {kZRWDumpHex8, 992, "TRACELBL[992]"},
      {kZRWDumpHex8, 1008, "TRACELB[1008]"},
      {kZRWDumpShort, 2000, "TRACELB[1000]"},  // index counts elements, not bytes
      {kZRWDumpHex8, 99984, "TRACEL[99984]"},
      {kZRWDumpHex8, 999984, "TRACE[999984]"},
      {kZRWDumpHex8, 1000000, "TRACE[000000]"},
      {kZRWDumpHex8, 1234560, "TRACE[234560]"},
  };
  // The size is the highest start position plus 16, so the last case still has one full line. The
  // zeros are why each call returns 0.
  std::vector<unsigned char> data(1234576, 0);
  for (const Case& c : cases) {
    // A dump can start at any position; the calls for the bytes before it are not needed.
    int32_t position = c.position;
    int32_t carry = 0;
    char line[kZRWDumpLineSize];
    EXPECT_EQ(ZRWLibDumpLine(c.mode, "TRACELBLX", data.data(), static_cast<int32_t>(data.size()),
                             &position, &carry, line, sizeof line),
              0);
    EXPECT_EQ(std::string(line).substr(0, 13), c.head);
    EXPECT_EQ(line[62], ':');
    EXPECT_EQ(position, c.position + 16);
  }
}

// A line whose elements are all zero returns 0, so a caller can tell it from a line with content.
// Character mode returns 1 even for zero bytes.
TEST(ZRWLibDumpLine, ZeroLinesReportZero) {
  // -0.0f has its sign bit set and so is not all zero bytes. The result 0 shows that floats are
  // judged by value.
  const float negativeZero[4] = {-0.0f, 0.0f, 0.0f, 0.0f};
  const std::vector<unsigned char> zeros(16, 0);
  EXPECT_EQ(dumpAll(kZRWDumpHex8, "", zeros).results[0], 0);
  EXPECT_EQ(dumpAll(kZRWDumpFloat, "", bytesOf(negativeZero, 16)).results[0], 0);
  EXPECT_EQ(dumpAll(kZRWDumpChars, "", zeros).results[0], 1);
  std::vector<unsigned char> lastByte(16, 0);
  lastByte[15] = 1;
  EXPECT_EQ(dumpAll(kZRWDumpLong, "", lastByte).results[0], 1);
}

TEST(ZRWLibDumpLine, ShiftJisCharacterStraddlingTwoLinesIsShownWholeOnTheFirst) {
  std::vector<unsigned char> data(20, 'a');
  data[15] = 0x82;  // "あ" is 82 A0
  data[16] = 0xA0;
  // Byte 15 is the lead and byte 16 the trail. The first line reads one byte ahead to show the
  // character whole, which makes it 80 long, one more than usual. The second line still lists a0
  // among its hex values but shows a dot for it, because carry marks it as shown.
  const DumpResult r = dumpAll(kZRWDumpHex8 | kZRWDumpMbChars, "SJ", data);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0].substr(63), "aaaaaaaaaaaaaaa\x82\xA0");
  EXPECT_EQ(r.lines[0].size(), 80u);
  EXPECT_EQ(r.lines[1].substr(13), " a0 61 61 61" + std::string(37, ' ') + ":.aaa");

  // Without the multibyte flag both bytes are dots where they stand.
  const DumpResult plain = dumpAll(kZRWDumpHex8, "SJ", data);
  EXPECT_EQ(plain.lines[0].substr(63), "aaaaaaaaaaaaaaa.");
  EXPECT_EQ(plain.lines[1].substr(63), ".aaa");
}

TEST(ZRWLibDumpLine, CharacterColumnRules) {
  struct Case {
    std::vector<unsigned char> data;
    int32_t flags;
    std::string chars;
  };
  // 0x1F and 0x7F lie just outside printable ASCII, 0x7E and 0x20 are its two ends. 0xA0 comes
  // just before the half-width kana, and 0xE0 is a lead byte with no data after it.
  const Case cases[] = {
      // A character inside the line stands at its columns.
      {{'x', 0x83, 0x41, 'y'}, kZRWDumpMbChars, "x\x83\x41y"},
      // Half-width kana is a character with the flag, a dot without.
      {{0xB1, 0x1F, 0x7F, 0xA0, 0xE0}, kZRWDumpMbChars, "\xB1...."},
      {{0xB1, 0x7E, 0x20}, 0, ".~ "},
      // A lead byte whose next byte cannot be a trail is a single dot.
      {{0x82, 0x0A, 'z'}, kZRWDumpMbChars, "..z"},
  };
  for (const Case& c : cases) {
    const DumpResult r = dumpAll(c.flags, "", c.data);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].substr(63), c.chars);
  }
}

TEST(ZRWLibDumpLine, DataEndingInALeadByteIsNotReadPastItsEnd) {
  // An exact-size heap block: a read past it is caught by the sanitizer build.
  auto* data = new unsigned char[17];
  std::memset(data, 'b', 17);
  data[16] = 0x82;
  // Starts at the last byte, so the line holds only the lead and the look-ahead for its trail
  // would leave the block.
  int32_t position = 16;
  int32_t carry = 0;
  char line[kZRWDumpLineSize];
  ZRWLibDumpLine(kZRWDumpHex8 | kZRWDumpMbChars, "", data, 17, &position, &carry, line, sizeof line);
  EXPECT_EQ(std::string(line).substr(63), ".");
  EXPECT_EQ(position, 17);
  // No trail was taken from a next line, so nothing is carried over.
  EXPECT_EQ(carry, 0);
  delete[] data;
}

TEST(ZRWLibDumpLine, WideLinesAndCharacterMode) {
  std::vector<unsigned char> data(45);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>('0' + i % 10);

  // Wide lines take 20 bytes, so 45 bytes need three lines. The values fill 20 * 3 + 1 = 61
  // columns, which moves the colon to 13 + 61 = 74.
  const DumpResult wide = dumpAll(kZRWDumpHex8 | kZRWDumpWide, "W", data);
  ASSERT_EQ(wide.lines.size(), 3u);
  EXPECT_EQ(wide.lines[0].substr(13, 61),
            " 30 31 32 33 34 35 36 37 38 39  30 31 32 33 34 35 36 37 38 39");
  EXPECT_EQ(wide.lines[0][74], ':');
  EXPECT_EQ(wide.lines[0].substr(75), "01234567890123456789");
  EXPECT_EQ(wide.lines[1].substr(0, 13), "W       [ 20]");

  // 4-byte elements ignore the wide flag.
  const DumpResult longs = dumpAll(kZRWDumpLong | kZRWDumpWide, "W", data);
  ASSERT_EQ(longs.lines.size(), 3u);
  // The second line starts at byte 16, which is element 4.
  EXPECT_EQ(longs.lines[1].substr(0, 13), "W       [  4]");
  EXPECT_EQ(longs.lines[0][62], ':');

  // Mode 15: characters only, from column 13, 64 bytes a line.
  std::vector<unsigned char> text(70, 'c');
  const DumpResult chars = dumpAll(kZRWDumpChars, "T", text);
  ASSERT_EQ(chars.lines.size(), 2u);
  EXPECT_EQ(chars.lines[0], "T       [  0]" + std::string(64, 'c'));
  EXPECT_EQ(chars.lines[1], "T       [ 64]" + std::string(6, 'c'));
  // In character mode the wide flag does count: all 70 bytes fit on one line.
  const DumpResult wideChars = dumpAll(kZRWDumpChars | kZRWDumpWide, "T", text);
  ASSERT_EQ(wideChars.lines.size(), 1u);
  EXPECT_EQ(wideChars.lines[0].size(), 13u + 70u);
}

TEST(ZRWLibDumpLine, ShortElementAndSmallBuffer) {
  // Six bytes of 4-byte elements: one value, the rest only as characters.
  const std::vector<unsigned char> six = {1, 0, 0, 0, 'A', 'B'};
  const DumpResult r = dumpAll(kZRWDumpLong, "", six);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].substr(13, 12), "           1");
  // The value took columns 13 to 24. The two bytes left over do not make an element, so the rest
  // up to the colon is blank.
  EXPECT_EQ(r.lines[0].substr(25, 37), std::string(37, ' '));
  EXPECT_EQ(r.lines[0].substr(63), "....AB");

  // A buffer smaller than the line gets a cut line, never an overflow.
  std::vector<unsigned char> data(20, 'k');
  char small[24];
  std::memset(small, '#', sizeof small);
  int32_t position = 0;
  int32_t carry = 0;
  // The size passed is 16 although the array has 24, so the '#' bytes behind it show whether
  // anything was written too far. The text is cut to 15 characters, in the middle of the first
  // "6b".
  ZRWLibDumpLine(kZRWDumpHex8, "LBL", data.data(), 20, &position, &carry, small, 16);
  EXPECT_EQ(std::string(small), "LBL     [  0] 6");
  EXPECT_EQ(small[16], '#');
  // Position moves by the full 16 bytes although the text was cut, so a small buffer does not
  // stall a loop.
  EXPECT_EQ(position, 16);

  // Nothing left to dump: an empty line, position unchanged.
  char line[kZRWDumpLineSize] = "junk";
  // Goes on from position 16 with the last 4 bytes and replaces the old text of the buffer.
  EXPECT_EQ(ZRWLibDumpLine(kZRWDumpHex8, "", data.data(), 20, &position, &carry, line, sizeof line), 1);
  position = 20;
  EXPECT_EQ(ZRWLibDumpLine(kZRWDumpHex8, "", data.data(), 20, &position, &carry, line, sizeof line), 0);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(position, 20);
}
