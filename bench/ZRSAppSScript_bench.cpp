// The scenario interpreter: statements per second of a script of SET
// statements driven by ZRSAppScriptRun (1,000 and 10,000 lines, so that the
// cost of a run call can be seen not to grow with the script's length), and
// ZRSAppScriptExpand on a 1 KiB text that names 20 variables.
#include "ZRSAppSInternal.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "EngineBench.h"

namespace {

using enginebench::runStatements;
using enginebench::ScriptEngine;

void runSetScript(benchmark::State& state) {
  const auto lines = static_cast<int>(state.range(0));
  std::string script = "PROG MAIN\n";
  for (int i = 0; i < lines - 2; ++i) script += "SET %01=%01+1 &01=&01*1.5 $01=v+%01\n";
  script += "END\n";
  runStatements(state, script);
}
BENCHMARK(runSetScript)->Arg(1000)->Arg(10000);

void expandText(benchmark::State& state) {
  ScriptEngine engine("PROG MAIN\nEND\n");
  if (!engine.started()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  for (int i = 0; i < 20; ++i) {
    const int64_t v = int64_t{i} * 123457;
    ZRSAppSetVariable(1, i, &v);
    ZRSAppSetVariable(0, 20 + i, "some text");
  }
  std::string text;
  int n = 0;
  while (text.size() < 1024) {
    text += "value ";
    text += n % 2 == 0 ? "%" : "$";
    text += std::to_string(n % 2 == 0 ? n % 20 : 20 + n % 20);
    text += " and some plain words in between, ";
    ++n;
    if (n == 20) break;
  }
  while (text.size() < 1024) text += "plain text without variables. ";
  text.resize(1024);
  char out[4096];
  for (auto _ : state) {
    ZRSAppScriptExpand(text.c_str(), out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(expandText);

}  // namespace
