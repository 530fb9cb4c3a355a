// Shared pieces of the end-to-end and interoperability tests and of the
// round-trip benchmark: condition files, a free TCP port (FreePort.h), and one endpoint of
// the communication library (CommEndpoint.h).
// Free of GoogleTest so that the benchmark can use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FreePort.h"
#include "CommEndpoint.h"
#include "SocatPair.h"
#include "ZRSComm.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// SECSMODE bits used here.
constexpr uint32_t kModeHsms = 0x1;
constexpr uint32_t kModeSecsTcp = 0x2;
constexpr uint32_t kModeEquip = 0x10;
constexpr uint32_t kModeMaster = 0x20;
constexpr uint32_t kModeActive = 0x40;

// Writes a condition file with one section and returns its path.
inline std::string writeIni(const fs::path& dir, const std::string& name, const std::string& section,
                            const std::vector<std::string>& keys) {
  const fs::path path = dir / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "[" << section << "]\n";
  for (const auto& k : keys) out << k << "\n";
  return path.string();
}

// B[n] with the bytes i & 0xFF, encoded by hand (format byte, three length
// bytes for n above 65535) so that it does not depend on the codec under test.
inline std::vector<uint8_t> binaryBody(std::size_t n) {
  std::vector<uint8_t> body;
  if (n > 0xFFFF) {
    body = {0x23, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  } else if (n > 0xFF) {
    body = {0x22, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  } else {
    body = {0x21, static_cast<uint8_t>(n)};
  }
  for (std::size_t i = 0; i < n; ++i) body.push_back(static_cast<uint8_t>(i));
  return body;
}

inline uint32_t byteSum(const std::vector<uint8_t>& bytes) {
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  return sum;
}

}  // namespace e2e
