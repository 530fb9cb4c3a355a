// Matching and the automatic reply on loaded tables: any received header and
// body against the sample definitions and the test fixture that uses every
// format.
//
// Input: one option byte (see MDFuzz.h; bits 0-1 the reply buffer, bits 5-6
// the side, bit 7 the table lock, bits 2-4 which table), one mode byte
// (bits 4-5 the direction filter), the 10-byte header in host order, then
// the body.
#include "MDFuzz.h"

#include <array>
#include <string>

namespace {

constexpr const char* kTables[] = {
    "samples/equip.sml", "samples/host.sml", "samples/equip.csv", "samples/host.csv",
    "tests/data/defs/all_forms.sml", "tests/data/defs/all_forms.csv"};
constexpr int kTableCount = sizeof kTables / sizeof kTables[0];

// The tables, one per file and per (side, lock) choice, loaded on first use.
MDTable* tableFor(int file, uint8_t opt) {
  static std::array<MDTable*, kTableCount * 8> tables{};
  const int variant = (opt >> 5) & 7;
  MDTable*& table = tables[static_cast<size_t>(file * 8 + variant)];
  if (table == nullptr) {
    auto* acb = new ControlBlock;
    fuzz::setupBlock(acb, static_cast<uint8_t>(opt & 0xE0));
    table = new MDTable{};
    const std::string path = std::string(PELMORA_SOURCE_DIR) + "/" + kTables[file];
    fuzz::check(ZRSMDMssgOpen(table, fuzz::tableFlags(opt), acb, path.c_str()) == 0);
  }
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12 || size > (1u << 20)) return 0;
  fuzz::Reader in(data, size);
  const uint8_t opt = in.byte();
  const uint8_t mode = in.byte();
  SecsHeader header{};
  std::memcpy(&header, in.data(), sizeof header);
  const size_t bodySize = size - 12;
  // The body alone, in a heap block of exactly its size.
  std::unique_ptr<uint8_t[]> body(new uint8_t[bodySize + (bodySize == 0 ? 1 : 0)]);
  if (bodySize > 0) std::memcpy(body.get(), data + 12, bodySize);

  MDTable* table = tableFor(((opt >> 2) & 7) % kTableCount, opt);
  const uint32_t direction = static_cast<uint32_t>((mode >> 4) & 3) << 12;
  fuzz::matchBody(table, direction, header, body.get(), static_cast<int32_t>(bodySize),
                  fuzz::bufferSize(opt));
  return 0;
}
