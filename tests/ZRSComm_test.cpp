#include "ZRSComm.h"

#include <gtest/gtest.h>

TEST(ZRSCommNormError, MapsEveryPlatformNumberOfTheTable) {
  struct Case { int32_t in; int32_t want; };
  const Case cases[] = {
      // Unreachable, down, refused and timed out all read as a time-out.
      {-10065, -238}, {-10064, -238}, {-10061, -238}, {-138, -238},
      // A reset reads as refused, an abort or a peer close as reset.
      {-10054, -239}, {-107, -239},
      {-10053, -232}, {-108, -232},
      {-10050, -228}, {-116, -228},
      {-10048, -226}, {-100, -226},
      {-10024, -28},  {-28, -28},
      {-10013, -13},  {-13, -13},
      {-134, -61},
      {-120, -951},
      {-40, -251},
  };
  for (const Case& c : cases) EXPECT_EQ(ZRSCommNormError(c.in), c.want) << c.in;
}

TEST(ZRSCommNormError, PassesOtherNumbersUnchanged) {
  const int32_t same[] = {-42, -22, -19, -16, -14, -12, -9, -8, -7, -5, -4, -2,
                          -3,  -961, -951, -999, -941, 0, 5, 12345, -10060, -101};
  for (int32_t v : same) EXPECT_EQ(ZRSCommNormError(v), v) << v;
}
