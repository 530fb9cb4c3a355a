// Identification of a received message among 1, 50 and 512 definitions of
// the same stream and function (Find + FindEnd), and the automatic reply to
// it. Every definition but the last carries a pattern that the body misses;
// the last one has a list of variable count, so the match comes only in the
// second search, after every definition has been tried twice. Target: under
// 100 microseconds per message at 512 definitions. The automatic reply of the
// sample equipment to S1F1 W is measured too, with the heap allocations it
// makes per reply (none once the thread has replied before).
#include "ZRSLib.h"
#include "ZRSMDMssg.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <new>
#include <vector>

#include "TempDir.h"

#include "AllocationCounter.h"

namespace {

std::string definitions(int count) {
  std::string s;
  char line[160];
  for (int i = 0; i + 1 < count; ++i) {
    std::snprintf(line, sizeof line,
                  "\"S1F3 N%d\" H W\n<L[3]\n<U4[1]A \"\" %d>\n<U4[1]B>\n<A[0..16]C \"\" CH%d>\n>\n", i, 1000 + i, i);
    s += line;
  }
  s += "S1F3 H W\n<L[1..10]SVIDS\n<U4[1]SVID>\n>\n";
  s += "S1F4 E\n<L[N]SVLIST\n<A[0..16]SV \"IDLE\">\n>\n";
  return s;
}

class Table {
 public:
  explicit Table(int count) : Table(definitions(count)) {}
  explicit Table(const std::string& text) {
    dir_ = pelmora_test::makeTempDir("zrsmdfind").string();
    const std::string path = dir_ + "/defs.sml";
    std::ofstream(path, std::ios::binary) << text;
    ZRSLibClearBlock(acb_.get());
    acb_->secsmode = 0x10;  // equipment
    acb_->xmsgsize = 0x10000;
    acb_->mdmxitem = kMDDefaultItems;
    acb_->mdmxmssg = 1024;
    acb_->mdmxmitem = kMDDefaultMItems;
    acb_->mdmxpool = kMDDefaultPool;
    ok_ = ZRSMDMssgOpen(table_.get(), kMDCallerLock, acb_.get(), path.c_str()) == 0;
  }
  ~Table() {
    ZRSMDMssgClose(table_.get(), 0);
    pelmora_test::removeTempDir(dir_);
  }
  bool ok() const { return ok_; }
  MDTable* get() { return table_.get(); }

 private:
  std::string dir_;
  std::unique_ptr<ControlBlock> acb_ = std::make_unique<ControlBlock>();
  std::unique_ptr<MDTable> table_ = std::make_unique<MDTable>();
  bool ok_ = false;
};

// L[3] of U4 1, 2, 3.
const std::vector<uint8_t> kBody = {0x01, 0x03, 0xB1, 0x04, 0, 0, 0, 1, 0xB1, 0x04, 0, 0, 0, 2, 0xB1, 0x04, 0, 0, 0, 3};

void BM_FindAndEnd(benchmark::State& state) {
  Table table(static_cast<int>(state.range(0)));
  if (!table.ok()) {
    state.SkipWithError("definitions not loaded");
    return;
  }
  char name[kMDNameSize];
  for (auto _ : state) {
    const int32_t r = ZRSMDMssgFind(table.get(), 0x3000, kBody.data(), static_cast<int32_t>(kBody.size()), 0x0103, name);
    if (r != 0x8103) {
      state.SkipWithError("not identified");
      break;
    }
    ZRSMDMssgFindEnd(table.get(), 0, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindAndEnd)->Arg(1)->Arg(50)->Arg(512)->Unit(benchmark::kMicrosecond);

void BM_AutoRes(benchmark::State& state) {
  Table table(static_cast<int>(state.range(0)));
  if (!table.ok()) {
    state.SkipWithError("definitions not loaded");
    return;
  }
  SecsHeader header;
  header.devid = 1;
  header.stream = 0x81;
  header.function = 3;
  std::vector<uint8_t> buffer(4096);
  char received[kMDNameSize];
  char reply[kMDNameSize];
  int32_t sf = 0;
  for (auto _ : state) {
    std::copy(kBody.begin(), kBody.end(), buffer.begin());
    const int32_t r = ZRSMDMssgAutoRes(table.get(), 0, &header, buffer.data(), static_cast<int32_t>(kBody.size()),
                                       static_cast<int32_t>(buffer.size()), received, reply, &sf);
    if (r <= 0 || sf != 0x0104) {
      state.SkipWithError("no reply built");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AutoRes)->Arg(1)->Arg(50)->Arg(512)->Unit(benchmark::kMicrosecond);

// The sample equipment's reply to S1F1 W, as its receive callback builds it.
void BM_AutoResSampleS1F1(benchmark::State& state) {
  std::ifstream in(PELMORA_SOURCE_DIR "/samples/equip.sml", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Table table(text);
  if (!table.ok()) {
    state.SkipWithError("samples/equip.sml not loaded");
    return;
  }
  SecsHeader header;
  header.devid = 1;
  header.stream = 0x81;
  header.function = 1;
  std::vector<uint8_t> buffer(0x10000);
  char received[kMDNameSize];
  char reply[kMDNameSize];
  int32_t sf = 0;
  auto once = [&] {
    return ZRSMDMssgAutoRes(table.get(), 0, &header, buffer.data(), 0, static_cast<int32_t>(buffer.size()),
                            received, reply, &sf);
  };
  if (once() <= 0 || sf != 0x0102) {  // the thread's first reply sets up its work space
    state.SkipWithError("no S1F2 built");
    return;
  }
  const long long before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) benchmark::DoNotOptimize(once());
  const long long made = g_allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs/reply"] =
      static_cast<double>(made) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AutoResSampleS1F1)->Unit(benchmark::kMicrosecond);

}  // namespace
