// Byte order: conversions between the host's order and big-endian (wire)
// order, as the SECS header and the SECS-II item coding use on the wire.
//
// Single-value swaps return the reversed value. Array swaps reverse count
// consecutive elements in place; the array need not be aligned. In the
// names, "Long" is 32 bits and "LongDouble" the 8-byte double, whatever the
// compiler's long and long double are.
#pragma once

#include <cstdint>

// 1 when values must be reversed between host and wire order (a little-endian
// host), else 0. Callers test it before calling a swap.
int ZRWByteNeedSwap();

// Reverses the size bytes of one element in place. 0, or -22 for a null
// buffer or a negative size.
int ZRWByteReverse(void* buffer, int32_t size);
// ZRWByteReverse on each of count consecutive elements of size bytes.
int ZRWByteReverseArray(void* buffer, int32_t count, int32_t size);

uint16_t ZRWByteSwapU16(uint16_t value);
uint32_t ZRWByteSwapU32(uint32_t value);
uint64_t ZRWByteSwapU64(uint64_t value);
int16_t ZRWByteSwapI16(int16_t value);
int32_t ZRWByteSwapI32(int32_t value);
int32_t ZRWByteSwapLong(int32_t value);
int64_t ZRWByteSwapI64(int64_t value);
float ZRWByteSwapFloat(float value);
double ZRWByteSwapDouble(double value);
double ZRWByteSwapLongDouble(double value);

void ZRWByteSwapArrayU16(uint16_t* values, int32_t count);
void ZRWByteSwapArrayU32(uint32_t* values, int32_t count);
void ZRWByteSwapArrayU64(uint64_t* values, int32_t count);
void ZRWByteSwapArrayI16(int16_t* values, int32_t count);
void ZRWByteSwapArrayI32(int32_t* values, int32_t count);
void ZRWByteSwapArrayLong(int32_t* values, int32_t count);
void ZRWByteSwapArrayI64(int64_t* values, int32_t count);
void ZRWByteSwapArrayFloat(float* values, int32_t count);
void ZRWByteSwapArrayDouble(double* values, int32_t count);
void ZRWByteSwapArrayLongDouble(double* values, int32_t count);
