// Second process for the slot-queue tests.
//
//   zrq_peer send|recv <open flags> <name> <slot size> <slots> <records> [wait ms]
//
// send: opens the queue and writes the pattern records 0 to records - 1,
// retrying while the queue is full. recv: reads that many records, waiting
// while the queue is empty (at most wait ms, 100 unless given, per wait),
// and checks each against the pattern. Both give
// up after 30 seconds. Exit status 0 when every record went through intact.
#include "../ZRQueuePattern.h"
#include "ZRQRecv.h"
#include "ZRQSend.h"
#include "ZRWSleep.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr, "usage: %s send|recv flags name slotsize slots records [wait ms]\n", argv[0]);
    return 2;
  }
  const bool sending = std::strcmp(argv[1], "send") == 0;
  const auto flags = static_cast<int32_t>(std::strtol(argv[2], nullptr, 0));
  const char* name = argv[3];
  const auto slotSize = static_cast<int32_t>(std::atoi(argv[4]));
  const auto slots = static_cast<int32_t>(std::atoi(argv[5]));
  const int records = std::atoi(argv[6]);
  const auto waitMs = static_cast<int32_t>(argc == 8 ? std::atoi(argv[7]) : 100);
  const int32_t maxLength = (flags & kZRQOverflow) != 0 ? 1 << 20 : slotSize - kZRQSlotHeaderSize;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);

  ZRQueueContext queue{};
  const int opened = sending ? ZRQSendOpen(&queue, flags, name, slotSize, slots)
                             : ZRQRecvOpen(&queue, flags, name, slotSize, slots);
  if (opened != 0) {
    std::fprintf(stderr, "open %d\n", opened);
    return 3;
  }
  int status = 0;
  std::vector<uint8_t> buffer(1 << 16);
  for (int i = 0; i < records && status == 0; ++i) {
    const std::vector<uint8_t> want = zrqPatternRecord(i, maxLength);
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline) {
        status = 4;
        break;
      }
      if (sending) {
        const int rc = ZRQSendRecord(&queue, 0, want.data(), static_cast<int32_t>(want.size()));
        if (rc == kZRQErrFull) {
          ZRWSleepMs(1);
          continue;
        }
        if (rc != static_cast<int>(want.size())) status = 5;
        break;
      }
      const int rc = ZRQRecvRecord(&queue, 0, buffer.data(), static_cast<int32_t>(buffer.size()), nullptr);
      if (rc == kZRQErrEmpty) {
        ZRQRecvWait(&queue, waitMs);
        continue;
      }
      if (rc != static_cast<int>(want.size()) || std::memcmp(buffer.data(), want.data(), want.size()) != 0) {
        std::fprintf(stderr, "record %d: %d bytes\n", i, rc);
        status = 6;
      }
      break;
    }
  }
  ZRQSendClose(&queue, 0);
  return status;
}
