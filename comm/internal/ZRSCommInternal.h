// Shared inside the interface module (ZRSComm*.cpp): the block tests, the
// user trace, the controllers started by an open, the call table and the
// waits. Not part of the library's public headers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ZRSComm.h"
#include "ZRSCommPrivate.h"
#include "ZRWByte.h"

namespace zrs_comm {

constexpr const char* kSource = "ZRSComm.cpp";

constexpr int32_t kCloseWaitMs = 10000;     // the close's wait for the controller
constexpr int32_t kThreadGraceMs = 1000;    // ... and for its thread after the reply
constexpr int32_t kOpenSettleMs = 500;      // the open's pause for the controller to start
constexpr int32_t kResultSlotSize = 64;     // slot size of queue c
constexpr int32_t kFlagPollMs = 10;         // longest pause while waiting for a flag
constexpr int32_t kCloseRequestRetryMs = 2; // pause before a close request meets a full queue again
using namespace zrs_bits;
constexpr int32_t kStatusLineMax = 224;

using zrs_field::load;
using zrs_field::store;
bool isOpen(const ControlBlock* acb);
bool isHsms(const ControlBlock* acb);
bool severalSessions(const ControlBlock* acb);
// The controller writes the states into the block itself (model 2 with the
// mirror bit, HSMS only): the interface's setters then leave them alone.
bool mirrored(const ControlBlock* acb);
int32_t sideOf(const ControlBlock* acb);
int32_t firstId(const ControlBlock* acb);
int32_t deviceCount(const ControlBlock* acb);
void step0(ControlBlock* acb, int32_t step);
void step1(ControlBlock* acb, int32_t step);
void step2(ControlBlock* acb, int32_t step);
ZRQueueContext* queueR(ControlBlock* acb);
ZRQueueContext* queueS(ControlBlock* acb);
ZRQueueContext* queueC(ControlBlock* acb);
int64_t nowMs();
// The tick ms milliseconds from now. The tick counts whole milliseconds and a
// call starts somewhere inside one, so the deadline lies one tick further
// on: a wait until it never ends before ms have passed.
int64_t deadlineIn(int64_t ms);


// ---------------------------------------------------------------------------
// The user trace ('u', kept in trcp on this side).
bool traced(const ControlBlock* acb, int32_t level);
void ut(ControlBlock* acb, int32_t level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void ut(ControlBlock* acb, int32_t level, const char* tag, const char* format, ...);
// One event line in the form of the communication trace: the event, and the
// message it concerns or the failure.
void traceEvent(ControlBlock* acb, int32_t level, const char* tag, uint32_t kind, const SecsHeader* header, int32_t n);
uint32_t sendEventKind(int32_t code);

// ---------------------------------------------------------------------------
// Versions and banners.

struct Texts {
  ZRSLibVersionRecord version{};
  int32_t bits = 0;
  char header[128] = {};
  char banner[kZRSIdLineSize] = {};
};

Texts texts();
const char* blankLines(const ControlBlock* acb);

// ---------------------------------------------------------------------------
// Buffers of a call: a call uses one buffer of the calling thread, kept from
// call to call and grown to the largest record the thread has needed (a
// receive asks for XMSGSIZE, so a thread that receives from a block with a
// large XMSGSIZE keeps that much address space; only the pages its records
// reached are in memory). A call made while the thread's buffer is in use
// (from inside a callback of the call that holds it) gets an allocation of
// its own.

class CallBuffer {
 public:
  CallBuffer() = default;
  ~CallBuffer() {
    if (kept_ != nullptr) kept_->busy = false;
  }
  CallBuffer(const CallBuffer&) = delete;
  CallBuffer& operator=(const CallBuffer&) = delete;

  // Makes size bytes available; false when that is not possible.
  bool reserve(int64_t size) {
    if (size <= 0) size = 1;
    thread_local Kept kept;
    if (kept_ == nullptr && !kept.busy) {
      kept_ = &kept;
      kept.busy = true;
    }
    if (kept_ != nullptr) {
      if (kept_->size < size) {
        kept_->data.reset();
        kept_->size = 0;
        kept_->data.reset(new (std::nothrow) uint8_t[static_cast<std::size_t>(size)]);
        if (kept_->data == nullptr) return false;
        kept_->size = size;
      }
      data_ = kept_->data.get();
      return true;
    }
    large_.reset(new (std::nothrow) uint8_t[static_cast<std::size_t>(size)]);
    data_ = large_.get();
    return data_ != nullptr;
  }
  uint8_t* data() const { return data_; }

 private:
  struct Kept {
    std::unique_ptr<uint8_t[]> data;
    int64_t size = 0;
    bool busy = false;
  };
  Kept* kept_ = nullptr;
  uint8_t* data_ = nullptr;
  std::unique_ptr<uint8_t[]> large_;
};

// ---------------------------------------------------------------------------
// Controllers started by an open.
//
// A controller thread of this process works on the block's queues and
// writes states into the block until it ends, so the close must see its end
// before it may free anything. Each started controller is noted here, by
// block, until a close has seen it end.

struct ControllerRun {
  bool thread = false;  // model 2: a thread of this process; model 3: a program
  bool told = false;    // the close has put the terminate request
  std::mutex lock;
  std::condition_variable endedSignal;
  bool ended = false;
  int32_t result = 0;
};

struct RunEntry {
  const ControlBlock* block;
  std::shared_ptr<ControllerRun> run;
};

extern std::mutex g_runsLock;
extern std::vector<RunEntry> g_runs;
std::shared_ptr<ControllerRun> findRun(const ControlBlock* acb);
void dropRun(const ControlBlock* acb);
bool runEnded(ControllerRun& run);
// True while a controller thread started on this block has not ended; an
// entry whose thread has ended is forgotten.
bool controllerRunning(const ControlBlock* acb);
extern std::atomic<ZRSCommControllerEntry> g_controllerEntry;
ZRSCommControllerEntry controllerEntry();

// What the control thread needs, copied at the start: any path and section
// pass through whole, commas included.
struct ControllerStart {
  char ini[kZRSPathSize];
  char sect[kZRSNameSize];
  ControlBlock* api;
  ZRQueueContext* qr;
  ZRQueueContext* qs;
  ZRQueueContext* qc;
  ZRSTraceCallback fnctrc;
  intptr_t fnctrcarg;
  ZRSCommControllerEntry entry;
  std::shared_ptr<ControllerRun> run;
};

void controllerThread(void* argument);

// The separate controller program of model 3.
struct ProgramName {
  std::mutex lock;
  char name[64] = "zrsc";
};

ProgramName& programName();
// ---------------------------------------------------------------------------
// Queue records.
// Reads the head of a record of bytes bytes; false when it is too short.
bool readHead(QueueMessage& record, const uint8_t* data, int32_t bytes);
uint32_t systemBytes(const SecsHeader& header);
void setSystemBytes(SecsHeader& header, uint32_t sysbytes);
int32_t sfOf(const SecsHeader& header);
extern std::atomic<uint32_t> g_requestTag;
uint16_t nextTag();

// Calls in progress on a block, counted outside the block, which the close
// zeroes. Once a close has begun, a call that starts returns at once
// without touching the block, and the close waits until the calls already
// under way have left before it frees or clears anything.
struct BlockCalls {
  int32_t active = 0;
  bool closing = false;
};

// Blocks without calls under way whose entries stay in the table, so that a
// block in steady use does not make and free one per call; beyond this many,
// an entry leaves with its last call.
constexpr std::size_t kIdleBlocksKept = 64;

struct CallTable {
  std::mutex lock;
  std::condition_variable left;
  std::unordered_map<const ControlBlock*, BlockCalls> blocks;
};

CallTable& callTable();

// One call of the interface on a block: admitted unless the block is being
// closed.
class CallScope {
 public:
  explicit CallScope(const ControlBlock* acb) : acb_(acb) {
    CallTable& table = callTable();
    const std::lock_guard guard(table.lock);
    BlockCalls& calls = table.blocks[acb];
    admitted_ = !calls.closing;
    if (admitted_) ++calls.active;
  }
  ~CallScope() {
    if (!admitted_) return;
    CallTable& table = callTable();
    {
      const std::lock_guard guard(table.lock);
      const auto it = table.blocks.find(acb_);
      if (it == table.blocks.end()) return;
      if (--it->second.active == 0 && !it->second.closing &&
          table.blocks.size() > kIdleBlocksKept) {
        table.blocks.erase(it);
      }
    }
    table.left.notify_all();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  bool admitted() const { return admitted_; }

 private:
  const ControlBlock* acb_;
  bool admitted_ = false;
};

// The close of a block: from its start no call is admitted; wait() returns
// once the calls under way have left.
class ClosingScope {
 public:
  explicit ClosingScope(const ControlBlock* acb) : acb_(acb) {
    CallTable& table = callTable();
    const std::lock_guard guard(table.lock);
    table.blocks[acb].closing = true;
  }
  ~ClosingScope() {
    CallTable& table = callTable();
    const std::lock_guard guard(table.lock);
    table.blocks.erase(acb_);
  }
  ClosingScope(const ClosingScope&) = delete;
  ClosingScope& operator=(const ClosingScope&) = delete;
  void wait() {
    CallTable& table = callTable();
    std::unique_lock guard(table.lock);
    table.left.wait(guard, [&] { return table.blocks[acb_].active == 0; });
  }

 private:
  const ControlBlock* acb_;
};

// Sets the interface's exit flag and wakes the interface threads waiting in
// waitRecord (queues r and c), so that they end at once without polling it.
void raiseExit(ControlBlock* acb);
// Waits at most ms for a record in queue; ends at once when the exit flag
// is set (by raiseExit), already or meanwhile. 0 when a record is there.
// With lookMs the queue is also looked at that often without a wake-up: a
// reader of queue c must, as the send loop may leave it asleep on results
// it has put there (see ResultWakes in ZRSContSend).
int waitRecord(const ControlBlock* acb, ZRQueueContext* queue, int64_t ms, int32_t lookMs = 0);
// Sleeps at most ms, ending early once the exit flag is set.
void pauseUnlessExit(const ControlBlock* acb, int32_t ms);
// Waits, polling at most every 10 ms, until no interface thread runs.
void waitThreadsEnded(ControlBlock* acb);
// Takes and discards the records of a queue until it reports anything but a
// record (empty or a failure), at most one pass over its slots.
void drain(ZRQueueContext* queue);
// The ID-line list of the 'u' trace: one copy of the banner.
void freeDeviceLists(ControlBlock* acb);
const char* modelName(uint32_t model);

// Shared by the receive and the callback threads (ZRSCommSend.cpp).
// The index used for a session's state: the device ID's place in the list,
// looked up only with several sessions.
int32_t sessionIndex(const ControlBlock* acb, int32_t devid);
// The interface's state follows a notice result.
void followNotice(ControlBlock* acb, int32_t result, int32_t index, int32_t recordResult);

}  // namespace zrs_comm
