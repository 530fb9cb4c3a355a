// The CSV definition loader on any file, and every use of what it loaded.
//
// Input: one option byte (see MDFuzz.h), then the file.
#include "MDFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 18)) return 0;
  const uint8_t opt = data[0];
  const std::string path = fuzz::writeFile("defs.csv", data + 1, size - 1);
  static auto* acb = new ControlBlock;
  static auto* table = new MDTable;
  fuzz::setupBlock(acb, opt);
  std::memset(table, 0, sizeof *table);
  const int32_t rc = ZRSMDMssgOpen(table, fuzz::tableFlags(opt), acb, path.c_str());
  if (rc != 0) {
    fuzz::check(ZRSMDMssgCheckTag(table) != 0);
    return 0;
  }
  fuzz::useTable(table, opt);
  ZRSMDMssgClose(table, 0);
  return 0;
}
