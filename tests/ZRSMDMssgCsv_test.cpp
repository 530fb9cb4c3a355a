// The CSV loader, the choice of loader by extension, and the table dump of
// a CSV fixture.
#include "MDTestUtil.h"

#include <vector>

using namespace mdtest;

namespace {

// One CSV row: the cells given, then (when values are given) empty cells up
// to column 23 and the value cells from column 24 on. Cells are written as
// they are: quote them in the argument where needed.
std::string row(std::vector<std::string> cells, std::vector<std::string> values = {}) {
  // Value cells have to begin in column 24, so the leading cells are first brought to exactly 23,
  // whatever number was given. row({"", "", "", "V"}, {"2"}) thus has 23 commas before the 2. A
  // row without values stays as short as its cells.
  if (!values.empty()) {
    cells.resize(23);
    cells.insert(cells.end(), values.begin(), values.end());
  }
  std::string line;
  // The comma goes in front of each cell but the first, so empty cells still leave their commas
  // and the cells after them keep their column.
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += ',';
    line += cells[i];
  }
  return line + "\r\n";
}

std::string items(const std::string& rows) { return "ITEMDEFINESTART\r\n" + rows + "ITEMDEFINEEND\r\n"; }
std::string messages(const std::string& rows) {
  return "MESSAGEDEFINESTART\r\n" + rows + "MESSAGEDEFINEEND\r\n";
}

}  // namespace

// ---------------------------------------------------------------------------
// The same definition as the SML form

TEST_F(DefsTest, CsvRowLoadsTheSameDefinitionAsSml) {
  // The SML form is loaded first and what is compared later is copied out, because the same table
  // is closed and opened again for the CSV form.
  ASSERT_EQ(open(writeFile("a.sml", "S1F3 W\n<U4[1]SVID 100>\n")), 0);
  const MDMssgDef smlMssg = mssg(0);
  const MDItemDef smlDef = def(0, 0);
  const std::string smlValue = text(0, 0);
  const int32_t smlNop = item(0, 0).nop;
  ZRSMDMssgClose(table_.get(), 0);

  // The item is defined in its own section and the message row refers to it by name in column 4.
  // In the SML form the definition and its value 100 stand together in one item.
  ASSERT_EQ(open(writeFile("a.csv", items(row({"SVID", "U4", "1"})) +
                                        messages(row({"S1F3", "W", "S1F3", "SVID"}, {"100"})))),
            0);
  ASSERT_EQ(table_->cmssg, 1);
  EXPECT_STREQ(mssg(0).name, smlMssg.name);
  EXPECT_EQ(mssg(0).sf, smlMssg.sf);
  // A lone W still yields the host bit: with neither H nor E given, the message counts as sent by
  // the host.
  EXPECT_EQ(mssg(0).at, kMDAtHost | kMDAtWait);
  EXPECT_EQ(mssg(0).noi, smlMssg.noi);
  EXPECT_STREQ(def(0, 0).name, smlDef.name);
  EXPECT_EQ(def(0, 0).form, smlDef.form);
  EXPECT_EQ(def(0, 0).sz, smlDef.sz);
  EXPECT_EQ(def(0, 0).min, smlDef.min);
  EXPECT_EQ(def(0, 0).max, smlDef.max);
  EXPECT_EQ(item(0, 0).nop, smlNop);
  EXPECT_EQ(text(0, 0), smlValue);
}

// ---------------------------------------------------------------------------
// Message rows

struct AtCase {
  const char* letters;
  uint32_t at;
};

class CsvAt : public DefsTest, public ::testing::WithParamInterface<AtCase> {};

TEST_P(CsvAt, LettersOfColumnTwo) {
  // The message has no items, so the letters of column 2 are the only thing that varies between
  // the cases.
  ASSERT_EQ(open(writeFile("a.csv", messages(row({"MSG", GetParam().letters, "S1F3"})))), 0);
  ASSERT_EQ(table_->cmssg, 1);
  EXPECT_EQ(mssg(0).at, GetParam().at) << GetParam().letters;
}

// The bits are H 0x1, E 0x2, D 0x4 and W 0x8. H is assumed only when E is absent: "D" gives 0x4 +
// 0x1 = 0x5, while "e w" gives 0x2 + 0x8 = 0xA. Lower case is taken as well, and the last case
// shows that commas inside a quoted cell do not split it.
INSTANTIATE_TEST_SUITE_P(Cases, CsvAt,
                         ::testing::Values(AtCase{"", 0x1}, AtCase{"W", 0x9}, AtCase{"H E", 0x3},
                                           AtCase{"E", 0x2}, AtCase{"D", 0x5}, AtCase{"e w", 0xA},
                                           AtCase{"\"H,E,D,W\"", 0xF}));

struct SfCase {
  const char* cell;
  // False when the whole row has to be dropped; sf is then not looked at.
  bool loaded;
  int32_t sf;
};

class CsvStreamFunction : public DefsTest, public ::testing::WithParamInterface<SfCase> {};

TEST_P(CsvStreamFunction, RangeChecked) {
  const SfCase& c = GetParam();
  // FIRST is a good message without items. The row under test follows with one item, and a row
  // with an empty name adds a second one. If the tested row is refused, both items must vanish too
  // instead of ending up in FIRST.
  ASSERT_EQ(open(writeFile("a.csv", items(row({"V", "U4", "1"})) +
                                        messages(row({"FIRST", "", "S1F1"}) + row({"MSG", "", c.cell, "V"}, {"1"}) +
                                                 row({"", "", "", "V"}, {"2"})))),
            0);
  if (!c.loaded) {
    ASSERT_EQ(table_->cmssg, 1) << c.cell;
    EXPECT_EQ(mssg(0).noi, 0) << "the items of a rejected row do not join the previous message";
    return;
  }
  ASSERT_EQ(table_->cmssg, 2) << c.cell;
  EXPECT_EQ(mssg(1).sf, c.sf);
  // One item comes from the message row itself and one from the continuation row after it.
  EXPECT_EQ(mssg(1).noi, 2);
}

// The code is stream * 256 + function, so S6F11 is 0x600 + 0x0B = 0x60B. Streams run from 1 to 127
// and functions from 0 to 255, with S127F255 as the upper corner. A missing function reads as 0
// (S2F gives 0x200), but a missing stream rejects the row.
INSTANTIATE_TEST_SUITE_P(Cases, CsvStreamFunction,
                         ::testing::Values(SfCase{"S1F3", true, 0x103}, SfCase{"s6f11", true, 0x60B},
                                           SfCase{"S127F255", true, 0x7FFF}, SfCase{"S1F0", true, 0x100},
                                           SfCase{"S2F", true, 0x200}, SfCase{"S1F256", false, 0},
                                           SfCase{"S128F1", false, 0}, SfCase{"S0F1", false, 0},
                                           SfCase{"SF1", false, 0}, SfCase{"S-1F1", false, 0},
                                           SfCase{"", false, 0}, SfCase{"X1F1", false, 0}));

TEST_F(DefsTest, UnknownItemNameGivesAnEmptyBItem) {
  // There is no item section at all, so the name in column 4 cannot be found. The row still has to
  // give an item, since dropping it would shift the positions of the items after it.
  ASSERT_EQ(open(writeFile("a.csv", messages(row({"MSG", "", "S1F1", "NOSUCH"}, {"7"})))), 0);
  ASSERT_EQ(mssg(0).noi, 1);
  // Definition 1 is one of the two the table holds before any row of the file is read; it has
  // format B (octal 10) and one byte per element.
  EXPECT_EQ(item(0, 0).mno, 1);
  EXPECT_EQ(def(0, 0).form, 010u);
  EXPECT_EQ(def(0, 0).sz, 1);
  // The 7 in the value cell is not stored: without a definition the item keeps count 0 and a null
  // value.
  EXPECT_EQ(item(0, 0).nol[0], 0);
  EXPECT_EQ(item(0, 0).val[0], nullptr);
}

TEST_F(DefsTest, RowsBeforeTheFirstMessageAndOutsideSectionsAreIgnored) {
  // Three rows have to be passed over: one before any section, one in the message section that has
  // no message to join yet, and one after the section's end. The item V of the second must not be
  // kept back for M, hence the count of 0 below.
  ASSERT_EQ(open(writeFile("a.csv", row({"S1F1", "H", "S1F1", "X"}) + items(row({"V", "U4", "1"})) +
                                        messages(row({"", "", "", "V"}, {"1"}) + row({"M", "", "S1F1"})) +
                                        row({"S1F2", "", "S1F2", "V"}))),
            0);
  ASSERT_EQ(table_->cmssg, 1);
  EXPECT_EQ(mssg(0).noi, 0);
}

TEST_F(DefsTest, SectionEndRowCarriesAnItem) {
  // The end mark stands in the first cell, but the rest of that row is still read as a
  // continuation of M. Only the rows after it are outside, so N is not loaded.
  ASSERT_EQ(open(writeFile("a.csv", items(row({"V", "U4", "1"})) + "MESSAGEDEFINESTART\r\n" + row({"M", "", "S1F1"}) +
                                        row({"MESSAGEDEFINEEND", "", "", "V"}, {"5"}) + row({"N", "", "S1F2"}))),
            0);
  ASSERT_EQ(table_->cmssg, 1);
  ASSERT_EQ(mssg(0).noi, 1);
  EXPECT_EQ(text(0, 0), u32({5}));
}

TEST_F(DefsTest, CsvItemDefinitionsAreNotSharedAndTheFirstNameWins) {
  // The first two V rows are identical and the third differs in type, which tells sharing of equal
  // definitions and the order of the name lookup apart.
  ASSERT_EQ(open(writeFile("a.csv", items(row({"V", "U4", "1"}) + row({"V", "U4", "1"}) + row({"V", "U2", "1"})) +
                                        messages(row({"M", "", "S1F1", "V"}, {"1"})))),
            0);
  // Two definitions are there from the start and each of the three rows adds one, even the exact
  // repeat.
  EXPECT_EQ(table_->citem, 2 + 3);
  // Octal 54 is U4; the later U2 row of the same name would have given another format.
  EXPECT_EQ(def(0, 0).form, 054u);
}

// ---------------------------------------------------------------------------
// Item rows

struct ItemRowCase {
  const char* type;
  const char* count;
  // False when the row must be skipped with a trace line; the numbers after it are then only
  // fillers.
  bool loaded;
  uint32_t form;
  int32_t sz, min, max;
};

class CsvItemRow : public DefsTest, public ::testing::WithParamInterface<ItemRowCase> {};

TEST_P(CsvItemRow, TypeAndCount) {
  const ItemRowCase& c = GetParam();
  // The trace has to be open before the load, as the line about a skipped row is written during
  // it.
  const std::string trace = openTrace();
  const std::string path = writeFile("a.csv", items(row({"NAME", c.type, c.count})));
  ASSERT_EQ(open(path), 0);
  if (!c.loaded) {
    // Only the table's own two definitions are left; a skipped row adds nothing, yet the open
    // itself succeeds.
    EXPECT_EQ(table_->citem, 2);
    EXPECT_NE(pelmora_test::waitForTraceText(trace, path + "(2): line skipped").find(path + "(2): line skipped"),
              std::string::npos);
    return;
  }
  ASSERT_EQ(table_->citem, 3);
  // Indexes 0 and 1 belong to the table itself, so the first definition of a file is number 2.
  const MDItemDef& d = table_->items[2];
  EXPECT_STREQ(d.name, "NAME");
  EXPECT_EQ(d.form, c.form);
  EXPECT_EQ(d.sz, c.sz);
  EXPECT_EQ(d.min, c.min);
  EXPECT_EQ(d.max, c.max);
}

// Forms are octal SECS-II format codes. W8 also carries its number in the upper half, (8 << 16) |
// 022. A single count sets both bounds, and an open range such as "2.." ends where it starts,
// giving 2 and 2. Lists, unknown types, missing or negative counts, reversed ranges and N are
// refused.
INSTANTIATE_TEST_SUITE_P(Cases, CsvItemRow,
                         ::testing::Values(ItemRowCase{"U4", "1", true, 054, 4, 1, 1},
                                           ItemRowCase{"a", "0..20", true, 020, 1, 0, 20},
                                           ItemRowCase{"W", "1..2", true, 022, 1, 1, 2},
                                           ItemRowCase{"W8", "3", true, (8u << 16) | 022, 1, 3, 3},
                                           ItemRowCase{"I8", "2..", true, 030, 8, 2, 2},
                                           ItemRowCase{"F4", "1", true, 044, 4, 1, 1},
                                           ItemRowCase{"L", "1", false, 0, 0, 0, 0},
                                           ItemRowCase{"K", "1", false, 0, 0, 0, 0},
                                           ItemRowCase{"", "1", false, 0, 0, 0, 0},
                                           ItemRowCase{"U4", "", false, 0, 0, 0, 0},
                                           ItemRowCase{"U4", "-1", false, 0, 0, 0, 0},
                                           ItemRowCase{"U4", "3..2", false, 0, 0, 0, 0},
                                           ItemRowCase{"U4", "N", false, 0, 0, 0, 0}));

// ---------------------------------------------------------------------------
// List cells

struct ListCellCase {
  // The list cell of column 4, quoted because of its comma; next is column 5, which names a
  // variable list.
  const char* cell;
  const char* next;
  bool loaded;
  // A value other than 0 only marks a variable list. It is not compared with the item, whose
  // definition is checked instead.
  int32_t mno0;  // 0 for a fixed list
  int32_t nop;
  const char* name;
  int32_t min, max;
};

class CsvList : public DefsTest, public ::testing::WithParamInterface<ListCellCase> {};

TEST_P(CsvList, Loads) {
  const ListCellCase& c = GetParam();
  ASSERT_EQ(open(writeFile("a.csv", messages(row({"M", "", "S1F1", c.cell, c.next})))), 0);
  if (!c.loaded) {
    // The message itself stays in the table; only the item of the bad cell is left out.
    EXPECT_EQ(mssg(0).noi, 0) << c.cell;
    return;
  }
  ASSERT_EQ(mssg(0).noi, 1) << c.cell;
  EXPECT_EQ(item(0, 0).nop, c.nop);
  // A fixed list needs no definition of its own, so it refers to number 0 and keeps its element
  // count in nop.
  if (c.mno0 == 0) {
    EXPECT_EQ(item(0, 0).mno, 0);
    return;
  }
  // A variable list gets its own definition, named by the next cell and holding the allowed range.
  // Its nop stays 0, as the count is not known until a message is there.
  EXPECT_STREQ(def(0, 0).name, c.name);
  EXPECT_EQ(def(0, 0).form, 0u);
  EXPECT_EQ(def(0, 0).min, c.min);
  EXPECT_EQ(def(0, 0).max, c.max);
  EXPECT_EQ(def(0, 0).flags, 0u);
}

// "L,2..2" has equal bounds and so becomes a fixed list of 2, whatever name follows. N allows 0 up
// to kMDAnyCount. A reversed range, an empty count and the choice form 1|3 give no item.
INSTANTIATE_TEST_SUITE_P(Cases, CsvList,
                         ::testing::Values(ListCellCase{"\"L,2\"", "", true, 0, 2, "", 0, 0},
                                           ListCellCase{"\"L,2..2\"", "X", true, 0, 2, "", 0, 0},
                                           ListCellCase{"\"L,1..3\"", "VLIST", true, -1, 0, "VLIST", 1, 3},
                                           ListCellCase{"\"L,N\"", "ANY", true, -1, 0, "ANY", 0, kMDAnyCount},
                                           ListCellCase{"\"L,5..2\"", "X", false, 0, 0, "", 0, 0},
                                           ListCellCase{"\"L,\"", "X", false, 0, 0, "", 0, 0},
                                           ListCellCase{"\"L,1|3\"", "X", false, 0, 0, "", 0, 0}));

// ---------------------------------------------------------------------------
// Values

struct CsvValueCase {
  const char* type;
  const char* count;
  // The value cells from column 24 on, each one a slot; values holds the bytes expected slot by
  // slot.
  std::vector<std::string> cells;
  // The element count of the item, which follows the first slot alone.
  int32_t nop;
  std::vector<std::string> values;
  uint32_t flags = 0;
};

class CsvValues : public DefsTest, public ::testing::WithParamInterface<CsvValueCase> {};

TEST_P(CsvValues, Stored) {
  const CsvValueCase& c = GetParam();
  ASSERT_EQ(open(writeFile("a.csv", items(row({"V", c.type, c.count})) + messages(row({"M", "", "S1F1", "V"}, c.cells)))),
            0);
  ASSERT_EQ(mssg(0).noi, 1);
  EXPECT_EQ(item(0, 0).nop, c.nop);
  EXPECT_EQ(def(0, 0).flags, c.flags);
  // Every slot is looked at, also those past the expected values, so that a value landing in a
  // wrong slot is noticed.
  for (std::size_t slot = 0; slot < kMDValueSlots; ++slot) {
    const std::string want = slot < c.values.size() ? c.values[slot] : "<none>";
    EXPECT_EQ(text(0, 0, static_cast<int32_t>(slot)), want) << c.type << " slot " << slot;
  }
}

// A fixed count pads with zeros: "1,2" for U4[3] becomes 1, 2, 0. Eight-byte integers are written
// as pairs of high and low word, so "0,5" is 5, and "1,0,0" is 1 << 32 followed by a second
// element from the lone 0. For T, "t" is 0 and "T" is 1. Empty cells leave their slot without a
// value but do not move the later ones. Of seven cells, the first six are expected in slots 0 to
// 5. A file name is stored with its end byte, and the count stays 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvValues,
    ::testing::Values(
        CsvValueCase{"U4", "0..5", {"\"1,2\""}, 2, {u32({1, 2})}},
        CsvValueCase{"U4", "3", {"\"1,2\""}, 3, {u32({1, 2, 0})}},
        CsvValueCase{"I8", "1", {"\"0,5\""}, 1, {bytesOf<int64_t>(5)}},
        CsvValueCase{"I8", "0..4", {"\"1,0,0\""}, 2, {bytesOf<int64_t>(1LL << 32) + bytesOf<int64_t>(0)}},
        CsvValueCase{"U8", "1", {"\"4294967295,4294967295\""}, 1, {bytesOf<uint64_t>(~0ULL)}},
        CsvValueCase{"T", "1", {"t"}, 1, {std::string("\x00", 1)}},
        CsvValueCase{"T", "1", {"T"}, 1, {"\x01"}},
        CsvValueCase{"A", "0..9", {"abc", "\" a b \"", "", "X"}, 3, {"abc", " a b ", "<none>", "X"}},
        CsvValueCase{"A", "4", {"\"x,\"\"y\""}, 4, {"x,\"y"}},
        CsvValueCase{"U1", "1", {"1", "2", "3", "4", "5", "6", "7"}, 1, {"\x01", "\x02", "\x03", "\x04", "\x05", "\x06"}},
        CsvValueCase{"A", "0..99", {"@FILENAME=\"\"f.txt\"\""}, 0, {std::string("f.txt\0", 6)}, kMDItemFile},
        CsvValueCase{"B", "1", {"\"\"", "1"}, 0, {"<none>", "\x01"}}));

// ---------------------------------------------------------------------------
// Shift-JIS text

TEST_F(DefsTest, CsvShiftJisTrailBackslashAndCase) {
  // 表 is 95 5C; ベ is 83 78, whose trail byte must not be upper-cased into
  // the 83 58 of ス.
  const std::string path = writeFile(
      "j.csv", items(row({"\x95\x5C", "A", "0..9"}) + row({"\x83\x78", "A", "0..9"})) +
                   messages(row({"M\x83\x78", "", "S1F1", "\x95\x5C"}, {"\"\x95\x5C\" // \"not a value\""}) +
                            row({"", "", "", "\x83\x78"}, {"\"\x83\x78\""})));
  // The trail byte 5C is also the ASCII backslash. A loader that took it for an escape would miss
  // the closing quote and run on into the comment.
  ASSERT_EQ(open(path), 0);
  ASSERT_EQ(table_->cmssg, 1);
  EXPECT_STREQ(mssg(0).name, "M\x83\x78");
  ASSERT_EQ(mssg(0).noi, 2);
  EXPECT_STREQ(def(0, 0).name, "\x95\x5C");
  EXPECT_EQ(text(0, 0), "\x95\x5C");
  EXPECT_EQ(text(0, 0, 1), "<none>") << "the // comment after the quoted cell stays a comment";
  // The second item is found by a name whose trail byte 78 is also a lower-case x, so folding case
  // byte by byte would change the character.
  EXPECT_STREQ(def(0, 1).name, "\x83\x78");
  EXPECT_EQ(text(0, 1), "\x83\x78");
}

// ---------------------------------------------------------------------------
// Capacities and line lengths

struct CsvCapacityCase {
  // The four capacities, in the order of the codes they lead to: definitions, messages, message
  // items and bytes of the value pool.
  int32_t items, mssgs, mitems, pool;
  std::string text;
  int32_t result;
};

class CsvCapacity : public DefsTest, public ::testing::WithParamInterface<CsvCapacityCase> {};

TEST_P(CsvCapacity, FullTableFailsAndClosesTheTable) {
  const CsvCapacityCase& c = GetParam();
  // The open is given this control block, so the limits have to be in it before the call.
  acb_->mdmxitem = c.items;
  acb_->mdmxmssg = c.mssgs;
  acb_->mdmxmitem = c.mitems;
  acb_->mdmxpool = c.pool;
  EXPECT_EQ(open(writeFile("cap.csv", c.text)), c.result);
  // After a load that ran out of room the table must look like one that is not open, not like one
  // half filled.
  EXPECT_EQ(ZRSMDMssgCheckTag(table_.get()), -9);
}

// The limit of 3 definitions includes the table's own two: the first A fits and the second gives
// -941. A variable list takes a definition as well and hits the same limit. An item with an
// unknown name still takes a message item, hence -943. The U4 value needs 4 bytes and the pool has
// 3, hence -944.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvCapacity,
    ::testing::Values(
        CsvCapacityCase{3, 8, 8, 64, items(row({"A", "U4", "1"}) + row({"A", "U4", "1"})), -941},
        CsvCapacityCase{3, 8, 8, 64, items(row({"A", "U4", "1"})) + messages(row({"M", "", "S1F1", "\"L,1..2\"", "X"})),
                        -941},
        CsvCapacityCase{8, 1, 8, 64, messages(row({"M", "", "S1F1"}) + row({"N", "", "S1F2"})), -942},
        CsvCapacityCase{8, 8, 1, 64, messages(row({"M", "", "S1F1", "A"}) + row({"", "", "", "B"})), -943},
        CsvCapacityCase{8, 8, 8, 3, items(row({"A", "U4", "1"})) + messages(row({"M", "", "S1F1", "A"}, {"1"})), -944}));

TEST_F(DefsTest, CsvOverLongLineIsSkippedWithATraceLine) {
  const std::string trace = openTrace();
  // The row of M has 6 letters and digits, 23 commas and 1020 x, 1049 bytes in all and thus over
  // the limit. The line break inside the value ends that line, so N starts a fresh one that must
  // load normally.
  const std::string path = writeFile(
      "long.csv", items(row({"V", "A", "0..9"})) +
                      messages(row({"M", "", "S1F1", "V"}, {std::string(1020, 'x') + "\r\nN,,S1F2"}) +
                               row({"O", "", "S1F3"})));
  ASSERT_EQ(open(path), 0);
  ASSERT_EQ(table_->cmssg, 2);
  EXPECT_STREQ(mssg(0).name, "N");
  EXPECT_NE(settledTrace(trace).find(path + "(5): line skipped: longer than 1023 bytes"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Choice of loader

struct FormatCase {
  const char* name;
  uint32_t flags;
  // True passes the path in the control block with an empty file argument; false passes it as the
  // argument.
  bool fromBlock;
  uint32_t trcttype;
  bool csv;
};

class LoaderChoice : public DefsTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(LoaderChoice, ByExtensionThenFlags) {
  const FormatCase& c = GetParam();
  // A file that loads one message as CSV and another as SML.
  const std::string path = writeFile(c.name, "S1F1 W\nMESSAGEDEFINESTART\nCSVMSG,,S1F2\nMESSAGEDEFINEEND\n");
  acb_->trcttype = c.trcttype;
  if (c.fromBlock) {
    std::snprintf(acb_->mdmssg, sizeof acb_->mdmssg, "%s", path.c_str());
    ASSERT_EQ(ZRSMDMssgOpen(table_.get(), c.flags, acb_.get(), ""), 0);
  } else {
    ASSERT_EQ(open(path, c.flags), 0);
  }
  ASSERT_EQ(table_->cmssg, 1) << c.name;
  EXPECT_STREQ(mssg(0).name, c.csv ? "CSVMSG" : "S1F1") << c.name;
}

// The extensions .csv and .sml decide first, in any case of letters and against the flags. For
// other names flags 2 means CSV, and 1 or 3 means SML. When the path comes from the control block,
// trcttype takes the place of the flags: 0x200 gives CSV, and 0x100 gives SML even with flags 2.
INSTANTIATE_TEST_SUITE_P(Cases, LoaderChoice,
                         ::testing::Values(FormatCase{"a.csv", 0, false, 0, true},
                                           FormatCase{"a.CSV", 0, false, 0, true},
                                           FormatCase{"a.sml", 2, false, 0, false},
                                           FormatCase{"a.Sml", 2, false, 0x200, false},
                                           FormatCase{"a.def", 2, false, 0, true},
                                           FormatCase{"a.def", 1, false, 0, false},
                                           FormatCase{"a", 3, false, 0, false},
                                           FormatCase{"b.def", 0, true, 0x200, true},
                                           FormatCase{"b.def", 2, true, 0x100, false},
                                           FormatCase{"b.csv", 0, true, 0x100, true}));

// ---------------------------------------------------------------------------
// The whole format, checked through the dump

TEST_F(DefsTest, CsvFixtureDumpsAsTheGoldenFile) {
  ASSERT_EQ(open(dataPath("all_forms.csv")), 0);
  // The dump is compared as a whole, so a change in the loader or in the layout of the dump needs
  // a new golden file.
  EXPECT_EQ(dumpText(table_.get()), readFile(dataPath("all_forms_csv.dump")));
}

TEST_F(DefsTest, CsvSamplesLoad) {
  for (const char* name : {"host.csv", "equip.csv"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(open(samplePath(name)), 0);
    EXPECT_GT(table_->cmssg, 20);
    // The table is used again for the next sample and so has to be closed within the loop.
    ZRSMDMssgClose(table_.get(), 0);
  }
}
