// Bytes as a test shows and writes them: "01 02 B1", upper-case hex with a
// space between. Free of GoogleTest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace pelmora_test {

inline std::string hexText(const uint8_t* p, std::size_t n) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", p[i]);
    s += b;
  }
  return s;
}
inline std::string hexText(const std::vector<uint8_t>& b) { return hexText(b.data(), b.size()); }
inline std::string hexText(const std::string& s) {
  return hexText(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The bytes of hex numbers parted by white space ("1 2 b1").
inline std::vector<uint8_t> hexBytes(const std::string& text) {
  std::vector<uint8_t> out;
  std::istringstream in(text);
  unsigned v = 0;
  while (in >> std::hex >> v) out.push_back(static_cast<uint8_t>(v));
  return out;
}

}  // namespace pelmora_test
