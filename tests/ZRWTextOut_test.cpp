/*
 * Runs the ZRWTextOut appender beside snprintf and expects the same bytes from both. One helper
 * feeds a conversion to each writer through equal buffers, and the tests sweep it over values,
 * widths and capacities, so snprintf supplies nearly all the expected texts. Only results that
 * snprintf cannot portably give, such as a null text, are spelled out by hand.
 */
#include "ZRWTextOut.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// What snprintf gives for the same conversion into a buffer of capacity
// bytes, beside what the appender gives after the same prefix.
struct Pair {
  std::string printf;
  std::string appended;
  std::size_t length;
};

// The format must not consume the prefix itself, since "%s" is put in front of it for that. The
// capacity must be at least 1: with 0 snprintf writes no terminator, and reading the '#' bytes as
// a string would run off the buffer.
template <typename... Args>
Pair both(std::size_t capacity, const std::string& prefix, const std::function<void(ZRWTextOut&)>& append,
          const char* format, Args... args) {
  // One byte more than either writer is told about; its '#' must survive.
  std::vector<char> expected(capacity + 1, '#');
  std::vector<char> got(capacity + 1, '#');
  const std::string full = "%s" + std::string(format);
  std::snprintf(expected.data(), capacity, full.c_str(), prefix.c_str(), args...);
  ZRWTextOut out(got.data(), capacity);
  out.Put(prefix);
  append(out);
  EXPECT_EQ(got[capacity], '#') << "wrote past its capacity";
  return {expected.data(), got.data(), out.Length()};
}

TEST(ZRWTextOut, NumbersAsPrintfGivesThem) {
  const int64_t values[] = {0, 7, -7, 42, -42, 9999, 10000, -10000, 123456789, INT_MAX, INT_MIN};
  for (const int64_t v : values) {
    // "%*d" reads an int from the variable arguments, so the 64-bit value is narrowed for
    // snprintf; each listed value fits.
    const int i = static_cast<int>(v);
    for (const int width : {0, 1, 2, 4, 5, 6, 12}) {
      SCOPED_TRACE("value " + std::to_string(v) + " width " + std::to_string(width));
      auto p = both(64, "", [&](ZRWTextOut& o) { o.Dec(v, width); }, "%*d", width, i);
      EXPECT_EQ(p.appended, p.printf);
      // Zeros go between sign and digits: -42 at width 6 is "-00042".
      p = both(64, "", [&](ZRWTextOut& o) { o.Dec(v, width, true); }, "%0*d", width, i);
      EXPECT_EQ(p.appended, p.printf);
      p = both(64, "", [&](ZRWTextOut& o) { o.Dec(v, width, false, true); }, "%-*d", width, i);
      EXPECT_EQ(p.appended, p.printf);
      // Going through 32 bits keeps -7 at "fffffff9"; widened straight from int64_t it would have
      // sixteen digits.
      const auto u = static_cast<unsigned>(v);
      p = both(64, "", [&](ZRWTextOut& o) { o.Hex(u, width); }, "%0*x", width, u);
      EXPECT_EQ(p.appended, p.printf);
    }
  }
  // The widest values.
  auto p = both(64, "", [](ZRWTextOut& o) { o.Dec(INT64_MIN); }, "%lld", static_cast<long long>(INT64_MIN));
  EXPECT_EQ(p.appended, p.printf);
  p = both(64, "", [](ZRWTextOut& o) { o.Hex(UINT64_MAX); }, "%llx", static_cast<unsigned long long>(UINT64_MAX));
  EXPECT_EQ(p.appended, p.printf);
}

TEST(ZRWTextOut, TextsAsPrintfGivesThem) {
  for (const char* text : {"", "S1F1", "RECEIVE", "a text longer than sixteen bytes"}) {
    for (const int width : {0, 2, 8, 10, 16}) {
      SCOPED_TRACE(std::string(text) + " width " + std::to_string(width));
      auto p = both(64, "", [&](ZRWTextOut& o) { o.Str(text, width); }, "%*s", width, text);
      EXPECT_EQ(p.appended, p.printf);
      p = both(64, "", [&](ZRWTextOut& o) { o.Str(text, width, true); }, "%-*s", width, text);
      EXPECT_EQ(p.appended, p.printf);
      // With the precision equal to the width the field is exact: at 8 the longest text becomes "a
      // text l".
      p = both(64, "", [&](ZRWTextOut& o) { o.Str(text, width, true, width); }, "%-*.*s", width, width, text);
      EXPECT_EQ(p.appended, p.printf);
    }
  }
  char buffer[16];
  // Passing null to "%s" is undefined in C, so the expected text is a literal: six characters
  // padded to eight.
  ZRWTextOut(buffer, sizeof buffer).Str(nullptr, 8, true);
  EXPECT_STREQ(buffer, "(null)  ");
}

// Whatever does not fit is cut where snprintf cuts it, the buffer stays
// terminated and nothing is written past it.
TEST(ZRWTextOut, CutsWhereTheBufferEnds) {
  for (const std::size_t capacity : {1, 2, 5, 9, 12}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    // The whole text "LEN:-0001234" has 12 characters, so even capacity 12 cuts one off; capacity
    // 9 leaves "LEN:-000".
    auto p = both(capacity, "LEN:", [](ZRWTextOut& o) { o.Dec(-1234, 8, true); }, "%08d", -1234);
    EXPECT_EQ(p.appended, p.printf);
    // Length counts the characters kept, not the untruncated length that snprintf returns.
    EXPECT_EQ(p.length, p.printf.size());
    p = both(capacity, "DEV:", [](ZRWTextOut& o) { o.Hex(0xabc, 6); }, "%06x", 0xabc);
    EXPECT_EQ(p.appended, p.printf);
    p = both(capacity, "x", [](ZRWTextOut& o) { o.Str("SEND", 10, true).Char('W').Fill('.', 3); }, "%-10sW...",
             "SEND");
    EXPECT_EQ(p.appended, p.printf);
  }
  // An empty buffer takes nothing; a length beyond the capacity is held to it.
  ZRWTextOut none(nullptr, 0);
  none.Put("text").Dec(5, 3).Char('c');
  EXPECT_EQ(none.Length(), 0u);
  char buffer[4] = {'a', 'b', 'c', 'd'};
  // The third argument is a starting length. Here 10 is held to 3, and the terminator replaces the
  // 'd'.
  ZRWTextOut held(buffer, sizeof buffer, 10);
  EXPECT_EQ(held.Length(), 3u);
  EXPECT_STREQ(buffer, "abc");
}

}  // namespace
