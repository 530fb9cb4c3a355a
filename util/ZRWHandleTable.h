// Handle tables: the convention of every module that offers its records
// through small integer handles.
//
// A table holds N slots, handles 1 to N (0 is never a handle); each slot is
// empty or owns one record, allocated value-initialised (zero-filled for plain
// records) and freed by the table. Only the allocation of a slot runs under
// the table's lock, a ZRWLockRecord made on the first allocation with the
// multithread switch on and taken only while the switch is on. A caller must
// not use a handle in one thread while another thread closes it.
//
// Results: a handle, or -28 table full, -12 no memory, -9 bad handle (-16
// slot taken, for AllocateAt).
//
//   constinit ZRWHandleTable<ZRWDirList, 256> g_dirs;     // namespace scope
//   int ZRWDirOpenByHandle(...) {
//     return g_dirs.Open([&](ZRWDirList& d) { return ZRWDirOpen(&d, ...); });
//   }
//   int ZRWDirReadByHandle(int h, ...) {
//     return g_dirs.Call(h, [&](ZRWDirList& d) { return ZRWDirRead(&d, ...); });
//   }
//   int ZRWDirCloseByHandle(int h) {
//     return g_dirs.Close(h, [](ZRWDirList& d) { return ZRWDirClose(&d); });
//   }
#pragma once

#include "ZRWLib.h"
#include "ZRWThread.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

constexpr int kZRWHandleBad = -9;
constexpr int kZRWHandleNoMemory = -12;
constexpr int kZRWHandleBusy = -16;
constexpr int kZRWHandleFull = -28;

template <typename Record, int N>
class ZRWHandleTable {
  static_assert(N > 0, "a handle table needs at least one slot");

 public:
  static constexpr int kSize = N;

  constexpr ZRWHandleTable() = default;
  ZRWHandleTable(const ZRWHandleTable&) = delete;
  ZRWHandleTable& operator=(const ZRWHandleTable&) = delete;
  // Records still open at the end of the process are left to it: a table
  // lives at namespace scope, and threads may still use its records while
  // static objects are destroyed.
  ~ZRWHandleTable() = default;

  // Takes the first free slot from 1 upwards and gives it a fresh record.
  // The handle, -28 when every slot is taken, -12 when the record cannot be
  // allocated (the slot stays free).
  int Allocate() {
    return Locked([this] {
      for (int handle = 1; handle <= N; ++handle) {
        const int result = ClaimSlot(handle);
        if (result != kZRWHandleBusy) return result;
      }
      return kZRWHandleFull;
    });
  }

  // Modules with an allocation rule of their own: takes exactly the slot
  // asked for (-9 when it is not 1 to N, -16 when it is taken), or the
  // highest free slot searching from N down (-28 when none is free). Both
  // run under the table lock as Allocate does; -12 as there.
  int AllocateAt(int handle) {
    if (handle < 1 || handle > N) return kZRWHandleBad;
    return Locked([this, handle] { return ClaimSlot(handle); });
  }
  int AllocateHighest() {
    return Locked([this] {
      for (int handle = N; handle >= 1; --handle) {
        const int result = ClaimSlot(handle);
        if (result != kZRWHandleBusy) return result;
      }
      return kZRWHandleFull;
    });
  }

  // The record of a handle, or null when the handle is not 1 to N or its
  // slot is empty.
  Record* Find(int handle) const {
    if (handle < 1 || handle > N) return nullptr;
    return slots_[static_cast<std::size_t>(handle)].load(std::memory_order_acquire);
  }

  // 0 when the handle names a record, else -9.
  int Check(int handle) const { return Find(handle) != nullptr ? 0 : kZRWHandleBad; }

  // Frees the record and clears the slot. 0, or -9 for a bad handle.
  int Free(int handle) {
    if (handle < 1 || handle > N) return kZRWHandleBad;
    Record* record = slots_[static_cast<std::size_t>(handle)].exchange(nullptr, std::memory_order_acq_rel);
    if (record == nullptr) return kZRWHandleBad;
    delete record;
    return 0;
  }

  // Allocates a slot and runs open(Record&) on its record. A negative result
  // of open frees the slot again and is returned; otherwise the handle.
  template <typename OpenOp>
  int Open(OpenOp&& open) {
    const int handle = Allocate();
    if (handle < 0) return handle;
    const int result = open(*Find(handle));
    if (result < 0) {
      Free(handle);
      return result;
    }
    return handle;
  }

  // Runs operation(Record&) on the handle's record: -9 for a bad handle,
  // else the operation's result.
  template <typename Operation>
  int Call(int handle, Operation&& operation) {
    Record* record = Find(handle);
    if (record == nullptr) return kZRWHandleBad;
    return operation(*record);
  }

  // Runs close(Record&), then frees the record and clears the slot: -9 for a
  // bad handle, else the close's result.
  template <typename CloseOp>
  int Close(int handle, CloseOp&& close) {
    Record* record = Find(handle);
    if (record == nullptr) return kZRWHandleBad;
    const int result = close(*record);
    Free(handle);
    return result;
  }

 private:
  template <typename Claimer>
  int Locked(Claimer&& claim) {
    const bool locked = ZRWLibMultiThread(-1) == 1;
    if (locked) {
      std::call_once(lockMade_, [this] { ZRWThreadLockInit(&lock_, 0); });
      ZRWThreadLock(&lock_, 0);
    }
    const int result = claim();
    if (locked) ZRWThreadUnlock(&lock_, 0);
    return result;
  }

  // Gives the slot a fresh record: the handle, -16 when it is taken, -12.
  int ClaimSlot(int handle) {
    auto& slot = slots_[static_cast<std::size_t>(handle)];
    if (slot.load(std::memory_order_acquire) != nullptr) return kZRWHandleBusy;
    Record* record = new (std::nothrow) Record();
    if (record == nullptr) return kZRWHandleNoMemory;
    Record* expected = nullptr;
    // The table lock makes this certain while the multithread switch is
    // on; with it off a racing caller loses the slot instead of sharing it.
    if (slot.compare_exchange_strong(expected, record, std::memory_order_acq_rel)) return handle;
    delete record;
    return kZRWHandleBusy;
  }

  std::array<std::atomic<Record*>, static_cast<std::size_t>(N) + 1> slots_{};
  ZRWLockRecord lock_{};
  std::once_flag lockMade_;
};
