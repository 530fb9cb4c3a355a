/*
 * Checks the byte-order helpers for single values, arrays and elements of any size. Expected
 * results are written out as numbers or byte sequences, or come from swapping twice. The helpers
 * keep no state between calls that the tests depend on, so each test stands alone. The
 * floating-point cases with fixed bytes expect a little-endian host.
 */
#include "ZRWByte.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

TEST(ZRWByte, HostNeedsSwapForWireOrder) {
  const uint16_t one = 1;
  unsigned char first = 0;
  // Copies the byte at the lowest address: 1 on a little-endian host, 0 on a big-endian one.
  std::memcpy(&first, &one, 1);
  EXPECT_EQ(ZRWByteNeedSwap(), first == 1 ? 1 : 0);
}

TEST(ZRWByte, SingleValueSwaps) {
  EXPECT_EQ(ZRWByteSwapU16(0x1234), 0x3412);
  EXPECT_EQ(ZRWByteSwapU32(0x12345678u), 0x78563412u);
  EXPECT_EQ(ZRWByteSwapU64(0x0102030405060708ull), 0x0807060504030201ull);
  // Low byte 0x80, high byte 0: the swap is the most negative 16-bit value.
  EXPECT_EQ(ZRWByteSwapI16(0x0080), std::numeric_limits<int16_t>::min());
  // Widened to 32 bits to check the sign: 00FF becomes FF00, which is -256 and not 65280.
  const int32_t widened = ZRWByteSwapI16(0x00FF);
  EXPECT_EQ(widened, -256);
  EXPECT_EQ(ZRWByteSwapI32(0x000000FF), static_cast<int32_t>(0xFF000000u));
  EXPECT_EQ(ZRWByteSwapLong(0x01020304), 0x04030201);
  EXPECT_EQ(ZRWByteSwapI64(-2), static_cast<int64_t>(0xFEFFFFFFFFFFFFFFull));
  for (const double d : {0.0, 1.5, -123456.789, 1e300}) {
    // Once swapped, a double is seldom a meaningful number, so only the way there and back is
    // compared.
    EXPECT_EQ(ZRWByteSwapDouble(ZRWByteSwapDouble(d)), d);
    EXPECT_EQ(ZRWByteSwapLongDouble(ZRWByteSwapLongDouble(d)), d);
  }
  // 1.0f is 3F 80 00 00 in wire order.
  const unsigned char wire[4] = {0x3F, 0x80, 0x00, 0x00};
  float raw;
  std::memcpy(&raw, wire, 4);
  EXPECT_EQ(ZRWByteSwapFloat(raw), 1.0f);
  const unsigned char wireD[8] = {0xC0, 0x00, 0, 0, 0, 0, 0, 0};
  double rawD;
  std::memcpy(&rawD, wireD, 8);
  EXPECT_EQ(ZRWByteSwapDouble(rawD), -2.0);
}

TEST(ZRWByte, ArraySwapsReverseEveryElementEvenUnaligned) {
  // Elements at an odd offset of a wire buffer.
  alignas(8) unsigned char buffer[1 + 3 * 8] = {};
  // The buffer is aligned to 8, so one byte further is misaligned for both the 2-byte and the
  // 8-byte elements.
  unsigned char* at = buffer + 1;
  const unsigned char u16[] = {0x12, 0x34, 0xAB, 0xCD, 0x00, 0x01};
  std::memcpy(at, u16, sizeof u16);
  ZRWByteSwapArrayU16(reinterpret_cast<uint16_t*>(at), 3);
  const unsigned char want16[] = {0x34, 0x12, 0xCD, 0xAB, 0x01, 0x00};
  EXPECT_EQ(std::memcmp(at, want16, sizeof want16), 0);

  for (int i = 0; i < 16; ++i) at[i] = static_cast<unsigned char>(i);
  ZRWByteSwapArrayU64(reinterpret_cast<uint64_t*>(at), 2);
  const unsigned char want64[] = {7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8};
  EXPECT_EQ(std::memcmp(at, want64, sizeof want64), 0);

  std::array<int32_t, 3> longs{1, -1, 0x01020304};
  ZRWByteSwapArrayLong(longs.data(), 3);
  EXPECT_EQ(longs[0], 0x01000000);
  // All bytes of -1 are equal, so it must come out unchanged.
  EXPECT_EQ(longs[1], -1);
  EXPECT_EQ(longs[2], 0x04030201);

  std::array<float, 2> floats{1.0f, -3.5f};
  ZRWByteSwapArrayFloat(floats.data(), 2);
  ZRWByteSwapArrayFloat(floats.data(), 2);
  EXPECT_EQ(floats[0], 1.0f);
  EXPECT_EQ(floats[1], -3.5f);

  // Nothing happens on an empty or missing array.
  ZRWByteSwapArrayU32(nullptr, 5);
  std::array<uint32_t, 1> untouched{0x11223344u};
  ZRWByteSwapArrayU32(untouched.data(), 0);
  EXPECT_EQ(untouched[0], 0x11223344u);
}

TEST(ZRWByte, ReverseElementsOfAnySize) {
  unsigned char three[] = {1, 2, 3};
  EXPECT_EQ(ZRWByteReverse(three, 3), 0);
  EXPECT_EQ(three[0], 3);
  EXPECT_EQ(three[2], 1);

  unsigned char six[] = {1, 2, 3, 4, 5, 6};
  // Two elements of three bytes: each is reversed within itself and their order stays.
  EXPECT_EQ(ZRWByteReverseArray(six, 2, 3), 0);
  const unsigned char want[] = {3, 2, 1, 6, 5, 4};
  EXPECT_EQ(std::memcmp(six, want, 6), 0);

  EXPECT_EQ(ZRWByteReverse(nullptr, 4), -22);
  // A negative size is an error like a null pointer, whereas size 0 is a valid call that does
  // nothing.
  EXPECT_EQ(ZRWByteReverse(six, -1), -22);
  EXPECT_EQ(ZRWByteReverse(six, 0), 0);
}
