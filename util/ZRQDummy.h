// Error hooks of the slot queue: every failed send, and every failed receive
// other than an empty queue, is handed here. They do nothing and return 0;
// they are the place to attach a breakpoint or a counter.
#pragma once

struct ZRQueueContext;

int ZRQDummyRecvError(ZRQueueContext* context, int ignored, int code);
int ZRQDummySendError(ZRQueueContext* context, int ignored, int code);
