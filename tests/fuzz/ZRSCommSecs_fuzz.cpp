// The SECS-I receive side of a running controller: any bytes from a peer on
// a SECS-I line over TCP (line characters, blocks, whole messages) through
// the block receiver into the message layer (device IDs, transactions, S9
// answers, notices), with the communication trace writing every line it
// can. Each input is one connection: the peer sends, ends its writing side
// and reads what the controller writes until the controller, having read
// everything, lets the line go and waits for its next peer.
//
// Input: one option byte (bit 0: which controller), two bytes that seed
// the piece sizes, then the stream.
#include <chrono>
#include <cstdint>
#include <thread>

#include "ControllerFuzz.h"
#include "ZRS232C.h"

namespace {

constexpr int kControllers = 2;
// Keys of each controller besides the common ones: an equipment (slave)
// that answers with S9 messages; a host (master) that takes anything.
const char* const kVariants[kControllers] = {
    "DEVMODE=0x0\nSECSMODE=0x12\n",
    "DEVMODE=0x1807\nSECSMODE=0x70000022\nXMSGSIZE=300\n",
};

const char kCommonKeys[] = "DEVID=1\nXMSGSIZE=65536\nT1=20\nT2=1\nT3=5\nT4=2\nXRETRY=0\nINTER2=5\n";

// The line waits for its next peer in short steps.
void shortRestorePeriod() { ZRS232CSetRestorePeriod(20); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::noPerInputLeakCheck(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::playInput(data, size, kControllers, kCommonKeys, kVariants, "s", shortRestorePeriod);
  return 0;
}
