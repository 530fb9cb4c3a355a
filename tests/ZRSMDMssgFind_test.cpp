// Matching received messages against the definitions, reading their items,
// the identification of the codec's parse cursor, the find trace and the
// table lock between threads.
#include "MDTestUtil.h"

#include "ZRSComm.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace mdtest;

namespace {

// Keeps what one find needs: the received body and the buffer for the name of the matched message.
// The usual order in a test is load, find, reading the items and end, because a successful find
// keeps the table locked until end.
class Find : public DefsTest {
 protected:
  void load(const std::string& sml, uint32_t secsmode = 0) {
    // The mode tells which side this is and is set before the open, so that it is in place for
    // everything done with the table.
    acb_->secsmode = secsmode;
    // The table is opened with kMDCallerLock, as is the one in the control block further down. A
    // failing ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(open(writeFile("defs.sml", sml), kMDCallerLock), 0);
  }

  int32_t find(const char* hex, int32_t sf, uint32_t mode = 0) {
    // The body is given as hex text and kept in a member, so its bytes stay in place until the
    // next find.
    body_ = bytes(hex);
    return ZRSMDMssgFind(table_.get(), mode, body_.data(), static_cast<int32_t>(body_.size()), sf, name_);
  }

  void end() { ZRSMDMssgFindEnd(table_.get(), 0, nullptr); }

  std::vector<uint8_t> body_;
  // Starts empty, so that a find without a match can be checked for leaving no name.
  char name_[kMDNameSize] = {};
};

// ---------------------------------------------------------------------------
// Which definition matches

struct MatchCase {
  const char* what;
  const char* defs;
  // SECS-II bytes: the format code shifted left by two, plus the number of length bytes, then the
  // length. B1 04 is a U4 item (octal 54) of 4 bytes, A5 01 a U1 item of 1 byte, and 01 03 a list
  // of three elements.
  const char* body;
  // The digit above the lowest twelve bits is the md of the case names, so 0x2000 is md 2.
  uint32_t mode;
  // 0 is the host side and 0x10 the equipment side.
  uint32_t secsmode;
  const char* name;  // "" when none matches
};

class FindMatch : public Find, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(FindMatch, TakesTheRightDefinition) {
  const MatchCase& c = GetParam();
  load(c.defs, c.secsmode);
  const int32_t r = find(c.body, 0x0101, c.mode);
  if (c.name[0] == '\0') {
    // A find without a match must also clean up after itself: no name is given and the lock is
    // free before end is called.
    EXPECT_EQ(r, E_NOENT) << c.what;
    EXPECT_STREQ(name_, "");
    EXPECT_TRUE(lockIsFree(table_.get())) << "a failed find releases the lock";
  } else {
    EXPECT_GT(r, 0) << c.what;
    EXPECT_STREQ(name_, c.name) << c.what;
    EXPECT_FALSE(lockIsFree(table_.get()));
  }
  // Called in both outcomes: after a match it releases the lock, and after a failed find it must
  // do no harm.
  end();
  EXPECT_TRUE(lockIsFree(table_.get()));
}

// The first value of an item is its default and only the later ones are patterns, so "N 5" accepts
// 7 while "0 5 6 7" accepts it by the last pattern. Only the first top-level item is compared.
// Fixed lists are searched before variable ones, whatever their order. With md 2 messages sent by
// this side alone come first, then those for both sides; md 3 does the same for the other side,
// and md 0 goes by table order.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindMatch,
    ::testing::Values(
        MatchCase{"a failing pattern falls through", "\"S1F1 A\" \n<A[0..9]T \"\" XYZ>\n\"S1F1 B\" \n<A[0..9]T>\n",
                  "41 03 41 42 43", 0, 0, "S1F1 B"},
        MatchCase{"a pattern is a prefix", "S1F1\n<A[0..9]T \"\" ABC>\n", "41 06 41 42 43 44 45 46", 0, 0, "S1F1"},
        MatchCase{"a value shorter than the pattern", "S1F1\n<A[0..9]T \"\" ABC>\n", "41 02 41 42", 0, 0, ""},
        MatchCase{"any of the patterns", "S1F1\n<U4[1]N 0 5 6 7>\n", "B1 04 00 00 00 07", 0, 0, "S1F1"},
        MatchCase{"value 0 is no pattern", "S1F1\n<U4[1]N 5>\n", "B1 04 00 00 00 07", 0, 0, "S1F1"},
        MatchCase{"fixed L[2] against L[3]", "S1F1\n<L[2]\n<U1[1]A>\n<U1[1]B>\n>\n", "01 03 A5 01 01 A5 01 02 A5 01 03",
                  0, 0, ""},
        MatchCase{"U4[1..2] against three", "S1F1\n<U4[1..2]N>\n", "B1 0C 00 00 00 01 00 00 00 02 00 00 00 03", 0, 0,
                  ""},
        MatchCase{"other format", "S1F1\n<U4[1]N>\n", "A9 02 00 01", 0, 0, ""},
        MatchCase{"empty body, first without items", "\"S1F1 A\" \n<U4[1]N>\n\"S1F1 B\" \n\"S1F1 C\" \n", "", 0, 0,
                  "S1F1 B"},
        MatchCase{"a second top-level item is not compared", "S1F1\n<U1[1]A>\n", "A5 01 01 41 01 58", 0, 0, "S1F1"},
        MatchCase{"22 with patterns never matches", "S1F1\n<K8[0..9]T \"\" AB>\n", "49 04 00 08 41 42", 0, 0, ""},
        MatchCase{"22 without patterns", "S1F1\n<K8[0..9]T>\n", "49 04 00 08 41 42", 0, 0, "S1F1"},
        MatchCase{"fixed list preferred over a variable one before it",
                  "\"S1F1 V\" \n<L[1..10]L\n<U4[1]E>\n>\n\"S1F1 F\" \n<L[3]\n<U4[1]A>\n<U4[1]B>\n<U4[1]C>\n>\n",
                  "01 03 B1 04 00 00 00 01 B1 04 00 00 00 02 B1 04 00 00 00 03", 0, 0, "S1F1 F"},
        MatchCase{"choice list in range", "S1F1\n<L[1|3]L\n<U1[1]E>\n>\n", "01 02 A5 01 01 A5 01 02", 0, 0, "S1F1"},
        MatchCase{"choice list out of range", "S1F1\n<L[1|3]L\n<U1[1]E>\n>\n", "01 04 A5 01 01 A5 01 02 A5 01 03 A5 01 04",
                  0, 0, ""},
        MatchCase{"variable list of zero", "S1F1\n<L[N]L\n<U1[1]E>\n>\n", "01 00", 0, 0, "S1F1"},
        MatchCase{"host side, md 2: H only first", "\"S1F1 E\" E\n<U1[1]A>\n\"S1F1 H\" H\n<U1[1]A>\n", "A5 01 01", 0x2000, 0,
                  "S1F1 H"},
        MatchCase{"host side, md 2: both in the second pass", "\"S1F1 E\" E\n<U1[1]A>\n\"S1F1 B\"\n<U1[1]A>\n",
                  "A5 01 01", 0x2000, 0, "S1F1 B"},
        MatchCase{"equipment side, md 3: sent by the host", "\"S1F1 E\" E\n<U1[1]A>\n\"S1F1 H\" H\n<U1[1]A>\n", "A5 01 01",
                  0x3000, 0x10, "S1F1 H"},
        MatchCase{"host side, md 3: sent by the equipment", "\"S1F1 H\" H\n<U1[1]A>\n\"S1F1 E\" E\n<U1[1]A>\n", "A5 01 01",
                  0x3000, 0, "S1F1 E"},
        MatchCase{"md 0: table order", "\"S1F1 E\" E\n<U1[1]A>\n\"S1F1 H\" H\n<U1[1]A>\n", "A5 01 01", 0, 0, "S1F1 E"},
        MatchCase{"md 2: nothing of this side", "\"S1F1 E\" E\n<U1[1]A>\n", "A5 01 01", 0x2000, 0, ""}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(Find, ResultIsTheSfWithTheWFlag) {
  load("S1F1 W\n<U1[1]A>\nS1F2\n<U1[1]A>\n");
  // Bit 0x8000 of the result comes from the W of the matched definition, not from the argument;
  // the S1F2 find below has neither and returns its plain code.
  EXPECT_EQ(find("A5 01 01", 0x8101), 0x8101) << "the W-bit of the given sf is dropped";
  end();
  EXPECT_EQ(find("A5 01 01", 0x0102), 0x0102);
  end();
  // S1F3 is not defined, so the same body finds nothing.
  EXPECT_EQ(find("A5 01 01", 0x0103), E_NOENT);
}

TEST_F(Find, VariableListMatchesInTheSecondSearchAndNamesItsElements) {
  load("S1F1\n<L[1..10]LIST\n<U4[1]E>\n>\n");
  // The body is a list of three U4 values, 1, 2 and 3, which all fall on the one element
  // definition E.
  ASSERT_GT(find("01 03 B1 04 00 00 00 01 B1 04 00 00 00 02 B1 04 00 00 00 03", 0x0101), 0);
  uint32_t v = 0;
  // The number after the colon picks an occurrence and counts from 1, so E:2 is the second list
  // element.
  EXPECT_EQ(ZRSMDMssgGetItem(table_.get(), 0, nullptr, "E:2", 1, &v, sizeof v), 1);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(ZRSMDMssgGetItem(table_.get(), 0, nullptr, "E:3", 1, &v, sizeof v), 1);
  EXPECT_EQ(v, 3u);
  int32_t count = 0;
  // Asked for a list, the call stores the number of its elements as a 32-bit integer and returns 1
  // for that single value.
  EXPECT_EQ(ZRSMDMssgGetItem(table_.get(), 0, nullptr, "LIST", 0, &count, sizeof count), 1);
  EXPECT_EQ(count, 3);
  end();
  // Without the second search (bit 0x8000 is the find's own) the same body
  // matches nothing: a body of a count outside 1..10 shows it.
  EXPECT_EQ(find("01 00", 0x0101), E_NOENT);
}

TEST_F(Find, NestedVariableLists) {
  load("S6F11\n<L[2]\n<U4[1]CEID>\n<L[N]RPTS\n<L[2]\n<U4[1]RPTID>\n<L[N]VLIST\n<A[0..8]V>\n>\n>\n>\n>\n");
  // The body is CEID 5 and two reports: RPTID 10 with the list "OK", and RPTID 11 with the list
  // "X", "Y". The inner lists differ in length, so each has to be matched by its own count.
  ASSERT_GT(find("01 02 B1 04 00 00 00 05 01 02 01 02 B1 04 00 00 00 0A 01 01 41 02 4F 4B 01 02 B1 04 00 00 00 0B "
                 "01 02 41 01 58 41 01 59",
                 0x060B),
            0);
  char text[16];
  // V occurs three times over both reports; V:1 is the first one met, the "OK" of the first
  // report.
  EXPECT_EQ(ZRSMDMssgGetItem(table_.get(), 0, nullptr, "V:1", 0, text, sizeof text), 2);
  EXPECT_STREQ(text, "OK");
  int32_t n = 0;
  EXPECT_EQ(ZRSMDMssgGetItem(table_.get(), 0, nullptr, "RPTS", 0, &n, sizeof n), 1);
  EXPECT_EQ(n, 2);
  end();
}

TEST_F(Find, MalformedBodiesFail) {
  load("S1F1\n<U1[1]A>\n");
  // The length byte says 5, but only one byte follows it.
  EXPECT_EQ(find("A5 05 01", 0x0101), E_2BIG) << "longer than the body";
  // The lowest two bits of A4 are 0, so the item has no length bytes to read its size from.
  EXPECT_EQ(find("A4 01 01", 0x0101), E_ILSEQ) << "no length bytes";
  // FD holds format code octal 77 with one length byte.
  EXPECT_EQ(find("FD 01 01", 0x0101), E_INVAL) << "no such format";
  // None of the three finds is followed by end, so each of them has to give the lock back by
  // itself.
  EXPECT_TRUE(lockIsFree(table_.get()));
}

TEST_F(Find, ReceivedAreaLargerThanThePoolIsMinus944) {
  // The pool size has to be set before load, which opens the table with it.
  acb_->mdmxpool = 16;
  load("S1F1\n<B[0..100]A>\n");
  // The length 14 hex is 20 bytes, within the 0..100 of the definition but over the pool of 16.
  // The body would match, so the error is about room alone.
  EXPECT_EQ(find("21 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 0x0101), kZRSErrMDPoolFull);
  EXPECT_TRUE(lockIsFree(table_.get()));
}

// ---------------------------------------------------------------------------
// Reading items

TEST_F(Find, GetItem) {
  load("S1F1\n<L[3]\n<U4[0..9]NUMS>\n<A[0..20]TEXT>\n<L[N]LIST\n<U1[1]E>\n>\n>\n");
  // NUMS has 20 bytes and so five elements, TEXT is HELLO, and LIST is present but has no
  // elements.
  ASSERT_GT(find("01 03 B1 14 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 41 05 48 45 4C 4C 4F 01 00",
                 0x0101),
            0);
  uint32_t nums[8] = {};
  EXPECT_EQ(ZRSMDMssgGetItem(table_.get(), 0, nullptr, "NUMS", 2, nums, sizeof nums), 2);
  EXPECT_EQ(nums[1], 2u);
  EXPECT_EQ(nums[2], 0u) << "count 2 copies two";
  // Count 0 asks for all elements, and the name is found whatever the case of its letters.
  EXPECT_EQ(ZRSMDMssgGetItem(table_.get(), 0, nullptr, "nums", 0, nums, sizeof nums), 5);
  EXPECT_EQ(nums[4], 5u);

  // The caller's size bounds the copy: exactly three elements.
  auto three = std::make_unique<uint32_t[]>(3);
  EXPECT_EQ(ZRSMDMssgGetItem(table_.get(), 0, nullptr, "NUMS", 0, three.get(), 3 * sizeof(uint32_t)), 3);
  EXPECT_EQ(three[2], 3u);
  // Three bytes do not hold even one U4 element, which is an error and not a copy of zero
  // elements.
  EXPECT_EQ(ZRSMDMssgGetItem(table_.get(), 0, nullptr, "NUMS", 0, three.get(), 3), E_NOSPC);

  // Text is terminated inside the buffer, and cut to fit it.
  auto four = std::make_unique<char[]>(4);
  // One of the four bytes goes to the end mark, which leaves room for three characters, and the
  // result counts only those.
  EXPECT_EQ(ZRSMDMssgGetItem(table_.get(), 0, nullptr, "TEXT", 0, four.get(), 4), 3);
  EXPECT_STREQ(four.get(), "HEL");
  char text[16];
  uint32_t form = 0;
  int32_t size = 0;
  // The extended call also reports the format code and the size of one element, which is 1 for
  // text.
  EXPECT_EQ(ZRSMDMssgGetItemEx(table_.get(), 0, nullptr, "TEXT", 0, text, sizeof text, &form, &size), 5);
  EXPECT_STREQ(text, "HELLO");
  EXPECT_EQ(form, kSecsFormatAscii);
  EXPECT_EQ(size, 1);

  // Starts at -1, so that the 0 of the empty list is seen to have been written.
  int32_t count = -1;
  EXPECT_EQ(ZRSMDMssgGetItem(table_.get(), 0, nullptr, "LIST", 0, &count, sizeof count), 1);
  EXPECT_EQ(count, 0);
  // The count of a list needs the full 32-bit integer, and two bytes are too few for it.
  EXPECT_EQ(ZRSMDMssgGetItem(table_.get(), 0, nullptr, "LIST", 0, &count, 2), E_NOSPC);
  EXPECT_EQ(ZRSMDMssgGetItem(table_.get(), 0, nullptr, "NONE", 0, &count, sizeof count), E_NOENT);
  end();
  // After end the items are gone: the same name that was read above is no longer found.
  EXPECT_EQ(ZRSMDMssgGetItem(table_.get(), 0, nullptr, "NUMS", 0, nums, sizeof nums), E_NOENT);
}

TEST_F(Find, GetItemConvertsTwoByteTextOnRequest) {
  load("S1F1\n<M[0..20]T>\n");
  // Format 22 in UTF-8 (character set 2): the hiragana A.
  ASSERT_GT(find("49 05 00 02 E3 81 82", 0x0101), 0);
  char text[16];
  EXPECT_EQ(ZRSMDMssgGetItem(table_.get(), 0, nullptr, "T", 0, text, sizeof text), 3);
  EXPECT_EQ(std::string(text), "\xE3\x81\x82") << "as received";
  const int32_t n = ZRSMDMssgGetItem(table_.get(), kMDGetConvert, nullptr, "T", 0, text, sizeof text);
  // Only a lower bound is asked for here; the bytes and the end mark are checked separately.
  ASSERT_GE(n, 2);
  EXPECT_EQ(std::string(text, 2), "\x82\xA0") << "in the local code set (CP932)";
  // The index is limited to the last byte of the buffer, so the check never looks past it.
  EXPECT_EQ(text[std::min<int32_t>(n, sizeof text - 1)], '\0');
  end();
}

TEST_F(Find, ItemTextLines) {
  // The notation is kept from bit 4 up in trcttype.
  acb_->trcttype = 2 << 4;  // notation 2
  load("S1F1\n<L[2]\n<U4[1]SVID>\n<A[0..9]TEXT>\n>\n");
  ASSERT_GT(find("01 02 B1 04 00 00 00 07 41 02 4F 4B", 0x0101), 0);
  char line[128];
  uint32_t form = 0;
  int32_t count = 0;
  std::vector<std::string> lines;
  std::vector<int32_t> depths;
  // Each call gives the next line and returns its depth; a negative result ends the loop. The
  // depth is tested with >= 0 because the outermost item has depth 0.
  for (int32_t d; (d = ZRSMDMssgItemText(table_.get(), 0, nullptr, &form, &count, line, sizeof line)) >= 0;) {
    lines.emplace_back(line);
    depths.push_back(d);
  }
  ASSERT_EQ(lines.size(), 3u);
  // The list itself comes first, followed by its two elements one level deeper.
  EXPECT_EQ(depths, (std::vector<int32_t>{0, 1, 1}));
  // A line at depth 1 is indented by two spaces.
  EXPECT_EQ(lines[1].rfind("  <U4", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("SVID"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find('7'), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("OK"), std::string::npos) << lines[2];
  // Once the lines are used up, a further call keeps reporting the end and does not start again.
  EXPECT_EQ(ZRSMDMssgItemText(table_.get(), 0, nullptr, &form, &count, line, sizeof line), E_NODATA);
  end();
}

// ---------------------------------------------------------------------------
// The codec's parse cursor identifies through the block's table

TEST_F(Find, ParseOpenIdentifiesAndNamesTheItems) {
  // The cursor is given the control block and not a table, so the definitions have to be loaded
  // into the block's own table instead of table_.
  ASSERT_EQ(ZRSMDMssgOpen(&acb_->mdt[0], kMDCallerLock, acb_.get(), writeFile("ident.sml", "S1F3\n<L[N]SVIDS\n<U4[1]SVID>\n>\n").c_str()),
            0);
  const std::vector<uint8_t> body = bytes("01 02 B1 04 00 00 00 01 B1 04 00 00 00 02");
  SecsHeader header;
  // 0x81 is stream 1 with the W-bit on top, so together with function 3 this is S1F3 with a reply
  // expected.
  header.stream = 0x81;
  header.function = 3;
  auto mc = std::make_unique<MssgCursor>();
  // Filled beforehand, so that the name is seen to come from the call.
  char name[kMDNameSize] = "x";
  ASSERT_EQ(ZRSMssgParseOpen(mc.get(), kMssgIdentify, body.data(), static_cast<int32_t>(body.size()), acb_.get(),
                             &header, name),
            0);
  EXPECT_STREQ(name, "S1F3");
  EXPECT_FALSE(lockIsFree(&acb_->mdt[0])) << "held until the parse is closed";
  char line[128];
  std::vector<std::string> lines;
  // The walk goes on until the first negative result, one line for each item.
  while (ZRSMssgGetItemText(mc.get(), kMssgTextNames | ZRSMssgNotationFlags(2), body.data(), nullptr, nullptr, line,
                            sizeof line) >= 0) {
    lines.emplace_back(line);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("SVIDS"), std::string::npos) << lines[0];
  // The second element gets the same numbered form of name that ZRSMDMssgGetItem takes.
  EXPECT_NE(lines[2].find("SVID:2"), std::string::npos) << lines[2];
  ZRSMssgParseClose(mc.get(), 0, body.data());
  EXPECT_TRUE(lockIsFree(&acb_->mdt[0]));

  // An identification that fails holds nothing, and its close releases nothing.
  header.function = 5;
  ASSERT_EQ(ZRSMssgParseOpen(mc.get(), kMssgIdentify, body.data(), static_cast<int32_t>(body.size()), acb_.get(),
                             &header, name),
            0);
  EXPECT_STREQ(name, "");
  EXPECT_TRUE(lockIsFree(&acb_->mdt[0]));
  // The cursor never got the lock this time, so its close must leave the table's lock alone.
  ZRSMssgParseClose(mc.get(), 0, body.data());
  ZRSMDMssgClose(&acb_->mdt[0], 0);
}

// ---------------------------------------------------------------------------
// The table lock between threads

TEST_F(Find, CreateOfAnotherThreadWaitsForFindEnd) {
  // The 1 after the name is the default value, from which the other thread's message is built.
  load("S1F1\n<U1[1]A 1>\n");
  ASSERT_GT(find("A5 01 01", 0x0101), 0);

  // The mutex guards calling and created. The phase is atomic because the other thread reads it
  // without the mutex.
  std::mutex m;
  std::condition_variable cv;
  bool calling = false;
  bool created = false;
  std::atomic<int> phase{0};
  int phaseSeen = -1;
  std::thread other([&] {
    {
      std::lock_guard<std::mutex> g(m);
      calling = true;
    }
    cv.notify_all();
    // This call has to wait while the main thread holds its find, and returns only after end.
    const int32_t r = ZRSMDMssgCreate(table_.get(), 0, nullptr, 100, "S1F1");
    // Read directly after the create returns: 1 proves that the main thread had already reached
    // its end call.
    phaseSeen = phase.load();
    uint8_t out[16];
    EXPECT_EQ(r, 0);
    // The three bytes are the format byte, the length and the value. The build also releases the
    // lock the create took, so it belongs in the same thread.
    EXPECT_EQ(ZRSMDMssgBuild(table_.get(), 0, out), 3);
    std::lock_guard<std::mutex> g(m);
    created = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lk(m);
    // Makes sure that the other thread has started and is about to call the create; the wait has a
    // limit so that a hang turns into a failure.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return calling; }));
    EXPECT_FALSE(created) << "the find holds the table";
  }
  // The matched items are still this thread's to read.
  uint8_t a = 0;
  EXPECT_EQ(ZRSMDMssgGetItem(table_.get(), 0, nullptr, "A", 0, &a, 1), 1);
  // Has to be set before end. The other way round, the other thread could get through and still
  // read 0.
  phase = 1;
  end();
  {
    std::unique_lock<std::mutex> lk(m);
    // Waiting gives up the mutex, which the other thread needs in order to set created.
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return created; }));
  }
  // phaseSeen is a plain integer, so it may be read only once the thread that writes it has ended.
  other.join();
  EXPECT_EQ(phaseSeen, 1) << "the create got through only after FindEnd";
}

TEST_F(Find, FindEndOfAnotherThreadReleasesNothing) {
  load("S1F1\n<U1[1]A 1>\n");
  // The received 7 differs from the default 1, so the read at the end shows whether the found
  // items are still the ones in place.
  ASSERT_GT(find("A5 01 07", 0x0101), 0);
  std::thread([&] {
    // Returns 0 although this thread holds no find: there is nothing for it to end, which is not
    // an error.
    EXPECT_EQ(ZRSMDMssgFindEnd(table_.get(), 0, nullptr), 0);
    // The try must come from a thread other than the finder, to show that the lock is really held
    // against others.
    EXPECT_EQ(ZRSLibLock(&table_->lock, kZRWLockTry), -1) << "still held by the finder";
  }).join();
  uint8_t a = 0;
  EXPECT_EQ(ZRSMDMssgGetItem(table_.get(), 0, nullptr, "A", 0, &a, 1), 1) << "its items are untouched";
  EXPECT_EQ(a, 7);
  end();
  EXPECT_TRUE(lockIsFree(table_.get()));
}

TEST_F(Find, FindEndAfterAFailedFindReleasesNothing) {
  load("S1F1\n<U1[1]A 1>\n");
  // This thread builds; a failed find in between ends nothing of another kind.
  ASSERT_EQ(find("A5 01 07", 0x0199), E_NOENT);
  EXPECT_EQ(ZRSMDMssgFindEnd(table_.get(), 0, nullptr), 0);
  EXPECT_TRUE(lockIsFree(table_.get()));
  // From here on the lock belongs to a build of the same thread. FindEnd has to tell the two apart
  // by kind, as the thread alone would fit.
  ASSERT_EQ(ZRSMDMssgCreate(table_.get(), 0, nullptr, 100, "S1F1"), 0);
  EXPECT_EQ(ZRSMDMssgFindEnd(table_.get(), 0, nullptr), 0);
  EXPECT_FALSE(lockIsFree(table_.get())) << "FindEnd does not end a build";
  uint8_t out[16];
  // The build still works after the FindEnd and is what finally releases the lock.
  EXPECT_EQ(ZRSMDMssgBuild(table_.get(), 0, out), 3);
  EXPECT_TRUE(lockIsFree(table_.get()));
}

TEST_F(Find, CloseOfAnotherThreadWaitsForFindEnd) {
  load("S1F1\n<U1[1]A 1>\n");
  ASSERT_GT(find("A5 01 01", 0x0101), 0);
  std::mutex m;
  std::condition_variable cv;
  bool calling = false;
  std::atomic<int> phase{0};
  int phaseSeen = -1;
  std::thread closer([&] {
    {
      std::lock_guard<std::mutex> g(m);
      calling = true;
    }
    cv.notify_all();
    // Must wait like the create in the test before: freeing the arrays now would take them from
    // under the finder.
    ZRSMDMssgClose(table_.get(), 0);
    // The value 1 can be seen here only if the close returned after the main thread had set the
    // phase.
    phaseSeen = phase.load();
  });
  {
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return calling; }));
  }
  // The arrays are still there for the finder.
  uint8_t a = 0;
  EXPECT_EQ(ZRSMDMssgGetItem(table_.get(), 0, nullptr, "A", 0, &a, 1), 1);
  EXPECT_EQ(a, 1);
  // Set before end, so that the closer cannot get through and still read 0.
  phase = 1;
  end();
  // Joining comes before both checks: it makes phaseSeen readable and ensures that the close has
  // finished when the tag is looked at.
  closer.join();
  EXPECT_EQ(phaseSeen, 1) << "the close got through only after FindEnd";
  EXPECT_EQ(ZRSMDMssgCheckTag(table_.get()), E_BADF);
}

TEST_F(Find, CloseWaitsForTheFindAndTakesTheLock) {
  load("S1F1\n<U1[1]A 1>\n");
  ASSERT_GT(find("A5 01 01", 0x0101), 0);
  // Closing from the thread that holds the find is allowed and frees it all.
  EXPECT_EQ(ZRSMDMssgClose(table_.get(), 0), 0);
  EXPECT_EQ(ZRSMDMssgCheckTag(table_.get()), E_BADF);
  EXPECT_EQ(table_->items, nullptr);
}

// ---------------------------------------------------------------------------
// Trace lines

TEST_F(Find, TraceLinesOnlyWithTheFindSwitch) {
  load("S1F1\n<U1[1]A>\n");
  // Opened after the load, since only the lines of the finds are of interest.
  const std::string trace = openTrace();
  ASSERT_GT(find("A5 01 01", 0x0101), 0);
  end();
  // The length so far is remembered, so that later checks look only at what was added after it.
  std::size_t before = settledTrace(trace).size();
  EXPECT_EQ(readFile(trace).find("MDMssgFind"), std::string::npos) << "switch off: no lines";

  ZRSMDMssgSetMssgFindTrace(1);
  ASSERT_GT(find("A5 01 01", 0x0101), 0);
  end();
  // The switch is set without naming a table, so it is turned off again before anything else is
  // checked.
  ZRSMDMssgSetMssgFindTrace(0);
  const std::string text = settledTrace(trace).substr(before);
  // The three lines follow the find through its steps: the call with a length of 3, the entry that
  // matched (number 0), and the result of the parse.
  EXPECT_NE(text.find("MDMssgFind      0.0 mode=0x0000 len =3 sf=0x0101"), std::string::npos) << text;
  EXPECT_NE(text.find("MDSearchActual  6.5 ent =0 mssg=S1F1"), std::string::npos) << text;
  EXPECT_NE(text.find("MDParseActual   9.9 rtn =0"), std::string::npos) << text;

  // They are written at level 18.
  ZRWTraceSetAttr(&acb_->trct, -1, -1, 17, 0);
  before = settledTrace(trace).size();
  ZRSMDMssgSetMssgFindTrace(1);
  ASSERT_GT(find("A5 01 01", 0x0101), 0);
  end();
  ZRSMDMssgSetMssgFindTrace(0);
  const std::string added = settledTrace(trace).substr(before);
  // Reading the settled trace adds one marker line by itself, so a count of 1 means that the find
  // wrote none.
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;  // the marker's line only
}

}  // namespace
