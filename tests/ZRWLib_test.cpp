#include "ZRWLib.h"
#include "ZRWPlatform.h"

#include <cerrno>
#include <gtest/gtest.h>

TEST(ZRWLibMbTrail, ShiftJisLeadTakesOnlyRealTrails) {
  struct Case { const char* text; int want; };
  const Case cases[] = {
      {"\x82\xA0", 1}, {"\x82\x20", 0}, {"\x82", 0},     {"\x82\r", 0},
      {"\x82\n", 0},   {"\x82\x7F", 0}, {"\x83\x41", 1}, {"A", 0},
      {"\x95\x5C", 1}, {"\xE0\x40", 1}, {"\xA0\x40", 0}, {"\xFD\x40", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ZRWLibMbTrail(c.text), c.want) << c.text;
}

TEST(ZRWPlatform, LinuxErrnoBecomesDesignNumbers) {
  EXPECT_EQ(ZRWPlatformErrno(ENOENT), 2);
  EXPECT_EQ(ZRWPlatformErrno(ETIMEDOUT), 138);
  EXPECT_EQ(ZRWPlatformErrno(ECONNREFUSED), 107);
  EXPECT_EQ(ZRWPlatformErrno(EDEADLK), 36);
  EXPECT_EQ(ZRWPlatformErrno(ENOTEMPTY), 41);
  EXPECT_EQ(ZRWPlatformSockError(ECONNREFUSED), 10061);
  EXPECT_EQ(ZRWPlatformSockError(ECONNRESET), 10054);
  EXPECT_EQ(ZRWPlatformSockError(EPIPE), 10054);
  EXPECT_EQ(ZRWPlatformSockError(ENOENT), 2);
  EXPECT_EQ(ZRWPlatformErrno(0), 0);
}
