/*
 * Reverses the byte order of single values, typed arrays and raw elements whose size is known only
 * at run time. The typed functions are thin wrappers over two templates, one returning a reversed
 * copy and one working in place, while the untyped pair takes the element size as an argument.
 * None of them looks at the host's order, so a caller that skips the ZRWByteNeedSwap test gets
 * reversed data on a big-endian host too. Applying the same swap twice restores the input.
 */
#include "ZRWByte.h"

#include <algorithm>
#include <array>
#include <bit>

namespace {

// Works on the object's bytes, not its numeric value, so one body serves integers and floating
// point: 0x1234 becomes 0x3412.
template <typename T>
T reversed(T value) {
  auto bytes = std::bit_cast<std::array<unsigned char, sizeof(T)>>(value);
  std::reverse(bytes.begin(), bytes.end());
  return std::bit_cast<T>(bytes);
}

// Arrays handed in by callers may sit at any offset of a wire buffer, so the
// elements are reversed byte by byte, never read through the typed pointer.
template <typename T>
void reverseEach(T* values, int32_t count) {
  // The array swaps return void, so a null array or a count of zero or less is silently a no-op.
  if (values == nullptr || count <= 0) return;
  auto* bytes = reinterpret_cast<unsigned char*>(values);
  for (int32_t i = 0; i < count; ++i) {
    unsigned char* element = bytes + static_cast<std::size_t>(i) * sizeof(T);
    std::reverse(element, element + sizeof(T));
  }
}

}  // namespace

int ZRWByteNeedSwap() { return std::endian::native == std::endian::little ? 1 : 0; }

int ZRWByteReverse(void* buffer, int32_t size) {
  // Null with size 0 passes as an empty range.
  if (size < 0 || (buffer == nullptr && size > 0)) return -22;
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::reverse(bytes, bytes + size);
  return 0;
}

int ZRWByteReverseArray(void* buffer, int32_t count, int32_t size) {
  if (count < 0 || size < 0 || (buffer == nullptr && count > 0 && size > 0)) return -22;
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (int32_t i = 0; i < count; ++i) {
    // Both factors are widened before multiplying: element 50000 of size 50000 starts at
    // 2500000000, beyond int32_t. The result can be ignored because the check above already
    // excludes its failure cases.
    ZRWByteReverse(bytes + static_cast<std::size_t>(i) * static_cast<std::size_t>(size), size);
  }
  return 0;
}

uint16_t ZRWByteSwapU16(uint16_t value) { return reversed(value); }
uint32_t ZRWByteSwapU32(uint32_t value) { return reversed(value); }
uint64_t ZRWByteSwapU64(uint64_t value) { return reversed(value); }
int16_t ZRWByteSwapI16(int16_t value) { return reversed(value); }
int32_t ZRWByteSwapI32(int32_t value) { return reversed(value); }
int32_t ZRWByteSwapLong(int32_t value) { return reversed(value); }
int64_t ZRWByteSwapI64(int64_t value) { return reversed(value); }
float ZRWByteSwapFloat(float value) { return reversed(value); }
double ZRWByteSwapDouble(double value) { return reversed(value); }
double ZRWByteSwapLongDouble(double value) { return reversed(value); }

void ZRWByteSwapArrayU16(uint16_t* values, int32_t count) { reverseEach(values, count); }
void ZRWByteSwapArrayU32(uint32_t* values, int32_t count) { reverseEach(values, count); }
void ZRWByteSwapArrayU64(uint64_t* values, int32_t count) { reverseEach(values, count); }
void ZRWByteSwapArrayI16(int16_t* values, int32_t count) { reverseEach(values, count); }
void ZRWByteSwapArrayI32(int32_t* values, int32_t count) { reverseEach(values, count); }
void ZRWByteSwapArrayLong(int32_t* values, int32_t count) { reverseEach(values, count); }
void ZRWByteSwapArrayI64(int64_t* values, int32_t count) { reverseEach(values, count); }
void ZRWByteSwapArrayFloat(float* values, int32_t count) { reverseEach(values, count); }
void ZRWByteSwapArrayDouble(double* values, int32_t count) { reverseEach(values, count); }
void ZRWByteSwapArrayLongDouble(double* values, int32_t count) { reverseEach(values, count); }
