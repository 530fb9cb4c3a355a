// Building messages from definitions: expansion, SetItem, list counts, time
// and file items, the work buffer and the table lock.
#include "MDTestUtil.h"

#include "ZRSComm.h"
#include "ZRWTime.h"

#include <functional>
#include <thread>
#include <vector>

using namespace mdtest;

namespace {

// Create takes the table lock and Build gives it back, also when Build fails. A test that calls
// Create itself therefore has to finish with Build, passing a null buffer when it wants no body; a
// failed Create needs no Build.
class Build : public DefsTest {
 protected:
  // Opens the definitions (with the table lock).
  void load(const std::string& sml) { ASSERT_EQ(open(writeFile("defs.sml", sml), kMDCallerLock), 0); }

  // Create, then Build into a buffer of size bytes; the body as hex, or
  // "rc=<result>".
  std::string build(const char* name, const std::function<void()>& set = {}, int32_t size = 4096) {
    // A failed Create has its own prefix, so it cannot be mistaken for an error of Build. The
    // setter is skipped, as no message is open for it.
    if (const int32_t r = ZRSMDMssgCreate(table_.get(), 0, nullptr, size, name); r != 0) return "create=" + std::to_string(r);
    if (set) set();
    // At least one byte is allocated so that data() is not null for size 0, since a null buffer
    // has a meaning of its own in Build. Bytes that Build counts but does not write show up as EE.
    out_.assign(static_cast<std::size_t>(std::max(size, 1)), 0xEE);
    const int32_t n = ZRSMDMssgBuild(table_.get(), 0, out_.data());
    if (n < 0) return "rc=" + std::to_string(n);
    return hex(out_.data(), n);
  }

  // count is passed on as given and may differ from the number of values; an empty vector goes in
  // as a null pointer.
  int32_t setU4(const char* item, std::vector<uint32_t> v, int32_t count) {
    return ZRSMDMssgSetItem(table_.get(), 0, nullptr, item, count, v.empty() ? nullptr : v.data());
  }
  // With count 0 the length is taken from the terminator of the text.
  int32_t setText(const char* item, const char* text, int32_t count = 0) {
    return ZRSMDMssgSetItem(table_.get(), 0, nullptr, item, count, text);
  }
  // A null value with a count sets the number of elements of a list; with count 0 the list becomes
  // empty.
  int32_t setCount(const char* list, int32_t count) {
    return ZRSMDMssgSetItem(table_.get(), 0, nullptr, list, count, nullptr);
  }

  // Names of the built message items, in order.
  std::vector<std::string> builtNames() {
    // The built message is a run of noi entries from bmsg.ino on in the same array as the loaded
    // ones. An entry holds no name itself; mno leads to the item that does.
    std::vector<std::string> names;
    for (int32_t k = 0; k < table_->bmsg.noi; ++k) {
      const MDMssgItem& mi = table_->mitems[table_->bmsg.ino + k];
      names.emplace_back(table_->items[mi.mno].name);
    }
    return names;
  }

  std::vector<uint8_t> out_;
};

// 01 02 is the list, B1 04 the U4 with 100 (hex 64), and 41 05 the text ABC filled with two blanks
// to its fixed length 5. The name is given in lower case and still found.
TEST_F(Build, FixedListOfNumberAndPaddedText) {
  load("S1F3 W\n<L[2]\n<U4[1]SVID 100>\n<A[5]TEXT \"ABC\">\n>\n");
  EXPECT_EQ(build("s1f3"), "01 02 B1 04 00 00 00 64 41 05 41 42 43 20 20");
  // The loaded entries are not changed by building.
  EXPECT_EQ(table_->mitems[1].nop, 1);
  // Three entries were loaded, the list and its two items. The copy made for building is not added
  // to this count.
  EXPECT_EQ(table_->cmitem, 3);
}

// Create has to release the lock itself here, because the caller has nothing to build and will not
// call Build.
TEST_F(Build, UnknownNameFailsAndLeavesTheLockFree) {
  load("S1F1 W\n");
  EXPECT_EQ(ZRSMDMssgCreate(table_.get(), 0, nullptr, 100, "S9F9"), E_NOENT);
  EXPECT_EQ(table_->xlkf, kMDLockNone);
  EXPECT_TRUE(lockIsFree(table_.get()));
}

// A null buffer is how a caller abandons a message: the result is an error, but the lock is
// released all the same.
TEST_F(Build, WithoutBufferEndsTheBuildWithMinus9) {
  load("S1F1 W\n<U4[1]X 1>\n");
  ASSERT_EQ(ZRSMDMssgCreate(table_.get(), 0, nullptr, 100, "S1F1"), 0);
  EXPECT_FALSE(lockIsFree(table_.get()));
  EXPECT_EQ(ZRSMDMssgBuild(table_.get(), 0, nullptr), E_BADF);
  EXPECT_TRUE(lockIsFree(table_.get()));
}

TEST_F(Build, BuildReleasesTheLockTakenByCreate) {
  load("S1F1 W\n<U4[1]X 1>\n");
  EXPECT_EQ(build("S1F1"), "B1 04 00 00 00 01");
  EXPECT_TRUE(lockIsFree(table_.get()));
}

// A message without items is valid: Build returns 0, not an error, which gives the empty string
// here.
TEST_F(Build, NoItemsGiveAnEmptyBody) {
  load("S1F1 W\n");
  EXPECT_EQ(build("S1F1"), "");
}

// A body has one root item. B is loaded without complaint, but the body ends after A; to send both
// they would have to stand in a list.
TEST_F(Build, OnlyTheFirstTopLevelItemIsSent) {
  load("S1F1\n<U1[1]A 1>\n<U1[1]B 2>\n");
  EXPECT_EQ(build("S1F1"), "A5 01 01");
}

// ---------------------------------------------------------------------------
// SetItem on data items

struct SetCase {
  const char* what;
  const char* item;  // the definition line of the item X
  // May hold more or fewer values than count says; the difference is what some of the cases test.
  std::vector<uint32_t> numbers;
  const char* text;  // text value instead of numbers
  // For numbers 0 asks for the item's minimum; for text it means the length of the text.
  int32_t count;
  const char* body;
};

// Runs one message with a single item X through Create, SetItem and Build for each case.
class BuildSet : public Build, public ::testing::WithParamInterface<SetCase> {};

TEST_P(BuildSet, StoresWhatTheItemHolds) {
  const SetCase& c = GetParam();
  load(std::string("S1F1\n") + c.item + "\n");
  const std::string body = build("S1F1", [&] {
    // SetItem returns 0 even where it cuts or pads the value, so only the body shows what was
    // stored.
    const int32_t r = c.text != nullptr ? setText("X", c.text, c.count) : setU4("X", c.numbers, c.count);
    EXPECT_EQ(r, 0);
  });
  EXPECT_EQ(body, c.body) << c.what;
}

// A count of 5 against a maximum of 3 is cut to three U4, 12 bytes or hex 0C. Count 0 gives B1 00
// although a value was passed and the definition holds a 7. Missing numbers are filled with zeros
// and missing characters with blanks, up to the minimum or the fixed count.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildSet,
    ::testing::Values(
        SetCase{"count above max", "<U4[0..3]X>", {1, 2, 3, 4, 5}, nullptr, 5,
                "B1 0C 00 00 00 01 00 00 00 02 00 00 00 03"},
        SetCase{"count 0 takes min", "<U4[0..3]X 7>", {1}, nullptr, 0, "B1 00"},
        SetCase{"fixed count: the rest zero", "<U4[2]X>", {9}, nullptr, 1, "B1 08 00 00 00 09 00 00 00 00"},
        SetCase{"text count 0: its length", "<A[2..10]X>", {}, "HELLO", 0, "41 05 48 45 4C 4C 4F"},
        SetCase{"text padded to a fixed count", "<A[8]X>", {}, "HELLO", 0, "41 08 48 45 4C 4C 4F 20 20 20"},
        SetCase{"text below min padded", "<A[4..10]X>", {}, "AB", 0, "41 04 41 42 20 20"},
        SetCase{"text given count cuts it", "<A[0..10]X>", {}, "HELLO", 3, "41 03 48 45 4C"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Both items are fixed and larger than what the caller hands over: four numbers against one, eight
// characters against three. The remainder must come from the filling, three zero words and five
// blanks, not from the caller's memory.
TEST_F(Build, SetItemNeverReadsPastTheCallersValues) {
  load("S1F1\n<L[2]\n<U4[4]N>\n<A[8]T>\n>\n");
  // Exactly one element and exactly three characters (no terminator): a
  // read past them is a fault the address sanitizer reports.
  auto one = std::make_unique<uint32_t[]>(1);
  one[0] = 5;
  auto three = std::make_unique<char[]>(3);
  std::memcpy(three.get(), "ABC", 3);
  EXPECT_EQ(build("S1F1", [&] {
              EXPECT_EQ(ZRSMDMssgSetItem(table_.get(), 0, nullptr, "N", 1, one.get()), 0);
              EXPECT_EQ(ZRSMDMssgSetItem(table_.get(), 0, nullptr, "T", 3, three.get()), 0);
            }),
            "01 02 B1 10 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00 00 41 08 41 42 43 20 20 20 20 20");
}

TEST_F(Build, SetItemOnAnUnknownItemIsMinus2) {
  load("S1F1\n<U4[1]X 1>\n");
  ASSERT_EQ(ZRSMDMssgCreate(table_.get(), 0, nullptr, 100, "S1F1"), 0);
  // An unknown item does not end the build; the next SetItem still works and the lock is held
  // until Build.
  EXPECT_EQ(setU4("NOPE", {1}, 1), E_NOENT);
  EXPECT_EQ(setU4("x", {2}, 1), 0) << "names are matched without regard to case";
  ZRSMDMssgBuild(table_.get(), 0, nullptr);
}

TEST_F(Build, PoolFullIsMinus944) {
  // The pool size is read from the control block at the open, so it has to be set before load().
  acb_->mdmxpool = 64;
  load("S1F1\n<A[0..1000]X>\n");
  ASSERT_EQ(ZRSMDMssgCreate(table_.get(), 0, nullptr, 2000, "S1F1"), 0);
  // 100 characters are well within the item's limit of 1000 and the output size of 2000, so only
  // the pool of 64 can refuse them.
  const std::string big(100, 'x');
  EXPECT_EQ(setText("X", big.c_str()), kZRSErrMDPoolFull);
  ZRSMDMssgBuild(table_.get(), 0, nullptr);
}

// ---------------------------------------------------------------------------
// Lists

TEST_F(Build, VariableListSetTo3NamesItsElements) {
  load("S1F3\n<L[N]SVIDS\n<U4[1]SVID 7>\n>\n");
  ASSERT_EQ(ZRSMDMssgCreate(table_.get(), 0, nullptr, 100, "S1F3"), 0);
  // Each element becomes its own copy of the definition, with a colon and its number added to the
  // name, so that single elements can be set.
  ASSERT_EQ(setCount("SVIDS", 3), 0);
  EXPECT_EQ(builtNames(), (std::vector<std::string>{"SVIDS", "SVID:1", "SVID:2", "SVID:3"}));
  EXPECT_EQ(setU4("SVID:2", {9}, 1), 0);
  // A second count: the names do not grow a second number; every element is
  // again a copy of the first.
  ASSERT_EQ(setCount("SVIDS", 2), 0);
  EXPECT_EQ(builtNames(), (std::vector<std::string>{"SVIDS", "SVID:1", "SVID:2"}));
  out_.assign(100, 0);
  const int32_t n = ZRSMDMssgBuild(table_.get(), 0, out_.data());
  // Both elements hold the default 7; the 9 stored in SVID:2 went away with the second count.
  EXPECT_EQ(hex(out_.data(), n), "01 02 B1 04 00 00 00 07 B1 04 00 00 00 07");

  // Count 0: one element is made and left out.
  ASSERT_EQ(ZRSMDMssgCreate(table_.get(), 0, nullptr, 100, "S1F3"), 0);
  ASSERT_EQ(setCount("SVIDS", 0), 0);
  EXPECT_EQ(builtNames(), (std::vector<std::string>{"SVIDS", "SVID:1"}));
  // The list's count is 0 while its one element stays in the table, marked by e as left out, so
  // Build sends just 01 00.
  EXPECT_EQ(table_->mitems[table_->bmsg.ino].nop, 0);
  EXPECT_EQ(table_->mitems[table_->bmsg.ino + 1].e, 1);
  EXPECT_EQ(hex(out_.data(), ZRSMDMssgBuild(table_.get(), 0, out_.data())), "01 00");
}

// With count 0 and a value that is not null, the number of elements is read from the value, here
// an int32_t of 2.
TEST_F(Build, ListCountFromTheValue) {
  load("S1F3\n<L[N]SVIDS\n<U4[1]SVID 7>\n>\n");
  const int32_t two = 2;
  EXPECT_EQ(build("S1F3", [&] { EXPECT_EQ(ZRSMDMssgSetItem(table_.get(), 0, nullptr, "SVIDS", 0, &two), 0); }),
            "01 02 B1 04 00 00 00 07 B1 04 00 00 00 07");
}

TEST_F(Build, ListCounts) {
  struct Case {
    const char* what;
    const char* list;
    int32_t count;  // -1: not set
    const char* body;
  };
  // Each element is the three bytes A5 01 07, so the bodies can be counted off. Beyond a range the
  // count is cut to its upper end, 9 to 5; a list that was never set sends its minimum.
  const Case cases[] = {
      {"variable list set to 0 is L[0]", "<L[N]V", 0, "01 00"},
      {"variable list never set: its min (0)", "<L[N]V", -1, "01 00"},
      {"L[2..5] never set sends two", "<L[2..5]V", -1, "01 02 A5 01 07 A5 01 07"},
      {"L[2..5] set to 9 sends five", "<L[2..5]V", 9, "01 05 A5 01 07 A5 01 07 A5 01 07 A5 01 07 A5 01 07"},
      {"L[1|3] set to 1 sends one", "<L[1|3]V", 1, "01 01 A5 01 07"},
      {"L[1|3] set to 3 sends three", "<L[1|3]V", 3, "01 03 A5 01 07 A5 01 07 A5 01 07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The table of the case before is closed first, as load() opens the same table object again.
    ZRSMDMssgClose(table_.get(), 0);
    load(std::string("S1F1\n") + c.list + "\n<U1[1]E 7>\n>\n");
    EXPECT_EQ(build("S1F1", [&] {
                // A count of -1 skips the call, which is not the same as setting 0: L[2..5] then
                // sends its minimum of two.
                if (c.count >= 0) {
                  EXPECT_EQ(setCount("V", c.count), 0);
                }
              }),
              c.body);
  }
}

// Before a count is set the list holds its largest choice, three elements. Choosing 1 removes none
// of them: the list's nop drops to 1 and the second and third are marked by e. The text "1,2"
// becomes two U4 values, 8 bytes.
TEST_F(Build, ChoiceListShowsAllElementsUntilSent) {
  load("S2F2\n<L[1|3]CHOICE\n<U4[0..9]NUMS \"1,2\">\n>\n");
  ASSERT_EQ(ZRSMDMssgCreate(table_.get(), 0, nullptr, 100, "S2F2"), 0);
  EXPECT_EQ(builtNames().size(), 4u) << "the list and its three elements";
  ASSERT_EQ(setCount("CHOICE", 1), 0);
  EXPECT_EQ(table_->mitems[table_->bmsg.ino].nop, 1);
  EXPECT_EQ(table_->mitems[table_->bmsg.ino + 2].e, 1);
  EXPECT_EQ(table_->mitems[table_->bmsg.ino + 3].e, 1);
  out_.assign(100, 0);
  EXPECT_EQ(hex(out_.data(), ZRSMDMssgBuild(table_.get(), 0, out_.data())), "01 01 B1 08 00 00 00 01 00 00 00 02");
}

TEST_F(Build, LookupsOfTheLoadedDefinitions) {
  load("S1F1\n<U4[1]SVID>\nS2F2\n<L[1|3]CHOICE\n<U4[0..9]NUMS>\n>\n");
  EXPECT_EQ(ZRSMDMssgFindDef(table_.get(), "s2f2"), 1);
  EXPECT_EQ(ZRSMDMssgFindDef(table_.get(), "S3F3"), E_NOENT);
  // The element number is dropped before the comparison, so CHOICE:3 finds the definition CHOICE.
  // The result indexes items, not the message's entries.
  const int32_t choice = ZRSMDMssgFindDefItem(table_.get(), "S2F2", "CHOICE:3");
  ASSERT_GE(choice, 2);
  EXPECT_STREQ(table_->items[choice].name, "CHOICE");
  EXPECT_EQ(ZRSMDMssgFindDefItem(table_.get(), "s2f2", "CHOICE"), -1) << "the message name is compared exactly";
  EXPECT_EQ(ZRSMDMssgChoiceListMax(table_.get(), "S2F2", "CHOICE"), 3);
  EXPECT_EQ(ZRSMDMssgChoiceListMax(table_.get(), "S2F2", "NUMS"), -1);
  MDItemDef def;
  // The third argument picks where to look: 1 is the index of S2F2 here, while kMDWhereBuilt
  // elsewhere means the message being built. NUMS follows its list, hence ino + 1.
  EXPECT_EQ(ZRSMDMssgFindItem(table_.get(), "nums", 1, &def), table_->mssgs[1].ino + 1);
  EXPECT_STREQ(def.name, "NUMS");

  // The expansion steps on their own (the caller holds the table).
  ASSERT_EQ(ZRSMDMssgExpand(table_.get(), 0, 1, nullptr, 0), 0);
  EXPECT_EQ(table_->bmsg.noi, 4);
  ASSERT_EQ(ZRSMDMssgExpand(table_.get(), 0, 1, "choice", 2), 0);
  EXPECT_EQ(table_->mitems[table_->bmsg.ino].nop, 2);
  EXPECT_EQ(ZRSMDMssgExpand(table_.get(), 0, 1, "NUMS", 2), E_NOENT) << "not a list";
  EXPECT_EQ(ZRSMDMssgExcludeItems(table_.get(), table_->bmsg.ino, nullptr, 3, 1), 2);
}

// Going back up from 1 to 3 has to clear the marks that left out elements two and three; if they
// stayed, fewer elements would go out than the count announces. The second half checks the same
// from 0 to 2.
TEST_F(Build, ListSetToOneAndBackToThreeSendsThree) {
  load("S1F1\n<L[1|3]V\n<U1[1]E 7>\n>\n");
  EXPECT_EQ(build("S1F1", [&] {
              EXPECT_EQ(setCount("V", 1), 0);
              EXPECT_EQ(setCount("V", 3), 0);
            }),
            "01 03 A5 01 07 A5 01 07 A5 01 07");
  EXPECT_EQ(build("S1F1", [&] {
              EXPECT_EQ(setCount("V", 0), 0);
              EXPECT_EQ(setCount("V", 2), 0);
            }),
            "01 02 A5 01 07 A5 01 07");
}

// Two reports are made, each with its own VLIST. The plain name reaches the first of them, so that
// report ends in 01 01 41 02 4F 4B, while the second keeps its minimum and ends in 01 00. CEID
// stands outside the repeated part and appears once.
TEST_F(Build, NestedListsInsideElements) {
  load("S6F11\n<L[2]\n<U4[1]CEID 5>\n<L[N]RPTS\n<L[2]\n<U4[1]RPTID 10>\n<L[N]VLIST\n<A[0..8]V \"OK\">\n>\n>\n>\n>\n");
  EXPECT_EQ(build("S6F11", [&] {
              EXPECT_EQ(setCount("RPTS", 2), 0);
              EXPECT_EQ(setCount("VLIST", 1), 0);  // the first report's
            }),
            "01 02 B1 04 00 00 00 05 01 02 01 02 B1 04 00 00 00 0A 01 01 41 02 4F 4B 01 02 B1 04 00 00 00 0A 01 00");
}

TEST_F(Build, LongElementNamesAreCutTo31AndCollide) {
  // 30 characters and the colon fill the 31 that a name can hold, so no room is left for the
  // digit.
  const std::string name(30, 'N');
  load("S1F1\n<L[N]LIST\n<U1[1]" + name + " 1>\n>\n");
  ASSERT_EQ(ZRSMDMssgCreate(table_.get(), 0, nullptr, 100, "S1F1"), 0);
  ASSERT_EQ(setCount("LIST", 3), 0);
  const std::vector<std::string> names = builtNames();
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[1], name + ":");
  EXPECT_EQ(names[2], name + ":") << "the element number is cut off, so the names collide";
  // The colliding name finds the first element.
  EXPECT_EQ(ZRSMDMssgFindItem(table_.get(), (name + ":").c_str(), kMDWhereBuilt, nullptr), table_->bmsg.ino + 1);
  // The name asked for is not cut in the same way, so the full spelling with the number matches
  // nothing.
  EXPECT_EQ(ZRSMDMssgFindItem(table_.get(), (name + ":2").c_str(), kMDWhereBuilt, nullptr), E_NOENT);
  ZRSMDMssgBuild(table_.get(), 0, nullptr);
}

// The fixed list has no name, and an empty name finds no item, so there is no way to address its
// count.
TEST_F(Build, FixedListCountCannotBeSet) {
  load("S1F1\n<L[2]\n<U1[1]A 1>\n<U1[1]B 2>\n>\n");
  ASSERT_EQ(ZRSMDMssgCreate(table_.get(), 0, nullptr, 100, "S1F1"), 0);
  EXPECT_EQ(setCount("", 3), E_NOENT);
  ZRSMDMssgBuild(table_.get(), 0, nullptr);
}

// ---------------------------------------------------------------------------
// Sizes

TEST_F(Build, ItemLargerThanTheWorkBufferIsMinus28) {
  // 20000 values take 80000 bytes. The output size of 100000 would hold them, so the error comes
  // from the work buffer in between.
  load("S1F1\n<U4[20000]BIG>\n");
  EXPECT_EQ(build("S1F1", {}, 100000), "rc=-28");
  EXPECT_TRUE(lockIsFree(table_.get()));
}

// Ten characters and two header bytes make 12. A size of 11 is one short and 12 fits exactly, so
// the header counts against the limit.
TEST_F(Build, BodyLargerThanTheOutputSizeIsMinus28) {
  load("S1F1\n<A[10]T \"0123456789\">\n");
  EXPECT_EQ(build("S1F1", {}, 11), "rc=-28");
  EXPECT_EQ(build("S1F1", {}, 12), "41 0A 30 31 32 33 34 35 36 37 38 39");
}

TEST_F(Build, ExpansionLargerThanTheTableIsMinus943) {
  // Set before load(), which opens the table with this limit. The definition takes two entries,
  // and a list with ten elements needs eleven, more than all eight.
  acb_->mdmxmitem = 8;
  load("S1F1\n<L[N]V\n<U1[1]E 1>\n>\n");
  ASSERT_EQ(ZRSMDMssgCreate(table_.get(), 0, nullptr, 100, "S1F1"), 0);
  EXPECT_EQ(setCount("V", 10), kZRSErrMDMItemsFull);
  // The failed count leaves the expansion made by Create, the list and one element, so the message
  // can still be built or abandoned.
  EXPECT_EQ(builtNames().size(), 2u) << "the earlier copy stays";
  ZRSMDMssgBuild(table_.get(), 0, nullptr);
}

// ---------------------------------------------------------------------------
// Time and file items

TEST_F(Build, TimeTemplateGetsTheCurrentDateAndTime) {
  load("S1F1\n<A[0..40]@TIME \"YYYY/MM/DD hh:mm:ss YY\">\n");
  // Formats a time the way the template asks: the last field repeats the year in two digits, as YY
  // does beside YYYY.
  auto stamp = [](int64_t t) {
    int32_t f[kZRWTimeFieldCount];
    ZRWTimeSplit(t, f);
    char s[64];
    std::snprintf(s, sizeof s, "%04d/%02d/%02d %02d:%02d:%02d %02d", f[0], f[1], f[2], f[3], f[4], f[5], f[0] % 100);
    return std::string(s);
  };
  // The clock is read before Create and after Build, since the time may move on in between. The
  // text has to match one of the moments from the first reading to the second.
  const int64_t before = ZRWTimeNow();
  ASSERT_EQ(ZRSMDMssgCreate(table_.get(), 0, nullptr, 100, "S1F1"), 0);
  out_.assign(100, 0);
  const int32_t n = ZRSMDMssgBuild(table_.get(), 0, out_.data());
  const int64_t after = ZRWTimeNow();
  // Two bytes of item header and the 22 characters of the template; the replaced fields keep its
  // length.
  ASSERT_EQ(n, 2 + 22);
  const std::string got(reinterpret_cast<const char*>(out_.data()) + 2, 22);
  bool seen = false;
  for (int64_t t = before; t <= after; ++t) seen = seen || got == stamp(t);
  EXPECT_TRUE(seen) << got;
}

// The template is filled in for @TIME above but not for an item called DATE, which sends the
// letters YYYY as four bytes 59.
TEST_F(Build, OtherItemsKeepTheirTemplateText) {
  load("S1F1\n<A[4]DATE \"YYYY\">\n");
  EXPECT_EQ(build("S1F1"), "41 04 59 59 59 59");
}

TEST_F(Build, FileItems) {
  std::filesystem::create_directories(dir_ + "/defs/sub");
  // The length is given with the bytes, so that the string is built from exactly ten of them and
  // not up to a terminator.
  std::ofstream(dir_ + "/defs/data.bin", std::ios::binary) << std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A", 10);
  std::ofstream(dir_ + "/defs/sub/two.bin", std::ios::binary) << std::string("\xAA\xBB", 2);
  // Lies beside the definition directory, not in it; the cases below reach for it in several ways.
  std::ofstream(dir_ + "/outside.bin", std::ios::binary) << std::string("\xCC", 1);
  std::ofstream(dir_ + "/defs/t.txt", std::ios::binary) << "HI";
  const std::string defs = writeFile("defs/f.sml",
                                     "S1F1\n<B[1..100]@FILEDATA data.bin>\n"
                                     "S1F2\n<B[1..100]@FILEDATA missing.bin>\n"
                                     "S1F3\n<B[1..100]@FILEDATA sub\\\\two.bin>\n"  // a backslash, escaped
                                     "S1F4\n<B[1..100]@FILEDATA ../outside.bin>\n"
                                     "S1F5\n<A[4..8]TEXT @filename=t.txt>\n"
                                     "S1F6\n<B[0..100]@FILEDATA>\n");
  // Opened directly and not through load(), which would write the definitions to dir_ and so move
  // the directory that the file names are resolved against.
  ASSERT_EQ(open(defs, kMDCallerLock), 0);
  EXPECT_EQ(build("S1F1"), "21 0A 01 02 03 04 05 06 07 08 09 0A");
  EXPECT_EQ(build("S1F2"), "21 00") << "a missing file sends an empty item";
  EXPECT_EQ(build("S1F3"), "21 02 AA BB") << "backslashes of the definition file are separators";
  EXPECT_EQ(build("S1F4"), "21 01 CC") << "a name written in the definition file is read where it points";
  EXPECT_EQ(build("S1F5"), "41 04 48 49 20 20") << "text is blank-padded to min";

  // A name that comes through SetItem stays inside the definition directory.
  EXPECT_EQ(build("S1F6", [&] { EXPECT_EQ(setText("@FILEDATA", "sub/two.bin"), 0); }), "21 02 AA BB");
  // SetItem accepts the name and returns 0; the refusal comes from Build as -13. The same path
  // written in the definition of S1F4 was read.
  EXPECT_EQ(build("S1F6", [&] { EXPECT_EQ(setText("@FILEDATA", "../outside.bin"), 0); }), "rc=-13");
  // Starting in a subdirectory does not help: one step up returns to the definition directory and
  // the second leaves it.
  EXPECT_EQ(build("S1F6", [&] { EXPECT_EQ(setText("@FILEDATA", "sub/../../outside.bin"), 0); }), "rc=-13");
  EXPECT_EQ(build("S1F6", [&] { EXPECT_EQ(setText("@FILEDATA", (dir_ + "/outside.bin").c_str()), 0); }), "rc=-13");
  // An absolute name is not refused as such. What counts is where it leads, and this one lies in
  // the definition directory.
  EXPECT_EQ(build("S1F6", [&] { EXPECT_EQ(setText("@FILEDATA", (dir_ + "/defs/data.bin").c_str()), 0); }),
            "21 0A 01 02 03 04 05 06 07 08 09 0A");
  // The refused builds gave the lock back too.
  EXPECT_TRUE(lockIsFree(table_.get()));
}

}  // namespace
