// The records that the queue tests and their second process exchange: record
// i has a length from a fixed cycle (cut to a slot's data area when the queue
// has no overflow) and bytes that depend on i and the position, so a record
// that arrives cut, shifted or from the wrong slot is seen.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

inline std::vector<uint8_t> zrqPatternRecord(int i, int32_t maxLength) {
  static constexpr int32_t kLengths[] = {1, 26, 31, 40, 100, 700, 2000};
  const int32_t length = std::min(kLengths[i % 7], maxLength);
  std::vector<uint8_t> record(static_cast<std::size_t>(length));
  for (int32_t j = 0; j < length; ++j) record[static_cast<std::size_t>(j)] = static_cast<uint8_t>(i * 31 + j * 7 + 1);
  return record;
}
