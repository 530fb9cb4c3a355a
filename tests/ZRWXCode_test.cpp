#include "ZRWXCode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "HexText.h"

namespace {

std::string hex(const std::string& s) { return pelmora_test::hexText(s); }

using Converter = int (*)(const char*, char*, int);

// Runs a conversion into a buffer of exactly size bytes pre-filled with 'X'.
struct Result {
  int rc;
  std::string text;       // up to the terminator, when there is one
  std::string raw;        // the whole buffer
};
Result run(Converter f, const std::string& src, int size) {
  std::vector<char> buf(static_cast<size_t>(size), 'X');
  Result r;
  r.rc = f(src.c_str(), buf.data(), size);
  r.raw.assign(buf.begin(), buf.end());
  r.text = r.raw.substr(0, r.raw.find('\0'));
  return r;
}

TEST(ZRWXCodeAnsi, Cp932AndUtf8BothWays) {
  struct Case { std::string ansi, utf8; };
  const Case cases[] = {
      {"\\", "\\"},                        // no yen sign
      {"~", "~"},                          // no overline
      {"\x81\x60", "\xEF\xBD\x9E"},        // U+FF5E fullwidth tilde
      {"\x82\xA0", "\xE3\x81\x82"},        // hiragana a
      {"\x83\x4B", "\xE3\x82\xAC"},        // katakana ga
      {"\xB6", "\xEF\xBD\xB6"},            // half-width ka
      {"\x95\x5C", "\xE8\xA1\xA8"},        // trail byte 0x5C
      {"A b\r\n", "A b\r\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const Result u = run(ZRWXCodeAnsiToUtf8, c.ansi, 64);
    EXPECT_EQ(u.rc, 0);
    EXPECT_EQ(hex(u.text), hex(c.utf8)) << hex(c.ansi);
    const Result a = run(ZRWXCodeUtf8ToAnsi, c.utf8, 64);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(hex(a.text), hex(c.ansi)) << hex(c.utf8);
  }
}

TEST(ZRWXCodeAnsi, BadSequencesAreSubstitutedAndConversionGoesOn) {
  struct Case { Converter f; std::string in, out; };
  const std::string dot = "\xE3\x83\xBB";  // U+30FB
  const Case cases[] = {
      {ZRWXCodeAnsiToUtf8, "A\x80" "B", "A" + dot + "B"},
      {ZRWXCodeAnsiToUtf8, "A\x85\x40" "B", "A" + dot + "B"},  // unassigned pair
      {ZRWXCodeAnsiToUtf8, "A\x82\x20" "B", "A" + dot + " B"}, // lead without trail
      {ZRWXCodeAnsiToUtf8, "A\x82", "A" + dot},                // lead at the end
      {ZRWXCodeUtf8ToAnsi, "A\xFF" "B", "A?B"},
      {ZRWXCodeUtf8ToAnsi, "A\xE3\x81" "B", "A?B"},            // cut-off sequence
      {ZRWXCodeUtf8ToAnsi, "A\xED\xA0\x80" "B", "A???B"},      // surrogate
      {ZRWXCodeUtf8ToAnsi, "A\xF0\x9F\x98\x80" "B", "A?B"},    // not in CP932
      {ZRWXCodeUtf8ToAnsi, "A\xE3\x81", "A?"},
  };
  for (const Case& c : cases) {
    const Result r = run(c.f, c.in, 32);
    EXPECT_EQ(r.rc, 0) << hex(c.in);
    EXPECT_EQ(hex(r.text), hex(c.out)) << hex(c.in);
  }
}

TEST(ZRWXCodeAnsi, ResultMustFitTheDestination) {
  // U+3042 takes three bytes plus the terminator.
  EXPECT_EQ(run(ZRWXCodeAnsiToUtf8, "\x82\xA0", 4).text, "\xE3\x81\x82");
  const Result small = run(ZRWXCodeAnsiToUtf8, "\x82\xA0", 3);
  EXPECT_EQ(small.rc, -7);
  EXPECT_EQ(small.raw, "XXX");  // untouched, no cut character

  EXPECT_EQ(run(ZRWXCodeUtf8ToAnsi, "ab\xE3\x81\x82", 5).text, "ab\x82\xA0");
  const Result cut = run(ZRWXCodeUtf8ToAnsi, "ab\xE3\x81\x82", 4);
  EXPECT_EQ(cut.rc, -7);
  EXPECT_EQ(cut.raw, "XXXX");

  // A substitute character that does not fit fails too.
  EXPECT_EQ(run(ZRWXCodeAnsiToUtf8, "A\x80", 4).rc, -7);
  EXPECT_EQ(run(ZRWXCodeAnsiToUtf8, "A\x80", 5).rc, 0);
  EXPECT_EQ(run(ZRWXCodeAnsiToUtf8, "", 1).rc, 0);
}

TEST(ZRWXCodePair, LengthChecksAndResults) {
  struct Case { Converter f; std::string in; int size; int rc; std::string out; };
  const Case cases[] = {
      {ZRWXCodeEucToShiftJis, "\xA4\xA2", 3, 0, "\x82\xA0"},
      {ZRWXCodeEucToShiftJis, "\xDF\xA1", 3, 0, "\xE0\x40"},
      {ZRWXCodeEucToShiftJis, "\xA4\xA2", 2, -7, ""},      // source as long as dest
      {ZRWXCodeShiftJisToEuc, "\x82\xA0", 3, 0, "\xA4\xA2"},
      {ZRWXCodeShiftJisToEuc, "\xE0\x40", 3, 0, "\xDF\xA1"},
      {ZRWXCodeShiftJisToEuc, "\x82\xA0", 2, -7, ""},
      {ZRWXCodeShiftJisToEuc, "ABCD", 4, -7, ""},
      {ZRWXCodeShiftJisToEuc, "\xB6\xB6", 4, -7, ""},      // kana double: 4 + NUL
      {ZRWXCodeShiftJisToEuc, "\xB6\xB6", 5, 0, "\x8E\xB6\x8E\xB6"},
      {ZRWXCodeShiftJisToEuc, "A\x82\xFF" "B", 8, 0, "A"}, // ends early, still 0
  };
  for (const Case& c : cases) {
    const Result r = run(c.f, c.in, c.size);
    EXPECT_EQ(r.rc, c.rc) << hex(c.in) << " size " << c.size;
    if (c.rc == 0) EXPECT_EQ(hex(r.text), hex(c.out)) << hex(c.in);
    else EXPECT_EQ(r.raw, std::string(static_cast<size_t>(c.size), 'X')) << hex(c.in);
  }
}

TEST(ZRWXCode, BadArguments) {
  char buf[4];
  for (Converter f : {ZRWXCodeAnsiToUtf8, ZRWXCodeUtf8ToAnsi, ZRWXCodeShiftJisToEuc,
                      ZRWXCodeEucToShiftJis}) {
    EXPECT_EQ(f(nullptr, buf, 4), -22);
    EXPECT_EQ(f("a", nullptr, 4), -22);
    EXPECT_EQ(f("a", buf, 0), -22);
    EXPECT_EQ(f("a", buf, -1), -22);
  }
}

TEST(ZRWXCode, EucThroughShiftJisToUtf8) {
  // The item codec's chain for EUC-JP text sent as UTF-8, and back.
  char sjis[16];
  char utf8[16];
  ASSERT_EQ(ZRWXCodeEucToShiftJis("\xA4\xA2\x8E\xB6", sjis, sizeof sjis), 0);
  ASSERT_EQ(ZRWXCodeAnsiToUtf8(sjis, utf8, sizeof utf8), 0);
  EXPECT_EQ(hex(utf8), hex("\xE3\x81\x82\xEF\xBD\xB6"));
  char euc[16];
  ASSERT_EQ(ZRWXCodeUtf8ToAnsi(utf8, sjis, sizeof sjis), 0);
  ASSERT_EQ(ZRWXCodeShiftJisToEuc(sjis, euc, sizeof euc), 0);
  EXPECT_EQ(hex(euc), hex("\xA4\xA2\x8E\xB6"));
}

TEST(ZRWXCode, ThreadsConvertAtTheSameTime) {
  // Each thread has descriptors of its own; shared state would mix results.
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      const std::string ansi = std::string("\x82\xA0\x83\x4B") + static_cast<char>('a' + t);
      const std::string utf8 = std::string("\xE3\x81\x82\xE3\x82\xAC") + static_cast<char>('a' + t);
      char buf[32];
      for (int i = 0; i < kRounds; ++i) {
        if (ZRWXCodeAnsiToUtf8(ansi.c_str(), buf, sizeof buf) != 0 || utf8 != buf) ++failures[t];
        if (ZRWXCodeUtf8ToAnsi(utf8.c_str(), buf, sizeof buf) != 0 || ansi != buf) ++failures[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
