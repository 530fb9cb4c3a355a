#include "LocalText.h"

#include <gtest/gtest.h>

namespace {

TEST(LocalText, LocalToUtf8) {
  EXPECT_EQ(LocalToUtf8("\x88\x9f" "a\x88"), "亜a・");  // a lone lead byte shows as U+30FB
  EXPECT_EQ(LocalToUtf8("\x81\x60\x81\x7c"), "～－");
  EXPECT_EQ(LocalToUtf8("C:\\sim"), "C:\\sim");  // 0x5C stays a backslash
  EXPECT_EQ(LocalToUtf8(std::string_view("ab\0cd", 5)), "ab");
  EXPECT_EQ(LocalToUtf8(""), "");
}

TEST(LocalText, Utf8ToLocal) {
  struct Case {
    const char* utf8;
    const char* local;
  } cases[] = {
      {"〜", "\x81\x60"},  // U+301C
      {"～", "\x81\x60"},  // U+FF5E
      {"−", "\x81\x7c"},   // U+2212
      {"亜a", "\x88\x9f" "a"},
      {"ⅰ", "\xfa\x40"},
      {"a?b", "a?b"},  // a question mark of its own is no loss
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string out = "old";
    EXPECT_EQ(Utf8ToLocal(c.utf8, &out), 0) << c.utf8;
    EXPECT_EQ(out, c.local) << c.utf8;
  }
}

TEST(LocalText, CharacterWithoutLocalFormIsReported) {
  for (const char* bad : {"é", "😀", "\xff"}) {
    std::string text = std::string("a?") + bad + "b";
    std::string out = "old";
    std::string noForm;
    EXPECT_EQ(Utf8ToLocal(text, &out, -1, &noForm), kLocalTextNoForm) << bad;
    EXPECT_EQ(out, "old");
    EXPECT_EQ(noForm, bad);
  }
}

TEST(LocalText, ByteLimitCountsLocalBytes) {
  std::string out;
  // Three characters, nine UTF-8 bytes, six local bytes.
  EXPECT_EQ(Utf8ToLocal("亜亜亜", &out, 6), 0);
  EXPECT_EQ(out.size(), 6u);
  out = "old";
  EXPECT_EQ(Utf8ToLocal("亜亜亜", &out, 5), kLocalTextTooLong);
  EXPECT_EQ(out, "old");
}

}  // namespace
