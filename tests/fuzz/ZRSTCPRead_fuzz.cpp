// The HSMS frame receive path: bytes as a peer sends them, cut into pieces
// of random sizes, through a real socket pair into the frame reader, and
// every frame it returns into the communication trace with item lines, hex
// dump and names, as the receive side traces it.
//
// Input: one option byte, two bytes that seed the piece sizes (their top two
// bits also pick the hex-dump limit, bit 13 a small read-ahead buffer), then
// the bytes of the stream.
//   bits 0-2  body capacity
//   bits 3-4  XMSGSIZE
//   bits 5-7  communication-trace content (TRCTTYPE)
#include "ZRSTCP.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "FuzzUtil.h"
#include "TraceFuzz.h"
#include "ZRSComm.h"

namespace {

constexpr int32_t kCapacities[8] = {0, 1, 2, 10, 100, 300, 4096, 70000};
constexpr int32_t kMsgSizes[4] = {65536, 0, 7, 1 << 20};
constexpr uint32_t kTraceTypes[8] = {
    0,
    kZRSTrcItems,
    kZRSTrcItems | kZRSTrcNames | kZRSTrcNameLine,
    kZRSTrcHexDump | kZRSTrcWideDump,
    kZRSTrcItems | kZRSTrcContinue | (1u << 4) | kZRSTrcNames,
    kZRSTrcItems | (2u << 4) | kZRSTrcNoIndent | kZRSTrcConvertText,
    kZRSTrcItems | (3u << 4) | kZRSTrcHexDump | kZRSTrcNames | kZRSTrcNameLine,
    0xFFFF,
};

constexpr int32_t kDumpLimits[4] = {0, 1, 17, 300};


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > (1u << 20)) return 0;
  fuzz::Reader in(data, size);
  const uint8_t opt = in.byte();
  const uint16_t seed = in.u16();

  static auto* acb = [] {
    auto* block = new ControlBlock;
    ZRSLibClearBlock(block);
    block->secsmode = 0x11;
    fuzz::openTraces(block);
    return block;
  }();
  acb->xmsgsize = kMsgSizes[(opt >> 3) & 3];
  acb->t8 = 5;
  acb->trcttype = kTraceTypes[(opt >> 5) & 7];
  acb->trctxdump = kDumpLimits[seed >> 14];
  acb->fshut = 0;

  int fds[2] = {-1, -1};
  fuzz::check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  acb->ncb.socket = fds[0];
  acb->ncb.count = 1;
  std::thread writer(fuzz::feedInPieces, fds[1], in.data(), in.size(), seed, size_t{40});

  const int32_t capacity = kCapacities[opt & 7];
  // The body buffer has exactly the capacity, so a write past it is caught.
  std::unique_ptr<uint8_t[]> body(new uint8_t[static_cast<size_t>(capacity) + (capacity == 0 ? 1 : 0)]);
  const int64_t limit = std::min<int64_t>(capacity, std::max(acb->xmsgsize, 0));
  // A small read-ahead makes bodies and excess cross its end often.
  const auto ahead = std::make_unique<TCPReadAhead>(((seed >> 13) & 1) != 0 ? 64 : kTCPReadAheadSize);
  // Every frame takes at least 14 bytes of the stream.
  for (size_t guard = 0; guard <= in.size() / 14 + 1; ++guard) {
    SecsHeader header{};
    const int32_t n = TCPRead(acb, ahead.get(), &header, body.get(), capacity, -5000, "fuzz", 1);
    fuzz::check(ahead->begin >= 0 && ahead->begin <= ahead->end && ahead->end <= ahead->size);
    if (n < 0) {
      // The stream ended or broke: never an idle poll, the writer does not
      // pause for seconds.
      fuzz::check(n != kTCPReadIdle);
      break;
    }
    fuzz::check(n <= limit);
    fuzz::check(acb->xerr1 == 0 || acb->xerr1 == kTCPReadCut);
  }
  // A writer still sending into a reader that stopped is ended too.
  ::shutdown(fds[0], SHUT_RDWR);
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  acb->ncb.socket = 0;
  fuzz::emptyTraces(acb);
  return 0;
}
