// Queue records as a reader finds them in a queue slot: any bytes, any
// announced length. Decoding never reads past the entry, a decoded record
// encodes back to the same head and body, and a trace comment taken apart
// stays within its body.
#include "ZRSQueueMsg.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "ZRSComm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // The entry alone, in a heap block of exactly its size.
  std::unique_ptr<uint8_t[]> entry(new uint8_t[size + (size == 0 ? 1 : 0)]);
  if (size > 0) std::memcpy(entry.get(), data, size);
  const auto n = static_cast<int32_t>(size);

  QueueMessage head;
  const int32_t h = ZRSQueueMsgGetHead(head, entry.get(), n);
  fuzz::check(h == kQueueMsgHeadSize || (h == E_2BIG && n < kQueueMsgHeadSize));

  const int32_t announced = ZRSQueueMsgBodyLength(entry.get(), n);
  QueueMessage msg;
  const int32_t length = ZRSQueueMsgDecode(msg, entry.get(), n);
  fuzz::check(length == announced);
  if (length < 0) return 0;
  fuzz::check(length <= n - kQueueMsgHeadSize);
  fuzz::check(msg.length == static_cast<uint32_t>(length) && msg.body.size() == msg.length);
  if (length > 0) {
    fuzz::check(std::memcmp(msg.body.data(), entry.get() + kQueueMsgOffBody, msg.body.size()) == 0);
  }

  // The record written again gives the same head and body, and with the
  // request flag two zero bytes behind it.
  for (const uint32_t flags : {0u, kQueueMsgRequestEntry}) {
    std::vector<uint8_t> again;
    const int32_t written = ZRSQueueMsgEncode(msg, flags, again);
    const int32_t want = kQueueMsgHeadSize + length + (flags != 0 ? kQueueMsgRequestPad : 0);
    fuzz::check(written == want && again.size() == static_cast<size_t>(want));
    fuzz::check(std::memcmp(again.data(), entry.get(), kQueueMsgHeadSize + length) == 0);
    if (flags != 0) fuzz::check(again[want - 1] == 0 && again[want - 2] == 0);
    // Too small a buffer is refused without a write past it.
    std::vector<uint8_t> small(static_cast<size_t>(want - 1));
    fuzz::check(ZRSQueueMsgEncode(msg, flags, small.data(), want - 1) == E_NOSPC);
  }

  // Whatever the code says, a comment is taken apart within its body.
  msg.code = kQueueReqComment;
  std::string file;
  std::string text;
  int32_t line = 0;
  const int32_t said = ZRSQueueMsgGetComment(msg, &file, &line, &text);
  if (length < kQueueCommentNameSize + 1) {
    fuzz::check(said == E_2BIG);
  } else {
    fuzz::check(said >= 0 && static_cast<size_t>(said) == text.size());
    fuzz::check(text.size() < static_cast<size_t>(length - kQueueCommentNameSize + 1));
    fuzz::check(file.size() <= static_cast<size_t>(kQueueCommentNameSize));
    fuzz::check(line == msg.header.xid);
    // A comment made from what was read keeps its text (cut to the limit).
    QueueMessage made;
    const int32_t madeLength = ZRSQueueMsgMakeComment(made, text.c_str(), file.c_str(), line);
    fuzz::check(madeLength == static_cast<int32_t>(made.body.size()));
    std::string text2;
    fuzz::check(ZRSQueueMsgGetComment(made, nullptr, nullptr, &text2) ==
                static_cast<int32_t>(text2.size()));
    fuzz::check(text2 == text.substr(0, kQueueCommentTextMax));
  }

  // Results and notices of any code.
  QueueMessage result;
  ZRSQueueMsgMakeResult(result, msg, static_cast<int32_t>(msg.result) * 3);
  fuzz::check(result.body.empty() && result.length == msg.length);
  fuzz::check((msg.result < 0) == (result.result < 0) && (msg.result == 0) == (result.result == 0));
  const int32_t notice = ZRSQueueMsgNoticeResult(head.code, head.result, length);
  if (head.code != kQueueNoticeMessage && !(head.code >= kQueueNoticeS9F1 && head.code <= kQueueNoticeS9F9)) {
    fuzz::check(notice < 0);
  }
  return 0;
}
