/*
 * Converts queue records between a QueueMessage and flat bytes: a fixed-size head, a body of
 * msg.length bytes, then optional zero padding. Whole heads are written by putHead and read by
 * getHead, so the two must agree on every field, width and offset. Encoding demands that
 * msg.length equal the body size, which SetBody and MakeComment establish, while head-only calls
 * let the two differ. The remaining functions build comment, result and close records or translate
 * between codes and numbers. No state is kept between calls, and inputs are checked before any
 * output is changed.
 */
#include "ZRSQueueMsg.h"

#include "ZRSCommError.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

// Host-order fields at fixed offsets. memcpy of one field at a time keeps
// every byte of the head defined and places nothing between the fields.
template <typename T>
void put(uint8_t* p, int32_t offset, T value) {
  // T is named at each call and alone fixes how many bytes are written. Copying bytes also works
  // at any address, so p needs no alignment.
  std::memcpy(p + offset, &value, sizeof value);
}

template <typename T>
T get(const uint8_t* p, int32_t offset) {
  T value;
  std::memcpy(&value, p + offset, sizeof value);
  return value;
}

// These checks tie the offsets together: xmod ends where the header starts, and the header ends
// where the body starts. Changing one constant alone stops the build instead of shifting fields in
// stored records.
static_assert(kQueueMsgOffHeader + kQueueHeaderSize == kQueueMsgHeadSize);
static_assert(kQueueMsgOffXmod + kXmodSize == kQueueMsgOffHeader);
static_assert(kQueueMsgOffBody == kQueueMsgHeadSize);
static_assert(kQueueCommentTextMax == 65475);

void putHead(const QueueMessage& msg, uint8_t* p) {
  put<uint8_t>(p, kQueueMsgOffCode, msg.code);
  put<uint8_t>(p, kQueueMsgOffMode, msg.mode);
  put<int16_t>(p, kQueueMsgOffResult, msg.result);
  put<uint32_t>(p, kQueueMsgOffLength, msg.length);

  // The xmod and header offsets count from the start of their own block, not from the start of the
  // record, hence the separate base pointers.
  uint8_t* x = p + kQueueMsgOffXmod;
  put<uint8_t>(x, kXmodOffEnable, msg.xmod.enable);
  put<uint8_t>(x, kXmodOffModify, msg.xmod.modify);
  put<uint8_t>(x, kXmodOffPType, msg.xmod.ptype);
  put<uint8_t>(x, kXmodOffSType, msg.xmod.stype);
  put<uint16_t>(x, kXmodOffChunk, msg.xmod.chunk);
  put<uint16_t>(x, kXmodOffSpare, msg.xmod.spare);

  uint8_t* h = p + kQueueMsgOffHeader;
  put<uint16_t>(h, kQueueHeaderOffDevid, msg.header.devid);
  put<uint8_t>(h, kQueueHeaderOffStream, msg.header.stream);
  put<uint8_t>(h, kQueueHeaderOffFunction, msg.header.function);
  put<uint8_t>(h, kQueueHeaderOffPType, msg.header.ptype);
  put<uint8_t>(h, kQueueHeaderOffSType, msg.header.stype);
  put<uint16_t>(h, kQueueHeaderOffSrcid, msg.header.srcid);
  put<uint16_t>(h, kQueueHeaderOffXid, msg.header.xid);
}

// Reads the head fields only; the body is the caller's business.
void getHead(QueueMessage& msg, const uint8_t* p) {
  msg.code = get<uint8_t>(p, kQueueMsgOffCode);
  msg.mode = get<uint8_t>(p, kQueueMsgOffMode);
  msg.result = get<int16_t>(p, kQueueMsgOffResult);
  msg.length = get<uint32_t>(p, kQueueMsgOffLength);

  const uint8_t* x = p + kQueueMsgOffXmod;
  msg.xmod.enable = get<uint8_t>(x, kXmodOffEnable);
  msg.xmod.modify = get<uint8_t>(x, kXmodOffModify);
  msg.xmod.ptype = get<uint8_t>(x, kXmodOffPType);
  msg.xmod.stype = get<uint8_t>(x, kXmodOffSType);
  msg.xmod.chunk = get<uint16_t>(x, kXmodOffChunk);
  msg.xmod.spare = get<uint16_t>(x, kXmodOffSpare);

  const uint8_t* h = p + kQueueMsgOffHeader;
  msg.header.devid = get<uint16_t>(h, kQueueHeaderOffDevid);
  msg.header.stream = get<uint8_t>(h, kQueueHeaderOffStream);
  msg.header.function = get<uint8_t>(h, kQueueHeaderOffFunction);
  msg.header.ptype = get<uint8_t>(h, kQueueHeaderOffPType);
  msg.header.stype = get<uint8_t>(h, kQueueHeaderOffSType);
  msg.header.srcid = get<uint16_t>(h, kQueueHeaderOffSrcid);
  msg.header.xid = get<uint16_t>(h, kQueueHeaderOffXid);
}

// The part of path after its last '/' or '\'.
std::string_view baseName(std::string_view path) {
  // Both separators count, whichever comes last: "a/b\c.cpp" gives "c.cpp". A path ending in a
  // separator gives an empty name.
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The bytes of field up to its first zero, never past the field.
std::string_view untilZero(const uint8_t* field, size_t size) {
  // The result is a view into field, so it is valid only while those bytes live. With no zero
  // present the whole field is returned: four bytes 'a', 'b', 0, 'c' give "ab", while "abcd" gives
  // all four.
  const auto* begin = reinterpret_cast<const char*>(field);
  const void* zero = std::memchr(begin, 0, size);
  return {begin, zero ? static_cast<size_t>(static_cast<const char*>(zero) - begin) : size};
}

}  // namespace

// Writes msg.length as it stands, without comparing it with the body, and touches nothing past the
// head. This allows a head whose body is sent separately or not at all.
int32_t ZRSQueueMsgPutHead(const QueueMessage& msg, void* out, int32_t size) {
  if (out == nullptr) return E_INVAL;
  if (size < kQueueMsgHeadSize) return E_NOSPC;
  putHead(msg, static_cast<uint8_t*>(out));
  return kQueueMsgHeadSize;
}

int32_t ZRSQueueMsgGetHead(QueueMessage& msg, const void* entry, int32_t size) {
  if (entry == nullptr) return E_INVAL;
  if (size < kQueueMsgHeadSize) return E_2BIG;
  getHead(msg, static_cast<const uint8_t*>(entry));
  // msg.length keeps the announced value while the body is now empty, so Encode refuses this
  // message until a body of that length is set, unless the length is zero.
  msg.body.clear();
  return kQueueMsgHeadSize;
}

int32_t ZRSQueueMsgBodyLength(const void* entry, int32_t size) {
  if (entry == nullptr) return E_INVAL;
  if (size < kQueueMsgHeadSize) return E_2BIG;
  const uint32_t length = get<uint32_t>(static_cast<const uint8_t*>(entry), kQueueMsgOffLength);
  // size is at least the head here, so the difference cannot underflow.
  if (length > static_cast<uint32_t>(size - kQueueMsgHeadSize)) return E_2BIG;
  // The bound above also makes this cast exact, since length is no larger than a non-negative
  // int32_t. With 10 bytes after the head, an announced 10 is returned and 12 is refused.
  return static_cast<int32_t>(length);
}

int32_t ZRSQueueMsgSetBody(QueueMessage& msg, const void* data, int32_t length) {
  // A null pointer is accepted with length zero, which empties the body.
  if (length < 0 || (data == nullptr && length > 0)) return E_INVAL;
  const auto* p = static_cast<const uint8_t*>(data);
  msg.body.assign(p, p + length);
  msg.length = static_cast<uint32_t>(length);
  return 0;
}

int32_t ZRSQueueMsgEntrySize(const QueueMessage& msg, uint32_t flags) {
  // The sum is done in 64 bits so that a huge body is caught by the limit below rather than
  // wrapping. It counts the actual body, not msg.length.
  const int64_t pad = (flags & kQueueMsgRequestEntry) != 0 ? kQueueMsgRequestPad : 0;
  const int64_t total = kQueueMsgHeadSize + static_cast<int64_t>(msg.body.size()) + pad;
  if (total > std::numeric_limits<int32_t>::max()) return E_2BIG;
  return static_cast<int32_t>(total);
}

int32_t ZRSQueueMsgEncode(const QueueMessage& msg, uint32_t flags, void* out, int32_t size) {
  if (out == nullptr) return E_INVAL;
  // A head whose length disagrees with its body would make every reader
  // take the wrong bytes: such a record is never written.
  if (msg.length != msg.body.size()) return E_INVAL;
  const int32_t total = ZRSQueueMsgEntrySize(msg, flags);
  if (total < 0) return total;
  if (size < total) return E_NOSPC;
  auto* p = static_cast<uint8_t*>(out);
  putHead(msg, p);
  if (!msg.body.empty()) std::memcpy(p + kQueueMsgOffBody, msg.body.data(), msg.body.size());
  const size_t end = kQueueMsgOffBody + msg.body.size();
  // Clears the request padding, if there is any, so no stale buffer bytes go out with the record.
  // Without the flag, end equals total and nothing is filled.
  std::fill(p + end, p + total, uint8_t{0});
  return total;
}

int32_t ZRSQueueMsgEncode(const QueueMessage& msg, uint32_t flags, std::vector<uint8_t>& out) {
  // Checked here as well as in the call below, so that a refused message leaves out at its old
  // size and contents.
  if (msg.length != msg.body.size()) return E_INVAL;
  const int32_t total = ZRSQueueMsgEntrySize(msg, flags);
  if (total < 0) return total;
  out.resize(static_cast<size_t>(total));
  return ZRSQueueMsgEncode(msg, flags, out.data(), total);
}

int32_t ZRSQueueMsgDecode(QueueMessage& msg, const void* entry, int32_t size) {
  // Validating first means a failed decode leaves msg unchanged and the body copy stays inside the
  // entry. Bytes beyond the announced body, such as request padding, are ignored.
  const int32_t length = ZRSQueueMsgBodyLength(entry, size);
  if (length < 0) return length;
  const auto* p = static_cast<const uint8_t*>(entry);
  getHead(msg, p);
  msg.body.assign(p + kQueueMsgOffBody, p + kQueueMsgOffBody + length);
  return length;
}

int32_t ZRSQueueMsgMakeComment(QueueMessage& msg, const char* text, const char* file,
                               int32_t line) {
  // A string_view must not be built from a null pointer, so null text or file counts as empty. The
  // views are still read after msg is reset below, so neither string may lie inside msg.body.
  std::string_view body = text != nullptr ? std::string_view(text) : std::string_view();
  if (body.size() > static_cast<size_t>(kQueueCommentTextMax)) {
    body = body.substr(0, kQueueCommentTextMax);
  }
  std::string_view name = baseName(file != nullptr ? std::string_view(file) : std::string_view());
  // Cutting to one byte less than the field leaves room for a terminating zero.
  if (name.size() > static_cast<size_t>(kQueueCommentNameSize - 1)) {
    name = name.substr(0, kQueueCommentNameSize - 1);
  }

  msg = QueueMessage{};
  msg.code = kQueueReqComment;
  // Only the low 16 bits of the line number survive: 65537 is stored as 1.
  msg.header.xid = static_cast<uint16_t>(line);
  // Filling with zeros first both pads the name field and terminates the text. Empty text still
  // gives the name field plus one byte, the smallest body GetComment accepts.
  msg.body.assign(static_cast<size_t>(kQueueCommentNameSize) + body.size() + 1, 0);
  std::copy(name.begin(), name.end(), msg.body.begin());
  std::copy(body.begin(), body.end(), msg.body.begin() + kQueueCommentNameSize);
  msg.length = static_cast<uint32_t>(msg.body.size());
  return static_cast<int32_t>(msg.length);
}

int32_t ZRSQueueMsgGetComment(const QueueMessage& msg, std::string* file, int32_t* line,
                              std::string* text) {
  if (msg.code != kQueueReqComment) return E_INVAL;
  // Only bytes both announced and present count: a record built by hand may
  // carry a length that its body does not back.
  const size_t have = std::min<size_t>(msg.length, msg.body.size());
  if (have < static_cast<size_t>(kQueueCommentNameSize) + 1) return E_2BIG;
  const std::string_view name = untilZero(msg.body.data(), kQueueCommentNameSize);
  const std::string_view said =
      untilZero(msg.body.data() + kQueueCommentNameSize, have - kQueueCommentNameSize);
  // Each output pointer may be null when the caller does not want that part. The return value is
  // the text length without its terminator.
  if (file != nullptr) file->assign(name);
  if (line != nullptr) *line = msg.header.xid;
  if (text != nullptr) text->assign(said);
  return static_cast<int32_t>(said.size());
}

void ZRSQueueMsgMakeResult(QueueMessage& msg, const QueueMessage& request, int32_t result) {
  msg.code = request.code;
  msg.mode = request.mode;
  // The request's length is kept although the body is cleared, so a result for a request with a
  // body is written with PutHead, as Encode would refuse it. Copying field by field avoids copying
  // the body and also works when msg and request are the same object.
  msg.length = request.length;
  msg.xmod = request.xmod;
  msg.header = request.header;
  msg.body.clear();
  // Clamping keeps the sign of an out-of-range result: 40000 becomes 32767, where a bare cast
  // would give -25536.
  msg.result = static_cast<int16_t>(std::clamp<int32_t>(
      result, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}

void ZRSQueueMsgMakeCloseReply(QueueMessage& msg) {
  msg = QueueMessage{};
  msg.code = kQueueResultClose;
}

int32_t ZRSQueueMsgNoticeResult(uint8_t code, int16_t result, int32_t delivered) {
  if (code == kQueueNoticeEnd) return E_NODATA;
  if (code == kQueueNoticeMessage || ZRSQueueMsgIsOwnS9(code)) {
    // A negative result wins over the delivered count, and a result of zero or more is dropped:
    // result 5 with 120 delivered returns 120, result -3 returns -3.
    return result < 0 ? result : delivered;
  }
  // Any other code is folded into the return value; negating it and subtracting the base gives the
  // code back.
  return -(kQueueNoticeResultBase + static_cast<int32_t>(code));
}

uint8_t ZRSQueueMsgRequestCode(int32_t number) {
  switch (number) {
    case kQueueNumConnect: return kQueueReqConnect;
    case kQueueNumSelect: return kQueueReqSelect;
    case kQueueNumReject: return kQueueReqReject;
    case kQueueNumDeselect: return kQueueReqDeselect;
    case kQueueNumSeparate: return kQueueReqSeparate;
    // Unlisted numbers all become data requests, so the original number cannot be recovered from
    // the code.
    default: return kQueueReqData;
  }
}

int32_t ZRSQueueMsgRequestNumber(uint8_t code) {
  // The range test relies on the codes from connect to separate being one unbroken run, each 90
  // above its number. Codes outside it pass through unchanged.
  if (code >= kQueueReqConnect && code <= kQueueReqSeparate) return code - 90;
  return code;
}

// Maps functions 1, 7, 9 and 11 only; ZRSQueueMsgS9Function is the inverse, so a new pair must be
// added to both switches.
int32_t ZRSQueueMsgS9Notice(int32_t function) {
  switch (function) {
    case 1: return kQueueNoticeS9F1;
    case 7: return kQueueNoticeS9F7;
    case 11: return kQueueNoticeS9F11;
    case 9: return kQueueNoticeS9F9;
    default: return E_INVAL;
  }
}

int32_t ZRSQueueMsgS9Function(uint8_t code) {
  switch (code) {
    case kQueueNoticeS9F1: return 1;
    case kQueueNoticeS9F7: return 7;
    case kQueueNoticeS9F11: return 11;
    case kQueueNoticeS9F9: return 9;
    default: return E_INVAL;
  }
}
