// Records of the three connection queues (module ZRSQueueMsg).
//
// The public interface and the protocol controller exchange everything through
// three slot queues per connection: requests go into the send queue s,
// received messages and notices into the receive queue r, the results of
// requests into the send-result queue c. All three carry the same record: a
// 26-byte head followed by the body.
//
//   offset  width  field
//        0      1  code    request code (s), notice code (r), answered code (c)
//        1      1  mode    kQueueMode... bits
//        2      2  result  signed; see the codes below
//        4      4  length  bytes of body after the head
//        8      8  xmod    XmodBlock, transmit test options (zero = none)
//       16     10  header  SecsHeader
//       26  length body
//
// Every multi-byte field, those of the xmod block and the header included, is
// in host byte order: the queues only ever join threads or processes of this
// machine. The head is written and read field by field at these offsets, so a
// file or shared-memory queue never holds compiler padding.
#pragma once

#include "ZRSMssg.h"

#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Layout

constexpr int32_t kQueueMsgHeadSize = 26;
constexpr int32_t kQueueMsgOffCode = 0;
constexpr int32_t kQueueMsgOffMode = 1;
constexpr int32_t kQueueMsgOffResult = 2;
constexpr int32_t kQueueMsgOffLength = 4;
constexpr int32_t kQueueMsgOffXmod = 8;
constexpr int32_t kQueueMsgOffHeader = 16;
constexpr int32_t kQueueMsgOffBody = 26;

// Offsets inside the 8-byte XmodBlock.
constexpr int32_t kXmodSize = 8;
constexpr int32_t kXmodOffEnable = 0;
constexpr int32_t kXmodOffModify = 1;
constexpr int32_t kXmodOffPType = 2;
constexpr int32_t kXmodOffSType = 3;
constexpr int32_t kXmodOffChunk = 4;
constexpr int32_t kXmodOffSpare = 6;

// Offsets inside the 10-byte SecsHeader of the head.
constexpr int32_t kQueueHeaderSize = 10;
constexpr int32_t kQueueHeaderOffDevid = 0;
constexpr int32_t kQueueHeaderOffStream = 2;
constexpr int32_t kQueueHeaderOffFunction = 3;
constexpr int32_t kQueueHeaderOffPType = 4;
constexpr int32_t kQueueHeaderOffSType = 5;
constexpr int32_t kQueueHeaderOffSrcid = 6;
constexpr int32_t kQueueHeaderOffXid = 8;

// The interface ends each request with two zero bytes: an entry of
// length + 28 bytes.
constexpr int32_t kQueueMsgRequestPad = 2;
// Readers of queue c take at most this many bytes per record.
constexpr int32_t kQueueMsgResultReadSize = 60;

// ---------------------------------------------------------------------------
// Records

// Transmit test options applied when a data message is written.
struct XmodBlock {
  uint8_t enable = 0;  // kXmodEnable: the options apply
  uint8_t modify = 0;  // kXmod... change bits
  uint8_t ptype = 0;   // PType to send instead
  uint8_t stype = 0;   // SType to send instead
  uint16_t chunk = 0;  // HSMS: bytes per send call; SECS-I: block size incl. header and checksum
  uint16_t spare = 0;  // traced only

  bool operator==(const XmodBlock&) const = default;
};

constexpr uint8_t kXmodEnable = 0x01;         // enable byte: the options apply
constexpr uint8_t kXmodReplacePType = 0x01;   // modify byte: send ptype
constexpr uint8_t kXmodReplaceSType = 0x02;   // modify byte: send stype
constexpr uint8_t kXmodCutFrame = 0x04;       // modify byte: cut the frame into chunks

// One queue entry. length is the body length written into the head; a whole
// entry is only written when it equals body.size(). A result record of queue c
// is a head alone whose length is that of the request it answers.
struct QueueMessage {
  uint8_t code = 0;
  uint8_t mode = 0;
  int16_t result = 0;
  uint32_t length = 0;
  XmodBlock xmod{};
  SecsHeader header{};
  std::vector<uint8_t> body;
};

// Mode bits.
constexpr uint8_t kQueueModeEchoResult = 0x01;     // put the result into queue c
constexpr uint8_t kQueueModeSkipStateCheck = 0x02;  // the controller skips its state check

// ---------------------------------------------------------------------------
// Request codes (queue s)

constexpr uint8_t kQueueReqData = 0;           // data message
constexpr uint8_t kQueueReqSelectReq = 1;      // HSMS Select.req
constexpr uint8_t kQueueReqSelectRsp = 2;      // HSMS Select.rsp; result = select status
constexpr uint8_t kQueueReqDeselectReq = 3;    // HSMS Deselect.req
constexpr uint8_t kQueueReqDeselectRsp = 4;    // HSMS Deselect.rsp; result = deselect status
constexpr uint8_t kQueueReqLinktestReq = 5;    // HSMS Linktest.req
constexpr uint8_t kQueueReqLinktestRsp = 6;    // HSMS Linktest.rsp
constexpr uint8_t kQueueReqRejectReq = 7;      // HSMS Reject.req; result = reason
constexpr uint8_t kQueueReqSeparateReq = 9;    // HSMS Separate.req
constexpr uint8_t kQueueReqConnect = 91;       // '[' connect (active side)
constexpr uint8_t kQueueReqSelect = 92;        // '\' select
constexpr uint8_t kQueueReqReject = 97;        // 'a' send Reject; result = reason
constexpr uint8_t kQueueReqDeselect = 98;      // 'b' deselect
constexpr uint8_t kQueueReqSeparate = 99;      // 'c' separate
constexpr uint8_t kQueueReqComment = 121;      // 'y' trace comment
constexpr uint8_t kQueueReqTerminate = 127;    // terminate the controller

// Request numbers of the sending call (its mode bits 8-11).
constexpr int32_t kQueueNumData = 0;
constexpr int32_t kQueueNumConnect = 1;
constexpr int32_t kQueueNumSelect = 2;
constexpr int32_t kQueueNumReject = 7;
constexpr int32_t kQueueNumDeselect = 8;
constexpr int32_t kQueueNumSeparate = 9;

// ---------------------------------------------------------------------------
// Notice codes (queue r)

constexpr uint8_t kQueueNoticeMessage = 0;       // a received message
constexpr uint8_t kQueueNoticeS9F1 = 66;         // S9 messages the controller sent itself
constexpr uint8_t kQueueNoticeS9F7 = 67;
constexpr uint8_t kQueueNoticeS9F11 = 68;
constexpr uint8_t kQueueNoticeS9F9 = 69;
constexpr uint8_t kQueueNoticeT3 = 83;           // time-outs; header of the timed-out message
constexpr uint8_t kQueueNoticeT6 = 86;
constexpr uint8_t kQueueNoticeT7 = 87;
constexpr uint8_t kQueueNoticeT8 = 88;
constexpr uint8_t kQueueNoticeNoMessage = 90;    // nothing received for TORECV seconds
constexpr uint8_t kQueueNoticeConnected = 91;
constexpr uint8_t kQueueNoticeSelected = 92;     // result = select status
constexpr uint8_t kQueueNoticeSeparated = 96;    // result 1: the connection ended as well
constexpr uint8_t kQueueNoticeRejected = 97;
constexpr uint8_t kQueueNoticeDeselected = 98;
constexpr uint8_t kQueueNoticeDisconnected = 99;
constexpr uint8_t kQueueNoticeEnd = 127;         // end of the connection

// The codes of the notices that tell of the connection and its messages.
constexpr uint8_t kQueueNoticeLow = 60;
constexpr uint8_t kQueueNoticeHigh = 99;

// A receiving caller is handed -(kQueueNoticeResultBase + c) for notice c.
constexpr int32_t kQueueNoticeResultBase = 900;

// Whether a notice tells of an S9 message the controller sent by itself.
constexpr bool ZRSQueueMsgIsOwnS9(int32_t code) {
  return code >= kQueueNoticeS9F1 && code <= kQueueNoticeS9F9;
}

// ---------------------------------------------------------------------------
// Results (queue c)

// The close reply the controller leaves when it ends: code 127, result 0,
// length 0.
constexpr uint8_t kQueueResultClose = 127;

// ---------------------------------------------------------------------------
// Trace comments (code 121)
//
// Mode 0; the last two header bytes (the xid field) hold the source line; the
// body is the source file's base name in a 32-byte zero-padded field, then the
// text and its terminating zero; length = text length + 33.

constexpr int32_t kQueueCommentNameSize = 32;
// A comment entry, its two pad bytes included, fits in 65536 bytes.
constexpr int32_t kQueueCommentEntryMax = 65536;
constexpr int32_t kQueueCommentTextMax =
    kQueueCommentEntryMax - kQueueMsgHeadSize - kQueueMsgRequestPad - kQueueCommentNameSize - 1;

// ---------------------------------------------------------------------------
// Writing and reading entries
//
// Results: E_INVAL (-22) for a null pointer or a record that is not
// consistent, E_NOSPC (-28) for an output buffer too small, E_2BIG (-7) for an
// entry that is too large to write or malformed when read (a head cut short, a
// length field that claims more bytes than the entry holds).

// Encode flag: append the two zero bytes of a request after the body.
constexpr uint32_t kQueueMsgRequestEntry = 0x1;

// Writes the 26-byte head of msg (its length field as it stands) at out.
// Returns 26, or -22 (null out), -28 (size below 26).
int32_t ZRSQueueMsgPutHead(const QueueMessage& msg, void* out, int32_t size);
// Reads the head of an entry of size bytes into msg and clears msg.body; the
// length field is taken as written, without looking for the body (results of
// queue c carry the request's length and no body). Returns 26, or -22, -7.
// msg is unchanged on failure.
int32_t ZRSQueueMsgGetHead(QueueMessage& msg, const void* entry, int32_t size);
// The length field of an entry of size bytes when head and body lie within
// them, else -7 (or -22 for a null entry).
int32_t ZRSQueueMsgBodyLength(const void* entry, int32_t size);

// Sets the body and the length field together. 0, or -22 (negative length,
// null data with a length above 0).
int32_t ZRSQueueMsgSetBody(QueueMessage& msg, const void* data, int32_t length);
// Bytes ZRSQueueMsgEncode writes for msg: 26 + body, 2 more with
// kQueueMsgRequestEntry. -7 when that does not fit in 31 bits.
int32_t ZRSQueueMsgEntrySize(const QueueMessage& msg, uint32_t flags);
// Writes the whole entry: head, body and, with kQueueMsgRequestEntry, two
// zero bytes. Returns the entry size, or -22 (length field and body differ,
// null out), -28 (size too small; nothing written), -7.
int32_t ZRSQueueMsgEncode(const QueueMessage& msg, uint32_t flags, void* out, int32_t size);
// The same into a vector sized to the entry.
int32_t ZRSQueueMsgEncode(const QueueMessage& msg, uint32_t flags, std::vector<uint8_t>& out);
// Reads a whole entry of size bytes (bytes after the body, such as a request's
// two zero bytes, are ignored). Returns the body length, or -22, -7; msg is
// unchanged on failure.
int32_t ZRSQueueMsgDecode(QueueMessage& msg, const void* entry, int32_t size);

// ---------------------------------------------------------------------------
// Building records

// A trace comment: text (null = empty; cut to kQueueCommentTextMax bytes),
// the base name of file (after the last '/' or '\'; null = none; cut to 31
// bytes), line (its low 16 bits). Replaces every field of msg. Returns the
// length field: text length + 33.
int32_t ZRSQueueMsgMakeComment(QueueMessage& msg, const char* text, const char* file,
                               int32_t line);
// Takes a comment apart: the source base name, line and text (each output may
// be null). The name stops at its first zero within its field, the text at
// its first zero within the body. Returns the text length, or -22 (code not
// 121), -7 (body shorter than 33 bytes).
int32_t ZRSQueueMsgGetComment(const QueueMessage& msg, std::string* file, int32_t* line,
                              std::string* text);

// The result record of request: its head unchanged (the length included) but
// for the result field, without a body. A result outside 16 bits is clamped,
// so a failure never reads as success.
void ZRSQueueMsgMakeResult(QueueMessage& msg, const QueueMessage& request, int32_t result);
// The close reply: code 127, all else 0.
void ZRSQueueMsgMakeCloseReply(QueueMessage& msg);

// ---------------------------------------------------------------------------
// Code mapping

// What a receiving caller is handed for a record of queue r: for a message
// (code 0) or an S9 notice (66 to 69), the result field when negative, else
// delivered (the body bytes handed over); for code 127, E_NODATA (-951); for
// any other code c, -(900 + c), whatever the record carries.
int32_t ZRSQueueMsgNoticeResult(uint8_t code, int16_t result, int32_t delivered);
// Request code of a request number: 1 -> 91, 2 -> 92, 7 -> 97, 8 -> 98,
// 9 -> 99, anything else 0 (a data message).
uint8_t ZRSQueueMsgRequestCode(int32_t number);
// Request number of a code: 91 to 99 -> code - 90, any other the code itself.
int32_t ZRSQueueMsgRequestNumber(uint8_t code);
// Notice code of an S9 message the controller sent itself: function 1 -> 66,
// 7 -> 67, 11 -> 68, 9 -> 69; -22 for another function.
int32_t ZRSQueueMsgS9Notice(int32_t function);
// The S9 function of a notice code 66 to 69; -22 for another code.
int32_t ZRSQueueMsgS9Function(uint8_t code);
