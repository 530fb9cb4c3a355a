// Display lines, communication lines, log lines and the message dumps.
#include "ZRSAppS.h"

#include "ZRWSleep.h"

namespace {
std::atomic<ZRSAppClockFn> g_clock{nullptr};
}

void ZRSAppSetClock(ZRSAppClockFn clock) { g_clock.store(clock); }
int64_t ZRSAppClock(int32_t* date, int32_t* time, int32_t* ms) {
  const ZRSAppClockFn clock = g_clock.load();
  return clock != nullptr ? clock(date, time, ms) : ZRWSleepClock(date, time, ms);
}
int32_t ZRSAppDisplay(uint32_t, const char*, ...) { return 0; }
int32_t ZRSAppLogComm(int32_t, int32_t, int32_t, uint32_t, const SecsHeader*, const void*, int32_t) { return 0; }
int32_t ZRSAppLogCommDeferred(int32_t, int32_t, int32_t, uint32_t, const SecsHeader*, const void*, int32_t) { return 0; }
void ZRSAppLogCommProc(void*) {}
int32_t ZRSAppLog(uint32_t, const char*) { return 0; }
int32_t ZRSAppDumpList(uint32_t, const void*, int32_t, const SecsHeader*) { return 0; }
int32_t ZRSAppDumpHex(const SecsHeader*, const void*, int32_t) { return 0; }
