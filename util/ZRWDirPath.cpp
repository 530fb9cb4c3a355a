/*
 * Builds paths in a caller's fixed buffer: a base is placed first, then the pieces are appended
 * one at a time, each step held to the same total size. Two of the functions also create
 * directories from whatever the buffer holds at that moment, so the order of appending and
 * creating matters.
 */
#include "ZRWDirPath.h"

#include "ZRWLib.h"
#include "ZRWString.h"

#include <cstdarg>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr mode_t kDirMode = 0755;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Whether the text's last character is a separator: a byte that is the trail
// of a multibyte character does not count.
bool endsWithSeparator(const char* text) {
  bool last = false;
  for (const char* p = text; *p != '\0';) {
    const int trail = ZRWLibMbTrail(p);
    // For the Shift-JIS pair 0x95 0x5C, a trail of 1 makes last false and skips both bytes, so the
    // 0x5C is not taken for a backslash.
    last = trail == 0 && isSeparator(*p);
    p += 1 + trail;
  }
  return last;
}

void appendInPlace(char* destination, std::size_t size, const char* part) {
  if (part == nullptr || part[0] == '\0') return;
  // "a" and "b" give "a/b", but separators are not merged: "a/" and "/b" give "a//b".
  if (destination[0] != '\0' && !endsWithSeparator(destination) && !isSeparator(part[0])) {
    ZRWStringCatN(destination, "/", size);
  }
  ZRWStringCatN(destination, part, size);
}

void assign(char* destination, std::size_t size, const char* base) {
  if (base == destination) {
    destination[size - 1] = '\0';
    return;
  }
  // base may lie inside destination: copy through a temporary.
  const std::string copy = base != nullptr ? base : "";
  ZRWStringCopyN(destination, copy.c_str(), size);
}

int makeDirectory(const char* path) { return ::mkdir(path, kDirMode) == 0 ? 0 : -1; }

}  // namespace

char* ZRWDirPathAppend(char* destination, std::size_t size, const char* base, const char* part) {
  if (destination == nullptr || size == 0) return destination;
  assign(destination, size, base);
  appendInPlace(destination, size, part);
  return destination;
}

char* ZRWDirPathJoin(char* destination, std::size_t size, const char* first, ...) {
  if (destination == nullptr || size == 0) return destination;
  assign(destination, size, first);
  va_list parts;
  va_start(parts, first);
  while (const char* part = va_arg(parts, const char*)) appendInPlace(destination, size, part);
  va_end(parts);
  return destination;
}

int ZRWDirPathMakeDir(const char* base, const char* part, char* destination, std::size_t size) {
  if (destination == nullptr || size == 0) return -1;
  ZRWDirPathAppend(destination, size, base, part);
  return makeDirectory(destination);
}

char* ZRWDirPathMakeJoin(char* destination, std::size_t size, const char* base, ...) {
  if (destination == nullptr || size == 0) return destination;
  // Only the pointers are kept, so no part may lie inside destination, which is overwritten before
  // the parts are read.
  std::vector<const char*> parts;
  va_list list;
  va_start(list, base);
  while (const char* part = va_arg(list, const char*)) parts.push_back(part);
  va_end(list);

  assign(destination, size, base);
  if (parts.empty()) return destination;
  if (destination[0] != '\0') makeDirectory(destination);
  // With base "/a" and parts "b" and "c.txt", "/a" and "/a/b" are created and "/a/b/c.txt" is only
  // written to the buffer.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    appendInPlace(destination, size, parts[i]);
    makeDirectory(destination);
  }
  appendInPlace(destination, size, parts.back());
  return destination;
}

int ZRWDirPathReserved() { return 0; }
