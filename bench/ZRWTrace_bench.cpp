// Trace lines per second into one trace, from 1, 4 and 8 threads, with
// rotation by size on (1 MiB files, three kept). Argument: the open flags, 0
// for the named mutex between processes, 0x1000 for the in-process lock only.
// A line is handed to the trace's writer thread; the callers can run ahead of
// the file by a few MiB only, so a run of a second or more measures the rate
// at which lines reach the file.
#include "ZRWTrace.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

TraceHandle g_trace{};
fs::path g_dir;

void openTrace(int32_t openFlags) {
  g_dir = pelmora_test::makeTempDir("zrwtrace_bench");
  if (g_dir.empty()) std::abort();
  ZRWTraceSetDefaults(g_dir.c_str(), 0x342, 0x13F, 9, 0);
  if (ZRWTraceOpen(&g_trace, openFlags, "bench.trc", "benchmark", 1 << 20) != 0) std::abort();
}

void closeTrace() {
  ZRWTraceClose(&g_trace);
  pelmora_test::removeTempDir(g_dir);
}

void BM_TraceLines(benchmark::State& state) {
  if (state.thread_index() == 0) openTrace(static_cast<int32_t>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    ZRWTracePrint(__FILE__, __LINE__, nullptr, &g_trace, 0, 1, "DB", "step 1.%02d value=%d thread=%d", n % 100,
                  n, state.thread_index());
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) closeTrace();
}

BENCHMARK(BM_TraceLines)->Arg(0)->Arg(0x1000)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
