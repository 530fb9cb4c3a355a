// Bit names of the control block's mode fields (SECSMODE, DEVMODE, QUEMODE,
// TRCTOUT/TRCPOUT, sexec) and the names of its connection and session
// states, shared by every module that reads them. The
// trace-type bits (TRCTTYPE) are in ZRSTrace.h.
#pragma once

#include <cstdint>

// Open mode of ZRSCommOpen (kept in omode).
constexpr uint32_t kZRSOpenModelMask = 0x3;      // control model:
constexpr uint32_t kZRSOpenAttach = 1;           //   open the queues by name, start nothing
constexpr uint32_t kZRSOpenThread = 2;           //   controller as a thread of this process
constexpr uint32_t kZRSOpenProgram = 3;          //   start the separate controller program
constexpr uint32_t kZRSOpenMirror = 0x1000;      // model 2: the controller writes the states here
constexpr uint32_t kZRSOpenTableLock = 0x4000;   // the definition table gets its lock
constexpr uint32_t kZRSOpenParamsOnly = 0x8000;  // read the condition file and the definitions only
constexpr uint32_t kZRSOpenAppShift = 16;        // bits 16-17: application kind (xapp)

// States of the connection (xstat) and of each HSMS session (devst), as
// ZRSCommGetStatus and ZRSCommGetDevStatus report them.
constexpr int32_t kZRSStateNotConnected = 0;
constexpr int32_t kZRSStateConnected = 1;     // connected, no session selected
constexpr int32_t kZRSStateSelecting = 2;     // a Select is under way
constexpr int32_t kZRSStateSelected = 3;
constexpr int32_t kZRSStateDeselecting = 4;   // a Deselect is under way

// Connected but not selected: the states the T7 deadline runs in.
constexpr bool ZRSStateNotSelected(int32_t state) {
  return state == kZRSStateConnected || state == kZRSStateSelecting ||
         state == kZRSStateDeselecting;
}

namespace zrs_bits {

// omode: model 2 with the mirror bit, the controller writing the states.
constexpr uint32_t kOpenMirrorMask = kZRSOpenModelMask | kZRSOpenMirror;
constexpr uint32_t kOpenMirrored = kZRSOpenThread | kZRSOpenMirror;

// SECSMODE: line and role.
constexpr uint32_t kSecsHsms = 0x1;
constexpr uint32_t kSecsTcpLine = 0x2;            // SECS-I over TCP
constexpr uint32_t kSecsLinkMask = 0x3;           // 0: SECS-I on a serial line
constexpr uint32_t kSecsReuseAddress = 0x4;
constexpr uint32_t kSecsIPv6 = 0x8;
constexpr uint32_t kSecsEquipment = 0x10;         // this side is the equipment
constexpr uint32_t kSecsActive = 0x40;
constexpr uint32_t kSecsHostNames = 0x80;
constexpr uint32_t kSecsReplace = 0x100;
constexpr uint32_t kSecsShortId = 0x200;
constexpr uint32_t kSecsRequestSession = 0x400;
constexpr uint32_t kSecsSurplusHandler = 0x1000;
constexpr uint32_t kSecsSeparateAll = 0x2000;
constexpr uint32_t kSecsEndWhenIdle = 0x4000;
constexpr uint32_t kSecsMultiSession = 0x8000;
constexpr uint32_t kSecsSeveralSessions = kSecsMultiSession | kSecsHsms;
constexpr uint32_t kSecsSharedPort = 0x20000;
constexpr uint32_t kSecsKeepAliveOn = 0x40000;
constexpr uint32_t kSecsKeepAliveSet = 0x80000;

// DEVMODE: transaction checks and replies.
constexpr uint32_t kDevNoIdCheck = 0x1;
constexpr uint32_t kDevUnexpectedOk = 0x2;
constexpr uint32_t kDevBlockOneNumbered = 0x4;  // SECS-I: a one-block message gets block number 1
constexpr uint32_t kDevNoDataTranx = 0x10;
constexpr uint32_t kDevNoControlTranx = 0x20;
constexpr uint32_t kDevNoTranx = kDevNoDataTranx | kDevNoControlTranx;
constexpr uint32_t kDevNoS9Match = 0x40;
constexpr uint32_t kDevRejectKeeps = 0x80;
constexpr uint32_t kDevNoS9F9 = 0x100;
constexpr uint32_t kDevNoS9F1 = 0x200;
constexpr uint32_t kDevNoS9F11 = 0x400;
constexpr uint32_t kDevNoS9F7 = 0x800;            // SECS-I: no S9F7 for a bad message
constexpr uint32_t kDevRejectUnexpected = 0x800;  // HSMS: Reject for an unexpected control message
constexpr uint32_t kDevNoOwnReject = 0x1000;
constexpr uint32_t kDevDataRestartsLinkTest = 0x4000;
constexpr uint32_t kDevNoSeparateT6 = 0x8000;

// QUEMODE: the queues' open flags.
constexpr uint32_t kQueSendFlags = 0x1;
constexpr uint32_t kQueRecvFlags = 0x2;
constexpr uint32_t kQueOpenFlags = 0xf0;
constexpr uint32_t kQueKindMask = 0xc0;
constexpr uint32_t kQueShared = 0x80;             // private memory, shared with the API side

// TRCTOUT / TRCPOUT: output bits.
constexpr uint32_t kTraceOutput = 0x3;
constexpr uint32_t kTraceCrLf = 0x8000;

// sexec: the threads running on the block (the controller's receive and
// send threads, or the interface's receive-callback and send-result threads).
constexpr uint32_t kExecRecv = 0x1;
constexpr uint32_t kExecSend = 0x2;

}  // namespace zrs_bits
