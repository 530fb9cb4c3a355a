// Fuzz target for the SECS-II decoder: walks an arbitrary body with the item
// reader and the text walker, and reads the same bytes as a typed item line.
//
// Input: one option byte, then the body.
//   bit 0      convert format-022 text (0x4000)
//   bits 1-3   value-buffer size for the item reader
//   bits 4-6   notation
//   bit 7      continuation mode and a short line for the walker
#include "ZRSMssg.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int32_t kBufferSizes[8] = {0, 1, 3, 8, 64, 300, 4096, 65536};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t opt = data[0];
  const auto length = static_cast<int32_t>(size - 1);
  // The body alone, in a heap block of exactly its size, so that any read
  // past it is caught.
  std::unique_ptr<uint8_t[]> body(new uint8_t[size - 1 + (size == 1 ? 1 : 0)]);
  if (length > 0) std::memcpy(body.get(), data + 1, size - 1);

  static auto* mc = new MssgCursor;
  const uint32_t convert = (opt & 1) != 0 ? 0x4000 : 0;

  // Item by item.
  {
    const int32_t bufSize = kBufferSizes[(opt >> 1) & 7];
    std::vector<uint8_t> value(static_cast<size_t>(bufSize));
    check(ZRSMssgParseOpen(mc, 0, body.get(), length, nullptr, nullptr, nullptr) == 0);
    for (int32_t guard = 0; guard <= length + 1; ++guard) {
      const int32_t before = mc->mpp;
      uint32_t form = 0;
      int32_t elem = 0, count = 0;
      const int32_t r = ZRSMssgGetItem(mc, convert, body.get(), &form, &elem, &count,
                                       bufSize > 0 ? value.data() : nullptr, bufSize);
      check(mc->mpp >= before && mc->mpp <= mc->mpl);
      if (r == 0) check(mc->mpp > before);
      if (r == 0 && elem > 0) check(count >= 0 && count <= bufSize);
      if (r != 0 && mc->mpp == before) break;
    }
    ZRSMssgParseClose(mc, 0, body.get());
  }

  // Item by item into two buffers that start different: every call writes
  // the same bytes into both (the value, and a text's terminator where there
  // is room) and nothing else.
  if (((opt >> 1) & 7) != 0) {
    const int32_t bufSize = kBufferSizes[(opt >> 1) & 7];
    std::vector<uint8_t> zeros(static_cast<size_t>(bufSize), 0x00);
    std::vector<uint8_t> ones(static_cast<size_t>(bufSize), 0xFF);
    static auto* other = new MssgCursor;
    check(ZRSMssgParseOpen(mc, 0, body.get(), length, nullptr, nullptr, nullptr) == 0);
    check(ZRSMssgParseOpen(other, 0, body.get(), length, nullptr, nullptr, nullptr) == 0);
    for (int32_t guard = 0; guard <= length + 1; ++guard) {
      const int32_t before = mc->mpp;
      uint32_t form[2] = {};
      int32_t elem[2] = {}, count[2] = {};
      const int32_t r = ZRSMssgGetItem(mc, convert, body.get(), &form[0], &elem[0], &count[0],
                                       zeros.data(), bufSize);
      const int32_t r2 = ZRSMssgGetItem(other, convert, body.get(), &form[1], &elem[1], &count[1],
                                        ones.data(), bufSize);
      check(r == r2 && form[0] == form[1] && elem[0] == elem[1] && count[0] == count[1]);
      check(mc->mpp == other->mpp && mc->xeps == other->xeps);
      const uint32_t code = form[0] & 0xFF;
      const bool text = code >= 020 && code <= 022;
      int64_t span = 0;
      const bool wrote = r == 0 || (r == -28 && mc->mpp > before);
      if (wrote && code != 0) {
        span = text ? count[0] : int64_t{count[0]} * elem[0];
        if (text && span < bufSize) ++span;
      }
      check(span <= bufSize);
      check(std::memcmp(zeros.data(), ones.data(), static_cast<size_t>(span)) == 0);
      for (int64_t i = span; i < bufSize; ++i) {
        check(zeros[static_cast<size_t>(i)] == 0x00 && ones[static_cast<size_t>(i)] == 0xFF);
      }
      if (text && span > 0) check(span == bufSize || zeros[static_cast<size_t>(span - 1)] == 0);
      std::fill(zeros.begin(), zeros.end(), 0x00);
      std::fill(ones.begin(), ones.end(), 0xFF);
      if (r != 0 && mc->mpp == before) break;
    }
    ZRSMssgParseClose(mc, 0, body.get());
    ZRSMssgParseClose(other, 0, body.get());
  }

  // As text lines.
  {
    const bool cont = (opt & 0x80) != 0;
    const uint32_t flags = (opt & 0x70u) | convert | (cont ? 0x4u : 0u);
    const int32_t lineSize = cont ? 24 : 512;
    std::vector<char> line(static_cast<size_t>(lineSize));
    check(ZRSMssgParseOpen(mc, 0, body.get(), length, nullptr, nullptr, nullptr) == 0);
    // Each item takes at least two bytes or is a slice of at least one element.
    for (int64_t guard = 0; guard <= 2 * static_cast<int64_t>(length) + 2; ++guard) {
      const int32_t r =
          ZRSMssgGetItemText(mc, flags, body.get(), nullptr, nullptr, line.data(), lineSize);
      if (r < 0) break;
      check(r <= kMssgMaxOpenLists);
      check(std::memchr(line.data(), 0, line.size()) != nullptr);
    }
    ZRSMssgParseClose(mc, 0, body.get());
  }

  // As a typed line.
  {
    std::vector<char> text(size);
    if (length > 0) std::memcpy(text.data(), data + 1, size - 1);
    text[size - 1] = '\0';
    std::vector<uint8_t> out(1024);
    check(ZRSMssgBuildOpen(mc, 0, out.data(), static_cast<int32_t>(out.size()), nullptr) == 0);
    ZRSMssgAddItemText(mc, opt & 0x70u, out.data(), text.data());
    check(mc->mbp >= 0 && mc->mbp <= static_cast<int32_t>(out.size()));
  }
  return 0;
}
