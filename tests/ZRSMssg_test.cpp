/*
 * Drives the ZRSMssg calls against hand-written byte strings: header packing, item encoding and
 * decoding, definition hooks and the character sets of format 022. A cursor (MssgCursor) carries
 * the state between calls: an open call ties it to a buffer, AddItem moves mbp or GetItem moves
 * mpp, and xerr and xeps keep the last error and the step reached. Bodies are compared as hex
 * text, while decoded values are compared in host order. Buffers are filled with 0xEE beforehand
 * so that a stray write shows up. The hook table and the local code set are process-wide, so the
 * fixtures that change them put them back after each test.
 */
#include "ZRSMssg.h"

#include "ZRWLib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "HexText.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text) { return pelmora_test::hexBytes(text); }

// The expected strings must match this text exactly: upper-case pairs with one blank between them.
std::string show(const uint8_t* p, size_t n) { return pelmora_test::hexText(p, n); }
std::string show(const Bytes& b) { return show(b.data(), b.size()); }

// Cursors are large (they carry a 64 KiB value buffer): keep them on the heap.
std::unique_ptr<MssgCursor> cursor() { return std::make_unique<MssgCursor>(); }

// Encodes one item into a fresh body and returns the bytes (or the error).
struct Encoded {
  // What ZRSMssgAddItem returned; body is filled in either case, so a test has to look at both.
  int32_t result;
  Bytes body;
};
// Runs a whole build of one item: open, add, close, then cuts the buffer to the length that the
// close reports. The default room of 1 MiB holds the largest item encoded here, 70000 data bytes
// and a four-byte head.
Encoded encodeOne(uint32_t flags, uint32_t form, int32_t count, const void* values,
                  int32_t bufSize = 1 << 20) {
  auto mc = cursor();
  Bytes buf(static_cast<size_t>(bufSize));
  // EXPECT, not ASSERT: a gtest ASSERT returns without a value, which does not compile in a
  // function that returns Encoded.
  EXPECT_EQ(ZRSMssgBuildOpen(mc.get(), 0, buf.data(), bufSize, nullptr), 0);
  const int32_t r = ZRSMssgAddItem(mc.get(), flags, buf.data(), form, count, values);
  const int32_t n = ZRSMssgBuildClose(mc.get(), 0, buf.data());
  buf.resize(static_cast<size_t>(n));
  return {r, buf};
}

}  // namespace

// ---------------------------------------------------------------------------
// Header

TEST(ZRSMssgHeader, PackGivesHsmsWireBytesAndUnpacksBack) {
  uint8_t wire[10];
  ASSERT_EQ(ZRSMssgPackHeader(wire, 1, 1, 1, 1, 13, 0, 5), 0);
  // R is the top bit above device 1 (80 01), W the top bit above stream 1 (81), and 13 is 0D. Two
  // zero bytes and the source 0 follow, then 5 in the last two bytes.
  EXPECT_EQ(show(wire, 10), "80 01 81 0D 00 00 00 00 00 05");

  int32_t r, w, dev, s, f, src, xid;
  ASSERT_EQ(ZRSMssgUnpackHeader(wire, &r, &w, &dev, &s, &f, &src, &xid), 0);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(dev, 1);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(f, 13);
  EXPECT_EQ(src, 0);
  EXPECT_EQ(xid, 5);
  // A caller may leave out any field it does not want; even with no output at all the call
  // succeeds.
  EXPECT_EQ(ZRSMssgUnpackHeader(wire, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr),
            0);
}

TEST(ZRSMssgHeader, PackMasksEachInputToItsWidth) {
  uint8_t wire[10];
  // Source and transaction keep their low 16 bits: 0x12345 becomes 23 45 and 0xABCDE becomes BC
  // DE.
  ZRSMssgPackHeader(wire, 3, 2, 0xFFFF, 0xFF, 0x1FF, 0x12345, 0xABCDE);
  // R 1, W 0 (2 & 1), device 0x7FFF, stream 0x7F, function 0xFF.
  EXPECT_EQ(show(wire, 10), "FF FF 7F FF 00 00 23 45 BC DE");
}

TEST(ZRSMssgHeader, MemoryFormIsHostOrderAndOnlyWireIsBigEndian) {
  SecsHeader h;
  h.devid = 0x1234;
  h.stream = 0x81;
  h.function = 0x0D;
  h.ptype = 0;
  h.stype = 5;
  h.srcid = 0xA1B2;
  h.xid = 0x0102;
  uint8_t mem[10];
  // Copies the raw memory of the struct, so the comparison also holds its layout: ten bytes in
  // wire order of the fields, with no padding between them.
  std::memcpy(mem, &h, 10);
  EXPECT_EQ(show(mem, 10), "34 12 81 0D 00 05 B2 A1 02 01");  // little-endian host
  // Swaps the two-byte fields devid, srcid and xid in place; the single bytes 81 0D 00 05 stay
  // where they are. Being its own inverse, it must be applied exactly once per direction.
  ZRSMssgHSMSHeaderOrder(&h);
  std::memcpy(mem, &h, 10);
  EXPECT_EQ(show(mem, 10), "12 34 81 0D 00 05 A1 B2 01 02");
  ZRSMssgHSMSHeaderOrder(&h);  // the same operation converts back
  EXPECT_EQ(h.devid, 0x1234);
  EXPECT_EQ(h.xid, 0x0102);

  // 0x10A is 266; after the swap its memory reads 00 00 01 0A, most significant byte first.
  uint32_t length = 0x0000010A;
  ZRSMssgHSMSLengthOrder(&length);
  uint8_t lb[4];
  std::memcpy(lb, &length, 4);
  EXPECT_EQ(show(lb, 4), "00 00 01 0A");
}

// ---------------------------------------------------------------------------
// Formats

TEST(ZRSMssgFormat, IndexByCodeFindsFirstRowAndRefusesUnknownCodes) {
  // The codes are octal, and want is the row in the format table or -22. 022 gives row 5 and 030
  // gives row 7, so a lookup by code does not return row 6. Only the low eight bits count: 0x100 |
  // 054 finds the same row as 054, and a character set packed in by ZRSMssgForm changes nothing.
  struct Case { uint32_t code; int32_t want; };
  const Case cases[] = {
      {000, 0}, {010, 1}, {011, 2}, {020, 3}, {021, 4}, {022, 5}, {030, 7}, {031, 8},
      {032, 9}, {034, 10}, {040, 11}, {044, 12}, {050, 13}, {051, 14}, {052, 15}, {054, 16},
      {ZRSMssgForm(022, 8), 5}, {023, -22}, {033, -22}, {077, -22}, {0x100 | 054, 16},
  };
  // std::oct prints a failing code the way the table above spells it.
  for (const Case& c : cases) EXPECT_EQ(ZRSMssgFormatIndex(c.code), c.want) << std::oct << c.code;
}

// ---------------------------------------------------------------------------
// Encoding

TEST(ZRSMssgAddItem, EncodesEachFormatAsTheWireExpects) {
  // All values are handed over in host order and with their own element type; the encoder has to
  // swap them by the element size of the format.
  const uint16_t u2[] = {1, 258};
  const int8_t i1[] = {-1, 127};
  const int16_t i2[] = {-2};
  const int32_t i4[] = {-1000000};
  const int64_t i8[] = {-2};
  const uint64_t u8[] = {0x0102030405060708ULL, 0x1112131415161718ULL};
  const uint32_t u4[] = {1, 0x0A0B0C0D, 0xFFFFFFFE};
  const float f4[] = {1.5f};
  const double f8[] = {-2.0};
  const uint8_t t[] = {1, 0};
  const uint8_t b[] = {0xDE, 0xAD};
  struct Case {
    const char* what;
    uint32_t form;
    // Elements, not bytes. For text, 0 means "take the string's length", while a positive count
    // pads with blanks or cuts to exactly that many characters.
    int32_t count;
    const void* values;
    const char* want;
  };
  // The first wire byte is the format code shifted left by two, plus the number of length bytes:
  // 020 gives 0x40 | 1 = 41, and 054 gives 0xB0 | 1 = B1. The length that follows counts data
  // bytes, so two U2 give 04, but for a list it counts elements, so three give 03. Format 022 puts
  // two character-set bytes before its text and counts them in.
  const Case cases[] = {
      {"A count 5 pads", 020, 5, "ABC", "41 05 41 42 43 20 20"},
      {"A count 2 cuts", 020, 2, "ABC", "41 02 41 42"},
      {"A count 0 takes length", 020, 0, "ABC", "41 03 41 42 43"},
      {"A without values is empty", 020, 0, nullptr, "41 00"},
      {"J", 021, 0, "xy", "45 02 78 79"},
      {"K without charset takes local", 022, 0, "AB", "49 04 00 08 41 42"},
      {"K with charset 2 unconverted", ZRSMssgForm(022, 2), 0, "AB", "49 04 00 02 41 42"},
      {"list of 3", 000, 3, nullptr, "01 03"},
      {"empty list", 000, 0, nullptr, "01 00"},
      {"U2", 052, 2, u2, "A9 04 00 01 01 02"},
      {"I1", 031, 2, i1, "65 02 FF 7F"},
      {"I2", 032, 1, i2, "69 02 FF FE"},
      {"I4", 034, 1, i4, "71 04 FF F0 BD C0"},
      {"I8", 030, 1, i8, "61 08 FF FF FF FF FF FF FF FE"},
      {"U8", 050, 1, u8, "A1 08 01 02 03 04 05 06 07 08"},
      {"U8 two", 050, 2, u8, "A1 10 01 02 03 04 05 06 07 08 11 12 13 14 15 16 17 18"},
      {"U4 three", 054, 3, u4, "B1 0C 00 00 00 01 0A 0B 0C 0D FF FF FF FE"},
      {"F4", 044, 1, f4, "91 04 3F C0 00 00"},
      {"F8", 040, 1, f8, "81 08 C0 00 00 00 00 00 00 00"},
      {"T", 011, 2, t, "25 02 01 00"},
      {"B", 010, 2, b, "21 02 DE AD"},
      {"B one", 010, 1, b, "21 01 DE"},
      {"U1 one", 051, 1, b, "A5 01 DE"},
      {"U2 one", 052, 1, u2 + 1, "A9 02 01 02"},
      {"U4 one", 054, 1, u4 + 1, "B1 04 0A 0B 0C 0D"},
      {"charset bits of a number's form are ignored", ZRSMssgForm(054, 8), 1, u4 + 1,
       "B1 04 0A 0B 0C 0D"},
      {"U4 empty without values", 054, 0, nullptr, "B1 00"},
  };
  for (const Case& c : cases) {
    // Flags 0 asks for no conversion, so the K rows show the character-set number changing while
    // the text bytes stay as given.
    const Encoded e = encodeOne(0, c.form, c.count, c.values);
    EXPECT_EQ(e.result, 0) << c.what;
    EXPECT_EQ(show(e.body), c.want) << c.what;
  }
}

TEST(ZRSMssgAddItem, LengthBytesGrowWithTheData) {
  // One block serves all the binary items; each call reads only as many bytes as its count says.
  const Bytes data(70000, 0x5A);
  const Encoded b300 = encodeOne(0, 010, 300, data.data());
  ASSERT_EQ(b300.result, 0);
  // 300 is 0x012C and needs two length bytes, so the head becomes 0x20 | 2 = 22 and the item 3 +
  // 300 bytes.
  EXPECT_EQ(show(b300.body.data(), 3), "22 01 2C");
  EXPECT_EQ(b300.body.size(), 303u);
  const Encoded b70k = encodeOne(0, 010, 70000, data.data());
  ASSERT_EQ(b70k.result, 0);
  // 70000 is 0x011170, hence three length bytes and a four-byte head.
  EXPECT_EQ(show(b70k.body.data(), 4), "23 01 11 70");
  EXPECT_EQ(b70k.body.size(), 70004u);
  // The next three check both sides of each step: 255 is the last length in one byte, 65535 the
  // last in two, and 65536 the first in three.
  const Encoded b255 = encodeOne(0, 010, 255, data.data());
  EXPECT_EQ(show(b255.body.data(), 2), "21 FF");
  const Encoded b65535 = encodeOne(0, 010, 65535, data.data());
  EXPECT_EQ(show(b65535.body.data(), 3), "22 FF FF");
  const Encoded b65536 = encodeOne(0, 010, 65536, data.data());
  EXPECT_EQ(show(b65536.body.data(), 4), "23 01 00 00");
  // 0xFFFFFF is the largest count that three length bytes hold. A list writes only its head, so
  // this takes four bytes and needs no values.
  const Encoded big = encodeOne(0, 000, 0xFFFFFF, nullptr);
  EXPECT_EQ(show(big.body), "03 FF FF FF");
  // A list's count sets its length bytes the same way.
  const struct {
    int32_t count;
    const char* want;
  } lists[] = {{255, "01 FF"}, {256, "02 01 00"}, {65535, "02 FF FF"}, {65536, "03 01 00 00"}};
  for (const auto& l : lists) {
    const Encoded e = encodeOne(0, 000, l.count, nullptr);
    EXPECT_EQ(e.result, 0) << l.count;
    EXPECT_EQ(show(e.body), l.want) << l.count;
  }
}

TEST(ZRSMssgAddItem, DataBeyondThreeLengthBytesIsRefusedNotCut) {
  const uint8_t dummy[8] = {};
  auto mc = cursor();
  // With 16 bytes of room these items would not fit either; getting -7 and not -28 shows that the
  // length limit is checked before the room.
  Bytes buf(16);
  ASSERT_EQ(ZRSMssgBuildOpen(mc.get(), 0, buf.data(), 16, nullptr), 0);
  // The values are never read: the size is refused first.
  EXPECT_EQ(ZRSMssgAddItem(mc.get(), 0, buf.data(), 010, 0x1000000, dummy), -7);
  // The limit applies to bytes, not elements: 0x400000 values of four bytes are 0x1000000, one
  // more than fits.
  EXPECT_EQ(ZRSMssgAddItem(mc.get(), 0, buf.data(), 054, 0x400000, dummy), -7);
  EXPECT_EQ(ZRSMssgAddItem(mc.get(), 0, buf.data(), 000, 0x1000000, nullptr), -7);
  // Format 022 counts its two character-set bytes.
  EXPECT_EQ(ZRSMssgAddItem(mc.get(), 0, buf.data(), 022, 0xFFFFFE, "x"), -7);
  // The cursor keeps the code of the last refusal, and mbp has not moved, so the build could go on
  // with a smaller item.
  EXPECT_EQ(mc->xerr, -7);
  EXPECT_EQ(mc->mbp, 0);
}

TEST(ZRSMssgAddItem, ExactFitSucceedsOneByteMoreFailsWithoutWriting) {
  const uint32_t v[] = {7, 8};
  auto mc = cursor();
  Bytes buf(14, 0xEE);
  ASSERT_EQ(ZRSMssgBuildOpen(mc.get(), 0, buf.data(), 14, nullptr), 0);
  // Head and data together: 2 + 4 bytes for the number, then 2 + 1 for the text, which leaves 14 -
  // 9 = 5.
  ASSERT_EQ(ZRSMssgAddItem(mc.get(), 0, buf.data(), 054, 1, v), 0);   // 6 bytes
  ASSERT_EQ(ZRSMssgAddItem(mc.get(), 0, buf.data(), 020, 0, "x"), 0);  // 3 bytes
  EXPECT_EQ(mc->mbp, 9);
  // 10 bytes into the 5 that remain: refused, nothing written.
  EXPECT_EQ(ZRSMssgAddItem(mc.get(), 0, buf.data(), 054, 2, v), -28);
  EXPECT_EQ(mc->xeps, 714);
  EXPECT_EQ(mc->mbp, 9);
  // Index 9 is the first free byte. It would hold B1 if the head had been written before the room
  // was checked.
  EXPECT_EQ(buf[9], 0xEE);
  // Exactly the 5 bytes that remain.
  ASSERT_EQ(ZRSMssgAddItem(mc.get(), 0, buf.data(), 020, 0, "abc"), 0);
  // 2 + 3 bytes bring the body to 9 + 5 = 14, and the close returns that length.
  EXPECT_EQ(ZRSMssgBuildClose(mc.get(), 0, buf.data()), 14);
  // Even an empty list needs two bytes. The full buffer gives the no-room code -28, not the -9
  // that a cursor gets when it was not opened.
  EXPECT_EQ(ZRSMssgAddItem(mc.get(), 0, buf.data(), 000, 0, nullptr), -28);
}

TEST(ZRSMssgAddItem, ShortItemsFitExactlyOrAreRefusedWhole) {
  // Each short list and single number after a 2-byte list, into a buffer of
  // exactly both, then of one byte less.
  const uint64_t v = 0x0102030405060708ULL;
  // size is the whole item, two head bytes plus the data: 2 + 8 = 10 for the U8. A list of 255 is
  // still 2, since its count fits one length byte and no values follow.
  const struct {
    uint32_t form;
    int32_t count;
    int32_t size;
  } items[] = {{000, 0, 2}, {000, 255, 2}, {051, 1, 3}, {052, 1, 4}, {054, 1, 6}, {050, 1, 10}};
  for (const auto& it : items) {
    for (const bool fits : {true, false}) {
      auto mc = cursor();
      Bytes buf(16, 0xEE);
      // The open call is told the tight size while the vector stays at 16 bytes, so a write past
      // the limit lands in memory the test owns.
      ASSERT_EQ(ZRSMssgBuildOpen(mc.get(), 0, buf.data(), 2 + it.size - (fits ? 0 : 1), nullptr), 0);
      ASSERT_EQ(ZRSMssgAddItem(mc.get(), 0, buf.data(), 000, 1, nullptr), 0);
      // One 8-byte value serves all formats, because only the head byte is compared here and the
      // lists take no values.
      EXPECT_EQ(ZRSMssgAddItem(mc.get(), 0, buf.data(), it.form, it.count, &v), fits ? 0 : -28)
          << it.form;
      // Step 714 is recorded for success and for lack of room alike, so xeps alone does not tell
      // them apart; the return value does.
      EXPECT_EQ(mc->xeps, 714) << it.form;
      EXPECT_EQ(mc->mbp, fits ? 2 + it.size : 2) << it.form;
      // Index 2 is where the second item starts, behind the two-byte list. For 054 the head is
      // 0xB0 | 1 = B1.
      EXPECT_EQ(buf[2], fits ? ((it.form << 2) | 1) : 0xEE) << it.form;
    }
  }
  // A negative list count is refused, not taken as a short list.
  auto mc = cursor();
  Bytes buf(16);
  ASSERT_EQ(ZRSMssgBuildOpen(mc.get(), 0, buf.data(), 16, nullptr), 0);
  // A signed comparison with the limit of 255 alone would let -1 through, so the sign needs a
  // check of its own; it ends at step 713.
  EXPECT_EQ(ZRSMssgAddItem(mc.get(), 0, buf.data(), 000, -1, nullptr), -22);
  EXPECT_EQ(mc->xeps, 713);
  EXPECT_EQ(mc->mbp, 0);
}

TEST(ZRSMssgAddItem, RefusesBadCallsWithTheirSteps) {
  auto mc = cursor();
  Bytes buf(64);
  // This cursor has not been opened, which is refused with -9 before the format or the values
  // matter.
  EXPECT_EQ(ZRSMssgAddItem(mc.get(), 0, buf.data(), 020, 0, "x"), -9);
  EXPECT_EQ(mc->xeps, 710);
  ASSERT_EQ(ZRSMssgBuildOpen(mc.get(), 0, buf.data(), 64, nullptr), 0);
  EXPECT_EQ(ZRSMssgAddItem(mc.get(), 0, buf.data(), 023, 0, "x"), -22);
  EXPECT_EQ(mc->xeps, 712);
  // Values may be missing only where nothing has to be read: one U4 without a pointer is an error,
  // while a count of 0 is a valid empty item.
  EXPECT_EQ(ZRSMssgAddItem(mc.get(), 0, buf.data(), 054, 1, nullptr), -22);
  EXPECT_EQ(mc->xeps, 713);
  EXPECT_EQ(mc->xerr, -22);
  EXPECT_EQ(mc->mbp, 0);
}

// Flag 0x800 makes the open calls take a maximum message size from the argument after the length;
// without it the size is 65536 here. A maximum below the buffer length is raised to it (500
// becomes 1000), and a larger one is kept.
TEST(ZRSMssgOpen, MaximumSizeDefaultsAndIsNeverBelowTheBuffer) {
  auto mc = cursor();
  Bytes buf(200000);
  ASSERT_EQ(ZRSMssgBuildOpen(mc.get(), 0, buf.data(), 1000, nullptr), 0);
  EXPECT_EQ(mc->xmsgsize, 65536);
  ASSERT_EQ(ZRSMssgBuildOpen(mc.get(), 0x800, buf.data(), 1000, 500), 0);
  EXPECT_EQ(mc->xmsgsize, 1000);
  ASSERT_EQ(ZRSMssgBuildOpen(mc.get(), 0x800, buf.data(), 1000, 300000), 0);
  EXPECT_EQ(mc->xmsgsize, 300000);
  // A parse of a long body gets a value buffer as large as the message.
  ASSERT_EQ(ZRSMssgParseOpen(mc.get(), 0x800, buf.data(), 150000, 0, nullptr, nullptr), 0);
  EXPECT_EQ(mc->xmsgsize, 150000);
  EXPECT_EQ(mc->lusz, 150000);
  // lbuf points at the value buffer in use: vbuf inside the cursor for up to 65536 bytes,
  // otherwise a separate block held by owned.
  EXPECT_NE(mc->lbuf, mc->vbuf.data());
  // Remembers only the address, to find out further down whether the same block is used again.
  const uint8_t* large = mc->lbuf;
  EXPECT_EQ(ZRSMssgParseClose(mc.get(), 0, buf.data()), 0);
  // The close clears the operation tag in op, which is what makes later item calls on this cursor
  // fail.
  EXPECT_EQ(mc->op, 0u);
  ASSERT_EQ(ZRSMssgParseOpen(mc.get(), 0, buf.data(), 10, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(mc->lusz, 65536);
  // A short message goes back to the built-in buffer even though the cursor still holds the large
  // one.
  EXPECT_EQ(mc->lbuf, mc->vbuf.data());
  EXPECT_EQ(ZRSMssgParseClose(mc.get(), 0, buf.data()), 0);
  // The cursor keeps its large buffer for the next long body (no allocation
  // per message); only a longer body than it has held gets a new one.
  ASSERT_EQ(ZRSMssgParseOpen(mc.get(), 0x800, buf.data(), 100000, 0, nullptr, nullptr), 0);
  // lusz is the size in use for this message, not the size of the block: 100000 of the 150000
  // bytes obtained earlier.
  EXPECT_EQ(mc->lusz, 100000);
  EXPECT_EQ(mc->lbuf, large);
  EXPECT_EQ(ZRSMssgParseClose(mc.get(), 0, buf.data()), 0);
  ASSERT_EQ(ZRSMssgParseOpen(mc.get(), 0x800, buf.data(), 200000, 0, nullptr, nullptr), 0);
  EXPECT_EQ(mc->lusz, 200000);
  // The block may be larger than asked for, so only a lower bound is checked; lusz above is exact.
  EXPECT_GE(mc->ownedSize, 200000);
  EXPECT_EQ(mc->lbuf, mc->owned.get());
}

// ---------------------------------------------------------------------------
// Decoding

TEST(ZRSMssgGetItem, DecodesBackIntoHostOrder) {
  // The list head says 3, yet five items follow and all are returned. GetItem reads a flat
  // sequence and does not track nesting; the caller has to count a list's elements itself.
  const Bytes body = hex("01 03 A9 04 00 01 01 02 41 03 61 62 63 49 04 00 08 41 42 "
                         "81 08 C0 00 00 00 00 00 00 00 B1 08 0A 0B 0C 0D 00 00 00 01");
  auto mc = cursor();
  ASSERT_EQ(ZRSMssgParseOpen(mc.get(), 0, body.data(), static_cast<int32_t>(body.size()),
                             nullptr, nullptr, nullptr),
            0);
  // Starting at 99 shows that each output is really written, also where the right answer is 0.
  uint32_t form = 99;
  int32_t size = 99, count = 99;
  uint8_t v[16];

  ASSERT_EQ(ZRSMssgGetItem(mc.get(), 0, body.data(), &form, &size, &count, v, sizeof v), 0);
  EXPECT_EQ(form, 0u);
  // A list has no element size, so 0 is reported with its count, and the value buffer is left out
  // of it.
  EXPECT_EQ(size, 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(mc->mpp, 2);  // a list advances past its head only

  ASSERT_EQ(ZRSMssgGetItem(mc.get(), 0, body.data(), &form, &size, &count, v, sizeof v), 0);
  EXPECT_EQ(form, 052u);
  EXPECT_EQ(size, 2);
  EXPECT_EQ(count, 2);
  uint16_t u2[2];
  // Copying into a typed array avoids reading the byte buffer through a pointer of another type,
  // which could break alignment and aliasing rules.
  std::memcpy(u2, v, 4);
  EXPECT_EQ(u2[0], 1);
  EXPECT_EQ(u2[1], 258);

  ASSERT_EQ(ZRSMssgGetItem(mc.get(), 0, body.data(), &form, &size, &count, v, sizeof v), 0);
  EXPECT_EQ(form, 020u);
  EXPECT_EQ(count, 3);
  EXPECT_STREQ(reinterpret_cast<char*>(v), "abc");

  ASSERT_EQ(ZRSMssgGetItem(mc.get(), 0, body.data(), &form, &size, &count, v, sizeof v), 0);
  // The two bytes 00 08 come back inside form, above the low eight bits, and are not part of the
  // text: the wire length is 4 but the count is 2.
  EXPECT_EQ(form, ZRSMssgForm(022, 8));
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(reinterpret_cast<char*>(v), "AB");

  ASSERT_EQ(ZRSMssgGetItem(mc.get(), 0, body.data(), &form, &size, &count, v, sizeof v), 0);
  double d;
  std::memcpy(&d, v, 8);
  EXPECT_EQ(d, -2.0);

  ASSERT_EQ(ZRSMssgGetItem(mc.get(), 0, body.data(), &form, &size, &count, v, sizeof v), 0);
  // Eight data bytes divided by the element size 4.
  EXPECT_EQ(count, 2);
  uint32_t u4[2];
  std::memcpy(u4, v, 8);
  EXPECT_EQ(u4[0], 0x0A0B0C0Du);
  EXPECT_EQ(u4[1], 1u);

  // At the end of the body the result is -951, which is how a reading loop learns that it is
  // finished. form is reset to 0, so a value from the previous item does not linger.
  EXPECT_EQ(ZRSMssgGetItem(mc.get(), 0, body.data(), &form, &size, &count, v, sizeof v), -951);
  EXPECT_EQ(mc->xeps, 811);
  EXPECT_EQ(form, 0u);
  EXPECT_EQ(ZRSMssgParseClose(mc.get(), 0, body.data()), 0);
  // After the close the same cursor and body are refused, as if it had not been opened.
  EXPECT_EQ(ZRSMssgGetItem(mc.get(), 0, body.data(), nullptr, nullptr, nullptr, v, 16), -9);
}

TEST(ZRSMssgGetItem, MalformedBodiesFailWithoutMovingOrReadingOutside) {
  struct Case {
    const char* what;
    const char* body;
    int32_t want;
    // The count reported along with the error. It comes from the declared length, not from the
    // bytes present: the cut text says 5, three bytes of U2 give 3 / 2 = 1, and four bytes of F8
    // give 4 / 8 = 0. It stays 0 when the head itself cannot be read.
    int32_t count;
  };
  const Case cases[] = {
      {"empty body", "", -951, 0},
      {"data cut short", "41 05 41 42", -7, 5},
      {"no length byte", "41", -7, 0},
      {"second length byte missing", "42 00", -7, 0},
      {"third length byte missing", "23 00 00", -7, 0},
      {"length-byte count 0", "40 00", -42, 0},
      {"unknown format code", "0D 00", -22, 0},
      {"list longer than the rest", "01 05 41 00", -7, 5},
      {"U4 cut short", "B1 04 00 00", -7, 1},
      {"U2 of 3 bytes", "A9 03 00 01 02", -7, 1},
      {"F8 of 4 bytes", "81 04 00 00 00 00", -7, 0},
      {"format 22 of 1 byte", "49 01 00", -7, 0},
      {"format 22 of 0 bytes", "49 00", -7, 0},
  };
  for (const Case& c : cases) {
    const Bytes body = hex(c.body);
    // Exactly the body's bytes on the heap, so that the sanitizer sees any
    // read past them.
    auto exact = std::make_unique<uint8_t[]>(body.size() + (body.empty() ? 1 : 0));
    // An empty vector may return a null pointer, which memcpy must not be given even for a length
    // of 0.
    if (!body.empty()) std::memcpy(exact.get(), body.data(), body.size());
    auto mc = cursor();
    ASSERT_EQ(ZRSMssgParseOpen(mc.get(), 0, exact.get(), static_cast<int32_t>(body.size()),
                               nullptr, nullptr, nullptr),
              0);
    uint8_t v[64];
    std::memset(v, 0xEE, sizeof v);
    int32_t count = 99;
    EXPECT_EQ(ZRSMssgGetItem(mc.get(), 0, exact.get(), nullptr, nullptr, &count, v, sizeof v),
              c.want)
        << c.what;
    // The position stays at the bad item, so a repeated call would meet the same error and not
    // start in the middle of it.
    EXPECT_EQ(mc->mpp, 0) << c.what;
    EXPECT_EQ(mc->xerr, c.want) << c.what;
    EXPECT_EQ(count, c.count) << c.what;
    EXPECT_EQ(v[0], 0xEE) << c.what;  // a failure writes nothing into the value buffer
  }
}

TEST(ZRSMssgGetItem, TruncatedSecondItemLeavesThePositionAtIt) {
  // The second item starts at offset 3 and claims five characters, but only one byte follows its
  // head.
  const Bytes body = hex("41 01 41 41 05 41");
  auto mc = cursor();
  ZRSMssgParseOpen(mc.get(), 0, body.data(), 6, nullptr, nullptr, nullptr);
  uint8_t v[8];
  ASSERT_EQ(ZRSMssgGetItem(mc.get(), 0, body.data(), nullptr, nullptr, nullptr, v, 8), 0);
  EXPECT_EQ(ZRSMssgGetItem(mc.get(), 0, body.data(), nullptr, nullptr, nullptr, v, 8), -7);
  EXPECT_EQ(mc->xeps, 815);
  EXPECT_EQ(mc->mpp, 3);
}

TEST(ZRSMssgGetItem, SmallOrMissingBufferCutsOrStays) {
  // The text takes 2 + 10 = 12 bytes and the two U4 numbers 2 + 8 = 10.
  const Bytes body = hex("41 0A 30 31 32 33 34 35 36 37 38 39 B1 08 00 00 00 01 00 00 00 02");
  auto mc = cursor();
  ZRSMssgParseOpen(mc.get(), 0, body.data(), static_cast<int32_t>(body.size()), nullptr,
                   nullptr, nullptr);
  uint8_t v[8];
  std::memset(v, 0xEE, sizeof v);
  int32_t count = 0;
  // No buffer: -28 and no advance.
  EXPECT_EQ(ZRSMssgGetItem(mc.get(), 0, body.data(), nullptr, nullptr, &count, nullptr, 0), -28);
  // Step 822 marks the missing buffer. Since the item is not passed, the caller can come back with
  // a buffer and read it.
  EXPECT_EQ(mc->xeps, 822);
  EXPECT_EQ(mc->mpp, 0);
  // A 4-byte buffer takes 4 bytes, no terminator, and the item is passed.
  EXPECT_EQ(ZRSMssgGetItem(mc.get(), 0, body.data(), nullptr, nullptr, &count, v, 4), -28);
  EXPECT_EQ(mc->xeps, 828);
  EXPECT_EQ(count, 4);
  // -28 has two meanings for the position: with a buffer that is too small the item is passed
  // whole, 2 + 10 bytes, and the part that was cut off cannot be fetched by another call.
  EXPECT_EQ(mc->mpp, 12);
  EXPECT_EQ(show(v, 5), "30 31 32 33 EE");
  // 5 bytes of a U4 array: one whole element only.
  EXPECT_EQ(ZRSMssgGetItem(mc.get(), 0, body.data(), nullptr, nullptr, &count, v, 5), -28);
  // Five bytes of room are rounded down to one element of four, so no half number is delivered.
  EXPECT_EQ(count, 1);
  uint32_t u;
  std::memcpy(&u, v, 4);
  EXPECT_EQ(u, 1u);
  EXPECT_EQ(v[4], 0xEE);  // behind the value the buffer keeps what it held
  // The cut number array was passed as well, which leaves nothing to read.
  EXPECT_EQ(ZRSMssgGetItem(mc.get(), 0, body.data(), nullptr, nullptr, &count, v, 8), -951);
}

TEST(ZRSMssgGetItem, TextTerminatorOnlyWhereThereIsRoom) {
  const Bytes body = hex("41 03 61 62 63 41 03 61 62 63");
  auto mc = cursor();
  ZRSMssgParseOpen(mc.get(), 0, body.data(), 10, nullptr, nullptr, nullptr);
  uint8_t v[8];
  std::memset(v, 0xEE, sizeof v);
  int32_t count = 0;
  // Text that fills the buffer to the last byte is a success without a terminator; a caller has to
  // go by count and not by strlen.
  ASSERT_EQ(ZRSMssgGetItem(mc.get(), 0, body.data(), nullptr, nullptr, &count, v, 3), 0);
  EXPECT_EQ(show(v, 4), "61 62 63 EE");
  ASSERT_EQ(ZRSMssgGetItem(mc.get(), 0, body.data(), nullptr, nullptr, &count, v, 8), 0);
  // Exactly one zero is written behind the text; the rest of the buffer is not cleared.
  EXPECT_EQ(show(v, 8), "61 62 63 00 EE EE EE EE");
}

TEST(ZRSMssgGetItem, LargeItemsRoundTrip) {
  Bytes data(70000);
  // Steps of 7 run through all 256 byte values before repeating, so a shift by a few bytes or a
  // block left out at an odd place would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  const Encoded e = encodeOne(0, 010, 70000, data.data());
  ASSERT_EQ(e.result, 0);
  auto mc = cursor();
  ASSERT_EQ(ZRSMssgParseOpen(mc.get(), 0, e.body.data(), static_cast<int32_t>(e.body.size()),
                             nullptr, nullptr, nullptr),
            0);
  Bytes back(70000);
  int32_t count = 0;
  // The buffer has exactly the size of the data, which is enough because binary items get no
  // terminator.
  ASSERT_EQ(ZRSMssgGetItem(mc.get(), 0, e.body.data(), nullptr, nullptr, &count, back.data(),
                           70000),
            0);
  EXPECT_EQ(count, 70000);
  EXPECT_EQ(back, data);
}

// Every format, with one or two length bytes: values come back in host order,
// and the buffer behind the value (past a text's terminator) is left as it was.
TEST(ZRSMssgGetItem, EveryFormatDecodesAndWritesOnlyItsValue) {
  // Row 0 is the list, which has no values to bring back.
  for (size_t index = 1; index < SecsFormatTable.size(); ++index) {
    const SecsFormat& f = SecsFormatTable[index];
    const bool text = f.code >= 020 && f.code <= 022;
    // 1 and 3 elements take one length byte; 300 bytes of data take two.
    for (const int32_t count : {1, 3, 300 / f.size}) {
      const std::string what = std::string(f.keyword) + "[" + std::to_string(count) + "]";
      // For 8-byte elements 300 / 8 is 37, or 296 bytes, which is still above 255 and so takes two
      // length bytes.
      Bytes values(static_cast<size_t>(count * f.size));
      // Letters only: none of these bytes is the 0xEE filler or a zero, so neither an unwritten
      // byte nor a terminator can pass for data. For the number formats they are just bit patterns
      // that must survive two swaps.
      for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>('a' + i % 26);
      const Encoded e = encodeOne(0, ZRSMssgForm(f.code, f.code == 022 ? 8 : 0),
                                  count, values.data());
      ASSERT_EQ(e.result, 0) << what;
      auto mc = cursor();
      ASSERT_EQ(ZRSMssgParseOpen(mc.get(), 0, e.body.data(), static_cast<int32_t>(e.body.size()),
                                 nullptr, nullptr, nullptr),
                0);
      // Eight spare bytes give room for a text's terminator and leave some filler to check behind
      // it.
      Bytes got(values.size() + 8, 0xEE);
      uint32_t form = 0;
      int32_t size = 0, n = 0;
      ASSERT_EQ(ZRSMssgGetItem(mc.get(), 0, e.body.data(), &form, &size, &n, got.data(),
                               static_cast<int32_t>(got.size())),
                0)
          << what;
      // The mask drops the character set that format 022 adds above the code.
      EXPECT_EQ(form & 0xFF, f.code) << what;
      EXPECT_EQ(size, f.size) << what;
      EXPECT_EQ(n, count) << what;
      EXPECT_EQ(mc->mpp, static_cast<int32_t>(e.body.size())) << what;
      // 828 is also the step after a cut value, so it means that the copying was reached, not that
      // the item was whole.
      EXPECT_EQ(mc->xeps, 828) << what;
      EXPECT_TRUE(std::equal(values.begin(), values.end(), got.begin())) << what;
      // First byte that must be untouched: after the data for numbers, one later for text because
      // of its zero.
      const size_t behind = values.size() + (text ? 1 : 0);
      if (text) {
        EXPECT_EQ(got[values.size()], 0) << what;
      }
      for (size_t i = behind; i < got.size(); ++i) ASSERT_EQ(got[i], 0xEE) << what << " at " << i;
      // A second read finds the end of the body, so the first one consumed the item exactly.
      EXPECT_EQ(ZRSMssgGetItem(mc.get(), 0, e.body.data(), nullptr, nullptr, nullptr, got.data(),
                               static_cast<int32_t>(got.size())),
                -951)
          << what;
    }
  }
}

TEST(ZRSMssgGetItem, PartialFillsTakeWholeElementsAndPassTheItem) {
  // U4[3] with one length byte, then the same with two (a 2-byte length of 12).
  for (const char* body : {"B1 0C 00 00 00 01 00 00 00 02 00 00 00 03",
                           "B2 00 0C 00 00 00 01 00 00 00 02 00 00 00 03"}) {
    const Bytes b = hex(body);
    struct Case {
      int32_t room;
      int32_t result;
      int32_t count;
    };
    // Room is in bytes: 11 / 4 gives two whole numbers with -28, and only 12 holds all three and
    // returns 0.
    for (const Case c : {Case{4, -28, 1}, Case{5, -28, 1}, Case{11, -28, 2}, Case{12, 0, 3}}) {
      auto mc = cursor();
      ASSERT_EQ(ZRSMssgParseOpen(mc.get(), 0, b.data(), static_cast<int32_t>(b.size()), nullptr,
                                 nullptr, nullptr),
                0);
      Bytes v(16, 0xEE);
      int32_t count = 0;
      EXPECT_EQ(ZRSMssgGetItem(mc.get(), 0, b.data(), nullptr, nullptr, &count, v.data(), c.room),
                c.result)
          << body << " room " << c.room;
      EXPECT_EQ(count, c.count) << body << " room " << c.room;
      // The position moves by the full item in every case, also when only one of three numbers was
      // delivered.
      EXPECT_EQ(mc->mpp, static_cast<int32_t>(b.size())) << body << " room " << c.room;
      for (int32_t i = 0; i < c.count; ++i) {
        uint32_t u;
        std::memcpy(&u, v.data() + 4 * i, 4);
        EXPECT_EQ(u, static_cast<uint32_t>(i + 1));
      }
      // Covers the odd bytes of room too: with 5 bytes, index 4 lies inside the buffer but must
      // not receive part of the second number.
      for (size_t i = static_cast<size_t>(4 * c.count); i < v.size(); ++i) {
        ASSERT_EQ(v[i], 0xEE) << body << " room " << c.room << " at " << i;
      }
    }
  }
  // A text that exactly fills the buffer has no terminator and is whole.
  const Bytes t = hex("41 05 68 65 6C 6C 6F");
  auto mc = cursor();
  ZRSMssgParseOpen(mc.get(), 0, t.data(), 7, nullptr, nullptr, nullptr);
  Bytes v(8, 0xEE);
  int32_t count = 0;
  EXPECT_EQ(ZRSMssgGetItem(mc.get(), 0, t.data(), nullptr, nullptr, &count, v.data(), 5), 0);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(show(v), "68 65 6C 6C 6F EE EE EE");
}

// One value buffer for message after message, as a receiver keeps it: what
// a call reports (its count, a text up to its terminator) never shows bytes
// of an earlier message.
TEST(ZRSMssgGetItem, ReusedValueBufferShowsNoStaleBytes) {
  // The first message is longer in both items, so leftovers from it would lie right behind the
  // shorter values of the second.
  const Bytes first = hex("01 02 41 0A 4C 4F 4E 47 45 52 54 45 58 54 B1 0C 00 00 00 07 00 00 00 08 00 00 00 09");
  const Bytes second = hex("01 02 41 02 41 42 B1 04 00 00 00 05");
  Bytes v(64, 0);
  auto mc = cursor();
  int32_t count = 0;
  // The cursor is reused as well; each open starts it again at the head of the body it is given.
  for (const Bytes* body : {&first, &second}) {
    ZRSMssgParseOpen(mc.get(), 0, body->data(), static_cast<int32_t>(body->size()), nullptr,
                     nullptr, nullptr);
    ASSERT_EQ(ZRSMssgGetItem(mc.get(), 0, body->data(), nullptr, nullptr, &count, v.data(), 64), 0);
    ASSERT_EQ(ZRSMssgGetItem(mc.get(), 0, body->data(), nullptr, nullptr, &count, v.data(), 64), 0);
    // Reads up to the first zero byte, so its size can equal count only if a zero stands directly
    // behind the text.
    const std::string text(reinterpret_cast<const char*>(v.data()));
    EXPECT_EQ(text.size(), static_cast<size_t>(count));
    EXPECT_EQ(text, body == &first ? "LONGERTEXT" : "AB");
    ASSERT_EQ(ZRSMssgGetItem(mc.get(), 0, body->data(), nullptr, nullptr, &count, v.data(), 64), 0);
    // Sized by the reported count: if it were too large, the old 8 and 9 would have a place to
    // appear.
    std::vector<uint32_t> numbers(static_cast<size_t>(count));
    std::memcpy(numbers.data(), v.data(), numbers.size() * 4);
    EXPECT_EQ(numbers, body == &first ? std::vector<uint32_t>({7, 8, 9}) : std::vector<uint32_t>({5}));
    ZRSMssgParseClose(mc.get(), 0, body->data());
  }
}

TEST(ZRSMssgGetItem, BodiesAtTheSizeLimits) {
  struct Case {
    const char* what;
    Bytes body;
    int32_t result;
    int32_t mpp;  // after the call
  };
  Bytes b255 = hex("21 FF");
  b255.resize(2 + 255, 0x5A);
  Bytes b256 = hex("22 01 00");
  b256.resize(3 + 256, 0x5A);
  // Declares 255 bytes but holds 254, to test the one-length-byte path at its largest size.
  Bytes b255short = b255;
  b255short.pop_back();
  // A list is checked against the bytes left, not against real items: a count of 2 with two bytes
  // behind the head passes, and 3 does not. That is enough to stop absurd counts, but a list that
  // passes may still run out of items later.
  const Case cases[] = {
      {"item ends at the body's end", hex("B1 04 00 00 00 01"), 0, 6},
      {"item one byte past it", hex("B1 04 00 00 00"), -7, 0},
      {"length byte missing", hex("B1"), -7, 0},
      {"list count equal to the bytes left", hex("01 02 41 00"), 0, 2},
      {"list count above the bytes left", hex("01 03 41 00"), -7, 0},
      {"255 bytes, one length byte", b255, 0, 257},
      {"255 bytes, one missing", b255short, -7, 0},
      {"256 bytes, two length bytes", b256, 0, 259},
  };
  for (const Case& c : cases) {
    // A heap block of exactly the body's size, so that a read one byte past the end can be caught
    // by a sanitizer.
    auto exact = std::make_unique<uint8_t[]>(c.body.size());
    std::memcpy(exact.get(), c.body.data(), c.body.size());
    auto mc = cursor();
    ASSERT_EQ(ZRSMssgParseOpen(mc.get(), 0, exact.get(), static_cast<int32_t>(c.body.size()),
                               nullptr, nullptr, nullptr),
              0);
    Bytes v(300, 0xEE);
    EXPECT_EQ(ZRSMssgGetItem(mc.get(), 0, exact.get(), nullptr, nullptr, nullptr, v.data(), 300),
              c.result)
        << c.what;
    EXPECT_EQ(mc->mpp, c.mpp) << c.what;
    if (c.result < 0) {
      EXPECT_EQ(v[0], 0xEE) << c.what;
    }
  }

  // The largest body that needs no value buffer of its own, and one byte more.
  for (const int32_t total : {65536, 65537}) {
    const int32_t data = total - 3;  // format byte and two length bytes
    // 65533 and 65534 bytes both take two length bytes, so the two runs differ only in which value
    // buffer the cursor uses.
    Bytes values(static_cast<size_t>(data));
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i * 13);
    const Encoded e = encodeOne(0, 010, data, values.data());
    ASSERT_EQ(e.body.size(), static_cast<size_t>(total));
    auto mc = cursor();
    ASSERT_EQ(ZRSMssgParseOpen(mc.get(), 0, e.body.data(), total, nullptr, nullptr, nullptr), 0);
    // Holds in both directions: at 65536 the built-in buffer must be used, and at 65537 it must
    // not.
    EXPECT_EQ(mc->lbuf != mc->vbuf.data(), total > 65536);
    Bytes back(static_cast<size_t>(data));
    int32_t count = 0;
    ASSERT_EQ(ZRSMssgGetItem(mc.get(), 0, e.body.data(), nullptr, nullptr, &count, back.data(),
                             data),
              0);
    EXPECT_EQ(count, data);
    EXPECT_EQ(back, values);
  }
}

// ---------------------------------------------------------------------------
// Identification hooks

namespace {
// The fakes are free functions without an object of their own, so what they see is recorded in one
// global. result works the other way: the test sets it to choose what fakeIdentify returns.
struct HookLog {
  int identifyCalls = 0;
  int endCalls = 0;
  uint32_t mode = 0;
  int32_t sf = 0;
  MDTable* table = nullptr;
  int32_t result = 0;
};
HookLog g_log;
// Only their addresses matter. They stand for the tables and the control block, and the fakes do
// not look behind the pointers.
int g_tableA, g_tableB, g_block;

int32_t fakeIdentify(MDTable* table, uint32_t mode, const void*, int32_t, int32_t sf, char* name) {
  ++g_log.identifyCalls;
  g_log.mode = mode;
  g_log.sf = sf;
  g_log.table = table;
  // The name is written on success only, so an empty name after a failure must come from
  // ZRSMssgParseOpen.
  if (g_log.result >= 0) std::strcpy(name, "S1F13");
  return g_log.result;
}
int32_t fakeIdentifyEnd(MDTable*, uint32_t) {
  ++g_log.endCalls;
  return 0;
}
int32_t fakeMsgSize(const ControlBlock*) { return 100000; }
MDTable* fakeTable(ControlBlock*, int which) {
  return reinterpret_cast<MDTable*>(which == 0 ? &g_tableA : &g_tableB);
}

class ZRSMssgHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log outlives each test; without the reset, counts and a failing result would carry over
    // to the next one.
    g_log = HookLog{};
    hooks_.identify = fakeIdentify;
    hooks_.identifyEnd = fakeIdentifyEnd;
    hooks_.blockMsgSize = fakeMsgSize;
    hooks_.blockTable = fakeTable;
    ZRSMssgSetDefinitionHooks(&hooks_);
  }
  // Takes the hooks out before hooks_ is destroyed with the fixture, and leaves later tests
  // without them.
  void TearDown() override { ZRSMssgSetDefinitionHooks(nullptr); }
  MssgDefinitionHooks hooks_;
};
}  // namespace

TEST_F(ZRSMssgHooks, ParseOpenIdentifiesAndParseCloseEndsOnlyItsOwn) {
  const Bytes body = hex("01 00");
  auto* acb = reinterpret_cast<ControlBlock*>(&g_block);
  SecsHeader h;
  // The top bit is W. It must be gone from the number given to the hook: stream 1 and function 13
  // become 0x010D.
  h.stream = 0x81;
  h.function = 13;
  char name[32] = "stale";
  auto mc = cursor();
  // 0x8000 asks for the identification and the 0x7000 bits reach the hook as its mode, stripped of
  // the others. With this set of flags the second table is chosen, while 0x8000 alone gets the
  // first one further down.
  ASSERT_EQ(ZRSMssgParseOpen(mc.get(), 0x8000 | 0x10000 | 0x7000 | 0x40, body.data(), 2, acb,
                             &h, name),
            0);
  EXPECT_EQ(g_log.identifyCalls, 1);
  EXPECT_EQ(g_log.mode, 0x7000u);
  EXPECT_EQ(g_log.sf, 0x010D);
  EXPECT_EQ(g_log.table, reinterpret_cast<MDTable*>(&g_tableB));
  EXPECT_STREQ(name, "S1F13");
  // The size from the block hook replaces the default even though the body has two bytes, and the
  // value buffer grows with it.
  EXPECT_EQ(mc->xmsgsize, 100000);
  EXPECT_EQ(mc->lusz, 100000);
  ZRSMssgParseClose(mc.get(), 0, body.data());
  EXPECT_EQ(g_log.endCalls, 1);
  ZRSMssgParseClose(mc.get(), 0, body.data());  // the tag is gone: nothing more
  // The first close dropped the note that an identification is held, so closing twice does not end
  // it twice.
  EXPECT_EQ(g_log.endCalls, 1);

  // A failed identification holds nothing, so nothing is ended.
  g_log.result = -2;
  std::strcpy(name, "stale");
  ASSERT_EQ(ZRSMssgParseOpen(mc.get(), 0x8000, body.data(), 2, acb, nullptr, name), 0);
  // A failed identification does not fail the open. Without a header the hook gets 0 for stream
  // and function.
  EXPECT_EQ(g_log.sf, 0);
  EXPECT_EQ(g_log.table, reinterpret_cast<MDTable*>(&g_tableA));
  // The old text is cleared, so a caller cannot take the name of an earlier message for this one.
  EXPECT_STREQ(name, "");
  ZRSMssgParseClose(mc.get(), 0, body.data());
  EXPECT_EQ(g_log.endCalls, 1);

  // Without 0x8000 there is no identification at all.
  ASSERT_EQ(ZRSMssgParseOpen(mc.get(), 0, body.data(), 2, acb, &h, name), 0);
  // Still the two calls from the opens above, although a block, a header and a name buffer were
  // all supplied.
  EXPECT_EQ(g_log.identifyCalls, 2);
}

// ---------------------------------------------------------------------------
// Format 022 and its character sets

namespace {
class ZRSMssgCharset : public ::testing::Test {
 protected:
  // The local code set is global, and other tests rely on Shift-JIS, for example where charset 0
  // is written as 00 08.
  void TearDown() override { ZRWLibSetLocalCode(kZRWCodeShiftJis); }

  // Decodes the single item of body into a buffer of bufSize bytes.
  struct Got {
    int32_t result;
    uint32_t form;
    int32_t count;
    Bytes value;  // bufSize bytes
  };
  // Decodes into a buffer filled with 0xEE and returns all of it, so that a test can see both the
  // value and what lies behind it.
  static Got getOne(const Bytes& body, uint32_t flags, int32_t bufSize) {
    auto mc = cursor();
    EXPECT_EQ(ZRSMssgParseOpen(mc.get(), 0, body.data(), static_cast<int32_t>(body.size()),
                               nullptr, nullptr, nullptr),
              0);
    Got g{0, 0, 0, Bytes(static_cast<size_t>(bufSize), 0xEE)};
    g.result = ZRSMssgGetItem(mc.get(), flags, body.data(), &g.form, nullptr, &g.count,
                              g.value.data(), bufSize);
    // Holds for cut text as well: an item that does not fit is still passed whole.
    EXPECT_EQ(mc->mpp, static_cast<int32_t>(body.size()));
    return g;
  }
};
}  // namespace

TEST_F(ZRSMssgCharset, EncodeConvertsFromTheLocalCodeSetOnlyWhenAsked) {
  const char sjisA[] = "\x82\xA0";  // HIRAGANA A in Shift-JIS
  struct Case {
    const char* what;
    uint32_t flags;
    uint32_t charset;
    const char* want;
  };
  // Conversion needs flag 0x4000 and a known set different from the local one. The length is taken
  // after converting: one kana is 2 bytes in Shift-JIS but 3 in UTF-8, and with the two set bytes
  // that makes 05. For a set that is not known the bytes go out as they are, under the number
  // asked for.
  const Case cases[] = {
      {"to UTF-8", 0x4000, 2, "49 05 00 02 E3 81 82"},
      {"to EUC-JP", 0x4000, 9, "49 04 00 09 A4 A2"},
      {"same as local", 0x4000, 8, "49 04 00 08 82 A0"},
      {"charset 0 is local", 0x4000, 0, "49 04 00 08 82 A0"},
      {"other charset unconverted", 0x4000, 7, "49 04 00 07 82 A0"},
      {"without the flag", 0, 2, "49 04 00 02 82 A0"},
  };
  for (const Case& c : cases) {
    const Encoded e = encodeOne(c.flags, ZRSMssgForm(022, c.charset), 0, sjisA);
    EXPECT_EQ(e.result, 0) << c.what;
    EXPECT_EQ(show(e.body), c.want) << c.what;
  }
  // A fixed count is kept; the converted text is blank-padded to it.
  const Encoded padded = encodeOne(0x4000, ZRSMssgForm(022, 2), 5, sjisA);
  // Length 7 is the fixed count of 5 plus the two set bytes; the three converted bytes are
  // followed by two blanks.
  EXPECT_EQ(show(padded.body), "49 07 00 02 E3 81 82 20 20");
}

TEST_F(ZRSMssgCharset, DecodeConvertsIntoTheLocalCodeSetAndPads) {
  struct Case {
    const char* what;
    const char* body;
    uint32_t flags;
    int32_t count;
    const char* value;  // the first 6 bytes of an 8-byte buffer
  };
  // The count is the larger of the bytes read and the bytes converted. In the second row, five
  // bytes shrink to two, three blanks fill up to five, and the trailing tab has become a blank. An
  // item holding only its set number yields a count of 0 and just the terminator.
  const Case cases[] = {
      // Three UTF-8 bytes become two Shift-JIS ones, blank-filled over the
      // three read; the larger count is reported.
      {"UTF-8", "49 05 00 02 E3 81 82", 0x4000, 3, "82 A0 20 00 EE EE"},
      {"UTF-8 trailing blanks", "49 07 00 02 E3 81 82 20 09", 0x4000, 5, "82 A0 20 20 20 00"},
      {"EUC-JP", "49 04 00 09 A4 A2", 0x4000, 2, "82 A0 00 EE EE EE"},
      {"local charset", "49 04 00 08 82 A0", 0x4000, 2, "82 A0 00 EE EE EE"},
      {"unknown charset", "49 04 00 07 E3 81", 0x4000, 2, "E3 81 00 EE EE EE"},
      {"without the flag", "49 05 00 02 E3 81 82", 0, 3, "E3 81 82 00 EE EE"},
      {"empty", "49 02 00 02", 0x4000, 0, "00 EE EE EE EE EE"},
  };
  for (const Case& c : cases) {
    const Got g = getOne(hex(c.body), c.flags, 8);
    EXPECT_EQ(g.result, 0) << c.what;
    EXPECT_EQ(g.form & 0xFF, 022u) << c.what;
    EXPECT_EQ(g.count, c.count) << c.what;
    // Six of the eight bytes are enough to show the text, its terminator and, for the shorter
    // values, the untouched filler behind it.
    EXPECT_EQ(show(Bytes(g.value.begin(), g.value.begin() + 6)), c.value) << c.what;
  }
}

TEST_F(ZRSMssgCharset, TwoStepConversionsThroughShiftJis) {
  // With UTF-8 as the local set, neither side of the conversion to EUC-JP is Shift-JIS, so both
  // directions go through it.
  ZRWLibSetLocalCode(kZRWCodeUtf8);
  const Encoded e = encodeOne(0x4000, ZRSMssgForm(022, 9), 0, "\xE3\x81\x82");
  EXPECT_EQ(show(e.body), "49 04 00 09 A4 A2");
  const Got g = getOne(e.body, 0x4000, 8);
  EXPECT_EQ(g.result, 0);
  // Here the text grows on decoding: two EUC-JP bytes were read, three UTF-8 bytes result, and the
  // larger number is reported.
  EXPECT_EQ(g.count, 3);
  EXPECT_EQ(show(Bytes(g.value.begin(), g.value.begin() + 4)), "E3 81 82 00");
}

TEST_F(ZRSMssgCharset, TextThatGrowsIsCutAtTheBufferAndSaysSo) {
  ZRWLibSetLocalCode(kZRWCodeUtf8);
  // Two half-width kana in Shift-JIS become six UTF-8 bytes.
  const Bytes body = hex("49 04 00 08 B1 B2");
  // Four bytes of room hold the first kana, EF BD B1, and only the lead byte of the second. Text
  // is cut by bytes, so after -28 the last character may be incomplete.
  const Got small = getOne(body, 0x4000, 4);
  EXPECT_EQ(small.result, -28);
  EXPECT_EQ(small.count, 4);  // never more than the buffer holds
  EXPECT_EQ(show(small.value), "EF BD B1 EF");
  const Got room = getOne(body, 0x4000, 8);
  EXPECT_EQ(room.result, 0);
  EXPECT_EQ(room.count, 6);
  // All six bytes fit in eight, so the terminator follows at index 6 and the last byte is left
  // alone.
  EXPECT_EQ(show(room.value), "EF BD B1 EF BD B2 00 EE");
}
