/*
 * Counts start-up calls and computes the version word to grant; no other state is kept.
 */
#include "ZRNWinSock.h"

#include <atomic>

namespace {
std::atomic<uint64_t> gStartups{0};
}  // namespace

int ZRNWinSockStartup(int major, int minor) {
  gStartups.fetch_add(1, std::memory_order_relaxed);
  const int asked = (major & 0xff) | ((minor & 0xff) << 8);
  // Tested on the unmasked numbers: (1, 1) gives 0x0101, (2, 3) gives 0x0202.
  if (major > 2 || (major == 2 && minor > 2)) return kZRNWinSockVersion22;
  return asked;
}

int ZRNWinSockStartup22() { return ZRNWinSockStartup(2, 2); }

int ZRNWinSockCleanup() { return 0; }

uint64_t ZRNWinSockStartupCount() { return gStartups.load(std::memory_order_relaxed); }
