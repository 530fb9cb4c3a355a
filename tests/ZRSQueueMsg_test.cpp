/*
 * Checks how a QueueMessage becomes the flat bytes of a queue entry and comes back: a 26-byte
 * head, then the body, then two zero bytes when kQueueMsgRequestEntry is passed. The usual path is
 * to fill a record, encode it, decode the bytes into a second record and compare the two with
 * expectSameHead. The later tests use the same layout for comments and result records, and finish
 * with the code tables that turn notices and requests into numbers. No state passes between tests,
 * since sample() builds a fresh record on every call. An ASSERT guards the steps whose output
 * later lines read.
 */
#include "ZRSQueueMsg.h"

#include "ZRSComm.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HexText.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The layout test compares hex text instead of raw bytes, so a failure prints both dumps. The
// expected literal must therefore match hexText's format exactly, including the single spaces
// between pairs.
std::string show(const uint8_t* p, size_t n) { return pelmora_test::hexText(p, n); }

// A record with every head field distinct, so a field at a wrong offset shows.
QueueMessage sample() {
  QueueMessage m;
  m.code = 0x79;
  m.mode = 0x03;
  m.result = -961;
  m.length = 0x0A0B0C0D;
  m.xmod = {0x01, 0x07, 0x11, 0x22, 0x1234, 0xBEEF};
  m.header = {0x8001, 0x81, 0x0D, 0x00, 0x05, 0x5678, 0x9ABC};
  return m;
}

// The body is left out because ZRSQueueMsgGetHead empties it and a result record carries none.
// Tests that expect a body compare it themselves.
void expectSameHead(const QueueMessage& a, const QueueMessage& b) {
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.result, b.result);
  EXPECT_EQ(a.length, b.length);
  EXPECT_EQ(a.xmod, b.xmod);
  EXPECT_EQ(std::memcmp(&a.header, &b.header, sizeof a.header), 0);
}

// Copies exactly the characters of the string and adds no terminating zero, which the unterminated
// comment case depends on.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(ZRSQueueMsgLayout, HeadFieldsSitAtFixedOffsetsInHostOrder) {
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "expected bytes are written for a little-endian host";
  }
  // Guard bytes on both sides catch a write outside the 26 bytes.
  uint8_t buf[30];
  std::memset(buf, 0xA5, sizeof buf);
  ASSERT_EQ(ZRSQueueMsgPutHead(sample(), buf + 2, 26), 26);
  // The result shows the byte order: -961 is 0xFC3F as 16 bits, so it is stored as 3F FC. The head
  // adds up as 1 + 1 + 2 + 4 bytes, 8 for xmod and 10 for header, which gives 26.
  EXPECT_EQ(show(buf + 2, 26),
            "79 03 3F FC 0D 0C 0B 0A "         // code, mode, result -961, length
            "01 07 11 22 34 12 EF BE "         // xmod: enable, modify, ptype, stype, chunk, spare
            "01 80 81 0D 00 05 78 56 BC 9A");  // header: devid, S, F, ptype, stype, srcid, xid
  EXPECT_EQ(buf[0], 0xA5);
  EXPECT_EQ(buf[1], 0xA5);
  EXPECT_EQ(buf[28], 0xA5);
  EXPECT_EQ(buf[29], 0xA5);

  QueueMessage back;
  // Stale body bytes are planted so that the check below proves the head reader clears them.
  // Without that, a reused record would pair a new length with an old body.
  back.body = {1, 2, 3};
  ASSERT_EQ(ZRSQueueMsgGetHead(back, buf + 2, 26), 26);
  expectSameHead(back, sample());
  EXPECT_TRUE(back.body.empty());
}

TEST(ZRSQueueMsgLayout, HeadTooSmallOrNullIsRefused) {
  // One byte less than the head needs. A short buffer gives E_NOSPC, while a null pointer gives
  // E_INVAL even when the stated size is enough.
  uint8_t buf[25] = {};
  EXPECT_EQ(ZRSQueueMsgPutHead(sample(), buf, 25), E_NOSPC);
  EXPECT_EQ(ZRSQueueMsgPutHead(sample(), nullptr, 26), E_INVAL);
  QueueMessage m;
  EXPECT_EQ(ZRSQueueMsgGetHead(m, nullptr, 26), E_INVAL);
}

TEST(ZRSQueueMsgEntry, RoundTripsEveryKindOfRecord) {
  struct Case {
    const char* name;
    uint32_t flags;
    Bytes body;
    int32_t entry;
  };
  Bytes big(70000);
  // The factor 7 is odd, so the pattern runs through all 256 byte values before it repeats. A body
  // shifted by anything but a multiple of 256 would not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const Case cases[] = {
      {"bare head", 0, {}, 26},
      {"bare request", kQueueMsgRequestEntry, {}, 28},
      {"notice with body", 0, {0x41, 0x00, 0xFF}, 29},
      {"request with body", kQueueMsgRequestEntry, {0x01, 0x02}, 30},
      {"body beyond 64 KiB", kQueueMsgRequestEntry, big, 70028},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueMessage m = sample();
    // An empty vector may hand over a null pointer here, which ZRSQueueMsgSetBody accepts as long
    // as the length is 0.
    ASSERT_EQ(ZRSQueueMsgSetBody(m, c.body.data(), static_cast<int32_t>(c.body.size())), 0);
    EXPECT_EQ(ZRSQueueMsgEntrySize(m, c.flags), c.entry);
    Bytes entry;
    ASSERT_EQ(ZRSQueueMsgEncode(m, c.flags, entry), c.entry);
    ASSERT_EQ(entry.size(), static_cast<size_t>(c.entry));

    QueueMessage back;
    // The encoder returns the whole entry size but the decoder returns the body length alone. For
    // "request with body" that is 30 against 2, so the two trailing zero bytes are not counted as
    // body.
    ASSERT_EQ(ZRSQueueMsgDecode(back, entry.data(), c.entry), static_cast<int32_t>(c.body.size()));
    expectSameHead(back, m);
    EXPECT_EQ(back.body, c.body);
  }
}

TEST(ZRSQueueMsgEntry, RequestOfHundredBytesIsEntryOf128) {
  QueueMessage m;
  m.code = kQueueReqData;
  m.mode = kQueueModeEchoResult;
  Bytes body(100, 0xEE);
  ASSERT_EQ(ZRSQueueMsgSetBody(m, body.data(), 100), 0);

  // Poisoned buffer: the two bytes after the body must come out as zero.
  Bytes entry(200, 0xCC);
  // 26 head bytes, 100 body bytes and 2 zero bytes make 128. The buffer has room for 200, so byte
  // 128 still holding 0xCC shows that the encoder stops at the entry's end.
  ASSERT_EQ(ZRSQueueMsgEncode(m, kQueueMsgRequestEntry, entry.data(), 200), 128);
  EXPECT_EQ(ZRSQueueMsgBodyLength(entry.data(), 128), 100);
  EXPECT_EQ(entry[126], 0);
  EXPECT_EQ(entry[127], 0);
  EXPECT_EQ(entry[128], 0xCC);

  QueueMessage back;
  ASSERT_EQ(ZRSQueueMsgDecode(back, entry.data(), 128), 100);
  EXPECT_EQ(back.length, 100u);
  EXPECT_EQ(back.body, body);
}

TEST(ZRSQueueMsgEntry, EncodeRefusesSmallBuffersAndLyingRecords) {
  QueueMessage m;
  const uint8_t body[4] = {1, 2, 3, 4};
  ASSERT_EQ(ZRSQueueMsgSetBody(m, body, 4), 0);

  Bytes out(40, 0xCC);
  // With the request flag the entry needs 26 + 4 + 2 = 32 bytes, so 31 is one too few. Without the
  // flag the same record needs 30 and fits exactly.
  EXPECT_EQ(ZRSQueueMsgEncode(m, kQueueMsgRequestEntry, out.data(), 31), E_NOSPC);
  EXPECT_EQ(out, Bytes(40, 0xCC)) << "nothing is written when it does not fit";
  EXPECT_EQ(ZRSQueueMsgEncode(m, 0, out.data(), 30), 30);
  EXPECT_EQ(ZRSQueueMsgEncode(m, 0, nullptr, 30), E_INVAL);

  // The 40-byte buffer could hold even the claimed 31 bytes, so the refusal comes from length
  // exceeding the body, not from lack of space. The vector overload must apply the same check.
  m.length = 5;  // claims a byte the body does not have
  EXPECT_EQ(ZRSQueueMsgEncode(m, 0, out.data(), 40), E_INVAL);
  Bytes v;
  EXPECT_EQ(ZRSQueueMsgEncode(m, 0, v), E_INVAL);

  EXPECT_EQ(ZRSQueueMsgSetBody(m, nullptr, 1), E_INVAL);
  EXPECT_EQ(ZRSQueueMsgSetBody(m, body, -1), E_INVAL);
  // Null is allowed only together with length 0. The call also resets the length of 5 forced
  // above, which shows that setting a body always rewrites that field.
  EXPECT_EQ(ZRSQueueMsgSetBody(m, nullptr, 0), 0);
  EXPECT_EQ(m.length, 0u);
}

TEST(ZRSQueueMsgEntry, MalformedEntriesAreRejectedWithoutReadingPastThem) {
  QueueMessage m = sample();
  Bytes body(10, 0x5A);
  ASSERT_EQ(ZRSQueueMsgSetBody(m, body.data(), 10), 0);
  Bytes good;
  ASSERT_EQ(ZRSQueueMsgEncode(m, 0, good), 36);

  // Each entry lives in a heap block of exactly its size, so a read past the
  // end is caught by the address sanitizer.
  auto exact = [](const Bytes& from, size_t n) {
    auto p = std::make_unique<uint8_t[]>(n == 0 ? 1 : n);
    std::memcpy(p.get(), from.data(), n);
    return p;
  };

  for (size_t n = 0; n < 26; ++n) {
    SCOPED_TRACE(n);
    auto p = exact(good, n);
    // Starts from a filled record, so a failed read that had already stored part of the head would
    // show in length.
    QueueMessage back = sample();
    EXPECT_EQ(ZRSQueueMsgDecode(back, p.get(), static_cast<int32_t>(n)), E_2BIG);
    EXPECT_EQ(ZRSQueueMsgGetHead(back, p.get(), static_cast<int32_t>(n)), E_2BIG);
    EXPECT_EQ(back.length, sample().length) << "the record is left as it was";
  }
  // A body cut short: the length field says 10, fewer bytes were read.
  for (size_t n = 26; n < 36; ++n) {
    SCOPED_TRACE(n);
    auto p = exact(good, n);
    QueueMessage back;
    EXPECT_EQ(ZRSQueueMsgDecode(back, p.get(), static_cast<int32_t>(n)), E_2BIG);
    EXPECT_EQ(ZRSQueueMsgBodyLength(p.get(), static_cast<int32_t>(n)), E_2BIG);
    EXPECT_TRUE(back.body.empty());
  }
  // Lengths that would run past any buffer or wrap a signed size.
  for (uint32_t lie : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFE6u}) {
    SCOPED_TRACE(lie);
    // Each value breaks a different careless check on 26 + length. 0x7FFFFFFF overflows a signed
    // sum, 0x80000000 and 0xFFFFFFFF are negative when read as signed, and 0xFFFFFFE6 plus 26
    // wraps to exactly 0 in 32 bits.
    Bytes bad = good;
    std::memcpy(bad.data() + kQueueMsgOffLength, &lie, 4);
    auto p = exact(bad, bad.size());
    QueueMessage back;
    EXPECT_EQ(ZRSQueueMsgDecode(back, p.get(), 36), E_2BIG);
  }
  QueueMessage back;
  // A negative size counts as too few bytes and gives E_2BIG, even though the pointer is good. A
  // null pointer with a plausible size gives E_INVAL.
  EXPECT_EQ(ZRSQueueMsgDecode(back, good.data(), -5), E_2BIG);
  EXPECT_EQ(ZRSQueueMsgDecode(back, nullptr, 36), E_INVAL);
  // Bytes beyond the body (a request's two zero bytes, a slot's rest) are fine.
  Bytes longer = good;
  longer.resize(50, 0x77);
  EXPECT_EQ(ZRSQueueMsgDecode(back, longer.data(), 50), 10);
  EXPECT_EQ(back.body, body);
}

TEST(ZRSQueueMsgComment, TenCharactersGiveLength43) {
  QueueMessage m = sample();
  m.body = {9, 9, 9};
  // The length is 32 bytes of name field, 10 characters and 1 terminating zero. The record starts
  // with sample()'s head and a stray body, so the checks below also prove that old mode, result,
  // xmod and body contents are replaced.
  ASSERT_EQ(ZRSQueueMsgMakeComment(m, "0123456789", "engine/src/ZRSAppS.cpp", 1234), 43);
  EXPECT_EQ(m.code, kQueueReqComment);
  EXPECT_EQ(m.mode, 0);
  EXPECT_EQ(m.result, 0);
  EXPECT_EQ(m.length, 43u);
  EXPECT_EQ(m.xmod, XmodBlock{});

  Bytes entry;
  ASSERT_EQ(ZRSQueueMsgEncode(m, kQueueMsgRequestEntry, entry), 43 + 28);
  // The line is the last two header bytes, host order.
  uint16_t line = 0;
  std::memcpy(&line, entry.data() + kQueueMsgOffHeader + 8, 2);
  EXPECT_EQ(line, 1234);
  for (int i = kQueueMsgOffHeader; i < kQueueMsgOffHeader + 8; ++i) EXPECT_EQ(entry[i], 0) << i;
  // Name field: base name, zero-padded to 32 bytes; then the text and its zero.
  const uint8_t* body = entry.data() + kQueueMsgOffBody;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body)), "ZRSAppS.cpp");
  for (int i = 11; i < 32; ++i) EXPECT_EQ(body[i], 0) << i;
  // The explicit count of 11 takes in the terminating zero, which an ordinary C string comparison
  // would skip.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body + 32), 11), std::string("0123456789\0", 11));

  QueueMessage back;
  ASSERT_EQ(ZRSQueueMsgDecode(back, entry.data(), static_cast<int32_t>(entry.size())), 43);
  std::string file, text;
  int32_t ln = 0;
  // Returns 10, not 11: the terminating zero is part of the record's length but not of the text.
  EXPECT_EQ(ZRSQueueMsgGetComment(back, &file, &ln, &text), 10);
  EXPECT_EQ(file, "ZRSAppS.cpp");
  EXPECT_EQ(ln, 1234);
  EXPECT_EQ(text, "0123456789");
}

TEST(ZRSQueueMsgComment, NamesAndTextsAreCutToTheirFields) {
  struct Case {
    const char* name;
    const char* text;
    const char* file;
    int32_t line;
    std::string wantFile;
    int32_t wantLine;
  };
  const std::string longName(40, 'n');
  const Case cases[] = {
      {"backslash path", "x", "C:\\src\\comm\\ZRSComm.cpp", 7, "ZRSComm.cpp", 7},
      {"no directory", "x", "main.cpp", 1, "main.cpp", 1},
      {"null file and text", nullptr, nullptr, 0, "", 0},
      {"name of 40 bytes", "x", longName.c_str(), 65535, std::string(31, 'n'), 65535},
      {"line above 16 bits", "x", "a.cpp", 0x12345, "a.cpp", 0x2345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueMessage m;
    const int32_t textLength = c.text ? static_cast<int32_t>(std::strlen(c.text)) : 0;
    // 33 is the 32-byte name field plus the text's zero, so null text still produces a valid
    // 33-byte body.
    ASSERT_EQ(ZRSQueueMsgMakeComment(m, c.text, c.file, c.line), textLength + 33);
    EXPECT_EQ(m.body[31], 0) << "the name field always ends in a zero";
    std::string file, text;
    int32_t line = -1;
    EXPECT_EQ(ZRSQueueMsgGetComment(m, &file, &line, &text), textLength);
    EXPECT_EQ(file, c.wantFile);
    EXPECT_EQ(line, c.wantLine);
  }

  // The longest text fills a 65536-byte entry exactly.
  const std::string huge(70000, 't');
  QueueMessage m;
  // The text limit follows from the entry size: 65536 less 28 for the head and the two zero bytes,
  // less 33 for name field and terminator, leaves 65475 characters. The other 4525 are dropped
  // without an error.
  ASSERT_EQ(ZRSQueueMsgMakeComment(m, huge.c_str(), "f.cpp", 1), kQueueCommentTextMax + 33);
  EXPECT_EQ(ZRSQueueMsgEntrySize(m, kQueueMsgRequestEntry), 65536);
  EXPECT_EQ(m.body.back(), 0);
  std::string text;
  EXPECT_EQ(ZRSQueueMsgGetComment(m, nullptr, nullptr, &text), kQueueCommentTextMax);
}

TEST(ZRSQueueMsgComment, MalformedCommentsAreRejectedOrBounded) {
  QueueMessage m;
  ASSERT_EQ(ZRSQueueMsgMakeComment(m, "hello", "f.cpp", 3), 38);

  QueueMessage notComment = m;
  notComment.code = kQueueReqData;
  EXPECT_EQ(ZRSQueueMsgGetComment(notComment, nullptr, nullptr, nullptr), E_INVAL);

  QueueMessage tooShort = m;
  // 32 bytes hold the name field but not even the zero of an empty text. Body and length are
  // shortened together, so they agree and only the minimum size can cause the refusal.
  tooShort.body.resize(32);
  tooShort.length = 32;
  EXPECT_EQ(ZRSQueueMsgGetComment(tooShort, nullptr, nullptr, nullptr), E_2BIG);

  // No terminating zeros anywhere: name and text stop at their fields' ends.
  const Bytes raw = bytesOf(std::string(32, 'N') + "abc");
  QueueMessage unterminated;
  unterminated.code = kQueueReqComment;
  ASSERT_EQ(ZRSQueueMsgSetBody(unterminated, raw.data(), static_cast<int32_t>(raw.size())), 0);
  std::string file, text;
  EXPECT_EQ(ZRSQueueMsgGetComment(unterminated, &file, nullptr, &text), 3);
  // The reader accepts a name that fills all 32 bytes, although ZRSQueueMsgMakeComment writes at
  // most 31 and a zero. Records from elsewhere need not follow the writer's rule.
  EXPECT_EQ(file, std::string(32, 'N'));
  EXPECT_EQ(text, "abc");

  // A length field shorter than the body: only the announced bytes count.
  QueueMessage shortLength = m;
  // 35 announced bytes less the 32-byte name field leave 3 characters of "hello", although the
  // body still holds the rest.
  shortLength.length = 35;
  EXPECT_EQ(ZRSQueueMsgGetComment(shortLength, nullptr, nullptr, &text), 3);
  EXPECT_EQ(text, "hel");
}

TEST(ZRSQueueMsgResult, ResultHeadKeepsTheRequestButTheResult) {
  QueueMessage request = sample();
  Bytes body(100, 1);
  ASSERT_EQ(ZRSQueueMsgSetBody(request, body.data(), 100), 0);

  QueueMessage result;
  ZRSQueueMsgMakeResult(result, request, E_CONN_ERR);
  EXPECT_EQ(result.result, E_CONN_ERR);
  QueueMessage expect = request;
  expect.result = E_CONN_ERR;
  expectSameHead(result, expect);
  EXPECT_TRUE(result.body.empty());

  // A result record is the head alone: its length names the request's body,
  // which it does not carry, so only the head reader takes it.
  uint8_t entry[kQueueMsgResultReadSize] = {};
  ASSERT_EQ(ZRSQueueMsgPutHead(result, entry, sizeof entry), 26);
  QueueMessage read;
  EXPECT_EQ(ZRSQueueMsgGetHead(read, entry, 26), 26);
  EXPECT_EQ(read.length, 100u);
  EXPECT_EQ(read.result, E_CONN_ERR);
  // The full decoder expects the 100 bytes named by length after the head and finds none, hence
  // E_2BIG.
  EXPECT_EQ(ZRSQueueMsgDecode(read, entry, 26), E_2BIG);

  // Out-of-range results stay failures.
  ZRSQueueMsgMakeResult(result, request, -100000);
  // Values are clamped to the 16-bit range, not truncated. Keeping just the low 16 bits of -100000
  // would give 31072, and a failure would look like a success.
  EXPECT_EQ(result.result, -32768);
  ZRSQueueMsgMakeResult(result, request, 70000);
  EXPECT_EQ(result.result, 32767);

  // Starts from a record full of non-zero fields, so the zero check below proves that everything
  // except the code is cleared.
  QueueMessage close = sample();
  ZRSQueueMsgMakeCloseReply(close);
  Bytes closeEntry;
  ASSERT_EQ(ZRSQueueMsgEncode(close, 0, closeEntry), 26);
  EXPECT_EQ(closeEntry[0], 127);
  for (size_t i = 1; i < closeEntry.size(); ++i) EXPECT_EQ(closeEntry[i], 0) << i;
}

TEST(ZRSQueueMsgCodes, NoticesMapToWhatTheReceiverReturns) {
  struct Case {
    uint8_t code;
    int16_t result;
    int32_t delivered;
    int32_t want;
  };
  // For message and S9 notices a negative result wins; otherwise the delivered byte count is
  // returned, so result 1 with 12 bytes gives 12. Other notices ignore both inputs. Codes without
  // a meaning of their own become -(900 + code): 60 gives -960 and 255 gives -1155.
  const Case cases[] = {
      {kQueueNoticeMessage, 0, 100, 100},
      {kQueueNoticeMessage, E_NODEV, 100, E_NODEV},  // delivered, with the check result
      {kQueueNoticeMessage, E_2BIG, 50, E_2BIG},
      {kQueueNoticeMessage, E_FAULT, 8, E_FAULT},
      {kQueueNoticeMessage, 1, 12, 12},
      {kQueueNoticeS9F1, 0, 10, 10},
      {kQueueNoticeS9F9, 0, 10, 10},
      {kQueueNoticeS9F7, E_T3TIMEDOUT, 10, E_T3TIMEDOUT},
      {60, 0, 0, -960},
      {61, 0, 0, E_CONN_ERR},
      {65, 0, 0, -965},
      {70, 0, 0, -970},
      {79, 0, 0, -979},
      {kQueueNoticeT3, 0, 10, E_T3TIMEDOUT},
      {kQueueNoticeT6, 0, 10, E_T6TIMEDOUT},
      {kQueueNoticeT7, 0, 10, E_T7TIMEDOUT},
      {kQueueNoticeT8, 0, 0, E_T8TIMEDOUT},
      {kQueueNoticeNoMessage, 0, 0, E_NOMSSGTO},
      {kQueueNoticeConnected, 0, 0, E_CONNECT},
      {kQueueNoticeSelected, 3, 0, E_SELECT},  // the select status does not change it
      {kQueueNoticeSeparated, 1, 0, E_SEPARATE},
      {kQueueNoticeRejected, -5, 0, E_REJECT},
      {kQueueNoticeDeselected, 0, 0, E_DESELECT},
      {kQueueNoticeDisconnected, 0, 0, E_NOTCONNECT},
      {kQueueNoticeEnd, 0, 0, E_NODATA},
      {70, E_NODEV, 0, -970},  // whatever the record carries
      {255, 0, 0, -1155},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZRSQueueMsgNoticeResult(c.code, c.result, c.delivered), c.want)
        << "code " << int(c.code) << " result " << c.result;
  }
}

TEST(ZRSQueueMsgCodes, RequestNumbersAndS9FunctionsMapBothWays) {
  struct Num {
    int32_t number;
    uint8_t code;
  };
  const Num nums[] = {{kQueueNumConnect, '['}, {kQueueNumSelect, '\\'}, {kQueueNumReject, 'a'},
                      {kQueueNumDeselect, 'b'}, {kQueueNumSeparate, 'c'}};
  for (const Num& n : nums) {
    EXPECT_EQ(ZRSQueueMsgRequestCode(n.number), n.code) << n.number;
    EXPECT_EQ(ZRSQueueMsgRequestNumber(n.code), n.number) << n.number;
  }
  // Numbers without a control request of their own, negative ones included, fall back to a data
  // request instead of an error.
  for (int32_t other : {0, 3, 4, 5, 6, 10, 15, -1}) {
    EXPECT_EQ(ZRSQueueMsgRequestCode(other), kQueueReqData) << other;
  }
  // Codes without a number come back unchanged. 90 and 100 lie just outside the range from '['
  // (91) to 'c' (99), so they catch a lookup that reaches one step too far.
  for (uint8_t code : {kQueueReqData, kQueueReqSelectRsp, kQueueReqLinktestReq, kQueueReqComment,
                       kQueueReqTerminate, uint8_t{90}, uint8_t{100}}) {
    EXPECT_EQ(ZRSQueueMsgRequestNumber(code), code) << int(code);
  }
  // This mapping has no way back: the loop above shows that number 6 yields kQueueReqData.
  EXPECT_EQ(ZRSQueueMsgRequestNumber(kQueueNoticeSeparated), 6);

  // The order matters, because the index gives the code: 66 is function 1, 67 is 7, 68 is 11 and
  // 69 is 9. The last two are not in rising order, so neither direction can be computed from a
  // simple step. Codes 65 and 70, on either side, are refused.
  const int32_t functions[] = {1, 7, 11, 9};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ZRSQueueMsgS9Notice(functions[i]), 66 + i);
    EXPECT_EQ(ZRSQueueMsgS9Function(static_cast<uint8_t>(66 + i)), functions[i]);
  }
  EXPECT_EQ(ZRSQueueMsgS9Notice(3), E_INVAL);
  EXPECT_EQ(ZRSQueueMsgS9Function(65), E_INVAL);
  EXPECT_EQ(ZRSQueueMsgS9Function(70), E_INVAL);
}
