// The HSMS receive side of a running controller: any bytes from a peer that
// connects to a passive equipment, cut into pieces of random sizes, through
// the frame reader into the session states, transactions, answers and
// notices, with the communication trace writing every line it can. Each
// input is one connection: the peer sends, ends its writing side, reads the
// answers until the controller lets the connection go and waits until the
// controller is back to not connected.
//
// Input: one option byte (bits 0-1: which controller), two bytes that seed
// the piece sizes, then the stream.
#include <chrono>
#include <cstdint>

#include "../support/WaitUntil.h"
#include "ControllerFuzz.h"

namespace {

constexpr int kControllers = 4;
// Keys of each controller besides the common ones: the defaults; Reject
// and S9 messages of the receive side switched on; several sessions; the
// tighter device-ID rules with a small message size.
const char* const kVariants[kControllers] = {
    "DEVMODE=0x1800\nSECSMODE=0x15\n",
    "DEVMODE=0x0\nSECSMODE=0x15\nLINKINT=1\n",
    "DEVMODE=0x4800\nSECSMODE=0xE015\nDEVID=2 3 0x8001\n",
    "DEVMODE=0x0802\nSECSMODE=0x1215\nXMSGSIZE=64\nTRCTTYPE=0x4FF7\n",
};

const char kCommonKeys[] = "DEVID=1\nXMSGSIZE=65536\nT3=5\nT5=1\nT6=5\nT7=10\nT8=2\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::noPerInputLeakCheck(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Controller* c = fuzz::playInput(data, size, kControllers, kCommonKeys, kVariants, "c");
  if (c == nullptr) return 0;
  fuzz::check(pelmora_test::waitUntil([c] { return ZRSCommGetStatus(&c->acb, 0) == 0; }, std::chrono::seconds(15)));
  return 0;
}
