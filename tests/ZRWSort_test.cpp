/*
 * Checks a record sorter that orders fixed-size byte records by a list of key descriptors, each
 * giving a type code, a direction, an offset and a length. The compare-and-swap step is tested
 * first on single pairs, then the comb and shell sorts built for memory, file descriptors and
 * streams. All sort variants are wrapped to one call shape, SortCall, so the same random records
 * and the same std::sort reference judge each of them. File variants go through TempFile, which
 * writes the records out, lets the sort work in the file and reads them back. The last tests fix
 * the error codes.
 */
#include "ZRWSort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

// Two 16-byte records holding a smaller and a greater value of one key type
// at an odd offset (values are read unaligned).
struct TypeCase {
  const char* label;
  int32_t type;
  int32_t length;
  // Writes the smaller or the greater value at p; it must not assume that p is aligned for the
  // type.
  std::function<void(unsigned char*, bool greater)> write;
};

// Makes a writer for one type. It copies the bytes with memcpy, since p sits at an odd offset. For
// the pointer types the pointer itself is stored in the record, so the text or bytes it points to
// must outlive the record.
template <typename T>
std::function<void(unsigned char*, bool)> value(T small, T great) {
  return [=](unsigned char* p, bool greater) {
    const T v = greater ? great : small;
    std::memcpy(p, &v, sizeof v);
  };
}

// An eight-byte value at offset 3 takes bytes 3 to 10, which fits the 16-byte record and leaves
// byte 0 free as a tag.
constexpr int32_t kOffset = 3;
constexpr int32_t kRecord = 16;
const char* const kLowText = "abc";
const char* const kHighText = "abd";
// The last bytes are 0x7F and 0x80: read as signed chars they would be 127 and -128 and compare
// the wrong way round.
const unsigned char kLowBytes[] = {1, 2, 0x7F};
const unsigned char kHighBytes[] = {1, 2, 0x80};

TEST(ZRWSortCompareSwap, EveryKeyTypeBothOrders) {
  // Values are picked so that a wrong signedness reverses the order: 0xFFFF read as int16 is -1,
  // below 1, and int8 -2 read unsigned is 254, above 1. The length is nonzero just for the two
  // byte-string types, whose size the type code does not give.
  const TypeCase cases[] = {
      {"bytes, unsigned", 0, 2, [](unsigned char* p, bool g) { p[0] = 1; p[1] = g ? 0x90 : 0x10; }},
      {"int16", 1, 0, value<int16_t>(-1, 1)},
      {"uint16", -1, 0, value<uint16_t>(1, 0xFFFF)},
      {"int32", 2, 0, value<int32_t>(-70000, 70000)},
      {"uint32", -2, 0, value<uint32_t>(1, 0x80000000u)},
      {"int8", 5, 0, value<int8_t>(-2, 1)},
      {"uint8", -5, 0, value<uint8_t>(1, 0xFE)},
      {"int64", 6, 0, value<int64_t>(-(int64_t{1} << 40), 5)},
      {"uint64", -6, 0, value<uint64_t>(5, ~uint64_t{0})},
      {"float", 3, 0, value<float>(-1.5f, 0.25f)},
      {"double 4", 4, 0, value<double>(-1e300, 1e-300)},
      {"double 7", 7, 0, value<double>(1.0, 2.0)},
      {"double -7", -7, 0, value<double>(1.0, 2.0)},
      {"string", 9, 0, value<const char*>(kLowText, kHighText)},
      {"bytes by pointer", -9, 3,
       value<const unsigned char*>(kLowBytes, kHighBytes)},
  };
  for (const TypeCase& c : cases) {
    // With order 1 a receives the greater value, with -1 the smaller one, so the pair always
    // starts out of order and must be swapped.
    for (const int32_t order : {1, -1}) {
      unsigned char a[kRecord] = {};
      unsigned char b[kRecord] = {};
      unsigned char work[kRecord];
      // Out of order for this direction: the greater first when ascending.
      c.write(a + kOffset, order > 0);
      c.write(b + kOffset, order < 0);
      // Tags outside the key show that the whole record moves, not just the key bytes.
      a[0] = 'a';
      b[0] = 'b';
      const ZRWSortKey key{c.type, order, kOffset, c.length};
      EXPECT_EQ(ZRWSortCompareSwap(a, b, work, kRecord, &key, 1), 1) << c.label << " " << order;
      EXPECT_EQ(a[0], 'b') << c.label;
      // The second call sees the pair in order and must report 0; a comparison that swapped every
      // time would pass the first check alone.
      EXPECT_EQ(ZRWSortCompareSwap(a, b, work, kRecord, &key, 1), 0) << c.label << " " << order;
    }
  }
}

TEST(ZRWSortCompareSwap, KeysInOrderEqualAndIgnored) {
  // Two int32 fields at offsets 0 and 4 make a record of 8 bytes, which the key offsets below rely
  // on.
  struct Rec {
    int32_t first;
    int32_t second;
  };
  struct Case {
    const char* label;
    Rec a, b;
    std::vector<ZRWSortKey> keys;
    int want;
  };
  const ZRWSortKey k1{2, 1, 0, 0};
  const ZRWSortKey k2{2, 1, 4, 0};
  // In the skipped case the key starts at 6 and needs 4 bytes, so it would end at 10 in a record
  // of 8. The single-pair function passes over such a key, whereas the sorts refuse it with -22,
  // as BadArguments shows.
  const Case cases[] = {
      {"first key decides", {2, 0}, {1, 9}, {k1, k2}, 1},
      {"second decides on a tie", {1, 9}, {1, 0}, {k1, k2}, 1},
      {"second descending", {1, 0}, {1, 9}, {k1, {2, -1, 4, 0}}, 1},
      {"equal on every key", {1, 2}, {1, 2}, {k1, k2}, 0},
      {"order 0 is ignored", {2, 0}, {1, 0}, {{2, 0, 0, 0}}, 0},
      {"unknown type is ignored", {2, 0}, {1, 0}, {{42, 1, 0, 0}, k2}, 0},
      {"key outside the record is skipped", {2, 0}, {1, 0}, {{2, 1, 6, 0}}, 0},
      {"no keys", {2, 0}, {1, 0}, {}, 0},
  };
  for (const Case& c : cases) {
    Rec a = c.a;
    Rec b = c.b;
    // Scratch room for one record during a swap; it needs no starting value.
    Rec work;
    EXPECT_EQ(ZRWSortCompareSwap(&a, &b, &work, sizeof(Rec), c.keys.data(),
                                 static_cast<int32_t>(c.keys.size())),
              c.want)
        << c.label;
  }
}

// The record the definition loader sorts: a 32-byte name, then the form and
// the minimum and maximum counts, compared unsigned.
struct ItemDef {
  // The fields add up to 32 + 3 * 4 = 44 bytes with no padding, so whole records can be compared
  // with memcmp and the key offsets 32, 36 and 40 match the fields.
  char name[32];
  uint32_t form;
  uint32_t min;
  uint32_t max;
};
const ZRWSortKey kItemKeys[] = {
    {0, 1, 0, 32}, {-2, 1, 32, 0}, {-2, 1, 36, 0}, {-2, 1, 40, 0}};

// The reference order, written independently of the sorter but equal to kItemKeys: all 32 name
// bytes as unsigned, then the three counts in turn.
bool itemLess(const ItemDef& a, const ItemDef& b) {
  const int c = std::memcmp(a.name, b.name, 32);
  if (c != 0) return c < 0;
  return std::tie(a.form, a.min, a.max) < std::tie(b.form, b.min, b.max);
}
bool itemSame(const ItemDef& a, const ItemDef& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<ItemDef> randomItems(size_t n, unsigned seed) {
  // A fixed seed gives the same records on each run, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::vector<ItemDef> items(n);
  for (ItemDef& it : items) {
    std::memset(&it, 0, sizeof it);
    // Few distinct names, so the later keys decide often; high bits set to
    // catch signed comparisons.
    std::snprintf(it.name, sizeof it.name, "ITEM%c", static_cast<char>('A' + rng() % 4));
    // Byte 20 lies behind the terminator of a name such as "ITEMA". A comparison that stopped at
    // the terminator would miss it and treat different names as equal.
    it.name[20] = static_cast<char>(0x80 + rng() % 2);
    it.form = rng() % 3 == 0 ? 0x80000000u + rng() % 3 : rng() % 3;
    it.min = rng() % 3;
    it.max = rng();
  }
  return items;
}

// A temporary file holding the records; removed with the object.
class TempFile {
 public:
  TempFile() {
    // mkstemp replaces the six X characters in place, which is why the path has to be a writable
    // string.
    std::string path = (std::filesystem::temp_directory_path() / "zrwsort.XXXXXX").string();
    fd_ = mkstemp(path.data());
    // The name is removed at once while the descriptor keeps the file alive, so nothing is left
    // behind even if the test crashes.
    if (fd_ >= 0) unlink(path.c_str());
  }
  ~TempFile() {
    // fclose also closes the descriptor under the stream, so just one of the two may be closed;
    // closing both could hit a descriptor reused elsewhere.
    if (stream_ != nullptr) std::fclose(stream_);
    else if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  std::FILE* stream() {
    // The stream is made on first use and shares fd_. From then on it owns the descriptor.
    if (stream_ == nullptr) stream_ = fdopen(fd_, "r+b");
    return stream_;
  }
  // Returns void because the ASSERT macros need that. pwrite works at offset 0 without moving the
  // file position that the sort will see.
  void put(const void* data, size_t size) {
    ASSERT_EQ(pwrite(fd_, data, size, 0), static_cast<ssize_t>(size));
  }
  void get(void* data, size_t size) {
    // Reads through the descriptor, past any stream buffer, so a stream sort has to flush its
    // writes before it returns or old records come back here.
    ASSERT_EQ(pread(fd_, data, size, 0), static_cast<ssize_t>(size));
  }

 private:
  int fd_ = -1;
  std::FILE* stream_ = nullptr;
};

// Every sort, called as "sort count records from first" on a vector.
using SortCall = std::function<int(std::vector<ItemDef>&, int32_t first, int32_t count)>;

// Turns a sort that works on a TempFile into a SortCall: each call gets a fresh file, and the
// vector ends up holding whatever the file holds, even when the sort reports an error.
template <typename FileSort>
SortCall inFile(FileSort sort) {
  return [sort](std::vector<ItemDef>& items, int32_t first, int32_t count) {
    TempFile file;
    const size_t bytes = items.size() * sizeof(ItemDef);
    file.put(items.data(), bytes);
    const int r = sort(file, first, count);
    file.get(items.data(), bytes);
    return r;
  };
}

struct Variant {
  const char* label;
  SortCall call;
};

std::vector<Variant> allVariants() {
  constexpr int32_t kSize = sizeof(ItemDef);
  return {
      {"comb", [](std::vector<ItemDef>& v, int32_t f, int32_t n) {
         return ZRWSortComb(v.data(), kSize, kItemKeys, 4, f, n);
       }},
      {"comb range", [](std::vector<ItemDef>& v, int32_t f, int32_t n) {
         // The range forms take the first and last record counted from 1, both included. First 5
         // and count 30 become 6 and 35, which are the indices 5 to 34; count 0 gives a last below
         // the first, an empty range.
         return ZRWSortCombRange(v.data(), 0, kSize, kItemKeys, 4, f + 1, f + n);
       }},
      {"shell", [](std::vector<ItemDef>& v, int32_t f, int32_t n) {
         return ZRWSortShell(v.data(), kSize, kItemKeys, 4, f, n);
       }},
      {"comb fd", inFile([](TempFile& t, int32_t f, int32_t n) {
         return ZRWSortCombFd(t.fd(), kSize, kItemKeys, 4, f, n);
       })},
      {"comb fd range", inFile([](TempFile& t, int32_t f, int32_t n) {
         return ZRWSortCombFdRange(t.fd(), 0, kSize, kItemKeys, 4, f + 1, f + n);
       })},
      {"comb stream", inFile([](TempFile& t, int32_t f, int32_t n) {
         return ZRWSortCombFile(t.stream(), kSize, kItemKeys, 4, f, n);
       })},
      {"shell fd", inFile([](TempFile& t, int32_t f, int32_t n) {
         return ZRWSortShellFd(t.fd(), kSize, kItemKeys, 4, f, n);
       })},
      {"shell stream", inFile([](TempFile& t, int32_t f, int32_t n) {
         return ZRWSortShellFile(t.stream(), kSize, kItemKeys, 4, f, n);
       })},
  };
}

TEST(ZRWSort, EveryVariantSortsItsRangeOnly) {
  struct Range {
    size_t total;
    int32_t first;
    int32_t count;
  };
  // Sizes around the gaps 9, 10 and 11 that the comb sort treats apart.
  const Range ranges[] = {{0, 0, 0},   {1, 0, 1},   {2, 0, 2},   {12, 0, 12}, {14, 0, 14},
                          {15, 0, 15}, {40, 5, 30}, {300, 17, 250}};
  for (const Variant& variant : allVariants()) {
    // Restarted for each variant, so every variant sorts the same eight sets of records.
    unsigned seed = 1;
    for (const Range& r : ranges) {
      std::vector<ItemDef> items = randomItems(r.total, seed++);
      const std::vector<ItemDef> before = items;
      ASSERT_EQ(variant.call(items, r.first, r.count), 0) << variant.label << " " << r.total;
      std::vector<ItemDef> want = before;
      // Only the slice is sorted in the reference. For total 40, first 5, count 30 that is indices
      // 5 to 34, while 0 to 4 and 35 to 39 must keep their bytes.
      std::sort(want.begin() + r.first, want.begin() + r.first + r.count, itemLess);
      for (size_t i = 0; i < items.size(); ++i) {
        const bool inside = i >= static_cast<size_t>(r.first) &&
                            i < static_cast<size_t>(r.first) + static_cast<size_t>(r.count);
        if (inside) {
          // Records equal on every key may come in either order: compare keys.
          EXPECT_FALSE(itemLess(items[i], want[i]) || itemLess(want[i], items[i]))
              << variant.label << " total " << r.total << " at " << i;
        } else {
          EXPECT_TRUE(itemSame(items[i], before[i])) << variant.label << " touched " << i;
        }
      }
      // Nothing lost or duplicated.
      std::vector<ItemDef> a = items;
      // Sorting both sides by raw bytes removes the order, so equality means that the same records
      // are present the same number of times.
      std::vector<ItemDef> b = before;
      auto byBytes = [](const ItemDef& x, const ItemDef& y) {
        return std::memcmp(&x, &y, sizeof x) < 0;
      };
      std::sort(a.begin(), a.end(), byBytes);
      std::sort(b.begin(), b.end(), byBytes);
      EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), itemSame)) << variant.label;
    }
  }
}

TEST(ZRWSort, DescendingKeyPutsGreaterFirstAndOrderZeroKeepsAll) {
  // With all values different there is exactly one right result, so the whole vector can be
  // compared.
  std::vector<int64_t> values = {5, -3, 99, 0, 7, -100, 42};
  const ZRWSortKey down{6, -1, 0, 0};
  ASSERT_EQ(ZRWSortComb(values.data(), 8, &down, 1, 0, 7), 0);
  EXPECT_EQ(values, (std::vector<int64_t>{99, 42, 7, 5, 0, -3, -100}));
  const std::vector<int64_t> before = values;
  // With its only key switched off, no pair is out of order, so neither sort may move anything.
  const ZRWSortKey off{6, 0, 0, 0};
  EXPECT_EQ(ZRWSortShell(values.data(), 8, &off, 1, 0, 7), 0);
  EXPECT_EQ(ZRWSortComb(values.data(), 8, &off, 1, 0, 7), 0);
  EXPECT_EQ(values, before);
}

TEST(ZRWSort, BadArguments) {
  ItemDef items[4] = {};
  // Offset 44 is just past the 44-byte record. The byte key below it starts inside but would end
  // at 20 + 40 = 60.
  const ZRWSortKey outside{-2, 1, 44, 0};
  const ZRWSortKey longBytes{0, 1, 20, 40};
  constexpr int32_t kSize = sizeof(ItemDef);
  EXPECT_EQ(ZRWSortComb(items, kSize, &outside, 1, 0, 4), -22);
  EXPECT_EQ(ZRWSortShell(items, kSize, &longBytes, 1, 0, 4), -22);
  EXPECT_EQ(ZRWSortComb(items, kSize, kItemKeys, 4, -1, 4), -22);
  EXPECT_EQ(ZRWSortComb(items, 0, kItemKeys, 0, 0, 4), -22);
  EXPECT_EQ(ZRWSortComb(items, kSize, nullptr, 2, 0, 4), -22);
  EXPECT_EQ(ZRWSortComb(nullptr, kSize, kItemKeys, 4, 0, 4), -22);
  // First plus count would pass INT32_MAX, so the range has to be checked without overflowing.
  EXPECT_EQ(ZRWSortComb(items, kSize, kItemKeys, 4, INT32_MAX - 1, 4), -22);
  // Positions count from 1 in this form, so a first record of 0 is refused.
  EXPECT_EQ(ZRWSortCombRange(items, 0, kSize, kItemKeys, 4, 0, 4), -22);
  EXPECT_EQ(ZRWSortComb(items, kSize, kItemKeys, 4, 0, -5), 0);  // nothing to sort
  EXPECT_EQ(ZRWSortCombFile(nullptr, kSize, kItemKeys, 4, 0, 4), -22);
}

TEST(ZRWSort, FileErrorsAreReported) {
  std::vector<ItemDef> items = randomItems(3, 7);
  TempFile file;
  file.put(items.data(), items.size() * sizeof(ItemDef));
  constexpr int32_t kSize = sizeof(ItemDef);
  // Records beyond the end of the file: a failed read, not a sort of garbage.
  EXPECT_EQ(ZRWSortCombFd(file.fd(), kSize, kItemKeys, 4, 0, 5), -5);
  EXPECT_EQ(ZRWSortShellFile(file.stream(), kSize, kItemKeys, 4, 2, 3), -5);
  struct stat st {};
  ASSERT_EQ(fstat(file.fd(), &st), 0);
  // The size is still 3 * 44 = 132 bytes, so neither failed sort wrote a record past the end.
  EXPECT_EQ(st.st_size, static_cast<off_t>(3 * sizeof(ItemDef))) << "the file did not grow";
  EXPECT_EQ(ZRWSortCombFd(-1, kSize, kItemKeys, 4, 0, 3), -9);
}

}  // namespace
