// Platform error numbers.
//
// The libraries report errors in numbers of their own, negated where a
// function returns them: general error numbers (1..140) and socket error
// numbers (10004..11004). Callers and traces see these numbers, so they do
// not change with the platform's errno values. Linux errno values (and
// getaddrinfo results) are turned into them here, through one table, so that
// no raw Linux errno ever leaves the platform layer.
#pragma once

#include <string>

namespace zrw_errno {
// The library's general error numbers (positive).
constexpr int kEPERM = 1, kENOENT = 2, kESRCH = 3, kEINTR = 4, kEIO = 5, kENXIO = 6,
              kE2BIG = 7, kENOEXEC = 8, kEBADF = 9, kECHILD = 10, kEAGAIN = 11,
              kENOMEM = 12, kEACCES = 13, kEFAULT = 14, kEBUSY = 16, kEEXIST = 17,
              kEXDEV = 18, kENODEV = 19, kENOTDIR = 20, kEISDIR = 21, kEINVAL = 22,
              kENFILE = 23, kEMFILE = 24, kENOTTY = 25, kEFBIG = 27, kENOSPC = 28,
              kESPIPE = 29, kEROFS = 30, kEMLINK = 31, kEPIPE = 32, kEDOM = 33,
              kERANGE = 34, kEDEADLK = 36, kENAMETOOLONG = 38, kENOLCK = 39,
              kENOSYS = 40, kENOTEMPTY = 41, kEILSEQ = 42,
              kEADDRINUSE = 100, kEADDRNOTAVAIL = 101, kEAFNOSUPPORT = 102,
              kEALREADY = 103, kEBADMSG = 104, kECANCELED = 105, kECONNABORTED = 106,
              kECONNREFUSED = 107, kECONNRESET = 108, kEDESTADDRREQ = 109,
              kEHOSTUNREACH = 110, kEIDRM = 111, kEINPROGRESS = 112, kEISCONN = 113,
              kELOOP = 114, kEMSGSIZE = 115, kENETDOWN = 116, kENETRESET = 117,
              kENETUNREACH = 118, kENOBUFS = 119, kENODATA = 120, kENOLINK = 121,
              kENOMSG = 122, kENOPROTOOPT = 123, kENOTCONN = 126,
              kENOTRECOVERABLE = 127, kENOTSOCK = 128, kENOTSUP = 129,
              kEOPNOTSUPP = 130, kEOTHER = 131, kEOVERFLOW = 132, kEOWNERDEAD = 133,
              kEPROTO = 134, kEPROTONOSUPPORT = 135, kEPROTOTYPE = 136, kETIME = 137,
              kETIMEDOUT = 138, kETXTBSY = 139, kEWOULDBLOCK = 140;
}  // namespace zrw_errno

namespace zrw_wsa {
// The library's socket error numbers (positive).
constexpr int kEINTR = 10004, kEBADF = 10009, kEACCES = 10013, kEFAULT = 10014,
              kEINVAL = 10022, kEMFILE = 10024, kEWOULDBLOCK = 10035,
              kEINPROGRESS = 10036, kEALREADY = 10037, kENOTSOCK = 10038,
              kEDESTADDRREQ = 10039, kEMSGSIZE = 10040, kEPROTOTYPE = 10041,
              kENOPROTOOPT = 10042, kEPROTONOSUPPORT = 10043,
              kESOCKTNOSUPPORT = 10044, kEOPNOTSUPP = 10045, kEPFNOSUPPORT = 10046,
              kEAFNOSUPPORT = 10047, kEADDRINUSE = 10048, kEADDRNOTAVAIL = 10049,
              kENETDOWN = 10050, kENETUNREACH = 10051, kENETRESET = 10052,
              kECONNABORTED = 10053, kECONNRESET = 10054, kENOBUFS = 10055,
              kEISCONN = 10056, kENOTCONN = 10057, kESHUTDOWN = 10058,
              kETIMEDOUT = 10060, kECONNREFUSED = 10061, kELOOP = 10062,
              kENAMETOOLONG = 10063, kEHOSTDOWN = 10064, kEHOSTUNREACH = 10065,
              kENOTEMPTY = 10066, kEDISCON = 10101, kHOST_NOT_FOUND = 11001,
              kTRY_AGAIN = 11002, kNO_RECOVERY = 11003, kNO_DATA = 11004;
}  // namespace zrw_wsa

// Linux errno -> the library's general error number (positive). 0 stays 0; a value with
// no counterpart becomes EOTHER (131).
int ZRWPlatformErrno(int linuxErrno);

// Linux errno of a socket call -> the library's socket error number
// (positive). Values with no socket meaning fall back to the general number
// of ZRWPlatformErrno.
int ZRWPlatformSockError(int linuxErrno);

// getaddrinfo result (EAI_*) -> the library's socket error number
// (positive); EAI_SYSTEM uses the errno given.
int ZRWPlatformGaiError(int gaiError, int linuxErrno);

// Translated errno of the calling thread, for "last system error" readers.
int ZRWPlatformLastErrno();

// The system's text for one of the library's error numbers (general or
// socket, either sign), such as "No such file or directory" for 2 or
// "Connection refused" for 10061; "error <n>" for a number the tables do
// not know.
std::string ZRWPlatformErrorText(int number);
