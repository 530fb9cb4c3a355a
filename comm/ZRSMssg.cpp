#include "ZRSMssg.h"

#include "ZRSCommError.h"
#include "ZRWByte.h"
#include "ZRWLib.h"
#include "ZRWString.h"
#include "ZRWTextOut.h"
#include "ZRWXCode.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Byte order. The wire is big-endian; values in memory are host order. The
// length field and the character-set code are read and written byte by byte.

uint16_t loadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void storeBE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint32_t loadBE(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void storeBE(uint8_t* p, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Copies count elements of size bytes from src to dst, each into the other
// byte order (host <-> big-endian). One pass over the bytes: reading the
// source and writing the destination once costs less than a copy followed
// by a swap in place. Four elements a turn: a loop of one element runs at
// full or half speed depending on where its few instructions land.
template <typename T>
void copyEachReversed(uint8_t* dst, const uint8_t* src, int64_t count) {
  constexpr int64_t kSize = sizeof(T);
  constexpr int64_t kTurn = 4;
  int64_t i = 0;
  for (; i + kTurn <= count; i += kTurn) {
    for (int64_t k = 0; k < kTurn; ++k) {
      zrs_mssg_inline::copyElement<T>(dst + (i + k) * kSize, src + (i + k) * kSize);
    }
  }
  for (; i < count; ++i) zrs_mssg_inline::copyElement<T>(dst + i * kSize, src + i * kSize);
}

void copyReversed(uint8_t* dst, const uint8_t* src, int64_t count, int size) {
  switch (size) {
    case 2: copyEachReversed<uint16_t>(dst, src, count); break;
    case 4: copyEachReversed<uint32_t>(dst, src, count); break;
    case 8: copyEachReversed<uint64_t>(dst, src, count); break;
    default: std::memcpy(dst, src, static_cast<size_t>(count * size)); break;
  }
}

// ---------------------------------------------------------------------------
// Formats

constexpr int32_t kMaxDataLength = 0xFFFFFF;  // three length bytes

// Type index of every 8-bit code, -1 where there is none; the first row with
// a code wins, so 022 gives K.
constexpr std::array<int8_t, 256> kIndexByCode = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = SecsFormatTable.size(); i-- > 0;) {
    t[SecsFormatTable[i].code] = static_cast<int8_t>(i);
  }
  return t;
}();

bool isTextCode(uint32_t code) { return code >= 020 && code <= 027; }
constexpr bool isTextFormat(uint32_t code) {
  return code == kSecsFormatAscii || code == kSecsFormatJis8 || code == kSecsFormatText2;
}

// Step codes (xeps) of the codec.
constexpr int32_t kStepBuildOpen = 700;
constexpr int32_t kStepAddTag = 710;
constexpr int32_t kStepAddFormat = 712;
constexpr int32_t kStepAddValues = 713;
constexpr int32_t kStepAddSpace = zrs_mssg_inline::kStepAddDone;  // also a success's
constexpr int32_t kStepAddTooLong = 715;
constexpr int32_t kStepTextTag = 730;
constexpr int32_t kStepTextCopy = 731;
constexpr int32_t kStepTextKeyword = 732;
constexpr int32_t kStepParseOpen = 800;
constexpr int32_t kStepParseAlloc = 801;
constexpr int32_t kStepGetTag = 810;
constexpr int32_t kStepGetEnd = 811;
constexpr int32_t kStepGetFormat = 812;
constexpr int32_t kStepGetLengthBytes = 813;
constexpr int32_t kStepGetPastEnd = 815;
constexpr int32_t kStepGetSize = 820;
constexpr int32_t kStepGetNoBuffer = 822;
constexpr int32_t kStepGetDone = zrs_mssg_inline::kStepGetDone;
constexpr int32_t kStepWalkTag = 830;
constexpr int32_t kStepWalkLine = 832;
constexpr int32_t kStepWalkFormat = 833;

int32_t fail(MssgCursor* mc, int32_t result) {
  mc->xerr = result;
  return result;
}

std::atomic<const MssgDefinitionHooks*> g_hooks{nullptr};

const MssgDefinitionHooks* hooks() { return g_hooks.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------
// Character sets of format 022

// Scratch space for one conversion: four times the text, at least 4,096
// bytes, zeroed, with room for a terminator. Small ones live on the stack.
class Scratch {
 public:
  explicit Scratch(size_t textLength) {
    size_ = std::max<size_t>(textLength * 4, kStackSize);
    if (size_ > kStackSize) {
      heap_ = std::unique_ptr<char[]>(new (std::nothrow) char[size_ + 4]);
      if (!heap_) {
        size_ = 0;
        return;
      }
      std::memset(heap_.get(), 0, size_ + 4);
      data_ = heap_.get();
    } else {
      std::memset(stack_, 0, sizeof stack_);
      data_ = stack_;
    }
  }
  bool ok() const { return data_ != nullptr; }
  char* data() { return data_; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kStackSize = 4096;
  char stack_[kStackSize + 4];
  std::unique_ptr<char[]> heap_;
  char* data_ = nullptr;
  size_t size_ = 0;
};

// Converts a NUL-terminated text between two character sets of format 022
// into dst (zeroed). Returns false, with dst as it was, when the pair is not
// one the codec converts or a step fails; the caller then keeps the text
// unconverted rather than lose it.
bool convertCharset(uint32_t from, uint32_t to, const char* src, Scratch& dst) {
  if (from == to || !ZRSMssgCharsetConverted(from) || !ZRSMssgCharsetConverted(to)) return false;
  const int size = static_cast<int>(dst.size());
  if (from == kSecsCharsetEuc || to == kSecsCharsetEuc) {
    if (from == kSecsCharsetShiftJis) return ZRWXCodeShiftJisToEuc(src, dst.data(), size) == 0;
    if (to == kSecsCharsetShiftJis) return ZRWXCodeEucToShiftJis(src, dst.data(), size) == 0;
    // UTF-8 and EUC-JP meet through Shift-JIS.
    Scratch middle(dst.size() / 4);
    if (!middle.ok()) return false;
    const int msize = static_cast<int>(middle.size());
    if (from == kSecsCharsetEuc) {
      return ZRWXCodeEucToShiftJis(src, middle.data(), msize) == 0 &&
             ZRWXCodeAnsiToUtf8(middle.data(), dst.data(), size) == 0;
    }
    return ZRWXCodeUtf8ToAnsi(src, middle.data(), msize) == 0 &&
           ZRWXCodeShiftJisToEuc(middle.data(), dst.data(), size) == 0;
  }
  if (from == kSecsCharsetShiftJis) return ZRWXCodeAnsiToUtf8(src, dst.data(), size) == 0;
  return ZRWXCodeUtf8ToAnsi(src, dst.data(), size) == 0;
}

// ---------------------------------------------------------------------------
// Opening

void resetCursor(MssgCursor* mc) {
  mc->op = kZRSWTag;
  mc->acb = nullptr;
  mc->mdt = nullptr;
  mc->xmsgsize = 0;
  mc->xerr = 0;
  mc->xeps = 0;
  mc->mbl = 0;
  mc->mbp = 0;
  mc->mpl = 0;
  mc->mpp = 0;
  mc->mpd = 0;
  mc->lrest.fill(0);
  mc->lseen.fill(0);
  mc->lform = 0;
  mc->lnop = 0;
  mc->lnx = 0;
  mc->lnp = 0;
  mc->lusz = 0;
  mc->llen = 0;
  mc->lbuf = nullptr;
  mc->identified = false;
}

int32_t blockMsgSize(const ControlBlock* acb) {
  const MssgDefinitionHooks* h = hooks();
  if (acb == nullptr || h == nullptr || h->blockMsgSize == nullptr) return 0;
  return h->blockMsgSize(acb);
}

// The maximum size: 0 (or nonsense) becomes 65,536, and it is never below the
// buffer or body it governs.
int32_t settleMsgSize(int32_t size, int32_t atLeast) {
  if (size <= 0) size = kMssgValueBufferSize;
  return std::max(size, atLeast);
}

int32_t buildOpen(MssgCursor* mc, void* buf, int32_t bufSize, ControlBlock* acb, int32_t size) {
  if (mc == nullptr) return E_INVAL;
  resetCursor(mc);
  mc->xeps = kStepBuildOpen;
  if (bufSize < 0 || (buf == nullptr && bufSize > 0)) {
    mc->op = 0;
    return fail(mc, E_INVAL);
  }
  mc->acb = acb;
  mc->mbl = bufSize;
  mc->xmsgsize = settleMsgSize(acb != nullptr ? blockMsgSize(acb) : size, bufSize);
  return 0;
}

int32_t parseOpen(MssgCursor* mc, uint32_t flags, const void* body, int32_t length,
                  ControlBlock* acb, int32_t size, const SecsHeader* header, char* name) {
  if (mc == nullptr) return E_INVAL;
  resetCursor(mc);
  mc->xeps = kStepParseOpen;
  if (length < 0 || (body == nullptr && length > 0)) {
    mc->op = 0;
    return fail(mc, E_INVAL);
  }
  mc->acb = acb;
  mc->mpl = length;
  mc->xmsgsize = settleMsgSize(acb != nullptr ? blockMsgSize(acb) : size, length);
  mc->lusz = kMssgValueBufferSize;
  mc->lbuf = mc->vbuf.data();
  if (mc->xmsgsize > kMssgValueBufferSize) {
    mc->xeps = kStepParseAlloc;
    if (mc->ownedSize < mc->xmsgsize) {
      mc->owned.reset();
      mc->ownedSize = 0;
      mc->owned.reset(new (std::nothrow) uint8_t[static_cast<size_t>(mc->xmsgsize)]);
      if (!mc->owned) {
        mc->op = 0;
        mc->lbuf = nullptr;
        return fail(mc, E_NOMEM);
      }
      mc->ownedSize = mc->xmsgsize;
    }
    mc->lbuf = mc->owned.get();
    mc->lusz = mc->xmsgsize;
  }
  if ((flags & kMssgIdentify) != 0) {
    if (name != nullptr) name[0] = '\0';
    const MssgDefinitionHooks* h = hooks();
    if (acb != nullptr && h != nullptr && h->blockTable != nullptr) {
      mc->mdt = h->blockTable(acb, (flags & kMssgSecondTable) != 0 ? 1 : 0);
    }
    int32_t sf = 0;
    if (header != nullptr) sf = ((header->stream & 0x7F) << 8) | header->function;
    if (h != nullptr && h->identify != nullptr) {
      // Its result is not reported; a failed identification holds no lock.
      const int32_t r = h->identify(mc->mdt, flags & kMssgIdentMode, body, length, sf, name);
      mc->identified = r >= 0;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Decoding one item

struct ItemOut {
  uint32_t form = 0;
  int32_t size = 0;
  int32_t count = 0;
};

// Converts a format-022 text that was copied into buf (copied bytes) from the
// item's character set into the local one, as the Get operation describes.
// Returns the number of bytes that now make up the value and sets cut when
// the converted text did not fit the buffer.
int32_t convertGotText(uint32_t charset, uint8_t* buf, int32_t bufSize, int32_t copied,
                       bool* cut) {
  *cut = false;
  const uint32_t local = ZRSMssgLocalCharset();
  if (!ZRSMssgCharsetConverted(charset) || charset == local) return copied;
  Scratch src(static_cast<size_t>(copied) / 4);
  Scratch dst(static_cast<size_t>(copied));
  if (!src.ok() || !dst.ok()) return copied;
  std::memcpy(src.data(), buf, static_cast<size_t>(copied));
  if (!convertCharset(charset, local, src.data(), dst)) return copied;
  size_t n = strnlen(dst.data(), dst.size());
  while (n > 0 && (dst.data()[n - 1] == ' ' || dst.data()[n - 1] == '\t')) --n;
  std::memset(buf, ' ', static_cast<size_t>(copied));
  const size_t placed = std::min(n, static_cast<size_t>(bufSize));
  std::memcpy(buf, dst.data(), placed);
  *cut = n > placed;
  return std::max(copied, static_cast<int32_t>(placed));
}

// Element size of each type index as a shift (1, 2, 4 and 8 bytes; a list
// counts items, as 1): decoding divides by it on every item.
constexpr std::array<uint8_t, 17> kSizeShift = [] {
  std::array<uint8_t, 17> t{};
  for (size_t i = 0; i < SecsFormatTable.size(); ++i) {
    const int32_t size = SecsFormatTable[i].size;
    t[i] = static_cast<uint8_t>(size == 8 ? 3 : size == 4 ? 2 : size == 2 ? 1 : 0);
  }
  return t;
}();

// The decoding shortcut of ZRSMssgGetItem, by format byte: 0 for the items
// it leaves to the full path (more than one length byte, unknown codes and
// format 022, which carries a character set), else the element size as a
// shift and whether the item is a list or a text.
constexpr uint32_t kQuickShift = 0x3;
constexpr uint32_t kQuickList = 0x4;
constexpr uint32_t kQuickText = 0x8;
constexpr uint32_t kQuickKnown = 0x10;
constexpr std::array<uint8_t, 256> kQuickByFormatByte = [] {
  std::array<uint8_t, 256> t{};
  for (uint32_t code = 0; code < 64; ++code) {
    const int index = kIndexByCode[code];
    if (index < 0 || code == kSecsFormatText2) continue;
    uint32_t q = kQuickKnown | kSizeShift[static_cast<size_t>(index)];
    if (index == kSecsIndexList) q |= kQuickList;
    if (isTextFormat(code)) q |= kQuickText;
    t[(code << 2) | 1] = static_cast<uint8_t>(q);
  }
  return t;
}();

// Decodes the item at mpp into vbuf. Only the value's bytes are written (and
// a text's terminator where there is room): what lies behind them in the
// caller's buffer is left as it was, so that a large buffer costs nothing
// per item. A failure writes nothing.
int32_t getItem(MssgCursor* mc, uint32_t flags, const void* body, ItemOut* out, void* vbuf,
                int32_t bufSize) {
  auto* buf = static_cast<uint8_t*>(vbuf);
  const int64_t room = (buf != nullptr && bufSize > 0) ? bufSize : 0;
  mc->xeps = kStepGetTag;
  if (mc->op != kZRSWTag) return fail(mc, E_BADF);
  mc->xeps = kStepGetEnd;
  if (mc->mpp >= mc->mpl) return fail(mc, E_NODATA);
  if (body == nullptr) return fail(mc, E_INVAL);

  const auto* b = static_cast<const uint8_t*>(body);
  const int64_t end = mc->mpl;
  int64_t pos = mc->mpp;
  const uint32_t code = b[pos] >> 2;
  const int lengthBytes = b[pos] & 3;
  mc->xeps = kStepGetFormat;
  const int index = kIndexByCode[code];
  out->form = code;
  if (index < 0) return fail(mc, E_INVAL);
  const SecsFormat& f = SecsFormatTable[static_cast<size_t>(index)];
  const int shift = kSizeShift[static_cast<size_t>(index)];
  out->size = f.size;
  mc->xeps = kStepGetLengthBytes;
  if (lengthBytes == 0) return fail(mc, E_ILSEQ);

  // The length bytes themselves must lie inside the body.
  if (pos + 1 + lengthBytes > end) {
    mc->xeps = kStepGetPastEnd;
    return fail(mc, E_2BIG);
  }
  int64_t length = loadBE(b + pos + 1, lengthBytes);
  pos += 1 + lengthBytes;
  if (pos + length > end) {
    mc->xeps = kStepGetPastEnd;
    out->count = static_cast<int32_t>(length >> shift);
    return fail(mc, E_2BIG);
  }
  uint32_t charset = 0;
  if (code == kSecsFormatText2) {
    if (length < 2) {  // no room for its character-set code
      mc->xeps = kStepGetPastEnd;
      return fail(mc, E_2BIG);
    }
    charset = loadBE16(b + pos);
    pos += 2;
    length -= 2;
    out->form |= charset << 16;
  }
  if (index == kSecsIndexList) {
    out->count = static_cast<int32_t>(length);
    mc->xeps = kStepGetNoBuffer;
    if (buf == nullptr) return fail(mc, E_NOSPC);
    mc->mpp = static_cast<int32_t>(pos);
    mc->xeps = kStepGetDone;
    return 0;
  }
  const int64_t unitMask = (int64_t{1} << shift) - 1;
  if ((length & unitMask) != 0) {  // not a whole number of elements
    mc->xeps = kStepGetPastEnd;
    out->count = static_cast<int32_t>(length >> shift);
    return fail(mc, E_2BIG);
  }

  mc->xeps = kStepGetSize;
  const int64_t copy = std::min(length, room) & ~unitMask;  // whole elements only
  out->count = static_cast<int32_t>(copy >> shift);
  mc->xeps = kStepGetNoBuffer;
  if (buf == nullptr) return fail(mc, E_NOSPC);

  bool cut = length > copy;
  if (isTextFormat(code)) {
    std::memcpy(buf, b + pos, static_cast<size_t>(copy));
    int64_t written = copy;
    if (code == kSecsFormatText2 && (flags & kMssgConvertText) != 0) {
      bool convCut = false;
      written = convertGotText(charset, buf, static_cast<int32_t>(room), static_cast<int32_t>(copy),
                               &convCut);
      out->count = static_cast<int32_t>(written);
      cut = cut || convCut;
    }
    // The terminator of a text only where there is room for it.
    if (written < room) buf[written] = 0;
  } else {
    copyReversed(buf, b + pos, copy >> shift, f.size);
  }
  mc->mpp = static_cast<int32_t>(pos + length);
  mc->xeps = kStepGetDone;
  if (cut) return fail(mc, E_NOSPC);
  return 0;
}

// The full path of ZRSMssgGetItem, kept out of line so that the shortcut
// stays small.
[[gnu::noinline]] int32_t getItemFull(MssgCursor* mc, uint32_t flags, const void* body,
                                      uint32_t* form, int32_t* size, int32_t* count, void* buf,
                                      int32_t bufSize) {
  ItemOut out;
  const int32_t r = mc != nullptr ? getItem(mc, flags, body, &out, buf, bufSize) : E_BADF;
  if (form != nullptr) *form = out.form;
  if (size != nullptr) *size = out.size;
  if (count != nullptr) *count = out.count;
  return r;
}

// ---------------------------------------------------------------------------
// Text notations

int notationOf(uint32_t flags) {
  const int n = static_cast<int>((flags >> 4) & 7);
  return (n == 1 || n == 2 || n == 4) ? n : 0;
}

int normalNotation(int n) { return (n == 1 || n == 2 || n == 4) ? n : 0; }

// Bounded appending to a NUL-terminated line of `size` bytes: never writes
// past the buffer and always leaves it terminated.
class LineOut {
 public:
  LineOut(char* line, int32_t size, int32_t len) : line_(line), size_(size > 0 ? size : 0) {
    len_ = std::clamp(len, 0, size_ > 0 ? size_ - 1 : 0);
    if (size_ > 0) line_[len_] = '\0';
  }
  void put(std::string_view s) {
    if (size_ == 0) return;
    const int32_t n = std::min<int32_t>(static_cast<int32_t>(s.size()), size_ - 1 - len_);
    if (n <= 0) return;
    std::memcpy(line_ + len_, s.data(), static_cast<size_t>(n));
    len_ += n;
    line_[len_] = '\0';
  }
  void blanks(int32_t n) {
    if (size_ == 0 || n <= 0) return;
    n = std::min(n, size_ - 1 - len_);
    if (n <= 0) return;
    std::memset(line_ + len_, ' ', static_cast<size_t>(n));
    len_ += n;
    line_[len_] = '\0';
  }
  int32_t len() const { return len_; }
  int32_t size() const { return size_; }
  char* line() { return line_; }

 private:
  char* line_;
  int32_t size_;
  int32_t len_ = 0;
};

int32_t currentLength(const char* line, int32_t lineSize) {
  if (line == nullptr || lineSize <= 0) return 0;
  return static_cast<int32_t>(strnlen(line, static_cast<size_t>(lineSize - 1)));
}

// ---------------------------------------------------------------------------
// Reading typed values

std::string_view skipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Leading white space as formatted input skips it.
std::string_view skipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  return s.substr(i);
}

// A decimal integer at the start of the field (after white space, with an
// optional sign), read through 64 bits and checked against [lo, hi].
bool scanSigned(std::string_view field, int64_t lo, int64_t hi, int64_t* out) {
  std::string_view s = skipSpace(field);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool scanUnsigned(std::string_view field, uint64_t hi, uint64_t* out, int base = 10) {
  std::string_view s = skipSpace(field);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || v > hi) return false;
  *out = v;
  return true;
}

bool scanDouble(std::string_view field, double* out) {
  std::string_view s = skipSpace(field);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) return false;
  *out = v;
  return true;
}

// The hexadecimal byte after a two-character prefix ("0x").
bool scanHexByte(std::string_view field, uint8_t* out) {
  std::string_view s = skipSpace(field);
  s.remove_prefix(std::min<size_t>(2, s.size()));
  uint64_t v = 0;
  if (!scanUnsigned(s, 0xFF, &v, 16)) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

// One field of a typed line into the element at p; false when it does not
// scan or its value does not fit the element.
bool scanElement(uint32_t code, std::string_view field, uint8_t* p) {
  int64_t s = 0;
  uint64_t u = 0;
  switch (code) {
    case kSecsFormatBinary: return scanHexByte(field, p);
    case kSecsFormatBoolean: {
      const std::string_view t = skipSpace(field);
      if (!t.empty() && t[0] == 'T') {
        *p = 1;
        return true;
      }
      if (!t.empty() && t[0] == 'F') {
        *p = 0;
        return true;
      }
      return scanHexByte(field, p);
    }
    case kSecsFormatI1:
      if (!scanSigned(field, INT8_MIN, INT8_MAX, &s)) return false;
      *p = static_cast<uint8_t>(static_cast<int8_t>(s));
      return true;
    case kSecsFormatI2: {
      if (!scanSigned(field, INT16_MIN, INT16_MAX, &s)) return false;
      const auto v = static_cast<int16_t>(s);
      std::memcpy(p, &v, sizeof v);
      return true;
    }
    case kSecsFormatI4: {
      if (!scanSigned(field, INT32_MIN, INT32_MAX, &s)) return false;
      const auto v = static_cast<int32_t>(s);
      std::memcpy(p, &v, sizeof v);
      return true;
    }
    case kSecsFormatI8: {
      if (!scanSigned(field, INT64_MIN, INT64_MAX, &s)) return false;
      std::memcpy(p, &s, sizeof s);
      return true;
    }
    case kSecsFormatU1:
      if (!scanUnsigned(field, UINT8_MAX, &u)) return false;
      *p = static_cast<uint8_t>(u);
      return true;
    case kSecsFormatU2: {
      if (!scanUnsigned(field, UINT16_MAX, &u)) return false;
      const auto v = static_cast<uint16_t>(u);
      std::memcpy(p, &v, sizeof v);
      return true;
    }
    case kSecsFormatU4: {
      if (!scanUnsigned(field, UINT32_MAX, &u)) return false;
      const auto v = static_cast<uint32_t>(u);
      std::memcpy(p, &v, sizeof v);
      return true;
    }
    case kSecsFormatU8: {
      if (!scanUnsigned(field, UINT64_MAX, &u)) return false;
      std::memcpy(p, &u, sizeof u);
      return true;
    }
    case kSecsFormatF8: {
      double d = 0;
      if (!scanDouble(field, &d)) return false;
      std::memcpy(p, &d, sizeof d);
      return true;
    }
    case kSecsFormatF4: {
      double d = 0;
      if (!scanDouble(field, &d)) return false;
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return false;
      const auto v = static_cast<float>(d);
      std::memcpy(p, &v, sizeof v);
      return true;
    }
    default: return false;
  }
}

// A run of decimal digits at the start of s; false when there is none or it
// exceeds hi.
bool leadingNumber(std::string_view s, int64_t hi, int64_t* out, size_t* used) {
  size_t i = 0;
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    if (v > hi) v = hi + 1;  // saturate: the caller refuses it
    ++i;
  }
  *used = i;
  if (i == 0) return false;
  *out = v;
  return true;
}

}  // namespace

// ===========================================================================
// Header

uint16_t ZRSMssgHeaderBlock(const SecsHeader& header) {
  uint16_t v;
  std::memcpy(&v, &header.ptype, sizeof v);
  return v;
}

void ZRSMssgSetHeaderBlock(SecsHeader& header, uint16_t block) {
  std::memcpy(&header.ptype, &block, sizeof block);
}

void ZRSMssgHSMSHeaderOrder(void* header) {
  if (header == nullptr || ZRWByteNeedSwap() == 0) return;
  auto* p = static_cast<uint8_t*>(header);
  // PType and SType (bytes 4-5) are single bytes and stay as they are.
  ZRWByteReverse(p, 2);
  ZRWByteReverse(p + 6, 2);
  ZRWByteReverse(p + 8, 2);
}

void ZRSMssgHSMSLengthOrder(void* length) {
  if (length == nullptr || ZRWByteNeedSwap() == 0) return;
  ZRWByteReverse(length, 4);
}

int32_t ZRSMssgPackHeader(void* header, uint32_t rbit, uint32_t wbit, uint32_t devid,
                          uint32_t stream, uint32_t function, uint32_t srcid, uint32_t xid) {
  if (header == nullptr) return E_INVAL;
  SecsHeader h;
  h.devid = static_cast<uint16_t>(((rbit & 1) << 15) | (devid & 0x7FFF));
  h.stream = static_cast<uint8_t>(((wbit & 1) << 7) | (stream & 0x7F));
  h.function = static_cast<uint8_t>(function);
  h.srcid = static_cast<uint16_t>(srcid);
  h.xid = static_cast<uint16_t>(xid);
  ZRSMssgHSMSHeaderOrder(&h);
  std::memcpy(header, &h, sizeof h);
  return 0;
}

int32_t ZRSMssgUnpackHeader(const void* header, int32_t* rbit, int32_t* wbit, int32_t* devid,
                            int32_t* stream, int32_t* function, int32_t* srcid, int32_t* xid) {
  if (header == nullptr) return E_INVAL;
  SecsHeader h;
  std::memcpy(&h, header, sizeof h);
  ZRSMssgHSMSHeaderOrder(&h);
  if (rbit != nullptr) *rbit = (h.devid >> 15) & 1;
  if (wbit != nullptr) *wbit = (h.stream >> 7) & 1;
  if (devid != nullptr) *devid = h.devid & 0x7FFF;
  if (stream != nullptr) *stream = h.stream & 0x7F;
  if (function != nullptr) *function = h.function;
  if (srcid != nullptr) *srcid = h.srcid;
  if (xid != nullptr) *xid = h.xid;
  return 0;
}

// ===========================================================================
// Formats

int32_t ZRSMssgFormatIndex(uint32_t code) {
  const int8_t index = kIndexByCode[code & 0xFF];
  return index >= 0 ? index : E_INVAL;
}

const char* ZRSMssgFormatKeyword(int notation, int index) {
  const SecsFormat& f = SecsFormatTable[static_cast<size_t>(index)];
  switch (notation) {
    case 1: return f.keyword1;
    case 4: return f.keyword4;
    default: return f.keyword;
  }
}

bool ZRSMssgCharsetConverted(uint32_t charset) {
  return charset == kSecsCharsetUtf8 || charset == kSecsCharsetShiftJis || charset == kSecsCharsetEuc;
}

namespace {

// Integers are composed without a trip through printf: every element of
// every traced message is formatted here.
template <typename T>
size_t decimalElement(char* out, size_t outSize, const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return ZRWTextOut(out, outSize).Dec(v).Length();
}

template <typename T>
size_t floatElement(char* out, size_t outSize, const uint8_t* p, int width, int precision) {
  T v;
  std::memcpy(&v, p, sizeof v);
  const int n = std::snprintf(out, outSize, "%*.*e", width, precision, static_cast<double>(v));
  return std::min(n > 0 ? static_cast<size_t>(n) : 0, outSize - 1);
}

// The element formatter itself, inlined into the walker's loop: out is not
// null, outSize at least 1, p an element of code's size.
[[gnu::always_inline]] inline size_t elementText(char* out, size_t outSize, uint32_t code,
                                                 const uint8_t* p, const SecsElementStyle& style) {
  switch (code & 0xFF) {
    case kSecsFormatBoolean:
      if (style.booleanTrue != nullptr && style.booleanFalse != nullptr) {
        ZRWTextOut text(out, outSize);  // a word of a letter or two: no strlen, no memcpy
        for (const char* c = p[0] != 0 ? style.booleanTrue : style.booleanFalse; *c != '\0'; ++c) text.Char(*c);
        return text.Length();
      }
      [[fallthrough]];  // shown as its byte
    case kSecsFormatBinary: return ZRWTextOut(out, outSize).Put("0x").Hex(p[0], 2).Length();
    case kSecsFormatI1: return decimalElement<int8_t>(out, outSize, p);
    case kSecsFormatU1: return decimalElement<uint8_t>(out, outSize, p);
    case kSecsFormatI2: return decimalElement<int16_t>(out, outSize, p);
    case kSecsFormatU2: return decimalElement<uint16_t>(out, outSize, p);
    case kSecsFormatI4: return decimalElement<int32_t>(out, outSize, p);
    case kSecsFormatU4: return decimalElement<uint32_t>(out, outSize, p);
    case kSecsFormatI8: return decimalElement<int64_t>(out, outSize, p);
    case kSecsFormatU8: {  // past the signed range of the composer
      unsigned long long v;
      std::memcpy(&v, p, sizeof v);
      const int r = std::snprintf(out, outSize, "%llu", v);
      return std::min(r > 0 ? static_cast<size_t>(r) : 0, outSize - 1);
    }
    case kSecsFormatF8: return floatElement<double>(out, outSize, p, style.f8Width, style.f8Precision);
    case kSecsFormatF4: return floatElement<float>(out, outSize, p, style.f4Width, style.f4Precision);
    default: out[0] = '\0'; return 0;
  }
}

}  // namespace

int32_t ZRSMssgElementText(char* out, size_t outSize, uint32_t code, const void* element,
                           const SecsElementStyle& style) {
  if (out == nullptr || outSize == 0) return 0;
  out[0] = '\0';
  if (element == nullptr) return 0;
  return static_cast<int32_t>(elementText(out, outSize, code, static_cast<const uint8_t*>(element), style));
}

uint32_t ZRSMssgLocalCharset() {
  switch (ZRWLibLocalCode()) {
    case kZRWCodeEuc: return kSecsCharsetEuc;
    case kZRWCodeUtf8: return kSecsCharsetUtf8;
    default: return kSecsCharsetShiftJis;
  }
}

int32_t ZRSMssgConvertCharset(uint32_t from, uint32_t to, const char* src, char* dst,
                              int32_t dstSize) {
  if (src == nullptr || dst == nullptr || dstSize <= 0) return E_INVAL;
  dst[0] = '\0';
  Scratch out(std::strlen(src));
  if (!out.ok() || !convertCharset(from, to, src, out)) return E_INVAL;
  const size_t n = strnlen(out.data(), out.size());
  const size_t placed = std::min(n, static_cast<size_t>(dstSize - 1));
  std::memcpy(dst, out.data(), placed);
  dst[placed] = '\0';
  return n > placed ? E_NOSPC : 0;
}

void ZRSMssgSetDefinitionHooks(const MssgDefinitionHooks* h) {
  g_hooks.store(h, std::memory_order_release);
}

// ===========================================================================
// Building

int32_t ZRSMssgBuildOpen(MssgCursor* mc, uint32_t, void* buf, int32_t bufSize,
                         ControlBlock* acb) {
  return buildOpen(mc, buf, bufSize, acb, 0);
}

int32_t ZRSMssgBuildOpen(MssgCursor* mc, uint32_t, void* buf, int32_t bufSize,
                         int32_t maxSize) {
  return buildOpen(mc, buf, bufSize, nullptr, maxSize);
}

namespace {

// A format-022 text converted from the local code set into charset, or null
// where it cannot be. Out of line: its scratch space would otherwise weigh on
// every item added.
[[gnu::noinline]] std::unique_ptr<Scratch> convertedForWire(const char* text, size_t length,
                                                            uint32_t local, uint32_t charset) {
  Scratch src(length / 4);
  std::unique_ptr<Scratch> converted(new (std::nothrow) Scratch(length));
  if (!src.ok() || !converted || !converted->ok()) return nullptr;
  std::memcpy(src.data(), text, length);
  if (!convertCharset(local, charset, src.data(), *converted)) return nullptr;
  return converted;
}

}  // namespace

constexpr std::array<uint16_t, 256> zrs_mssg_inline::kAddHead = [] {
  std::array<uint16_t, 256> t{};
  for (size_t code = 0; code < t.size(); ++code) {
    const int8_t index = kIndexByCode[code];
    if (index < 0 || isTextFormat(static_cast<uint32_t>(code))) continue;
    const auto size = static_cast<uint32_t>(SecsFormatTable[static_cast<size_t>(index)].size);
    t[code] = static_cast<uint16_t>(size << 8 | code << 2 | 1);
  }
  return t;
}();

// The inline part took the short lists and the single numbers; this is the
// whole encoder, with every failure's step code.
int32_t zrs_mssg_inline::addItemOutOfLine(MssgCursor* mc, uint32_t flags, void* buf, uint32_t form,
                                          int32_t count, const void* values) {
  if (mc == nullptr) return E_BADF;
  mc->xeps = kStepAddTag;
  if (mc->op != kZRSWTag) return fail(mc, E_BADF);
  mc->xeps = kStepAddFormat;
  const int32_t index = ZRSMssgFormatIndex(form);
  if (index < 0) return fail(mc, E_INVAL);
  const SecsFormat& f = SecsFormatTable[static_cast<size_t>(index)];
  const uint32_t code = f.code;
  const bool text = isTextFormat(code);
  // Only format 022 carries a character set: the one given, else the local one.
  uint32_t charset = 0;
  if (code == kSecsFormatText2) {
    charset = form >> 16;
    if (charset == 0) charset = ZRSMssgLocalCharset();
  }
  if (count < 0) {
    mc->xeps = kStepAddValues;
    return fail(mc, E_INVAL);
  }
  if (values == nullptr && !text && index != kSecsIndexList && count > 0) {
    mc->xeps = kStepAddValues;
    return fail(mc, E_INVAL);
  }

  // The text as it goes on the wire (converted for format 022 when asked).
  const char* textData = "";
  size_t textLength = 0;
  std::unique_ptr<Scratch> converted;
  if (text) {
    if (values != nullptr) {
      textData = static_cast<const char*>(values);
      textLength = count > 0 ? strnlen(textData, static_cast<size_t>(count)) : std::strlen(textData);
    }
    const uint32_t local = ZRSMssgLocalCharset();
    if (code == kSecsFormatText2 && (flags & kMssgConvertText) != 0 && charset != local &&
        ZRSMssgCharsetConverted(charset)) {
      converted = convertedForWire(textData, textLength, local, charset);
      if (converted) {
        textData = converted->data();
        textLength = strnlen(textData, converted->size());
      }
    }
    if (count == 0) {
      if (textLength > static_cast<size_t>(kMaxDataLength)) {
        mc->xeps = kStepAddTooLong;
        return fail(mc, E_2BIG);
      }
      count = static_cast<int32_t>(textLength);
    }
  }

  int64_t dataBytes = index == kSecsIndexList ? 0 : static_cast<int64_t>(f.size) * count;
  if (code == kSecsFormatText2) dataBytes += 2;
  const int64_t lengthField = index == kSecsIndexList ? count : dataBytes;
  if (lengthField > kMaxDataLength) {
    // Cutting it short would send a different item than the caller built.
    mc->xeps = kStepAddTooLong;
    return fail(mc, E_2BIG);
  }
  const int lengthBytes = lengthField < 0x100 ? 1 : lengthField < 0x10000 ? 2 : 3;
  const int64_t total = 1 + lengthBytes + dataBytes;
  mc->xeps = kStepAddSpace;
  if (mc->mbp + total > mc->mbl) return fail(mc, E_NOSPC);
  if (buf == nullptr) return fail(mc, E_INVAL);

  uint8_t* p = static_cast<uint8_t*>(buf) + mc->mbp;
  *p++ = static_cast<uint8_t>((code << 2) | static_cast<uint32_t>(lengthBytes));
  storeBE(p, static_cast<uint32_t>(lengthField), lengthBytes);
  p += lengthBytes;
  if (code == kSecsFormatText2) {
    storeBE16(p, charset);
    p += 2;
    dataBytes -= 2;
  }
  if (text) {
    std::memset(p, ' ', static_cast<size_t>(dataBytes));
    std::memcpy(p, textData, std::min<size_t>(textLength, static_cast<size_t>(dataBytes)));
  } else if (index != kSecsIndexList && dataBytes > 0) {
    copyReversed(p, static_cast<const uint8_t*>(values), count, f.size);
  }
  mc->mbp += static_cast<int32_t>(total);
  return 0;
}

int32_t ZRSMssgBuildClose(MssgCursor* mc, uint32_t, void*) {
  if (mc == nullptr) return E_BADF;
  if (mc->op != kZRSWTag) return fail(mc, E_BADF);
  return mc->mbp;
}

// ===========================================================================
// Parsing

int32_t ZRSMssgParseOpen(MssgCursor* mc, uint32_t flags, const void* body, int32_t length,
                         ControlBlock* acb, const SecsHeader* header, char* name) {
  return parseOpen(mc, flags, body, length, acb, 0, header, name);
}

int32_t ZRSMssgParseOpen(MssgCursor* mc, uint32_t flags, const void* body, int32_t length,
                         int32_t maxSize, const SecsHeader* header, char* name) {
  return parseOpen(mc, flags, body, length, nullptr, maxSize, header, name);
}

constexpr std::array<uint16_t, 256> zrs_mssg_inline::kByFormatByte = [] {
  std::array<uint16_t, 256> t{};
  for (size_t i = 0; i < t.size(); ++i) {
    const uint32_t quick = kQuickByFormatByte[i];
    if ((quick & kQuickList) != 0) {
      t[i] = zrs_mssg_inline::kList;
    } else if (quick != 0 && (quick & kQuickText) == 0) {
      t[i] = static_cast<uint16_t>(1u << (quick & kQuickShift));
    } else {
      t[i] = zrs_mssg_inline::kOther;
    }
  }
  return t;
}();

int32_t zrs_mssg_inline::getItemOutOfLine(MssgCursor* mc, uint32_t flags, const void* body,
                                          uint32_t* form, int32_t* size, int32_t* count,
                                          void* buf, int32_t bufSize) {
  // The inline part took the lists and single numbers. Items with one length
  // byte that fit the buffer (several elements, or a text) are decoded here
  // with the fewest steps; everything else takes the full path, which also
  // gives every failure its step code.
  if (mc == nullptr || body == nullptr || buf == nullptr || mc->op != kZRSWTag) {
    return getItemFull(mc, flags, body, form, size, count, buf, bufSize);
  }
  // Positions are within 0..2^31, so these sums cannot overflow 64 bits. Read
  // as unsigned, as in the inline part (a negative one goes to the full path).
  const int64_t pos = static_cast<uint32_t>(mc->mpp);
  const int64_t end = mc->mpl;
  const auto* p = static_cast<const uint8_t*>(body) + pos;
  if (pos + 2 > end) return getItemFull(mc, flags, body, form, size, count, buf, bufSize);
  const uint32_t formatByte = p[0];
  const uint32_t quick = kQuickByFormatByte[formatByte];
  const uint32_t length = p[1];
  const uint32_t shift = quick & kQuickShift;
  const uint32_t mask = (1u << shift) - 1;
  // Not the shortcut's: a list (past the body, or the inline part would have
  // taken it), past the body, not whole elements, larger than the buffer
  // (length is below 256, so a negative size is larger too).
  if (quick == 0 || (quick & kQuickList) != 0 || pos + 2 + length > end || (length & mask) != 0 ||
      static_cast<int64_t>(length) > bufSize) {
    return getItemFull(mc, flags, body, form, size, count, buf, bufSize);
  }
  auto* v = static_cast<uint8_t*>(buf);
  copyReversed(v, p + 2, length >> shift, static_cast<int>(mask + 1));
  if ((quick & kQuickText) != 0 && static_cast<int64_t>(length) < bufSize) v[length] = 0;
  mc->mpp = static_cast<int32_t>(pos + 2 + length);
  mc->xeps = kStepGetDone;
  if (form != nullptr) *form = formatByte >> 2;
  if (size != nullptr) *size = static_cast<int32_t>(1u << shift);
  if (count != nullptr) *count = static_cast<int32_t>(length >> shift);
  return 0;
}

int32_t ZRSMssgParseClose(MssgCursor* mc, uint32_t flags, const void*) {
  if (mc == nullptr) return 0;
  if (mc->op == kZRSWTag && mc->identified) {
    const MssgDefinitionHooks* h = hooks();
    if (h != nullptr && h->identifyEnd != nullptr) h->identifyEnd(mc->mdt, flags);
  }
  mc->identified = false;
  mc->lbuf = mc->vbuf.data();
  mc->lusz = kMssgValueBufferSize;
  mc->op = 0;
  return 0;
}

// ===========================================================================
// Text notations

int32_t ZRSMssgAppendSeparator(int32_t index, char* line, int32_t lineSize) {
  LineOut out(line, lineSize, currentLength(line, lineSize));
  if (index != 0) out.put(",");
  return out.len();
}

namespace {

// Whether a value of n characters fits after len characters of a line of
// lineSize, with room kept behind it for "..." and the line's closing: a
// value that does not fit is cut to "..." instead.
bool valueFits(int64_t len, int64_t n, int32_t lineSize) { return len + n + 1 + 6 < lineSize; }

// ZRSMssgAppendValue of a value whose length is known.
int32_t appendValue(std::string_view v, char* line, int32_t lineSize, int32_t len) {
  LineOut out(line, lineSize, len);
  if (!valueFits(out.len(), static_cast<int64_t>(v.size()), lineSize)) {
    out.put("...");
    return E_NOSPC;
  }
  out.put(v);
  return out.len();
}

}  // namespace

int32_t ZRSMssgAppendValue(const char* value, char* line, int32_t lineSize, int32_t len) {
  return appendValue(value != nullptr ? value : "", line, lineSize, len);
}

int32_t ZRSMssgFormatByName(uint32_t flags, const char* text, int32_t* keywordLength,
                            int32_t* valuePos) {
  if (keywordLength != nullptr) *keywordLength = 0;
  if (valuePos != nullptr) *valuePos = 0;
  if (text == nullptr) return E_INVAL;
  const int notation = notationOf(flags);
  std::string_view s = text;
  int32_t skip = 0;
  if (notation == 2 && !s.empty() && s[0] == '<') {
    s.remove_prefix(1);
    skip = 1;
  }
  for (int i = 0; i < static_cast<int>(SecsFormatTable.size()); ++i) {
    const std::string_view kw = ZRSMssgFormatKeyword(notation, i);
    if (s.substr(0, kw.size()) == kw) {
      if (keywordLength != nullptr) *keywordLength = static_cast<int32_t>(kw.size());
      if (valuePos != nullptr) *valuePos = skip + static_cast<int32_t>(kw.size());
      return i;
    }
  }
  return E_INVAL;
}

namespace {

// The head of an item's line appended to the line's first len bytes (the
// head is short: a keyword, a count and a name of at most 32 bytes).
int32_t itemHeadAt(const MDItemDef& def, uint32_t flags, int notation, int32_t count, char* line,
                   int32_t lineSize, int32_t len) {
  notation = normalNotation(notation);
  // Composed piece by piece straight into the line, without printf: every
  // item of every traced message has a head.
  ZRWTextOut h(line, static_cast<std::size_t>(lineSize), static_cast<std::size_t>(std::max(len, 0)));
  const uint32_t code = def.form & 0xFF;
  int index = ZRSMssgFormatIndex(code);
  if (index < 0) return static_cast<int32_t>(h.Length());
  uint32_t charset = 0;
  if (code == kSecsFormatText2) {
    index = (flags & kMssgTextCharset) != 0 ? kSecsIndexM : kSecsIndexK;
    if ((flags & kMssgTextCharset) != 0) charset = def.form >> 16;
  }
  const char* kw = ZRSMssgFormatKeyword(notation, index);
  // Most items have no name: no look for its end then.
  const std::string_view nm(def.name, def.name[0] != '\0' ? strnlen(def.name, sizeof def.name) : 0);
  const bool named = !nm.empty();
  const int c = static_cast<int>(count);
  if (index == kSecsIndexList) {
    if (notation == 1 || notation == 4) {  // "%s%d,%s" and "%s,%d,%s"
      h.Str(kw);
      if (notation == 4) h.Char(',');
      h.Dec(c);
      if (named) h.Char(',').Put(nm);
    } else {  // "<%s[%d]%s" and "%s[%d]%s"
      if (notation == 2) h.Char('<');
      h.Str(kw).Char('[').Dec(c).Char(']').Put(nm);
    }
  } else if (notation == 1) {  // "%s%u,%s " (%u: a text's character set)
    h.Str(kw);
    if (charset != 0) h.Dec(charset);
    if (named) h.Char(',').Put(nm);
    h.Char(' ');
  } else {  // "<%s%u[%d]%s " and "%s%u[%d]%s="
    if (notation == 2) h.Char('<');
    h.Str(kw);
    if (charset != 0) h.Dec(charset);
    h.Char('[').Dec(c).Char(']').Put(nm).Char(notation == 2 ? ' ' : '=');
  }
  return static_cast<int32_t>(h.Length());
}

}  // namespace

int32_t ZRSMssgItemHeadText(const MDItemDef* def, uint32_t flags, int notation, int32_t count,
                            char* line, int32_t lineSize) {
  if (def == nullptr || line == nullptr || lineSize <= 0) return E_INVAL;
  return itemHeadAt(*def, flags, notation, count, line, lineSize, currentLength(line, lineSize));
}

int32_t ZRSMssgItemValueText(const MDItemDef* def, uint32_t, int notation, int32_t count,
                             char* line, int32_t lineSize, int32_t len, const void* values,
                             int32_t* position) {
  if (def == nullptr || line == nullptr || lineSize <= 0) return E_INVAL;
  notation = normalNotation(notation);
  LineOut out(line, lineSize, len);
  const uint32_t code = def->form & 0xFF;
  const int index = ZRSMssgFormatIndex(code);
  if (index < 0 || index == kSecsIndexList) return out.len();
  const auto* v = static_cast<const uint8_t*>(values);
  if (v == nullptr) count = 0;
  count = std::max(count, 0);
  const bool text = isTextFormat(code);

  int32_t first = 0;
  int32_t last = count;
  const bool sliced = position != nullptr && *position >= 0 && *position < count;
  if (sliced) {
    first = *position;
    last = std::min(count, first + (text ? 100 : 20));
    *position = last;
  }

  if (text) {
    const std::string_view all(reinterpret_cast<const char*>(v), static_cast<size_t>(count));
    const bool dq = all.find('"') != std::string_view::npos;
    const bool sq = all.find('\'') != std::string_view::npos;
    const char* quote = !dq ? "\"" : !sq ? "'" : "";
    const int32_t quoteLength = static_cast<int32_t>(std::strlen(quote));
    const std::string_view slice = all.substr(static_cast<size_t>(first),
                                              static_cast<size_t>(last - first));
    out.put(quote);
    if (sliced || static_cast<int64_t>(out.len()) + static_cast<int64_t>(slice.size()) + 5 <
                      lineSize) {
      out.put(slice);  // a slice that does not fit is cut at the line's end
    } else {
      // Room is kept for " ...", the closing quote, ">" and the terminator.
      const int32_t reserve = 4 + quoteLength + (notation == 2 ? 1 : 0) + 1;
      int32_t n = std::max(0, lineSize - out.len() - reserve);
      n &= ~1;
      out.put(slice.substr(0, static_cast<size_t>(n)));
      out.put(" ...");
    }
    out.put(quote);
  } else {
    const int size = SecsFormatTable[static_cast<size_t>(index)].size;
    const SecsElementStyle& style =
        notation == 2 || notation == 4 ? kSecsElementLineLetters : kSecsElementLine;
    char text1[64];
    for (int32_t i = first; i < last; ++i) {
      if (i != 0) out.put(",");
      const size_t n = elementText(text1, sizeof text1, code, v + static_cast<ptrdiff_t>(i) * size, style);
      if (!valueFits(out.len(), static_cast<int64_t>(n), lineSize)) {
        out.put("...");
        break;
      }
      out.put(std::string_view(text1, n));  // never longer than what text1 holds
    }
  }
  const bool pending = position != nullptr && *position < count && sliced;
  if (notation == 2 && !pending) out.put(">");
  return out.len();
}

namespace {

// One integer element behind one length byte: the usual item of a long
// traced list, which the walker decodes and shows without its general steps.
struct SingleNumber {
  uint32_t code = 0;  // 0: not such an item
  int size = 0;
  const uint8_t* bytes = nullptr;  // big-endian, as on the wire
};

int integerSize(uint32_t code) {
  switch (code) {
    case kSecsFormatI1: case kSecsFormatU1: return 1;
    case kSecsFormatI2: case kSecsFormatU2: return 2;
    case kSecsFormatI4: case kSecsFormatU4: return 4;
    case kSecsFormatI8: case kSecsFormatU8: return 8;
    default: return 0;
  }
}

SingleNumber singleNumberAt(const MssgCursor& mc, const void* body) {
  // Read as unsigned, as the decoder reads it: a negative position is past
  // the body.
  const int64_t pos = static_cast<uint32_t>(mc.mpp);
  if (body == nullptr || pos + 2 > mc.mpl) return {};
  const uint8_t* p = static_cast<const uint8_t*>(body) + pos;
  if ((p[0] & 3) != 1) return {};
  const uint32_t code = p[0] >> 2;
  const int size = integerSize(code);
  if (size == 0 || p[1] != size || pos + 2 + size > mc.mpl || mc.lusz < size) return {};
  return {code, size, p + 2};
}

// Appends the number and the line's closing as ZRSMssgItemValueText would;
// false, with nothing written, where the line has no room for it (the
// general steps then cut it as they cut any value).
bool appendSingleNumber(const SingleNumber& n, int notation, char* line, int32_t lineSize, int32_t len) {
  uint64_t raw = 0;
  for (int i = 0; i < n.size; ++i) raw = (raw << 8) | n.bytes[i];
  const bool isSigned = n.code >= kSecsFormatI8 && n.code <= kSecsFormatI4;
  char digits[24];
  char* end = nullptr;
  if (isSigned) {
    const int shift = 64 - 8 * n.size;  // sign-extends the element's top bit
    const auto value = static_cast<int64_t>(raw << shift) >> shift;
    end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  } else {
    end = std::to_chars(digits, digits + sizeof digits, raw).ptr;
  }
  const auto length = static_cast<int32_t>(end - digits);
  if (len < 0 || !valueFits(len, length, lineSize)) return false;
  std::memcpy(line + len, digits, static_cast<size_t>(length));
  len += length;
  if (notation == 2) line[len++] = '>';
  line[len] = '\0';
  return true;
}

}  // namespace

int32_t ZRSMssgGetItemText(MssgCursor* mc, uint32_t flags, const void* body, uint32_t* form,
                           int32_t* count, char* line, int32_t lineSize) {
  if (mc == nullptr) return E_BADF;
  const int notation = notationOf(flags);
  mc->xeps = kStepWalkTag;
  if (mc->op != kZRSWTag) return fail(mc, E_BADF);

  if (mc->lnp < mc->lnx) {
    // The next slice of the item being continued; nothing is decoded.
    mc->xeps = kStepWalkLine;
    if (line == nullptr || lineSize <= 0) return fail(mc, E_NOSPC);
    LineOut out(line, lineSize, 0);
    out.blanks(isTextCode(mc->lform & 0xFF) ? mc->llen : mc->llen - 1);
    MDItemDef def;
    def.form = mc->lform;
    ZRSMssgItemValueText(&def, flags, notation, mc->lnop, line, lineSize, out.len(), mc->lbuf,
                         &mc->lnp);
    if (mc->lnp >= mc->lnx) mc->lnx = 0;
    if (form != nullptr) *form = mc->lform;
    if (count != nullptr) *count = mc->lnop;
    return mc->mpd;
  }

  mc->lnx = 0;
  mc->xeps = kStepWalkLine;
  if (line == nullptr || lineSize <= 0) return fail(mc, E_NOSPC);
  line[0] = '\0';

  ItemOut item;
  const int32_t before = mc->mpp;
  const SingleNumber single = singleNumberAt(*mc, body);
  int32_t r = 0;
  if (single.code != 0) {
    // What the decoder would do with it, without its general steps.
    copyReversed(mc->lbuf, single.bytes, 1, single.size);
    mc->mpp = before + 2 + single.size;
    mc->xeps = kStepGetDone;
    item.form = single.code;
    item.size = single.size;
    item.count = 1;
  } else {
    r = getItem(mc, flags | kMssgConvertText, body, &item, mc->lbuf, mc->lusz);
  }
  if (form != nullptr) *form = item.form;
  if (count != nullptr) *count = item.count;
  // Text that grew in conversion beyond the value buffer is shown cut.
  if (r < 0 && !(r == E_NOSPC && mc->mpp > before)) return r;

  mc->xeps = kStepWalkFormat;
  const int32_t index = ZRSMssgFormatIndex(item.form);
  if (index < 0) return fail(mc, E_INVAL);

  // Count the item into the open lists, innermost first; a list that has no
  // room for it is complete and closes.
  while (mc->mpd > 0) {
    const size_t d = static_cast<size_t>(mc->mpd - 1);
    if (++mc->lseen[d] <= mc->lrest[d]) break;
    mc->lrest[d] = 0;
    mc->lseen[d] = 0;
    --mc->mpd;
  }
  const int32_t depth = mc->mpd;

  LineOut out(line, lineSize, 0);
  out.blanks(2 * depth);

  MDItemDef def;
  const MssgDefinitionHooks* h = hooks();
  if ((flags & kMssgTextNames) != 0 && mc->mdt != nullptr && h != nullptr &&
      h->nextItemDef != nullptr) {
    if (h->nextItemDef(mc->mdt, flags & kMssgTextDirection, item.count, depth, &def) < 0) {
      def = MDItemDef{};
    }
  }
  def.form = item.form;
  const int32_t headLength = itemHeadAt(def, flags, notation, item.count, line, lineSize, out.len());

  if (index == kSecsIndexList) {
    if (mc->mpd < kMssgMaxOpenLists) {
      const size_t d = static_cast<size_t>(mc->mpd);
      mc->lrest[d] = item.count;
      mc->lseen[d] = 0;
      ++mc->mpd;
    }
  } else {
    mc->lform = item.form;
    mc->lnop = item.count;
    mc->llen = headLength;
    if ((flags & kMssgTextContinue) == 0) {
      if (single.code == 0 || !appendSingleNumber(single, notation, line, lineSize, headLength)) {
        ZRSMssgItemValueText(&def, flags, notation, item.count, line, lineSize, headLength,
                             mc->lbuf, nullptr);
      }
    } else {
      mc->lnx = item.count;
      mc->lnp = 0;
      ZRSMssgItemValueText(&def, flags, notation, item.count, line, lineSize, headLength,
                           mc->lbuf, &mc->lnp);
      if (mc->lnp >= mc->lnx) mc->lnx = 0;
    }
  }
  return depth;
}

int32_t ZRSMssgAddItemText(MssgCursor* mc, uint32_t flags, void* buf, const char* line) {
  if (mc == nullptr) return E_BADF;
  mc->xeps = kStepTextTag;
  if (mc->op != kZRSWTag) return fail(mc, E_BADF);
  if (line == nullptr) return fail(mc, E_INVAL);
  std::string copy;
  try {
    copy.assign(line);
  } catch (const std::bad_alloc&) {
    mc->xeps = kStepTextCopy;
    return fail(mc, E_NOMEM);
  }
  copy.resize(static_cast<size_t>(ZRWStringTrimLeft(copy.data())));
  const std::string_view s = copy;
  const int notation = notationOf(flags);
  if ((notation == 2 || notation == 4) && !s.empty() && s[0] == '>') return 0;

  mc->xeps = kStepTextKeyword;
  int32_t keywordLength = 0;
  int32_t valuePos = 0;
  const int32_t index = ZRSMssgFormatByName(flags, copy.c_str(), &keywordLength, &valuePos);
  if (index < 0) return fail(mc, E_INVAL);
  const SecsFormat& f = SecsFormatTable[static_cast<size_t>(index)];
  std::string_view rest = s.substr(static_cast<size_t>(valuePos));

  uint32_t charset = 0;
  if (f.code == kSecsFormatText2) {
    int64_t cs = 0;
    size_t used = 0;
    if (leadingNumber(rest, 0xFFFF, &cs, &used)) {
      if (cs > 0xFFFF) return fail(mc, E_INVAL);
      charset = static_cast<uint32_t>(cs);
    }
    rest.remove_prefix(used);
  }

  if (index == kSecsIndexList) {
    size_t at = std::string_view::npos;
    if (notation == 1) at = 0;
    else if (notation == 4) at = rest.find(',');
    else at = rest.find('[');
    int64_t n = 0;
    if (at != std::string_view::npos) {
      size_t used = 0;
      if (!leadingNumber(rest.substr(at + (notation == 1 ? 0 : 1)), kMaxDataLength, &n, &used)) {
        n = 0;
      }
    }
    // A count beyond three length bytes is refused by the encoder.
    const int32_t c = static_cast<int32_t>(std::min<int64_t>(n, int64_t{kMaxDataLength} + 1));
    return ZRSMssgAddItem(mc, flags, buf, ZRSMssgForm(f.code), c, nullptr);
  }

  // Where the values begin.
  std::string_view values;
  if (notation == 1 || notation == 2) {
    size_t i = 0;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    values = skipBlanks(s.substr(i));
  } else {
    const size_t eq = s.find('=', static_cast<size_t>(valuePos));
    values = eq == std::string_view::npos ? std::string_view{} : s.substr(eq + 1);
  }

  if (isTextFormat(f.code)) {
    std::string_view t = values;
    if (!t.empty() && (t[0] == '"' || t[0] == '\'')) {
      const char q = t[0];
      t.remove_prefix(1);
      t = t.substr(0, t.find(q));
    } else if (notation == 2) {
      t = t.substr(0, t.find('>'));
    }
    const std::string textValue(t);
    return ZRSMssgAddItem(mc, flags | kMssgConvertText, buf, ZRSMssgForm(f.code, charset), 0,
                          textValue.c_str());
  }

  // Numbers, B and T: fields split at "," into the cursor's value buffer.
  const int32_t capacity = kMssgValueBufferSize / f.size;
  int32_t n = 0;
  std::string_view r = values;
  for (;;) {
    r = skipBlanks(r);
    if (r.empty() || r.substr(0, 3) == "...") break;
    if (notation == 2 && r[0] == '>') break;  // the notation's own closing mark
    const size_t comma = r.find(',');
    const std::string_view field = r.substr(0, comma);
    if (n < capacity) {
      if (!scanElement(f.code, field, mc->vbuf.data() + static_cast<ptrdiff_t>(n) * f.size)) {
        return fail(mc, E_INVAL);
      }
      ++n;
    }
    if (comma == std::string_view::npos) break;
    r.remove_prefix(comma + 1);
  }
  return ZRSMssgAddItem(mc, 0, buf, ZRSMssgForm(f.code), n, mc->vbuf.data());
}
