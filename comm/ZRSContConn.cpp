// HSMS connections (part of the controller ZRSCont): the active side's
// connect, the passive side's listen and accept with its session threads and
// the handling of surplus connections, the process-wide table of shared
// listening ports, and the one-time end of a connection.
//
// Lifetimes. The receive direction of a connection has one reader (the
// receive thread, or the session thread of an accepted connection) and one
// writer (the send thread). A connection is installed into a block only
// after the session thread of the previous one has ended, and every
// connection carries a serial number (xconn), so that a late shutdown closes
// only the connection it was made for. Sockets are shut down before they are
// closed; the socket modules release a descriptor only when no call uses it.
// Every thread started on a block is waited for before the controller that
// owns the block ends.
#include "ZRSCont.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "ZRNTCPClient.h"
#include "ZRNOptions.h"
#include "ZRNTCPIo.h"
#include "ZRNTCPServer.h"
#include "ZRSCommError.h"
#include "ZRSContTranx.h"
#include "ZRSTCP.h"
#include "ZRSTrace.h"
#include "ZRWSleep.h"
#include "ZRWString.h"
#include "ZRWThread.h"
#include "ZRWTrace.h"

using zrs_field::load;
using zrs_field::store;

namespace {

constexpr const char* kSource = "ZRSContConn.cpp";

using namespace zrs_bits;


constexpr int32_t kBacklog = 4;
constexpr int32_t kAcceptWaitMs = 1000;
constexpr int32_t kConnectAttemptMaxMs = 3000;
constexpr int32_t kRetryPauseMs = 1000;
// Longest single pause of a wait that must notice the end of the controller.
constexpr int32_t kWaitStepMs = 50;
constexpr int32_t kSurplusSlots = 8;
constexpr int32_t kSurplusBodyCapacity = 32;
constexpr int kShutBoth = 0;

// Progress markers of the connect.
constexpr int32_t kEpsConnect = 570;
constexpr int32_t kEpsConnectTry = 571;
constexpr int32_t kEpsConnectWait = 572;
constexpr int32_t kEpsConnectFailed = 573;
constexpr int32_t kEpsConnected = 574;

constexpr int32_t kLevelConnect = 4;
constexpr std::size_t kLineSize = 512;
constexpr std::size_t kArgSize = 64;

bool wants(ControlBlock* acb, int32_t level) { return ZRWTraceWants(&acb->trcp, level) != 0; }

uint32_t familyFlags(uint32_t secsmode) {
  return (secsmode & kSecsIPv6) != 0 ? kZRNFamilyIPv6 : kZRNFamilyIPv4;
}

// Sleeps ms in short steps; false as soon as stop() holds.
template <typename Stop>
bool waitFor(int32_t ms, Stop stop) {
  for (int32_t left = ms; left > 0; left -= kWaitStepMs) {
    if (stop()) return false;
    ZRWSleepMs(std::min(left, kWaitStepMs));
  }
  return !stop();
}

bool ending(const ControlBlock* acb) { return load(acb->fexit) != 0; }

// The interface block of this controller thread has begun its close: the
// terminate request waits behind whatever this thread is doing, so a connect
// that would go on retrying gives up instead (the block outlives the thread).
bool interfaceClosing(const ControlBlock* acb) {
  return acb->acbu != nullptr && load(acb->acbu->fexit) != 0;
}

// An event line composed from one block (peer text, socket, settings) and
// written into the traces of another: the traces of a surplus connection go
// to its listening controller.
void traceEventAs(ControlBlock* out, ControlBlock* text, uint32_t kind, int32_t n, int32_t level,
                  const char* tag, int32_t line) {
  char buffer[kLineSize];
  ZRSTraceEventText(text, kind | kZRSEventBlankLines, nullptr, buffer, sizeof buffer, n);
  ZRSTracePrint(kSource, line, nullptr, out, 0, 1, kind, ZRSTraceKindTag(kind), buffer);
  if (wants(out, level)) {
    ZRSTraceEventText(text, kind, nullptr, buffer, sizeof buffer, n);
    ZRWTracePrint(kSource, line, nullptr, &out->trcp, 0, level, tag, "%s", buffer);
  }
}

// The settings, peer text and socket that a surplus connection needs in a
// block of its own; no trace, lock or queue of the listening controller is
// copied (the copy writes nothing itself).
void makeSurplusBlock(ControlBlock* copy, const ControlBlock* from, const ZRNContext& context,
                      const char* peer) {
  ZRSLibClearBlock(copy);
  copy->op = kZRSWTag;
  copy->secsmode = load(from->secsmode);
  copy->devmode = load(from->devmode);
  copy->port = load(from->port);
  copy->t7 = load(from->t7);
  copy->t8 = load(from->t8);
  copy->xmsgsize = load(from->xmsgsize);
  copy->trctattr = load(from->trctattr);
  copy->ncb = context;
  copy->trcsd = context.socket;
  ZRWStringCopyN(copy->ahost, peer, sizeof copy->ahost);
}

// Moves an open connection into the block: its socket context, peer text, a
// new serial number, the transaction table emptied, every session 1.
// Returns the serial number.
uint32_t installConnection(ControlBlock* acb, ZRNContext* context, const char* peer) {
  // The new number first; then the wait for a write of the controller's own
  // that the send thread began for the previous connection (it goes to that
  // connection's closed socket, never to this one). Both sides use the
  // sequentially consistent order: the send thread announces its write
  // before it reads xconn, this side changes xconn before it reads xwconn.
  uint32_t serial = load(acb->xconn) + 1;
  if (serial == 0) serial = 1;
  std::atomic_ref<uint32_t>(acb->xconn).store(serial, std::memory_order_seq_cst);
  for (;;) {
    const uint32_t writing = std::atomic_ref<uint32_t>(acb->xwconn).load(std::memory_order_seq_cst);
    if (writing == 0 || writing == serial) break;
    ZRWSleepMs(1);
  }
  TXClearTable(acb);
  store(acb->xlt, int64_t{0});
  const HSMSStateLock lock(acb);
  ZRNContext& ncb = acb->ncb;
  ncb.flags = context->flags;
  ncb.count = context->count;
  ncb.port = context->port;
  std::memcpy(ncb.reserved, context->reserved, sizeof ncb.reserved);
  std::memcpy(ncb.host, context->host, sizeof ncb.host);
  std::memcpy(ncb.iface, context->iface, sizeof ncb.iface);
  std::memcpy(ncb.peerAddr, context->peerAddr, sizeof ncb.peerAddr);
  ncb.peerAddrLen = context->peerAddrLen;
  const int32_t socket = context->socket;
  context->socket = 0;  // the block owns it now
  store(ncb.socket, socket);
  // A peer that stops reading must not hold the writer for ever: a write
  // that moves no byte for T8 fails as a read waiting that long between
  // bytes does, so the connection ends and nothing queued behind the write
  // (a close's requests among them) waits on that peer. T8 of 0: no limit.
  const int64_t t8Ms = int64_t{std::max(load(acb->t8), 0)} * 1000;
  ZRNOptionsSendTimeout(&ncb, static_cast<int32_t>(
                                  std::min<int64_t>(t8Ms, std::numeric_limits<int32_t>::max())));
  char host[kZRSNameSize];
  ZRWStringCopyN(host, peer != nullptr ? peer : "", sizeof host);
  // Trace lines of the other threads copy the peer without this lock.
  zrs_field::storeText(acb->ahost, sizeof acb->ahost, host);
  store(acb->fshut, 0);
  store(acb->trcsd, socket);
  ContHSMSSetupDStat(acb, 1);
  return serial;
}

// Closes a connection that no block holds.
void closeUnheld(ZRNContext* context) {
  ZRNTCPIoShutdown(context, kShutBoth);
  ZRNTCPIoClose(context, 0);
}

// ---------------------------------------------------------------------------
// The table of shared listening ports

struct PortTable {
  std::mutex lock;
  std::array<ListenPortEntry, kListenPortEntries> entries{};
};

PortTable& portTable() {
  static PortTable table;
  return table;
}

ListenPortEntry& entryAt(PortTable& table, int32_t number) {
  return table.entries[static_cast<std::size_t>(number - 1)];
}

// Registers a controller; returns its entry number (0: the table is full)
// and, in listener, the number of the entry that listens for the port (0:
// this controller will listen).
int32_t registerPort(ControlBlock* acb, uint32_t port, int32_t* listener) {
  PortTable& table = portTable();
  const std::lock_guard<std::mutex> guard(table.lock);
  int32_t mine = 0;
  int32_t owner = 0;
  for (int32_t i = 1; i <= kListenPortEntries; ++i) {
    const ListenPortEntry& e = entryAt(table, i);
    if (e.port == 0 && mine == 0) mine = i;
    if (e.port == port && e.owner == 0 && owner == 0) owner = i;
  }
  *listener = 0;
  if (mine == 0) return 0;
  ListenPortEntry& e = entryAt(table, mine);
  e.port = port;
  e.owner = owner;
  e.connection = 0;
  e.acb = acb;
  *listener = owner;
  return mine;
}

void releasePort(int32_t number) {
  if (number <= 0) return;
  PortTable& table = portTable();
  const std::lock_guard<std::mutex> guard(table.lock);
  entryAt(table, number) = ListenPortEntry{};
}

// ---------------------------------------------------------------------------
// The passive side

// One handler of a surplus connection: its block (the copy), the thread's
// argument and the thread.
struct SurplusSlot {
  std::unique_ptr<ControlBlock> block;
  char argument[kArgSize] = {};
  ZRWThreadHandle thread = kZRWThreadNoHandle;
};

bool slotBusy(const SurplusSlot& slot) {
  return slot.block != nullptr && (load(slot.block->sexec) & kHSMSExecSession) != 0;
}

class PassiveSide {
 public:
  explicit PassiveSide(ControlBlock* acb) : acb_(acb) {}
  PassiveSide(const PassiveSide&) = delete;
  PassiveSide& operator=(const PassiveSide&) = delete;
  ~PassiveSide() { finish(); }

  int32_t run();

 private:
  bool listen();
  void acceptLoop();
  bool place(ZRNContext* context, const char* peer);
  bool install(ControlBlock* target, int32_t entry, ZRNContext* context, const char* peer);
  void surplus(ZRNContext* context, const char* peer);
  void settleOwnSession();
  void reapSlots();
  void waitAsNonListener();
  void finish();
  int32_t putError(int32_t error, const char* what);
  void errorOnce(const char* text);

  ControlBlock* acb_;
  int32_t result_ = 0;
  // A failure of the accept loop is written once until a connection is
  // installed again: a full receive queue must not flood the error trace.
  bool errorWritten_ = false;
  int32_t entry_ = 0;      // this controller's entry in the port table (0: none)
  bool finished_ = false;
  ZRWThreadHandle ownSession_ = kZRWThreadNoHandle;
  // Arguments of the session threads, one per target (this block, then the
  // table's entries); a target gets a new thread only after its last ended.
  std::array<std::array<char, kArgSize>, kListenPortEntries + 1> sessionArgs_{};
  std::array<SurplusSlot, kSurplusSlots> slots_{};
  int32_t nextSlot_ = 0;
  std::unique_ptr<ControlBlock> text_ = std::make_unique<ControlBlock>();
};

void PassiveSide::errorOnce(const char* text) {
  if (errorWritten_) return;
  errorWritten_ = true;
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb_->trce, 0, 1, "RX", "%s", text);
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb_->trcp, 0, 1, "RX", "%s", text);
}

int32_t PassiveSide::putError(int32_t error, const char* what) {
  const int32_t rc = HSMSPutNotice(acb_, kQueueNoticeMessage, error, nullptr);
  if (rc < 0) {
    char text[kLineSize];
    std::snprintf(text, sizeof text, "[ERROR] RecvHSMS: %s (%d,%d) on %d,%d,%d", what, rc,
                  -ZRSLibLastError(), load(acb_->xeps0), load(acb_->xeps1),
                  load(acb_->xeps2));
    errorOnce(text);
    result_ = rc;
  }
  return rc;
}

int32_t PassiveSide::run() {
  const uint32_t secsmode = load(acb_->secsmode);
  const auto port = static_cast<uint32_t>(load(acb_->port));
  int32_t listener = 0;
  if ((secsmode & kSecsSharedPort) != 0) entry_ = registerPort(acb_, port, &listener);
  if (listener != 0) {
    waitAsNonListener();
  } else if (listen()) {
    acceptLoop();
  }
  finish();
  return result_;
}

// A controller whose port another one listens on: it takes the connections
// that the listening controller hands it, and frees its entry for the next
// one once its connection and session thread have ended.
void PassiveSide::waitAsNonListener() {
  acb_->ccb = ZRNListener{};
  while (!ending(acb_)) {
    waitFor(kRetryPauseMs, [&] { return ending(acb_); });
    if (load(acb_->xstat) == kZRSStateNotConnected && load(acb_->ncb.socket) <= 0 &&
        (load(acb_->sexec) & kHSMSExecSession) == 0) {
      PortTable& table = portTable();
      const std::lock_guard<std::mutex> guard(table.lock);
      entryAt(table, entry_).connection = 0;
    }
  }
}

bool PassiveSide::listen() {
  const uint32_t secsmode = load(acb_->secsmode);
  uint32_t flags = familyFlags(secsmode);
  if ((secsmode & kSecsReuseAddress) != 0) flags |= kZRNReuseAddr;
  const auto port = static_cast<uint32_t>(load(acb_->port));
  const int64_t deadline = ZRSContTranxSeconds() + load(acb_->t7);
  int32_t rc = 0;
  for (;;) {
    rc = ZRNTCPServerListen(&acb_->ccb, flags, nullptr, kBacklog, 1, &port);
    store(acb_->trcsd, rc == 0 ? load(acb_->ccb.socket) : 0);
    HSMSTraceEvent(acb_, kZRSEventInitialize, nullptr, rc, 1, "CT", kSource, __LINE__);
    if (rc == 0 || ending(acb_) || ZRSContTranxSeconds() > deadline) break;
    if (!waitFor(kRetryPauseMs, [&] { return ending(acb_); })) break;
  }
  if (rc < 0) {
    if (!ending(acb_)) putError(rc, "Send error message");
    return false;
  }
  if (rc != 0 || ending(acb_)) return false;
  if ((secsmode & kSecsHostNames) == 0) ZRNLibSetFlags(kZRNLibNumericHost, kZRNLibNumericHost);
  if (entry_ != 0) {
    PortTable& table = portTable();
    const std::lock_guard<std::mutex> guard(table.lock);
    for (int32_t i = 1; i <= kListenPortEntries; ++i) {
      ListenPortEntry& e = entryAt(table, i);
      if (i != entry_ && e.port == port) e.owner = entry_;
    }
  }
  return true;
}

// The own session thread that has ended is reaped; with the table, this
// controller's entry is then free for the next connection.
void PassiveSide::settleOwnSession() {
  if ((load(acb_->sexec) & kHSMSExecSession) != 0) return;
  if (ownSession_ != kZRWThreadNoHandle) {
    ZRWThreadJoin(&ownSession_, 0, 0);
    ownSession_ = kZRWThreadNoHandle;
  }
  if (entry_ != 0 && load(acb_->xstat) == kZRSStateNotConnected) {
    PortTable& table = portTable();
    const std::lock_guard<std::mutex> guard(table.lock);
    entryAt(table, entry_).connection = 0;
  }
}

void PassiveSide::reapSlots() {
  for (SurplusSlot& slot : slots_) {
    if (slot.thread != kZRWThreadNoHandle && !slotBusy(slot)) {
      ZRWThreadJoin(&slot.thread, 0, 0);
      slot.thread = kZRWThreadNoHandle;
    }
  }
}

void PassiveSide::acceptLoop() {
  while (!ending(acb_)) {
    reapSlots();
    settleOwnSession();
    ZRNContext context{};
    char peer[kZRNHostSize] = {};
    int32_t rc = 1;
    while (rc == 1 && !ending(acb_)) {
      rc = ZRNTCPServerAccept(&acb_->ccb, 0, kAcceptWaitMs, &context, peer, nullptr);
      if (rc == 1) {
        reapSlots();
        settleOwnSession();
      }
    }
    if (ending(acb_)) {
      if (rc == 0) closeUnheld(&context);
      break;
    }
    if (rc < 0) {
      // A failed accept (no descriptor left, a connection reset before it
      // was taken) does not end the listening: the next one is tried after
      // a pause.
      putError(rc, "Send error message");
      waitFor(kRetryPauseMs, [&] { return ending(acb_); });
      continue;
    }
    // The ACCEPT line shows the new connection's peer and socket.
    makeSurplusBlock(text_.get(), acb_, context, peer);
    traceEventAs(acb_, text_.get(), kZRSEventAccept, 0, 1, "CT", __LINE__);
    if (!place(&context, peer)) break;
  }
}

// Finds the controller that takes a new connection and installs it there, or
// treats it as surplus. False when the accept loop must end.
bool PassiveSide::place(ZRNContext* context, const char* peer) {
  const uint32_t secsmode = load(acb_->secsmode);
  ControlBlock* target = acb_;
  int32_t targetEntry = 0;
  bool freeTarget = true;
  bool tookOwnEntry = false;
  if (entry_ != 0) {
    PortTable& table = portTable();
    const std::lock_guard<std::mutex> guard(table.lock);
    ListenPortEntry& mine = entryAt(table, entry_);
    if (mine.connection == 0) {
      mine.connection = context->socket;
      tookOwnEntry = true;
    } else {
      freeTarget = false;
      for (int32_t i = 1; i <= kListenPortEntries; ++i) {
        ListenPortEntry& e = entryAt(table, i);
        if (i == entry_ || e.port != mine.port || e.owner != entry_ || e.connection != 0 ||
            e.acb == nullptr) {
          continue;
        }
        e.connection = context->socket;
        target = e.acb;
        targetEntry = i;
        freeTarget = true;
        // Set while the entry still holds the controller: it waits for this
        // thread before it ends.
        std::atomic_ref<uint32_t>(target->sexec).fetch_or(kHSMSExecSession);
        break;
      }
    }
  }

  if (target == acb_ && load(acb_->xstat) > kZRSStateNotConnected) {
    if ((secsmode & kSecsReplace) != 0 && entry_ == 0) {
      // The new connection takes the place of the one in use.
      ZRWSleepMs(std::max(load(acb_->inter1), 0));
      HSMSEndConnection(acb_, 0, 0, nullptr, 0);
      while (load(acb_->xstat) != kZRSStateNotConnected && !ending(acb_)) {
        waitFor(std::max(load(acb_->inter1), 1), [&] { return ending(acb_); });
      }
      if (ending(acb_)) {
        closeUnheld(context);
        return false;
      }
    } else {
      if (tookOwnEntry) {
        PortTable& table = portTable();
        const std::lock_guard<std::mutex> guard(table.lock);
        entryAt(table, entry_).connection = 0;
      }
      surplus(context, peer);
      return true;
    }
  }
  if (target == acb_) {
    // The previous session thread ends with its connection; the next one is
    // installed only after it, so that nothing it does late hits the new one.
    if (ownSession_ != kZRWThreadNoHandle) {
      ZRWThreadJoin(&ownSession_, 0, 0);
      ownSession_ = kZRWThreadNoHandle;
    }
    while ((load(acb_->sexec) & kHSMSExecSession) != 0 && !ending(acb_)) {
      ZRWSleepMs(1);
    }
    if (entry_ != 0 && !freeTarget) {
      PortTable& table = portTable();
      const std::lock_guard<std::mutex> guard(table.lock);
      entryAt(table, entry_).connection = context->socket;
    }
    std::atomic_ref<uint32_t>(acb_->sexec).fetch_or(kHSMSExecSession);
  }
  return install(target, targetEntry, context, peer);
}

// Installs the connection on target, tells its application and starts the
// session thread. The target's session bit is set already. False when the
// accept loop must end.
bool PassiveSide::install(ControlBlock* target, int32_t entry, ZRNContext* context,
                          const char* peer) {
  const uint32_t serial = installConnection(target, context, peer);
  const int32_t put = HSMSPutNotice(target, kQueueNoticeConnected, 0, nullptr);
  if (put < 0) {
    // The application cannot hear of the connection (its receive queue is
    // full): the connection is closed, and the side goes on listening for
    // the peer's next attempt.
    char text[kLineSize];
    std::snprintf(text, sizeof text, "[ERROR] RecvHSMS: Send accepted message (%d,%d) on %d,%d,%d",
                  put, -ZRSLibLastError(), load(target->xeps0), load(target->xeps1),
                  load(target->xeps2));
    errorOnce(text);
    HSMSEndConnection(target, serial, kHSMSNoNotice, nullptr, 0);
    std::atomic_ref<uint32_t>(target->sexec).fetch_and(~kHSMSExecSession);
    result_ = put;
    return true;
  }
  errorWritten_ = false;
  char* argument = sessionArgs_[static_cast<std::size_t>(entry)].data();
  std::snprintf(argument, kArgSize, "%016llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(target)));
  ZRWThreadHandle handle = kZRWThreadNoHandle;
  const int started = ZRWThreadStart(&handle, 0, load(acb_->thstacksys), &ZRSCThreadRecvHSMS,
                                     argument);
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb_->trcp, 0, 1, "CT",
                "  For accepted [ZRSCThreadRecvHSMS(%s)] .. (%d.%ld)", argument, started,
                static_cast<long>(handle));
  if (started != 0) {
    // Without a reader the connection could only hang: it ends at once.
    HSMSEndConnection(target, serial, E_NOMEM, nullptr, 0);
    std::atomic_ref<uint32_t>(target->sexec).fetch_and(~kHSMSExecSession);
    return true;
  }
  if (target == acb_) ownSession_ = handle;
  return true;
}

// A connection that arrives while one is in use: served by a refusing
// handler for T7 seconds (SECSMODE 0x1000), else closed at once. The
// connection in use and its transactions are left alone.
void PassiveSide::surplus(ZRNContext* context, const char* peer) {
  if ((load(acb_->secsmode) & kSecsSurplusHandler) != 0) {
    reapSlots();
    SurplusSlot* slot = nullptr;
    for (int32_t i = 0; i < kSurplusSlots && slot == nullptr; ++i) {
      SurplusSlot& candidate = slots_[static_cast<std::size_t>((nextSlot_ + i) % kSurplusSlots)];
      if (candidate.thread == kZRWThreadNoHandle) {
        slot = &candidate;
        nextSlot_ = (nextSlot_ + i + 1) % kSurplusSlots;
      }
    }
    if (slot != nullptr) {
      if (!slot->block) slot->block = std::make_unique<ControlBlock>();
      ControlBlock* copy = slot->block.get();
      makeSurplusBlock(copy, acb_, *context, peer);
      context->socket = 0;  // the copy owns it now
      copy->sexec = kHSMSExecSession;
      std::snprintf(slot->argument, sizeof slot->argument, "%016llx,%016llx,%016llx",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(acb_)),
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(copy)),
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&copy->ncb)));
      const int started = ZRWThreadStart(&slot->thread, 0, load(acb_->thstacksys),
                                         &ZRSCThreadRecvHSMSCancelConnect, slot->argument);
      ZRWTracePrint(kSource, __LINE__, nullptr, &acb_->trcp, 0, 1, "CT",
                    "  For accept cancel [ZRSCThreadRecvHSMSCancelConnect(%d:%s)] .. (%d.%ld)",
                    static_cast<int>(slot - slots_.data()), slot->argument, started,
                    static_cast<long>(slot->thread));
      if (started == 0) return;
      slot->thread = kZRWThreadNoHandle;
      copy->sexec = 0;
      closeUnheld(&copy->ncb);
      traceEventAs(acb_, copy, kZRSEventShutdown, 0, 1, "CT", __LINE__);
      return;
    }
  }
  makeSurplusBlock(text_.get(), acb_, *context, peer);
  closeUnheld(context);
  traceEventAs(acb_, text_.get(), kZRSEventShutdown, 0, 1, "CT", __LINE__);
}

// The end of the passive side: the entry freed, every thread started on the
// block (surplus handlers, the session thread) ended.
void PassiveSide::finish() {
  if (finished_) return;
  finished_ = true;
  releasePort(entry_);
  entry_ = 0;
  TCPShutdown(acb_, 0, 0);
  TCPShutdown(acb_, 1, 0);
  for (SurplusSlot& slot : slots_) {
    if (slot.thread == kZRWThreadNoHandle) continue;
    if (slotBusy(slot)) ZRNTCPIoShutdown(&slot.block->ncb, kShutBoth);
    ZRWThreadJoin(&slot.thread, 0, 0);
    slot.thread = kZRWThreadNoHandle;
  }
  if (ownSession_ != kZRWThreadNoHandle) {
    ZRWThreadJoin(&ownSession_, 0, 0);
    ownSession_ = kZRWThreadNoHandle;
  }
}

unsigned long long parseAddress(const char*& text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 16);
  text = end != nullptr && *end == ',' ? end + 1 : end;
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------

int32_t ListenPortTable(ListenPortEntry* out, int32_t count) {
  PortTable& table = portTable();
  const std::lock_guard<std::mutex> guard(table.lock);
  int32_t used = 0;
  for (int32_t i = 1; i <= kListenPortEntries; ++i) {
    const ListenPortEntry& e = entryAt(table, i);
    if (out != nullptr && i <= count) out[i - 1] = e;
    if (e.port != 0) ++used;
  }
  return used;
}

bool HSMSEndConnection(ControlBlock* acb, uint32_t connection, int32_t rtn,
                       const SecsHeader* header, int32_t delayMs) {
  if (acb == nullptr) return false;
  {
    const HSMSStateLock lock(acb);
    if (load(acb->fshut) == kHSMSShutDone) return false;
    if (connection != 0 && load(acb->xconn) != connection) return false;
    store(acb->fshut, kHSMSShutDone);
    const int32_t socket = load(acb->ncb.socket);
    if (socket > 0) {
      store(acb->trcsd, socket);
      ZRNTCPIoShutdown(&acb->ncb, kShutBoth);
      ZRNTCPIoClose(&acb->ncb, 0);
      if (delayMs > 0) ZRWSleepMs(delayMs);
      ContHSMSSetupDStat(acb, 0);
      HSMSTraceEvent(acb, kZRSEventShutdown, nullptr, 0, 1, "CT", kSource, __LINE__);
    } else {
      ContHSMSSetupDStat(acb, 0);
    }
    if (acb->devss != nullptr) {
      const int32_t size = std::max(load(acb->xdev), 0);
      for (int32_t i = 0; i < size; ++i) store(acb->devss[i], uint8_t{0});
    }
    store(acb->ss, 0);
    CopyStatusToUser(acb);
  }
  // A Select or Deselect of this connection gets no answer now.
  HSMSReleaseAllResults(acb, E_ILSEQ);
  if (rtn != kHSMSNoNotice) HSMSPutNotice(acb, kQueueNoticeDisconnected, rtn, header);
  return true;
}

int TCPShutdown(ControlBlock* acb, int what, int delayMs) {
  if (acb == nullptr) return E_INVAL;
  if (what == 1) {
    const int32_t socket = load(acb->ccb.socket);
    if (socket > 0) {
      store(acb->trcsd, socket);
      ZRNTCPServerClose(&acb->ccb);
      if (delayMs > 0) ZRWSleepMs(delayMs);
      HSMSTraceEvent(acb, kZRSEventTerminate, nullptr, 0, 1, "CT", kSource, __LINE__);
    }
    return 0;
  }
  HSMSEndConnection(acb, 0, kHSMSNoNotice, nullptr, delayMs);
  return 0;
}

namespace {

// Notes the outcome of a connect attempt in the block and in the block it
// mirrors its states into; the count moves only when the outcome changes,
// so a reader that shows it repeats nothing while the attempts keep failing
// the same way.
void noteConnectOutcome(ControlBlock* acb, int32_t rc) {
  for (ControlBlock* b : {acb, acb->acbu}) {
    // A block that mirrors into itself has taken the outcome already.
    if (b == nullptr || load(b->cnerr) == rc) continue;
    store(b->cnerr, rc);
    std::atomic_ref<uint32_t>(b->cnseq).fetch_add(1);
  }
}

}  // namespace

int SendHSMSConnect(ControlBlock* acb, QueueMessage* request) {
  if (acb == nullptr || request == nullptr) return E_INVAL;
  store(acb->xeps2, kEpsConnect);
  const uint32_t secsmode = load(acb->secsmode);
  if ((secsmode & kSecsActive) == 0) return E_INVAL;
  if (load(acb->xstat) != kZRSStateNotConnected) return E_ILSEQ;
  // The receive thread leaves the previous connection first.
  while ((load(acb->sexec) & kHSMSExecReading) != 0 && !ending(acb)) ZRWSleepMs(1);
  {
    const HSMSStateLock lock(acb);
    if (load(acb->xstat) != kZRSStateNotConnected) return E_ILSEQ;
    store(acb->fshut, 0);
  }
  char host[kZRSNameSize];
  ZRWStringCopyN(host, acb->host, sizeof host);
  zrs_field::storeText(acb->ahost, sizeof acb->ahost, host);
  const int32_t t5 = std::max(load(acb->t5), 0);
  const int32_t attemptMs = std::clamp(t5 * 1000, 1, kConnectAttemptMaxMs);
  const int64_t deadline = ZRSContTranxSeconds() + t5;
  const uint32_t flags = familyFlags(secsmode);
  const auto cancelled = [&] { return ending(acb) || load(acb->fshut) != 0 || interfaceClosing(acb); };

  for (;;) {
    if (cancelled()) return E_CONN_ERR;
    store(acb->xeps2, kEpsConnectTry);
    ZRNContext context{};
    int32_t rc = ZRNTCPClientSocket(&context, flags, host);
    if (rc == 0) rc = ZRNTCPClientConnect(&context, flags, host, load(acb->port), attemptMs);
    if (cancelled()) {
      closeUnheld(&context);
      return E_CONN_ERR;
    }
    store(acb->trcsd, rc == 0 ? context.socket : 0);
    HSMSTraceEvent(acb, kZRSEventConnect, nullptr, rc, kLevelConnect, "SX", kSource, __LINE__);
    noteConnectOutcome(acb, rc);
    if (rc == 0) {
      store(acb->xeps2, kEpsConnected);
      installConnection(acb, &context, host);
      request->code = kQueueNoticeConnected;
      request->result = 0;
      request->length = 0;
      request->body.clear();
      QueueMessage notice = *request;
      notice.mode = 0;
      return HSMSPutRecord(acb, acb->pqr, notice, nullptr, 0, false);
    }
    closeUnheld(&context);
    if (ZRSContTranxSeconds() > deadline) break;
    store(acb->xeps2, kEpsConnectWait);
    if (!waitFor(kRetryPauseMs, cancelled)) return E_CONN_ERR;
  }
  store(acb->xeps2, kEpsConnectFailed);
  HSMSTraceEvent(acb, kZRSEventConnErr, nullptr, E_CONN_ERR, 1, "CT", kSource, __LINE__);
  return E_CONN_ERR;
}

int RecvHSMS(ControlBlock* acb) {
  if (acb == nullptr) return E_INVAL;
  std::atomic_ref<uint32_t>(acb->sexec).fetch_or(kExecRecv);
  int32_t result = 0;
  if ((load(acb->secsmode) & kSecsActive) != 0) {
    // The send thread makes the connection; this one reads it.
    for (;;) {
      while (load(acb->xstat) == kZRSStateNotConnected && !ending(acb)) {
        ZRWSleepMs(std::clamp(load(acb->inter1), 1, kWaitStepMs));
      }
      if (ending(acb)) break;
      std::atomic_ref<uint32_t>(acb->sexec).fetch_or(kHSMSExecReading);
      const uint32_t serial = load(acb->xconn);
      const int rc = RecvHSMSProc(acb);
      HSMSEndConnection(acb, serial, kHSMSNoNotice, nullptr, ending(acb) ? 0 : 1000);
      std::atomic_ref<uint32_t>(acb->sexec).fetch_and(~kHSMSExecReading);
      if (rc == 1) break;
    }
    TCPShutdown(acb, 0, 0);
    TCPShutdown(acb, 1, 0);
  } else {
    PassiveSide passive(acb);
    result = passive.run();
  }
  store(acb->fexit, 1);
  // A session thread that a listening controller started on this block.
  while ((load(acb->sexec) & kHSMSExecSession) != 0) ZRWSleepMs(1);
  if (result < 0) store(acb->xerr, result);
  std::atomic_ref<uint32_t>(acb->sexec).fetch_and(~kExecRecv);
  return result;
}

void ZRSCThreadRecvHSMS(void* text) {
  const char* argument = static_cast<const char*>(text);
  const char* cursor = argument;
  auto* acb = reinterpret_cast<ControlBlock*>(static_cast<uintptr_t>(parseAddress(cursor)));
  if (acb == nullptr) return;
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, 1, "RX", "ThreadRecvHSMS 0.00 param=%s",
                argument);
  int rc = E_BADF;
  if (ZRSLibCheckTag(acb) == 0) {
    const uint32_t serial = load(acb->xconn);
    rc = RecvHSMSProc(acb);
    HSMSEndConnection(acb, serial, kHSMSNoNotice, nullptr, 0);
  }
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, 1, "RX", "ThreadRecvHSMS 9.99 rtn=%d",
                rc);
  std::atomic_ref<uint32_t>(acb->sexec).fetch_and(~kHSMSExecSession);
}

void ZRSCThreadRecvHSMSCancelConnect(void* text) {
  const char* argument = static_cast<const char*>(text);
  const char* cursor = argument;
  auto* listening = reinterpret_cast<ControlBlock*>(static_cast<uintptr_t>(parseAddress(cursor)));
  auto* copy = reinterpret_cast<ControlBlock*>(static_cast<uintptr_t>(parseAddress(cursor)));
  auto* context = reinterpret_cast<ZRNContext*>(static_cast<uintptr_t>(parseAddress(cursor)));
  if (listening == nullptr || copy == nullptr) return;
  if (context != nullptr && context != &copy->ncb) {
    copy->ncb = *context;
    context->socket = 0;
  }
  ZRWTracePrint(kSource, __LINE__, nullptr, &listening->trcp, 0, 1, "RX",
                "CancelConnect 0.00 param=%s", argument);
  // A T7 of 0 would wait without limit: the handler then reads for a second.
  const int32_t t7 = std::max(load(copy->t7), 1);
  const int64_t deadline = ZRSContTranxSeconds() + t7;
  uint8_t body[kSurplusBodyCapacity];
  TCPReadAhead ahead;
  int32_t rc = 0;
  do {
    SecsHeader frame{};
    rc = TCPRead(copy, &ahead, &frame, body, sizeof body, t7, kSource, __LINE__);
    if (rc < 0) break;
    if (frame.ptype == kHSMSPTypeSecs2 && frame.stype == kHSMSSTypeSeparateReq) break;
    SecsHeader answer{};
    answer.devid = frame.devid;
    answer.srcid = frame.srcid;
    answer.xid = frame.xid;
    if (frame.ptype == kHSMSPTypeSecs2 && frame.stype == kHSMSSTypeSelectReq) {
      answer.function = kHSMSSelectExhausted;
      answer.stype = kHSMSSTypeSelectRsp;
    } else {
      answer.stream = frame.stype;
      answer.function = kHSMSRejectNotSelected;
      answer.stype = kHSMSSTypeRejectReq;
    }
    const int32_t written = TCPWrite(copy, &answer, nullptr, 0, nullptr, kSource, __LINE__);
    ZRWTracePrint(kSource, __LINE__, nullptr, &listening->trcp, 0, 4, "RX",
                  "CancelConnect 3.00 P:%d S:%d answered S:%d Stat=%d (%d)", frame.ptype,
                  frame.stype, answer.stype, answer.function, written);
  } while (ZRSContTranxSeconds() <= deadline);
  closeUnheld(&copy->ncb);
  traceEventAs(listening, copy, kZRSEventShutdown, 0, 1, "CT", __LINE__);
  ZRWTracePrint(kSource, __LINE__, nullptr, &listening->trcp, 0, 1, "RX",
                "CancelConnect 9.99 rtn=%d", rc);
  std::atomic_ref<uint32_t>(copy->sexec).fetch_and(~kHSMSExecSession);
}
