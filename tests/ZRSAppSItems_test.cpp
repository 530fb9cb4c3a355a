// Composer item tables on a real start: the runs of every message, finding,
// count changes that carry earlier edits, values, resetting a message, the
// encoding with time templates and file items, the console dump, and a body
// that goes over the wire to a library endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CommE2EUtil.h"
#include "EngineTestUtil.h"
#include "HexText.h"

namespace {

using namespace enginetest;

// Two parent steps climb from the test data directory to the directory that holds samples, so the
// tests follow the data path given at build time and not the working directory.
const fs::path kSamples = fs::path(PELMORA_TEST_DATA).parent_path().parent_path() / "samples";
const fs::path kFixture = fs::path(PELMORA_TEST_DATA) / "items" / "items.sml";

// Reads the value as a NUL-terminated string, so it suits text records alone. List records have a
// null value, which becomes an empty string here.
std::string recordText(const ItemRecord& r) {
  if (r.value == nullptr) return "";
  return reinterpret_cast<const char*>(r.value);
}

// Copies element k out with memcpy, as the value bytes carry no alignment promise for uint32_t.
// There is no bound check, so k must stay below the record's count. A null value also reads as 0,
// so a test for 0 does not prove that a value exists.
uint32_t u4(const ItemRecord& r, int k = 0) {
  uint32_t v = 0;
  if (r.value != nullptr) std::memcpy(&v, r.value + 4 * k, sizeof v);
  return v;
}

// A count of zero or less becomes length 0, because a negative int32_t cast to size_t would turn
// into a huge length.
std::string hexOf(const uint8_t* p, int32_t n) { return pelmora_test::hexText(p, n > 0 ? static_cast<std::size_t>(n) : 0); }

// Each test first calls startSample or startFixture, which fill info_; the helpers then work on
// that table. A message index m picks a run, which is itemRecordCount[m] records from
// items[firstItem[m]] on. Edits change info_, while the definitions stay in the engine's own
// table, from which reload and reset restore them.
class Items : public EngineTest {
 protected:
  // The engine is stopped with this test's info_ before the base class tears down, while the table
  // handed to the start still exists.
  void TearDown() override {
    stopAndWait(kZRSAppStopQuiet, &info_);
    EngineTest::TearDown();
  }

  // Starts the host on the sample condition file and host.sml.
  void startSample() {
    // The sample's TRCDIR line is rewritten from the key up to its line end, so that traces land
    // in the test's own directory. If it is the last line and has no newline, replace simply runs
    // to the end of the text.
    std::string ini = readFile(kSamples / "zrs.ini");
    ASSERT_FALSE(ini.empty());
    const auto at = ini.find("TRCDIR");
    ASSERT_NE(at, std::string::npos);
    ini.replace(at, ini.find('\n', at) - at, "TRCDIR   = " + (dir_ / "trace").string());
    writeFile(dir_ / "zrs.ini", ini);
    // No argument of ZRSAppInit below names this file, so the start has to reach it through the
    // condition file lying in the same directory.
    fs::copy_file(kSamples / "host.sml", dir_ / "host.sml");
    int32_t detail = -5;
    ASSERT_EQ(ZRSAppInit(SETUP_HOST, &detail, (dir_ / "zrs.ini").c_str(), nullptr, nullptr, nullptr, 0,
                         &info_, &Lines::display, nullptr),
              0)
        << detail;
  }

  // Starts the host on the fixture definitions (copied into the test's
  // directory, %DIR% replaced by it).
  void startFixture(uint32_t flags = SETUP_HOST, std::vector<std::string> keys = {}) {
    std::string text = readFile(kFixture);
    ASSERT_FALSE(text.empty());
    // Each pass searches from the beginning again, so the loop ends only because the directory's
    // path does not itself contain the placeholder. The 5 is the placeholder's length.
    for (auto at = text.find("%DIR%"); at != std::string::npos; at = text.find("%DIR%")) {
      text.replace(at, 5, dir_.string());
    }
    fs::create_directories(dir_ / "defs");
    writeFile(dir_ / "defs" / "items.sml", text);
    // Given keys replace this default set and are not merged with it, so a caller that adds one
    // key must repeat the others.
    if (keys.empty()) keys = {"SECSMODE=0x41", "HOST=127.0.0.1", "PORT=1"};
    const std::string ini = writeIni("HOST", keys);
    int32_t detail = -5;
    // The definitions lie one level below the test's directory on purpose: FileItems needs a place
    // that is inside dir_ but outside the definition file's directory.
    ASSERT_EQ(start(flags, ini, "defs/items.sml", &detail, &info_), 0) << detail;
  }

  // The name must be defined. A miss is recorded as a failure that does not end the test, and the
  // caller gets -1, which is no valid index.
  int32_t message(const char* name) {
    int32_t m = -1;
    EXPECT_EQ(ZRSAppItemsFind(0, &info_, name, nullptr, &m, nullptr), 0) << name;
    return m;
  }
  // The first record of that name in the message's run.
  ItemRecord& record(const char* msg, const char* item) {
    int32_t m = -1;
    int32_t r = -1;
    // On success r is an index into the whole items array, not an offset in the run. A count
    // change lays the run out anew, so fetch the record again after one and do not keep the
    // reference.
    const int32_t rc = ZRSAppItemsFind(0, &info_, msg, item, &m, &r);
    EXPECT_EQ(rc, 0) << msg << " " << item;
    // Static, so that the reference returned after a failed lookup outlives the call.
    static ItemRecord none{};
    return rc == 0 ? info_.items[r] : none;
  }
  // Lists the run in record order. Anonymous items appear as empty strings, which is why many
  // expected lists begin with one: it is the outer list.
  std::vector<std::string> names(const char* msg) {
    const int32_t m = message(msg);
    std::vector<std::string> out;
    for (int32_t i = 0; i < info_.itemRecordCount[m]; ++i) out.emplace_back(info_.items[info_.firstItem[m] + i].name);
    return out;
  }
  // An error comes back as text such as "rc=-2", which can match no expected hex string, so a
  // failed comparison shows the code.
  std::string encode(const char* msg) {
    const int32_t n = ZRSAppItemsBuildMessage(0, &info_, msg, 0);
    if (n < 0) return "rc=" + std::to_string(n);
    return hexOf(info_.messageBuffer, n);
  }
  // Every message has its run; the runs cover records 0 to the item count
  // without gap or overlap, and the records behind are empty.
  void expectRunsTile() {
    // Two checks together prove the tiling: owner shows that no record belongs to two runs, and
    // the sum of the run lengths must equal itemCount. With 5 records and runs of 2 and 2 there is
    // no overlap, but the total of 4 reveals the gap.
    std::vector<int> owner(static_cast<std::size_t>(info_.itemCount), -1);
    int32_t total = 0;
    for (int32_t m = 0; m < info_.messageCount; ++m) {
      const int32_t f = info_.firstItem[m];
      const int32_t n = info_.itemRecordCount[m];
      // These bounds must be asserted before the loop below, which uses the record numbers as
      // indexes into owner.
      ASSERT_GE(f, 0);
      ASSERT_LE(f + n, info_.itemCount) << info_.messageNames[m];
      for (int32_t i = f; i < f + n; ++i) {
        EXPECT_EQ(owner[static_cast<std::size_t>(i)], -1) << "record " << i << " in two runs";
        owner[static_cast<std::size_t>(i)] = m;
      }
      total += n;
    }
    EXPECT_EQ(total, info_.itemCount);
    // A run that shrinks or moves must leave nothing behind: records from itemCount to the
    // capacity need a null value and an empty name.
    for (int32_t i = info_.itemCount; i < info_.itemCapacity; ++i) {
      ASSERT_EQ(info_.items[i].value, nullptr) << "free record " << i;
      ASSERT_EQ(info_.items[i].name[0], '\0') << "free record " << i;
    }
  }

  // Zeroed before the start and passed to each item call; it holds the edited values, the runs and
  // the buffer that encode reads.
  SimInfo info_{};
};

// ---------------------------------------------------------------------------
// Runs and finding

TEST_F(Items, SampleStartGivesEveryMessageItsRun) {
  startSample();
  // A lower bound, so that the loop below cannot pass on a nearly empty table.
  ASSERT_GT(info_.messageCount, 20);
  // Running start of the next run. This is stricter than expectRunsTile, which accepts the runs in
  // any order.
  int32_t next = 0;
  for (int32_t m = 0; m < info_.messageCount; ++m) {
    SCOPED_TRACE(info_.messageNames[m]);
    EXPECT_EQ(info_.firstItem[m], next) << "runs lie one after another from record 0";
    next += info_.itemRecordCount[m];
  }
  EXPECT_EQ(next, info_.itemCount);
  expectRunsTile();

  // Messages without a body have empty runs, others their items.
  EXPECT_EQ(info_.itemRecordCount[message("S1F1")], 0);
  EXPECT_EQ(names("S1F2"), (std::vector<std::string>{"", "MDLN", "SOFTREV"}));
  EXPECT_EQ(names("S1F14_EQ"), (std::vector<std::string>{"", "COMMACK", "", "MDLN", "SOFTREV"}));

  const ItemRecord& list = info_.items[info_.firstItem[message("S1F3")]];
  EXPECT_STREQ(list.name, "SVIDLIST");
  // Format 0 is a list. Lists carry no value, only a count with its bounds, and 0x7FFFFFFF as
  // maximum means there is no practical upper limit.
  EXPECT_EQ(list.format, 0);
  EXPECT_EQ(list.count, 1);
  EXPECT_EQ(list.maximumCount, 0x7FFFFFFF);
  EXPECT_EQ(list.value, nullptr);
  const ItemRecord& svid = record("S1F3", "SVID");
  EXPECT_EQ(svid.depth, 1);
  // Format codes are written in octal, as SECS-II does: 054 is a four-byte unsigned integer, 020
  // is text.
  EXPECT_EQ(svid.format, 054);
  EXPECT_EQ(svid.elementSize, 4);
  EXPECT_EQ(u4(svid), 1u);
  const ItemRecord& time = record("S2F18", "TIME");
  EXPECT_EQ(time.count, 16);
  EXPECT_EQ(recordText(time), "2024010112000000");
  // An anonymous list takes its count as minimum and maximum.
  const ItemRecord& anonymous = info_.items[info_.firstItem[message("S1F2")]];
  EXPECT_EQ(anonymous.count, 2);
  EXPECT_EQ(anonymous.minimumCount, 2);
  EXPECT_EQ(anonymous.maximumCount, 2);

  int32_t m = -1;
  int32_t r = -1;
  // The lookup tells an unknown message (-2) from an unknown item (-3). In the second case the
  // message index is still delivered, as the check on m shows.
  EXPECT_EQ(ZRSAppItemsFind(0, &info_, "S99F1", nullptr, &m, nullptr), -2);
  EXPECT_EQ(ZRSAppItemsFind(0, &info_, "S1F3", "NOSUCH", &m, &r), -3);
  EXPECT_EQ(m, message("S1F3"));
  EXPECT_EQ(ZRSAppItemsFind(0, &info_, "s1f3", nullptr, &m, nullptr), -2) << "names compare exactly";
  ASSERT_EQ(ZRSAppItemsFind(0, &info_, "S1F3", "SVID", &m, &r), 0);
  EXPECT_EQ(r, info_.firstItem[m] + 1);
}

// Loading the definitions again drops run-time edits: the text returns to the defined "def" and
// valueSet to 0.
TEST_F(Items, ReloadRebuildsTheRuns) {
  startFixture();
  ASSERT_EQ(ZRSAppItemsSetValue(0, &info_, "S1F3", "COMMENT", 0, 0, 0, "CHANGED"), 0);
  ASSERT_EQ(ZRSAppReloadMessages(0, &info_, nullptr), 0);
  EXPECT_EQ(recordText(record("S1F3", "COMMENT")), "def");
  EXPECT_EQ(record("S1F3", "COMMENT").valueSet, 0);
  expectRunsTile();
}

// ---------------------------------------------------------------------------
// Counts, values and resetting

TEST_F(Items, CountChangeCarriesEarlierEdits) {
  startFixture();
  // Elements of a freshly loaded list share the plain name SVID. Once the count has been changed
  // they are numbered from SVID:1, so code that addresses one element has to set the count first.
  EXPECT_EQ(names("S1F3"), (std::vector<std::string>{"", "SVIDLIST", "SVID", "SVID", "COMMENT"}));
  // COMMENT stands behind the list, so growing the list moves its record from place 4 to place 5.
  // The edit must move with it.
  ASSERT_EQ(ZRSAppItemsSetValue(0, &info_, "S1F3", "COMMENT", 0, 0, 3, "ABC"), 0);
  const int32_t before = info_.itemCount;

  // For a list the count argument is the new number of elements, and no value is needed.
  ASSERT_EQ(ZRSAppItemsSetItem(0, &info_, "S1F3", "SVIDLIST", 0, 0, 3, nullptr), 0);
  EXPECT_EQ(names("S1F3"),
            (std::vector<std::string>{"", "SVIDLIST", "SVID:1", "SVID:2", "SVID:3", "COMMENT"}));
  EXPECT_EQ(record("S1F3", "SVIDLIST").count, 3);
  EXPECT_EQ(record("S1F3", "SVIDLIST").valueSet, 1);
  // An added element takes the defined default, 7, and does not count as set.
  EXPECT_EQ(u4(record("S1F3", "SVID:3")), 7u);
  EXPECT_EQ(record("S1F3", "SVID:3").valueSet, 0);
  EXPECT_EQ(recordText(record("S1F3", "COMMENT")), "ABC");
  EXPECT_EQ(record("S1F3", "COMMENT").valueSet, 1);
  EXPECT_EQ(info_.itemCount, before + 1);
  expectRunsTile();

  // An element value and the list count survive a further change.
  const uint32_t v = 42;
  ASSERT_EQ(ZRSAppItemsSetItem(0, &info_, "S1F3", "SVID:2", 0, 0, 1, &v), 0);
  ASSERT_EQ(ZRSAppItemsSetCount(0, &info_, "S1F3", "SVIDLIST", 0, 0, 4), 0);
  EXPECT_EQ(u4(record("S1F3", "SVID:2")), 42u);
  EXPECT_EQ(record("S1F3", "SVID:2").valueSet, 1);
  EXPECT_EQ(u4(record("S1F3", "SVID:4")), 7u);
  EXPECT_EQ(recordText(record("S1F3", "COMMENT")), "ABC");
  expectRunsTile();
  // Reads as a list of 2, a list of 4, four numbers and a text. A format byte is the code shifted
  // left by two plus the number of length bytes: 054 is 44, and 44 * 4 + 1 = 0xB1; 020 is 16,
  // giving 0x41. The 2A is the edited 42.
  EXPECT_EQ(encode("S1F3"),
            "01 02 01 04 B1 04 00 00 00 07 B1 04 00 00 00 2A B1 04 00 00 00 07 B1 04 00 00 00 07 "
            "41 03 41 42 43");

  // A record index names the list as well as its name does (index 0 of the
  // message means: by name).
  int32_t m = -1;
  int32_t r = -1;
  ASSERT_EQ(ZRSAppItemsFind(0, &info_, "S1F3", "SVIDLIST", &m, &r), 0);
  const int32_t two = 2;
  ASSERT_GT(r, 0);
  // With a count of 0 the new list count is read from the value, here 2. The list shrinks from
  // four elements to two, and the surviving SVID:2 keeps its 42.
  ASSERT_EQ(ZRSAppItemsSetItem(0, &info_, "S1F3", nullptr, 0, r, 0, &two), 0);
  EXPECT_EQ(names("S1F3"), (std::vector<std::string>{"", "SVIDLIST", "SVID:1", "SVID:2", "COMMENT"}));
  EXPECT_EQ(u4(record("S1F3", "SVID:2")), 42u);

  // Not a list of variable count.
  EXPECT_EQ(ZRSAppItemsSetCount(0, &info_, "S1F3", "COMMENT", 0, 0, 2), E_INVAL);
  EXPECT_EQ(ZRSAppItemsSetCount(0, &info_, "S1F3", "NOSUCH", 0, 0, 2), -3);
  EXPECT_EQ(ZRSAppItemsSetCount(0, &info_, "S9F99", "SVIDLIST", 0, 0, 2), -2);
  expectRunsTile();
}

TEST_F(Items, RunsAreCutAtTheFreeSpace) {
  startFixture();
  // Expanding into two records cuts the message; into none gives 0.
  std::vector<ItemRecord> few(2);
  EXPECT_EQ(ZRSAppItemsExpand(0, few.data(), 2, "S1F3"), 2);
  EXPECT_STREQ(few[1].name, "SVIDLIST");
  // These records lie outside info_, so the test itself has to give back their values.
  ZRSAppItemsFreeValues(0, few.data(), 2);
  EXPECT_EQ(ZRSAppItemsExpand(0, few.data(), 0, "S1F3"), 0);
  EXPECT_EQ(ZRSAppItemsExpand(0, few.data(), 2, "NOSUCH"), -2);

  // A count change that does not fit the free space is cut there.
  info_.itemCapacity = info_.itemCount + 4;
  ASSERT_EQ(ZRSAppItemsSetCount(0, &info_, "S1F3", "SVIDLIST", 0, 0, 8), 0);
  EXPECT_EQ(names("S1F3"), (std::vector<std::string>{"", "SVIDLIST", "SVID:1", "SVID:2"}));
  expectRunsTile();
}

// A count change that fails leaves the message's run as it was.
TEST_F(Items, FailedCountChangeKeepsTheOldRun) {
  startFixture();
  // The first start only measures how many items the definitions take. The limit for the second
  // start is derived from it, so the test keeps working when the fixture grows.
  const int32_t loaded = g_zrsApp.mdt.citem;
  stopAndWait(kZRSAppStopQuiet, &info_);
  // Room in the build area for the message as defined, not for ten elements.
  startFixture(SETUP_HOST, {"SECSMODE=0x41", "HOST=127.0.0.1", "PORT=1",
                            "MDMXITEM=" + std::to_string(loaded + 12)});
  ASSERT_EQ(ZRSAppItemsSetValue(0, &info_, "S1F3", "COMMENT", 0, 0, 3, "ABC"), 0);
  const int32_t used = info_.itemCount;
  // Ten elements make a run of 13 records, one more than the 12 spare items. Unlike missing room
  // in info_, which cuts the run and returns 0, missing room in the definition table is an error,
  // and the edit, the names and the item count must stay untouched.
  EXPECT_EQ(ZRSAppItemsSetCount(0, &info_, "S1F3", "SVIDLIST", 0, 0, 10), kZRSErrMDItemsFull);
  EXPECT_EQ(names("S1F3"), (std::vector<std::string>{"", "SVIDLIST", "SVID", "SVID", "COMMENT"}));
  EXPECT_EQ(recordText(record("S1F3", "COMMENT")), "ABC");
  EXPECT_EQ(record("S1F3", "COMMENT").valueSet, 1);
  EXPECT_EQ(info_.itemCount, used);
  expectRunsTile();
  EXPECT_EQ(g_zrsApp.mdt.xlkf, 0) << "the build was ended";
  // A count that fits still works.
  EXPECT_EQ(ZRSAppItemsSetCount(0, &info_, "S1F3", "SVIDLIST", 0, 0, 3), 0);
  EXPECT_EQ(recordText(record("S1F3", "COMMENT")), "ABC");
}

// One value to set on S1F5 with its outcome. count is what the caller passes, wantCount what the
// record holds afterwards; they differ where a bound applies.
struct ValueCase {
  const char* name;
  const char* item;
  int32_t count;
  std::vector<uint32_t> numbers;  // empty: text
  const char* text;
  int32_t wantCount;
  const char* wantEncoded;  // the S1F5 body
};

// The cases show the bounds: TXT holds 4 to 8 characters and starts as "INIT", NUMS holds 2 to 4
// numbers and starts as 5, 6. The encoding contains both items, so each case also proves that the
// other item was left alone.
TEST_F(Items, ValuesAreBoundedByTheDefinition) {
  startFixture();
  const ValueCase cases[] = {
      {"text above its maximum is cut", "TXT", 10, {}, "ABCDEFGHIJ", 8,
       "01 02 41 08 41 42 43 44 45 46 47 48 B1 08 00 00 00 05 00 00 00 06"},
      {"text below its minimum is sent blank-padded", "TXT", 2, {}, "AB", 4,
       "01 02 41 04 41 42 20 20 B1 08 00 00 00 05 00 00 00 06"},
      {"a text count of 0 takes the text's length", "TXT", 0, {}, "HELLO", 5,
       "01 02 41 05 48 45 4C 4C 4F B1 08 00 00 00 05 00 00 00 06"},
      {"fewer numbers than the minimum: the rest is zero", "NUMS", 1, {9}, nullptr, 2,
       "01 02 41 04 49 4E 49 54 B1 08 00 00 00 09 00 00 00 00"},
      {"more numbers than the maximum are cut", "NUMS", 6, {1, 2, 3, 4, 5, 6}, nullptr, 4,
       "01 02 41 04 49 4E 49 54 B1 10 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset a text from an earlier case would stand where the number cases expect
    // "INIT".
    ASSERT_EQ(ZRSAppItemsInitMessage(0, &info_, "S1F5", 0), 0);
    const void* values = c.numbers.empty() ? static_cast<const void*>(c.text) : c.numbers.data();
    ASSERT_EQ(ZRSAppItemsSetValue(0, &info_, "S1F5", c.item, 0, 0, c.count, values), 0);
    const ItemRecord& r = record("S1F5", c.item);
    EXPECT_EQ(r.count, c.wantCount);
    EXPECT_EQ(r.valueSet, 1);
    if (c.text != nullptr) {
      // The stored text is cut at 8 but not padded. "AB" keeps its length of 2 although the
      // record's count is 4; the two blanks are added on encoding.
      EXPECT_EQ(recordText(r).size(), std::min<std::size_t>(std::strlen(c.text), 8));
    }
    EXPECT_EQ(encode("S1F5"), c.wantEncoded);
  }
  // A list item is left alone by a value.
  const uint32_t three = 3;
  // Setting a value on a list returns 0 but changes nothing, so success here does not mean that
  // the count was taken. SetCount or SetItem does that.
  EXPECT_EQ(ZRSAppItemsSetValue(0, &info_, "S1F3", "SVIDLIST", 0, 0, 1, &three), 0);
  EXPECT_EQ(record("S1F3", "SVIDLIST").count, 2);
}

TEST_F(Items, InitMessageReturnsOneMessageToItsDefinition) {
  startFixture();
  // Edits go into two messages, so that the reset of S1F3 can be seen to leave S1F5 alone.
  ASSERT_EQ(ZRSAppItemsSetCount(0, &info_, "S1F3", "SVIDLIST", 0, 0, 5), 0);
  ASSERT_EQ(ZRSAppItemsSetValue(0, &info_, "S1F3", "COMMENT", 0, 0, 3, "XYZ"), 0);
  ASSERT_EQ(ZRSAppItemsSetValue(0, &info_, "S1F5", "TXT", 0, 0, 5, "OTHER"), 0);

  ASSERT_EQ(ZRSAppItemsInitMessage(0, &info_, "S1F3", 0), 0);
  // The plain names are back as well, so the reset also undoes the numbering that came with the
  // count change.
  EXPECT_EQ(names("S1F3"), (std::vector<std::string>{"", "SVIDLIST", "SVID", "SVID", "COMMENT"}));
  const int32_t m = message("S1F3");
  for (int32_t i = 0; i < info_.itemRecordCount[m]; ++i) {
    EXPECT_EQ(info_.items[info_.firstItem[m] + i].valueSet, 0) << i;
  }
  EXPECT_EQ(record("S1F3", "SVIDLIST").count, 2);
  EXPECT_EQ(recordText(record("S1F3", "COMMENT")), "def");
  // The other message keeps its edit.
  EXPECT_EQ(recordText(record("S1F5", "TXT")), "OTHER");
  EXPECT_EQ(record("S1F5", "TXT").valueSet, 1);
  expectRunsTile();
  EXPECT_EQ(ZRSAppItemsInitMessage(0, &info_, "NOSUCH", 0), -2);
}

TEST_F(Items, ExcludedElementsAreLeftOut) {
  startFixture();
  // A min|max list starts at its maximum; a list of 0 or more with one element.
  EXPECT_EQ(encode("S2F35"), "01 02 01 03 A5 01 09 A5 01 09 A5 01 09 01 01 A5 01 01");
  ASSERT_EQ(ZRSAppItemsSetCount(0, &info_, "S2F35", "CHOICE", 0, 0, 1), 0);
  ASSERT_EQ(ZRSAppItemsSetCount(0, &info_, "S2F35", "OPT", 0, 0, 0), 0);
  EXPECT_EQ(record("S2F35", "CHOICE").count, 1);
  // The surplus elements stay in the run and are marked excluded. The encoder skips them and
  // lowers the list count, so a run's length does not tell how many elements are sent.
  EXPECT_EQ(record("S2F35", "C:2").excluded, 1);
  EXPECT_EQ(record("S2F35", "O:1").excluded, 1);
  EXPECT_EQ(record("S2F35", "CHOICE").valueSet, 1) << "the earlier count change is kept";
  // A list whose elements are all excluded is still sent, as the empty list 01 00.
  EXPECT_EQ(encode("S2F35"), "01 02 01 01 A5 01 09 01 00");
}

// The automatic reply and the script build in the same definition table on
// other threads: a count change holds the table from its start to its last
// read, so its run is never mixed with another build.
TEST_F(Items, CountChangesDoNotMixWithOtherBuilds) {
  startFixture();
  ControlBlock* acb = nullptr;
  ZRSAppGetContext(&acb, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> builds{0};
  std::thread other([&] {
    std::vector<uint8_t> body(65536);
    MDTable* table = nullptr;
    table = &g_zrsApp.mdt;
    while (!stop.load()) {
      // Create and Build belong together on the shared table, so one hold of the lock spans both.
      // It is released on every pass, which lets the count changes in between.
      std::shared_lock<std::shared_mutex> hold(g_zrsAppTableLock);
      if (ZRSMDMssgCreate(table, 0, nullptr, 65536, "S6F3") == 0) {
        ZRSMDMssgBuild(table, 0, body.data());
        ++builds;
      }
    }
  });
  // At least 200 count changes, and on until the other thread has finished
  // a build among them (a loaded machine may not run it for a while).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 200 || (builds.load() == 0 && std::chrono::steady_clock::now() < deadline); ++i) {
    // Cycles through 2, 3, 4 and 5, so the run grows three times and then shrinks.
    const int32_t n = 2 + i % 4;
    ASSERT_EQ(ZRSAppItemsSetCount(0, &info_, "S1F3", "SVIDLIST", 0, 0, n), 0);
    const std::vector<std::string> got = names("S1F3");
    // The n elements come with the outer list, SVIDLIST and COMMENT, so 4 elements give 7 names.
    // The elements start at place 2, which puts the last one at n + 1. A run mixed with S6F3 would
    // break the size or these names.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(n + 3)) << i;
    EXPECT_EQ(got.back(), "COMMENT");
    EXPECT_EQ(got[static_cast<std::size_t>(n + 1)], "SVID:" + std::to_string(n));
  }
  // The other thread must have ended before xlkf is read, or a build still under way could make
  // the check fail.
  stop.store(true);
  other.join();
  EXPECT_GT(builds.load(), 0);
  EXPECT_EQ(g_zrsApp.mdt.xlkf, 0) << "the build was ended";
}

// ---------------------------------------------------------------------------
// Encoding

int64_t march5(int32_t* date, int32_t* time, int32_t* ms) {
  // The clock delivers decimal digit groups: 20240305 is 5 March 2024, and 70809 is 07:08:09
  // without its leading zero. Out pointers may be null.
  if (date != nullptr) *date = 20240305;
  if (time != nullptr) *time = 70809;
  if (ms != nullptr) *ms = 0;
  return 0;
}

TEST_F(Items, TimeTemplatesTakeTheEnginesClock) {
  startFixture();
  ZRSAppSetClock(&march5);
  const std::string full = "2024/03/05 07:08:09";
  // 0x13 is 19, the length of the formatted time.
  std::string want = "41 13";
  for (char c : full) {
    // Room for a blank, two hex digits and the terminating NUL.
    char b[4];
    std::snprintf(b, sizeof b, " %02X", static_cast<unsigned char>(c));
    want += b;
  }
  EXPECT_EQ(encode("S2F31"), want);
  EXPECT_EQ(encode("S2F33"), "41 02 32 34");
  // The template itself stays.
  EXPECT_EQ(recordText(record("S2F31", "@TIME")), "YYYY/MM/DD hh:mm:ss");

  // The encoding cuts the template at 31 characters; lower-case keys are no keys; "YYYY" goes before "YY".
  ASSERT_EQ(ZRSAppItemsSetValue(0, &info_, "S2F33", "@TIME", 0, 0, 0, "yyYYYYYY-DDMMss-abcdefghijklmnopqrstuvwxyz"), 0);
  EXPECT_EQ(record("S2F33", "@TIME").count, 40);
  const std::string got = encode("S2F33");
  std::string text;
  // Skips the six characters of "41 1F " and then reads one byte from every three characters.
  for (std::size_t i = 6; i < got.size(); i += 3) text += static_cast<char>(std::stoi(got.substr(i, 2), nullptr, 16));
  EXPECT_EQ(got.substr(0, 5), "41 1F");
  EXPECT_EQ(text, "yy202424-050309-abcdefghijklmno");
}

TEST_F(Items, FileItems) {
  startFixture();
  fs::create_directories(dir_ / "defs" / "sub");
  fs::create_directories(dir_ / "abs");
  writeFile(dir_ / "defs" / "data.bin", std::string("\x01\x02\x03", 3));
  writeFile(dir_ / "defs" / "sub" / "two.txt", "X");
  writeFile(dir_ / "defs" / "sub" / "other.bin", std::string("\xAA\xBB", 2));
  writeFile(dir_ / "abs" / "abs.bin", std::string("\xCC", 1));
  writeFile(dir_ / "outside.bin", std::string("\xDD", 1));

  // The file's bytes form a binary item (0x21) between two numbers. These numbers make it visible
  // whether a refused or missing file removes just its own item.
  EXPECT_EQ(encode("S6F1"), "01 03 B1 04 00 00 00 01 21 03 01 02 03 B1 04 00 00 00 02");
  // A missing file leaves the item out; the list around it counts one less.
  EXPECT_EQ(encode("S6F3"), "01 01 B1 04 00 00 00 03");
  EXPECT_EQ(encode("S6F5"), "21 01 CC") << "an absolute name in the definition is read";
  // "@FILE" names, backslashes, and text blank-padded to the minimum.
  EXPECT_EQ(encode("S6F7"), "41 02 58 20");
  // Binary is zero-padded to its minimum; a maximum of any count does not
  // overflow the buffer size.
  writeFile(dir_ / "defs" / "one.bin", std::string("\xCC", 1));
  // The length must be given, as the literal begins with a NUL and would otherwise make an empty
  // string.
  writeFile(dir_ / "defs" / "wide.bin", std::string("\x00\x00\x00\x01\x00\x00\x00\x02", 8));
  // The eight bytes are taken as two four-byte numbers in the machine's own order and swapped for
  // the wire: on a little-endian machine 00 00 00 01 goes out as 01 00 00 00.
  EXPECT_EQ(encode("S6F9"), "01 02 21 02 CC 00 B1 08 01 00 00 00 02 00 00 00");

  // Names set at run time stay inside the definition file's directory.
  struct Case {
    std::string name;
    const char* want;
    bool refused;
  };
  // What counts is where the path ends, not how it is written. Climbing out through sub is refused
  // like a plain "..", while an absolute name is accepted if it points into defs.
  const Case cases[] = {
      {"sub/other.bin", "01 03 B1 04 00 00 00 01 21 02 AA BB B1 04 00 00 00 02", false},
      {"../outside.bin", "01 02 B1 04 00 00 00 01 B1 04 00 00 00 02", true},
      {"sub/../../outside.bin", "01 02 B1 04 00 00 00 01 B1 04 00 00 00 02", true},
      {(dir_ / "outside.bin").string(), "01 02 B1 04 00 00 00 01 B1 04 00 00 00 02", true},
      {(dir_ / "defs" / "data.bin").string(), "01 03 B1 04 00 00 00 01 21 03 01 02 03 B1 04 00 00 00 02", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that a refusal reported earlier is not taken for this one.
    Lines::instance().clear();
    ASSERT_EQ(ZRSAppItemsSetValue(0, &info_, "S6F1", "DATA", 0, 0, 0, c.name.c_str()), 0);
    // Setting the name succeeds even for a path that is refused later. The check happens on
    // encoding, where the item is left out and the list count drops from 3 to 2.
    EXPECT_EQ(recordText(record("S6F1", "DATA")), c.name);
    EXPECT_EQ(encode("S6F1"), c.want);
    EXPECT_EQ(Lines::instance().contains("File item DATA refused"), c.refused) << Lines::instance().text();
  }
}

TEST_F(Items, DumpForms) {
  startSample();
  testing::internal::CaptureStdout();
  ZRSAppItemsDump(kZRSAppItemsDumpRecords, &info_, "S1F3", 0);
  const std::string records = testing::internal::GetCapturedStdout();
  char header[64];
  std::snprintf(header, sizeof header, "Message Item Table [%4d] -------------------\n", info_.itemCount);
  // rfind with position 0 tests whether the output starts with the header.
  EXPECT_EQ(records.rfind(header, 0), 0u) << records;
  char line[64];
  const int32_t m = message("S1F3");
  std::snprintf(line, sizeof line, "[%3d] S1F3         : %4d,   2\n", m, info_.firstItem[m]);
  EXPECT_NE(records.find(line), std::string::npos) << records;
  // After the name come depth, octal format, element size, then count, minimum and maximum, and
  // last the value. The list line below ends after its bounds, since a list has no value.
  EXPECT_NE(records.find("    1:SVID      : 1:054:0.0.0:4: 1. 1. 1:          1\n"), std::string::npos) << records;
  EXPECT_NE(records.find("    0:SVIDLIST  : 0:000:0.0.0:0: 1. 0.2147483647:\n"), std::string::npos) << records;

  testing::internal::CaptureStdout();
  ZRSAppItemsDump(kZRSAppItemsDumpRecords, &info_, "S2F18", 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "    0:TIME      : 0:020:0.0.0:1:16.16.16: 2024010112000000\n"),
            std::string::npos);

  testing::internal::CaptureStdout();
  // Without the records flag and with no message name, the dump gives one line per message and no
  // items.
  ZRSAppItemsDump(0, &info_, nullptr, 0);
  const std::string all = testing::internal::GetCapturedStdout();
  EXPECT_NE(all.find("[  0] S1F1        \n[  1] S1F2        \n"), std::string::npos) << all;
  EXPECT_EQ(all.find(":SVID"), std::string::npos);
}

// One value of each number format, dumped with its own layout.
TEST_F(Items, DumpLayoutsByFormat) {
  writeFile(dir_ / "forms.sml",
            "S1F1 H\n<L[11]\n<B[1]BV 0x0A>\n<T[1]TV T>\n<I8[1]I8V -5>\n<I1[1]I1V -1>\n<I2[1]I2V -300>\n"
            "<I4[1]I4V 70000>\n<F8[1]F8V 1.5>\n<F4[1]F4V 2.5>\n<U8[1]U8V 5>\n<U1[1]U1V 200>\n<U2[1]U2V 60000>\n>\n");
  const std::string ini = writeIni("HOST", {"SECSMODE=0x41", "HOST=127.0.0.1", "PORT=1"});
  int32_t detail = -5;
  ASSERT_EQ(start(SETUP_HOST, ini, "forms.sml", &detail, &info_), 0) << detail;
  testing::internal::CaptureStdout();
  ZRSAppItemsDump(kZRSAppItemsDumpRecords, &info_, nullptr, 1);
  ZRSAppItemsDump(kZRSAppItemsDumpRecords, &info_, "S1F1", 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // Each text begins at the format code, so it pins format, element size, counts and the value's
  // column width, but not the item's name.
  const char* want[] = {
      ":010:0.0.0:1: 1. 1. 1: 0x0a\n",
      ":011:0.0.0:1: 1. 1. 1: 0x01\n",
      ":030:0.0.0:8: 1. 1. 1:                   -5\n",
      ":031:0.0.0:1: 1. 1. 1:   -1\n",
      ":032:0.0.0:2: 1. 1. 1:   -300\n",
      ":034:0.0.0:4: 1. 1. 1:      70000\n",
      ":040:0.0.0:8: 1. 1. 1:   1.500000000000000e+00\n",
      ":044:0.0.0:4: 1. 1. 1:   2.50000e+00\n",
      ":050:0.0.0:8: 1. 1. 1:                    5\n",
      ":051:0.0.0:1: 1. 1. 1:  200\n",
      ":052:0.0.0:2: 1. 1. 1:  60000\n",
  };
  for (const char* w : want) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
}

// ---------------------------------------------------------------------------
// On the wire

TEST_F(Items, EditedMessageGoesOutUnchanged) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  e2e::Endpoint equip;
  const std::string equipIni =
      e2e::writeIni(dir_, "equip.ini", "EQUIP",
                    {"DEVID=1", "SECSMODE=0x15", "PORT=" + std::to_string(port), "T3=5", "T5=2", "T6=3",
                     "T7=10", "T8=5", "TRCDIR=" + (dir_ / "etrace").string(), "QUEDIR=" + dir_.string()});
  // The endpoint has to be open before the host starts, because the host connects by itself with
  // SETUP_AUTO_CONNECT.
  ASSERT_EQ(equip.open(equipIni, "EQUIP"), 0);
  startFixture(SETUP_HOST | SETUP_AUTO_CONNECT,
               {"SECSMODE=0x41", "HOST=127.0.0.1", "PORT=" + std::to_string(port)});
  ASSERT_TRUE(waitUntil([] { return ZRSAppGetStatus() == 3; }, 30s))
      << "not selected: " << ZRSAppGetStatus() << " equip " << equip.state() << "\n" << equip.pending()
      << Lines::instance().text();

  // The count comes first: the name SVID:2 used below exists only after a count change.
  ASSERT_EQ(ZRSAppItemsSetCount(0, &info_, "S1F3", "SVIDLIST", 0, 0, 3), 0);
  // Four different bytes, so that a wrong byte order would show.
  const uint32_t v = 0x01020304;
  ASSERT_EQ(ZRSAppItemsSetValue(0, &info_, "S1F3", "SVID:2", 0, 0, 1, &v), 0);
  ASSERT_EQ(ZRSAppItemsSetValue(0, &info_, "S1F3", "COMMENT", 0, 0, 5, "HELLO"), 0);
  const int32_t n = ZRSAppItemsBuildMessage(0, &info_, "S1F3", 0);
  ASSERT_GT(n, 0);
  // Copied out of the table's message buffer, which later encodings reuse. This copy stays as the
  // reference for the comparison.
  const std::vector<uint8_t> body(info_.messageBuffer, info_.messageBuffer + n);

  // Sent through the engine, phase 0, under a name without a definition so
  // that no reply is awaited (the endpoint does not answer).
  std::vector<uint8_t> out = body;
  // 0x0103 is stream 1, function 3, with the reply bit (0x8000) left clear. The send works on its
  // own copy, so body stays unchanged whatever happens to that buffer.
  ASSERT_EQ(ZRSAppSendMessage(0, 0x0103, nullptr, nullptr, out.data(), n, "EDITED-S1F3"), 0)
      << Lines::instance().text();
  const auto got = equip.takeMessage(0x0103, 20s);
  ASSERT_TRUE(got) << equip.pending();
  EXPECT_EQ(got->body, body);

  // The endpoint decodes the edited values.
  MssgCursor mc;
  ASSERT_EQ(ZRSCommMssgParseOpen(&mc, 0, got->body.data(), static_cast<int32_t>(got->body.size()), 65536,
                                 nullptr, nullptr),
            0);
  std::vector<std::pair<uint32_t, int32_t>> items;
  std::vector<uint32_t> numbers;
  std::string text;
  for (;;) {
    uint32_t form = 0;
    int32_t size = 0;
    int32_t count = 0;
    uint8_t value[64] = {};
    // A negative result ends the walk. Lists are reported like other items, with their number of
    // elements as count, so the nested body arrives as one flat sequence.
    if (ZRSCommMssgGetItem(&mc, 0, got->body.data(), &form, &size, &count, value, sizeof value) < 0) break;
    // The low byte holds the format code; the bits above it are masked off before comparing.
    items.emplace_back(form & 0xFF, count);
    if ((form & 0xFF) == 054) {
      uint32_t x;
      std::memcpy(&x, value, 4);
      numbers.push_back(x);
    }
    // The length comes from the item's count and does not rely on a terminating NUL.
    if ((form & 0xFF) == 020) text.assign(reinterpret_cast<const char*>(value), static_cast<std::size_t>(count));
  }
  ZRSCommMssgParseClose(&mc, 0, got->body.data());
  // Outer list of 2, SVIDLIST of 3, three numbers and five characters. Among the numbers only the
  // second was edited, and the others carry the default 7.
  EXPECT_EQ(items, (std::vector<std::pair<uint32_t, int32_t>>{{0, 2}, {0, 3}, {054, 1}, {054, 1}, {054, 1}, {020, 5}}));
  EXPECT_EQ(numbers, (std::vector<uint32_t>{7, 0x01020304, 7}));
  EXPECT_EQ(text, "HELLO");
  equip.close();
}

}  // namespace
