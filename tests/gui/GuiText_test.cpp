// How local text shows in the window's lists: the message tree marks every
// control character, the trace keeps its CR LF line ends and its tabs.
#include "GuiText.h"

#include <gtest/gtest.h>

namespace {

TEST(LocalDisplayText, ControlCharactersShowAsMarks) {
  struct Case {
    const char* local;
    const char* tree;   // lineEnds false
    const char* trace;  // lineEnds true
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a\r\nb", "a\u240D\u240Ab", "a\nb"},
      {"a\n\rb", "a\u240A\u240Db", "a\u240A\u240Db"},
      {"a\r\r\n", "a\u240D\u240D\u240A", "a\u240D\n"},
      {"t\tx", "t\u2409x", "t\tx"},
      {"\x01\x1f\x7f", "\u2401\u241F\u2421", "\u2401\u241F\u2421"},
      {"\x83\x65\x83\x58\x83\x67\r\n", "テスト\u240D\u240A", "テスト\n"},  // CP932
      {"bad\xff", "bad\u30FB", "bad\u30FB"},  // not CP932
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalDisplayText(c.local, false), QString::fromUtf8(c.tree)) << c.local;
    EXPECT_EQ(LocalDisplayText(c.local, true), QString::fromUtf8(c.trace)) << c.local;
  }
}

}  // namespace
