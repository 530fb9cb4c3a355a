/*
 * Checks a fixed-size table that hands out records under handles from 1 up to its size. Failures
 * come back as negative numbers: -28 when the table is full, -9 for a handle out of range or not
 * in use, -16 for a requested slot already taken and -12 when no record can be allocated. Small
 * tables make the full state easy to reach, and one larger table is filled from several threads at
 * once.
 */
#include "ZRWHandleTable.h"
#include "ZRWLib.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <new>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Item {
  int value;
  char name[16];
};

// A record that can never be allocated.
struct Unallocatable {
  int value;
  // Because this form is noexcept, a null result makes the new expression itself yield null
  // without constructing a record.
  static void* operator new(std::size_t, const std::nothrow_t&) noexcept { return nullptr; }
  static void operator delete(void*) noexcept {}
};

// Sets the library's multithread setting for one scope. The old value is read with -1 in the
// initializer, before the body overwrites it, and the destructor puts it back.
class MultiThreadSwitch {
 public:
  explicit MultiThreadSwitch(int value) : saved_(ZRWLibMultiThread(-1)) { ZRWLibMultiThread(value); }
  ~MultiThreadSwitch() { ZRWLibMultiThread(saved_); }

 private:
  int saved_;
};

}  // namespace

TEST(ZRWHandleTable, SlotsOneToNFullAndBadHandles) {
  ZRWHandleTable<Item, 4> table;
  for (int want = 1; want <= 4; ++want) EXPECT_EQ(table.Allocate(), want);
  EXPECT_EQ(table.Allocate(), -28);
  for (const int bad : {0, -3, 5}) {
    EXPECT_EQ(table.Check(bad), -9);
    EXPECT_EQ(table.Find(bad), nullptr);
    EXPECT_EQ(table.Call(bad, [](Item&) { return 0; }), -9);
    EXPECT_EQ(table.Close(bad, [](Item&) { return 0; }), -9);
    EXPECT_EQ(table.Free(bad), -9);
  }
  // Records start zero-filled.
  const Item* item = table.Find(2);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->value, 0);
  EXPECT_EQ(item->name[0], '\0');

  // The record is still zero-filled, so the callback gives 0 + 5. Close passes that on and frees
  // the slot even though the result is not 0.
  EXPECT_EQ(table.Close(3, [](Item& i) { return i.value + 5; }), 5);
  EXPECT_EQ(table.Check(3), -9);
  EXPECT_EQ(table.Allocate(), 3);
  for (int h = 1; h <= 4; ++h) EXPECT_EQ(table.Free(h), 0);
}

TEST(ZRWHandleTable, FailedOpenLeavesTheSlotFree) {
  ZRWHandleTable<Item, 3> table;
  EXPECT_EQ(table.Open([](Item& i) {
              i.value = 9;
              return 0;
            }),
            1);
  // The callback's failure is returned as it is, and slot 2 is free again for the next successful
  // open.
  EXPECT_EQ(table.Open([](Item&) { return -2; }), -2);
  EXPECT_EQ(table.Check(2), -9);
  EXPECT_EQ(table.Call(1, [](Item& i) { return i.value; }), 9);
  EXPECT_EQ(table.Open([](Item&) { return 0; }), 2);
  table.Free(1);
  table.Free(2);
}

TEST(ZRWHandleTable, NoMemoryKeepsTheSlotFree) {
  ZRWHandleTable<Unallocatable, 2> table;
  EXPECT_EQ(table.Allocate(), -12);
  EXPECT_EQ(table.Open([](Unallocatable&) { return 0; }), -12);
  EXPECT_EQ(table.Check(1), -9);
}

TEST(ZRWHandleTable, ConcurrentAllocationsGetDistinctHandles) {
  for (const int multithread : {1, 0}) {
    const MultiThreadSwitch setting(multithread);
    ZRWHandleTable<Item, 256> table;
    std::vector<std::vector<int>> got(8);
    std::vector<std::thread> threads;
    // Eight threads ask 40 times each, 320 requests for 256 slots, so 64 must be refused. Each
    // thread appends only to its own vector, and got keeps its size while they run.
    for (std::size_t t = 0; t < got.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) got[t].push_back(table.Allocate());
      });
    }
    for (auto& th : threads) th.join();
    std::multiset<int> all;
    int full = 0;
    for (const auto& g : got) {
      for (const int h : g) {
        if (h == -28) ++full;
        else all.insert(h);
      }
    }
    EXPECT_EQ(all.size(), 256u) << multithread;
    EXPECT_EQ(full, 8 * 40 - 256) << multithread;
    // The multiset kept duplicates, so an equal size here means that no handle was given out
    // twice.
    EXPECT_EQ(std::set<int>(all.begin(), all.end()).size(), 256u) << multithread;
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), 256);
    for (int h = 1; h <= 256; ++h) table.Free(h);
  }
}

TEST(ZRWHandleTable, RequestedSlotAndHighestFreeSlot) {
  ZRWHandleTable<Item, 4> table;
  // Slot 4 goes first and slot 2 by request, so the later searches from the top find 3 and then 1.
  EXPECT_EQ(table.AllocateHighest(), 4);
  EXPECT_EQ(table.AllocateAt(2), 2);
  EXPECT_EQ(table.AllocateAt(2), -16);
  EXPECT_EQ(table.AllocateAt(0), -9);
  EXPECT_EQ(table.AllocateAt(5), -9);
  EXPECT_EQ(table.AllocateHighest(), 3);
  EXPECT_EQ(table.AllocateHighest(), 1);
  EXPECT_EQ(table.AllocateHighest(), -28);
  EXPECT_EQ(table.Free(3), 0);
  EXPECT_EQ(table.Allocate(), 3);
  for (int h = 1; h <= 4; ++h) EXPECT_EQ(table.Free(h), 0);
}
