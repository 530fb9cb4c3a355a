// The condition-file reader on any file: the read, the reload of the
// changeable keys and the configuration dump. Every text field stays
// terminated, the device-ID list within its capacity and without duplicates,
// and the values the reader clamps stay in their ranges.
//
// Input: one byte that picks the section, then the file.
#include "ZRSLib.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzUtil.h"
#include "ZRSCommError.h"
#include "ZRSComm.h"

namespace {

constexpr const char* kSections[] = {"ZRS", "HOST", "equip", "", "SECSCOMMON", "DEFAULT", "Host-Secs1", "x"};

bool terminated(const char* field, size_t size) { return std::memchr(field, 0, size) != nullptr; }

void checkBlock(const ControlBlock& acb) {
  fuzz::check(terminated(acb.sdevice, sizeof acb.sdevice));
  fuzz::check(terminated(acb.host, sizeof acb.host));
  fuzz::check(terminated(acb.trcthost, sizeof acb.trcthost));
  fuzz::check(terminated(acb.quedir, sizeof acb.quedir));
  fuzz::check(terminated(acb.trcdir, sizeof acb.trcdir));
  fuzz::check(terminated(acb.mdmssg, sizeof acb.mdmssg));
  fuzz::check(terminated(acb.xini, sizeof acb.xini));
  fuzz::check(terminated(acb.xsect, sizeof acb.xsect));
  fuzz::check(terminated(acb.xdir, sizeof acb.xdir));
  fuzz::check(acb.xdev >= 1);
  fuzz::check(acb.devid != nullptr && acb.devst != nullptr && acb.devss != nullptr);
  fuzz::check(acb.ndev >= 0 && acb.ndev <= acb.xdev);
  for (int32_t i = 0; i < acb.ndev; ++i) {
    for (int32_t j = 0; j < i; ++j) fuzz::check(acb.devid[i] != acb.devid[j]);
    // A look-up compares the ID as a header carries it (all 16 bits with
    // HSMS without SECSMODE bit 0x200, else the low 15, 0xFFFF kept with
    // 0x200): it finds the first entry that holds that, or none. An entry
    // such as 0x8001 beside 1 in a 15-bit mode is found as 1.
    const int32_t id = acb.devid[i];
    const bool sixteen = (acb.secsmode & 0x1) != 0 && ((acb.secsmode & 0x200) == 0 || id == 0xFFFF);
    const int32_t wanted = sixteen ? id : id & 0x7fff;
    int32_t first = E_NODEV;
    for (int32_t k = 0; k < acb.ndev && first < 0; ++k) {
      if (acb.devid[k] == wanted) first = k;
    }
    fuzz::check(ZRSLibDevIndex(&acb, id) == first);
  }
}

void release(ControlBlock& acb) {
  std::free(acb.devid);
  std::free(acb.devst);
  std::free(acb.devss);
  ZRSLibClearBlock(&acb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 18)) return 0;
  const char* section = kSections[data[0] % (sizeof kSections / sizeof kSections[0])];
  const std::string path = fuzz::writeFile("zrs.ini", data + 1, size - 1);
  // The console trace (warning lines, the dump without a trace) starts a new
  // file with the first line of each input instead of growing for ever.
  ZRSLibPrintReset();

  static auto* acb = new ControlBlock;
  ZRSLibClearBlock(acb);
  const int32_t rc = ZRSLibReadParam(acb, path.c_str(), section);
  if (rc != 0) {
    fuzz::check(acb->devid == nullptr && acb->devst == nullptr && acb->devss == nullptr);
    ZRSLibClearBlock(acb);
    return 0;
  }
  checkBlock(*acb);
  for (const int32_t previous : {0, acb->xidmin, acb->xidmax, INT32_MAX, INT32_MIN}) {
    const int32_t next = ZRSLibNextXid(acb, previous);
    fuzz::check(next == acb->xidmin || (next > acb->xidmin && next <= acb->xidmax));
  }

  // The same file again for the changeable keys, and the dump.
  fuzz::check(ZRSLibReloadParam(acb) == 0);
  checkBlock(*acb);
  fuzz::check(ZRSLibDumpParam(acb, 0) > 0);
  release(*acb);
  return 0;
}
