// Dump lines of arbitrary data in every mode: no read past the data, no write
// past the line buffer, and every call moves forward.
#include "ZRWLib.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 4) return 0;
  const int32_t flags = static_cast<int32_t>((input[0] << 12) | ((input[1] & 0x3) << 16));
  const int code = input[2] % 3;
  const std::size_t lineSize = 1 + input[3] % kZRWDumpLineSize;
  ZRWLibSetLocalCode(code);
  // Exact-size copies, so that the sanitizer sees any stray access.
  std::vector<uint8_t> data(input + 4, input + size);
  std::vector<char> line(lineSize);
  int32_t position = 0;
  int32_t carry = 0;
  const auto length = static_cast<int32_t>(data.size());
  while (position < length) {
    const int32_t before = position;
    const int r = ZRWLibDumpLine(flags, "FUZZ", data.data(), length, &position, &carry, line.data(), lineSize);
    if (r != 0 && r != 1) std::abort();
    if (std::memchr(line.data(), '\0', lineSize) == nullptr) std::abort();
    if (position <= before || position > length || carry < 0) std::abort();
  }
  ZRWLibSetLocalCode(kZRWCodeShiftJis);
  return 0;
}
