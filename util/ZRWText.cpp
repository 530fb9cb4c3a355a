#include "ZRWText.h"

#include "ZRWLib.h"
#include "ZRWString.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The C library's number readers set errno on overflow; callers of this
// module never see that.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHexLetter(char c) { return (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Where the digits of an integer text begin, and whether they are hexadecimal.
const char* integerDigits(const char* text, bool& hex) {
  if (text[0] == 'x' || text[0] == 'X') {
    hex = true;
    return text + 1;
  }
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    hex = true;
    return text + 2;
  }
  hex = false;
  for (const char* q = text; *q != '\0'; ++q) {
    if (isHexLetter(*q)) {
      hex = true;
      break;
    }
    if (!isDigit(*q)) break;
  }
  return text;
}

// Reads an integer text by the integer rule; false when it holds no number.
// A decimal text is read as signed or, with asUnsigned, as unsigned; either
// way the result is the 64-bit pattern.
bool readInteger(const char* text, bool asUnsigned, uint64_t& value) {
  if (text == nullptr || text[0] == '\0') return false;
  const ErrnoKeeper keep;
  bool hex = false;
  const char* digits = integerDigits(text, hex);
  char* end = nullptr;
  uint64_t v = 0;
  if (hex) {
    v = std::strtoull(digits, &end, 16);
  } else if (asUnsigned) {
    v = std::strtoull(digits, &end, 10);
  } else {
    v = static_cast<uint64_t>(std::strtoll(digits, &end, 10));
  }
  if (end == digits) return false;
  value = v;
  return true;
}

bool readDouble(const char* text, double& value) {
  if (text == nullptr || text[0] == '\0') return false;
  const ErrnoKeeper keep;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text) return false;
  value = v;
  return true;
}

template <typename T, typename Read>
void readList(char* text, T def, T* array, int count, Read read) {
  if (array == nullptr) return;
  std::array<char, kZRWListFieldSize> field{};
  for (int i = 0; i < count; ++i) {
    array[i] = def;
    if (text != nullptr && ZRWStringTakeField(',', text, field.data(), field.size()) >= 0)
      array[i] = read(field.data(), def);
  }
}

using Token = std::array<char, kZRWTokenBufSize>;

// The next token of line; false when there is none or it is empty.
bool takeToken(char* line, Token& token) {
  return ZRWStringTakeField(kZRWFieldSep, line, token.data(), token.size()) > 0;
}

int64_t takeInteger(char* line) {
  Token token;
  return takeToken(line, token) ? ZRWTextToInt64(token.data()) : 0;
}

uint64_t takeHex(char* line) {
  Token token;
  if (!takeToken(line, token)) return 0;
  const ErrnoKeeper keep;
  char* end = nullptr;
  const uint64_t v = std::strtoull(token.data(), &end, 16);
  return end == token.data() ? 0 : v;
}

// Reads the byte stream of a text file, one character at a time.
class LineReader {
 public:
  explicit LineReader(std::FILE* file) : file_(file) {}

  // Reads the rest of the multibyte character whose first byte is lead into
  // chr; returns its length. A byte that cannot continue the character is
  // given back to the stream.
  std::size_t rest(unsigned char lead, std::array<char, 8>& chr) {
    const std::size_t maxTrail = ZRWLibLocalCode() == kZRWCodeUtf8 ? 5 : 1;
    chr.fill('\0');
    chr[0] = static_cast<char>(lead);
    std::size_t len = 1;
    while (len - 1 < maxTrail) {
      const int next = std::fgetc(file_);
      if (next == EOF) break;
      chr[len] = static_cast<char>(next);
      chr[len + 1] = '\0';
      if (static_cast<std::size_t>(ZRWLibMbTrail(chr.data())) < len) {
        std::ungetc(next, file_);
        chr[len] = '\0';
        break;
      }
      ++len;
    }
    return len;
  }

 private:
  std::FILE* file_;
};

}  // namespace

// ---- Single values ---------------------------------------------------------

int32_t ZRWTextToIntDef(const char* text, int32_t def) {
  uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(def));
  readInteger(text, false, v);
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

int32_t ZRWTextToInt(const char* text) { return ZRWTextToIntDef(text, 0); }

int64_t ZRWTextToInt64Def(const char* text, int64_t def) {
  uint64_t v = static_cast<uint64_t>(def);
  readInteger(text, false, v);
  return static_cast<int64_t>(v);
}

int64_t ZRWTextToInt64(const char* text) { return ZRWTextToInt64Def(text, 0); }

int64_t ZRWTextToInt64SatDef(const char* text, int64_t def) {
  if (text == nullptr || text[0] == '\0') return def;
  const ErrnoKeeper keep;
  bool hex = false;
  const char* digits = integerDigits(text, hex);
  char* end = nullptr;
  // The signed reader saturates in both bases.
  const long long v = std::strtoll(digits, &end, hex ? 16 : 10);
  return end == digits ? def : static_cast<int64_t>(v);
}

uint32_t ZRWTextToUIntDef(const char* text, uint32_t def) {
  uint64_t v = def;
  readInteger(text, true, v);
  return static_cast<uint32_t>(v);
}

uint64_t ZRWTextToUInt64Def(const char* text, uint64_t def) {
  uint64_t v = def;
  readInteger(text, true, v);
  return v;
}

uint64_t ZRWTextToUInt64(const char* text) { return ZRWTextToUInt64Def(text, 0); }

double ZRWTextToDoubleDef(const char* text, double def) {
  double v = def;
  readDouble(text, v);
  return v;
}

double ZRWTextToDouble(const char* text) { return ZRWTextToDoubleDef(text, 0.0); }

// ---- Comma-separated lists -------------------------------------------------

void ZRWTextToIntList(char* text, int32_t def, int32_t* array, int count) {
  readList(text, def, array, count, ZRWTextToIntDef);
}

void ZRWTextToInt64List(char* text, int64_t def, int64_t* array, int count) {
  readList(text, def, array, count, ZRWTextToInt64Def);
}

void ZRWTextToUIntList(char* text, uint32_t def, uint32_t* array, int count) {
  readList(text, def, array, count, ZRWTextToUIntDef);
}

void ZRWTextToUInt64List(char* text, uint64_t def, uint64_t* array, int count) {
  readList(text, def, array, count, ZRWTextToUInt64Def);
}

void ZRWTextToDoubleList(char* text, double def, double* array, int count) {
  readList(text, def, array, count, ZRWTextToDoubleDef);
}

// ---- Lines of a text file --------------------------------------------------

char* ZRWTextReadLine(char* buffer, std::size_t size, std::FILE* file) {
  if (buffer == nullptr || size == 0) return nullptr;
  std::memset(buffer, 0, size);
  if (file == nullptr) return nullptr;

  LineReader reader(file);
  std::size_t used = 0;
  bool full = false;       // a character did not fit: the rest of the line is dropped
  bool held = false;       // a backslash waits for the byte after it
  bool endOfFile = false;
  auto store = [&](const char* bytes, std::size_t n) {
    if (!full && used + n <= size - 1) {
      std::memcpy(buffer + used, bytes, n);
      used += n;
    } else {
      full = true;
    }
  };
  auto storeHeld = [&] {
    if (held) store("\\", 1);
    held = false;
  };

  for (;;) {
    const int c = std::fgetc(file);
    if (c == EOF) {
      endOfFile = true;
      break;
    }
    if (c == '\r') continue;
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      std::array<char, 8> chr{};
      const std::size_t n = reader.rest(byte, chr);
      storeHeld();
      store(chr.data(), n);
    } else if (c == '\\') {
      storeHeld();
      held = true;
    } else if (c == '\n') {
      if (!held) break;
      held = false;  // continued on the next physical line
    } else {
      storeHeld();
      const char ch = static_cast<char>(c);
      store(&ch, 1);
    }
  }
  if (endOfFile && used == 0 && !full) {
    // Only a dropped backslash (or nothing) before the end of the file.
    return nullptr;
  }
  return buffer;
}

int ZRWTextLineKind(char* line) {
  if (line == nullptr) return kZRWLineEmpty;
  const int len = ZRWStringTrimCRLF(line);
  if (len == 0) return kZRWLineEmpty;
  if (line[0] == '#') return kZRWLineHash;
  if (line[0] == ';') return kZRWLineSemicolon;
  if (line[0] == '/' && line[1] == '/') return kZRWLineSlashSlash;
  if (line[0] == '/' && line[1] == '*') return kZRWLineSlashStar;
  if (std::strspn(line, " ") == static_cast<std::size_t>(len)) return kZRWLineSpaces;
  return kZRWLineData;
}

int ZRWTextLineNumber(char* line, int wanted) {
  const int kind = ZRWTextLineKind(line);
  if (kind < 0) return kind;
  ZRWStringSplitTokens(kZRWFieldSep, line);
  Token token;
  ZRWStringTakeField(kZRWFieldSep, line, token.data(), token.size());
  long long number = 0;
  {
    const ErrnoKeeper keep;
    number = std::strtoll(token.data(), nullptr, 10);
  }
  const int record = static_cast<int>(std::clamp<long long>(number, INT32_MIN, INT32_MAX));
  return (wanted < 0 || wanted == record) ? record : kZRWLineOtherNumber;
}

// ---- Token readers ---------------------------------------------------------

char* ZRWTextTakeString(char* line, char* out, std::size_t size) {
  if (out == nullptr || size == 0) {
    Token token;
    takeToken(line, token);  // the token is consumed all the same
    return out;
  }
  std::memset(out, 0, size);
  ZRWStringTakeField(kZRWFieldSep, line, out, size);
  return out;
}

int32_t ZRWTextTakeInt(char* line) {
  return static_cast<int32_t>(static_cast<uint32_t>(takeInteger(line)));
}

uint32_t ZRWTextTakeUInt(char* line) { return static_cast<uint32_t>(takeInteger(line)); }

int16_t ZRWTextTakeShort(char* line) {
  return static_cast<int16_t>(static_cast<uint16_t>(takeInteger(line)));
}

uint16_t ZRWTextTakeUShort(char* line) { return static_cast<uint16_t>(takeInteger(line)); }

int64_t ZRWTextTakeInt64(char* line) { return takeInteger(line); }

float ZRWTextTakeFloat(char* line) {
  Token token;
  if (!takeToken(line, token)) return 0.0F;
  const ErrnoKeeper keep;
  char* end = nullptr;
  const float v = std::strtof(token.data(), &end);
  return end == token.data() ? 0.0F : v;
}

uint32_t ZRWTextTakeHex(char* line) { return static_cast<uint32_t>(takeHex(line)); }

uint16_t ZRWTextTakeHexShort(char* line) { return static_cast<uint16_t>(takeHex(line)); }

uint64_t ZRWTextTakeHex64(char* line) { return takeHex(line); }
