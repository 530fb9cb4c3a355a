// The main form's reading of what it shows and keeps: trimmed texts, the
// section and device names matched without regard to ASCII case, and the
// device-ID entry's key without its mark.
#include "MainFormText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MainFormText, TrimmedText) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  const Case cases[] = {
      {"", ""},           {" \t\r\n", ""},  {"HOST", "HOST"}, {"  HOST\r\n", "HOST"},
      {"\tA B\t", "A B"}, {"x ", "x"},      {" x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimmedText(c.text), c.trimmed) << '"' << c.text << '"';
}

TEST(MainFormText, NamesMatchWithoutRegardToAsciiCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"HOST", "host", true},
      {"Equip1", "EQUIP1", true},
      {"HOST", "HOSTS", false},
      {"", "", true},
      {"A_B", "a_b", true},
      {"@[`{", "@[`{", true},
      // '@' and '`' are no letters: they are no case pair.
      {"@", "`", false},
      // A double-byte character's trail byte is compared as it is, even
      // where it looks like a letter ("\x82\x61" is not "\x82\x41").
      {"\x82\x61", "\x82\x61", true},
      {"\x82\x61", "\x82\x41", false},
      {"\x82\x61x", "\x82\x61X", true},
      // A lead byte at the end stands alone.
      {"a\x82", "A\x82", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualNoCaseLocal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(MainFormText, DeviceEntryKeyDropsTheMarkAndTheBlanks) {
  struct Case {
    const char* text;
    const char* key;
  };
  const Case cases[] = {
      {"0x0001 (    1) *", "0x0001 (    1)"},
      {"0x0001 (    1)  ", "0x0001 (    1)"},
      {" *0x0002", "*0x0002"},  // a mark that begins the text stays
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceEntryKey(c.text), c.key) << c.text;
  // An entry as the list shows it reads back as its key.
  EXPECT_EQ(DeviceEntryKey(DeviceIdText(0x10, 1)), "0x0010 (   16)");
  EXPECT_EQ(DeviceEntryKey(DeviceIdText(0x10, 0)), "0x0010 (   16)");
}

}  // namespace
