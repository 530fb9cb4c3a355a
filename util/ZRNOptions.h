// Socket options of a connection.
//
// Each takes (context, value) and returns 0, or negative: -9 without a
// socket, -22 for a negative size or time, or a negated socket error number.
#pragma once

#include "ZRNLib.h"

#include <cstdint>

// Receive and send buffer sizes in bytes.
int ZRNOptionsRecvBuffer(ZRNContext* context, int32_t value);
int ZRNOptionsSendBuffer(ZRNContext* context, int32_t value);
// Socket-level time-outs in milliseconds (0: none). The receive operations
// of ZRNTCPIo keep their own time limit and are not shortened by these; a
// send that runs into its time-out gives -10060.
int ZRNOptionsRecvTimeout(ZRNContext* context, int32_t value);
int ZRNOptionsSendTimeout(ZRNContext* context, int32_t value);
// Bit 0 of the value: non-blocking mode on or off.
int ZRNOptionsNonBlocking(ZRNContext* context, int32_t value);
// Bit 0 of the value: keep-alive on or off.
int ZRNOptionsKeepAlive(ZRNContext* context, int32_t value);

// The same on a bare socket number.
int ZRNOptionsSockRecvBuffer(int32_t socket, int32_t value);
int ZRNOptionsSockSendBuffer(int32_t socket, int32_t value);
int ZRNOptionsSockRecvTimeout(int32_t socket, int32_t value);
int ZRNOptionsSockSendTimeout(int32_t socket, int32_t value);
int ZRNOptionsSockNonBlocking(int32_t socket, int32_t value);
int ZRNOptionsSockKeepAlive(int32_t socket, int32_t value);
