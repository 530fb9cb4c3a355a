// Open transactions, reply timers and the S9 messages of the controller
// (module ZRSContTranx, a part of the controller ZRSCont).
//
// Per connection the controller keeps a table of the transactions it has
// opened: every data primary with the W-bit and every HSMS control request
// that it has written and for which it awaits an answer. A received reply is
// matched against the table (SearchDel), the reply timers T3, T6 and T7 run
// on it (ContT3TO), and the HSMS link test is timed beside it (ContLinkTest).
// The module also makes the S9 messages that the controller sends by itself
// (S9F1, S9F7, S9F9, S9F11), checks received data messages, and gives out new
// system bytes.
//
// The table lives in the control block (xtt, xtranx + 1 entries, xtx in use)
// and, with xtx and the transaction counter xid, is changed only under the
// block's "process" lock (lkproc). Its entries are kept contiguous in the
// order in which they were added. A lock that cannot be taken does not stop
// an operation: it goes on and releases only a lock it took.
//
// Every timer counts whole seconds on the seconds clock of this module,
// which is ZRWSleepSecondsClock unless a test has installed its own
// (ZRSContTranxSetClock).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZRSLib.h"
#include "ZRSMssg.h"
#include "ZRSQueueMsg.h"

// One open transaction.
struct TransactionEntry {
  int64_t start;      // seconds clock at which the entry's timer started
  int32_t time;       // wall-clock time (seconds since 1970) of that moment, for the trace
  SecsHeader header;  // the primary or control request as written, host order
};

// A data entry is parked this far ahead while its message is being written,
// so that it cannot expire before the write has ended.
constexpr int64_t kTranxWriteParkSeconds = 10800;

// Timer classes of an entry (TXCheckTimeout's results).
constexpr int32_t kTranxClassT3 = 3;  // data primary (every entry with SECS-I)
constexpr int32_t kTranxClassT6 = 6;  // Deselect.req, Linktest.req and other control requests
constexpr int32_t kTranxClassT7 = 7;  // Select.req

// Kinds of a table change (TXDelete, TXTraceLine).
constexpr int32_t kTranxAdded = 0;
constexpr int32_t kTranxReplied = 1;
constexpr int32_t kTranxTimedOut = 2;

// Modes of SearchDel.
constexpr int32_t kTranxOnReceipt = 0;     // remove the matched entry
constexpr int32_t kTranxWriteEnded = 1;    // restart the matched entry's timer

// Size of an S9 body: the item head 0x21 0x0A and the 10-byte header named.
constexpr int32_t kTranxS9BodySize = 12;

// ---------------------------------------------------------------------------
// Clock

// The seconds clock of the reply timers and the link test. Tests install a
// clock of their own to drive the timers without waiting; null restores
// ZRWSleepSecondsClock. Process-wide; safe to call while other threads read
// the clock.
using ZRSContTranxClockProc = int64_t (*)();
void ZRSContTranxSetClock(ZRSContTranxClockProc clock);
// The current value of that clock.
int64_t ZRSContTranxSeconds();

// ---------------------------------------------------------------------------
// Session state

// A session's state belongs to the HSMS receive side; the time-out scan
// only asks for it to be set back to "not selected" after an unanswered
// Select.req or Deselect.req. The scan's owner hands it that side's setter
// (SendHSMSSetupXStat of ZRSCont.h: block, session index, write result,
// state on success, state on failure); without one no state changes.
using ZRSContTranxStateProc = int32_t (*)(ControlBlock* acb, int32_t index, int32_t result,
                                          int32_t successState, int32_t failureState);

// ---------------------------------------------------------------------------
// The table

// Allocates the block's table of xtranx + 1 zeroed entries (none when DEVMODE
// has both 0x10 and 0x20) and sets xtx to 0. 0, or -12 without memory.
int32_t ZRSContTranxOpenTable(ControlBlock* acb);
// Frees the table and sets xtt to null and xtx to 0.
void ZRSContTranxCloseTable(ControlBlock* acb);

// Adds an open transaction for a message about to be written, when its kind
// is tracked (a control request unless DEVMODE 0x20; a data message with the
// W-bit and an odd function unless DEVMODE 0x10). 0 (added, or not
// tracked), or -28 when the table is full.
int32_t TXAdd(ControlBlock* acb, const SecsHeader* header);

// Looks for the entry a message closes. mode kTranxOnReceipt removes it,
// kTranxWriteEnded restarts its timer (the header is then that of the reply
// expected: the primary's with the function one higher). body and length
// are the message's body; a received S9 message (stream 9, odd function)
// names its primary by the header in its body, which counts only when the
// body is at least 12 bytes and begins with the item head 0x21 0x0A. An
// HSMS response closes the request it answers, a Reject.req (unless DEVMODE
// 0x80) any entry with its system bytes; a control request closes nothing.
// 0 (matched, or nothing to match), -2 (a reply that no entry awaits), -22
// (a primary that names no transaction).
int32_t SearchDel(ControlBlock* acb, const SecsHeader* header, int32_t mode, const uint8_t* body,
                  int32_t length);

// Takes the first entry, in table order, whose timer has run out at the
// seconds-clock value now (now - start greater than its class's limit):
// copies its header out, removes it and returns its class (3, 6 or 7).
// -2 when none has.
int32_t TXCheckTimeout(ControlBlock* acb, SecsHeader* header, int64_t now);

// Removes the entry at index (kind: kTranxReplied or kTranxTimedOut, for its
// trace line). 0, or -2 for an index outside the table.
int32_t TXDelete(ControlBlock* acb, int32_t kind, int32_t index);

// Whether a data primary with this header would find room in the table
// (true also for a message that is not tracked). Only the send thread adds
// data entries, so room it finds stays until it adds one.
bool TXHasRoom(ControlBlock* acb, const SecsHeader* header);

// Empties the table (a new connection); the application's block learns of
// it as of every change of the count.
void TXClearTable(ControlBlock* acb);

// The process-trace line of one table change (kind: kTranxAdded,
// kTranxReplied or kTranxTimedOut; time: the entry's wall-clock time).
void TXTraceLine(ControlBlock* acb, int32_t kind, int32_t index, int32_t time,
                 const SecsHeader* header);

// ---------------------------------------------------------------------------
// Timers (control thread)

// The reply time-out scan: each expired entry is traced, its notice (83, 86
// or 87) goes into queue r, and, by class: the session of a Select.req or
// Deselect.req goes back to not selected, a data primary gets S9F9 (unless
// DEVMODE 0x100), an unanswered Deselect.req or Linktest.req a Separate.req
// (unless DEVMODE 0x8000). setState is the session-state setter of the
// scan's owner (null: no state changes).
void ContT3TO(ControlBlock* acb, ZRSContTranxStateProc setState);

// The link-test clock: with HSMS and LINKINT above 0, a Linktest.req goes
// into the controller's own send queue once the clock xlt is more than
// LINKINT seconds old. A clock of 0 is only set.
void ContLinkTest(ControlBlock* acb);

// ---------------------------------------------------------------------------
// S9 messages and system bytes

// Queues S9Fn (or any stream and function given) naming the offending
// header for the peer in the controller's own send queue. When xapp is 1 or
// 2 the request carries its notice code (66, 67, 68 or 69) in its result
// field, and the send side posts that notice once the message is written
// (ContS9Written). 0, or the failure to build or queue the message.
int32_t SendErrorMessage(ControlBlock* acb, const SecsHeader* offending, int32_t stream,
                         int32_t function);

// After a send side has handled a data request (written: its result): for
// an S9 message of the controller's own that was written, its notice with
// the message as sent goes into queue r. A message that was not written
// raises no notice.
void ContS9Written(ControlBlock* acb, const QueueMessage& request, int32_t written);

// The header of such a message: the offending device ID (15 bits and the
// equipment's R-bit with SECS-I, or with SECSMODE 0x200 unless 0xFFFF),
// stream without the W-bit, function, new system bytes from SRCID1.
void SetupErrorHeader(ControlBlock* acb, SecsHeader* header, const SecsHeader* offending,
                      int32_t stream, int32_t function);

// Gives the header new system bytes: source ID (its low 16 bits) above the
// next transaction ID of the block. Returns the 32-bit system bytes.
uint32_t NewSystemBytes(ControlBlock* acb, SecsHeader* header, int32_t sourceId);

// "S%dF%d" with the stream's low 7 bits into buffer (cut to size). Returns
// buffer.
char* FormatSFName(char* buffer, std::size_t size, int32_t stream, int32_t function);

// Checks a received data message: the receive side's record (its header)
// and the body length. An unknown device ID (unless DEVMODE 0x1) gives -19
// and S9F1; a body cut by the framing (xerr1 -7) gives -7 and S9F11; else 0.
// The caller delivers the message with this result either way.
int32_t CheckReceivedData(ControlBlock* acb, const QueueMessage* record, int32_t length);
