// The scenario script file: loader and line reader.
//
// The whole script stays in memory as stored lines (text, "\n", NUL) with a
// table of offsets, so reading a line is an index into that table. Script
// text stays in the local multibyte code set; every scan below steps over
// whole characters, so a trail byte is never taken for a quote, a slash or
// a backslash.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "ZRSAppSInternal.h"
#include "ZRWLib.h"
#include "ZRWString.h"

namespace {

constexpr std::size_t kPieceMax = kZRSAppScriptLineSize - 1;  // bytes of one stored line
constexpr std::size_t kReadChunk = 65536;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Length of the longest prefix of text (NUL-terminated, at least limit + 1
// bytes long) that ends on a character boundary and has at most limit bytes.
std::size_t characterCut(const char* text, std::size_t limit) {
  std::size_t i = 0;
  while (text[i] != '\0') {
    const std::size_t next = i + 1 + static_cast<std::size_t>(ZRWLibMbTrail(text + i));
    if (next > limit) break;
    i = next;
  }
  return i;
}

// Offset of the last character of text (len bytes), or len when empty.
std::size_t lastCharacter(const char* text, std::size_t len) {
  std::size_t i = 0;
  std::size_t last = len;
  while (i < len) {
    last = i;
    i += 1 + static_cast<std::size_t>(ZRWLibMbTrail(text + i));
  }
  return last;
}

// Removes a final single-byte backslash; true when there was one.
bool takeBackslash(char* text) {
  const std::size_t len = std::strlen(text);
  const std::size_t last = lastCharacter(text, len);
  if (last == len || last != len - 1 || text[last] != '\\') return false;
  text[last] = '\0';
  return true;
}

void trimBlanks(char* text) {
  std::size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) text[--n] = '\0';
}

void trimLineEnd(char* text) {
  std::size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) text[--n] = '\0';
}

// Cuts text at its first "//" outside double quotes.
void cutComment(char* text) {
  bool quoted = false;
  for (char* p = text; *p != '\0';) {
    const int trail = ZRWLibMbTrail(p);
    if (trail > 0) {
      p += 1 + trail;
      continue;
    }
    if (*p == '"') {
      quoted = !quoted;
    } else if (!quoted && p[0] == '/' && p[1] == '/') {
      *p = '\0';
      return;
    }
    ++p;
  }
}

// Lines and subjects already warned about (ZRSAppScriptWarnOnce).
std::mutex g_warnedLock;
std::set<std::pair<int32_t, std::string>> g_warned;

// Stores one line; false once a limit is reached (the rest is dropped).
bool storeLine(ScriptState& s, std::size_t& size, const char* line, std::size_t len) {
  if (s.lineCount >= kZRSAppScriptMaxLines || size + len + 2 >= kZRSAppScriptTextSize) return false;
  std::memcpy(s.text + size, line, len);
  s.text[size + len] = '\n';
  s.text[size + len + 1] = '\0';
  s.lineOffsets[s.lineCount++] = static_cast<int32_t>(size);
  size += len + 2;
  return true;
}

}  // namespace

int32_t ZRSAppScriptLoad() {
  ScriptState& s = g_zrsScript;
  char path[kZRSAppPathSize];
  std::memcpy(path, s.path, sizeof path);
  const int32_t wait = s.receiveWait;
  std::free(s.inbox.body);  // of a load not cleared since
  std::memset(static_cast<void*>(&s), 0, sizeof s);
  std::memcpy(s.path, path, sizeof path);
  s.receiveWait = wait;
  ZRSAppScriptClearVariables();

  if (s.path[0] == '\0') return -1;
  const int32_t bodySize = g_zrsApp.maxMessageSize > 0 ? g_zrsApp.maxMessageSize : 65536;
  s.inbox.body = static_cast<uint8_t*>(std::calloc(static_cast<std::size_t>(bodySize), 1));
  if (s.inbox.body == nullptr) return E_NOMEM;
  s.inbox.bodySize = bodySize;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(s.path, "rb"));
  if (!file) return E_NOENT;

  // Physical lines, cut into stored lines of at most kPieceMax bytes on
  // character boundaries. One byte more than a piece is kept before a cut so
  // that the character at the cut is seen whole.
  std::string piece;
  piece.reserve(kPieceMax + 2);
  std::size_t size = 0;
  bool full = false;
  auto emit = [&](std::size_t len) {
    std::string line = piece.substr(0, len);
    piece.erase(0, len);
    trimLineEnd(line.data());
    if (!full) full = !storeLine(s, size, line.c_str(), std::strlen(line.c_str()));
  };
  std::unique_ptr<char[]> chunk(new char[kReadChunk]);
  std::size_t got = 0;
  while (!full && (got = std::fread(chunk.get(), 1, kReadChunk, file.get())) > 0) {
    for (std::size_t i = 0; i < got && !full; ++i) {
      const char c = chunk[i];
      if (c == '\n') {
        emit(piece.size());
        continue;
      }
      piece.push_back(c == '\0' ? ' ' : c);
      if (piece.size() > kPieceMax) emit(characterCut(piece.c_str(), kPieceMax));
    }
  }
  if (!full && !piece.empty()) emit(piece.size());
  ZRSAppScriptIndexLines();
  ZRSAppScriptForgetWarnings();
  if (full) {
    // The script is kept as far as it fits, as always; the user learns
    // that its end was never read.
    if (s.lineCount >= kZRSAppScriptMaxLines) {
      ZRSAppDisplay(1, "Warning: script file %s has more than %d lines: the lines after line %d are ignored", s.path,
                    kZRSAppScriptMaxLines, s.lineCount);
    } else {
      ZRSAppDisplay(1, "Warning: script file %s has more than %d bytes of text: the lines after line %d are ignored",
                    s.path, static_cast<int>(kZRSAppScriptTextSize), s.lineCount);
    }
  }
  return 0;
}

bool ZRSAppScriptWarnOnce(int32_t line, const char* subject) {
  std::lock_guard<std::mutex> hold(g_warnedLock);
  return g_warned.emplace(line, subject != nullptr ? subject : "").second;
}

void ZRSAppScriptForgetWarnings() {
  std::lock_guard<std::mutex> hold(g_warnedLock);
  g_warned.clear();
}

void ZRSAppScriptClear() {
  ScriptState& s = g_zrsScript;
  zrs_field::store(s.running, 0);
  zrs_field::store(s.request, 0);
  zrs_field::store(s.stepMode, 0);
  std::free(s.inbox.body);
  s.inbox.body = nullptr;
  s.inbox.bodySize = 0;
  ZRSAppScriptInboxNotify();
}

void ZRSAppScriptClearVariables() {
  ScriptState& s = g_zrsScript;
  for (int32_t i = 0; i < kZRSAppVariableCount; ++i) {
    s.strings[i][0] = '\0';
    s.integers[i] = kZRSAppIntegerUnset;
    s.reals[i] = kZRSAppRealUnset;
  }
}

int32_t ZRSAppScriptReadLine(char* buffer, int32_t size) {
  ScriptState& s = g_zrsScript;
  if (buffer == nullptr || size <= 0) return -1;
  if (s.nextLine < 0 || s.nextLine >= s.lineCount) return -1;
  s.currentLine = s.nextLine + 1;
  buffer[0] = '\0';
  std::size_t fill = 0;
  for (;;) {
    const char* stored = s.text + s.lineOffsets[s.nextLine];
    ZRWStringCopyN(buffer + fill, stored, static_cast<std::size_t>(size) - fill);
    ++s.nextLine;
    trimLineEnd(buffer + fill);
    trimBlanks(buffer + fill);
    bool continued = takeBackslash(buffer);
    cutComment(buffer + fill);
    trimBlanks(buffer);
    if (!continued && takeBackslash(buffer)) {
      continued = true;
      trimBlanks(buffer);  // the next line follows without a blank, as above
    }
    fill = std::strlen(buffer);
    if (!continued || fill == 0 || s.nextLine >= s.lineCount ||
        fill + 1 >= static_cast<std::size_t>(size)) {
      return 0;
    }
  }
}

int32_t ZRSAppScriptNextLine(int32_t, char* buffer, int32_t size) {
  return ZRSAppScriptReadLine(buffer, size);
}

int32_t ZRSAppScriptRewind(uint32_t flags) {
  ScriptState& s = g_zrsScript;
  s.nextLine = (flags & 1) != 0 && s.programLine > 0 ? s.programLine - 1 : 0;
  return static_cast<int32_t>(flags & 1);
}

int32_t ZRSAppScriptTop(uint32_t flags) { return ZRSAppScriptRewind(flags); }

int32_t ZRSAppScriptPrepLine(char* line, char* keyword) {
  if (line == nullptr) return 0;
  ZRWStringTrimLeft(line);
  ZRWStringTrimRight(line);
  int32_t n = ZRWStringSplitTokens(kZRWFieldSep, line);
  if (keyword != nullptr) {
    ZRWStringTakeField(kZRWFieldSep, line, keyword, kZRSAppNameSize);
    ZRWStringUpper(keyword);
    ZRSAppScriptTrimRight(4, keyword);
    n = static_cast<int32_t>(std::strlen(line));
  }
  return n;
}

int32_t ZRSAppScriptTrimRight(uint32_t classes, char* text) {
  if (text == nullptr) return 0;
  std::size_t n = std::strlen(text);
  auto chosen = [classes](char c) {
    return ((classes & 1) != 0 && c == ' ') || ((classes & 2) != 0 && c == '\t') ||
           ((classes & 4) != 0 && c == ';') || ((classes & 0x80) != 0 && c == '\x01');
  };
  while (n > 0 && chosen(text[n - 1])) text[--n] = '\0';
  return static_cast<int32_t>(n);
}
