#include "ZRWPattern.h"

#include "ZRWLib.h"

#include <cstddef>
#include <cstring>

namespace {

// Byte length of the character that begins at p (0 at the terminator).
std::size_t charLength(const char* p) {
  if (*p == '\0') return 0;
  return 1 + static_cast<std::size_t>(ZRWLibMbTrail(p));
}

}  // namespace

int ZRWPatternMatch(const char* pattern, const char* name) {
  if (pattern == nullptr || name == nullptr) return 0;

  const char* p = pattern;
  const char* n = name;
  // The most recent '*': where the pattern goes on after it, and the name
  // position it is currently assumed to stretch to. Only this one star is
  // ever retried; an earlier star can never do better than a later one, which
  // keeps the walk free of exponential backtracking.
  const char* starPattern = nullptr;
  const char* starName = nullptr;

  while (*n != '\0') {
    if (*p == '*') {
      while (*p == '*') ++p;
      starPattern = p;
      starName = n;
      continue;
    }
    if (*p == '?') {
      ++p;
      n += charLength(n);
      continue;
    }
    if (*p != '\0') {
      // One ordinary character of the pattern, escaped or not. A backslash
      // at the very end of the pattern stands for itself.
      const char* literal = p;
      if (*p == '\\' && p[1] != '\0') literal = p + 1;
      const std::size_t want = charLength(literal);
      if (charLength(n) == want && std::memcmp(literal, n, want) == 0) {
        p = literal + want;
        n += want;
        continue;
      }
    }
    if (starPattern == nullptr) return 0;
    // Let the last star take one more character of the name and retry.
    starName += charLength(starName);
    p = starPattern;
    n = starName;
  }
  while (*p == '*') ++p;
  return *p == '\0' ? 1 : 0;
}
