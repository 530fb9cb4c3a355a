#include "ZRWLib.h"
#include "ZRWXCode.h"

#include "ZRWCode.h"
#include "ZRWPlatform.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <memory>
#include <new>
#include <string_view>

namespace {

using Byte = unsigned char;

// The system multibyte code page. The name matters: iconv's "SHIFT_JIS"
// turns 0x5C into the yen sign and 0x7E into the overline.
constexpr const char* kAnsiCodeSet = "CP932";
constexpr const char* kUtf8CodeSet = "UTF-8";

// What stands in place of what cannot be converted: the katakana middle dot
// (U+30FB) for CP932 input, '?' for CP932 output.
constexpr std::string_view kAnsiBadSubstitute = "\xE3\x83\xBB";  // U+30FB
constexpr std::string_view kUtf8BadSubstitute = "?";

constexpr int kErrTooBig = -7;
constexpr int kErrNoMemory = -12;
constexpr int kErrInvalid = -22;

const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

// One pair of descriptors per thread: a descriptor carries shift state and
// must never be used by two threads at once.
class IconvCache {
 public:
  IconvCache() = default;
  IconvCache(const IconvCache&) = delete;
  IconvCache& operator=(const IconvCache&) = delete;
  ~IconvCache() {
    if (ansiToUtf8_ != kNoDescriptor) iconv_close(ansiToUtf8_);
    if (utf8ToAnsi_ != kNoDescriptor) iconv_close(utf8ToAnsi_);
  }
  iconv_t ansiToUtf8() { return open(ansiToUtf8_, kUtf8CodeSet, kAnsiCodeSet); }
  iconv_t utf8ToAnsi() { return open(utf8ToAnsi_, kAnsiCodeSet, kUtf8CodeSet); }

 private:
  static iconv_t open(iconv_t& cd, const char* to, const char* from) {
    if (cd == kNoDescriptor) cd = iconv_open(to, from);
    return cd;
  }
  iconv_t ansiToUtf8_ = kNoDescriptor;
  iconv_t utf8ToAnsi_ = kNoDescriptor;
};

thread_local IconvCache t_iconv;

// Bytes of the CP932 character that iconv refused: a lead byte with a
// proper trail is one (unassigned) character, anything else a single byte.
std::size_t badAnsiLength(const Byte* p, std::size_t left) {
  const Byte c = p[0];
  if (ZRWLibSjisLead(c) && left >= 2 && ZRWLibSjisTrail(p[1])) return 2;
  return 1;
}

// Bytes of the UTF-8 sequence that iconv refused: a well-formed character
// that CP932 lacks is skipped whole; an ill-formed sequence as its longest
// well-formed beginning, at least one byte.
std::size_t badUtf8Length(const Byte* p, std::size_t left) {
  const Byte c = p[0];
  std::size_t need;
  Byte lo = 0x80;
  Byte hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  while (n < need && n < left) {
    const Byte b = p[n];
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
    ++n;
  }
  return n;
}

using BadLength = std::size_t (*)(const Byte*, std::size_t);

// Converts src with cd into dst. The result goes through a work buffer so
// that a failure leaves dst as it was. maxGrowth bounds the output bytes per
// input byte, which keeps the work buffer no larger than needed.
int convertIconv(iconv_t cd, const char* src, char* dst, int dstSize, std::size_t maxGrowth,
                 BadLength badLength, std::string_view substitute) {
  if (src == nullptr || dst == nullptr || dstSize < 1) return kErrInvalid;
  if (cd == kNoDescriptor) return -ZRWPlatformErrno(errno);

  const std::size_t srcLen = std::strlen(src);
  const std::size_t room = static_cast<std::size_t>(dstSize) - 1;  // terminator excluded
  const std::size_t bound = srcLen > room / maxGrowth ? room : srcLen * maxGrowth;
  const std::size_t cap = bound < room ? bound : room;
  std::unique_ptr<char[]> work(new (std::nothrow) char[cap + 1]);
  if (!work) return kErrNoMemory;

  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // initial shift state
  char* in = const_cast<char*>(src);  // iconv never writes through it
  std::size_t inLeft = srcLen;
  char* out = work.get();
  std::size_t outLeft = cap;
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1)) break;
    const int err = errno;
    if (err == E2BIG) return kErrTooBig;
    if (err != EILSEQ && err != EINVAL) return -ZRWPlatformErrno(err);
    // Unconvertible or cut-off sequence: put the default character in its
    // place and go on after it.
    const std::size_t skip = badLength(reinterpret_cast<const Byte*>(in), inLeft);
    if (outLeft < substitute.size()) return kErrTooBig;
    std::memcpy(out, substitute.data(), substitute.size());
    out += substitute.size();
    outLeft -= substitute.size();
    in += skip;
    inLeft -= skip;
  }
  if (iconv(cd, nullptr, nullptr, &out, &outLeft) == static_cast<std::size_t>(-1))
    return errno == E2BIG ? kErrTooBig : -ZRWPlatformErrno(errno);

  const std::size_t n = cap - outLeft;
  std::memcpy(dst, work.get(), n);
  dst[n] = '\0';
  return 0;
}

using PairCore = std::size_t (*)(const Byte*, std::size_t, Byte*, std::size_t);

int convertPair(PairCore core, const char* src, char* dst, int dstSize) {
  if (src == nullptr || dst == nullptr || dstSize < 1) return kErrInvalid;
  const std::size_t size = static_cast<std::size_t>(dstSize);
  const std::size_t srcLen = std::strlen(src);
  if (srcLen >= size) return kErrTooBig;
  const Byte* in = reinterpret_cast<const Byte*>(src);
  // Measure first: a half-width kana doubles in EUC-JP, so a source that
  // passed the length test may still not fit.
  const std::size_t n = core(in, srcLen, nullptr, 0);
  if (n >= size) return kErrTooBig;
  core(in, srcLen, reinterpret_cast<Byte*>(dst), n);
  dst[n] = '\0';
  return 0;
}

}  // namespace

int ZRWXCodeAnsiToUtf8(const char* src, char* dst, int dstSize) {
  // One CP932 byte gives at most three UTF-8 bytes (a half-width kana, or
  // the substitute for a bad byte).
  return convertIconv(t_iconv.ansiToUtf8(), src, dst, dstSize, 3, badAnsiLength,
                      kAnsiBadSubstitute);
}

int ZRWXCodeUtf8ToAnsi(const char* src, char* dst, int dstSize) {
  // Every CP932 character takes at most as many bytes as its UTF-8 form.
  return convertIconv(t_iconv.utf8ToAnsi(), src, dst, dstSize, 1, badUtf8Length,
                      kUtf8BadSubstitute);
}

int ZRWXCodeShiftJisToEuc(const char* src, char* dst, int dstSize) {
  return convertPair(zrw_code::ShiftJisToEuc, src, dst, dstSize);
}

int ZRWXCodeEucToShiftJis(const char* src, char* dst, int dstSize) {
  return convertPair(zrw_code::EucToShiftJis, src, dst, dstSize);
}
