/*
 * Translates Linux errno values and getaddrinfo results into the library's own numbers, and turns
 * those numbers back into text. Two constant tables of pairs do the work, kErrnoTable for general
 * errors and kSockTable for socket errors; a socket error missing from the second falls back to
 * the first. ZRWPlatformErrorText searches the same tables backwards, because strerror needs the
 * Linux value. Both searches take the first match, so the order of rows matters where a number
 * occurs twice.
 */
#include "ZRWPlatform.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace {

// One row serves both directions: lookup goes from linuxValue to libraryValue, linuxOf the other
// way.
struct Pair {
  int linuxValue;
  int libraryValue;
};

// Only the values that differ between the two systems need care, but listing
// every value we meet keeps the table the single place to look.
constexpr Pair kErrnoTable[] = {
    {EPERM, zrw_errno::kEPERM},
    {ENOENT, zrw_errno::kENOENT},
    {ESRCH, zrw_errno::kESRCH},
    {EINTR, zrw_errno::kEINTR},
    {EIO, zrw_errno::kEIO},
    {ENXIO, zrw_errno::kENXIO},
    {E2BIG, zrw_errno::kE2BIG},
    {ENOEXEC, zrw_errno::kENOEXEC},
    {EBADF, zrw_errno::kEBADF},
    {ECHILD, zrw_errno::kECHILD},
    {EAGAIN, zrw_errno::kEAGAIN},
    {ENOMEM, zrw_errno::kENOMEM},
    {EACCES, zrw_errno::kEACCES},
    {EFAULT, zrw_errno::kEFAULT},
    {EBUSY, zrw_errno::kEBUSY},
    {EEXIST, zrw_errno::kEEXIST},
    {EXDEV, zrw_errno::kEXDEV},
    {ENODEV, zrw_errno::kENODEV},
    {ENOTDIR, zrw_errno::kENOTDIR},
    {EISDIR, zrw_errno::kEISDIR},
    {EINVAL, zrw_errno::kEINVAL},
    {ENFILE, zrw_errno::kENFILE},
    {EMFILE, zrw_errno::kEMFILE},
    {ENOTTY, zrw_errno::kENOTTY},
    {EFBIG, zrw_errno::kEFBIG},
    {ENOSPC, zrw_errno::kENOSPC},
    {ESPIPE, zrw_errno::kESPIPE},
    {EROFS, zrw_errno::kEROFS},
    {EMLINK, zrw_errno::kEMLINK},
    {EPIPE, zrw_errno::kEPIPE},
    {EDOM, zrw_errno::kEDOM},
    {ERANGE, zrw_errno::kERANGE},
    {EDEADLK, zrw_errno::kEDEADLK},
    {ENAMETOOLONG, zrw_errno::kENAMETOOLONG},
    {ENOLCK, zrw_errno::kENOLCK},
    {ENOSYS, zrw_errno::kENOSYS},
    {ENOTEMPTY, zrw_errno::kENOTEMPTY},
    {EILSEQ, zrw_errno::kEILSEQ},
    {EADDRINUSE, zrw_errno::kEADDRINUSE},
    {EADDRNOTAVAIL, zrw_errno::kEADDRNOTAVAIL},
    {EAFNOSUPPORT, zrw_errno::kEAFNOSUPPORT},
    {EALREADY, zrw_errno::kEALREADY},
    {EBADMSG, zrw_errno::kEBADMSG},
    {ECANCELED, zrw_errno::kECANCELED},
    {ECONNABORTED, zrw_errno::kECONNABORTED},
    {ECONNREFUSED, zrw_errno::kECONNREFUSED},
    {ECONNRESET, zrw_errno::kECONNRESET},
    {EDESTADDRREQ, zrw_errno::kEDESTADDRREQ},
    {EHOSTUNREACH, zrw_errno::kEHOSTUNREACH},
    {EIDRM, zrw_errno::kEIDRM},
    {EINPROGRESS, zrw_errno::kEINPROGRESS},
    {EISCONN, zrw_errno::kEISCONN},
    {ELOOP, zrw_errno::kELOOP},
    {EMSGSIZE, zrw_errno::kEMSGSIZE},
    {ENETDOWN, zrw_errno::kENETDOWN},
    {ENETRESET, zrw_errno::kENETRESET},
    {ENETUNREACH, zrw_errno::kENETUNREACH},
    {ENOBUFS, zrw_errno::kENOBUFS},
    {ENODATA, zrw_errno::kENODATA},
    {ENOLINK, zrw_errno::kENOLINK},
    {ENOMSG, zrw_errno::kENOMSG},
    {ENOPROTOOPT, zrw_errno::kENOPROTOOPT},
    {ENOTCONN, zrw_errno::kENOTCONN},
    {ENOTRECOVERABLE, zrw_errno::kENOTRECOVERABLE},
    {ENOTSOCK, zrw_errno::kENOTSOCK},
    {ENOTSUP, zrw_errno::kENOTSUP},  // same value as EOPNOTSUPP on Linux
    {EOVERFLOW, zrw_errno::kEOVERFLOW},
    {EOWNERDEAD, zrw_errno::kEOWNERDEAD},
    {EPROTO, zrw_errno::kEPROTO},
    {EPROTONOSUPPORT, zrw_errno::kEPROTONOSUPPORT},
    {EPROTOTYPE, zrw_errno::kEPROTOTYPE},
    {ETIME, zrw_errno::kETIME},
    {ETIMEDOUT, zrw_errno::kETIMEDOUT},
    {ETXTBSY, zrw_errno::kETXTBSY},
};

// These rows win over kErrnoTable for socket errors: EPIPE gives kECONNRESET here but kEPIPE
// there. ECONNRESET must stay above EPIPE, since both rows hold kECONNRESET and linuxOf takes the
// first, so the text is that of ECONNRESET.
constexpr Pair kSockTable[] = {
    {EINTR, zrw_wsa::kEINTR},
    {EBADF, zrw_wsa::kEBADF},
    {EACCES, zrw_wsa::kEACCES},
    {EFAULT, zrw_wsa::kEFAULT},
    {EINVAL, zrw_wsa::kEINVAL},
    {EMFILE, zrw_wsa::kEMFILE},
    {EAGAIN, zrw_wsa::kEWOULDBLOCK},  // EWOULDBLOCK is the same value
    {EINPROGRESS, zrw_wsa::kEINPROGRESS},
    {EALREADY, zrw_wsa::kEALREADY},
    {ENOTSOCK, zrw_wsa::kENOTSOCK},
    {EDESTADDRREQ, zrw_wsa::kEDESTADDRREQ},
    {EMSGSIZE, zrw_wsa::kEMSGSIZE},
    {EPROTOTYPE, zrw_wsa::kEPROTOTYPE},
    {ENOPROTOOPT, zrw_wsa::kENOPROTOOPT},
    {EPROTONOSUPPORT, zrw_wsa::kEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, zrw_wsa::kESOCKTNOSUPPORT},
    {EOPNOTSUPP, zrw_wsa::kEOPNOTSUPP},
    {EPFNOSUPPORT, zrw_wsa::kEPFNOSUPPORT},
    {EAFNOSUPPORT, zrw_wsa::kEAFNOSUPPORT},
    {EADDRINUSE, zrw_wsa::kEADDRINUSE},
    {EADDRNOTAVAIL, zrw_wsa::kEADDRNOTAVAIL},
    {ENETDOWN, zrw_wsa::kENETDOWN},
    {ENETUNREACH, zrw_wsa::kENETUNREACH},
    {ENETRESET, zrw_wsa::kENETRESET},
    {ECONNABORTED, zrw_wsa::kECONNABORTED},
    {ECONNRESET, zrw_wsa::kECONNRESET},
    {EPIPE, zrw_wsa::kECONNRESET},  // a write on a connection the peer closed
    {ENOBUFS, zrw_wsa::kENOBUFS},
    {EISCONN, zrw_wsa::kEISCONN},
    {ENOTCONN, zrw_wsa::kENOTCONN},
    {ESHUTDOWN, zrw_wsa::kESHUTDOWN},
    {ETIMEDOUT, zrw_wsa::kETIMEDOUT},
    {ECONNREFUSED, zrw_wsa::kECONNREFUSED},
    {ELOOP, zrw_wsa::kELOOP},
    {ENAMETOOLONG, zrw_wsa::kENAMETOOLONG},
    {EHOSTDOWN, zrw_wsa::kEHOSTDOWN},
    {EHOSTUNREACH, zrw_wsa::kEHOSTUNREACH},
    {ENOTEMPTY, zrw_wsa::kENOTEMPTY},
};

// N is deduced from the array, so a row can be added without a count to maintain.
template <std::size_t N>
int lookup(const Pair (&table)[N], int value, int fallback) {
  for (const Pair& p : table) {
    if (p.linuxValue == value) return p.libraryValue;
  }
  return fallback;
}

// The Linux errno of a library number, 0 when the table has none.
template <std::size_t N>
int linuxOf(const Pair (&table)[N], int number) {
  for (const Pair& p : table) {
    if (p.libraryValue == number) return p.linuxValue;
  }
  // 0 can mean "not found" because no errno constant in the tables is 0.
  return 0;
}

}  // namespace

int ZRWPlatformErrno(int linuxErrno) {
  // The table has no row for 0, so without this test success would come out as kEOTHER.
  if (linuxErrno == 0) return 0;
  return lookup(kErrnoTable, linuxErrno, zrw_errno::kEOTHER);
}

int ZRWPlatformSockError(int linuxErrno) {
  if (linuxErrno == 0) return 0;
  // EIO has no row in kSockTable and so gives kEIO; an errno in neither table gives kEOTHER. The
  // fallback is an argument, so it is worked out even when kSockTable has the value.
  return lookup(kSockTable, linuxErrno, ZRWPlatformErrno(linuxErrno));
}

// linuxErrno matters only with EAI_SYSTEM. The caller must save errno right after the failed
// lookup, before another call changes it.
int ZRWPlatformGaiError(int gaiError, int linuxErrno) {
  switch (gaiError) {
    case 0: return 0;
    case EAI_AGAIN: return zrw_wsa::kTRY_AGAIN;
    case EAI_FAIL: return zrw_wsa::kNO_RECOVERY;
    case EAI_NONAME: return zrw_wsa::kHOST_NOT_FOUND;
#ifdef EAI_NODATA
    // glibc defines this name only with its GNU extensions switched on, hence the #ifdef.
    case EAI_NODATA: return zrw_wsa::kNO_DATA;
#endif
    case EAI_FAMILY: return zrw_wsa::kEAFNOSUPPORT;
    case EAI_SOCKTYPE: return zrw_wsa::kESOCKTNOSUPPORT;
    // An unknown service shares its number with an unknown host, so the result alone cannot tell
    // them apart.
    case EAI_SERVICE: return zrw_wsa::kHOST_NOT_FOUND;
    case EAI_MEMORY: return zrw_wsa::kENOBUFS;
    case EAI_BADFLAGS: return zrw_wsa::kEINVAL;
    case EAI_SYSTEM: return ZRWPlatformSockError(linuxErrno);
    // Codes not listed count as a final failure, the same as EAI_FAIL.
    default: return zrw_wsa::kNO_RECOVERY;
  }
}

// errno belongs to the calling thread and later calls may overwrite it, so this has to follow the
// failed call directly.
int ZRWPlatformLastErrno() { return ZRWPlatformErrno(errno); }

std::string ZRWPlatformErrorText(int number) {
  // A negated number may be passed as it is; both signs give the same text.
  if (number < 0) number = -number;
  switch (number) {
    // The tables have no rows for these host lookup numbers, so their texts are fixed here, ahead
    // of the search.
    case zrw_wsa::kHOST_NOT_FOUND: return "Host not found";
    case zrw_wsa::kTRY_AGAIN: return "Host name lookup failed, try again";
    case zrw_wsa::kNO_RECOVERY: return "Host name lookup failed";
    case zrw_wsa::kNO_DATA: return "Host has no address";
    default: break;
  }
  // The choice of table rests on general numbers lying below zrw_wsa::kEINTR and socket numbers at
  // or above it; a new number has to keep to that split or its text is looked up in the wrong
  // table.
  const int linuxValue = number >= zrw_wsa::kEINTR ? linuxOf(kSockTable, number) : linuxOf(kErrnoTable, number);
  // A number without a row still gets a text that shows it, with the sign already removed.
  if (linuxValue == 0) return "error " + std::to_string(number);
  // The text is copied at once: another thread's call may reuse its buffer.
  return std::string(std::strerror(linuxValue));
}
