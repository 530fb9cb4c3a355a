// Wake-up signal on an eventfd and waits by poll: see ZRWWake.h.
#include "ZRWWake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

ZRWWake::ZRWWake() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ZRWWake::~ZRWWake() {
  if (fd_ >= 0) ::close(fd_);
}

void ZRWWake::Signal() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // A full counter (never reached in practice) already wakes the waiter.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

ZRWWakeResult ZRWWake::Wait(int fd, int32_t ms) {
  pollfd p[2] = {{fd_, POLLIN, 0}, {fd, POLLIN, 0}};
  const nfds_t n = fd >= 0 ? 2 : 1;
  if (fd_ < 0 && fd < 0) {
    // Nothing to wait on but the time.
    if (ms > 0) ::poll(nullptr, 0, ms);
    return ms < 0 ? ZRWWakeResult::Failed : ZRWWakeResult::TimedOut;
  }
  for (;;) {
    const int r = ::poll(p, n, ms < 0 ? -1 : ms);
    if (r < 0) {
      if (errno == EINTR) continue;  // the wait starts again; a signal is rare
      return ZRWWakeResult::Failed;
    }
    if (r == 0) return ZRWWakeResult::TimedOut;
    if (fd_ >= 0 && (p[0].revents & POLLIN) != 0) {
      uint64_t count = 0;
      while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
      return ZRWWakeResult::Signalled;
    }
    if (n == 2 && p[1].revents != 0) {
      return (p[1].revents & POLLNVAL) != 0 ? ZRWWakeResult::Failed : ZRWWakeResult::Input;
    }
    return ZRWWakeResult::Failed;
  }
}

ZRWWakeResult ZRWWakeInputReady(int fd) {
  if (fd < 0) return ZRWWakeResult::Failed;
  pollfd p{fd, POLLIN, 0};
  int r = 0;
  while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0 || (p.revents & POLLNVAL) != 0) return ZRWWakeResult::Failed;
  return r == 0 ? ZRWWakeResult::TimedOut : ZRWWakeResult::Input;
}
