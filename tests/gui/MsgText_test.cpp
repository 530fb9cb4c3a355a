// The message tree and its edit dialog read one record the same way: the
// tree's line and the dialog's range and value, side by side for records of
// every shape, including values and names that fill their storage without a
// terminator.
#include "MsgText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int32_t kAny = 0x7FFFFFFF;

// A record over a value buffer of exactly count x size bytes (no terminator
// after a text unless the bytes hold one).
struct Record {
  ItemRecord r{};
  std::vector<uint8_t> value;
  Record(const char* name, int32_t format, int32_t size, int32_t count, int32_t min, int32_t max,
         std::vector<uint8_t> bytes, int32_t attributes = 0) {
    std::memcpy(r.name, name, std::min(std::strlen(name), sizeof r.name));
    r.format = format;
    r.elementSize = size;
    r.count = count;
    r.minimumCount = min;
    r.maximumCount = max;
    r.attributes = attributes;
    value = std::move(bytes);
    r.value = value.empty() ? nullptr : value.data();
  }
};

std::vector<uint8_t> Chars(const std::string& s) { return {s.begin(), s.end()}; }

TEST(MsgText, TreeLineAndDialogTextsOfOneRecord) {
  struct Case {
    const char* what;
    Record rec;
    const char* tree;
    const char* range;
    const char* value;
  };
  const std::string fullName(sizeof(ItemRecord::name), 'N');
  const std::string fullNameLine = "U1[1]" + fullName + "=9";
  const Case cases[] = {
      {"text of a fixed count", Record("MDLN", 020, 1, 3, 3, 3, Chars("ABC")), "A [3]MDLN=\"ABC\"", "", "ABC"},
      {"text ends at its terminator", Record("T", 020, 1, 5, 0, 9, {'A', 'B', 0, 'C', 'D'}), "A [5(0..9)]T=\"AB\"",
       "(0..9)", "AB"},
      {"text read no further than its count", Record("T", 021, 1, 2, 0, kAny, Chars("XY")),
       "J [2(0.. )]T=\"XY\"", "(0.. )", "XY"},
      {"file item", Record("F", 010, 1, 4, 0, 10, Chars("a.sm"), kZRSAppItemFile), "B [4(0..10)]F=\"a.sm\"",
       "(0..10)", "a.sm"},
      {"numbers", Record("V", 052, 2, 2, 1, 4, {1, 0, 0xff, 0xff}), "U2[2(1..4)]V=1,65535", "(1..4)", "1,65535"},
      {"no value yet", Record("V", 054, 4, 0, 0, 1, {}), "U4[0(0..1)]V=", "(0..1)", ""},
      {"choice list", Record("L", 000, 0, 1, 0, 1, {}, kZRSAppItemChoice), "L [1(0|1)]L", "(0|1)", ""},
      {"choice mark on a value is no choice", Record("C", 051, 1, 1, 0, 2, {7}, kZRSAppItemChoice),
       "U1[1(0..2)]C=7", "(0..2)", "7"},
      {"negative count reads nothing", Record("T", 020, 1, -1, -1, 5, Chars("Z")), "A [-1(-1..5)]T=\"\"",
       "(-1..5)", ""},
      {"name filling its field", Record(fullName.c_str(), 051, 1, 1, 1, 1, {9}),
       fullNameLine.c_str(), "", "9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ItemText(c.rec.r), c.tree) << c.what;
    EXPECT_EQ(EditRangeText(c.rec.r), c.range) << c.what;
    EXPECT_EQ(EditValueText(c.rec.r), c.value) << c.what;
  }
}

TEST(MsgText, EachTextHasItsOwnLimit) {
  // One long text: the tree's line stops at 1,024 bytes, the dialog's value
  // at 4,000.
  Record rec("T", 020, 1, 5000, 0, 5000, Chars(std::string(5000, 'x')));
  EXPECT_EQ(ItemText(rec.r).size(), static_cast<std::size_t>(kItemTextBytes));
  EXPECT_EQ(EditValueText(rec.r), std::string(kEditValueTextBytes, 'x'));
}

}  // namespace
