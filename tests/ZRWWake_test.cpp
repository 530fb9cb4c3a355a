// The wake-up signal and the waits on it and on a descriptor's input, with a
// pipe as the descriptor.
#include "ZRWWake.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kLongMs = 60000;  // a wait the tests never sit out

// Owns both ends of a pipe. The tests assert ok() first, because after a failed pipe() there are
// no descriptors to use.
class Pipe {
 public:
  Pipe() { ok_ = ::pipe(fd_) == 0; }
  ~Pipe() {
    closeWriter();
    if (ok_) ::close(fd_[0]);
  }
  bool ok() const { return ok_; }
  int reader() const { return fd_[0]; }
  bool put(char c) { return ::write(fd_[1], &c, 1) == 1; }
  // The read blocks while the pipe is empty and the writer is open, so call it only when a byte is
  // known to be there.
  bool take() {
    char c = 0;
    return ::read(fd_[0], &c, 1) == 1;
  }
  void closeWriter() {
    if (ok_ && fd_[1] >= 0) ::close(fd_[1]);
    // With -1 here, the destructor's second call does nothing; otherwise it would close a number
    // that may by then belong to another descriptor.
    fd_[1] = -1;
  }

 private:
  int fd_[2] = {-1, -1};
  bool ok_ = false;
};

TEST(ZRWWake, ASignalEndsOneWaitAndIsTakenByIt) {
  ZRWWake wake;
  ASSERT_TRUE(wake.Valid());
  wake.Signal();
  wake.Signal();  // counted, not queued: one wait takes both
  EXPECT_EQ(wake.Wait(-1, kLongMs), ZRWWakeResult::Signalled);
  EXPECT_EQ(wake.Wait(-1, 0), ZRWWakeResult::TimedOut);
}

TEST(ZRWWake, AnotherThreadsSignalEndsAWaitWithoutLimit) {
  ZRWWake wake;
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  // The signal may come before or during the wait, and either order must end it. With no time
  // limit, a lost signal would hang the test.
  std::thread signaller([&wake] { wake.Signal(); });
  EXPECT_EQ(wake.Wait(pipe.reader(), -1), ZRWWakeResult::Signalled);
  signaller.join();
}

TEST(ZRWWake, InputEndsTheWaitAndStaysForTheRead) {
  ZRWWake wake;
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  EXPECT_EQ(ZRWWakeInputReady(pipe.reader()), ZRWWakeResult::TimedOut);
  std::thread writer([&pipe] { pipe.put('x'); });
  EXPECT_EQ(wake.Wait(pipe.reader(), kLongMs), ZRWWakeResult::Input);
  writer.join();
  // Waiting does not read the byte, so input is reported again, even with a limit of 0, until
  // take() empties the pipe.
  EXPECT_EQ(ZRWWakeInputReady(pipe.reader()), ZRWWakeResult::Input);
  EXPECT_EQ(wake.Wait(pipe.reader(), 0), ZRWWakeResult::Input);
  ASSERT_TRUE(pipe.take());
  EXPECT_EQ(ZRWWakeInputReady(pipe.reader()), ZRWWakeResult::TimedOut);
}

TEST(ZRWWake, ASignalIsReportedBeforeInputThatWaitsToo) {
  ZRWWake wake;
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  ASSERT_TRUE(pipe.put('x'));
  // Signal and byte are both there before the first wait, so the results show precedence, not
  // timing: the signal first, then the byte still unread.
  wake.Signal();
  EXPECT_EQ(wake.Wait(pipe.reader(), kLongMs), ZRWWakeResult::Signalled);
  EXPECT_EQ(wake.Wait(pipe.reader(), kLongMs), ZRWWakeResult::Input);
}

TEST(ZRWWake, AHangUpCountsAsInput) {
  ZRWWake wake;
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  // No byte was written, so only the closed write end can make the reader ready.
  pipe.closeWriter();
  EXPECT_EQ(wake.Wait(pipe.reader(), kLongMs), ZRWWakeResult::Input);
  EXPECT_EQ(ZRWWakeInputReady(pipe.reader()), ZRWWakeResult::Input);
}

TEST(ZRWWake, NoDescriptorOrAClosedOneFails) {
  ZRWWake wake;  // made first: it would take the number of the closed descriptor
  EXPECT_EQ(ZRWWakeInputReady(-1), ZRWWakeResult::Failed);
  int closed = -1;
  {
    Pipe pipe;
    ASSERT_TRUE(pipe.ok());
    closed = pipe.reader();
  }
  EXPECT_EQ(ZRWWakeInputReady(closed), ZRWWakeResult::Failed);
  EXPECT_EQ(wake.Wait(closed, kLongMs), ZRWWakeResult::Failed);
}

TEST(ZRWWake, ATimeOutIsNotBeforeItsTime) {
  ZRWWake wake;
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  constexpr int32_t kMs = 50;
  // Read before the wait starts, so the measured time covers the whole wait.
  const auto start = Clock::now();
  EXPECT_EQ(wake.Wait(pipe.reader(), kMs), ZRWWakeResult::TimedOut);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(kMs));
  EXPECT_LT(took, std::chrono::seconds(30));  // only a hung wait fails
}

}  // namespace
