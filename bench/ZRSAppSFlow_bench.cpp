// Control flow in the scenario interpreter: statements per second of a
// WHILE loop of 100,000 passes, and of a loop that CALLs a function placed
// at the end of a script of 100 and of 10,000 lines, so that the cost of a
// CALL can be seen not to grow with the script's length.
#include "ZRSAppS.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "EngineBench.h"

namespace {

using enginebench::runStatements;

void whileLoop(benchmark::State& state) {
  runStatements(state, "PROG MAIN\nSET %01=0\nWHILE %01<100000 DO\nSET %01=%01+1\nENDWHILE\nEND\n");
}
BENCHMARK(whileLoop);

void callAtTheEnd(benchmark::State& state) {
  const auto lines = static_cast<int>(state.range(0));
  std::string script = "PROG MAIN\nSET %01=0\nWHILE 1 DO\nCALL F\nENDWHILE\nEND\n";
  for (int i = 0; i < lines - 10; ++i) script += "SET %02=1\n";
  script += "FUNC F\nSET %01=%01+1\nEND\n";
  runStatements(state, script);
}
BENCHMARK(callAtTheEnd)->Arg(100)->Arg(10000);

}  // namespace
