// Stand-in for the controller's entry until the controller module is built:
// a control thread that ends at once. The definition is weak and its file
// sorts after ZRSCont.cpp, so the controller's own ContMain always takes its
// place; remove this file once the controller is in.
#include "ZRSComm.h"
#include "ZRSCont.h"

__attribute__((weak)) int ContMain(ControlBlock*, uint32_t, const char*, const char*,
                                   ControlBlock*, ZRQueueContext*, ZRQueueContext*,
                                   ZRQueueContext*, ZRSTraceCallback, intptr_t) {
  return kZRSErrNotSupported;
}
