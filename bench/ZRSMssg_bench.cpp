// Encode and decode speed of the SECS-II item codec, each beside a plain
// memcpy of the same body bytes as the yardstick. The goals for L10000_U4 (a
// list of 10,000 U4 items): decoding within 20 times its memcpy, whatever the
// size of the caller's value buffer; encoding within 50 times.
#include "ZRSMssg.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Item {
  uint32_t form;
  int32_t count;
  std::vector<uint8_t> values;  // host order; empty for a list
};

using Message = std::vector<Item>;

Item list(int32_t n) { return {ZRSMssgForm(000), n, {}}; }
template <typename T>
Item numbers(uint32_t code, std::vector<T> v) {
  Item it{ZRSMssgForm(code), static_cast<int32_t>(v.size()), {}};
  it.values.resize(v.size() * sizeof(T));
  std::memcpy(it.values.data(), v.data(), it.values.size());
  return it;
}
Item text(const char* s) {
  Item it{ZRSMssgForm(020), static_cast<int32_t>(std::strlen(s)), {}};
  it.values.assign(s, s + std::strlen(s));
  return it;
}

Message binary65532() {
  Item b{ZRSMssgForm(010), 65532, std::vector<uint8_t>(65532)};
  for (size_t i = 0; i < b.values.size(); ++i) b.values[i] = static_cast<uint8_t>(i * 31);
  return {b};
}

Message listOfU4(uint32_t n) {
  Message m{list(static_cast<int32_t>(n))};
  for (uint32_t i = 0; i < n; ++i) m.push_back(numbers<uint32_t>(054, {i * 2654435761u}));
  return m;
}
Message listOfU4() { return listOfU4(16383); }
// The decoding goal's message: L[10000] of single U4 items.
Message listOf10000U4() { return listOfU4(10000); }

// One U4 item of 10,000 elements.
Message arrayOf10000U4() {
  std::vector<uint32_t> v(10000);
  for (uint32_t i = 0; i < v.size(); ++i) v[i] = i * 2654435761u;
  return {numbers<uint32_t>(054, v)};
}

// An event report: L[3] { DATAID, CEID, L[40] { L[2] { RPTID, L[6] { mixed } } } }.
Message nestedMixed() {
  Message m{list(3), numbers<uint32_t>(054, {1}), numbers<uint32_t>(054, {1001}), list(40)};
  for (uint32_t r = 0; r < 40; ++r) {
    m.push_back(list(2));
    m.push_back(numbers<uint32_t>(054, {r}));
    m.push_back(list(6));
    m.push_back(text("LOT-0042-WAFER-17"));
    m.push_back(numbers<int16_t>(032, {-5, 7, 300}));
    m.push_back(numbers<double>(040, {3.25, -1e-3}));
    m.push_back(numbers<uint8_t>(011, {1}));
    m.push_back(numbers<uint64_t>(050, {0x0102030405060708ULL}));
    m.push_back(list(0));
  }
  return m;
}

std::vector<uint8_t> encode(const Message& m) {
  std::vector<uint8_t> buf(1 << 20);
  auto mc = std::make_unique<MssgCursor>();
  ZRSMssgBuildOpen(mc.get(), 0, buf.data(), static_cast<int32_t>(buf.size()), nullptr);
  for (const Item& it : m) {
    ZRSMssgAddItem(mc.get(), 0, buf.data(), it.form, it.count,
                   it.values.empty() ? nullptr : it.values.data());
  }
  buf.resize(static_cast<size_t>(ZRSMssgBuildClose(mc.get(), 0, buf.data())));
  return buf;
}

using Maker = Message (*)();

void BM_Memcpy(benchmark::State& state, Maker make) {
  const std::vector<uint8_t> body = encode(make());
  std::vector<uint8_t> out(body.size());
  for (auto _ : state) {
    std::memcpy(out.data(), body.data(), body.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}

void BM_Encode(benchmark::State& state, Maker make) {
  const Message m = make();
  const size_t size = encode(m).size();
  std::vector<uint8_t> buf(size);
  auto mc = std::make_unique<MssgCursor>();
  for (auto _ : state) {
    ZRSMssgBuildOpen(mc.get(), 0, buf.data(), static_cast<int32_t>(buf.size()), nullptr);
    for (const Item& it : m) {
      ZRSMssgAddItem(mc.get(), 0, buf.data(), it.form, it.count,
                     it.values.empty() ? nullptr : it.values.data());
    }
    benchmark::DoNotOptimize(ZRSMssgBuildClose(mc.get(), 0, buf.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// valueSize: the caller's value buffer. 64 bytes is sized to the largest
// item; 65,536 is what a caller that cannot know the items gives (the
// definition tables decode into their pool the same way): the decoder must
// not cost more for the larger buffer.
void BM_Decode(benchmark::State& state, Maker make, size_t valueSize) {
  const std::vector<uint8_t> body = encode(make());
  const auto length = static_cast<int32_t>(body.size());
  std::vector<uint8_t> value(valueSize);
  auto mc = std::make_unique<MssgCursor>();
  int64_t items = 0;
  for (auto _ : state) {
    ZRSMssgParseOpen(mc.get(), 0, body.data(), length, nullptr, nullptr, nullptr);
    uint32_t form;
    int32_t count;
    while (ZRSMssgGetItem(mc.get(), 0, body.data(), &form, nullptr, &count, value.data(),
                          static_cast<int32_t>(value.size())) == 0) {
      ++items;
    }
    ZRSMssgParseClose(mc.get(), 0, body.data());
    benchmark::DoNotOptimize(value.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
  state.counters["items"] = benchmark::Counter(static_cast<double>(items),
                                               benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Memcpy, B65532, binary65532);
BENCHMARK_CAPTURE(BM_Encode, B65532, binary65532);
BENCHMARK_CAPTURE(BM_Decode, B65532, binary65532, 65536);
BENCHMARK_CAPTURE(BM_Memcpy, L16383_U4, listOfU4);
BENCHMARK_CAPTURE(BM_Encode, L16383_U4, listOfU4);
BENCHMARK_CAPTURE(BM_Decode, L16383_U4, listOfU4, 64);
BENCHMARK_CAPTURE(BM_Memcpy, L10000_U4, listOf10000U4);
BENCHMARK_CAPTURE(BM_Encode, L10000_U4, listOf10000U4);
BENCHMARK_CAPTURE(BM_Decode, L10000_U4, listOf10000U4, 64);
BENCHMARK_CAPTURE(BM_Decode, L10000_U4_64KiB, listOf10000U4, 65536);
BENCHMARK_CAPTURE(BM_Memcpy, U4x10000, arrayOf10000U4);
BENCHMARK_CAPTURE(BM_Decode, U4x10000, arrayOf10000U4, 65536);
BENCHMARK_CAPTURE(BM_Memcpy, NestedMixed, nestedMixed);
BENCHMARK_CAPTURE(BM_Encode, NestedMixed, nestedMixed);
BENCHMARK_CAPTURE(BM_Decode, NestedMixed, nestedMixed, 64);
