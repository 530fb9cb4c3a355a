/*
 * Exercises a named mutex shared between processes and threads, from open through lock, unlock and
 * close to the removal of leftover objects. A caller-owned ZRWMutexRecord, or a small integer
 * handle in the handle forms, carries the state between calls, and a record must be open before it
 * can be locked. Contention comes from two sources: a Holder child process that can be killed
 * while it owns the mutex, and onOtherThread, which runs one call on a second thread. Names come
 * from uniqueName, so that tests sharing the machine's /dev/shm do not meet each other's objects.
 */
#include "ZRWResource.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "ChildProcess.h"
#include "OtherThread.h"

namespace {

namespace fs = std::filesystem;

// A name no other test (or test run) uses.
std::string uniqueName(const char* what) {
  // Atomic, so two threads asking at once still get different numbers; the process id in the name
  // separates test processes that run side by side.
  static std::atomic<int> counter{0};
  return std::string("zrwtest\\") + std::to_string(::getpid()) + "\\" + what + "\\" +
         std::to_string(counter++);
}

using pelmora_test::onOtherThread;

// The holder program, running as a second process; FirstLine waits at most
// 10 seconds.
class Holder : public pelmora_test::ChildProcess {
 public:
  // The optional third argument "create" makes the child create the mutex itself; without it the
  // mutex must exist before the child starts. Output is piped because FirstLine reads the child's
  // report from there.
  Holder(const std::string& name, bool create)
      : ChildProcess(create ? std::vector<std::string>{kProgram, name, "create"}
                            : std::vector<std::string>{kProgram, name},
                     Output::kPipe) {}
  // Tests wait for the line "locked" before they contend for the mutex; without that wait they
  // could take it before the child does.
  std::string FirstLine() { return ChildProcess::FirstLine(std::chrono::seconds(10)); }

 private:
  static constexpr const char* kProgram = PELMORA_BINARY_DIR "/zrw_mutex_holder";
};

}  // namespace

// Covers the parent as creator: the child opens an existing mutex, owns it, and is killed without
// unlocking.
TEST(ZRWResource, HeldByAnotherProcessThenTakenOverWhenItDies) {
  const std::string name = uniqueName("held");
  ZRWMutexRecord mutex{};
  ASSERT_EQ(ZRWResourceOpen(&mutex, kZRWResourceCreate, name.c_str()), 0);
  EXPECT_EQ(mutex.open, 1u);

  Holder holder(name, false);  // opens the mutex this process created
  ASSERT_EQ(holder.FirstLine(), "locked");

  // A steady clock is used because a change of the system time during the wait would falsify the
  // measured span.
  const auto start = std::chrono::steady_clock::now();
  const int timed = ZRWResourceLock(&mutex, 0, 50);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(timed, 0);
  // The bound is 40 ms for a 50 ms timeout, which leaves 10 ms for clock rounding. It proves that
  // the call really waited instead of failing at once.
  EXPECT_GE(waited, std::chrono::milliseconds(40));
  EXPECT_LT(ZRWResourceLock(&mutex, kZRWResourceTry, 0), 0);

  holder.Kill();
  // The owner died holding it: the waiter takes it over.
  EXPECT_EQ(ZRWResourceLock(&mutex, 0, 5000), 0);
  // A mutex taken over from a dead owner must be fully usable again, so it goes through a second
  // lock and unlock round before it is closed.
  EXPECT_EQ(ZRWResourceUnlock(&mutex, 0), 0);
  EXPECT_EQ(ZRWResourceLock(&mutex, kZRWResourceTry, 0), 0);
  EXPECT_EQ(ZRWResourceUnlock(&mutex, 0), 0);
  EXPECT_EQ(ZRWResourceClose(&mutex, 0), 0);
  EXPECT_EQ(mutex.open, 0u);
}

TEST(ZRWResource, CreatedBySecondProcessAndLeftForUs) {
  // The only holder of the object dies while owning it; the object stays as
  // long as we have it open, and its mutex is taken over.
  const std::string name = uniqueName("child-created");
  Holder holder(name, true);
  ASSERT_EQ(holder.FirstLine(), "locked");
  ZRWMutexRecord mutex{};
  // Opened without the create flag, so success shows that the child's object was there. This open
  // must come before the kill, as it is what keeps the object in existence.
  ASSERT_EQ(ZRWResourceOpen(&mutex, 0, name.c_str()), 0);
  EXPECT_LT(ZRWResourceLock(&mutex, kZRWResourceTry, 0), 0);
  holder.Kill();
  EXPECT_EQ(ZRWResourceLock(&mutex, 0, 0), 0);
  EXPECT_EQ(ZRWResourceUnlock(&mutex, 0), 0);
  EXPECT_EQ(ZRWResourceClose(&mutex, 0), 0);
}

TEST(ZRWResource, ObjectsLeftByAKilledProcessAreRemovedAndOthersKept) {
  // One holder is killed; another stays alive; this process has a third
  // mutex open. Only the killed one's object is nobody's.
  const std::string killedName = uniqueName("left");
  const std::string liveName = uniqueName("live");
  const std::string ownName = uniqueName("own");
  // Builds the path of the object behind a name: the prefix, then the name with each backslash
  // turned into a dot. For example zrwtest\12\left\0 ends in zrwtest.12.left.0. The parameter is
  // taken by value because the loop edits it.
  const auto objectOf = [](std::string name) {
    for (char& c : name) {
      if (c == '\\') c = '.';
    }
    return "/dev/shm/" + std::string(ZRWResourceMutexPrefix()) + name;
  };
  Holder killed(killedName, true);
  Holder live(liveName, true);
  ASSERT_EQ(killed.FirstLine(), "locked");
  ASSERT_EQ(live.FirstLine(), "locked");
  ZRWMutexRecord own{};
  ASSERT_EQ(ZRWResourceOpen(&own, kZRWResourceCreate, ownName.c_str()), 0);
  killed.Kill(SIGKILL);
  // The sweep may run only once the process is really gone; while it lives, its object still
  // counts as used.
  ASSERT_FALSE(killed.Running());

  // (Another test's process may clear it first: every queue open does.)
  const std::string prefix = std::string(ZRWResourceMutexPrefix()) + "zrwtest." + std::to_string(::getpid()) + ".";
  // The prefix includes this process id, so the sweep is limited to objects named by this test run
  // and leaves those of parallel runs alone.
  const char* const prefixes[] = {prefix.c_str()};
  // At most 1, not exactly 1, because another process may have removed the object already. The
  // checks on the paths below decide whether the right one went.
  EXPECT_LE(ZRWResourceRemoveUnused(prefixes, 1), 1);
  EXPECT_FALSE(fs::exists(objectOf(killedName)));
  EXPECT_TRUE(fs::exists(objectOf(liveName)));
  EXPECT_TRUE(fs::exists(objectOf(ownName)));
  // A second sweep finds nothing, since the two objects that remain are both in use; an empty
  // prefix list removes nothing either.
  EXPECT_EQ(ZRWResourceRemoveUnused(prefixes, 1), 0);
  EXPECT_EQ(ZRWResourceRemoveUnused(nullptr, 0), 0);

  // The live holder's mutex is still the one it holds.
  ZRWMutexRecord other{};
  // Had the sweep removed or replaced the live object, this open without create would fail or the
  // try-lock after it would succeed.
  ASSERT_EQ(ZRWResourceOpen(&other, 0, liveName.c_str()), 0);
  EXPECT_LT(ZRWResourceLock(&other, kZRWResourceTry, 0), 0);
  EXPECT_EQ(ZRWResourceClose(&other, 0), 0);
  live.Kill(SIGKILL);
  EXPECT_EQ(ZRWResourceClose(&own, 0), 0);
  // The count is not checked, because another process may get there first; only the missing path
  // matters.
  ZRWResourceRemoveUnused(prefixes, 1);  // the live one's, now left too
  EXPECT_FALSE(fs::exists(objectOf(liveName)));
}

TEST(ZRWResource, OpenWithoutCreateNeedsAnExistingMutex) {
  const std::string name = uniqueName("missing");
  ZRWMutexRecord mutex{};
  // A failed open leaves the record closed, with open still 0, so the same record can be used
  // again further down.
  EXPECT_EQ(ZRWResourceOpen(&mutex, 0, name.c_str()), -1);
  EXPECT_EQ(mutex.open, 0u);
  // An empty or null name is refused even with the create flag.
  EXPECT_EQ(ZRWResourceOpen(&mutex, kZRWResourceCreate, ""), -1);
  EXPECT_EQ(ZRWResourceOpen(&mutex, kZRWResourceCreate, nullptr), -1);

  ZRWMutexRecord creator{};
  ASSERT_EQ(ZRWResourceOpen(&creator, kZRWResourceCreate, name.c_str()), 0);
  // The same open that failed above now succeeds, the only difference being that a creator holds
  // the mutex open.
  EXPECT_EQ(ZRWResourceOpen(&mutex, 0, name.c_str()), 0);
  EXPECT_EQ(ZRWResourceClose(&mutex, 0), 0);
  EXPECT_EQ(ZRWResourceClose(&creator, 0), 0);
  // Gone with its last user.
  EXPECT_EQ(ZRWResourceOpen(&mutex, 0, name.c_str()), -1);
}

TEST(ZRWResource, SeparatorsAndNumbersNameTheSameMutex) {
  const std::string base = uniqueName("names");
  std::string dots = base;
  std::string slashes = base;
  // The three spellings differ only in their separator, backslash, dot or slash, and must lead to
  // one mutex.
  for (char& c : dots) c = c == '\\' ? '.' : c;
  for (char& c : slashes) c = c == '\\' ? '/' : c;

  ZRWMutexRecord a{}, b{}, c{};
  ASSERT_EQ(ZRWResourceOpen(&a, kZRWResourceCreate, base.c_str()), 0);
  ASSERT_EQ(ZRWResourceOpen(&b, 0, dots.c_str()), 0);
  ASSERT_EQ(ZRWResourceOpen(&c, 0, slashes.c_str()), 0);
  ASSERT_EQ(ZRWResourceLock(&a, 0, 0), 0);
  // The competing calls run on another thread because the mutex is recursive: on the owner's own
  // thread they would succeed. The try form reports -16 and the timed wait that runs out reports
  // -138, so callers can tell the two apart.
  EXPECT_EQ(onOtherThread([&] { return ZRWResourceLock(&b, kZRWResourceTry, 0); }), -16);
  EXPECT_EQ(onOtherThread([&] { return ZRWResourceLock(&c, 0, 20); }), -138);
  EXPECT_EQ(ZRWResourceUnlock(&a, 0), 0);
  for (ZRWMutexRecord* m : {&a, &b, &c}) EXPECT_EQ(ZRWResourceClose(m, 0), 0);

  const int32_t number = static_cast<int32_t>(::getpid());
  char numbered[32];
  // The numbered form equals the name ZRW followed by the number padded with zeros to ten digits:
  // 1234 gives ZRW0000001234.
  std::snprintf(numbered, sizeof numbered, "ZRW%010d", number);
  ASSERT_EQ(ZRWResourceOpenNumbered(&a, kZRWResourceCreate, number), 0);
  ASSERT_EQ(ZRWResourceOpen(&b, 0, numbered), 0);
  ASSERT_EQ(ZRWResourceLock(&b, 0, 0), 0);
  EXPECT_EQ(onOtherThread([&] { return ZRWResourceLock(&a, kZRWResourceTry, 0); }), -16);
  EXPECT_EQ(ZRWResourceUnlock(&b, 0), 0);
  EXPECT_EQ(ZRWResourceClose(&a, 0), 0);
  EXPECT_EQ(ZRWResourceClose(&b, 0), 0);
}

TEST(ZRWResource, LongNames) {
  // Only the first 260 bytes count; names too long for the system still work.
  const std::string head = uniqueName("long");
  // Pads to exactly 250 bytes; head must be shorter than that, or the unsigned subtraction would
  // wrap to a huge length.
  const std::string name250 = head + std::string(250 - head.size(), 'x');
  const std::string name260 = head + std::string(260 - head.size(), 'y');
  ZRWMutexRecord a{}, b{};
  ASSERT_EQ(ZRWResourceOpen(&a, kZRWResourceCreate, name250.c_str()), 0);
  EXPECT_EQ(ZRWResourceOpen(&b, 0, name250.c_str()), 0);
  EXPECT_EQ(ZRWResourceClose(&b, 0), 0);
  EXPECT_EQ(ZRWResourceClose(&a, 0), 0);

  // Both names are cut after byte 260, which drops "first" and "second", so the open without
  // create finds the mutex just made.
  ASSERT_EQ(ZRWResourceOpen(&a, kZRWResourceCreate, (name260 + "first").c_str()), 0);
  EXPECT_EQ(ZRWResourceOpen(&b, 0, (name260 + "second").c_str()), 0);
  EXPECT_EQ(ZRWResourceClose(&b, 0), 0);
  EXPECT_EQ(ZRWResourceClose(&a, 0), 0);
}

TEST(ZRWResource, SharedMemoryIsPrivateToTheUser) {
  // The token has no separator in it, so it shows up unchanged inside the object's file name and
  // can be searched for.
  const std::string token = "modecheck" + std::to_string(::getpid());
  ZRWMutexRecord mutex{};
  ASSERT_EQ(ZRWResourceOpen(&mutex, kZRWResourceCreate, token.c_str()), 0);
  int found = 0;
  if (DIR* dir = ::opendir("/dev/shm")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strstr(entry->d_name, token.c_str()) == nullptr) continue;
      struct stat st {};
      ASSERT_EQ(::stat((std::string("/dev/shm/") + entry->d_name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_uid, ::geteuid());
      ++found;
    }
    ::closedir(dir);
  }
  // One mutex makes one object; a count of 0 would mean that the mode and owner checks in the loop
  // never ran.
  EXPECT_EQ(found, 1);
  EXPECT_EQ(ZRWResourceClose(&mutex, 0), 0);
}

TEST(ZRWResource, OwnershipBelongsToAThread) {
  const std::string name = uniqueName("owner");
  ZRWMutexRecord mutex{};
  ASSERT_EQ(ZRWResourceOpen(&mutex, kZRWResourceCreate, name.c_str()), 0);
  // Recursive for the owner thread.
  ASSERT_EQ(ZRWResourceLock(&mutex, 0, 0), 0);
  // Two locks need two unlocks. After the first unlock the other thread's try must still fail, and
  // only the second unlock frees the mutex.
  ASSERT_EQ(ZRWResourceLock(&mutex, kZRWResourceTry, 0), 0);
  // An unlock by a thread that does not own the mutex is refused and changes nothing for the
  // owner.
  EXPECT_EQ(onOtherThread([&] { return ZRWResourceUnlock(&mutex, 0); }), -1);
  EXPECT_EQ(ZRWResourceUnlock(&mutex, 0), 0);
  EXPECT_LT(onOtherThread([&] { return ZRWResourceLock(&mutex, kZRWResourceTry, 0); }), 0);
  EXPECT_EQ(ZRWResourceUnlock(&mutex, 0), 0);

  // A thread that ends while owning it leaves it to the next taker.
  EXPECT_EQ(onOtherThread([&] { return ZRWResourceLock(&mutex, 0, 0); }), 0);
  // The thread is over but the process lives on, so takeover must work for a dead thread just as
  // for a dead process.
  EXPECT_EQ(ZRWResourceLock(&mutex, 0, 1000), 0);
  EXPECT_EQ(ZRWResourceUnlock(&mutex, 0), 0);

  // Closing a record gives back what the closing thread owns through it.
  ZRWMutexRecord other{};
  ASSERT_EQ(ZRWResourceOpen(&other, 0, name.c_str()), 0);
  // The thread locks twice and never unlocks, so the close has to undo both levels; the try-lock
  // after it would otherwise fail.
  EXPECT_EQ(onOtherThread([&] {
              ZRWResourceLock(&other, 0, 0);
              ZRWResourceLock(&other, 0, 0);
              return ZRWResourceClose(&other, 0);
            }),
            0);
  EXPECT_EQ(ZRWResourceLock(&mutex, kZRWResourceTry, 0), 0);
  EXPECT_EQ(ZRWResourceUnlock(&mutex, 0), 0);
  EXPECT_EQ(ZRWResourceClose(&mutex, 0), 0);
}

TEST(ZRWResource, ClosedRecordsFailWithMinus9) {
  // A zeroed record counts as closed, so close, lock and unlock all answer -9, as does a null
  // record.
  ZRWMutexRecord mutex{};
  EXPECT_EQ(ZRWResourceClose(&mutex, 0), -9);
  EXPECT_EQ(ZRWResourceLock(&mutex, 0, 0), -9);
  EXPECT_EQ(ZRWResourceUnlock(&mutex, 0), -9);
  EXPECT_EQ(ZRWResourceClose(nullptr, 0), -9);

  // Opening a record that is open closes the old mutex first.
  const std::string first = uniqueName("first");
  const std::string second = uniqueName("second");
  ASSERT_EQ(ZRWResourceOpen(&mutex, kZRWResourceCreate, first.c_str()), 0);
  ASSERT_EQ(ZRWResourceOpen(&mutex, kZRWResourceCreate, second.c_str()), 0);
  ZRWMutexRecord probe{};
  // The record was the first mutex's only user, so once it moved on to the second name, the first
  // no longer exists.
  EXPECT_EQ(ZRWResourceOpen(&probe, 0, first.c_str()), -1);
  EXPECT_EQ(ZRWResourceClose(&mutex, 0), 0);
}

TEST(ZRWResource, HandleForms) {
  const std::string name = uniqueName("handles");
  EXPECT_EQ(ZRWResourceHandleOpen(0, name.c_str()), -1);
  const int h = ZRWResourceHandleOpen(kZRWResourceCreate, name.c_str());
  ASSERT_EQ(h, 1);  // the failed open left slot 1 free
  // Adding 7 keeps this number apart from the plain process id that the numbered open in
  // SeparatorsAndNumbersNameTheSameMutex uses.
  const int32_t number = static_cast<int32_t>(::getpid()) + 7;
  const int n = ZRWResourceHandleOpenNumbered(kZRWResourceCreate, number);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(ZRWResourceHandleLock(h, 0, 0), 0);
  EXPECT_EQ(onOtherThread([&] { return ZRWResourceHandleLock(h, 0, 10); }), -138);
  EXPECT_EQ(ZRWResourceHandleUnlock(h, 0), 0);
  // None of these values was handed out here: the open handles are 1 and 2.
  for (const int bad : {0, 3, 257, -1}) {
    EXPECT_EQ(ZRWResourceHandleLock(bad, 0, 0), -9);
    EXPECT_EQ(ZRWResourceHandleUnlock(bad, 0), -9);
    EXPECT_EQ(ZRWResourceHandleClose(bad, 0), -9);
  }
  EXPECT_EQ(ZRWResourceHandleClose(h, 0), 0);
  EXPECT_EQ(ZRWResourceHandleClose(n, 0), 0);
  // A closed handle must stop working, just like a closed record.
  EXPECT_EQ(ZRWResourceHandleLock(h, 0, 0), -9);
}
