#include "ZRWCode.h"

#include "ZRWLib.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace {

using Byte = unsigned char;

constexpr Byte kEucKanaPrefix = 0x8E;
constexpr Byte kVoicedMark = 0xDE;
constexpr Byte kSemiVoicedMark = 0xDF;
constexpr Byte kAsciiBlank = 0x20;
constexpr Byte kEbcdicBlank = 0x40;

bool isHalfKana(Byte c) { return c >= 0xA0 && c <= 0xDF; }

// Full-width counterparts of the half-width katakana 0xA0-0xDF (0xA0 gives
// the ideographic space, 0xDE/0xDF the spacing sound marks).
constexpr std::array<std::uint16_t, 64> kFullSjis = {
    0x8140, 0x8142, 0x8175, 0x8176, 0x8141, 0x8145, 0x8392, 0x8340,  // A0-A7
    0x8342, 0x8344, 0x8346, 0x8348, 0x8383, 0x8385, 0x8387, 0x8362,  // A8-AF
    0x815B, 0x8341, 0x8343, 0x8345, 0x8347, 0x8349, 0x834A, 0x834C,  // B0-B7
    0x834E, 0x8350, 0x8352, 0x8354, 0x8356, 0x8358, 0x835A, 0x835C,  // B8-BF
    0x835E, 0x8360, 0x8363, 0x8365, 0x8367, 0x8369, 0x836A, 0x836B,  // C0-C7
    0x836C, 0x836D, 0x836E, 0x8371, 0x8374, 0x8377, 0x837A, 0x837D,  // C8-CF
    0x837E, 0x8380, 0x8381, 0x8382, 0x8384, 0x8386, 0x8388, 0x8389,  // D0-D7
    0x838A, 0x838B, 0x838C, 0x838D, 0x838F, 0x8393, 0x814A, 0x814B,  // D8-DF
};
constexpr std::array<std::uint16_t, 64> kFullEuc = {
    0xA1A1, 0xA1A3, 0xA1D6, 0xA1D7, 0xA1A2, 0xA1A6, 0xA5F2, 0xA5A1,  // A0-A7
    0xA5A3, 0xA5A5, 0xA5A7, 0xA5A9, 0xA5E3, 0xA5E5, 0xA5E7, 0xA5C3,  // A8-AF
    0xA1BC, 0xA5A2, 0xA5A4, 0xA5A6, 0xA5A8, 0xA5AA, 0xA5AB, 0xA5AD,  // B0-B7
    0xA5AF, 0xA5B1, 0xA5B3, 0xA5B5, 0xA5B7, 0xA5B9, 0xA5BB, 0xA5BD,  // B8-BF
    0xA5BF, 0xA5C1, 0xA5C4, 0xA5C6, 0xA5C8, 0xA5CA, 0xA5CB, 0xA5CC,  // C0-C7
    0xA5CD, 0xA5CE, 0xA5CF, 0xA5D2, 0xA5D5, 0xA5D8, 0xA5DB, 0xA5DE,  // C8-CF
    0xA5DF, 0xA5E0, 0xA5E1, 0xA5E2, 0xA5E4, 0xA5E6, 0xA5E8, 0xA5E9,  // D0-D7
    0xA5EA, 0xA5EB, 0xA5EC, 0xA5ED, 0xA5EF, 0xA5F3, 0xA1AB, 0xA1AC,  // D8-DF
};

// In both code sets the voiced form of ka..to and ha..ho directly follows
// the plain kana and the semi-voiced form of ha..ho follows the voiced one,
// without crossing a gap in the trail bytes; so the combined kana is the
// table entry plus 1 or 2.
bool hasVoiced(Byte k) { return (k >= 0xB6 && k <= 0xC4) || (k >= 0xCA && k <= 0xCE); }
bool hasSemiVoiced(Byte k) { return k >= 0xCA && k <= 0xCE; }

// Full-width code of half-width kana k, combined with the mark that follows
// when one applies; *consumed tells whether the mark was used.
std::uint16_t fullKana(const std::array<std::uint16_t, 64>& table, Byte k, Byte mark,
                       bool* consumed) {
  const std::uint16_t base = table[k - 0xA0];
  *consumed = true;
  if (mark == kVoicedMark && hasVoiced(k)) return base + 1;
  if (mark == kSemiVoicedMark && hasSemiVoiced(k)) return base + 2;
  *consumed = false;
  return base;
}

// Katakana EBCDIC. Control codes follow the usual EBCDIC <-> ASCII pairing,
// letters and digits their EBCDIC positions (lower-case letters share the
// upper-case codes, whose lower-case positions hold the katakana).
struct CodePair {
  Byte ascii;
  Byte ebcdic;
};
constexpr CodePair kEbcdicPairs[] = {
    // Control codes.
    {0x00, 0x00}, {0x01, 0x01}, {0x02, 0x02}, {0x03, 0x03}, {0x04, 0x37}, {0x05, 0x2D},
    {0x06, 0x2E}, {0x07, 0x2F}, {0x08, 0x16}, {0x09, 0x05}, {0x0A, 0x25}, {0x0B, 0x0B},
    {0x0C, 0x0C}, {0x0D, 0x0D}, {0x0E, 0x0E}, {0x0F, 0x0F}, {0x10, 0x10}, {0x11, 0x11},
    {0x12, 0x12}, {0x13, 0x13}, {0x14, 0x3C}, {0x15, 0x3D}, {0x16, 0x32}, {0x17, 0x26},
    {0x18, 0x18}, {0x19, 0x19}, {0x1A, 0x3F}, {0x1B, 0x27}, {0x1C, 0x1C}, {0x1D, 0x1D},
    {0x1E, 0x1E}, {0x1F, 0x1F}, {0x7F, 0x07},
    // Blank and punctuation.
    {' ', 0x40}, {'[', 0x4A}, {'.', 0x4B}, {'<', 0x4C}, {'(', 0x4D}, {'+', 0x4E},
    {'|', 0x4F}, {'&', 0x50}, {'!', 0x5A}, {'$', 0x5B}, {'*', 0x5C}, {')', 0x5D},
    {';', 0x5E}, {'^', 0x5F}, {'-', 0x60}, {'/', 0x61}, {']', 0x6A}, {',', 0x6B},
    {'%', 0x6C}, {'_', 0x6D}, {'>', 0x6E}, {'?', 0x6F}, {'`', 0x79}, {':', 0x7A},
    {'#', 0x7B}, {'@', 0x7C}, {'\'', 0x7D}, {'=', 0x7E}, {'"', 0x7F}, {'~', 0xA1},
    {'{', 0xC0}, {'}', 0xD0}, {'\\', 0xE0},
};

struct CodeRun {
  Byte ascii;
  Byte ebcdic;
  int count;
};
constexpr CodeRun kEbcdicRuns[] = {
    // Letters and digits.
    {'A', 0xC1, 9}, {'J', 0xD1, 9}, {'S', 0xE2, 8}, {'0', 0xF0, 10},
    // Half-width katakana 0xA1-0xDF.
    {0xA1, 0x41, 9}, {0xAA, 0x51, 6}, {0xB0, 0x58, 1}, {0xB1, 0x81, 10}, {0xBB, 0x8C, 5},
    {0xC0, 0x91, 10}, {0xCA, 0x9D, 3}, {0xCD, 0xA2, 8}, {0xD5, 0xAC, 1}, {0xD6, 0xBA, 6},
    {0xDC, 0xDA, 4},
};

constexpr std::array<Byte, 256> kAsciiToEbcdic = [] {
  std::array<Byte, 256> t{};
  t.fill(kEbcdicBlank);
  for (const CodePair& p : kEbcdicPairs) t[p.ascii] = p.ebcdic;
  for (const CodeRun& r : kEbcdicRuns)
    for (int i = 0; i < r.count; ++i) t[r.ascii + i] = static_cast<Byte>(r.ebcdic + i);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'];
  return t;
}();

constexpr std::array<Byte, 256> kEbcdicToAscii = [] {
  std::array<Byte, 256> t{};
  t.fill(kAsciiBlank);
  for (const CodePair& p : kEbcdicPairs) t[p.ebcdic] = p.ascii;
  for (const CodeRun& r : kEbcdicRuns)
    for (int i = 0; i < r.count; ++i) t[r.ebcdic + i] = static_cast<Byte>(r.ascii + i);
  return t;
}();

// Every EBCDIC code is used at most once, so the two tables agree.
constexpr bool tablesAgree() {
  for (int a = 0; a < 256; ++a) {
    if (a >= 'a' && a <= 'z') continue;
    const Byte e = kAsciiToEbcdic[a];
    if (e == kEbcdicBlank && a != ' ') continue;  // no counterpart
    if (kEbcdicToAscii[e] != a) return false;
  }
  return true;
}
static_assert(tablesAgree());
static_assert(kAsciiToEbcdic[0x04] == 0x37 && kAsciiToEbcdic[0x05] == 0x2D &&
              kAsciiToEbcdic[0x06] == 0x2E && kAsciiToEbcdic[0x07] == 0x2F);
static_assert(kAsciiToEbcdic['a'] == 0xC1 && kAsciiToEbcdic['z'] == 0xE9);

// Collects output up to a capacity and counts all of it.
class Sink {
 public:
  Sink(Byte* out, std::size_t cap) : out_(out), cap_(cap) {}
  void put(unsigned value) {
    if (n_ < cap_) out_[n_] = static_cast<Byte>(value);
    ++n_;
  }
  void put2(unsigned code) {
    put(code >> 8);
    put(code & 0xFF);
  }
  std::size_t size() const { return n_; }

 private:
  Byte* out_;
  std::size_t cap_;
  std::size_t n_ = 0;
};

constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

const Byte* bytes(const char* p) { return reinterpret_cast<const Byte*>(p); }
Byte* bytes(char* p) { return reinterpret_cast<Byte*>(p); }

int localCode() {
  const int code = ZRWLibLocalCode();
  return (code == kZRWCodeEuc || code == kZRWCodeUtf8) ? code : kZRWCodeShiftJis;
}

int clampInt(std::size_t n) { return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n); }

// Copies the character at s: its two bytes when the second is a trail byte,
// else the first alone. Returns the bytes read.
std::size_t copyCharacter(const Byte* s, bool trailFollows, Sink& out) {
  out.put(s[0]);
  if (!trailFollows) return 1;
  out.put(s[1]);
  return 2;
}

// How a code set spells what the kana conversion looks at.
struct KanaSpelling {
  const std::array<std::uint16_t, 64>& full;  // full-width counterparts of 0xA0-0xDF
  // The length of the half-width kana spelled at s, its kana byte in *kana;
  // 0 when s spells none.
  std::size_t (*kanaAt)(const Byte* s, Byte* kana);
  // Copies the character of a byte from 0x80 up at s that spells no kana;
  // returns the bytes read.
  std::size_t (*copyOther)(const Byte* s, Sink& out);
};

// Shift-JIS: a kana is its one byte.
constexpr KanaSpelling kSjisKana = {
    kFullSjis,
    [](const Byte* s, Byte* kana) -> std::size_t {
      if (!isHalfKana(s[0])) return 0;
      *kana = s[0];
      return 1;
    },
    [](const Byte* s, Sink& out) {
      // A lead byte without a trail stands alone.
      return copyCharacter(s, ZRWLibSjisTrail(s[1]), out);
    },
};

// EUC-JP: a kana is 0x8E and its byte; 0x8E before any other byte gives that
// byte alone (nothing at the end of the text).
constexpr KanaSpelling kEucKana = {
    kFullEuc,
    [](const Byte* s, Byte* kana) -> std::size_t {
      if (s[0] != kEucKanaPrefix || !isHalfKana(s[1])) return 0;
      *kana = s[1];
      return 2;
    },
    [](const Byte* s, Sink& out) -> std::size_t {
      if (s[0] != kEucKanaPrefix) return copyCharacter(s, s[1] >= 0x80, out);
      if (s[1] == 0) return 1;
      out.put(s[1]);
      return 2;
    },
};

// Half-width kana to full-width in the code set spelled, the rest copied;
// a kana followed by a voicing mark it takes becomes the one combined kana.
void kanaToFull(const KanaSpelling& code, const char* src, char* dst) {
  if (dst == nullptr) return;
  Sink out(bytes(dst), kUnbounded);
  const Byte* s = src == nullptr ? bytes("") : bytes(src);
  std::size_t i = 0;
  while (s[i] != 0) {
    Byte kana = 0;
    if (s[i] < 0x80) {
      out.put(s[i]);
      ++i;
    } else if (const std::size_t n = code.kanaAt(s + i, &kana); n > 0) {
      Byte mark = 0;
      code.kanaAt(s + i + n, &mark);
      bool consumed = false;
      out.put2(fullKana(code.full, kana, mark, &consumed));
      i += consumed ? 2 * n : n;
    } else {
      i += code.copyOther(s + i, out);
    }
  }
  dst[out.size()] = '\0';
}

}  // namespace

namespace zrw_code {

std::size_t EucToShiftJis(const Byte* src, std::size_t srcLen, Byte* dst, std::size_t dstCap) {
  Sink out(dst, dstCap);
  std::size_t i = 0;
  while (i < srcLen && src[i] != 0) {
    const Byte j1 = src[i];
    if (j1 < 0x80) {
      out.put(j1);
      ++i;
      continue;
    }
    const Byte j2 = i + 1 < srcLen ? src[i + 1] : 0;
    if (j1 == kEucKanaPrefix) {
      if (j2 == 0) break;
      out.put(j2);
      i += 2;
      continue;
    }
    // 0x80-0xA0 other than 0x8E (the three-byte form 0x8F among them) has
    // no two-byte Shift-JIS counterpart.
    if (j1 <= 0xA0) break;
    unsigned s2;
    if (j1 & 1) {
      if (j2 >= 0xA0 && j2 <= 0xDF) s2 = j2 - 0x61;
      else if (j2 >= 0xE0 && j2 <= 0xFE) s2 = j2 - 0x60;
      else break;
    } else {
      if (j2 >= 0xA0 && j2 <= 0xFE) s2 = j2 - 2;
      else break;
    }
    const unsigned s1 = (j1 + 1u) / 2 + 0x30 + (j1 > 0xDE ? 0x40 : 0);
    out.put(s1);
    out.put(s2);
    i += 2;
  }
  return out.size();
}

std::size_t ShiftJisToEuc(const Byte* src, std::size_t srcLen, Byte* dst, std::size_t dstCap) {
  Sink out(dst, dstCap);
  std::size_t i = 0;
  while (i < srcLen && src[i] != 0) {
    const Byte c = src[i];
    if (c < 0x80) {
      out.put(c);
      ++i;
      continue;
    }
    if (isHalfKana(c)) {
      out.put(kEucKanaPrefix);
      out.put(c);
      ++i;
      continue;
    }
    const unsigned s1 = c >= 0xE0 ? c - 0x40u : c;
    const unsigned s2 = i + 1 < srcLen ? src[i + 1] : 0;
    unsigned j1;
    unsigned j2;
    if (s2 >= 0x3F && s2 <= 0x7F) {
      j1 = 2 * s1 + 0x20 - 0x81;
      j2 = s2 + 0x61;
    } else if (s2 >= 0x80 && s2 <= 0x9E) {
      j1 = 2 * s1 + 0x20 - 0x81;
      j2 = s2 + 0x60;
    } else if (s2 >= 0x9F && s2 <= 0xFE) {
      j1 = 2 * s1 + 0x21 - 0x81;
      j2 = s2 + 2;
    } else {
      break;
    }
    // Lead 0x80 and 0xF0 up, and trails 0xFD/0xFE, would give bytes outside
    // the EUC-JP range (even a NUL), so they are unconvertible too.
    if (j1 < 0xA1 || j1 > 0xFE || j2 > 0xFE) break;
    out.put(j1);
    out.put(j2);
    i += 2;
  }
  return out.size();
}

}  // namespace zrw_code

char* ZRWCodeEucToShiftJis(const char* src, char* dst) {
  if (dst == nullptr) return dst;
  const std::size_t n =
      src == nullptr ? 0 : zrw_code::EucToShiftJis(bytes(src), kUnbounded, bytes(dst), kUnbounded);
  dst[n] = '\0';
  return dst;
}

char* ZRWCodeShiftJisToEuc(const char* src, char* dst) {
  if (dst == nullptr) return dst;
  const std::size_t n =
      src == nullptr ? 0 : zrw_code::ShiftJisToEuc(bytes(src), kUnbounded, bytes(dst), kUnbounded);
  dst[n] = '\0';
  return dst;
}

int ZRWCodeKanaToFull(const char* src, char* dst) {
  switch (ZRWLibLocalCode()) {
    case kZRWCodeShiftJis:
      return ZRWCodeKanaToFullSjis(src, dst);
    case kZRWCodeEuc:
      return ZRWCodeKanaToFullEuc(src, dst);
    default:
      return -1;
  }
}

int ZRWCodeKanaToFullSjis(const char* src, char* dst) {
  kanaToFull(kSjisKana, src, dst);
  return 0;
}

int ZRWCodeKanaToFullEuc(const char* src, char* dst) {
  kanaToFull(kEucKana, src, dst);
  return 0;
}

int ZRWCodeWidth(const char* text) {
  if (text == nullptr) return 0;
  const int code = localCode();
  if (code == kZRWCodeShiftJis) return clampInt(std::strlen(text));
  std::size_t width = 0;
  const char* p = text;
  while (*p != '\0') {
    const Byte c = static_cast<Byte>(*p);
    const int trail = ZRWLibMbTrail(p);
    if (c < 0x80) width += 1;
    else if (code == kZRWCodeEuc) width += (c == kEucKanaPrefix || trail == 0) ? 1 : 2;
    else width += 2;
    p += 1 + trail;
  }
  return clampInt(width);
}

int ZRWCodeByteKind(int byte) {
  const Byte c = static_cast<Byte>(byte & 0xFF);
  if (c < 0x80) return 0;
  switch (localCode()) {
    case kZRWCodeEuc:
      return c == kEucKanaPrefix ? 1 : 2;
    case kZRWCodeUtf8:
      return (c >= 0xC0 && c <= 0xFD) ? 2 : -1;
    default:
      return isHalfKana(c) ? 1 : 2;
  }
}

int ZRWCodeSplitPieces(const char* text, char* array, int slots, int slotSize) {
  if (array == nullptr || slots < 1 || slotSize < 1) return -1;
  const std::size_t size = static_cast<std::size_t>(slotSize);
  std::memset(array, 0, static_cast<std::size_t>(slots) * size);
  if (slots < 2 || slotSize < 2) return -1;
  if (text == nullptr) return 0;
  const std::size_t room = size - 1;
  int slot = 0;
  std::size_t used = 0;
  int filled = 0;
  const char* p = text;
  while (*p != '\0') {
    const std::size_t len = 1 + static_cast<std::size_t>(ZRWLibMbTrail(p));
    if (len > room) return -1;
    if (used + len > room) {
      ++slot;
      used = 0;
    }
    if (slot >= slots - 1) return -7;  // the last slot stays empty
    std::memcpy(array + static_cast<std::size_t>(slot) * size + used, p, len);
    used += len;
    filled = slot + 1;
    p += len;
  }
  return filled;
}

int ZRWCodeCutN(char* text, int length) {
  if (text == nullptr || length < 0) return -1;
  const std::size_t limit = static_cast<std::size_t>(length);
  std::size_t i = 0;
  while (text[i] != '\0') {
    const std::size_t len = 1 + static_cast<std::size_t>(ZRWLibMbTrail(text + i));
    if (i + len > limit) {
      text[i] = '\0';  // the next character would cross the limit
      break;
    }
    i += len;
  }
  return static_cast<int>(i);
}

char* ZRWCodeEbcdicToAscii(const char* src, char* dst) {
  if (dst == nullptr) return dst;
  std::size_t i = 0;
  if (src != nullptr)
    for (; src[i] != '\0'; ++i) dst[i] = static_cast<char>(kEbcdicToAscii[static_cast<Byte>(src[i])]);
  dst[i] = '\0';
  return dst;
}

char* ZRWCodeAsciiToEbcdic(const char* src, char* dst) {
  if (dst == nullptr) return dst;
  std::size_t i = 0;
  if (src != nullptr)
    for (; src[i] != '\0'; ++i) dst[i] = static_cast<char>(kAsciiToEbcdic[static_cast<Byte>(src[i])]);
  dst[i] = '\0';
  return dst;
}

char* ZRWCodeEbcdicToAsciiN(const char* src, char* dst, int length) {
  if (src == nullptr || dst == nullptr) return dst;
  for (int i = 0; i < length; ++i)
    dst[i] = static_cast<char>(kEbcdicToAscii[static_cast<Byte>(src[i])]);
  return dst;
}

char* ZRWCodeAsciiToEbcdicN(const char* src, char* dst, int length) {
  if (src == nullptr || dst == nullptr) return dst;
  for (int i = 0; i < length; ++i)
    dst[i] = static_cast<char>(kAsciiToEbcdic[static_cast<Byte>(src[i])]);
  return dst;
}

int ZRWCodeEbcdicToAsciiChar(int byte) { return kEbcdicToAscii[static_cast<Byte>(byte & 0xFF)]; }

int ZRWCodeAsciiToEbcdicChar(int byte) { return kAsciiToEbcdic[static_cast<Byte>(byte & 0xFF)]; }

void* ZRWByteConvertArray(void* array, int count, int elemSize, int direction) {
  if (direction != 1 && direction != 2) return nullptr;
  if (array == nullptr || count < 0 || elemSize < 0) return nullptr;
  const auto convert = direction == 1 ? zrw_code::EucToShiftJis : zrw_code::ShiftJisToEuc;
  const std::size_t size = static_cast<std::size_t>(elemSize);
  Byte* base = static_cast<Byte*>(array);

  // A result that would not fit its element fails the whole call before
  // anything is changed, rather than leaving a cut string behind.
  for (int k = 0; k < count; ++k) {
    const Byte* elem = base + static_cast<std::size_t>(k) * size;
    const std::size_t len = strnlen(reinterpret_cast<const char*>(elem), size);
    if (convert(elem, len, nullptr, 0) > size) return nullptr;
  }

  std::vector<Byte> work;
  try {
    work.resize(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  for (int k = 0; k < count; ++k) {
    Byte* elem = base + static_cast<std::size_t>(k) * size;
    std::fill(work.begin(), work.end(), Byte{0});
    const std::size_t len = strnlen(reinterpret_cast<const char*>(elem), size);
    convert(elem, len, work.data(), size);
    if (size > 0) std::memcpy(elem, work.data(), size);
  }
  return array;
}
