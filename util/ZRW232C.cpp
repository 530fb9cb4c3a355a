#include "ZRW232C.h"

#include "ZRWHandleTable.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kErrRead = -1;
constexpr int32_t kErrStatus = -2;
constexpr int32_t kErrOpen = -5;

constexpr int32_t kQueuedChunk = 2048;  // most bytes one queued read takes
constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;

// ---------------------------------------------------------------------------
// Speeds that termios has no code for go through the kernel's termios2
// record and its ioctls. The kernel header that declares it clashes with
// <termios.h>, so the record is declared here in the kernel's generic layout
// (x86, Arm, RISC-V) and the ioctl numbers are built from it.
#if defined(__powerpc__) || defined(__mips__) || defined(__sparc__) || defined(__alpha__)
#error "termios2 has another layout on this architecture"
#endif
struct KernelTermios2 {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
static_assert(sizeof(KernelTermios2) == 44 && offsetof(KernelTermios2, c_ispeed) == 36);
constexpr unsigned long kTcGets2 = _IOR('T', 0x2A, KernelTermios2);
constexpr unsigned long kTcSets2 = _IOW('T', 0x2B, KernelTermios2);
constexpr tcflag_t kBother = CBAUDEX;  // speed code "other": the number is in c_ospeed
static_assert(VMIN < 19 && VTIME < 19 && VSTART < 19 && VSTOP < 19);

struct SpeedCode {
  int32_t bps;
  speed_t code;
};
constexpr std::array<SpeedCode, 30> kSpeedCodes{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
}};

std::optional<speed_t> speedCode(int32_t bps) {
  for (const SpeedCode& s : kSpeedCodes)
    if (s.bps == bps) return s.code;
  return std::nullopt;
}

// The flags and control characters of the line settings into a termios or
// termios2 record.
template <typename Termios>
void toTermios(const ZRW232CLineSettings& line, Termios& t) {
  t.c_iflag = line.iflag;
  t.c_oflag = line.oflag;
  t.c_cflag = line.cflag;
  t.c_lflag = line.lflag;
  t.c_cc[VMIN] = line.vmin;
  t.c_cc[VTIME] = line.vtime;
  t.c_cc[VSTART] = line.vstart;
  t.c_cc[VSTOP] = line.vstop;
}

void fromTermios(const termios& t, ZRW232CLineSettings& line) {
  line.iflag = t.c_iflag;
  line.oflag = t.c_oflag;
  line.cflag = t.c_cflag;
  line.lflag = t.c_lflag;
  line.vmin = t.c_cc[VMIN];
  line.vtime = t.c_cc[VTIME];
  line.vstart = t.c_cc[VSTART];
  line.vstop = t.c_cc[VSTOP];
}

// ---------------------------------------------------------------------------
// A file descriptor closed on scope exit; closing keeps the errno of the
// failure that made the caller give up.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens a device for reading and writing, exclusively among those that lock
// it. -> the descriptor, or -1 with errno set.
int openExclusive(const char* name) {
  const std::string path = ZRW232CDevicePath(name);
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  // Non-blocking: the open does not wait for carrier, and reads wait by poll.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) errno = EBUSY;
    return -1;
  }
  return fd.release();
}

// Puts line settings on a device. -> true, or false with errno set.
bool applySettings(int fd, const ZRW232CLineSettings& line) {
  if ((line.cflag & CBAUD) != kBother) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return false;
    toTermios(line, t);
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
  }
  KernelTermios2 k{};
  if (::ioctl(fd, kTcGets2, &k) != 0) return false;
  toTermios(line, k);
  k.c_ispeed = line.speed;
  k.c_ospeed = line.speed;
  return ::ioctl(fd, kTcSets2, &k) == 0;
}

// Modem lines and RS-485 mode. Devices without modem lines (a pty) refuse
// these calls; like the other settings of the line they are best effort.
void applyModemLines(int fd, const ZRW232CLineSettings& line) {
  if (line.rts != kZRW232CLineLeave) {
    serial_rs485 rs{};
    if (::ioctl(fd, TIOCGRS485, &rs) == 0) {
      const bool toggle = line.rts == kZRW232CLineToggle;
      const bool enabled = (rs.flags & SER_RS485_ENABLED) != 0;
      if (toggle || enabled) {
        if (toggle) {
          rs.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
          rs.flags &= ~static_cast<uint32_t>(SER_RS485_RTS_AFTER_SEND);
        } else {
          rs.flags &= ~static_cast<uint32_t>(SER_RS485_ENABLED);
        }
        (void)::ioctl(fd, TIOCSRS485, &rs);
      }
    }
  }
  auto set = [fd](uint8_t action, int bit) {
    if (action == kZRW232CLineOn) (void)::ioctl(fd, TIOCMBIS, &bit);
    if (action == kZRW232CLineOff) (void)::ioctl(fd, TIOCMBIC, &bit);
  };
  set(line.rts, TIOCM_RTS);
  set(line.dtr, TIOCM_DTR);
}

// ---------------------------------------------------------------------------
// Waiting for input.

using Deadline = std::optional<Clock::time_point>;

Deadline deadlineAfter(int32_t ms) {
  if (ms <= 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(ms);
}

enum class Wait { Ready, TimedOut, Failed };

// Waits until the device has input (or reports a hang-up or an error, which
// the following read tells apart) or the deadline has passed.
Wait waitReadable(int fd, const Deadline& deadline) {
  for (;;) {
    int ms = -1;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        ms = 0;
      } else {
        const auto up = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        ms = static_cast<int>(std::min<decltype(up)>(up, INT_MAX));
      }
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (r == 0) {
      if (ms == 0) return Wait::TimedOut;
      continue;  // the next round sees whether the deadline has passed
    }
    if ((p.revents & POLLNVAL) != 0) {
      errno = EBADF;
      return Wait::Failed;
    }
    return Wait::Ready;
  }
}

// One read call of at most want bytes after the device was found readable.
// -> bytes read; 0 when there was nothing after all; -1 on failure, where a
// hung-up line (end of file) counts as failure with EIO.
ssize_t readSome(int fd, char* buffer, size_t want) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, want);
    if (n > 0) return n;
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

// Reads one byte within ms milliseconds (0 = without limit). -> 1, 0 when
// none came in time, -1 on failure.
int readByte(int fd, char* out, int32_t ms) {
  const Deadline deadline = deadlineAfter(ms);
  for (;;) {
    switch (waitReadable(fd, deadline)) {
      case Wait::TimedOut:
        return 0;
      case Wait::Failed:
        return -1;
      case Wait::Ready:
        break;
    }
    const ssize_t n = readSome(fd, out, 1);
    if (n != 0) return n > 0 ? 1 : -1;
  }
}

// Milliseconds of a time-out argument, bounded to 32 bits.
int32_t timeoutMillis(int32_t t) {
  if (t > 0) return t > INT32_MAX / 1000 ? INT32_MAX : t * 1000;
  if (t < 0) return t == INT32_MIN ? INT32_MAX : -t;
  return 0;
}

// The port's time-out: the device is not asked to time reads (they wait by
// poll), so only the cached value changes.
int32_t setTimeout(ZRW232CPort& port, int32_t t) {
  const int32_t ms = timeoutMillis(t);
  if (ms != port.readTimeout) port.readTimeout = ms;
  return ms;
}

// ---------------------------------------------------------------------------
// Port operations, on the record of an open port.

int32_t readPort(ZRW232CPort& port, char* buffer, int32_t length, int32_t timeout, int32_t end) {
  const int32_t ms = setTimeout(port, timeout);
  if (length <= 0) return 0;
  if (buffer == nullptr) {
    errno = EINVAL;
    return kErrRead;
  }
  int32_t count = 0;
  while (count < length) {
    char c = 0;
    const int r = readByte(port.fd, &c, ms);
    if (r < 0) return kErrRead;
    if (r == 0) break;  // time-out: the count tells
    buffer[count++] = c;
    if (end > 0 && static_cast<unsigned char>(c) == end) break;
  }
  return count;
}

int32_t readQueuedPort(ZRW232CPort& port, char* buffer, int32_t length, int32_t timeout,
                       int32_t end) {
  const int32_t ms = setTimeout(port, timeout);
  if (length <= 0) return 0;
  if (buffer == nullptr) {
    errno = EINVAL;
    return kErrRead;
  }
  const int fd = port.fd;
  const Deadline deadline = deadlineAfter(ms);  // for the whole call
  int32_t count = 0;
  while (count < length) {
    switch (waitReadable(fd, deadline)) {
      case Wait::TimedOut:
        return count;
      case Wait::Failed:
        return kErrRead;
      case Wait::Ready:
        break;
    }
    int queued = 0;
    if (::ioctl(fd, TIOCINQ, &queued) != 0) return kErrStatus;

    if (end > 0) {
      // Byte by byte, each within the time-out, so that the end byte ends it.
      while (count < length) {
        char c = 0;
        const int r = readByte(fd, &c, ms);
        if (r < 0) return kErrRead;
        if (r == 0) break;
        buffer[count++] = c;
        if (static_cast<unsigned char>(c) == end) break;
      }
      return count;
    }

    // Readable with nothing queued is a hang-up (or input that went away):
    // one byte asked for lets the read tell which.
    const int32_t want = std::min({std::max(queued, 1), length - count, kQueuedChunk});
    const ssize_t n = readSome(fd, buffer + count, static_cast<size_t>(want));
    if (n < 0) return kErrRead;
    count += static_cast<int32_t>(n);
  }
  return count;
}

int32_t writePort(ZRW232CPort& port, const char* data, int32_t length) {
  if (length <= 0) return 0;
  if (data == nullptr) {
    errno = EINVAL;
    return kErrRead;
  }
  const int fd = port.fd;
  int32_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, data + done, static_cast<size_t>(length - done));
    if (n > 0) {
      done += static_cast<int32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The driver's buffer is full: wait until it drains.
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, -1);
      if (r < 0 && errno != EINTR) return kErrRead;
      if (r > 0 && (p.revents & POLLOUT) == 0) {
        errno = EIO;  // hung up or failed
        return kErrRead;
      }
      continue;
    }
    if (n == 0) errno = EIO;
    return kErrRead;
  }
  return done;
}

// Opens the device of a fresh slot. -> 0 or -5.
int32_t openPort(ZRW232CPort& port, const char* name, int32_t speed, int32_t size,
                 int32_t parity, int32_t stop, int32_t flags) {
  UniqueFd fd(openExclusive(name));
  if (fd.get() < 0) return kErrOpen;
  termios t{};
  if (::tcgetattr(fd.get(), &t) != 0) return kErrOpen;  // no terminal device
  ZRW232CLineSettings line;
  fromTermios(t, line);
  if (ZRW232CMapSettings(line, speed, size, parity, stop, flags) != 0) {
    errno = EINVAL;
    return kErrOpen;
  }
  if (!applySettings(fd.get(), line)) return kErrOpen;
  applyModemLines(fd.get(), line);
  port.settings = line;
  port.readTimeout = 0;
  port.fd = fd.release();
  return 0;
}

// The handle table: handle n in slot n, slot 0 unused.
constinit ZRWHandleTable<ZRW232CPort, kZRW232CPorts> g_ports;

}  // namespace

// ---------------------------------------------------------------------------

std::string ZRW232CDevicePath(const char* name) {
  if (name == nullptr || *name == '\0') return {};
  const std::string s(name);
  if (s.find('/') != std::string::npos) return s;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  const bool com = s.size() > 3 && s.size() <= 12 && lower(s[0]) == 'c' && lower(s[1]) == 'o' &&
                   lower(s[2]) == 'm' &&
                   std::all_of(s.begin() + 3, s.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (com) {
    const long long n = std::stoll(s.substr(3));
    if (n >= 1) return "/dev/ttyS" + std::to_string(n - 1);
  }
  return "/dev/" + s;
}

int32_t ZRW232CMapSettings(ZRW232CLineSettings& line, int32_t speed, int32_t size,
                           int32_t parity, int32_t stop, int32_t flags) {
  if (speed <= 0 || size < 5 || size > 8 || parity < 0 || parity > 4) return kErrOpen;
  termios t{};
  toTermios(line, t);

  // Raw: no line editing, no echo, no character translation, 8 bits clean;
  // the modem's carrier line does not govern the port.
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;

  // One speed for both directions: the input speed field stays 0.
  t.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
  if (const auto code = speedCode(speed)) {
    ::cfsetospeed(&t, *code);
    ::cfsetispeed(&t, *code);
  } else {
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CBAUD)) | kBother;
  }

  constexpr std::array<tcflag_t, 4> kSizes{CS5, CS6, CS7, CS8};
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | kSizes[size - 5];

  constexpr std::array<tcflag_t, 5> kParities{
      0,                          // none
      PARENB | PARODD,            // odd
      PARENB,                     // even
      PARENB | PARODD | CMSPAR,   // mark: the bit is always 1
      PARENB | CMSPAR,            // space: the bit is always 0
  };
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR)) | kParities[parity];
  // A byte with a bad parity is delivered (as 0), never dropped: the block
  // layer above sees the damage in its checksum.
  t.c_iflag &= ~static_cast<tcflag_t>(INPCK | IGNPAR);
  if (parity != 0) t.c_iflag |= INPCK;

  if (stop == 2)
    t.c_cflag |= CSTOPB;
  else
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);

  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  if ((flags & kZRW232CFlagSoftFlow) != 0) {
    t.c_cc[VSTART] = kXon;
    t.c_cc[VSTOP] = kXoff;
    if ((flags & kZRW232CFlagXonXoff) != 0) t.c_iflag |= IXON | IXOFF;
  }

  uint8_t rts = kZRW232CLineLeave;
  if ((flags & kZRW232CFlagRts) != 0) {
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    switch ((flags >> 5) & 3) {
      case 0: rts = kZRW232CLineOff; break;
      case 1: rts = kZRW232CLineOn; break;
      case 2: t.c_cflag |= CRTSCTS; break;  // the driver moves RTS
      default: rts = kZRW232CLineToggle; break;
    }
  }
  uint8_t dtr = kZRW232CLineLeave;
  if ((flags & kZRW232CFlagDtr) != 0) {
    switch ((flags >> 2) & 3) {
      case 0: dtr = kZRW232CLineOff; break;
      case 1:
      case 2: dtr = kZRW232CLineOn; break;  // no DTR/DSR flow control here
      default: break;
    }
  }

  fromTermios(t, line);
  line.speed = static_cast<uint32_t>(speed);
  line.rts = rts;
  line.dtr = dtr;
  return 0;
}

int32_t ZRW232COpen(const char* name, int32_t speed, int32_t size, int32_t parity,
                    int32_t stop, int32_t flags) {
  return g_ports.Open([&](ZRW232CPort& port) {
    return openPort(port, name, speed, size, parity, stop, flags);
  });
}

int32_t ZRW232COpenPlain(const char* name, int32_t speed, int32_t size, int32_t parity,
                         int32_t stop) {
  return ZRW232COpen(name, speed, size, parity, stop, 0);
}

int32_t ZRW232CClose(int32_t handle) {
  return g_ports.Close(handle, [](ZRW232CPort& port) {
    if (port.fd >= 0) ::close(port.fd);  // also ends the exclusive lock
    return 0;
  });
}

int32_t ZRW232CCheck(int32_t handle) { return g_ports.Check(handle); }

int32_t ZRW232CDescriptor(int32_t handle) {
  return g_ports.Call(handle, [](ZRW232CPort& port) { return port.fd >= 0 ? port.fd : kZRWHandleBad; });
}

int32_t ZRW232CSetTimeout(int32_t handle, int32_t timeout) {
  return g_ports.Call(handle, [&](ZRW232CPort& port) { return setTimeout(port, timeout); });
}

int32_t ZRW232CRead(int32_t handle, char* buffer, int32_t length, int32_t timeout, int32_t end) {
  return g_ports.Call(handle, [&](ZRW232CPort& port) {
    return readPort(port, buffer, length, timeout, end);
  });
}

int32_t ZRW232CReadQueued(int32_t handle, char* buffer, int32_t length, int32_t timeout,
                          int32_t end) {
  return g_ports.Call(handle, [&](ZRW232CPort& port) {
    return readQueuedPort(port, buffer, length, timeout, end);
  });
}

int32_t ZRW232CWrite(int32_t handle, const char* data, int32_t length) {
  return g_ports.Call(handle, [&](ZRW232CPort& port) { return writePort(port, data, length); });
}

int32_t ZRW232CPurge(const char* name) {
  UniqueFd fd(openExclusive(name));
  if (fd.get() < 0) return kErrOpen;
  termios t{};
  if (::tcgetattr(fd.get(), &t) != 0) return kErrOpen;  // no terminal device
  if (::tcflush(fd.get(), TCIOFLUSH) != 0) return kErrRead;
  return 0;
}
