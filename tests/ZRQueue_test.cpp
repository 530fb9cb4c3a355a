#include "ZRQRecv.h"
#include "ZRQSend.h"
#include "ZRQueue.h"
#include "ZRQueuePattern.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "TempDir.h"
#include "ChildProcess.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

enum class Storage { kFile, kPrivate, kShared };

int32_t flagsOf(Storage storage) {
  switch (storage) {
    case Storage::kFile: return 0;
    case Storage::kPrivate: return kZRQMemory;
    case Storage::kShared: return kZRQMemory | kZRQShared;
  }
  return 0;
}

std::string storageName(const ::testing::TestParamInfo<Storage>& info) {
  switch (info.param) {
    case Storage::kFile: return "File";
    case Storage::kPrivate: return "Private";
    case Storage::kShared: return "Shared";
  }
  return "Unknown";
}

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

int send(ZRQueueContext& q, const std::vector<uint8_t>& data, int32_t flags = 0) {
  return ZRQSendRecord(&q, flags, data.data(), static_cast<int32_t>(data.size()));
}

int send(ZRQueueContext& q, const std::string& text, int32_t flags = 0) { return send(q, bytesOf(text), flags); }

// Receives into a buffer of the given size; the bytes received, or the code
// as the only element of code.
struct Received {
  int rc = 0;
  std::vector<uint8_t> data;
  std::string text() const { return {data.begin(), data.end()}; }
};

Received receive(ZRQueueContext& q, int32_t size = 4096, int32_t flags = 0, ZRQSlotHeader* header = nullptr) {
  Received r;
  std::vector<uint8_t> buffer(static_cast<std::size_t>(size));
  r.rc = ZRQRecvRecord(&q, flags, buffer.data(), size, header);
  if (r.rc > 0) r.data.assign(buffer.begin(), buffer.begin() + r.rc);
  return r;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void patchFile(const std::string& path, off_t offset, int32_t value) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  uint8_t raw[4];
  for (int i = 0; i < 4; ++i) raw[i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
  ASSERT_EQ(::pwrite(fd, raw, 4, offset), 4);
  ::close(fd);
}

// Everything the queue has stored: the file, or the memory block.
std::vector<uint8_t> snapshot(const ZRQueueContext& q) {
  if ((q.openFlags & kZRQMemory) == 0) return readFile(q.name);
  const std::size_t bytes = 64 + static_cast<std::size_t>(q.header.slotSize) * q.header.slotCount;
  return {q.memoryBase, q.memoryBase + bytes};
}

using Process = pelmora_test::ChildProcess;

class ZRQueueTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A queue name no other test or run uses: a path in the test's directory
  // for file queues, a unique segment name for shared memory.
  std::string nameFor(Storage storage) {
    static std::atomic<int> counter{0};
    const int n = counter++;
    if (storage == Storage::kFile) return path(std::string("q").append(std::to_string(n)).append(".zrq"));
    return "zrqtest\\" + std::to_string(::getpid()) + "\\" + dir_.filename().string() + "\\" + std::to_string(n);
  }

  const TempDir tmp_{"zrqueue"};
  const fs::path dir_ = tmp_.path();
};

class ZRQueueStorageTest : public ZRQueueTest, public ::testing::WithParamInterface<Storage> {
 protected:
  int open(ZRQueueContext& q, int32_t extraFlags = 0, int32_t size = 64, int32_t count = 4) {
    return ZRQSendOpen(&q, flagsOf(GetParam()) | extraFlags, nameFor(GetParam()).c_str(), size, count);
  }
};

INSTANTIATE_TEST_SUITE_P(Storages, ZRQueueStorageTest,
                         ::testing::Values(Storage::kFile, Storage::kPrivate, Storage::kShared), storageName);

}  // namespace

TEST_P(ZRQueueStorageTest, HoldsCountEntriesUntilReadThenOneFewer) {
  ZRQueueContext q{};
  ASSERT_EQ(open(q), 0);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(send(q, "entry " + std::to_string(i)), 7) << i;
  EXPECT_EQ(send(q, "entry 5"), kZRQErrFull);

  EXPECT_EQ(receive(q).text(), "entry 1");
  EXPECT_EQ(send(q, "entry 5"), kZRQErrFull);  // the read slot now separates newest from oldest

  EXPECT_EQ(receive(q).text(), "entry 2");
  EXPECT_EQ(send(q, "entry 5"), 7);
  EXPECT_EQ(send(q, "entry 6"), kZRQErrFull);

  for (const char* want : {"entry 3", "entry 4", "entry 5"}) EXPECT_EQ(receive(q).text(), want);
  EXPECT_EQ(receive(q).rc, kZRQErrEmpty);
  EXPECT_EQ(ZRQSendClose(&q, 0), 0);
  EXPECT_EQ(ZRQSendClose(&q, 0), kZRQErrNotOpen);
}

TEST_P(ZRQueueStorageTest, EmptyReceiveChangesNothing) {
  ZRQueueContext q{};
  ASSERT_EQ(open(q), 0);
  std::vector<uint8_t> before = snapshot(q);
  EXPECT_EQ(receive(q).rc, kZRQErrEmpty);
  EXPECT_EQ(snapshot(q), before);

  ASSERT_EQ(send(q, "one"), 3);
  ASSERT_EQ(receive(q).text(), "one");
  before = snapshot(q);
  EXPECT_EQ(receive(q).rc, kZRQErrEmpty);
  EXPECT_EQ(snapshot(q), before);
  EXPECT_EQ(ZRQRecvClose(&q, 0), 0);
}

TEST_P(ZRQueueStorageTest, LongEntryIsCutToTheDataAreaWithoutOverflow) {
  ZRQueueContext q{};
  ASSERT_EQ(open(q), 0);
  const std::vector<uint8_t> entry = zrqPatternRecord(3, 40);
  ASSERT_EQ(entry.size(), 40u);
  EXPECT_EQ(send(q, entry), 32);
  ZRQSlotHeader header{};
  const Received r = receive(q, 4096, 0, &header);
  ASSERT_EQ(r.rc, 32);
  EXPECT_EQ(r.data, std::vector<uint8_t>(entry.begin(), entry.begin() + 32));
  EXPECT_EQ(header.inUse, 1);
  EXPECT_EQ(header.slotNumber, 0);
  EXPECT_EQ(header.length, 32);
  EXPECT_EQ(ZRQRecvClose(&q, 0), 0);
}

TEST_P(ZRQueueStorageTest, SmallBufferTakesItsSizeAndTheEntryCountsAsRead) {
  ZRQueueContext q{};
  ASSERT_EQ(open(q), 0);
  ASSERT_EQ(send(q, "twenty bytes of text"), 20);
  ASSERT_EQ(send(q, "next"), 4);
  std::vector<uint8_t> buffer(12, 0xEE);
  EXPECT_EQ(ZRQRecvRecord(&q, kZRQRecvKeepBuffer, buffer.data(), 8, nullptr), 8);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 8), "twenty b");
  EXPECT_EQ(buffer[8], 0xEE);  // nothing beyond the size given, and no zero-fill with 0x8000
  EXPECT_EQ(receive(q).text(), "next");
  EXPECT_EQ(ZRQRecvClose(&q, 0), 0);
}

TEST_P(ZRQueueStorageTest, DropOldestNeverLosesMoreThanItMust) {
  struct Case {
    const char* what;
    int readFirst;  // entries received before the dropping send
    std::vector<std::string> rest;  // what the reader gets afterwards
  };
  const Case cases[] = {
      // Never read: the overwritten slot 0 and slot 1 make room, and the queue
      // does not read as empty.
      {"never read", 0, {"e3", "e4", "e5"}},
      {"read once", 1, {"e3", "e4", "e5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZRQueueContext q{};
    ASSERT_EQ(open(q), 0);
    for (int i = 1; i <= 4; ++i) ASSERT_EQ(send(q, std::string("e").append(std::to_string(i))), 2);
    for (int i = 0; i < c.readFirst; ++i) {
      ASSERT_EQ(receive(q).text(), std::string("e").append(std::to_string(i + 1)));
    }
    EXPECT_EQ(send(q, "e5"), kZRQErrFull);
    EXPECT_EQ(send(q, "e5", kZRQSendDropOldest), 2);
    std::vector<std::string> got;
    for (Received r = receive(q); r.rc >= 0; r = receive(q)) got.push_back(r.text());
    EXPECT_EQ(got, c.rest);
    EXPECT_EQ(receive(q).rc, kZRQErrEmpty);
    // The ring still works after the drop.
    EXPECT_EQ(send(q, "e6"), 2);
    EXPECT_EQ(receive(q).text(), "e6");
    EXPECT_EQ(ZRQSendClose(&q, 0), 0);
  }
}

TEST_P(ZRQueueStorageTest, UnreadPutsTheLastEntryBack) {
  ZRQueueContext q{};
  ASSERT_EQ(open(q), 0);
  EXPECT_EQ(ZRQRecvUnread(&q, 0), kZRQErrEmpty);  // nothing read yet
  ASSERT_EQ(send(q, "a"), 1);
  ASSERT_EQ(send(q, "b"), 1);
  EXPECT_EQ(receive(q).text(), "a");
  EXPECT_EQ(ZRQRecvUnread(&q, 0), 0);
  EXPECT_EQ(ZRQRecvUnread(&q, 0), kZRQErrEmpty);  // back at the start
  EXPECT_EQ(receive(q).text(), "a");
  EXPECT_EQ(receive(q).text(), "b");
  EXPECT_EQ(ZRQRecvUnread(&q, 0), 0);
  EXPECT_EQ(ZRQRecvUnread(&q, 0), 0);
  EXPECT_EQ(ZRQRecvUnread(&q, 0), kZRQErrEmpty);
  EXPECT_EQ(receive(q).text(), "a");
  EXPECT_EQ(receive(q).text(), "b");
  EXPECT_EQ(receive(q).rc, kZRQErrEmpty);

  // The slot at the read index holding an unread entry cannot take one back.
  ASSERT_EQ(send(q, "c"), 1);
  ASSERT_EQ(send(q, "d"), 1);
  ASSERT_EQ(send(q, "e"), 1);
  ASSERT_EQ(send(q, "f", kZRQSendDropOldest), 1);  // read index moves onto an unread entry
  EXPECT_EQ(ZRQRecvUnread(&q, 0), kZRQErrFull);
  EXPECT_EQ(ZRQRecvClose(&q, 0), 0);
}

TEST_P(ZRQueueStorageTest, WaitingReaderSeesAWriteThroughAnotherContext) {
  ZRQueueContext reader{};
  ASSERT_EQ(open(reader), 0);
  ZRQueueContext writer = reader;  // a view of the same queue
  if (GetParam() != Storage::kPrivate) {
    ASSERT_EQ(ZRQSendOpen(&writer, reader.openFlags, reader.name, 64, 4), 0);
  }
  EXPECT_EQ(ZRQRecvWait(&reader, 0), kZRQErrEmpty);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZRQRecvWait(&reader, 30), kZRQErrEmpty);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);

  std::atomic<bool> waiting{false};
  int waited = 1;
  std::chrono::steady_clock::duration took{};
  std::thread t([&] {
    waiting = true;
    const auto begin = std::chrono::steady_clock::now();
    waited = ZRQRecvWait(&reader, 20000);
    took = std::chrono::steady_clock::now() - begin;
  });
  while (!waiting) std::this_thread::yield();
  ASSERT_EQ(send(writer, "wake"), 4);
  t.join();
  EXPECT_EQ(waited, 0);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(receive(reader).text(), "wake");
  if (GetParam() != Storage::kPrivate) {
    EXPECT_EQ(ZRQSendClose(&writer, 0), 0);
  }
  EXPECT_EQ(ZRQRecvClose(&reader, 0), 0);
}

// Entries written for a later wake-up are there for any reader that looks,
// in order, and a reader asleep meanwhile wakes at the signal that follows.
TEST_P(ZRQueueStorageTest, EntriesForALaterWakeAreSeenAndWokenForTogether) {
  ZRQueueContext q{};
  ASSERT_EQ(open(q, 0, 64, 8), 0);
  ASSERT_EQ(send(q, "a", kZRQSendLaterWake), 1);
  ASSERT_EQ(send(q, "b", kZRQSendLaterWake), 1);
  EXPECT_EQ(ZRQRecvWait(&q, 0), 0);
  EXPECT_EQ(receive(q).text(), "a");
  EXPECT_EQ(receive(q).text(), "b");

  std::atomic<bool> waiting{false};
  int waited = 1;
  std::thread t([&] {
    waiting = true;
    waited = ZRQRecvWait(&q, 60000);
  });
  while (!waiting) std::this_thread::yield();
  ASSERT_EQ(send(q, "c", kZRQSendLaterWake), 1);
  ASSERT_EQ(send(q, "d", kZRQSendLaterWake), 1);
  ZRQueueSignalWritten(&q);
  t.join();
  EXPECT_EQ(waited, 0);
  EXPECT_EQ(receive(q).text(), "c");
  EXPECT_EQ(receive(q).text(), "d");
  EXPECT_TRUE(ZRQueueLooksEmpty(&q));
  EXPECT_EQ(ZRQRecvClose(&q, 0), 0);
  EXPECT_TRUE(ZRQueueLooksEmpty(&q)) << "a closed queue holds nothing";
}

// A stop flag ends a wait: at once when already set, and a sleeping
// reader as soon as the flag's setter signals; an entry still comes first.
TEST_P(ZRQueueStorageTest, StopFlagEndsTheWaitItWasSetFor) {
  ZRQueueContext q{};
  ASSERT_EQ(open(q, 0, 64, 8), 0);
  int32_t stop = 1;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(ZRQueueWaitWrittenUnless(&q, 60000, &stop), kZRQErrEmpty);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);  // wide slack, far below the wait
  ASSERT_EQ(send(q, "a"), 1);
  EXPECT_EQ(ZRQueueWaitWrittenUnless(&q, 60000, &stop), 0);
  EXPECT_EQ(receive(q).text(), "a");

  stop = 0;
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> waiting{false};
    int waited = 1;
    std::thread t([&] {
      waiting = true;
      waited = ZRQueueWaitWrittenUnless(&q, 120000, &stop);
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(round));  // before and during the sleep
    const auto set = std::chrono::steady_clock::now();
    std::atomic_ref<int32_t>(stop).store(1);
    ZRQueueSignalWritten(&q);
    t.join();
    EXPECT_EQ(waited, kZRQErrEmpty);
    EXPECT_LT(std::chrono::steady_clock::now() - set, 10s);
    stop = 0;
  }
  EXPECT_EQ(ZRQRecvClose(&q, 0), 0);
}

TEST_F(ZRQueueTest, ReaderOfPrivateQueueWakesAtOnceOnWrite) {
  ZRQueueContext q{};
  ASSERT_EQ(ZRQRecvOpen(&q, 0xB0, "wake", 1024, 16), 0);
  // A long pause: the write must end the wait, not the pause.
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> waiting{false};
    std::atomic<int64_t> wokeNs{0};
    int waited = 1;
    std::thread t([&] {
      waiting = true;
      waited = ZRQRecvWait(&q, 60000);
      wokeNs = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(2ms);  // most rounds find the reader already waiting
    const int64_t sentNs = std::chrono::steady_clock::now().time_since_epoch().count();
    ASSERT_EQ(send(q, "now"), 3);
    t.join();
    EXPECT_EQ(waited, 0);
    EXPECT_LT(std::chrono::nanoseconds(wokeNs - sentNs), 10s);  // wide slack, far below the pause
    EXPECT_EQ(receive(q).text(), "now");
  }
  EXPECT_EQ(ZRQRecvClose(&q, 0), 0);
}

TEST_F(ZRQueueTest, FileOverflowEntryArrivesWholeAndItsFileIsDeleted) {
  const std::string name = path("qh001ar.zrq");
  ZRQueueContext q{};
  ASSERT_EQ(ZRQSendOpen(&q, kZRQOverflow | kZRQFreeAfterRead, name.c_str(), 64, 4), 0);
  const std::vector<uint8_t> entry = zrqPatternRecord(3, 40);
  EXPECT_EQ(send(q, entry), 40);
  const std::string overflow = name + ".000000";
  struct stat st {};
  ASSERT_EQ(::stat(overflow.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 40);
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 64 + 64);  // the slot is written whole

  const Received r = receive(q);
  EXPECT_EQ(r.rc, 40);
  EXPECT_EQ(r.data, entry);
  EXPECT_FALSE(fs::exists(overflow));
  EXPECT_EQ(ZRQRecvClose(&q, 0), 0);
}

TEST_F(ZRQueueTest, FileOverflowKeptWithoutFreeFlagAndRemovedOnRequest) {
  const std::string name = path("q.zrq");
  ZRQueueContext q{};
  ASSERT_EQ(ZRQSendOpen(&q, kZRQOverflow, name.c_str(), 64, 4), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(send(q, zrqPatternRecord(4, 100)), 100);
  EXPECT_EQ(receive(q).rc, 100);
  EXPECT_TRUE(fs::exists(name + ".000000"));
  EXPECT_EQ(ZRQSendClose(&q, 0), 0);
  EXPECT_TRUE(fs::exists(name + ".000002"));  // closing leaves them
  EXPECT_EQ(ZRQueueRemoveFiles(0x2, name.c_str(), 4), 0);
  EXPECT_FALSE(fs::exists(name + ".000001"));
  EXPECT_TRUE(fs::exists(name));
  EXPECT_EQ(ZRQueueRemoveFiles(0x1, name.c_str(), 0), 0);
  EXPECT_FALSE(fs::exists(name));
}

TEST_F(ZRQueueTest, LostOverflowFileConsumesItsEntry) {
  const std::string name = path("q.zrq");
  ZRQueueContext q{};
  ASSERT_EQ(ZRQSendOpen(&q, kZRQOverflow, name.c_str(), 64, 4), 0);
  const std::vector<uint8_t> entry = zrqPatternRecord(4, 100);
  ASSERT_EQ(send(q, entry), 100);
  ASSERT_EQ(send(q, "after"), 5);
  ASSERT_EQ(::unlink((name + ".000000").c_str()), 0);
  std::vector<uint8_t> buffer(200);
  EXPECT_EQ(ZRQRecvRecord(&q, 0, buffer.data(), 200, nullptr), kZRQErrOverflowOpen);
  EXPECT_TRUE(std::equal(entry.begin(), entry.begin() + 32, buffer.begin()));  // the head from the slot
  EXPECT_EQ(buffer[32], 0);
  EXPECT_EQ(receive(q).text(), "after");
  EXPECT_EQ(ZRQRecvClose(&q, 0), 0);
}

TEST_F(ZRQueueTest, PrivateOverflowEntryComesBackWholeAfterUnread) {
  ZRQueueContext q{};
  ASSERT_EQ(ZRQRecvOpen(&q, 0xB0, "overflow", 64, 4), 0);
  const std::vector<uint8_t> a = zrqPatternRecord(5, 700);
  const std::vector<uint8_t> b = zrqPatternRecord(6, 2000);
  ASSERT_EQ(send(q, a), 700);
  ASSERT_EQ(send(q, b), 2000);

  EXPECT_EQ(receive(q).data, a);
  EXPECT_EQ(ZRQRecvUnread(&q, 0), 0);
  EXPECT_EQ(receive(q).data, a);  // its buffer was kept for the unread
  EXPECT_EQ(receive(q).data, b);  // a's buffer is freed now

  // Two steps back reach an entry whose buffer is gone: it reports -2 once
  // and is consumed, and the queue goes on.
  EXPECT_EQ(ZRQRecvUnread(&q, 0), 0);
  EXPECT_EQ(ZRQRecvUnread(&q, 0), 0);
  EXPECT_EQ(receive(q).rc, kZRQErrNoOverflowBuffer);
  EXPECT_EQ(receive(q).data, b);
  EXPECT_EQ(receive(q).rc, kZRQErrEmpty);

  // A small buffer gets the head of an overflow entry.
  ASSERT_EQ(send(q, a), 700);
  const Received head = receive(q, 10);
  EXPECT_EQ(head.data, std::vector<uint8_t>(a.begin(), a.begin() + 10));
  EXPECT_EQ(ZRQRecvClose(&q, 0), 0);
}

TEST_F(ZRQueueTest, SkipsEntriesOlderThanTheLastOneRead) {
  const std::string name = path("q.zrq");
  ZRQueueContext q{};
  ASSERT_EQ(ZRQSendOpen(&q, 0, name.c_str(), 64, 8), 0);
  ASSERT_EQ(send(q, "first"), 5);
  ASSERT_EQ(send(q, "stale"), 5);
  ASSERT_EQ(send(q, "fresh"), 5);
  EXPECT_EQ(receive(q, 64, kZRQRecvSkipOlder).text(), "first");
  // Stamp slot 1 as written well before the entry just read.
  ZRQSlotHeader first{};
  ASSERT_EQ(ZRQueueReadPart(&q, kZRQPartSlotHeader, 0), 0);
  first = q.slotHeader;
  patchFile(name, 64 + 64 + 8, first.time - 100);

  EXPECT_EQ(receive(q, 64, kZRQRecvSkipOlder).text(), "fresh");
  EXPECT_EQ(receive(q, 64, kZRQRecvSkipOlder).rc, kZRQErrEmpty);
  EXPECT_EQ(ZRQRecvClose(&q, 0), 0);
}

TEST_F(ZRQueueTest, OpenRefusesWhatCannotWork) {
  const std::string longName(300, 'x');
  struct Case {
    const char* what;
    int32_t flags;
    std::string name;
    int32_t size, count;
    int want;
  };
  const Case cases[] = {
      {"private, one slot", 0x80, "p", 64, 1, kZRQErrInvalid},
      {"shared, one slot", 0xC0, "zrqtest\\one-slot", 64, 1, kZRQErrInvalid},
      {"file, one slot", 0, path("one.zrq"), 64, 1, kZRQErrInvalid},
      {"file, no slots", 0, path("none.zrq"), 64, 0, kZRQErrNoSize},
      {"file, no slot size", 0, path("nosize.zrq"), 0, 4, kZRQErrNoSize},
      {"file, may not create", kZRQNoCreate, path("missing.zrq"), 64, 4, kZRQErrNoFile},
      {"file, no directory", 0, path("no/such/dir.zrq"), 64, 4, kZRQErrCreate},
      {"shared with overflow", 0xD0, "zrqtest\\overflow", 64, 4, kZRQErrInvalid},
      {"slot without data area", 0x80, "p", 32, 4, kZRQErrInvalid},
      {"name too long", 0, longName, 64, 4, kZRQErrNameTooLong},
      {"file without name", 0, "", 64, 4, kZRQErrInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZRQueueContext q{};
    EXPECT_EQ(ZRQRecvOpen(&q, c.flags, c.name.c_str(), c.size, c.count), c.want);
    EXPECT_FALSE(ZRQueueIsOpen(&q));
    EXPECT_EQ(q.fd, 0);
    EXPECT_EQ(q.memoryBase, nullptr);
  }
  EXPECT_FALSE(fs::exists(path("one.zrq")));
  EXPECT_EQ(ZRQRecvOpen(nullptr, 0x80, "p", 64, 4), kZRQErrNotOpen);
  ZRQueueContext closed{};
  EXPECT_EQ(ZRQRecvRecord(&closed, 0, nullptr, 0, nullptr), kZRQErrNotOpen);
  EXPECT_EQ(ZRQSendRecord(&closed, 0, "x", 1), kZRQErrNotOpen);
  EXPECT_EQ(ZRQRecvUnread(&closed, 0), kZRQErrNotOpen);
  EXPECT_EQ(ZRQRecvWait(&closed, 0), kZRQErrNotOpen);
}

TEST_F(ZRQueueTest, ExistingQueueKeepsTheSizesStoredInIt) {
  const std::string name = path("q.zrq");
  ZRQueueContext first{};
  ASSERT_EQ(ZRQSendOpen(&first, 0, name.c_str(), 64, 4), 0);
  ASSERT_EQ(send(first, "kept"), 4);
  ZRQueueContext second{};
  ASSERT_EQ(ZRQRecvOpen(&second, 0, name.c_str(), 1024, 100), 0);
  EXPECT_EQ(second.header.slotSize, 64);
  EXPECT_EQ(second.header.slotCount, 4);
  EXPECT_EQ(receive(second).text(), "kept");
  EXPECT_EQ(ZRQRecvClose(&second, 0), 0);
  EXPECT_EQ(ZRQSendClose(&first, 0), 0);

  const std::string segment = "zrqtest\\" + std::to_string(::getpid()) + "\\" + dir_.filename().string() + "\\sizes";
  ASSERT_EQ(ZRQSendOpen(&first, 0xC0, segment.c_str(), 64, 4), 0);
  ASSERT_EQ(send(first, "shared"), 6);
  ASSERT_EQ(ZRQRecvOpen(&second, 0xC0, segment.c_str(), 4096, 1000), 0);
  EXPECT_EQ(second.header.slotSize, 64);
  EXPECT_EQ(second.header.slotCount, 4);
  EXPECT_EQ(receive(second).text(), "shared");
  EXPECT_EQ(ZRQRecvClose(&second, 0), 0);
  EXPECT_EQ(ZRQSendClose(&first, 0), 0);
}

TEST_F(ZRQueueTest, DamagedFilesAreRefusedNotTrusted) {
  struct Case {
    const char* what;
    off_t offset;   // where a 32-bit value is patched in (-1: the file is cut to 40 bytes)
    int32_t value;
    int wantOpen;
    int wantSend;  // when the open succeeds
  };
  const Case cases[] = {
      {"slot size too big", 8, 100000, kZRQErrHeaderRead, 0},
      {"one slot", 12, 1, kZRQErrHeaderRead, 0},
      {"negative count", 12, -5, kZRQErrHeaderRead, 0},
      {"cut short", -1, 0, kZRQErrHeaderRead, 0},
      {"write index past the ring", 32, 7, 0, kZRQErrReadPart},
      {"read index below -1", 48, -9, 0, kZRQErrReadPart},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = path("damaged" + std::to_string(n++) + ".zrq");
    ZRQueueContext q{};
    ASSERT_EQ(ZRQSendOpen(&q, 0, name.c_str(), 64, 4), 0);
    ASSERT_EQ(ZRQSendClose(&q, 0), 0);
    if (c.offset < 0) {
      ASSERT_EQ(::truncate(name.c_str(), 40), 0);
    } else {
      patchFile(name, c.offset, c.value);
    }
    ASSERT_EQ(ZRQRecvOpen(&q, 0, name.c_str(), 64, 4), c.wantOpen);
    if (c.wantOpen != 0) continue;
    EXPECT_EQ(send(q, "x"), c.wantSend);
    EXPECT_EQ(receive(q).rc, c.wantSend);
    EXPECT_EQ(ZRQRecvClose(&q, 0), 0);
  }

  // A length field far beyond the slot is never believed.
  const std::string name = path("length.zrq");
  ZRQueueContext q{};
  ASSERT_EQ(ZRQSendOpen(&q, 0, name.c_str(), 64, 4), 0);
  ASSERT_EQ(send(q, "short"), 5);
  patchFile(name, 64 + 12, 1 << 30);
  EXPECT_EQ(receive(q, 1 << 16).rc, 32);
  EXPECT_EQ(ZRQRecvClose(&q, 0), 0);
}

TEST_F(ZRQueueTest, SharedSegmentIsPrivateValidatedAndRemovedByItsLastUser) {
  const std::string name = "zrqtest/" + std::to_string(::getpid()) + "/" + dir_.filename().string() + "/seg";
  const std::string device = "/dev/shm/ZRQ_zrqtest_" + std::to_string(::getpid()) + "_" + dir_.filename().string() + "_seg";
  ZRQueueContext a{};
  ASSERT_EQ(ZRQSendOpen(&a, 0xC0, name.c_str(), 64, 4), 0);
  struct stat st {};
  ASSERT_EQ(::stat(device.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GE(st.st_size, 64 + 4 * 64);

  // A header that claims more than the segment holds is refused.
  uint8_t saved[4];
  std::memcpy(saved, a.memoryBase + 12, 4);
  const uint8_t huge[4] = {0x00, 0x00, 0x10, 0x00};
  std::memcpy(a.memoryBase + 12, huge, 4);
  ZRQueueContext b{};
  EXPECT_EQ(ZRQRecvOpen(&b, 0xC0, name.c_str(), 64, 4), kZRQErrShmOpen);
  std::memcpy(a.memoryBase + 12, saved, 4);

  ASSERT_EQ(ZRQRecvOpen(&b, 0xC0, name.c_str(), 64, 4), 0);
  EXPECT_EQ(ZRQSendClose(&a, 0), 0);
  EXPECT_TRUE(fs::exists(device));  // b still uses it
  EXPECT_EQ(ZRQRecvClose(&b, 0), 0);
  EXPECT_FALSE(fs::exists(device));
}

TEST_F(ZRQueueTest, HandleFormsShareOneQueue) {
  const int sendHandle = ZRQSendHandleOpen(0xB0, "handles", 64, 4);
  ASSERT_GT(sendHandle, 0);
  const int recvHandle = ZRQSendHandleToRecv(sendHandle);
  ASSERT_GT(recvHandle, 0);
  const std::vector<uint8_t> big = zrqPatternRecord(6, 2000);
  EXPECT_EQ(ZRQSendHandleRecord(sendHandle, 0, big.data(), 2000), 2000);
  std::vector<uint8_t> buffer(4096);
  EXPECT_EQ(ZRQRecvHandleWait(recvHandle, 1000), 0);
  EXPECT_EQ(ZRQRecvHandleRecord(recvHandle, 0, buffer.data(), 4096, nullptr), 2000);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), buffer.begin()));
  EXPECT_EQ(ZRQRecvHandleUnread(recvHandle, 0), 0);
  EXPECT_EQ(ZRQRecvHandleRecord(recvHandle, 0, buffer.data(), 4096, nullptr), 2000);
  EXPECT_EQ(ZRQRecvHandleRecord(recvHandle, 0, buffer.data(), 4096, nullptr), kZRQErrEmpty);

  EXPECT_EQ(ZRQRecvHandleRelease(recvHandle), 0);
  EXPECT_EQ(ZRQRecvHandleRelease(recvHandle), kZRQErrNotOpen);
  EXPECT_EQ(ZRQSendHandleRecord(sendHandle, 0, "still open", 10), 10);
  EXPECT_EQ(ZRQSendHandleClose(sendHandle, 0), 0);
  for (int bad : {0, -1, sendHandle, 257}) {
    EXPECT_EQ(ZRQSendHandleRecord(bad, 0, "x", 1), kZRQErrNotOpen) << bad;
    EXPECT_EQ(ZRQSendHandleToRecv(bad), kZRQErrNotOpen) << bad;
  }
  for (int bad : {0, 65}) EXPECT_EQ(ZRQRecvHandleRecord(bad, 0, nullptr, 0, nullptr), kZRQErrNotOpen);

  // A context opened by the caller, adopted into the receive table.
  ZRQueueContext q{};
  ASSERT_EQ(ZRQRecvOpen(&q, 0x80, "adopted", 64, 4), 0);
  ASSERT_EQ(send(q, "adopt"), 5);
  const int adopted = ZRQRecvHandleAdopt(&q);
  ASSERT_GT(adopted, 0);
  EXPECT_EQ(ZRQRecvHandleRecord(adopted, 0, buffer.data(), 64, nullptr), 5);
  const int asSend = ZRQRecvHandleToSend(adopted);
  ASSERT_GT(asSend, 0);
  EXPECT_EQ(ZRQSendHandleRelease(asSend), 0);
  EXPECT_EQ(ZRQRecvHandleRelease(adopted), 0);
  EXPECT_EQ(ZRQRecvClose(&q, 0), 0);
  EXPECT_EQ(ZRQRecvHandleAdopt(&q), kZRQErrNotOpen);
  EXPECT_EQ(ZRQSendHandleAdopt(nullptr), kZRQErrNotOpen);
}

TEST_F(ZRQueueTest, ReceiveTableHoldsSixtyFour) {
  std::vector<int> handles;
  int rc = 0;
  while ((rc = ZRQRecvHandleOpen(0x80, "many", 64, 2)) > 0) handles.push_back(rc);
  EXPECT_EQ(rc, kZRQErrFull);
  EXPECT_EQ(handles.size(), 64u);
  EXPECT_EQ(ZRQRecvHandleOpen(0x80, "bad", 64, 1), handles.empty() ? kZRQErrInvalid : kZRQErrFull);
  for (int h : handles) EXPECT_EQ(ZRQRecvHandleClose(h, 0), 0);
  EXPECT_EQ(ZRQRecvHandleOpen(0x80, "bad", 64, 1), kZRQErrInvalid);
}

TEST_F(ZRQueueTest, LockLeftByADeadProcessIsTakenOver) {
  const std::string name = path("q.zrq");
  ZRQueueContext q{};
  ASSERT_EQ(ZRQSendOpen(&q, 0, name.c_str(), 64, 4), 0);

  // A second process takes the queue's named mutex and dies holding it.
  Process holder({PELMORA_BINARY_DIR "/zrw_mutex_holder", name}, Process::Output::kPipe);
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.FirstLine(10s), "locked");
  holder.Kill();

  EXPECT_EQ(send(q, "after"), 5);
  EXPECT_EQ(receive(q).text(), "after");
  EXPECT_EQ(ZRQSendClose(&q, 0), 0);
}

class ZRQueueProcessTest : public ZRQueueTest, public ::testing::WithParamInterface<Storage> {};

INSTANTIATE_TEST_SUITE_P(Storages, ZRQueueProcessTest, ::testing::Values(Storage::kFile, Storage::kShared),
                         storageName);

TEST_P(ZRQueueProcessTest, RecordsCrossToAnotherProcessIntact) {
  // Files carry long records through overflow files; shared memory cuts them
  // to the data area (the pattern does the same).
  const int32_t flags = GetParam() == Storage::kFile ? kZRQOverflow | kZRQFreeAfterRead : 0xC0;
  const int32_t slotSize = 256;
  const int32_t slots = 8;
  const int records = 200;
  const int32_t maxLength = (flags & kZRQOverflow) != 0 ? 1 << 20 : slotSize - kZRQSlotHeaderSize;
  const std::string name = nameFor(GetParam());
  const std::string program = PELMORA_BINARY_DIR "/zrq_peer";
  const auto args = [&](const char* role) {
    return std::vector<std::string>{program, role, std::to_string(flags), name, std::to_string(slotSize),
                                    std::to_string(slots), std::to_string(records)};
  };

  // The other process writes while this one reads, through a ring far
  // smaller than the run, so both wait on each other many times.
  ZRQueueContext q{};
  ASSERT_EQ(ZRQRecvOpen(&q, flags, name.c_str(), slotSize, slots), 0);
  {
    Process writer(args("send"));
    ASSERT_TRUE(writer.started());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int i = 0; i < records && std::chrono::steady_clock::now() < deadline;) {
      const Received r = receive(q, 1 << 16);
      if (r.rc == kZRQErrEmpty) {
        ZRQRecvWait(&q, 100);
        continue;
      }
      ASSERT_EQ(r.data, zrqPatternRecord(i, maxLength)) << "record " << i << " rc " << r.rc;
      ++i;
    }
    EXPECT_EQ(writer.Wait(30s), 0);
  }
  EXPECT_EQ(receive(q).rc, kZRQErrEmpty);

  // And the other way round.
  {
    Process reader(args("recv"));
    ASSERT_TRUE(reader.started());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int i = 0; i < records && std::chrono::steady_clock::now() < deadline;) {
      const int rc = send(q, zrqPatternRecord(i, maxLength));
      if (rc == kZRQErrFull) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      ASSERT_GE(rc, 0);
      ++i;
    }
    EXPECT_EQ(reader.Wait(30s), 0);
  }
  EXPECT_EQ(ZRQRecvClose(&q, 0), 0);
  if (GetParam() == Storage::kFile) {
    // Every overflow file was deleted once read.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{fs::path(name).filename().string()});
  }
}

TEST_F(ZRQueueTest, LongSharedNameStillNamesOneQueue) {
  // Longer than a segment name may be: both openers still meet.
  const std::string name = "zrqtest\\" + std::to_string(::getpid()) + "\\" + dir_.filename().string() + "\\" +
                           std::string(220, 'n');
  ZRQueueContext a{}, b{};
  ASSERT_EQ(ZRQSendOpen(&a, 0xC0, name.c_str(), 64, 4), 0);
  ASSERT_EQ(ZRQRecvOpen(&b, 0xC0, name.c_str(), 64, 4), 0);
  ASSERT_EQ(send(a, "far"), 3);
  EXPECT_EQ(receive(b).text(), "far");
  EXPECT_EQ(ZRQSendClose(&a, 0), 0);
  EXPECT_EQ(ZRQRecvClose(&b, 0), 0);
}

namespace {

// The wake-up word that readers of a file or shared-memory queue sleep on:
// a one-page segment named after the device and inode of the queue's file
// (or of its own segment). Its top bit is set while a reader sleeps; the
// rest counts the writes that signalled.
// The storage segment of a shared-memory queue (a short name).
std::string storageSegmentOf(const std::string& name) {
  std::string mapped = std::string("ZRQ_") + name;
  for (char& c : mapped) {
    if (c == '\\' || c == '/') c = '_';
  }
  return "/dev/shm/" + mapped;
}

// The wake-up segment of the queue name opened with flags; empty while the
// queue's file or segment does not exist.
std::string wakeSegmentFor(const std::string& name, int32_t flags) {
  const std::string of = (flags & kZRQMemory) != 0 ? storageSegmentOf(name) : name;
  struct stat st {};
  if (::stat(of.c_str(), &st) != 0) return {};
  char segment[80];
  std::snprintf(segment, sizeof segment, "/dev/shm/ZRQW_%llx_%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return segment;
}

std::string wakeSegmentOf(const ZRQueueContext& q) { return wakeSegmentFor(q.name, q.openFlags); }

// The word's value, or nothing when the segment cannot be read.
std::optional<uint32_t> wakeWord(const std::string& segment) {
  const int fd = ::open(segment.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  uint8_t raw[4];
  const bool got = ::pread(fd, raw, 4, 0) == 4;
  ::close(fd);
  if (!got) return std::nullopt;
  uint32_t word;
  std::memcpy(&word, raw, 4);
  return word;
}

constexpr uint32_t kSleeping = 0x80000000u;

}  // namespace

TEST_P(ZRQueueProcessTest, ReaderInAnotherProcessSleepsUntilAWriteWakesIt) {
  const int32_t flags = flagsOf(GetParam());
  const int records = 5;
  const std::string name = nameFor(GetParam());
  ZRQueueContext q{};
  ASSERT_EQ(ZRQSendOpen(&q, flags, name.c_str(), 256, 8), 0);
  const std::string segment = wakeSegmentOf(q);
  ASSERT_TRUE(wakeWord(segment).has_value()) << segment;

  // The reader waits up to 20 s at a time: each record reaches it through
  // its wake-up, not through the end of a pause.
  Process reader({PELMORA_BINARY_DIR "/zrq_peer", "recv", std::to_string(flags), name, "256", "8",
                  std::to_string(records), "20000"});
  ASSERT_TRUE(reader.started());
  const int32_t maxLength = 256 - kZRQSlotHeaderSize;
  for (int i = 0; i < records; ++i) {
    // Wait for the reader (found by its pid) to go to sleep on the word.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<uint32_t> word;
    while ((word = wakeWord(segment)) && (*word & kSleeping) == 0 &&
           std::chrono::steady_clock::now() < deadline && ::kill(reader.pid(), 0) == 0) {
      std::this_thread::sleep_for(200us);
    }
    ASSERT_TRUE(word.has_value());
    ASSERT_NE(*word & kSleeping, 0u) << "record " << i << ": the reader never slept on the word";
    ASSERT_EQ(send(q, zrqPatternRecord(i, maxLength)), static_cast<int>(zrqPatternRecord(i, maxLength).size()));
    // The write counted itself on the word the reader sleeps on.
    const std::optional<uint32_t> after = wakeWord(segment);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after & ~kSleeping, ((*word & ~kSleeping) + 1) & ~kSleeping);
  }
  EXPECT_EQ(reader.Wait(30s), 0);
  EXPECT_EQ(ZRQSendClose(&q, 0), 0);
  EXPECT_FALSE(fs::exists(segment));  // removed by its last user
}

TEST_P(ZRQueueProcessTest, WhatAKilledProcessLeftGoesAtTheNextOpen) {
  // Two readers in processes of their own, each on a queue of its own and
  // asleep on its wake-up word (so done with its open); one is killed.
  const int32_t flags = flagsOf(GetParam());
  const std::string killedName = nameFor(GetParam());
  const std::string liveName = nameFor(GetParam());
  const auto reader = [&](const std::string& name) {
    return std::make_unique<Process>(std::vector<std::string>{PELMORA_BINARY_DIR "/zrq_peer", "recv",
                                                              std::to_string(flags), name, "64", "4", "1", "20000"});
  };
  const auto asleepOn = [&](Process& p, const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && ::kill(p.pid(), 0) == 0) {
      const std::optional<uint32_t> word = wakeWord(wakeSegmentFor(name, flags));
      if (word && (*word & kSleeping) != 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  auto killed = reader(killedName);
  auto live = reader(liveName);
  ASSERT_TRUE(killed->started() && live->started());
  ASSERT_TRUE(asleepOn(*killed, killedName));
  ASSERT_TRUE(asleepOn(*live, liveName));
  const std::string killedWake = wakeSegmentFor(killedName, flags);
  const std::string liveWake = wakeSegmentFor(liveName, flags);
  // The queue's named mutex lives in an object of its own.
  const auto mutexOf = [](std::string name) {
    for (char& c : name) {
      if (c == '\\' || c == '/') c = '.';
    }
    return "/dev/shm/" + std::string(ZRWResourceMutexPrefix()) + name;
  };
  std::vector<std::string> killedSegments{killedWake, mutexOf(killedName)};
  std::vector<std::string> liveSegments{liveWake, mutexOf(liveName)};
  if (GetParam() == Storage::kShared) {
    killedSegments.push_back(storageSegmentOf(killedName));
    liveSegments.push_back(storageSegmentOf(liveName));
  }
  killed->Kill(SIGKILL);
  ASSERT_FALSE(killed->Running());

  // The next open of any queue (here, or in another test's process) removes
  // what only the dead process held and leaves alone what the live one uses.
  ZRQueueContext other{};
  ASSERT_EQ(ZRQSendOpen(&other, flags, nameFor(GetParam()).c_str(), 64, 4), 0);
  for (const std::string& segment : killedSegments) EXPECT_FALSE(fs::exists(segment)) << segment;
  for (const std::string& segment : liveSegments) EXPECT_TRUE(fs::exists(segment)) << segment;
  EXPECT_EQ(ZRQSendClose(&other, 0), 0);

  // The live reader still meets its writer in the same queue.
  ZRQueueContext q{};
  ASSERT_EQ(ZRQSendOpen(&q, flags, liveName.c_str(), 64, 4), 0);
  const std::vector<uint8_t> record = zrqPatternRecord(0, 64 - kZRQSlotHeaderSize);
  ASSERT_EQ(send(q, record), static_cast<int>(record.size()));
  EXPECT_EQ(live->Wait(30s), 0);
  EXPECT_EQ(ZRQSendClose(&q, 0), 0);
}

TEST_P(ZRQueueProcessTest, WriterThatDoesNotSignalIsStillSeen) {
  // A writer whose signals reach another word (as a writer of an older
  // build sends none): the reader still finds the entry by looking at the
  // queue, long before its own wait would end.
  const std::string name = nameFor(GetParam());
  ZRQueueContext reader{};
  ASSERT_EQ(ZRQRecvOpen(&reader, flagsOf(GetParam()), name.c_str(), 64, 4), 0);
  const std::string segment = wakeSegmentOf(reader);
  ASSERT_EQ(::unlink(segment.c_str()), 0);
  ZRQueueContext writer{};
  ASSERT_EQ(ZRQSendOpen(&writer, flagsOf(GetParam()), name.c_str(), 64, 4), 0);

  std::atomic<bool> waiting{false};
  int waited = 1;
  std::chrono::steady_clock::duration took{};
  std::thread t([&] {
    waiting = true;
    const auto begin = std::chrono::steady_clock::now();
    waited = ZRQRecvWait(&reader, 120000);
    took = std::chrono::steady_clock::now() - begin;
  });
  while (!waiting) std::this_thread::yield();
  ASSERT_EQ(send(writer, "quiet"), 5);
  t.join();
  EXPECT_EQ(waited, 0);
  EXPECT_LT(took, 60s);
  EXPECT_EQ(receive(reader).text(), "quiet");
  EXPECT_EQ(ZRQSendClose(&writer, 0), 0);
  EXPECT_EQ(ZRQRecvClose(&reader, 0), 0);
}

TEST_P(ZRQueueStorageTest, TimedWaitOnAnEmptyQueueEndsNotBeforeItsTime) {
  ZRQueueContext q{};
  ASSERT_EQ(open(q), 0);
  for (const int32_t ms : {0, 1, 12, 35}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZRQRecvWait(&q, ms), kZRQErrEmpty) << ms;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(ms)) << ms;
    EXPECT_LT(took, std::chrono::milliseconds(ms) + 5s) << ms;
  }
  EXPECT_EQ(ZRQRecvClose(&q, 0), 0);
}

TEST_P(ZRQueueStorageTest, NoWakeUpIsLostAmongManyWritersAndReaders) {
  // Readers wait far longer than the test may take, so a lost wake-up shows
  // as entries that never arrive. Each thread has its own context (a view,
  // for private memory).
  constexpr int kWriters = 4;
  constexpr int kReaders = 3;
  constexpr int kEach = 400;
  const std::string name = nameFor(GetParam());
  const int32_t flags = flagsOf(GetParam());
  ZRQueueContext first{};
  ASSERT_EQ(ZRQSendOpen(&first, flags, name.c_str(), 64, 8), 0);
  const auto openView = [&](ZRQueueContext& c) {
    if (GetParam() == Storage::kPrivate) {
      c = first;
      return 0;
    }
    return ZRQSendOpen(&c, flags, name.c_str(), 64, 8);
  };
  std::vector<ZRQueueContext> views(kWriters + kReaders);
  for (ZRQueueContext& c : views) ASSERT_EQ(openView(c), 0);

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<std::vector<int>> seen(kWriters, std::vector<int>(kEach, 0));
  std::mutex seenLock;
  std::atomic<int> stopped{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      ZRQueueContext& c = views[kWriters + r];
      while (std::chrono::steady_clock::now() < deadline) {
        uint8_t buffer[8];
        const int rc = ZRQRecvRecord(&c, 0, buffer, sizeof buffer, nullptr);
        if (rc == kZRQErrEmpty) {
          ZRQRecvWait(&c, 120000);
          continue;
        }
        if (rc != 3) continue;
        if (buffer[0] == 0xFF) break;
        const std::lock_guard guard(seenLock);
        if (buffer[0] < kWriters && buffer[1] + 256 * buffer[2] < kEach) ++seen[buffer[0]][buffer[1] + 256 * buffer[2]];
      }
      ++stopped;
    });
  }
  // Entries are (writer, sequence): each must arrive exactly once.
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      ZRQueueContext& c = views[w];
      for (int i = 0; i < kEach && std::chrono::steady_clock::now() < deadline;) {
        const uint8_t entry[3] = {static_cast<uint8_t>(w), static_cast<uint8_t>(i % 256),
                                  static_cast<uint8_t>(i / 256)};
        if (ZRQSendRecord(&c, 0, entry, 3) == kZRQErrFull) {
          std::this_thread::yield();
          continue;
        }
        ++i;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  for (int r = 0; r < kReaders && std::chrono::steady_clock::now() < deadline;) {
    const uint8_t stop[3] = {0xFF, 0, 0};
    if (ZRQSendRecord(&first, 0, stop, 3) == kZRQErrFull) {
      std::this_thread::yield();
      continue;
    }
    ++r;
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[w][i], 1) << "writer " << w << " entry " << i;
  }
  if (GetParam() != Storage::kPrivate) {
    for (ZRQueueContext& c : views) EXPECT_EQ(ZRQSendClose(&c, 0), 0);
  }
  EXPECT_EQ(ZRQSendClose(&first, 0), 0);
}
