// Sorting arrays of fixed-size records by typed keys, in memory or in a file.
#pragma once

#include <cstdint>
#include <cstdio>

// One sort key. Keys are applied in array order; the first key on which two
// records differ decides.
struct ZRWSortKey {
  int32_t type;    // kind of value, below
  int32_t order;   // above 0 ascending, below 0 descending, 0 key ignored
  int32_t offset;  // byte offset of the value in the record
  int32_t length;  // byte count, for types 0 and -9
};

// Key types.
constexpr int32_t kZRWSortBytes = 0;        // length bytes, compared as unsigned bytes
constexpr int32_t kZRWSortInt16 = 1;        // -1 unsigned
constexpr int32_t kZRWSortInt32 = 2;        // -2 unsigned
constexpr int32_t kZRWSortFloat = 3;
constexpr int32_t kZRWSortDouble = 4;       // 7 and -7 too
constexpr int32_t kZRWSortInt8 = 5;         // -5 unsigned
constexpr int32_t kZRWSortInt64 = 6;        // -6 unsigned
constexpr int32_t kZRWSortString = 9;       // pointer to a NUL-terminated string
constexpr int32_t kZRWSortBytePointer = -9; // pointer to length bytes

// Every sort returns 0, -12 when its work buffer cannot be allocated, or -22
// for bad arguments: a negative first index (below 1 for the range forms), a
// record size below 1, a range beyond 32-bit indexes, or a key whose value
// lies outside the record. A count below 2 (an empty range) sorts nothing.
// Key types not listed above (and -3, -4) are ignored. The file forms keep
// record i at byte i * record size from the start of the file, hold only
// three records in memory, and return the negated error of a failed seek,
// read or write; a record that ends beyond the end of the file gives -5.

// Comb sort of count records from the 0-based first index.
int ZRWSortComb(void* records, int32_t recordSize, const ZRWSortKey* keys, int32_t keyCount,
                int32_t first, int32_t count);
// ZRWSortComb over the 1-based inclusive range first to last.
int ZRWSortCombRange(void* records, int32_t ignored, int32_t recordSize, const ZRWSortKey* keys,
                     int32_t keyCount, int32_t first, int32_t last);
int ZRWSortCombFd(int fd, int32_t recordSize, const ZRWSortKey* keys, int32_t keyCount,
                  int32_t first, int32_t count);
int ZRWSortCombFile(std::FILE* stream, int32_t recordSize, const ZRWSortKey* keys,
                    int32_t keyCount, int32_t first, int32_t count);
int ZRWSortCombFdRange(int fd, int32_t ignored, int32_t recordSize, const ZRWSortKey* keys,
                       int32_t keyCount, int32_t first, int32_t last);

// Shell sort, in memory and in a file.
int ZRWSortShell(void* records, int32_t recordSize, const ZRWSortKey* keys, int32_t keyCount,
                 int32_t first, int32_t count);
int ZRWSortShellFd(int fd, int32_t recordSize, const ZRWSortKey* keys, int32_t keyCount,
                   int32_t first, int32_t count);
int ZRWSortShellFile(std::FILE* stream, int32_t recordSize, const ZRWSortKey* keys,
                     int32_t keyCount, int32_t first, int32_t count);

// Swaps records a and b through work (one record) when they are out of order
// by the keys; 1 when swapped, else 0. Keys whose value lies outside the
// record are skipped.
int ZRWSortCompareSwap(void* a, void* b, void* work, int32_t recordSize, const ZRWSortKey* keys,
                       int32_t keyCount);
