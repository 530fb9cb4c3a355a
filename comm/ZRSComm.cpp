#include "ZRSComm.h"

#include "ZRWHandleTable.h"
#include "ZRWPlatform.h"

namespace {

struct NormPair {
  int32_t from;
  int32_t to;
};

// The pairing of a refused connection with E_TIMEDOUT and of a reset one with
// E_CONNREFUSED is deliberate: the receive side of HSMS reports them the same
// way, and callers compare against these codes.
constexpr NormPair kNormTable[] = {
    {-zrw_wsa::kEHOSTUNREACH, E_TIMEDOUT},
    {-zrw_wsa::kEHOSTDOWN, E_TIMEDOUT},
    {-zrw_wsa::kECONNREFUSED, E_TIMEDOUT},
    {-zrw_errno::kETIMEDOUT, E_TIMEDOUT},
    {-zrw_wsa::kECONNRESET, E_CONNREFUSED},
    {-zrw_errno::kECONNREFUSED, E_CONNREFUSED},
    {-zrw_wsa::kECONNABORTED, E_CONNRESET},
    {-zrw_errno::kECONNRESET, E_CONNRESET},
    {-zrw_wsa::kENETDOWN, kZRSErrNetDown},
    {-zrw_errno::kENETDOWN, kZRSErrNetDown},
    {-zrw_wsa::kEADDRINUSE, E_ADDRINUSE},
    {-zrw_errno::kEADDRINUSE, E_ADDRINUSE},
    {-zrw_wsa::kEMFILE, E_NOSPC},
    {-zrw_wsa::kEACCES, E_ACCES},
    {-zrw_errno::kEPROTO, E_PROTO},
    {-zrw_errno::kENODATA, E_NODATA},
    {-zrw_errno::kENOSYS, kZRSErrNotSupported},
};

}  // namespace

int32_t ZRSCommNormError(int32_t number) {
  for (const NormPair& p : kNormTable) {
    if (p.from == number) return p.to;
  }
  return number;
}

// ===========================================================================
// Handle tables

namespace {

constinit ZRWHandleTable<ControlBlock, kZRSCommHandleCount> g_blocks;
constinit ZRWHandleTable<MssgCursor, kZRSCommHandleCount> g_mssgs;

}  // namespace

void* ZRSCommHandleBlock(int32_t kind, int32_t handle) {
  if (kind == kZRSHandleMssg) return g_mssgs.Find(handle);
  return g_blocks.Find(handle);
}

int32_t ZRSCommHandleCheck(int32_t kind, int32_t handle) {
  return ZRSCommHandleBlock(kind, handle) != nullptr ? 0 : E_BADF;
}

int32_t ZRSCommHandleAlloc(int32_t kind) {
  return kind == kZRSHandleMssg ? g_mssgs.Allocate() : g_blocks.Allocate();
}
