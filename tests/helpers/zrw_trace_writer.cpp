// Second process for the trace tests: writes count lines "<who> <n>" into the
// trace at path (numbered generations, size limit given, kept all), then
// prints "done" on stdout. With a fifth argument "exit" it leaves the trace
// open and ends through exit().
#include "ZRWTrace.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s path who count size\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[3]);
  ZRWTraceSetDefaults(nullptr, 0x42, 0x0B, 9, 0);
  TraceHandle trace{};
  if (ZRWTraceOpen(&trace, 0, argv[1], "writer", std::atoi(argv[4])) != 0) {
    std::printf("open failed\n");
    return 1;
  }
  for (int i = 0; i < count; ++i) ZRWTracePrint(__FILE__, __LINE__, nullptr, &trace, 0, 1, nullptr, "%s %d", argv[2], i);
  if (argc > 5 && std::string(argv[5]) == "exit") {
    std::printf("done\n");
    std::fflush(stdout);
    std::exit(0);  // the lines still queued are written on the way out
  }
  ZRWTraceClose(&trace);
  std::printf("done\n");
  return 0;
}
