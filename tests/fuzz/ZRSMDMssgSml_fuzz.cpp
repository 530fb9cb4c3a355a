// The SML definition loader on any file, and every use of what it loaded.
//
// Input: one option byte (see MDFuzz.h), then the file.
#include "MDFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::loadAndUse("defs.sml", data, size);
}
