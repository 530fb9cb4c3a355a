// The library error normaliser.
#include "ZRSCommError.h"

#include "ZRWPlatform.h"

// ===========================================================================
// Error normaliser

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
