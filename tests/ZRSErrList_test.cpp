// The error-code list in both languages, its cuts, and the console tool run
// as a process of its own.
#include "ZRSErrList.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ZRSComm.h"
#include "ZRSLib.h"
#include "ZRWXCode.h"

namespace {

// Tool passes this to each read and each wait for the exit separately, so a case with several
// steps may take longer than 30 seconds in all before it fails.
constexpr auto kDeadline = std::chrono::seconds(30);
// Buffer size for the uncut lists. BothListsFitTheWindowBuffer checks that each list stays below
// it; were one to outgrow it, listText would return a cut text and the tests built on it would
// compare against that.
constexpr int kFull = 8192;
// Everything left of the text column: 10 characters for the numbers, 3 for " : ", 13 for the name
// and 3 for the second " : ", so texts start at index 29.
const std::string kBlanks29(29, ' ');
const std::string kPrompt = "Exit OK ? ";

// The buffer is filled with 'x' so that the strlen check means something: in a zeroed buffer a
// missing terminator, or a wrong returned length, could go unnoticed.
std::string listText(int32_t flags) {
  std::vector<char> buffer(kFull, 'x');
  const int32_t n = ZRSErrListText(flags, buffer.data(), kFull);
  EXPECT_GE(n, 0);
  EXPECT_EQ(std::strlen(buffer.data()), static_cast<std::size_t>(n));
  return std::string(buffer.data());
}

// Splits at the line feeds and drops them. Empty lines stay as empty strings, because the group
// test finds the groups by them, while a final line feed adds no entry: "a\n\nb\n" gives "a", "",
// "b".
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', from)) {
    lines.push_back(text.substr(from, lf - from));
    from = lf + 1;
  }
  if (from < text.size()) lines.push_back(text.substr(from));  // an unterminated last line
  return lines;
}

// Compares whole lines, trailing blanks included, and returns the first match, or npos when there
// is none; callers check for npos before using the index.
std::size_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return std::string::npos;
}

std::string toUtf8(const std::string& cp932) {
  // Three bytes for each input byte are enough: a half-width katakana grows from one byte to
  // three, a two-byte character needs at most three. The extra byte is for the terminator.
  std::vector<char> out(cp932.size() * 3 + 1);
  EXPECT_EQ(ZRWXCodeAnsiToUtf8(cp932.c_str(), out.data(), static_cast<int>(out.size())), 0);
  return std::string(out.data());
}

// The gap from 0xA0 to 0xDF is left out because CP932 has its single-byte half-width katakana
// there. The parameter is unsigned, since a plain char may be negative from 0x80 on and would miss
// both ranges.
bool isLead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
// Trail bytes overlap both ASCII letters and the lead range, so a byte alone doesn't tell which
// half it is. The loops that use these two functions therefore start at the front and step over
// whole pairs.
bool isTrail(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }

// ---- The English list -------------------------------------------------

TEST(ZRSErrListEnglish, HeaderFirstCodeAndContinuationLines) {
  const std::string text = listText(kZRSErrListEnglish);
  const auto lines = linesOf(text);
  ASSERT_GE(lines.size(), 6u);
  // rfind with position 0 can match only at the very start, so this is a "starts with" check.
  EXPECT_EQ(text.rfind("   E_#, E# : E_Code        : Error contents\n", 0), 0u);
  EXPECT_EQ(lines[1], "---------- : ------------- : " + std::string(62, '-'));
  EXPECT_EQ(lines[2], "     2,  2 : E_NOENT       : Specified .ini file does not exist");
  // A code with several meanings has its number and name on the first line only; this text and the
  // next two still belong to code 2.
  EXPECT_EQ(lines[3], kBlanks29 + "Specified message definition file is abnormal");
  EXPECT_EQ(lines[4], kBlanks29 + "The corresponding message does not exist");
  EXPECT_EQ(lines[5], kBlanks29 + "Specified item does not exist");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
}

TEST(ZRSErrListEnglish, ThreeGroupsEndWhereTheyShould) {
  const auto lines = linesOf(listText(kZRSErrListEnglish));
  std::vector<std::size_t> blanks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) blanks.push_back(i);
  }
  // Two empty lines separate three groups. The indexes below rely on this count, hence the ASSERT;
  // the lines on either side of each blank then pin where a group ends and the next begins.
  ASSERT_EQ(blanks.size(), 2u);
  EXPECT_EQ(lines[blanks[0] - 1], "   239,107 : E_CONNREFUSED : Refuseed HSMS connection request");
  EXPECT_EQ(lines[blanks[0] + 1],
            "   941     :               : Lack of space in data item definition table");
  EXPECT_EQ(lines[blanks[1] - 1],
            "   944     :               : Set for each item of message, Check data storage area "
            "shortage");
  EXPECT_EQ(lines[blanks[1] + 1], "   951     : E_NODATA      : No received SECS message");
  EXPECT_EQ(lines[blanks[1] + 2], kBlanks29 + "Finished parsing the SECS message");
  EXPECT_EQ(lines.back(), "   999     : E_NOTCONNECT  : HSMS   Shutdowned");

  // E_NODATA stands in the first group with its system number and again in the third.
  const std::size_t first =
      indexOf(lines, "   951,120 : E_NODATA      : There are no SECS message items to analyze");
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, blanks[0]);
}

TEST(ZRSErrListEnglish, TextsKeepTheirBlanksAndSpellings) {
  const auto lines = linesOf(listText(kZRSErrListEnglish));
  const std::size_t proto =
      indexOf(lines, "    61,134 : E_PROTO       : Communication procedure error occurred in SECS-1");
  ASSERT_NE(proto, std::string::npos);
  // This continuation carries a colon at index 27, yet its text still starts at index 29.
  // ColumnsLineUp and the Japanese layout test both make an exception for it.
  EXPECT_EQ(lines[proto + 1],
            std::string(27, ' ') + ": Communication procedure error occurred in HSMS");
  const char* const expected[] = {
      "     9,  9 : E_BADF        : Processing was executed in  not correctly opened",
      "    22, 22 : E_INVAL       : Paramaeter error",
      "                             SECS message for analize exceeds the maximum length",
      "   981     : E_T1TIMEDOUT  : SECS-1 T1 timeout occure (Character)",
      "   983     : E_T3TIMEDOUT  : SECS   T3 timeout occure (Transaction)",
      "   990     : E_NOMSSGTO    : HSMS   Shutdowned by no message transfer between 'TORCV'",
      "   991     : E_CONNECT     : HSMS   Connected",
  };
  for (const char* line : expected) EXPECT_NE(indexOf(lines, line), std::string::npos) << line;
}

// Every code line has the two column colons in place; every other line
// (continuations) is blank up to the text.
TEST(ZRSErrListEnglish, ColumnsLineUp) {
  const auto lines = linesOf(listText(kZRSErrListEnglish));
  int codeLines = 0;
  // Starts at 2 to pass over the heading and the line of dashes.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) continue;
    // Must stop the test on failure: the index and substr calls below need at least 30 characters.
    ASSERT_GT(line.size(), 29u) << line;
    EXPECT_NE(line[29], ' ') << line;
    // Index 5 holds the last digit of the six-wide number, as in "     2" or "   951", so it is
    // filled on a code line and blank on a continuation.
    if (line[5] != ' ') {
      ++codeLines;
      EXPECT_EQ(line.substr(10, 3), " : ") << line;
      EXPECT_EQ(line.substr(26, 3), " : ") << line;
    } else if (line.substr(27, 2) != ": ") {
      EXPECT_EQ(line.substr(0, 29), kBlanks29) << line;
    }
  }
  // Counts numbered lines, not distinct codes: 951 stands in two groups and counts twice.
  EXPECT_EQ(codeLines, 42);
}

// Each named library code appears under its name with its number.
TEST(ZRSErrListEnglish, NamedCodesCarryTheirNumbers) {
  struct Named {
    int32_t code;
    const char* name;
  };
  const Named named[] = {
      {E_NOENT, "E_NOENT"},         {E_INTR, "E_INTR"},
      {E_IO, "E_IO"},               {E_2BIG, "E_2BIG"},
      {E_NOEXEC, "E_NOEXEC"},       {E_BADF, "E_BADF"},
      {E_NOMEM, "E_NOMEM"},         {E_FAULT, "E_FAULT"},
      {E_BUSY, "E_BUSY"},           {E_NODEV, "E_NODEV"},
      {E_INVAL, "E_INVAL"},         {E_NOSPC, "E_NOSPC"},
      {E_ILSEQ, "E_ILSEQ"},         {E_PROTO, "E_PROTO"},
      {E_ADDRINUSE, "E_ADDRINUSE"}, {E_CONNRESET, "E_CONNRESET"},
      {E_TIMEDOUT, "E_TIMEDOUT"},   {E_CONNREFUSED, "E_CONNREFUSED"},
      {E_NODATA, "E_NODATA"},       {E_CONN_ERR, "E_CONN_ERR"},
      {E_ILLBLOCK, "E_ILLBLOCK"},   {E_T1TIMEDOUT, "E_T1TIMEDOUT"},
      {E_T2TIMEDOUT, "E_T2TIMEDOUT"}, {E_T3TIMEDOUT, "E_T3TIMEDOUT"},
      {E_T4TIMEDOUT, "E_T4TIMEDOUT"}, {E_T5TIMEDOUT, "E_T5TIMEDOUT"},
      {E_T6TIMEDOUT, "E_T6TIMEDOUT"}, {E_T7TIMEDOUT, "E_T7TIMEDOUT"},
      {E_T8TIMEDOUT, "E_T8TIMEDOUT"}, {E_RETRYOVER, "E_RETRYOVER"},
      {E_NOMSSGTO, "E_NOMSSGTO"},   {E_CONNECT, "E_CONNECT"},
      {E_SELECT, "E_SELECT"},       {E_SEPARATE, "E_SEPARATE"},
      {E_REJECT, "E_REJECT"},       {E_DESELECT, "E_DESELECT"},
      {E_NOTCONNECT, "E_NOTCONNECT"},
  };
  const auto lines = linesOf(listText(kZRSErrListEnglish));
  for (const Named& n : named) {
    char number[16];
    // The library's codes are negative and the list shows them positive: E_NOENT is -2 and becomes
    // "     2", right-aligned in the first six columns.
    std::snprintf(number, sizeof number, "%6d", -n.code);
    char name[32];
    // Padded to the name column's 13 characters with both separators, so that a name which is only
    // the beginning of a longer one can't match.
    std::snprintf(name, sizeof name, " : %-13s : ", n.name);
    bool found = false;
    for (const std::string& line : lines) {
      // The name must start at index 10, directly after the number field. One matching line is
      // enough, as a code may be listed more than once.
      found = found || (line.rfind(number, 0) == 0 && line.find(name) == 10);
    }
    EXPECT_TRUE(found) << n.name;
  }
}

// ---- The Japanese list --------------------------------------------------

TEST(ZRSErrListJapanese, FirstCodeLineInCp932) {
  const std::string text = listText(0);
  const auto lines = linesOf(text);
  ASSERT_GE(lines.size(), 3u);
  // The heading stays in English in the Japanese list too.
  EXPECT_EQ(lines[0], "   E_#, E# : E_Code        : Error contents");
  // 指定 .ini ファイルが存在しない
  const std::string sjis =
      "\x8e\x77\x92\xe8 .ini \x83\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x91\xb6\x8d\xdd\x82\xb5"
      "\x82\xc8\x82\xa2";
  EXPECT_EQ(lines[2], "     2,  2 : E_NOENT       : " + sjis);
  EXPECT_EQ(text.back(), '\n');
}

// Every character converted (no substitute), nothing but CP932 pairs, and
// the same layout as the English list line for line.
TEST(ZRSErrListJapanese, WholeCp932WithTheEnglishLayout) {
  const std::string ja = listText(0);
  // '?' is 0x3F, just below the trail bytes, which start at 0x40, so this plain byte search can't
  // hit the second half of a character by accident.
  EXPECT_EQ(ja.find('?'), std::string::npos);
  for (std::size_t i = 0; i < ja.size(); ++i) {
    const auto c = static_cast<unsigned char>(ja[i]);
    // Right only because the end of the loop skips each trail byte: a trail such as 0x41 is below
    // 0x80 as well and would otherwise pass for ASCII. Half-width katakana fail the lead check
    // that follows, so the list may not contain any.
    if (c < 0x80) continue;
    ASSERT_TRUE(isLead(c)) << "byte " << i;
    ASSERT_LT(i + 1, ja.size());
    ASSERT_TRUE(isTrail(static_cast<unsigned char>(ja[i + 1]))) << "byte " << i + 1;
    ++i;
  }
  const auto jaLines = linesOf(ja);
  const auto enLines = linesOf(listText(kZRSErrListEnglish));
  ASSERT_EQ(jaLines.size(), enLines.size());
  for (std::size_t i = 0; i < jaLines.size(); ++i) {
    const std::string& en = enLines[i];
    // The length is tested first, as substr(27) throws on a shorter line and the empty separator
    // lines are in this loop too.
    if (en.size() > 29 && en.substr(27, 2) == ": " && en[5] == ' ') {
      // The protocol error's English continuation has a colon; the Japanese one does not.
      EXPECT_EQ(jaLines[i].substr(0, 29), kBlanks29);
      EXPECT_EQ(toUtf8(jaLines[i].substr(29)), "HSMS   通信における通信手続きエラーが発生");
      continue;
    }
    // The columns before the text are plain ASCII, so they can be compared byte for byte across
    // the two encodings; only what follows index 29 depends on the language.
    EXPECT_EQ(jaLines[i].substr(0, std::min<std::size_t>(29, en.size())),
              en.substr(0, std::min<std::size_t>(29, en.size())))
        << "line " << i;
  }
  const std::string utf8 = toUtf8(ja);
  EXPECT_NE(utf8.find("   990     : E_NOMSSGTO    : "
                      "HSMS   通信において指定時間メッセージ送受信がないため切断\n"),
            std::string::npos);
  EXPECT_NE(utf8.find(kBlanks29 + "デバイスＩＤ指定エラー\n"), std::string::npos);
  EXPECT_NE(utf8.find("    14, 14 : E_FAULT       : 受信待ちでない２次メッセージを受信した\n"),
            std::string::npos);
}

// ---- Sizes and cuts -------------------------------------------------------

TEST(ZRSErrListText, BothListsFitTheWindowBuffer) {
  for (int32_t flags : {0, kZRSErrListEnglish}) {
    // Far larger than the limit under test, so that a list that has outgrown kFull shows its real
    // length instead of one cut to fit.
    std::vector<char> big(3 * kFull);
    const int32_t n = ZRSErrListText(flags, big.data(), static_cast<int32_t>(big.size()));
    // Strictly less, because the terminator needs a byte too: at most 8191 bytes of text fit into
    // 8192.
    EXPECT_LT(n, kFull) << "flags " << flags;
    EXPECT_GT(n, 4000) << "flags " << flags;
    EXPECT_EQ(listText(flags), std::string(big.data()));
  }
}

TEST(ZRSErrListText, FlagBitsZeroToThreeSelectEnglish) {
  const std::string en = listText(kZRSErrListEnglish);
  const std::string ja = listText(0);
  // If both lists were equal, every case below would pass whatever the flags did.
  ASSERT_NE(en, ja);
  const struct {
    int32_t flags;
    bool english;
  } cases[] = {{0, false}, {1, true},      {2, true},       {4, true},
               {8, true},  {0xF, true},    {0x10, false},   {0x100, false},
               {0x18, true}, {static_cast<int32_t>(0x80000000), false}};
  // Only the low four bits count, and one of them is enough: 0x18 & 0xF is 8 and gives English,
  // 0x10 & 0xF is 0 and gives Japanese. The value with just the sign bit set shows that a negative
  // number isn't English by itself.
  for (const auto& c : cases) {
    EXPECT_EQ(listText(c.flags), c.english ? en : ja) << "flags " << c.flags;
  }
}

TEST(ZRSErrListText, SizeHundredGivesNinetyNineBytes) {
  for (int32_t flags : {0, kZRSErrListEnglish}) {
    const std::string full = listText(flags);
    char buffer[128];
    std::memset(buffer, 'x', sizeof buffer);
    // The heading takes 44 bytes with its line feed, so in the English list the cut lands among
    // the dashes of the second line. The Japanese list must give the full 99 as well, which shows
    // that no character is split there.
    EXPECT_EQ(ZRSErrListText(flags, buffer, 100), 99);
    EXPECT_EQ(buffer[99], '\0');
    EXPECT_EQ(buffer[100], 'x');  // nothing past the given size
    EXPECT_EQ(std::string(buffer), full.substr(0, 99));
  }
}

// For every size the result is the longest prefix that fits and does not end
// inside a two-byte character; a buffer one byte short of a whole list holds
// all but its last byte.
TEST(ZRSErrListText, EverySizeCutsAtACharacterBoundary) {
  for (int32_t flags : {0, kZRSErrListEnglish}) {
    const std::string full = listText(flags);
    // The spare bytes keep buffer[size] inside the vector even for the largest size, the list's
    // length plus 1.
    std::vector<char> buffer(full.size() + 8);
    int split = 0;
    for (int32_t size = 1; size <= static_cast<int32_t>(full.size()) + 1; ++size) {
      std::fill(buffer.begin(), buffer.end(), 'x');
      const int32_t n = ZRSErrListText(flags, buffer.data(), size);
      ASSERT_GE(n, 0);
      ASSERT_EQ(buffer[n], '\0');
      // The byte just past the given size must still hold the fill value.
      ASSERT_EQ(buffer[size], 'x') << "size " << size;
      ASSERT_EQ(std::memcmp(buffer.data(), full.data(), n), 0) << "size " << size;
      // The usual case: size - 1 bytes of text and the terminator.
      if (n == size - 1) continue;
      // One byte short: the byte left out is the lead byte of a pair.
      ASSERT_EQ(n, size - 2) << "size " << size;
      // For a pair at bytes 10 and 11, size 12 has room for bytes 0 to 10 only, which would leave
      // the lead byte alone, so the result is 10. Size 11 also gives 10 and size 13 gives 12, both
      // without a loss.
      ASSERT_TRUE(isLead(static_cast<unsigned char>(full[n]))) << "size " << size;
      ++split;
    }
    // Exactly one size falls inside each two-byte character.
    int pairs = 0;
    for (std::size_t i = 0; i < full.size(); ++i) {
      if (isLead(static_cast<unsigned char>(full[i]))) {
        ++pairs;
        // Skips the trail byte, which may lie in the lead range itself and would be counted as
        // another pair.
        ++i;
      }
    }
    EXPECT_EQ(split, pairs);
    // Also shows that the English list has no lead bytes at all, so none of its cuts may fall
    // short.
    EXPECT_EQ(pairs > 0, flags == 0);
  }
}

TEST(ZRSErrListText, CutRightAfterALeadByteDropsIt) {
  const std::string full = listText(0);
  const std::size_t at = full.find("\x8e\x77\x92\xe8");  // 指定, the first two-byte character
  ASSERT_NE(at, std::string::npos);
  char buffer[512];
  // The larger size passed below is at + 3, which must not exceed the real buffer.
  ASSERT_LT(at + 3, sizeof buffer);
  // Size at + 2 leaves room for at + 1 bytes of text, the last of them the lead byte 0x8e, which
  // has to go. One byte more, in the second call, and the whole first character fits.
  EXPECT_EQ(ZRSErrListText(0, buffer, static_cast<int32_t>(at + 2)), static_cast<int32_t>(at));
  EXPECT_EQ(std::string(buffer), full.substr(0, at));
  EXPECT_EQ(ZRSErrListText(0, buffer, static_cast<int32_t>(at + 3)), static_cast<int32_t>(at + 2));
  EXPECT_EQ(std::string(buffer), full.substr(0, at + 2));
}

TEST(ZRSErrListText, BadArguments) {
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(ZRSErrListText(0, nullptr, 100), E_INVAL);
  EXPECT_EQ(ZRSErrListText(0, buffer, 0), E_INVAL);
  EXPECT_EQ(ZRSErrListText(0, buffer, -5), E_INVAL);
  // Refused calls leave the buffer as it was; not even a terminator is written.
  EXPECT_EQ(buffer[0], 'x');
  // Size 1 is valid: it holds an empty text, so the result is 0 and not an error.
  EXPECT_EQ(ZRSErrListText(1, buffer, 1), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');
}

// ---- The tool as a process -------------------------------------------------

// The tool with its standard input and output on pipes.
class Tool : public pelmora_test::ChildProcess {
 public:
  explicit Tool(const std::vector<std::string>& args)
      : ChildProcess(withTool(args), Options{Input::kPipe, Output::kPipe, Output::kInherit, {}, {}}) {}

  // Reads the output until it ends with suffix (empty: until end of output).
  bool readUntil(const std::string& suffix) { return ReadUntil(suffix, kDeadline); }
  // Returns void because ASSERT_EQ needs that. A short write marks the test as failed but leaves
  // only this method, so the caller goes on.
  void write(const std::string& text) {
    ASSERT_EQ(WriteInput(text), static_cast<ssize_t>(text.size()));
  }
  void closeInput() { CloseInput(); }
  bool running() { return Running(); }
  // The exit code once the process has ended within the deadline; -1 if it did not.
  int exitCode() { return Wait(kDeadline); }

 private:
  // Static because it supplies an argument for the base class constructor, which runs before the
  // Tool object itself is built. The program's path goes first, then the arguments.
  static std::vector<std::string> withTool(const std::vector<std::string>& args) {
    std::vector<std::string> all{PELMORA_ERRLIST_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
};

// Only the fixed start of the version line, taken from the library so that it follows a version
// change. What comes after "Build:" is left open, and the caller skips it up to the line feed.
std::string usageText() {
  ZRSLibVersionRecord version;
  ZRSLibVersion(&version);
  return std::string("\n[PelmoraErrList] Ver:") + version.version + " (20" + version.build +
         ") .. Build:";
}

// Everything from the line after the version line to the end. It is compared for equality, so the
// tool may print nothing more than this, apart from the prompt.
const char kUsageTail[] =
    "\n"
    "Usage: pelmora-errlist [options]\n"
    "\n"
    "       options : Optional parameter\n"
    "         -e    : Display by English\n"
    "         -w    : Wait for exit\n"
    "\n";

// What the output must hold; kNone stands for the usage text without any list.
enum class Listing { kNone, kEnglish, kJapanese };

// One run of the tool: args excludes the program's path, and waits tells whether the prompt is
// expected.
struct ToolCase {
  std::vector<std::string> args;
  Listing listing;
  bool waits;
  int exitCode;
};

std::string describe(const std::vector<std::string>& args) {
  std::string s = "args:";
  for (const std::string& a : args) s += " " + a;
  return s;
}

// Runs each case with the standard input left open: a tool that waits must
// show the prompt and stay until a line comes; one that does not must end on
// its own.
TEST(ZRSErrListTool, OptionsListingWaitAndResult) {
  // The wait is on at the start and each -w flips it: "-w -e -w" goes off and on again. The scan
  // stops at -h, so in "-h -w" the flip never happens and the tool waits, while in "-w -h" it was
  // already off. With -h the exit code is 22, the positive form of E_INVAL.
  const ToolCase cases[] = {
      {{"-e", "-w"}, Listing::kEnglish, false, 0},
      {{}, Listing::kJapanese, true, 0},
      {{"-e"}, Listing::kEnglish, true, 0},
      {{"-w"}, Listing::kJapanese, false, 0},
      {{"-w", "-e", "-w"}, Listing::kEnglish, true, 0},  // a second -w turns the wait on again
      {{"-x", "plain", "-", "-w", "-e"}, Listing::kEnglish, false, 0},  // others ignored
      {{"-english", "-wait"}, Listing::kEnglish, false, 0},  // told apart by the second character
      {{"-w", "-h"}, Listing::kNone, false, 22},
      {{"-h"}, Listing::kNone, true, 22},
      {{"-h", "-w"}, Listing::kNone, true, 22},  // -h ends the option scan
      {{"-w", "-h", "-e"}, Listing::kNone, false, 22},
  };
  const std::string english = listText(kZRSErrListEnglish);
  // The tool writes UTF-8 while the function returns CP932, so the expected text is converted
  // before the comparison.
  const std::string japanese = toUtf8(listText(0));
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(describe(c.args));
    Tool tool(c.args);
    ASSERT_TRUE(tool.started());
    if (c.waits) {
      ASSERT_TRUE(tool.readUntil(kPrompt)) << tool.output();
      // Waiting for its line: still there after the prompt.
      EXPECT_TRUE(tool.running());
      tool.write("ok\n");
    } else {
      // The output is read to its end before the exit code is asked for, since a process blocked
      // on a full pipe would never finish.
      ASSERT_TRUE(tool.readUntil("")) << tool.output();
    }
    EXPECT_EQ(tool.exitCode(), c.exitCode);
    if (c.waits) {
      // Collects whatever came after the answer, so that the check below proves the prompt was the
      // last thing printed.
      ASSERT_TRUE(tool.readUntil(""));
    }
    std::string out = tool.output();
    if (c.waits) {
      ASSERT_GE(out.size(), kPrompt.size());
      ASSERT_EQ(out.substr(out.size() - kPrompt.size()), kPrompt);
      // With the prompt cut off, waiting and non-waiting runs can be compared against the same
      // texts.
      out.resize(out.size() - kPrompt.size());
    } else {
      EXPECT_EQ(out.find(kPrompt), std::string::npos);
    }
    switch (c.listing) {
      case Listing::kEnglish:
        EXPECT_EQ(out, english);
        break;
      case Listing::kJapanese:
        EXPECT_EQ(out, japanese);
        break;
      case Listing::kNone: {
        const std::string head = usageText();
        ASSERT_EQ(out.rfind(head, 0), 0u) << out;
        const std::size_t lineEnd = out.find('\n', head.size());
        ASSERT_NE(lineEnd, std::string::npos);
        EXPECT_EQ(out.substr(lineEnd + 1), kUsageTail);
        EXPECT_EQ(out.find("E_NOENT"), std::string::npos);
        break;
      }
    }
  }
}

TEST(ZRSErrListTool, JapaneseListReachesTheTerminalAsUtf8) {
  Tool tool({});
  ASSERT_TRUE(tool.started());
  ASSERT_TRUE(tool.readUntil(kPrompt));
  // Byte comparison with literals from this source, so the file has to stay saved as UTF-8.
  EXPECT_NE(tool.output().find("     2,  2 : E_NOENT       : 指定 .ini ファイルが存在しない\n" +
                               kBlanks29 + "指定メッセージ定義ファイルが異常\n"),
            std::string::npos);
  EXPECT_NE(tool.output().find("   987     : E_T7TIMEDOUT  : "
                               "HSMS   通信において T7TO が発生 (NOT SELECT)\n"),
            std::string::npos);
  // An empty line is answer enough; what is typed doesn't matter.
  tool.write("\n");
  EXPECT_EQ(tool.exitCode(), 0);
}

// The end of the input ends the wait as a line does; so does a line longer
// than anyone would type.
TEST(ZRSErrListTool, EndOfInputOrALongLineEndsTheWait) {
  {
    Tool tool({"-e"});
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(tool.readUntil(kPrompt));
    EXPECT_TRUE(tool.running());
    // Closing the pipe's write end lets the tool read an end of file instead of a line.
    tool.closeInput();
    EXPECT_EQ(tool.exitCode(), 0);
  }
  {
    Tool tool({"-e"});
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(tool.readUntil(kPrompt));
    tool.write(std::string(200, 'y'));
    // The 200 characters contain no line feed, so the length alone must not end the wait; the line
    // feed written next does.
    EXPECT_TRUE(tool.running());
    tool.write("\n");
    EXPECT_EQ(tool.exitCode(), 0);
  }
}

}  // namespace
