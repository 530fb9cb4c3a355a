#include "ZRQDummy.h"

int ZRQDummyRecvError(ZRQueueContext* /*context*/, int /*ignored*/, int /*code*/) { return 0; }

int ZRQDummySendError(ZRQueueContext* /*context*/, int /*ignored*/, int /*code*/) { return 0; }
