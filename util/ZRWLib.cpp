/*
 * Holds the process-wide switches and a few services shared by other modules: judging multibyte
 * characters, appending trace text to a file, hashing a text and formatting data dumps line by
 * line. The switches are atomics, so threads may set and read them without a lock; ZRWLibMbTrail
 * reads the local code on each call, and the multibyte character column of ZRWLibDumpLine depends
 * on it. The dump keeps no state of its own: the caller's position and carry link one line to the
 * next and must be handed back unchanged.
 */
#include "ZRWLib.h"

#include "ZRWPlatform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {
std::atomic<int> g_multiThread{1};
std::atomic<int> g_localCode{kZRWCodeShiftJis};

// Tests for the bit pattern 10xxxxxx. A NUL fails the test, which is what ends the loops in
// ZRWLibMbTrail at the terminator.
bool isUtf8Cont(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

int ZRWLibMultiThread(int value) {
  if (value == 0 || value == 1) g_multiThread.store(value);
  return g_multiThread.load();
}

// The value is stored unchecked; ZRWLibMbTrail treats anything but the EUC and UTF-8 codes as
// Shift-JIS.
void ZRWLibSetLocalCode(int value) { g_localCode.store(value); }
int ZRWLibLocalCode() { return g_localCode.load(); }

int ZRWLibMbTrail(const char* p) {
  if (p == nullptr) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const unsigned char c = s[0];
  // ASCII leaves here, the NUL included, so the reads of s[1] below stay inside the string.
  if (c < 0x80) return 0;
  switch (g_localCode.load()) {
    case kZRWCodeEuc:
      // SS2 (half-width kana) and the two-byte range take one trail byte.
      if ((c >= 0xA0 || c == 0x8E) && s[1] >= 0xA0) return 1;
      return 0;
    case kZRWCodeUtf8: {
      // The lead byte's high bits give the trail bytes to expect: 0xE3 matches 1110xxxx and wants
      // 2. A continuation byte, 0xFE or 0xFF matches nothing and leaves 0.
      int want = 0;
      if ((c & 0xE0) == 0xC0) want = 1;
      else if ((c & 0xF0) == 0xE0) want = 2;
      else if ((c & 0xF8) == 0xF0) want = 3;
      else if ((c & 0xFC) == 0xF8) want = 4;
      else if ((c & 0xFE) == 0xFC) want = 5;
      int n = 0;
      if (want > 0) {
        // Only continuation bytes that are really there count.
        while (n < want && isUtf8Cont(s[n + 1])) ++n;
        // A sequence cut short counts what it has: E3 81 41 gives 1, so 41 begins the next
        // character.
        return n;
      }
      // A stray byte: swallow the continuation bytes that follow it.
      while (isUtf8Cont(s[n + 1])) ++n;
      return n;
    }
    default:
      return (ZRWLibSjisLead(c) && ZRWLibSjisTrail(s[1])) ? 1 : 0;
  }
}

int ZRWLibLastError() {
  const int value = ZRWPlatformLastErrno();
  return value < 0 ? -value : value;
}

int ZRWLibDebugPrint(const char* fileName, const char* format, ...) {
  const char* path = (fileName != nullptr && fileName[0] != '\0') ? fileName : "dbprint.trc";
  std::string text;
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    // The first vsnprintf only measures, but uses up args, so the copy for the second pass must be
    // taken before it.
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (needed > 0) {
      // One byte more than the text, for the NUL that vsnprintf writes; the second resize drops
      // it. "%d" with 42 needs 2 and gets 3.
      text.resize(static_cast<std::size_t>(needed) + 1);
      std::vsnprintf(text.data(), text.size(), format, again);
      text.resize(static_cast<std::size_t>(needed));
    }
    va_end(again);
  }
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return 0;
  // One write per call: the append mode keeps the texts of concurrent
  // callers whole.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 ? 0 : -1;
}

namespace {

// The hash's table: a fixed permutation of the 256 byte values.
constexpr std::array<uint8_t, 256> makeHashTable() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
  // The seed and the two constants in the loop fix the permutation; changing one changes the
  // hashes, including those a caller may have stored.
  uint32_t state = 0x2F6B1D35u;
  for (int i = 255; i > 0; --i) {
    state = state * 1664525u + 1013904223u;
    // Picks a swap partner from 0 to i, as in a Fisher-Yates shuffle, so the table stays a
    // permutation. The shift drops the low bits, the least random ones of such a generator.
    const auto j = static_cast<std::size_t>((state >> 8) % static_cast<uint32_t>(i + 1));
    const uint8_t t = table[static_cast<std::size_t>(i)];
    table[static_cast<std::size_t>(i)] = table[j];
    table[j] = t;
  }
  return table;
}

constexpr std::array<uint8_t, 256> kHashTable = makeHashTable();

}  // namespace

// Adds up, position by position, the table values of the byte there and the next two, weighted 1,
// 256 and 65536, wrapping in 32 bits. The position is added to each byte before the lookup, so the
// same byte counts differently at different places. "A" gives kHashTable[0x41] + 65792 *
// kHashTable[0].
int32_t ZRWLibTextHash(int32_t tag, const char* text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
  const std::size_t n = std::strlen(reinterpret_cast<const char*>(s));
  uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto at = [&](unsigned char b) -> uint32_t { return kHashTable[(b + i) & 0xFFu]; };
    const unsigned char b0 = s[i];
    const unsigned char b1 = s[i + 1];  // the terminator at the last position
    // At the last position s[i + 2] would lie behind the terminator, so the terminator is taken
    // twice.
    const unsigned char b2 = (i + 1 == n) ? b1 : s[i + 2];
    sum += at(b0) + 256u * at(b1) + 65536u * at(b2);
  }
  if (tag == 0) return static_cast<int32_t>(sum & 0x7FFFFFFFu);
  // Only the low 16 bits of the tag survive the shift. Tag 1 with a sum ending in 0x1234 gives
  // 0x00011234.
  return static_cast<int32_t>((static_cast<uint32_t>(tag) << 16) | (sum & 0xFFFFu));
}

// ---- Dump lines ----------------------------------------------------------

namespace {

constexpr int kModeChars = 15;
constexpr int kModeLongDouble = 7;
constexpr std::size_t kLabelColumns = 13;  // label and index, columns 0-12
constexpr std::size_t kBlankColumns = 66;  // columns 13-78 start as blanks
constexpr std::size_t kColonColumn = 62;
constexpr std::size_t kWideColonColumn = 74;

int elementSize(int mode) {
  switch (mode) {
    case 1: case 8: case 9: return 2;
    case 2: case 3: case 10: case 11: return 4;
    case 4: case 6: case 12: case 14: return 8;
    case 7: return 16;
    default: return 1;  // 0, 5, 13 and the character mode 15
  }
}

template <typename T>
T readAs(const unsigned char* p) {
  // An element may start at any address, so it is copied out; reading through a cast pointer could
  // be misaligned.
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Text of one element; sets nonZero when its value is not zero.
int formatElement(int mode, const unsigned char* p, char* out, std::size_t size, bool& nonZero) {
  // The widths are three columns per data byte (3, 6, 12 or 24), so a full line ends at the colon
  // in these modes; kModeLongDouble takes 49 columns, which makes up for the extra blank. nonZero
  // is set but never cleared, so it gathers over the line.
  switch (mode) {
    case 1: {
      const auto v = readAs<int16_t>(p);
      nonZero |= v != 0;
      return std::snprintf(out, size, "%6hd", v);
    }
    case 8: {
      const auto v = readAs<uint16_t>(p);
      nonZero |= v != 0;
      return std::snprintf(out, size, "  %04hx", v);
    }
    case 9: {
      const auto v = readAs<uint16_t>(p);
      nonZero |= v != 0;
      return std::snprintf(out, size, "%6hu", v);
    }
    case 2: {
      const auto v = readAs<int32_t>(p);
      nonZero |= v != 0;
      return std::snprintf(out, size, "%12d", v);
    }
    case 10: {
      const auto v = readAs<uint32_t>(p);
      nonZero |= v != 0;
      return std::snprintf(out, size, "%12u", v);
    }
    case 11: {
      const auto v = readAs<uint32_t>(p);
      nonZero |= v != 0;
      return std::snprintf(out, size, "    %08x", v);
    }
    case 3: {
      const auto v = readAs<float>(p);
      // Minus zero equals zero and does not count; a NaN does.
      nonZero |= v != 0.0f;
      return std::snprintf(out, size, "%12.4e", static_cast<double>(v));
    }
    case 4: {
      const auto v = readAs<double>(p);
      nonZero |= v != 0.0;
      return std::snprintf(out, size, "%24.15e", v);
    }
    case 12: {
      const auto v = readAs<uint64_t>(p);
      nonZero |= v != 0;
      return std::snprintf(out, size, "%8s%016llx", "", static_cast<unsigned long long>(v));
    }
    case 6: {
      const auto v = readAs<int64_t>(p);
      nonZero |= v != 0;
      return std::snprintf(out, size, "%24lld", static_cast<long long>(v));
    }
    case 14: {
      const auto v = readAs<uint64_t>(p);
      nonZero |= v != 0;
      return std::snprintf(out, size, "%24llu", static_cast<unsigned long long>(v));
    }
    case kModeLongDouble: {
      // A "long double" field holds the 8-byte double.
      const auto v = readAs<double>(p);
      nonZero |= v != 0.0;
      return std::snprintf(out, size, "%49.40Le", static_cast<long double>(v));
    }
    default: {
      nonZero |= p[0] != 0;
      return std::snprintf(out, size, " %02x", p[0]);
    }
  }
}

void formatLabel(char* out, std::size_t size, const char* label, int32_t index) {
  // Each form fills exactly 13 columns, the label giving way to the digits: 8 + 5 for [ 42], 7 + 6
  // for [1234]. From 1000000 on, only the last six digits show: 1234567 becomes [234567].
  if (index < 1000) std::snprintf(out, size, "%-8.8s[%3d]", label, index);
  else if (index <= 9999) std::snprintf(out, size, "%-7.7s[%4d]", label, index);
  else if (index <= 99999) std::snprintf(out, size, "%-6.6s[%5d]", label, index);
  else if (index <= 999999) std::snprintf(out, size, "%-5.5s[%6d]", label, index);
  else std::snprintf(out, size, "%-5.5s[%06d]", label, index % 1000000);
}

}  // namespace

// The line is built in a local buffer and copied at the end, so *position and *carry advance the
// same way however small line is, even when it is null.
int ZRWLibDumpLine(int32_t flags, const char* label, const void* data, int32_t length,
                   int32_t* position, int32_t* carry, char* line, std::size_t lineSize) {
  if (line != nullptr && lineSize > 0) line[0] = '\0';
  if (position == nullptr || data == nullptr || length <= 0) return 0;
  const int32_t start = *position;
  if (start < 0 || start >= length) return 0;

  const int mode = (flags & kZRWDumpModeMask) >> 12;
  const int size = elementSize(mode);
  const bool wide = (flags & kZRWDumpWide) != 0 && size <= 2;
  const int32_t lineBytes = mode == kModeChars ? (wide ? 100 : 64) : (wide ? 20 : 16);
  const int32_t count = std::min(lineBytes, length - start);
  const auto* bytes = static_cast<const unsigned char*>(data) + start;

  // Room for the widest line: 13 + 100 characters of mode 15 and the trail
  // bytes of a character running past the line.
  std::array<char, 160> text{};
  // Must come before the memset: the NUL of snprintf lands on column 13, where the blanks
  // overwrite it.
  formatLabel(text.data(), kLabelColumns + 1, label != nullptr ? label : "", start / size);
  std::memset(text.data() + kLabelColumns, ' ', kBlankColumns);
  std::size_t end = kLabelColumns + kBlankColumns;

  bool nonZero = mode == kModeChars;
  std::size_t column = kLabelColumns;
  if (mode != kModeChars) {
    const std::size_t colon = wide ? kWideColonColumn : kColonColumn;
    const int32_t gapOffset = wide ? 10 : 8;
    int32_t offset = 0;
    for (; offset + size <= count; offset += size) {
      if (offset == gapOffset && mode != kModeLongDouble) ++column;
      char element[64];
      const int n = formatElement(mode, bytes + offset, element, sizeof element, nonZero);
      // An element's text is cut at the colon, so it cannot run into the character column.
      const std::size_t room = colon - std::min(column, colon);
      const std::size_t take = std::min(static_cast<std::size_t>(std::max(n, 0)), room);
      std::memcpy(text.data() + column, element, take);
      column += take;
    }
    // Bytes of an element that the end of the data cuts short appear only in
    // the character column, but still count as a value.
    for (; offset < count; ++offset) nonZero |= bytes[offset] != 0;
    text[colon] = ':';
    column = colon + 1;
  }

  // Character column.
  const bool multibyte = (flags & kZRWDumpMbChars) != 0;
  int32_t pending = (carry != nullptr && *carry > 0) ? *carry : 0;
  int32_t carryOut = 0;
  for (int32_t j = 0; j < count;) {
    const unsigned char b = bytes[j];
    // These bytes belong to a character already shown whole on the line before; each becomes a
    // dot, which keeps the later characters in their columns.
    if (pending > 0) {
      text[column++] = '.';
      --pending;
      ++j;
      continue;
    }
    if (multibyte) {
      // Look at most a few bytes ahead and never past the data: the copy is
      // zero-padded, and a zero byte is never a trail byte.
      std::array<char, 8> ahead{};
      const auto avail = static_cast<std::size_t>(std::min<int32_t>(7, length - (start + j)));
      std::memcpy(ahead.data(), bytes + j, avail);
      const int trail = ZRWLibMbTrail(ahead.data());
      if (trail > 0) {
        // The character is copied whole, even past this line's end. Its trail bytes were counted
        // within the data, so bytes[j + k] stays inside it.
        for (int k = 0; k <= trail; ++k) text[column++] = static_cast<char>(bytes[j + k]);
        const int32_t inLine = std::min<int32_t>(trail, count - 1 - j);
        // What lies past the line becomes dots on the next one: a 3-byte character at offset 15 of
        // a 16-byte line has inLine 0 and a carry of 2.
        carryOut = trail - inLine;
        j += 1 + trail;
        continue;
      }
      // 161 to 223 are kept, being single-byte half-width kana in Shift-JIS.
      const bool dot = b < 32 || (b >= 127 && b <= 160) || b >= 224;
      text[column++] = dot ? '.' : static_cast<char>(b);
    } else {
      text[column++] = (b < 32 || b > 126) ? '.' : static_cast<char>(b);
    }
    ++j;
  }
  if (pending > 0) carryOut = pending;  // a character longer than this whole line
  end = column;

  if (line != nullptr && lineSize > 0) {
    const std::size_t take = std::min(end, lineSize - 1);
    std::memcpy(line, text.data(), take);
    line[take] = '\0';
  }
  *position = start + count;
  if (carry != nullptr) *carry = carryOut;
  return nonZero ? 1 : 0;
}
