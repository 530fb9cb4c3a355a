// Appending numbers and padded texts to a bounded, NUL-terminated buffer
// without a trip through printf. Each call gives exactly what the printf
// conversion named beside it gives, cut like snprintf where the buffer ends:
// the trace composes several lines per message with these, and the printf
// machinery cost more than the rest of the line.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

class ZRWTextOut {
 public:
  // capacity counts the terminating NUL; length is what the buffer already
  // holds (kept below capacity).
  ZRWTextOut(char* buffer, std::size_t capacity, std::size_t length = 0)
      : buf_(buffer), cap_(capacity), len_(capacity > 0 ? std::min(length, capacity - 1) : 0) {
    if (cap_ > 0) buf_[len_] = '\0';
  }

  // "%s" of a text, or "%.*s" of its first bytes.
  ZRWTextOut& Put(std::string_view text) {
    const std::size_t n = std::min(text.size(), Room());
    if (n > 0) std::memcpy(buf_ + len_, text.data(), n);
    len_ += n;
    Terminate();
    return *this;
  }

  // "%c".
  ZRWTextOut& Char(char c) {
    if (Room() > 0) buf_[len_++] = c;
    Terminate();
    return *this;
  }

  // count copies of c.
  ZRWTextOut& Fill(char c, std::size_t count) {
    const std::size_t n = std::min(count, Room());
    if (n > 0) std::memset(buf_ + len_, c, n);
    len_ += n;
    Terminate();
    return *this;
  }

  // "%*d" (zero: "%0*d"; left: "%-*d"). width 0 is plain "%d".
  ZRWTextOut& Dec(int64_t value, int width = 0, bool zero = false, bool left = false) {
    char digits[24];
    const bool negative = value < 0;
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // Two digits a step: a long traced list formats a number per line.
    const std::size_t n = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
    return Number(digits, n, negative, width, zero && !left, left);
  }

  // "%0*x" (lower-case hexadecimal, zero-padded to width; width 0: "%x").
  ZRWTextOut& Hex(uint64_t value, int width = 0) {
    char digits[16];
    std::size_t n = 0;
    do {
      digits[sizeof digits - 1 - n++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    return Number(digits + sizeof digits - n, n, false, width, true, false);
  }

  // "%*.*s" of a text (left: "%-*.*s"; precision below 0: no precision). A
  // null text is "(null)", as printf shows it.
  ZRWTextOut& Str(const char* text, int width = 0, bool left = false, int precision = -1) {
    if (text == nullptr) text = "(null)";
    const std::size_t n = precision < 0 ? std::strlen(text) : ::strnlen(text, static_cast<std::size_t>(precision));
    const std::size_t pad = width > 0 && static_cast<std::size_t>(width) > n ? static_cast<std::size_t>(width) - n : 0;
    if (!left) Fill(' ', pad);
    Put(std::string_view(text, n));
    if (left) Fill(' ', pad);
    return *this;
  }

  std::size_t Length() const { return len_; }

 private:
  std::size_t Room() const { return cap_ > 0 ? cap_ - 1 - len_ : 0; }
  void Terminate() {
    if (cap_ > 0) buf_[len_] = '\0';
  }
  ZRWTextOut& Number(const char* digits, std::size_t n, bool negative, int width, bool zero, bool left) {
    const std::size_t used = n + (negative ? 1 : 0);
    const std::size_t pad = width > 0 && static_cast<std::size_t>(width) > used ? static_cast<std::size_t>(width) - used : 0;
    if (!left && !zero) Fill(' ', pad);
    if (negative) Char('-');
    if (!left && zero) Fill('0', pad);
    Put(std::string_view(digits, n));
    if (left) Fill(' ', pad);
    return *this;
  }

  char* buf_;
  std::size_t cap_;
  std::size_t len_;
};
