#include "LocalText.h"

#include "ZRWXCode.h"

#include <vector>

namespace {

// Bytes of the UTF-8 character that begins s[i]: its lead byte and the
// continuation bytes that follow (1 for a byte that cannot begin one).
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  const std::size_t want = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                           : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
  std::size_t n = 1;
  while (n < want && i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

// Converts with the library; the destination is sized for the worst growth.
bool toLocal(const std::string& utf8, std::string* out) {
  std::vector<char> buf(utf8.size() + 1);  // a CP932 character never needs more bytes than in UTF-8
  if (ZRWXCodeUtf8ToAnsi(utf8.c_str(), buf.data(), static_cast<int>(buf.size())) != 0) return false;
  *out = buf.data();
  return true;
}

}  // namespace

std::string LocalToUtf8(std::string_view local) {
  const std::string src(local.substr(0, local.find('\0')));
  std::vector<char> buf(src.size() * 3 + 1);  // U+30FB takes 3 bytes for one bad byte
  if (ZRWXCodeAnsiToUtf8(src.c_str(), buf.data(), static_cast<int>(buf.size())) != 0)
    return std::string();
  return std::string(buf.data());
}

int Utf8ToLocal(std::string_view utf8, std::string* local, int maxBytes, std::string* noForm) {
  const std::string src(utf8.substr(0, utf8.find('\0')));
  std::string converted;
  if (!toLocal(src, &converted)) return kLocalTextNoForm;
  // The library writes '?' for a character it cannot convert; CP932 never
  // has '?' as a trail byte, so more '?' out than in means a loss.
  const auto questionMarks = [](const std::string& s) {
    std::size_t n = 0;
    for (char c : s) n += c == '?';
    return n;
  };
  if (questionMarks(converted) != questionMarks(src)) {
    for (std::size_t i = 0; i < src.size();) {
      const std::size_t n = utf8Length(src, i);
      const std::string ch = src.substr(i, n);
      std::string one;
      if (ch != "?" && (!toLocal(ch, &one) || one == "?")) {
        if (noForm != nullptr) *noForm = ch;
        return kLocalTextNoForm;
      }
      i += n;
    }
    return kLocalTextNoForm;
  }
  if (maxBytes >= 0 && converted.size() > static_cast<std::size_t>(maxBytes))
    return kLocalTextTooLong;
  if (local != nullptr) *local = std::move(converted);
  return 0;
}
