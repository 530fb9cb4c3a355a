#include "ZRWLib.h"

#include <atomic>

namespace {
std::atomic<int> g_multiThread{1};
std::atomic<int> g_localCode{kZRWCodeShiftJis};

bool isSjisLead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
bool isSjisTrail(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }
bool isUtf8Cont(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

int ZRWLibMultiThread(int value) {
  if (value == 0 || value == 1) g_multiThread.store(value);
  return g_multiThread.load();
}

void ZRWLibSetLocalCode(int value) { g_localCode.store(value); }
int ZRWLibLocalCode() { return g_localCode.load(); }

int ZRWLibMbTrail(const char* p) {
  if (p == nullptr) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const unsigned char c = s[0];
  if (c < 0x80) return 0;
  switch (g_localCode.load()) {
    case kZRWCodeEuc:
      // SS2 (half-width kana) and the two-byte range take one trail byte.
      if ((c >= 0xA0 || c == 0x8E) && s[1] >= 0xA0) return 1;
      return 0;
    case kZRWCodeUtf8: {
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
        return n;
      }
      // A stray byte: swallow the continuation bytes that follow it.
      while (isUtf8Cont(s[n + 1])) ++n;
      return n;
    }
    default:
      return (isSjisLead(c) && isSjisTrail(s[1])) ? 1 : 0;
  }
}
