// HSMS framing (module ZRSTCP): one frame in, one frame out, on the
// connection socket of a control block (acb->ncb), and the table of the HSMS
// control messages as this system writes and reads them.
//
// A frame on the wire is a 4-byte big-endian length (10 + body length), the
// 10-byte header with its 16-bit fields big-endian, then the body. Above this
// module every header is a SecsHeader in host order; the wire order exists
// only here.
//
// Neither routine takes a lock, closes the socket or touches a queue or a
// state: failures are reported through the result, and the callers decide.
// TCPRead writes only xerr1 in the block; TCPWrite writes nothing in it.
#pragma once

#include "ZRSLib.h"
#include "ZRSMssg.h"
#include "ZRSQueueMsg.h"

#include <cstdint>
#include <memory>

// ---------------------------------------------------------------------------
// Frame layout

constexpr int32_t kHSMSLengthSize = 4;
constexpr int32_t kHSMSHeaderSize = 10;
constexpr int32_t kHSMSHeadSize = kHSMSLengthSize + kHSMSHeaderSize;  // length + header

// ---------------------------------------------------------------------------
// Control-message table

// PType: only SECS-II encoding is accepted; anything else is rejected with
// reason kHSMSRejectPType.
constexpr uint8_t kHSMSPTypeSecs2 = 0;

// SType (header byte 5). The request code of queue s that makes the send side
// write each of them has the same number (kQueueReq...).
constexpr uint8_t kHSMSSTypeData = 0;
constexpr uint8_t kHSMSSTypeSelectReq = 1;
constexpr uint8_t kHSMSSTypeSelectRsp = 2;
constexpr uint8_t kHSMSSTypeDeselectReq = 3;
constexpr uint8_t kHSMSSTypeDeselectRsp = 4;
constexpr uint8_t kHSMSSTypeLinktestReq = 5;
constexpr uint8_t kHSMSSTypeLinktestRsp = 6;
constexpr uint8_t kHSMSSTypeRejectReq = 7;
constexpr uint8_t kHSMSSTypeUnused = 8;  // received: rejected with reason 1
constexpr uint8_t kHSMSSTypeSeparateReq = 9;

// Session ID of a control message that names no session.
constexpr uint16_t kHSMSNoSession = 0xFFFF;

// SECSMODE bit that puts 0x80 into header byte 2 of Select.req, Deselect.req
// and Linktest.req.
constexpr uint32_t kHSMSModeRequestByte2 = 0x800;
constexpr uint8_t kHSMSRequestByte2Flag = 0x80;

// Select.rsp status (header byte 3).
constexpr uint8_t kHSMSSelectEstablished = 0;     // was connected, not selected
constexpr uint8_t kHSMSSelectActive = 1;          // was selecting, selected or deselecting
constexpr uint8_t kHSMSSelectNotReady = 2;        // was not connected
constexpr uint8_t kHSMSSelectExhausted = 3;       // answer of a surplus connection
constexpr uint8_t kHSMSSelectUnknownSession = 4;  // multi-session mode: ID not in DEVID
constexpr uint8_t kHSMSSelectMultiSession = 6;    // never sent; selected in multi-session mode

// Deselect.rsp status (header byte 3); every status reads as not selected.
constexpr uint8_t kHSMSDeselectEnded = 0;           // was selected
constexpr uint8_t kHSMSDeselectNotEstablished = 1;  // was below selected
constexpr uint8_t kHSMSDeselectBusy = 2;            // was deselecting
constexpr uint8_t kHSMSDeselectUnknownSession = 4;  // multi-session mode: unknown ID

// Reject.req reason (header byte 3). Header byte 2 carries the rejected
// message's PType for kHSMSRejectPType and its SType for every other reason.
constexpr uint8_t kHSMSRejectSType = 1;          // SType 8 or above 9
constexpr uint8_t kHSMSRejectPType = 2;          // PType not 0
constexpr uint8_t kHSMSRejectNoTransaction = 3;  // reply without an open transaction
constexpr uint8_t kHSMSRejectNotSelected = 4;    // data while not selected; surplus connection

// Header byte 2 of a control message of stype that this system sends
// (requests carry 0x80 with SECSMODE bit 0x800). Reject.req takes the
// rejected byte instead; use TCPRejectByte2.
constexpr uint8_t TCPControlByte2(uint8_t stype, uint32_t secsmode) {
  const bool request = stype == kHSMSSTypeSelectReq || stype == kHSMSSTypeDeselectReq ||
                       stype == kHSMSSTypeLinktestReq;
  return request && (secsmode & kHSMSModeRequestByte2) != 0 ? kHSMSRequestByte2Flag : 0;
}

// Header byte 2 of a Reject.req for reason about the rejected header.
constexpr uint8_t TCPRejectByte2(uint8_t reason, const SecsHeader& rejected) {
  return reason == kHSMSRejectPType ? rejected.ptype : rejected.stype;
}

// Whether a received Select.rsp status means selected: 0 and 1 always, 6 in
// multi-session mode (SECSMODE bit 0x8000), anything else never.
constexpr bool TCPSelectStatusSelected(uint8_t status, bool multiSession) {
  return status == kHSMSSelectEstablished || status == kHSMSSelectActive ||
         (multiSession && status == kHSMSSelectMultiSession);
}

// Whether a received SType is one of the supported ones (0 to 7 and 9).
constexpr bool TCPSTypeSupported(uint8_t stype) {
  return stype <= kHSMSSTypeRejectReq || stype == kHSMSSTypeSeparateReq;
}

// ---------------------------------------------------------------------------
// Results of TCPRead besides the body length

constexpr int32_t kTCPReadIdle = -990;        // no frame began within the timeout
constexpr int32_t kTCPReadT8 = -988;          // a frame stopped arriving for T8 seconds
constexpr int32_t kTCPReadAddrInUse = -100;   // the socket reported 10048
constexpr int32_t kTCPReadReset = -107;       // the socket reported 10054 (reset by the peer)
constexpr int32_t kTCPReadBadLength = -134;   // length field below 10: protocol error
// xerr1 after a read whose body was cut to the storable part.
constexpr int32_t kTCPReadCut = -7;

// ---------------------------------------------------------------------------
// Frames

// Bytes of one connection read ahead of the frame being taken apart, so that
// a frame whose bytes are there costs one read, and frames that arrive
// together are cut from one read. The reader of a connection keeps one for
// as long as it reads that connection, and starts a new connection with a
// new one (or after Clear): bytes left in it belong to the stream it was
// reading.
constexpr int32_t kTCPReadAheadSize = 65536;

struct TCPReadAhead {
  explicit TCPReadAhead(int32_t capacity = kTCPReadAheadSize);
  void Clear() { begin = end = 0; }
  int32_t Buffered() const { return end - begin; }

  std::unique_ptr<uint8_t[]> bytes;
  int32_t size = 0;   // of bytes, at least one head
  int32_t begin = 0;  // the first byte not yet taken
  int32_t end = 0;    // one past the last byte read
};

// Receives one frame on acb->ncb, reading the socket through ahead (the
// connection's read-ahead; E_INVAL without one).
//
// header gets the frame's header in host order as soon as the head is
// complete (also when the body then fails). At most the smaller of capacity
// and XMSGSIZE body bytes are stored into body; the rest of a longer body is
// read and dropped, and xerr1 becomes -7 (xerr1 is 0 otherwise). timeout is
// the wait for the first byte of a frame: seconds when positive, milliseconds
// when negative (-1000: one second), no limit when 0. Once a frame has begun,
// every further wait (the rest of the head, the body, the excess) is bounded
// by T8 seconds (no limit when T8 is 0), so a head split by a pause is never
// dropped half-read.
//
// Returns the body bytes stored (0 for a control message), or: -990 nothing
// arrived within the timeout; -988 the rest of the frame did not come within
// T8; -134 a length field below 10 (taken as a signed 32-bit number); -100,
// -107 as above; any other negative result of the socket (-108 the peer
// closed, -9 no socket). source and line name the caller in the
// communication trace.
//
// The socket is read in reads of as much as is there (up to ahead's size)
// and the frame is taken from ahead first; bytes of the frames after it stay
// in ahead for the next call. A frame that began in an earlier read is
// finished under T8, and a length field below 10 takes only the head.
int32_t TCPRead(ControlBlock* acb, TCPReadAhead* ahead, SecsHeader* header, void* body,
                int32_t capacity, int32_t timeout, const char* source, int32_t line);

// Sends one frame on acb->ncb: header (host order, left unchanged) and length
// body bytes. With xmod enabled (enable bit 0) its modify bits replace the
// PType or SType on the wire and cut head and body into pieces of xmod->chunk
// bytes, one send call each; a trace shows the caller's header. Every piece
// is sent whole, however many send calls that takes; when a send fails after
// part of the frame went out, the connection is shut down (its stream is out
// of step) and the result returned.
//
// Returns length, or: -22 a null block or header, a negative length, a null
// body with a length; -7 a body too long for the length field; the send's
// negative result (-10054 the peer has gone, -9 no socket); -1 when a send
// made no progress.
int32_t TCPWrite(ControlBlock* acb, const SecsHeader* header, const void* body, int32_t length,
                 const XmodBlock* xmod, const char* source, int32_t line);
