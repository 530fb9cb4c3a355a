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
#include <thread>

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
  if (size < 3 || size > (1u << 16)) return 0;
  fuzz::Reader in(data, size);
  const uint8_t opt = in.byte();
  const uint16_t seed = in.u16();
  fuzz::Controller& c = fuzz::pickController(opt, kControllers, kCommonKeys, kVariants, "c");
  fuzz::playPeer(c, in.data(), in.size(), seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (ZRSCommGetStatus(&c.acb, 0) != 0) {
    fuzz::check(std::chrono::steady_clock::now() < deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
