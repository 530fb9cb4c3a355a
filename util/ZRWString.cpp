/*
 * Works on NUL-terminated multibyte text by stepping through it one whole character at a time, so
 * a trail byte that happens to equal a quote, separator or letter is not acted on. The line
 * splitters rewrite their argument in place with a read and a write index, while the path builders
 * and the environment expansion assemble a std::string and hand it to the bounded copy. The path
 * pieces all start from the search for the file name, and directory, extension and bare name are
 * derived from its position. Directory and bare names are returned in two process-wide rings of
 * buffers, the only changing state shared between calls.
 */
#include "ZRWString.h"

#include "ZRWLib.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Longest reference name, in bytes, that is looked up: 259 bytes are expanded, 260 are copied
// through with their brackets.
constexpr std::size_t kMaxEnvName = 259;

// Length in bytes of the character at p (1 for a single byte and for NUL).
inline std::size_t charLen(const char* p) { return 1 + static_cast<std::size_t>(ZRWLibMbTrail(p)); }

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
inline bool isPathSep(char c) { return c == '/' || c == '\\'; }
inline bool isAsciiAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// The && keeps p[1] from being read when p is an empty string.
inline bool hasDrive(const char* p) { return isAsciiAlpha(p[0]) && p[1] == ':'; }
// Wider than hasDrive: whatever byte precedes the ':' counts, so "1:x" is absolute here but has no
// drive prefix.
inline bool isAbsolutePath(const char* p) { return isPathSep(p[0]) || (p[0] != '\0' && p[1] == ':'); }

// Number of leading bytes of s, in whole characters, that fit in limit bytes
// (stops at the terminator).
std::size_t fitChars(const char* s, std::size_t limit) {
  // The first character that does not fit ends the count, even if a shorter one follows. With two
  // 2-byte characters and a limit of 3 the result is 2, not 3.
  std::size_t pos = 0;
  while (s[pos] != '\0') {
    const std::size_t n = charLen(s + pos);
    if (pos + n > limit) break;
    pos += n;
  }
  return pos;
}

// Copies n bytes (the regions may overlap) and terminates.
void putText(char* dst, const char* src, std::size_t n) {
  // dst must have room for n + 1 bytes; callers get n from fitChars or an equal bound. The
  // terminator is written after the move because it may land on bytes of src.
  std::memmove(dst, src, n);
  dst[n] = '\0';
}

// Copies one character of n bytes from line[r] to line[w] and advances both.
inline void moveChar(char* line, std::size_t& w, std::size_t& r, std::size_t n) {
  // The write index must not be ahead of the read index, or text not yet read would be
  // overwritten. memmove is needed because a 2-byte character shifted by one byte overlaps itself.
  std::memmove(line + w, line + r, n);
  w += n;
  r += n;
}

// Gives an empty string when getcwd fails, for instance because the path does not fit in PATH_MAX
// bytes.
std::string currentDirectory() {
  std::array<char, PATH_MAX> buf{};
  if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
  return buf.data();
}

// Result for null paths and missing extensions. It is not const because the char* forms hand it
// out too; it is shared and has room for the terminator only.
char g_empty[1] = "";

// One ring of result buffers; only the advance of its index is locked, the
// buffer is filled outside the lock.
struct Ring {
  // Guards index alone. Two threads calling at once get different buffers, so filling them needs
  // no lock until the ring has gone round.
  std::mutex lock;
  int index = 0;
  std::array<std::array<char, kZRWPathBufSize>, 64> buffers{};

  char* next() {
    std::lock_guard<std::mutex> guard(lock);
    char* buf = buffers[static_cast<std::size_t>(index)].data();
    // Wraps from 63 to 0, so the 64th call after a given one gets the same buffer again and
    // overwrites its text.
    index = (index + 1) % static_cast<int>(buffers.size());
    return buf;
  }

  // text may itself be an earlier result of the same ring, as in a directory of a directory: the
  // bytes are read from one buffer and written to the next.
  const char* put(const char* text, std::size_t len) {
    char* buf = next();
    std::size_t n = 0;
    // Cut to the buffer in whole characters, and never beyond len.
    while (n < len) {
      const std::size_t c = charLen(text + n);
      // The second test keeps one byte for the terminator, so at most 259 bytes of text are
      // stored.
      if (n + c > len || n + c > kZRWPathBufSize - 1) break;
      n += c;
    }
    putText(buf, text, n);
    return buf;
  }
};

// Separate rings, so that calls for one kind of result do not use up the lifetime of the other
// kind.
Ring g_dirNameRing;
Ring g_nameNoExtRing;

// Needed before lastInnerDot, which would take the second '.' of ".." for the start of an
// extension.
bool isDotName(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Offset of the last '.' of the file name that is not its first character,
// or -1.
long lastInnerDot(const char* name) {
  // For "a.tar.gz" the result is 5, for ".profile" it is -1, because a '.' at index 0 does not
  // count.
  long found = -1;
  for (std::size_t i = 0; name[i] != '\0';) {
    const std::size_t n = charLen(name + i);
    if (n == 1 && name[i] == '.' && i > 0) found = static_cast<long>(i);
    i += n;
  }
  return found;
}

// Replaces every separator 'from' by 'to', skipping multibyte characters.
void replaceSep(char* path, char from, char to) {
  for (std::size_t i = 0; path[i] != '\0';) {
    const std::size_t n = charLen(path + i);
    if (n == 1 && path[i] == from) path[i] = to;
    i += n;
  }
}

// A path with a mark on every byte that is a real separator (a trail byte
// 0x5C is not one), edited in step.
struct PathText {
  // Both members must keep the same length, with sep[i] describing s[i]; edits therefore go
  // through erase. The marks are set once, which lets later steps move byte by byte without
  // finding character boundaries again.
  std::string s;
  std::vector<char> sep;

  explicit PathText(const char* p) : s(p), sep(s.size(), 0) {
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t n = charLen(s.c_str() + i);
      if (n == 1 && isPathSep(s[i])) sep[i] = 1;
      i += n;
    }
  }
  // Answers false at and beyond the end, so callers can ask about the position just after a
  // component without a bounds check.
  bool isSep(std::size_t i) const { return i < s.size() && sep[i] != 0; }
  void erase(std::size_t pos, std::size_t n) {
    // pos + n must not exceed the size: the string would clip a longer count, but the vector range
    // would run past its end.
    s.erase(pos, n);
    sep.erase(sep.begin() + static_cast<long>(pos), sep.begin() + static_cast<long>(pos + n));
  }
  // End of the component that begins at i.
  std::size_t compEnd(std::size_t i) const {
    while (i < s.size() && sep[i] == 0) ++i;
    // Equals the size of s when no separator follows, which callers use as the test for the last
    // component.
    return i;
  }
  bool compIs(std::size_t b, std::size_t e, const char* text) const {
    return s.compare(b, e - b, text) == 0;
  }
  bool isDots(std::size_t b, std::size_t e) const { return compIs(b, e, ".") || compIs(b, e, ".."); }
};

}  // namespace

// ---- Splitting a line in place -------------------------------------------

int ZRWStringSplitCSV(char sep, char* line) {
  if (line == nullptr) return 0;
  // r reads and w writes in the same buffer. Each step writes no more bytes than have been
  // consumed, so w stays at or below r and no extra room is needed.
  std::size_t r = 0;
  std::size_t w = 0;
  bool quoted = false;
  // Lets a quote open a quoted field only at the field's beginning; a lone quote inside unquoted
  // text is just dropped.
  bool fieldStart = true;  // nothing written yet, or just a separator
  while (line[r] != '\0') {
    const std::size_t n = charLen(line + r);
    const char c = line[r];
    if (n > 1) {
      moveChar(line, w, r, n);
      fieldStart = false;
    } else if (c == '"') {
      // Tested before the opening and closing cases, so that a doubled quote inside a quoted field
      // does not end it.
      if (line[r + 1] == '"') {
        line[w++] = '"';
        r += 2;
        fieldStart = false;
      } else if (!quoted && fieldStart) {
        quoted = true;
        ++r;
      } else if (quoted) {
        // A quote closes the field only if a comma or the line end follows, blanks aside. In
        // "a"b,c" the middle quote is dropped and the field stays quoted, giving the single field
        // ab,c.
        std::size_t q = r + 1;
        while (isBlank(line[q])) ++q;
        if (line[q] == ',' || line[q] == '\0') {
          quoted = false;  // closing quote and the blanks after it go
          // Stops on the comma without consuming it; the next round turns it into sep.
          r = q;
        } else {
          ++r;
        }
      } else {
        ++r;
      }
    } else if (c == ',' && !quoted) {
      line[w++] = sep;
      ++r;
      fieldStart = true;
      // Blanks after a comma are skipped only when a quote follows them, so that the quote is
      // still at the field start. Otherwise they belong to the field: a, b keeps the blank before
      // b.
      std::size_t q = r;
      while (isBlank(line[q])) ++q;
      if (line[q] == '"') r = q;
    } else {
      line[w++] = c;
      ++r;
      fieldStart = false;
    }
  }
  line[w] = '\0';
  return static_cast<int>(w);
}

int ZRWStringSplitKeyValue(char sep, char* line) {
  if (line == nullptr) return 0;
  // The states follow the line from left to right and never go back. Rest copies everything,
  // quotes and backslashes included, without interpreting it.
  enum class State { Key, AfterEquals, Value, AfterValue, Rest };
  State state = State::Key;
  bool quoted = false;
  std::size_t r = 0;
  std::size_t w = 0;
  while (line[r] != '\0') {
    const std::size_t n = charLen(line + r);
    const char c = line[r];
    if (state == State::Rest) {
      moveChar(line, w, r, n);
      continue;
    }
    // A multibyte character is ordinary text in every state, so it also begins the value or the
    // comment if neither has begun yet.
    if (n > 1) {
      moveChar(line, w, r, n);
      if (state == State::AfterEquals) state = State::Value;
      else if (state == State::AfterValue) state = State::Rest;
      continue;
    }
    switch (state) {
      case State::Key:
        // Quotes keep blanks and '=' as part of the key: "my key"=x has the key my key.
        if (isBlank(c) && !quoted) {
          ++r;
        } else if (c == '"') {
          quoted = !quoted;
          ++r;
        } else if (c == '=' && !quoted) {
          line[w++] = sep;
          ++r;
          state = State::AfterEquals;
        } else {
          line[w++] = c;
          ++r;
        }
        break;
      case State::AfterEquals:
      case State::Value:
        // Blanks between '=' and the value are skipped, while the first one after value text
        // becomes the separator. The consumed blank makes room for it, and further blanks are
        // dropped in AfterValue.
        if (isBlank(c) && !quoted) {
          ++r;
          if (state == State::Value) {
            line[w++] = sep;
            state = State::AfterValue;
          }
          break;
        }
        state = State::Value;
        if (c == '\\') {
          // The backslash itself is dropped, and the next character is copied without being tested
          // as quote or blank. A backslash at the line end vanishes, and the check keeps r from
          // moving past the terminator.
          ++r;
          if (line[r] != '\0') moveChar(line, w, r, charLen(line + r));
        } else if (c == '"') {
          quoted = !quoted;
          ++r;
          // If a blank follows the closing quote, nothing is written here, because the blank
          // branch above writes the separator in the next round; doing both would give two.
          if (!quoted && !isBlank(line[r])) line[w++] = sep;
        } else {
          line[w++] = c;
          ++r;
        }
        break;
      case State::AfterValue:
        if (isBlank(c)) {
          ++r;
        } else {
          line[w++] = c;
          ++r;
          state = State::Rest;
        }
        break;
      case State::Rest:
        break;
    }
  }
  line[w] = '\0';
  return static_cast<int>(w);
}

int ZRWStringSplitTokens(char sep, char* line) {
  if (line == nullptr) return 0;
  std::size_t r = 0;
  std::size_t w = 0;
  bool quoted = false;
  bool dropBlanks = true;  // at the start of the line or after a comma
  // The separator is delayed until a token really follows, so trailing blanks leave none. A comma
  // cancels it, so "a , b" yields one separator between a and b, not two.
  bool pending = false;    // blanks after a token: a separator if a token follows
  while (line[r] != '\0') {
    const std::size_t n = charLen(line + r);
    const char c = line[r];
    if (n == 1 && !quoted && isBlank(c)) {
      if (!dropBlanks) pending = true;
      ++r;
      continue;
    }
    if (n == 1 && !quoted && c == ',') {
      line[w++] = sep;
      ++r;
      pending = false;
      dropBlanks = true;
      continue;
    }
    if (pending) {
      // Fits without overtaking r, because at least one skipped blank has been consumed for it.
      line[w++] = sep;
      pending = false;
    }
    dropBlanks = false;
    if (n > 1) {
      moveChar(line, w, r, n);
    } else if (c == '"') {
      quoted = !quoted;
      ++r;
    } else if (c == '\\') {
      ++r;
      if (line[r] != '\0') moveChar(line, w, r, charLen(line + r));
    } else {
      line[w++] = c;
      ++r;
    }
  }
  line[w] = '\0';
  return static_cast<int>(w);
}

int ZRWStringTakeField(char sep, char* line, char* out, std::size_t outSize) {
  // Done before the early return, so out is an empty string when -1 comes back.
  if (out != nullptr && outSize > 0) out[0] = '\0';
  // An empty field returns 0, an exhausted line -1. After "a" is taken from a line holding a and
  // one separator, the line is empty, so the next call gives -1 rather than an empty last field.
  if (line == nullptr || line[0] == '\0') return -1;
  std::size_t end = 0;
  while (line[end] != '\0') {
    const std::size_t n = charLen(line + end);
    if (n == 1 && line[end] == sep) break;
    end += n;
  }
  std::size_t taken = 0;
  if (out != nullptr && outSize > 0) {
    // Both values lie on character boundaries, so the smaller one does too. The copy must come
    // before the memmove below, which overwrites the field.
    taken = std::min(fitChars(line, outSize - 1), end);
    putText(out, line, taken);
  }
  // Skips the separator if there is one; at the line end only the terminator is moved to the
  // front.
  const std::size_t rest = line[end] != '\0' ? end + 1 : end;
  std::memmove(line, line + rest, std::strlen(line + rest) + 1);
  return static_cast<int>(taken);
}

int ZRWStringSplitFixed(char sep, const char* text, char* array, int maxFields, int fieldSize) {
  if (array == nullptr || maxFields <= 0 || fieldSize <= 0) return 0;
  const auto slotSize = static_cast<std::size_t>(fieldSize);
  // The zero fill also supplies the terminators, since the copying below writes none. It needs
  // maxFields * fieldSize bytes even if text has fewer fields.
  std::memset(array, 0, static_cast<std::size_t>(maxFields) * slotSize);
  if (text == nullptr || text[0] == '\0') return 0;
  int count = 0;
  std::size_t p = 0;
  while (count < maxFields) {
    char* slot = array + static_cast<std::size_t>(count) * slotSize;
    ++count;
    std::size_t w = 0;
    bool full = false;
    while (text[p] != '\0') {
      const std::size_t n = charLen(text + p);
      if (n == 1 && text[p] == sep) break;
      if (!full && w + n <= slotSize - 1) {
        std::memcpy(slot + w, text + p, n);
        w += n;
      } else {
        // Stays set until the next field; otherwise a short character after one that did not fit
        // would still be copied, leaving a gap in the text.
        full = true;  // the rest of this field is left out
      }
      p += n;
    }
    if (text[p] == '\0') break;
    ++p;  // the separator
    // With ',' as sep, "a," gives one field and "a,,b" gives three, the middle one empty.
    if (text[p] == '\0') break;
  }
  return count;
}

// ---- Trimming, case, bounded copies --------------------------------------

int ZRWStringTrimCRLF(char* s) {
  if (s == nullptr) return 0;
  std::size_t len = std::strlen(s);
  while (len > 0 && (s[len - 1] == '\r' || s[len - 1] == '\n')) --len;
  s[len] = '\0';
  return static_cast<int>(len);
}

int ZRWStringTrimRight(char* s) {
  if (s == nullptr) return 0;
  std::size_t len = std::strlen(s);
  while (len > 0 && isBlank(s[len - 1])) --len;
  s[len] = '\0';
  return static_cast<int>(len);
}

int ZRWStringTrimLeft(char* s) {
  if (s == nullptr) return 0;
  std::size_t start = 0;
  while (isBlank(s[start])) ++start;
  // Measured after the blanks; the extra byte in the move carries the terminator along.
  const std::size_t len = std::strlen(s + start);
  std::memmove(s, s + start, len + 1);
  return static_cast<int>(len);
}

int ZRWStringCutControl(char* s, int maxLength) {
  if (s == nullptr) return 0;
  const std::size_t limit = maxLength > 0 ? static_cast<std::size_t>(maxLength) : 0;
  std::size_t i = 0;
  // The terminator is below 0x10 as well, so this test also ends the loop at the end of the
  // string. Without the unsigned cast, bytes from 0x80 up could be negative and would cut the
  // text. A tab cuts it too.
  while (static_cast<unsigned char>(s[i]) >= 0x10) {
    const std::size_t n = charLen(s + i);
    if (i + n > limit) break;
    i += n;
  }
  s[i] = '\0';
  return static_cast<int>(i);
}

char* ZRWStringUpper(char* s) {
  if (s == nullptr) return s;
  for (std::size_t i = 0; s[i] != '\0';) {
    const std::size_t n = charLen(s + i);
    // Plain range tests keep the result independent of the current locale.
    if (n == 1 && s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 'a' + 'A');
    i += n;
  }
  return s;
}

char* ZRWStringLower(char* s) {
  if (s == nullptr) return s;
  for (std::size_t i = 0; s[i] != '\0';) {
    const std::size_t n = charLen(s + i);
    if (n == 1 && s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] - 'A' + 'a');
    i += n;
  }
  return s;
}

char* ZRWStringCopyN(char* dst, const char* src, std::size_t size) {
  if (dst == nullptr || size == 0) return dst;
  if (src == nullptr) src = "";
  // The length is settled before the first write, and putText moves rather than copies, so src may
  // overlap dst.
  putText(dst, src, fitChars(src, size - 1));
  return dst;
}

char* ZRWStringCatN(char* dst, const char* src, std::size_t size) {
  if (dst == nullptr || size == 0) return dst;
  // Covers a dst with no terminator within size bytes; without it the scan below could read past
  // the buffer.
  if (strnlen(dst, size) >= size) dst[size - 1] = '\0';
  // Scans dst by characters again because the forced terminator may have cut its last character in
  // half; such a remainder is dropped. It also ensures len <= size - 1, so the subtraction below
  // cannot wrap.
  const std::size_t len = fitChars(dst, size - 1);
  dst[len] = '\0';
  if (src == nullptr) return dst;
  putText(dst + len, src, fitChars(src, size - 1 - len));
  return dst;
}

// ---- Path pieces ----------------------------------------------------------

const char* ZRWStringFileName(const char* path) {
  if (path == nullptr) return g_empty;
  std::size_t after = 0;
  bool found = false;
  for (std::size_t i = 0; path[i] != '\0';) {
    const std::size_t n = charLen(path + i);
    if (n == 1 && isPathSep(path[i])) {
      // Later separators overwrite earlier ones. A path that ends in a separator yields a pointer
      // to its terminator, an empty name.
      after = i + 1;
      found = true;
    }
    i += n;
  }
  if (found) return path + after;
  // Reached only without a separator: "D:file" gives "file".
  if (hasDrive(path)) return path + 2;
  return path;
}

char* ZRWStringFileName(char* path) {
  return const_cast<char*>(ZRWStringFileName(static_cast<const char*>(path)));
}

const char* ZRWStringBaseName(const char* path) { return ZRWStringFileName(path); }
char* ZRWStringBaseName(char* path) { return ZRWStringFileName(path); }

const char* ZRWStringDirName(const char* path) {
  // Must be replaced before the subtraction, because for null the file name search returns
  // g_empty, which is not part of path.
  if (path == nullptr) path = "";
  const auto dirLen = static_cast<std::size_t>(ZRWStringFileName(path) - path);
  std::size_t keep = dirLen;
  const bool root = (dirLen == 1 && isPathSep(path[0])) || (dirLen == 2 && hasDrive(path)) ||
                    (dirLen == 3 && hasDrive(path) && isPathSep(path[2]));
  // Only one separator is removed. "a/b" has dirLen 2 and gives "a"; "D:/x" has dirLen 3, counts
  // as a root and stays "D:/". The byte test is enough here, as the file name search has already
  // found this to be a real separator.
  if (dirLen > 0 && !root && isPathSep(path[dirLen - 1])) keep = dirLen - 1;
  return g_dirNameRing.put(path, keep);
}

const char* ZRWStringExtension(const char* path) {
  if (path == nullptr) return g_empty;
  const char* name = ZRWStringFileName(path);
  if (isDotName(name)) return g_empty;
  const long dot = lastInnerDot(name);
  // A name ending in '.' has an empty extension, pointing at the terminator inside path.
  return dot < 0 ? g_empty : name + dot + 1;
}

char* ZRWStringExtension(char* path) {
  return const_cast<char*>(ZRWStringExtension(static_cast<const char*>(path)));
}

const char* ZRWStringNameNoExt(const char* path) {
  const char* name = ZRWStringFileName(path == nullptr ? "" : path);
  std::size_t len = std::strlen(name);
  if (!isDotName(name)) {
    const long dot = lastInnerDot(name);
    // Only the last extension goes: "a.tar.gz" becomes "a.tar".
    if (dot >= 0) len = static_cast<std::size_t>(dot);
  }
  return g_nameNoExtRing.put(name, len);
}

char* ZRWStringPathJoin(char* out, std::size_t outSize, const char* dir, const char* name) {
  if (out == nullptr || outSize == 0) return out;
  if (name == nullptr) name = "";
  if (isAbsolutePath(name)) return ZRWStringCopyN(out, name, outSize);
  // The text is assembled outside out, so dir or name may point into out.
  std::string joined = (dir != nullptr && dir[0] != '\0') ? std::string(dir) : currentDirectory();
  if (!joined.empty() && name[0] != '\0') joined += '/';
  joined += name;
  return ZRWStringCopyN(out, joined.c_str(), outSize);
}

char* ZRWStringPathNormalize(char* path) {
  if (path == nullptr) return path;
  // All edits are made on this copy and only erase, so the result fits in the caller's buffer when
  // it is copied back.
  PathText p(path);

  // 1. Runs of separators collapse to their first separator.
  for (std::size_t i = 1; i < p.s.size();) {
    if (p.isSep(i) && p.isSep(i - 1)) p.erase(i, 1);
    else ++i;
  }

  // 2. Leading "/." and "/.." components at the root go.
  const std::size_t start = hasDrive(p.s.c_str()) ? 2 : 0;
  // Each round removes a separator with its dots and leaves the next separator as the new root:
  // "/../x" loses three bytes and becomes "/x". The block after the loop handles dots that end the
  // path, where the root separator itself must stay.
  while (p.isSep(start)) {
    const std::size_t e = p.compEnd(start + 1);
    if (!p.isDots(start + 1, e) || !p.isSep(e)) break;
    p.erase(start, e - start);
  }
  if (p.isSep(start)) {
    const std::size_t e = p.compEnd(start + 1);
    if (p.isDots(start + 1, e) && (e == p.s.size() || (p.isSep(e) && e + 1 == p.s.size())))
      p.erase(start + 1, p.s.size() - start - 1);
  }

  // 3. "." components go, ".." takes the component before it along.
  for (bool changed = true; changed;) {
    // An erase shifts the text under i, so the scan starts again after each change. It ends
    // because every change shortens the text.
    changed = false;
    for (std::size_t i = start; i < p.s.size() && !changed; ++i) {
      if (!p.isSep(i)) continue;
      const std::size_t b = i + 1;
      const std::size_t e = p.compEnd(b);
      const bool atEnd = e == p.s.size();
      if (p.compIs(b, e, ".")) {
        if (atEnd) p.erase(b, 1);  // the trailing separator stays
        else p.erase(i, 2);
        changed = true;
      } else if (p.compIs(b, e, "..")) {
        if (i == start) {
          // Nothing above the root.
          p.erase(b, atEnd ? 2 : 3);
          changed = true;
          continue;
        }
        // Walks back to the start of the preceding component. In "a/b/../c", i is 3, ps becomes 2
        // and e is 6, so five bytes from index 2 go and "a/c" remains.
        std::size_t ps = i;
        while (ps > start && !p.isSep(ps - 1)) --ps;
        // Without the dots test, "../../x" would lose both components and name a different place.
        if (ps == i || p.isDots(ps, i)) continue;  // a leading ".." stays
        p.erase(ps, (atEnd ? e : e + 1) - ps);
        changed = true;
      }
    }
  }
  std::memcpy(path, p.s.c_str(), p.s.size() + 1);
  return path;
}

char* ZRWStringRelativePath(char* out, std::size_t outSize, const char* base, const char* path) {
  if (out == nullptr || outSize == 0) return out;
  if (path == nullptr) path = "";
  const std::string original(path);
  if (!isAbsolutePath(path)) return ZRWStringCopyN(out, original.c_str(), outSize);

  // Paths are compared as the file system spells them (case kept), with '/'
  // for every separator and no trailing separators.
  auto normal = [](std::string text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    replaceSep(buf.data(), '\\', '/');
    // Assigning from the char pointer stops at the terminator, which leaves the added NUL out of
    // the string.
    text.assign(buf.data());
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
  };
  const std::string p = normal(original);
  const std::string b = normal((base != nullptr && base[0] != '\0') ? std::string(base) : currentDirectory());
  // The test for '/' after the prefix keeps "/data2/x" from matching base "/data". A base of "/"
  // has been stripped to "" and still works: "/etc" gives "etc".
  if (p.compare(0, b.size(), b) == 0 && (p.size() == b.size() || p[b.size()] == '/')) {
    const std::string rest = p.size() == b.size() ? std::string() : p.substr(b.size() + 1);
    return ZRWStringCopyN(out, rest.c_str(), outSize);
  }
  // The untouched copy is used, so backslashes and trailing separators survive when path is not
  // below base.
  return ZRWStringCopyN(out, original.c_str(), outSize);
}

bool ZRWStringPathInside(const char* dir, const char* path) {
  if (dir == nullptr || path == nullptr) return false;
  const std::size_t n = std::strlen(dir);
  if (n == 0) {
    // Only a whole ".." component leads out; a name such as "..x" counts as inside.
    return path[0] != '/' && !(path[0] == '.' && path[1] == '.' && (path[2] == '/' || path[2] == '\0'));
  }
  if (std::strncmp(path, dir, n) != 0) return false;
  // After the prefix match path has at least n bytes, so path[n] can be read. A dir ending in '/'
  // has already matched the separator; otherwise it must come next, so "ab/c" is not inside "a".
  if (dir[n - 1] == '/') return path[n] != '\0';
  return path[n] == '/' && path[n + 1] != '\0';
}

char* ZRWStringToSlash(char* path) {
  if (path != nullptr) replaceSep(path, '\\', '/');
  return path;
}

char* ZRWStringToBackslash(char* path) {
  if (path != nullptr) replaceSep(path, '/', '\\');
  return path;
}

// ---- Environment expansion -------------------------------------------------

char* ZRWStringExpandEnv(char* text, std::size_t textSize) {
  if (text == nullptr || textSize == 0) return text;
  // Expansion reads this copy because text is overwritten at the end; strnlen keeps the read
  // within textSize if no terminator is there.
  const std::string in(text, strnlen(text, textSize));
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const std::size_t n = charLen(in.c_str() + i);
    // Reading in[i + 1] at the end of the string is defined and gives NUL, so a final '$' is
    // copied as it is.
    if (n == 1 && in[i] == '$' && (in[i + 1] == '(' || in[i + 1] == '{')) {
      std::size_t j = i + 2;
      while (j < in.size() && !(in[j] == ')' || in[j] == '}')) j += charLen(in.c_str() + j);
      if (j >= in.size()) {
        out.append(in, i, std::string::npos);  // unclosed: the rest stays as it is
        break;
      }
      // For "$(HOME)/x", i is 0 and j is 6, so the name is the four bytes from index 2 and
      // scanning resumes at 7.
      const std::string name = in.substr(i + 2, j - i - 2);
      if (name.size() > kMaxEnvName) {
        out.append(in, i, j + 1 - i);
      } else if (const char* value = std::getenv(name.c_str())) {
        // The value goes straight to the output and is not scanned again, so a reference inside it
        // stays as text and cannot cause endless expansion.
        out += value;
      }
      i = j + 1;
      continue;
    }
    out.append(in, i, n);
    i += n;
  }
  return ZRWStringCopyN(text, out.c_str(), textSize);
}
