// Serial ports over pty pairs. socat joins two ptys (what one end writes the
// other reads); plain ptys from /dev/ptmx serve where only many devices are
// needed. The settings are read back with the kernel's own termios2 record,
// so this file takes its terminal constants from the kernel headers.
#include "SocatPair.h"
#include "ZRW232C.h"
#include "ZRWLib.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A plain pty; its slave is a device of its own.
class Pty {
 public:
  // Leaves slave_ empty when a step fails, and ok() reports just that. The slave can be opened
  // only after unlockpt, so its name is stored last. ptsname_r fills a local buffer, so several
  // Pty objects never share one.
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    char name[128] = {};
    if (::ptsname_r(master_, name, sizeof name) == 0) slave_ = name;
  }
  ~Pty() {
    // The master stays open as long as the object lives, because closing it hangs up the slave. A
    // constructor that failed after posix_openpt still has its descriptor closed here.
    if (master_ >= 0) ::close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  const char* slave() const { return slave_.c_str(); }
  bool ok() const { return !slave_.empty(); }

 private:
  int master_ = -1;
  std::string slave_;
};

// A second descriptor of a device, outside the module, for looking at it.
class Peek {
 public:
  // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the device from
  // becoming the controlling terminal of the test process. A failed open leaves -1, which makes
  // the ioctl checks below fail.
  explicit Peek(const char* path) : fd_(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  ~Peek() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peek(const Peek&) = delete;
  Peek& operator=(const Peek&) = delete;
  int fd() const { return fd_; }
  // Reads termios2 and not termios, since c_ispeed and c_ospeed carry the speed as a plain number,
  // which the BOTHER cases need. It uses EXPECT because gtest's ASSERT macros work only in
  // functions that return void.
  termios2 settings() const {
    termios2 t{};
    EXPECT_EQ(::ioctl(fd_, TCGETS2, &t), 0);
    return t;
  }
  int queued() const {
    // Starts at -1 so that a failed ioctl cannot be taken for an empty queue.
    int n = -1;
    EXPECT_EQ(::ioctl(fd_, TIOCINQ, &n), 0);
    return n;
  }

 private:
  int fd_;
};

// Closes the handles of a test, whatever its outcome.
struct Handles {
  // Holds only handles that are still open. Slot numbers are reused, so a stale entry could close
  // a port that a later open was given.
  std::vector<int32_t> list;
  ~Handles() {
    for (int32_t h : list) ZRW232CClose(h);
  }
  // Passes a failure code through unchanged and keeps it out of the list, so tests can use this
  // for opens that must fail as well.
  int32_t open(const char* name, int32_t speed = 9600, int32_t size = 8, int32_t parity = 0,
               int32_t stop = 1, int32_t flags = 0) {
    const int32_t h = ZRW232COpen(name, speed, size, parity, stop, flags);
    if (h > 0) list.push_back(h);
    return h;
  }
  // Takes the handle off the list before closing it, so the destructor does not close the same
  // number again.
  int32_t close(int32_t h) {
    std::erase(list, h);
    return ZRW232CClose(h);
  }
};

// Makes a pattern that runs through all 256 byte values before it repeats, since 7 and 256 share
// no factor: 3, 10, 17, up to 255 at i = 36, then 6. Long texts therefore contain NUL, CR, LF and
// the flow-control characters, which a line that is not raw would alter or swallow.
std::string bytes(int n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

class ZRW232CLine : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so tests may use a and b without checking
  // them. With an empty table a gets slot 1 and b slot 2.
  void SetUp() override {
    ASSERT_TRUE(pair.ready()) << "socat did not make its ptys";
    a = handles.open(pair.a());
    b = handles.open(pair.b());
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
  }
  // Declared before handles because members are destroyed in reverse order: the ports are closed
  // first, and the ptys go away after that.
  SocatPair pair;
  Handles handles;
  int32_t a = 0, b = 0;
};

// ---------------------------------------------------------------------------

TEST(ZRW232CName, DevicePathRule) {
  struct Case {
    const char* name;
    const char* path;
  };
  // COMn maps to ttyS(n-1) whatever the letter case, so com10 gives ttyS9. COM0 has no number
  // below it and COMx has no number, so both are taken as plain device names under /dev. A name
  // with a slash is used as it is, and an empty one stays empty.
  const Case cases[] = {
      {"COM1", "/dev/ttyS0"},       {"com10", "/dev/ttyS9"},
      {"Com256", "/dev/ttyS255"},   {"COM0", "/dev/COM0"},
      {"COMx", "/dev/COMx"},        {"ttyUSB0", "/dev/ttyUSB0"},
      {"/dev/pts/3", "/dev/pts/3"}, {"./a/b", "./a/b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ZRW232CDevicePath(c.name), c.path) << c.name;
  EXPECT_EQ(ZRW232CDevicePath(nullptr), "");
}

TEST(ZRW232CTable, BadHandlesAreRefused) {
  char buf[4];
  // 1 and 64 are the ends of the valid range but not open here, which holds only if earlier tests
  // closed their ports. 0, -1, 65 and INT32_MAX lie outside the table.
  for (int32_t h : {0, -1, 1, 64, 65, INT32_MAX}) {
    EXPECT_EQ(ZRW232CCheck(h), -9) << h;
    EXPECT_EQ(ZRW232CClose(h), -9) << h;
    EXPECT_EQ(ZRW232CRead(h, buf, 4, -10, 0), -9) << h;
    EXPECT_EQ(ZRW232CReadQueued(h, buf, 4, -10, 0), -9) << h;
    EXPECT_EQ(ZRW232CWrite(h, "x", 1), -9) << h;
    EXPECT_EQ(ZRW232CSetTimeout(h, 1), -9) << h;
  }
}

TEST(ZRW232CTable, FailedOpensKeepTheTableAsItWas) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  TempDir dir;
  const std::string file = (dir.path() / "plain").string();
  std::ofstream(file) << "not a terminal";
  const std::string missing = (dir.path() / "missing").string();

  struct Case {
    const char* name;
    int32_t speed, size, parity;
  };
  // The first four rows fail on the name: no such file, empty, null, and a file that is no
  // terminal. The others name a usable pty and have one bad number each, so a failure there can
  // come only from that argument.
  const Case cases[] = {
      {missing.c_str(), 9600, 8, 0}, {"", 9600, 8, 0},  {nullptr, 9600, 8, 0},
      {file.c_str(), 9600, 8, 0},    {pty.slave(), 0, 8, 0},
      {pty.slave(), -9600, 8, 0},    {pty.slave(), 9600, 4, 0},
      {pty.slave(), 9600, 9, 0},     {pty.slave(), 9600, 8, 5},
      {pty.slave(), 9600, 8, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZRW232COpen(c.name, c.speed, c.size, c.parity, 1, 0), -5)
        << (c.name ? c.name : "(null)") << " " << c.speed << " " << c.size << " " << c.parity;
    // Slot 1 is the one a successful open would take first, so it shows at once whether a failed
    // open kept it.
    EXPECT_EQ(ZRW232CCheck(1), -9);
  }
  // The device itself was left free: it opens now, in the first slot.
  Handles handles;
  EXPECT_EQ(handles.open(pty.slave()), 1);
}

TEST(ZRW232CTable, SixtyFifthPortIsRefusedAndFreedSlotsAreReused) {
  std::vector<std::unique_ptr<Pty>> ptys;
  // One pty more than there are slots. They live on the heap because Pty can be neither copied nor
  // moved when the vector grows.
  for (int i = 0; i < kZRW232CPorts + 1; ++i) {
    ptys.push_back(std::make_unique<Pty>());
    ASSERT_TRUE(ptys.back()->ok());
  }
  Handles handles;
  // Slots are given out from the lowest free one, so device i gets handle i + 1.
  for (int i = 0; i < kZRW232CPorts; ++i) ASSERT_EQ(handles.open(ptys[i]->slave()), i + 1);
  EXPECT_EQ(ZRW232COpen(ptys[64]->slave(), 9600, 8, 0, 1, 0), -28);
  // A full table does not leave the device behind locked.
  EXPECT_EQ(ZRW232CPurge(ptys[64]->slave()), 0);

  // Two holes are made so that the order of reuse shows: the next open takes 17, the lower one,
  // and the one after it 40. The device that had handle 17 comes back as 40, so a handle number
  // does not belong to a device.
  EXPECT_EQ(handles.close(17), 0);
  EXPECT_EQ(handles.close(40), 0);
  EXPECT_EQ(ZRW232CCheck(17), -9);
  EXPECT_EQ(ZRW232CClose(17), -9);
  EXPECT_EQ(handles.open(ptys[64]->slave()), 17);
  EXPECT_EQ(handles.open(ptys[16]->slave()), 40);
}

TEST(ZRW232CTable, ConcurrentOpensGetDistinctHandles) {
  // Called before the first thread starts, so that no open runs ahead of the switch.
  ZRWLibMultiThread(1);
  constexpr int kThreads = 8;
  // 64 slots over 8 threads give 8 opens each. Thread t takes ptys t * 8 to t * 8 + 7, so no two
  // threads compete for one device and only the slot table is contended.
  constexpr int kPerThread = kZRW232CPorts / kThreads;
  std::vector<std::unique_ptr<Pty>> ptys;
  for (int i = 0; i < kZRW232CPorts; ++i) {
    ptys.push_back(std::make_unique<Pty>());
    ASSERT_TRUE(ptys.back()->ok());
  }
  std::mutex m;
  std::vector<int32_t> got;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The open stays outside the lock. The mutex guards only the result vector; if it covered
        // the open too, the calls would run one after another and the test would prove nothing.
        const int32_t h = ZRW232COpen(ptys[static_cast<size_t>(t * kPerThread + i)]->slave(), 9600,
                                      8, 0, 1, 0);
        std::lock_guard<std::mutex> lock(m);
        got.push_back(h);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Filled only after the join, when no thread touches got any more, and before the checks, so the
  // ports are closed even when a check fails.
  Handles handles;
  for (int32_t h : got)
    if (h > 0) handles.list.push_back(h);
  // 64 different values from 1 to 64 mean that each slot was given out exactly once. A failed open
  // would add a negative code and break the check of the smallest value.
  const std::set<int32_t> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size());
  EXPECT_EQ(*distinct.begin(), 1);
  EXPECT_EQ(*distinct.rbegin(), kZRW232CPorts);
}

TEST(ZRW232CTimeout, SecondsAndMillisecondsAreBounded) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  Handles handles;
  const int32_t h = handles.open(pty.slave());
  ASSERT_GT(h, 0);
  // A positive value counts seconds and a negative one milliseconds; the result is in
  // milliseconds. 2147483 s gives 2147483000, which still fits, while 2147484 s would pass
  // INT32_MAX and is held there. INT32_MIN has no positive counterpart in 32 bits, so it is held
  // at INT32_MAX too.
  const std::pair<int32_t, int32_t> cases[] = {
      {2, 2000},     {-2000, 2000}, {0, 0},          {-1, 1},
      {2147483, 2147483000},        {2147484, INT32_MAX}, {INT32_MAX, INT32_MAX},
      {INT32_MIN, INT32_MAX},       {-INT32_MAX, INT32_MAX},
  };
  for (const auto& [t, ms] : cases) EXPECT_EQ(ZRW232CSetTimeout(h, t), ms) << t;
}

// ---------------------------------------------------------------------------

TEST_F(ZRW232CLine, WhatOneEndWritesTheOtherReads) {
  // Each write is complete before the read starts, so the line has to hold the whole text in
  // between. 4000 bytes stay under the 4096-byte input buffer of a Linux terminal.
  for (int n : {1, 10, 4000}) {
    const std::string out = bytes(n);
    ASSERT_EQ(ZRW232CWrite(a, out.data(), n), n);
    std::string in(static_cast<size_t>(n), '\0');
    ASSERT_EQ(ZRW232CRead(b, in.data(), n, -5000, 0), n);
    EXPECT_EQ(in, out);

    ASSERT_EQ(ZRW232CWrite(b, out.data(), n), n);
    ASSERT_EQ(ZRW232CReadQueued(a, in.data(), n, -5000, 0), n);
    EXPECT_EQ(in, out);
  }
  // A count of zero is a success with result 0, unlike the negative code for a bad handle.
  EXPECT_EQ(ZRW232CWrite(a, "x", 0), 0);
  char c;
  EXPECT_EQ(ZRW232CRead(b, &c, 0, -10, 0), 0);
}

TEST_F(ZRW232CLine, ReadOnASilentLineTimesOut) {
  char buf[16];
  for (bool queued : {false, true}) {
    // The lower limit catches a wait that ends early, the wide upper one leaves room for a busy
    // machine but catches 100 being taken as seconds. A steady clock is not moved by changes of
    // the system time.
    const auto start = Clock::now();
    const int32_t r = queued ? ZRW232CReadQueued(b, buf, 1, -100, 0) : ZRW232CRead(b, buf, 1, -100, 0);
    const auto took = Clock::now() - start;
    EXPECT_EQ(r, 0) << queued;
    EXPECT_GE(took, milliseconds(100)) << queued;
    EXPECT_LT(took, milliseconds(3000)) << queued;
  }
  // A short message: the bytes that came, after one time-out.
  ASSERT_EQ(ZRW232CWrite(a, "abc", 3), 3);
  // Ten bytes are asked for and three come: the read waits out its 200 ms and returns the count so
  // far, not an error.
  EXPECT_EQ(ZRW232CRead(b, buf, 10, -200, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  ASSERT_EQ(ZRW232CWrite(a, "defg", 4), 4);
  EXPECT_EQ(ZRW232CReadQueued(b, buf, 10, -200, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "defg");
}

TEST_F(ZRW232CLine, EndByteEndsTheRead) {
  struct Case {
    std::string sent;
    int32_t length, end;
    std::string first;  // what the read returns; the rest stays for the next read
  };
  // The end byte is part of what is returned, so ab 05 cd gives three bytes. A length of 2 is
  // reached before the end byte and wins. End 0 means no end byte, so a NUL in the data does not
  // stop the read. 0xFF has to match although it is negative in a signed char. The literals are
  // split because c and d would otherwise be read as hex digits.
  const Case cases[] = {
      {"\x05xyz", 10, 0x05, "\x05"},
      {"ab\x05" "cd", 10, 0x05, "ab\x05"},
      {"ab\x05" "cd", 2, 0x05, "ab"},
      {"ab\x05" "cd", 5, 0, "ab\x05" "cd"},
      {"ab\xFF" "cd", 10, 0xFF, "ab\xFF"},
      {std::string("ab\0cd", 5), 5, 0, std::string("ab\0cd", 5)},
  };
  for (bool queued : {false, true}) {
    for (const Case& c : cases) {
      ASSERT_EQ(ZRW232CWrite(a, c.sent.data(), static_cast<int32_t>(c.sent.size())),
                static_cast<int32_t>(c.sent.size()));
      char buf[16] = {};
      // Every read here ends by its length or its end byte, not by the time-out.
      const int32_t r = queued ? ZRW232CReadQueued(b, buf, c.length, -2000, c.end)
                               : ZRW232CRead(b, buf, c.length, -2000, c.end);
      ASSERT_EQ(r, static_cast<int32_t>(c.first.size())) << queued << " " << c.sent;
      EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), c.first);
      const std::string rest = c.sent.substr(c.first.size());
      const auto want = static_cast<int32_t>(rest.size());
      // Fetches what the first read left, which proves that nothing behind the end byte was lost
      // and empties the line for the next case. After ab 05 these are the two bytes cd.
      if (want > 0) {
        ASSERT_EQ(ZRW232CRead(b, buf, want, -2000, 0), want) << c.sent;
      }
      EXPECT_EQ(std::string(buf, rest.size()), rest) << c.sent;
    }
  }
}

TEST_F(ZRW232CLine, SecondOpenOfTheSameDeviceFails) {
  EXPECT_EQ(ZRW232COpen(pair.b(), 9600, 8, 0, 1, 0), -5);
  EXPECT_EQ(ZRW232CPurge(pair.b()), -5);
  const int32_t next = handles.open(pair.a());
  EXPECT_EQ(next, -5);
  // a and b hold slots 1 and 2, so 3 is the first one a failed open could have kept.
  EXPECT_EQ(ZRW232CCheck(3), -9);  // no slot kept by the failures
  // The device is bound to the port only while that is open: after the close the same path opens
  // again.
  ASSERT_EQ(handles.close(b), 0);
  b = handles.open(pair.b());
  EXPECT_GT(b, 0);
}

TEST_F(ZRW232CLine, PurgeDiscardsPendingInput) {
  // The port has to be closed first, as a purge of a device in use is refused.
  ASSERT_EQ(handles.close(b), 0);
  Peek peek(pair.b());  // keeps the device's input while no port is open
  ASSERT_GE(peek.fd(), 0);
  ASSERT_EQ(ZRW232CWrite(a, "pending", 7), 7);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // socat copies the bytes in a process of its own, so they may arrive after the write has
  // returned. Purging before all seven are there would let the rest come in later and spoil the
  // checks. The deadline keeps a broken line from hanging the test.
  while (peek.queued() < 7 && Clock::now() < deadline) {
    pollfd p{peek.fd(), POLLIN, 0};
    ::poll(&p, 1, 10);
  }
  ASSERT_EQ(peek.queued(), 7);

  EXPECT_EQ(ZRW232CPurge(pair.b()), 0);
  // Counted before the port is opened again, so that the purge alone can have emptied the queue.
  EXPECT_EQ(peek.queued(), 0);
  b = handles.open(pair.b());
  ASSERT_GT(b, 0);
  char buf[8];
  EXPECT_EQ(ZRW232CRead(b, buf, 8, -50, 0), 0);

  TempDir dir;
  EXPECT_EQ(ZRW232CPurge((dir.path() / "missing").c_str()), -5);
  EXPECT_EQ(ZRW232CPurge(""), -5);
}

TEST_F(ZRW232CLine, HungUpLineFailsInsteadOfWaiting) {
  pair.stop();  // both pty masters go away
  char buf[8];
  // Silence gives 0, so a negative code is what tells a dead line from a quiet one. It has to come
  // with no waiting time as well as with two seconds.
  for (int32_t t : {0, -2000}) {
    EXPECT_EQ(ZRW232CRead(b, buf, 8, t, 0), -1) << t;
    // The driver cannot tell its input count on a hung-up line.
    EXPECT_EQ(ZRW232CReadQueued(b, buf, 8, t, 0), -2) << t;
    EXPECT_EQ(ZRW232CReadQueued(b, buf, 8, t, 0x05), -2) << t;
  }
  EXPECT_EQ(ZRW232CWrite(b, "x", 1), -1);
}

// ---------------------------------------------------------------------------
// The termios mapping. A pty keeps the speed, stop bits, the parity kind and
// the flow-control flags it is given, but always runs 8 bits without parity
// generation: those two are checked on the mapping itself.

TEST(ZRW232CSettings, DeviceTakesSpeedStopBitsParityKindAndFlowControl) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  struct Case {
    int32_t speed, parity, stop, flags;
    tcflag_t code;  // expected speed code
  };
  // The low two bits act together: 0x03 turns software flow control on, 0x02 alone only sets its
  // characters. Speeds without a termios code, such as 14400, are expected as BOTHER.
  const Case cases[] = {
      {9600, 0, 1, 0x02, B9600},       {115200, 1, 2, 0x03, B115200},
      {110, 2, 0, 0x00, B110},         {14400, 3, 1, 0x03, BOTHER},
      {56000, 4, 2, 0x02, BOTHER},     {128000, 1, 1, 0xC0, BOTHER},
      {256000, 0, 2, 0x80, BOTHER},    {250000, 3, 1, 0x00, BOTHER},
      {4000000, 0, 1, 0x00, B4000000}, {19200, 4, 1, 0xA0, B19200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.speed << " parity " << c.parity << " stop " << c.stop
                                    << " flags " << c.flags);
    // Lives for one case only: the port must be closed before the next case opens the same device,
    // or that open would fail.
    Handles handles;
    // The device keeps what the last open left; cooked settings first, so that
    // every case starts from a line that is not raw.
    {
      Peek peek(pair.b());
      // Every bit is set to the opposite of what most cases expect, so a passing check shows that
      // the open changed it. CRTSCTS is switched on to tell a cleared flag from one that was left
      // alone.
      termios2 t = peek.settings();
      t.c_iflag |= ICRNL | IXON | IXANY | IGNPAR;
      t.c_oflag |= OPOST;
      t.c_lflag |= ICANON | ECHO | ISIG;
      t.c_cflag |= CRTSCTS;
      t.c_cflag &= ~(CLOCAL | CSTOPB | PARODD | CMSPAR);
      ASSERT_EQ(::ioctl(peek.fd(), TCSETS2, &t), 0);
    }
    ASSERT_GT(handles.open(pair.b(), c.speed, 8, c.parity, c.stop, c.flags), 0);
    Peek peek(pair.b());
    const termios2 t = peek.settings();
    EXPECT_EQ(t.c_cflag & CBAUD, c.code);
    // BOTHER says only that the speed is given elsewhere, so the numbers must be compared as well
    // as the code.
    EXPECT_EQ(t.c_ospeed, static_cast<speed_t>(c.speed));
    EXPECT_EQ(t.c_ispeed, static_cast<speed_t>(c.speed));
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop == 2);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parity == 1 || c.parity == 3);
    // Kinds 3 and 4 are the fixed parities: CMSPAR with PARODD is mark, CMSPAR alone is space.
    // That is why 3 appears in the PARODD check as well.
    EXPECT_EQ((t.c_cflag & CMSPAR) != 0, c.parity >= 3);
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity != 0);
    EXPECT_EQ((t.c_iflag & IGNPAR), 0u);
    EXPECT_EQ((t.c_iflag & (IXON | IXOFF)) != 0, (c.flags & 0x03) == 0x03);
    EXPECT_EQ((t.c_iflag & IXANY), 0u);
    if (c.flags & 0x02) {
      EXPECT_EQ(t.c_cc[VSTART], 0x11);
      EXPECT_EQ(t.c_cc[VSTOP], 0x13);
    }
    // Without the RTS bit the hardware flow control stays as it was.
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, (c.flags & 0x80) == 0 || (c.flags & 0x60) == 0x40);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // One byte is enough to end a read call and no timer of the driver runs.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
}

TEST(ZRW232CSettings, MappingOfSizeParityStopBitsAndModemLines) {
  // A cooked line as a terminal starts: 7 bits, even parity, two stop bits.
  ZRW232CLineSettings cooked;
  cooked.iflag = ICRNL | IXON | IXANY | IGNPAR | ISTRIP;
  cooked.oflag = OPOST | ONLCR;
  cooked.cflag = B38400 | CS7 | PARENB | CSTOPB | CRTSCTS | HUPCL;
  cooked.lflag = ICANON | ECHO | ISIG | IEXTEN;
  cooked.vmin = 0;
  cooked.vtime = 5;
  // Deliberately not 0x11 and 0x13, so that characters left alone can be told from characters that
  // were set.
  cooked.vstart = 0x01;
  cooked.vstop = 0x02;

  struct Case {
    int32_t size, parity, stop, flags;
    tcflag_t csize, parityBits;
    bool inpck, cstopb, xon, crtscts;
    uint8_t rts, dtr;
  };
  // RTS and DTR levels are reported apart from the flag words, because termios has no flag that
  // raises or drops them.
  constexpr uint8_t L = kZRW232CLineLeave, F = kZRW232CLineOff, N = kZRW232CLineOn,
                    T = kZRW232CLineToggle;
  // With 0x80 set, the bits 0x60 choose RTS: 0x00 off, 0x20 on, 0x40 hardware flow control, 0x60
  // toggle. With 0x10 set, the bits 0x0C choose DTR: 0x00 off, 0x04 or 0x08 on, 0x0C left alone.
  // Only a stop value of 2 gives two stop bits; 0 and 3 give one.
  const Case cases[] = {
      {8, 0, 1, 0x00, CS8, 0, false, false, false, true, L, L},
      {7, 1, 2, 0x03, CS7, PARENB | PARODD, true, true, true, true, L, L},
      {7, 2, 0, 0x02, CS7, PARENB, true, false, false, true, L, L},
      {8, 3, 2, 0x01, CS8, PARENB | PARODD | CMSPAR, true, true, false, true, L, L},
      {8, 4, 3, 0x00, CS8, PARENB | CMSPAR, true, false, false, true, L, L},
      {6, 0, 1, 0x00, CS6, 0, false, false, false, true, L, L},
      {5, 0, 1, 0x00, CS5, 0, false, false, false, true, L, L},
      {8, 0, 1, 0x80, CS8, 0, false, false, false, false, F, L},
      {8, 0, 1, 0xA0, CS8, 0, false, false, false, false, N, L},
      {8, 0, 1, 0xC0, CS8, 0, false, false, false, true, L, L},
      {8, 0, 1, 0xE0, CS8, 0, false, false, false, false, T, L},
      {8, 0, 1, 0x60, CS8, 0, false, false, false, true, L, L},  // no 0x80: RTS as it was
      {8, 0, 1, 0x10, CS8, 0, false, false, false, true, L, F},
      {8, 0, 1, 0x14, CS8, 0, false, false, false, true, L, N},
      {8, 0, 1, 0x18, CS8, 0, false, false, false, true, L, N},
      {8, 0, 1, 0x1C, CS8, 0, false, false, false, true, L, L},
      {8, 0, 1, 0x04, CS8, 0, false, false, false, true, L, L},  // no 0x10: DTR as it was
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " parity " << c.parity << " stop "
                                    << c.stop << " flags " << c.flags);
    // A fresh copy for each case, so that no case inherits bits from the one before.
    ZRW232CLineSettings line = cooked;
    ASSERT_EQ(ZRW232CMapSettings(line, 9600, c.size, c.parity, c.stop, c.flags), 0);
    EXPECT_EQ(line.cflag & CSIZE, c.csize);
    EXPECT_EQ(line.cflag & (PARENB | PARODD | CMSPAR), c.parityBits);
    EXPECT_EQ((line.iflag & INPCK) != 0, c.inpck);
    EXPECT_EQ((line.cflag & CSTOPB) != 0, c.cstopb);
    EXPECT_EQ((line.iflag & IXON) != 0, c.xon);
    EXPECT_EQ((line.iflag & IXOFF) != 0, c.xon);
    EXPECT_EQ((line.cflag & CRTSCTS) != 0, c.crtscts);
    EXPECT_EQ(line.rts, c.rts);
    EXPECT_EQ(line.dtr, c.dtr);
    EXPECT_EQ(line.vstart, (c.flags & 0x02) ? 0x11 : 0x01);
    EXPECT_EQ(line.vstop, (c.flags & 0x02) ? 0x13 : 0x02);
    EXPECT_EQ(line.cflag & CBAUD, static_cast<tcflag_t>(B9600));
    EXPECT_EQ(line.speed, 9600u);
    // CLOCAL and CREAD are missing in the cooked line and must be added; HUPCL is there and must
    // survive.
    EXPECT_EQ(line.cflag & (CLOCAL | CREAD | HUPCL), static_cast<tcflag_t>(CLOCAL | CREAD | HUPCL));
    EXPECT_EQ(line.iflag & (ICRNL | IXANY | IGNPAR | ISTRIP), 0u);
    EXPECT_EQ(line.lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(line.oflag & OPOST, 0u);
    EXPECT_EQ(line.vmin, 1);
    EXPECT_EQ(line.vtime, 0);
  }

  // Speeds: a termios code where there is one, BOTHER with the number else.
  const std::pair<int32_t, tcflag_t> speeds[] = {
      {110, B110},      {300, B300},        {9600, B9600},     {38400, B38400},
      {57600, B57600},  {115200, B115200},  {230400, B230400}, {14400, BOTHER},
      {56000, BOTHER},  {128000, BOTHER},   {256000, BOTHER},  {1, BOTHER},
      {INT32_MAX, BOTHER},
  };
  for (const auto& [speed, code] : speeds) {
    ZRW232CLineSettings line = cooked;
    ASSERT_EQ(ZRW232CMapSettings(line, speed, 8, 0, 1, 0), 0) << speed;
    EXPECT_EQ(line.cflag & CBAUD, code) << speed;
    EXPECT_EQ(line.cflag & CIBAUD, 0u) << speed;  // input speed follows the output speed
    EXPECT_EQ(line.speed, static_cast<uint32_t>(speed));
  }

  // Arguments no line can take change nothing.
  const int32_t bad[][3] = {{0, 8, 0}, {-1, 8, 0}, {9600, 4, 0}, {9600, 9, 0}, {9600, 8, 5},
                            {9600, 8, -1}};
  for (const auto& v : bad) {
    ZRW232CLineSettings line = cooked;
    EXPECT_EQ(ZRW232CMapSettings(line, v[0], v[1], v[2], 1, 0), -5);
    EXPECT_EQ(line.cflag, cooked.cflag);
    EXPECT_EQ(line.iflag, cooked.iflag);
  }
}

}  // namespace
