#include "ZRWLib.h"
#include "ZRWPattern.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct Case {
  const char* pattern;
  const char* name;
  int want;
};

TEST(ZRWPatternMatch, WildcardsAndEscapes) {
  const Case cases[] = {
      {"*", "", 1},
      {"*", "anything.at.all", 1},
      {"", "", 1},
      {"", "a", 0},
      {"a?c", "abc", 1},
      {"a?c", "ac", 0},
      {"a?c", "abbc", 0},
      {"?", "", 0},
      {"a\\*b", "a*b", 1},
      {"a\\*b", "axb", 0},
      {"a\\*b", "ab", 0},
      {"a\\?", "a?", 1},
      {"a\\?", "ab", 0},
      {"a\\\\b", "a\\b", 1},
      {"ab\\", "ab\\", 1},  // a backslash at the very end stands for itself
      {"*.trc", "a.b.trc", 1},
      {"*.trc", "a.trc.trc", 1},  // the star must not stop at the first ".trc"
      {"*.trc", "a.trc.1", 0},
      {"*.c", "x.cc", 0},
      {"*.c", "x.c", 1},
      {"*?", "a", 1},
      {"*?", "abc", 1},
      {"*?", "", 0},
      {"a*b*c", "aXbYbZc", 1},
      {"a*b*c", "aXbYbZ", 0},
      {"a**b", "ab", 1},
      {"th0001t.*.trc", "th0001t.0003.trc", 1},
      {"th0001t.*.trc", "th0001t.trc", 0},
      {"q??????.zrq.??????", "qh0001r.zrq.000012", 1},
      {"q??????.zrq.??????", "qh0001r.zrq.00001", 0},
      {"ABC", "abc", 0},  // case matters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZRWPatternMatch(c.pattern, c.name), c.want)
        << "pattern [" << c.pattern << "] name [" << c.name << "]";
  }
}

TEST(ZRWPatternMatch, NullMatchesNothing) {
  EXPECT_EQ(ZRWPatternMatch(nullptr, "a"), 0);
  EXPECT_EQ(ZRWPatternMatch("*", nullptr), 0);
}

// In Shift-JIS the trail byte of U+8868 is 0x5C, the backslash, and many
// trail bytes are letters: a character is always taken whole.
TEST(ZRWPatternMatch, ShiftJisCharactersAreTakenWhole) {
  ZRWLibSetLocalCode(kZRWCodeShiftJis);
  const Case cases[] = {
      {"\x95\x5C*", "\x95\x5C.txt", 1},          // the trail 0x5C is no escape
      {"\x95\x5C\\*", "\x95\x5C*", 1},
      {"?.txt", "\x95\x5C.txt", 1},              // '?' takes the whole character
      {"??.txt", "\x95\x5C.txt", 0},
      {"*A", "\x83\x41", 0},                     // 0x41 here is a trail, not an 'A'
      {"*A", "\x83\x41" "A", 1},
      {"*\\.txt", "\x95\x5C.txt", 1},
      {"a\x82\xA0?", "a\x82\xA0z", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZRWPatternMatch(c.pattern, c.name), c.want)
        << "pattern [" << c.pattern << "] name [" << c.name << "]";
  }
}

// Patterns that make a backtracking matcher take exponential time must be
// decided in one quick walk. (A hang here shows as the test's time-out.)
TEST(ZRWPatternMatch, PathologicalPatternsStayLinear) {
  const std::string as(10000, 'a');
  EXPECT_EQ(ZRWPatternMatch("a*a*a*a*a*a*b", as.c_str()), 0);
  EXPECT_EQ(ZRWPatternMatch("a*a*a*a*a*a*a", as.c_str()), 1);
  EXPECT_EQ(ZRWPatternMatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", as.c_str()), 0);
  const std::string manyStars = std::string(5000, '*') + "b";
  EXPECT_EQ(ZRWPatternMatch(manyStars.c_str(), as.c_str()), 0);
  std::string starAs;
  for (int i = 0; i < 200; ++i) starAs += "*a";
  starAs += "*b";
  EXPECT_EQ(ZRWPatternMatch(starAs.c_str(), as.c_str()), 0);
}

}  // namespace
