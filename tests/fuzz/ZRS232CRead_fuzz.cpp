// The SECS-I block receive path: whatever a peer sends on the line (line
// characters, blocks with any length byte, header, block number and sum)
// through a real TCP line on 127.0.0.1 into the receiver, and every message
// it assembles into the communication trace.
//
// Input: one option byte, then the bytes of the line.
//   bits 0-2  the receiver's buffer size
//   bits 3-4  XMSGSIZE
//   bit 5     release the line between blocks (SECSMODE 0x10000000)
//   bit 6     any number on a first block (0x20000000)
//   bit 7     NAK a block out of order and keep the message (0x40000000)
#include "ZRS232C.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "FuzzUtil.h"
#include "TraceFuzz.h"
#include "ZRSComm.h"

namespace {

constexpr int32_t kSizes[8] = {0, 1, 10, 244, 245, 1000, 65536, kSecs1MaxMessage};
constexpr int32_t kMsgSizes[4] = {65536, 0, 300, kSecs1MaxMessage};

// The line's server end, opened once: it takes each input's connection when
// its first read finds the line down.
ControlBlock* line() {
  static ControlBlock* acb = [] {
    ZRS232CSetRestorePeriod(1);
    auto* block = new ControlBlock;
    ZRSLibClearBlock(block);
    block->op = kZRSWTag;
    fuzz::check(ZRSLibLockInit(&block->lkwres, 0) == 0);
    block->secsmode = kSecs1ModeTcp;
    block->port = fuzz::listenPorts(1)[0];
    block->t1 = 1;
    block->t2 = 1;
    block->t4 = 5;
    block->xretry = 3;
    block->inter0 = 1;
    block->inter2 = 1;
    block->xmsgsize = kSecs1MaxMessage;
    block->trcttype = kZRSTrcItems | kZRSTrcHexDump | kZRSTrcNames | kZRSTrcNameLine;
    fuzz::openTraces(block);
    fuzz::check(ZRS232COpen(block) == 0);
    return block;
  }();
  return acb;
}

// The peer: sends the bytes, ends its writing side and reads what the
// receiver answers until the receiver lets the connection go. It has then
// read everything; as a server line waits for its next peer without end,
// the peer ends the wait as the controller's end would.
void peer(ControlBlock* acb, int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (fuzz::interrupted(n)) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  uint8_t scratch[256];
  for (;;) {
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (fuzz::interrupted(n)) continue;
    if (n <= 0) break;
  }
  std::atomic_ref<int32_t>(acb->fexit).store(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 16)) return 0;
  ControlBlock* acb = line();
  const uint8_t opt = data[0];
  const uint32_t modes = ((opt & 0x20) != 0 ? kSecs1ModeReleaseBlocks : 0u) |
                         ((opt & 0x40) != 0 ? kSecs1ModeAnyFirstBlock : 0u) |
                         ((opt & 0x80) != 0 ? kSecs1ModeNakOutOfOrder : 0u);
  acb->secsmode = kSecs1ModeTcp | modes;
  acb->xmsgsize = kMsgSizes[(opt >> 3) & 3];
  acb->sxln = std::clamp(acb->xmsgsize, 0, kSecs1MaxMessage);
  // Each input starts on a fresh line: no block of an earlier one counts as
  // a repeat.
  acb->sshd = SecsHeader{};

  const int fd = fuzz::connectLoopback(acb->port);
  if (fd < 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    fuzz::check(false);
  }
  std::thread writer(peer, acb, fd, data + 1, size - 1);

  const int32_t capacity = kSizes[opt & 7];
  std::unique_ptr<uint8_t[]> body(new uint8_t[static_cast<size_t>(capacity) + (capacity == 0 ? 1 : 0)]);
  // Each message takes at least one ENQ and a block of 13 bytes.
  for (size_t guard = 0; guard <= size + 2; ++guard) {
    SecsHeader header{};
    const int32_t n = ZRS232CRead(acb, &header, body.get(), capacity, "fuzz", 1);
    fuzz::check(n <= capacity);
    if (n >= 0) fuzz::check(n <= acb->sxln || n <= kSecs1MaxData);
    if (n == E_IO || n == E_INTR) break;
  }
  // A peer still waiting for the receiver to let go is ended here.
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  std::atomic_ref<int32_t>(acb->fexit).store(0);
  fuzz::emptyTraces(acb);
  return 0;
}
