// The receive callback of the engine's connection.
#include "ZRSAppS.h"

int32_t ZRSAppCBRecv(intptr_t, CallbackRecord*) { return 0; }
