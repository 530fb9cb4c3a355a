/*
 * Turns host text, binary addresses and service names into one another, waits on groups of
 * sockets, and keeps a socket's number from being reused while a thread still works on it. A
 * caller marks sockets through SocketUse, reads or polls them, and lets the destructor drop the
 * marks; RetireSocket empties the field that holds the number, shuts the socket down, and leaves
 * the close to whichever side finishes last. Failures that come with a system code store it in a
 * thread-local last error, which ZRNLibResult reads back as a negative result. The flags are
 * shared by all threads and changed by compare-and-swap.
 */
#include "ZRNLib.h"

#include "ZRNWinSock.h"
#include "ZRWPlatform.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

std::atomic<uint32_t> gLibFlags{0};
// The functions here write it on failure and leave it alone on success, so it has meaning only
// right after a call that failed.
thread_local int tLastError = 0;

// Sockets that an operation is using right now, and whether a close is
// waiting for the last of those uses to end. Socket numbers below
// kUseSlots have a word each, changed without a lock (every send and
// receive marks its socket): the users in the low bits and the pending
// close in the top bit. Whoever brings a word to "close pending, no users"
// tries to clear it and closes the socket only when that succeeds, so it is
// closed exactly once. Larger numbers share a locked table.
constexpr int kUseSlots = 65536;
// The top bit leaves the 31 bits below it for users, so adding or subtracting a user does not
// disturb a pending close.
constexpr uint32_t kClosePending = 0x80000000u;
std::atomic<uint32_t> gUseWords[kUseSlots];

// The table's counterpart of a use word, for numbers of kUseSlots and above. An entry exists only
// while it has users: SocketUse::Add creates it and the destructor erases it at zero, so finding
// one means that a close has to wait.
struct SocketUseCount {
  int users = 0;
  bool closePending = false;
};
std::mutex gUseLock;
// Guarded by gUseLock, as is every field change that RetireSocket makes for a large socket number.
std::unordered_map<int, SocketUseCount> gUses;

// Closes fd when the word says a close waits for no one.
void CloseWhenLast(int fd, uint32_t word) {
  // The word 0x80000001 still has one user and 0x00000000 has no close waiting; both return here.
  if (word != kClosePending) return;
  uint32_t expected = kClosePending;
  // The word passed in may be out of date: an Add may have counted itself since. The exchange then
  // fails, and that Add sees the pending close when it takes its count back. The word must be zero
  // before the close, because the system may hand the number out again at once.
  if (gUseWords[fd].compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) ::close(fd);
}

constexpr std::size_t kV4Bytes = 4;
constexpr std::size_t kV6Bytes = 16;
constexpr int kV6Groups = 8;

// Any family other than IPv4 is handled as IPv6 by the callers here, so they then read or write 16
// bytes.
bool IsV4(int family) { return family == kZRNAfIPv4; }

// Strict dotted quad: four decimal parts of 1-3 digits, each at most 255.
bool ParseV4(std::string_view s, uint8_t* out) {
  // Collected apart from out, so that a text that fails halfway leaves the caller's bytes as they
  // were.
  uint8_t bytes[kV4Bytes];
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < kV4Bytes) {
    int value = 0;
    std::size_t digits = 0;
    // The limit of three digits keeps value at 999 or less. In "1234.0.0.1" the fourth digit is
    // left over and fails the test for a dot. Leading zeros are read as decimal: "010" is 10.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 3) {
      value = value * 10 + (s[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    bytes[part++] = static_cast<uint8_t>(value);
    if (part < kV4Bytes) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  if (i != s.size()) return false;
  std::memcpy(out, bytes, kV4Bytes);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups of 1-4 hex digits joined by single colons; an empty text has none.
bool ParseV6Groups(std::string_view s, uint16_t* groups, int& n) {
  n = 0;
  // Needed for "::1" and "1::", where one side of the gap has no text.
  if (s.empty()) return true;
  std::size_t i = 0;
  for (;;) {
    if (n >= kV6Groups) return false;
    unsigned value = 0;
    int digits = 0;
    while (i < s.size() && s[i] != ':') {
      const int d = HexDigit(s[i]);
      // The fifth digit of a group is refused before it is added, so value never exceeds 0xffff.
      if (d < 0 || digits == 4) return false;
      value = value * 16 + static_cast<unsigned>(d);
      ++digits;
      ++i;
    }
    if (digits == 0) return false;
    groups[n++] = static_cast<uint16_t>(value);
    if (i == s.size()) return true;
    ++i;  // the colon
    if (i == s.size()) return false;  // a trailing single colon
  }
}

// Eight groups, or fewer with one "::" standing for the zero groups missing.
bool ParseV6(std::string_view s, uint8_t* out) {
  uint16_t left[kV6Groups];
  uint16_t right[kV6Groups];
  int nl = 0;
  int nr = 0;
  const std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    if (!ParseV6Groups(s, left, nl) || nl != kV6Groups) return false;
  } else {
    // Searching from gap + 1 also finds an overlapping pair, so ":::" is refused as well as
    // "1::2::3".
    if (s.find("::", gap + 1) != std::string_view::npos) return false;
    if (!ParseV6Groups(s.substr(0, gap), left, nl)) return false;
    if (!ParseV6Groups(s.substr(gap + 2), right, nr)) return false;
    // A total of exactly eight is let through; the "::" then stands for no group at all.
    if (nl + nr > kV6Groups) return false;
  }
  uint16_t all[kV6Groups] = {};
  std::copy(left, left + nl, all);
  // The right-hand groups are aligned to the end and the zeros between remain. "1::2:3" gives nl =
  // 1 and nr = 2, so groups 0, 6 and 7 are set to 1, 2 and 3. Without a gap nr is 0 and this
  // copies nothing.
  std::copy(right, right + nr, all + (kV6Groups - nr));
  for (int g = 0; g < kV6Groups; ++g) {
    out[2 * g] = static_cast<uint8_t>(all[g] >> 8);
    out[2 * g + 1] = static_cast<uint8_t>(all[g] & 0xff);
  }
  return true;
}

// Writes 16 bytes in network order as lower-case groups without leading zeros. The result can be
// read back by ParseV6.
std::string V6Text(const uint8_t* raw) {
  uint16_t g[kV6Groups];
  for (int i = 0; i < kV6Groups; ++i) g[i] = static_cast<uint16_t>((raw[2 * i] << 8) | raw[2 * i + 1]);
  auto join = [&](int from, int to) {
    std::string s;
    char part[8];
    for (int i = from; i < to; ++i) {
      std::snprintf(part, sizeof part, "%x", g[i]);
      if (i > from) s += ':';
      s += part;
    }
    return s;
  };
  // The first run of zero groups that has a colon on both sides becomes "::";
  // a zero group at either end stays, so loopback reads 0::1.
  for (int i = 1; i < kV6Groups - 1; ++i) {
    if (g[i] != 0) continue;
    // The run is the first one, not the longest, and may be a single group: 2001:db8:0:1:0:0:0:1
    // stops at i = 2 with j = 3 and reads 2001:db8::1:0:0:0:1. Returning here keeps the text to
    // one "::".
    int j = i;
    while (j < kV6Groups - 1 && g[j] == 0) ++j;
    return join(0, i) + "::" + join(j, kV6Groups);
  }
  return join(0, kV6Groups);
}

}  // namespace

namespace zrn_internal {

void SetLastError(int wsa) { tLastError = wsa; }

// Returns the translated code negated, or kZRNErrFailed when the translation is 0, so that a
// failure is never reported as 0.
int FailErrno(int linuxErrno) {
  const int wsa = ZRWPlatformSockError(linuxErrno);
  tLastError = wsa;
  return wsa != 0 ? -wsa : kZRNErrFailed;
}

// The const_cast is there because atomic_ref needs a non-const object; the field is only read.
int32_t LoadSocket(const int32_t& field) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(field)).load(std::memory_order_acquire);
}

void StoreSocket(int32_t& field, int32_t value) {
  std::atomic_ref<int32_t>(field).store(value, std::memory_order_release);
}

// Elsewhere here a number of 0 or less means "no socket", so a real descriptor 0 would be taken
// for none. Numbers 0 to 2 are moved to the lowest free one from 3 up; a negative fd passes
// through with errno untouched.
int KeepAboveStdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  // The close may change errno, and the caller needs the one from fcntl if the move failed.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

int NewSocket(int family, int type, int protocol) {
  // The close-on-exec flag is set as the socket is made, which leaves no moment in which another
  // thread's fork and exec could inherit it.
  return KeepAboveStdio(::socket(family, type | SOCK_CLOEXEC, protocol));
}

// Looks at no use counts, so it suits only a descriptor that no SocketUse can hold.
void CloseUnshared(int fd) {
  if (fd <= 0) return;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Returns 0 to the one call that empties the field and kZRNErrNoSocket to one that finds it empty.
// The number leaves the field before the close is marked pending, so a later Add cannot pick it up
// from there.
int RetireSocket(int32_t& field) {
  std::atomic_ref<int32_t> socket(field);
  for (;;) {
    int32_t fd = socket.load(std::memory_order_seq_cst);
    if (fd <= 0) return kZRNErrNoSocket;
    if (fd >= kUseSlots) break;
    // Only the call that takes the number out of the field retires it.
    if (!socket.compare_exchange_strong(fd, 0, std::memory_order_seq_cst)) continue;
    // The shutdown ends any wait another thread has on the socket; the
    // number stays taken until that thread is done with it.
    ::shutdown(fd, SHUT_RDWR);
    // With two users the word goes from 2 to 0x80000002 and the second of them to finish closes
    // the socket. With none it becomes 0x80000000 and the next line closes it.
    const uint32_t before = gUseWords[fd].fetch_or(kClosePending, std::memory_order_seq_cst);
    CloseWhenLast(fd, before | kClosePending);
    return 0;
  }
  {
    std::lock_guard lock(gUseLock);
    // Read again under the lock, since another thread may have emptied or replaced the field after
    // the loop ended.
    const int fd = LoadSocket(field);
    if (fd <= 0) return kZRNErrNoSocket;
    if (fd >= kUseSlots) {
      StoreSocket(field, 0);
      ::shutdown(fd, SHUT_RDWR);
      const auto it = gUses.find(fd);
      if (it != gUses.end()) {
        it->second.closePending = true;
      } else {
        ::close(fd);
      }
      return 0;
    }
  }
  return RetireSocket(field);  // the field holds a smaller number now
}

SocketUse::~SocketUse() {
  if (n_ == 0) return;
  bool locked = false;
  for (int i = 0; i < n_; ++i) {
    if (fds_[i] < kUseSlots) {
      // fetch_sub returns the value before the change, hence the further 1 taken off to get what
      // is left.
      const uint32_t left = gUseWords[fds_[i]].fetch_sub(1, std::memory_order_acq_rel) - 1;
      CloseWhenLast(fds_[i], left);
      continue;
    }
    if (!locked) {
      // Taken at the first large number and kept to the end of the loop, so a use of small numbers
      // never touches the mutex.
      gUseLock.lock();
      locked = true;
    }
    const auto it = gUses.find(fds_[i]);
    if (it == gUses.end()) continue;
    if (--it->second.users > 0) continue;
    if (it->second.closePending) ::close(fds_[i]);
    gUses.erase(it);
  }
  if (locked) gUseLock.unlock();
}

// Returns the marked socket number, or the field's own value when that is 0 or less. When all
// kZRNMaxWait places are taken it returns 0 and marks nothing. Each success adds one count, which
// the destructor takes back.
int SocketUse::Add(const int32_t& field) {
  std::atomic_ref<int32_t> socket(const_cast<int32_t&>(field));
  for (;;) {
    const int fd = socket.load(std::memory_order_seq_cst);
    if (fd <= 0 || n_ >= kZRNMaxWait) return fd <= 0 ? fd : 0;
    if (fd >= kUseSlots) break;
    gUseWords[fd].fetch_add(1, std::memory_order_seq_cst);
    // Marked before a retire took the number out of the field: the close
    // waits for this use. Marked after: the use is given up and the field
    // looked at again.
    if (socket.load(std::memory_order_seq_cst) == fd) {
      fds_[n_++] = fd;
      return fd;
    }
    // Giving up the mark may be what ends the last use: if a retire has set the pending bit
    // meanwhile, this thread has to do the close.
    CloseWhenLast(fd, gUseWords[fd].fetch_sub(1, std::memory_order_seq_cst) - 1);
  }
  {
    std::lock_guard lock(gUseLock);
    const int fd = LoadSocket(field);
    if (fd <= 0) return fd;
    if (fd >= kUseSlots) {
      ++gUses[fd].users;
      fds_[n_++] = fd;
      return fd;
    }
  }
  return Add(field);  // the field holds a smaller number now
}

// Returns the position in fds of the first ready socket, kZRNErrTimeout, or another error. A
// negative ms waits without limit and 0 only looks.
int WaitReady(const int* fds, int n, bool writable, int ms) {
  pollfd pfds[kZRNMaxWait];
  int index[kZRNMaxWait];
  int np = 0;
  for (int i = 0; i < n && np < kZRNMaxWait; ++i) {
    if (fds[i] <= 0) continue;
    pfds[np].fd = fds[i];
    pfds[np].events = writable ? POLLOUT : POLLIN;
    pfds[np].revents = 0;
    // Empty places are left out of the poll, so positions differ: fds of 0, 7, 9 give pfds for 7
    // and 9 with index 1 and 2, and a ready 9 returns 2.
    index[np++] = i;
  }
  if (np == 0) return kZRNErrNoSocket;

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
  for (;;) {
    int timeout = -1;
    if (ms == 0) {
      timeout = 0;
    } else if (ms > 0) {
      // Worked out anew on each round, so that signals do not lengthen the wait. Rounded up,
      // because 0.4 ms cut down to 0 would end the wait before the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    const int r = ::poll(pfds, static_cast<nfds_t>(np), timeout);
    if (r < 0) {
      if (errno == EINTR) {
        if (ms >= 0 && Clock::now() >= deadline) return kZRNErrTimeout;
        continue;
      }
      return FailErrno(errno);
    }
    if (r == 0) return kZRNErrTimeout;
    // Errors and hang-ups count as ready, so a broken socket ends the wait instead of using up the
    // time.
    const short ready = static_cast<short>((writable ? POLLOUT : POLLIN) | POLLERR | POLLHUP | POLLNVAL);
    for (int i = 0; i < np; ++i) {
      if (pfds[i].revents & ready) return index[i];
    }
    return kZRNErrTimeout;
  }
}

int SetNonBlocking(int fd, bool on) {
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return FailErrno(errno);
  const int want = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  if (want != fl && fcntl(fd, F_SETFL, want) < 0) return FailErrno(errno);
  return 0;
}

void SetNoDelay(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  // TCP_NODELAY belongs to TCP, so sockets of other domains, such as Unix ones, are left alone.
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return;
  if (domain != AF_INET && domain != AF_INET6) return;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Always terminates dst when it has room, and returns false when the text was cut. With size 4,
// "abc" fits, while "abcd" leaves "abc" and returns false because src[3] is not the end.
bool CopyText(char* dst, std::size_t size, const char* src) {
  if (dst == nullptr || size == 0) return false;
  if (src == nullptr) {
    dst[0] = '\0';
    return true;
  }
  const std::size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return src[n] == '\0';
}

}  // namespace zrn_internal

uint32_t ZRNLibSetFlags(uint32_t mask, uint32_t value) {
  uint32_t old = gLibFlags.load();
  uint32_t next;
  do {
    // Only the bits in mask change: old 5, mask 3, value 2 gives 4 | 2 = 6. A failed exchange
    // reloads old, so a change by another thread is kept. A mask of 0 just returns the flags.
    next = (old & ~mask) | (value & mask);
  } while (!gLibFlags.compare_exchange_weak(old, next));
  return next;
}

uint32_t ZRNLibGetFlags() { return gLibFlags.load(); }

int ZRNLibLastError() { return tLastError; }

// Only -1 is replaced, by the calling thread's last error; it must run on the thread that failed,
// before another failure there.
int ZRNLibResult(int result) {
  if (result != -1) return result;
  return tLastError != 0 ? -tLastError : kZRNErrFailed;
}

int ZRNLibServicePort(const char* name, int protocol) {
  if (name == nullptr || name[0] == '\0') return -1;
  // Any other protocol gives a null name, which lets the lookup match an entry of any protocol.
  const char* proto = protocol == kZRNProtoTcp ? "tcp" : protocol == kZRNProtoUdp ? "udp" : nullptr;
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  if (getservbyname_r(name, proto, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return -1;
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

int ZRNLibGetAddrInfo(uint32_t flags, const char* host, int port, const char* service,
                      int type, sockaddr_storage* addr, int32_t* addrLen, int32_t* family,
                      int32_t* sockType, int32_t* protocol) {
  ZRNWinSockStartup22();
  if (host != nullptr && host[0] == '\0') host = nullptr;
  if (type != kZRNTypeStream && type != kZRNTypeDatagram) type = 0;
  const uint32_t fam = flags & kZRNFamilyMask;

  if (fam == kZRNFamilyLocal) {
    sockaddr_un local{};
    // A path that fills sun_path completely is refused too, so a terminating zero always remains.
    if (host == nullptr || std::strlen(host) >= sizeof local.sun_path) {
      zrn_internal::SetLastError(zrw_wsa::kEINVAL);
      return kZRNErrBadSize;
    }
    local.sun_family = AF_UNIX;
    std::memcpy(local.sun_path, host, std::strlen(host));
    if (addr != nullptr) {
      std::memset(addr, 0, sizeof *addr);
      std::memcpy(addr, &local, sizeof local);
    }
    if (addrLen != nullptr) *addrLen = static_cast<int32_t>(sizeof local);
    if (family != nullptr) *family = AF_UNIX;
    if (sockType != nullptr) *sockType = type == kZRNTypeStream ? SOCK_STREAM : type == kZRNTypeDatagram ? SOCK_DGRAM : SOCK_RAW;
    if (protocol != nullptr) *protocol = 0;
    return 0;
  }

  if (port > 0xffff) {
    zrn_internal::SetLastError(zrw_wsa::kEINVAL);
    return kZRNErrBadSize;
  }
  addrinfo hints{};
  hints.ai_family = fam == kZRNFamilyIPv4 ? AF_INET : fam == kZRNFamilyIPv6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = type == kZRNTypeStream ? SOCK_STREAM : SOCK_DGRAM;
  // Without a host the answer is the wildcard address, fit for a listener to bind.
  hints.ai_flags = host == nullptr ? AI_PASSIVE : 0;
  std::string serviceText;
  const char* serv = nullptr;
  if (port > 0) {
    serviceText = std::to_string(port);
    serv = serviceText.c_str();
    // The text is already a number, so no service lookup is wanted for it.
    hints.ai_flags |= AI_NUMERICSERV;
  } else if (service != nullptr && service[0] != '\0') {
    serv = service;
  }
  addrinfo* answers = nullptr;
  const int rc = getaddrinfo(host, serv, &hints, &answers);
  if (rc != 0) {
    // errno goes along because getaddrinfo may report a system error whose cause stands only
    // there.
    const int wsa = ZRWPlatformGaiError(rc, errno);
    zrn_internal::SetLastError(wsa);
    return wsa != 0 ? -wsa : kZRNErrFailed;
  }
  const addrinfo* first = answers;
  // Only the first answer is used, and it must be copied out before freeaddrinfo releases the
  // list.
  const std::size_t len = std::min<std::size_t>(first->ai_addrlen, sizeof(sockaddr_storage));
  if (addr != nullptr) {
    std::memset(addr, 0, sizeof *addr);
    std::memcpy(addr, first->ai_addr, len);
  }
  if (addrLen != nullptr) *addrLen = static_cast<int32_t>(len);
  if (family != nullptr) *family = first->ai_family;
  if (sockType != nullptr) *sockType = type == 0 ? SOCK_RAW : first->ai_socktype;
  if (protocol != nullptr) *protocol = first->ai_protocol;
  freeaddrinfo(answers);

  if (port >= 0) return port & 0xffff;
  // Reached with a negative port: the result is the port the service name stands for, or -1 when
  // it is unknown.
  return ZRNLibServicePort(service, type == kZRNTypeDatagram ? kZRNProtoUdp : kZRNProtoTcp);
}

int ZRNLibSelect(const void* array, int mode, int ms) {
  if (array == nullptr) return kZRNErrNoSocket;
  const bool contexts = (mode & kZRNSelectContexts) != 0;
  // Both views point at the same memory; the kZRNSelectContexts bit must match the real element
  // type, since it sets the stride and the place of each field.
  const auto* ctx = static_cast<const ZRNContext*>(array);
  const auto* lis = static_cast<const ZRNListener*>(array);
  int count = contexts ? ctx[0].count : lis[0].count;
  // The first element carries the count for the whole array. A count of 0 or less is taken as a
  // single element.
  count = std::clamp(count, 1, kZRNMaxWait);

  // Lives until the return, so no socket marked here can be closed and its number reused during
  // the poll.
  zrn_internal::SocketUse use;
  int fds[kZRNMaxWait];
  int sockets = 0;
  int only = -1;
  for (int i = 0; i < count; ++i) {
    fds[i] = use.Add(contexts ? ctx[i].socket : lis[i].socket);
    if (fds[i] > 0) {
      ++sockets;
      only = i;
    }
  }
  if (sockets == 0) return kZRNErrNoSocket;
  // One socket and no limit: the call that follows waits by itself.
  if (sockets == 1 && ms <= 0) return only;
  // An ms of 0 means no limit here, unlike in WaitReady, so it is turned into -1.
  return zrn_internal::WaitReady(fds, count, (mode & kZRNSelectWritable) != 0, ms > 0 ? ms : -1);
}

// The text buffer must hold kZRNHostSize bytes. addr16 gets an address only for IPv6 and is zeroed
// otherwise.
char* ZRNLibPeerName(char* text, uint8_t* addr16, const sockaddr* address) {
  if (addr16 != nullptr) std::memset(addr16, 0, kV6Bytes);
  if (text == nullptr) return text;
  text[0] = '\0';
  if (address == nullptr) return text;

  socklen_t len = 0;
  switch (address->sa_family) {
    case AF_INET: {
      sockaddr_in in{};
      std::memcpy(&in, address, sizeof in);
      ZRNLibAddrToText(AF_INET, &in.sin_addr, text, kZRNHostSize);
      len = sizeof in;
      break;
    }
    case AF_INET6: {
      sockaddr_in6 in6{};
      std::memcpy(&in6, address, sizeof in6);
      if (addr16 != nullptr) std::memcpy(addr16, &in6.sin6_addr, kV6Bytes);
      ZRNLibAddrToText(AF_INET6, &in6.sin6_addr, text, kZRNHostSize);
      len = sizeof in6;
      break;
    }
    case AF_UNIX: {
      const auto* local = reinterpret_cast<const sockaddr_un*>(address);
      const std::size_t n = strnlen(local->sun_path, sizeof local->sun_path);
      const std::size_t keep = std::min<std::size_t>(n, kZRNHostSize - 1);
      std::memcpy(text, local->sun_path, keep);
      text[keep] = '\0';
      return text;
    }
    default:
      return text;
  }
  // The numeric text is already in place and stays if the lookup fails. NI_NAMEREQD makes a
  // missing name a failure instead of a second numeric text. The lookup may block on the resolver.
  if ((ZRNLibGetFlags() & kZRNLibNumericHost) == 0) {
    char name[NI_MAXHOST];
    if (getnameinfo(address, len, name, sizeof name, nullptr, 0, NI_NAMEREQD) == 0) {
      zrn_internal::CopyText(text, kZRNHostSize, name);
    }
  }
  return text;
}

char* ZRNLibAddrToText(int family, const void* raw, char* text, int size) {
  if (text == nullptr || size <= 0) return text;
  if (raw == nullptr) {
    text[0] = '\0';
    return text;
  }
  const auto* b = static_cast<const uint8_t*>(raw);
  std::string s;
  if (IsV4(family)) {
    char v4[16];
    std::snprintf(v4, sizeof v4, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    s = v4;
  } else {
    s = V6Text(b);
  }
  zrn_internal::CopyText(text, static_cast<std::size_t>(size), s.c_str());
  return text;
}

// Returns 1, or kZRNErrBadSize with raw unchanged, as both parsers write only after the whole text
// has passed.
int ZRNLibTextToAddr(int family, const char* text, void* raw) {
  if (text == nullptr || raw == nullptr) return kZRNErrBadSize;
  const std::string_view s(text);
  const bool ok = IsV4(family) ? ParseV4(s, static_cast<uint8_t*>(raw))
                               : ParseV6(s, static_cast<uint8_t*>(raw));
  return ok ? 1 : kZRNErrBadSize;
}

char* ZRNLibSockAddrToText(int family, const sockaddr* address, char* text, int size) {
  if (address == nullptr) return ZRNLibAddrToText(family, nullptr, text, size);
  // The family argument decides how the bytes are read; the address's own sa_family is not
  // consulted.
  if (IsV4(family)) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return ZRNLibAddrToText(family, &in.sin_addr, text, size);
  }
  sockaddr_in6 in6{};
  std::memcpy(&in6, address, sizeof in6);
  return ZRNLibAddrToText(family, &in6.sin6_addr, text, size);
}

// Fills in the address bytes alone; the family and port fields remain the caller's to set.
int ZRNLibTextToSockAddr(int family, const char* text, sockaddr* address) {
  if (address == nullptr) return kZRNErrBadSize;
  if (IsV4(family)) {
    return ZRNLibTextToAddr(family, text, &reinterpret_cast<sockaddr_in*>(address)->sin_addr);
  }
  return ZRNLibTextToAddr(family, text, &reinterpret_cast<sockaddr_in6*>(address)->sin6_addr);
}
