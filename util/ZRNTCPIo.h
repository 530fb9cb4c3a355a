// Receiving, sending, shutting down and closing a connection.
//
// A receive waits for data before it reads: ms > 0 bounds the wait (then
// -138), ms <= 0 waits without limit. Given the first of an array of
// contexts (its count says how many), a receive serves whichever connection
// is ready first, in array order when several are. A receive of 0 bytes
// means the peer closed: -108 (the socket stays open until the caller
// closes it). Peer texts given out take kZRNHostSize bytes.
//
// One thread may receive while another sends on the same context, and either
// may close it: the close sets the record's socket to 0 (the other side gets
// -9 at its next call) and wakes a receive that is waiting on it.
#pragma once

#include "ZRNLib.h"

#include <cstdint>

// One read of at most size bytes: the count read (at least 1), or negative
// (-9 no socket, -22 size <= 0, -108 peer closed, -138 time-out, or a negated
// socket error number).
int ZRNTCPIoRecv(ZRNContext* context, int32_t reserved, void* buffer, int32_t size, int32_t ms);
// ZRNTCPIoRecv without a time limit.
int ZRNTCPIoRecvWait(ZRNContext* context, int32_t reserved, void* buffer, int32_t size);

// Exactly length bytes, each wait bounded by ms: length, or the first
// negative result (the bytes read before it are lost to the caller).
int ZRNTCPIoRecvFull(ZRNContext* context, int32_t reserved, void* buffer, int32_t length,
                     int32_t ms);

// As ZRNTCPIoRecv and ZRNTCPIoRecvFull, and give the host text (into peer,
// kZRNHostSize bytes) and port of the context that delivered; peer and port
// may be null.
int ZRNTCPIoRecvFrom(ZRNContext* context, int32_t reserved, void* buffer, int32_t size,
                     char* peer, uint32_t* port, int32_t ms);
int ZRNTCPIoRecvFromWait(ZRNContext* context, int32_t reserved, void* buffer, int32_t size,
                         char* peer, uint32_t* port);
int ZRNTCPIoRecvFullFrom(ZRNContext* context, int32_t reserved, void* buffer, int32_t length,
                         char* peer, uint32_t* port, int32_t ms);

// One send call (never raises SIGPIPE): the bytes sent, which may be fewer
// than length, or negative (-9, -22 length < 0, a negated socket error number:
// -10054 when the peer has gone, -10060 when a send time-out ran out).
int ZRNTCPIoSend(ZRNContext* context, int32_t reserved, const void* data, int32_t length);
// The same without waiting for room: 0 when the socket's buffer takes
// nothing now.
int ZRNTCPIoSendNoWait(ZRNContext* context, const void* data, int32_t length);

// Shuts down the receive side (how 1), the send side (2) or both (other).
// Returns 0, or -9 without a socket.
int ZRNTCPIoShutdown(ZRNContext* context, int how);

// Shuts down both sides, closes the socket and sets the record's socket to 0.
// Returns 0, or -9 without a socket.
int ZRNTCPIoClose(ZRNContext* context, int32_t reserved);

// The record's socket number into both socket outputs and its host text into
// host (kZRNHostSize bytes); each output may be null. Returns the socket, or
// -9 without one.
int ZRNTCPIoGetSocket(const ZRNContext* context, int32_t* socketOut, int32_t* socketOut2,
                      char* host);

// Zeroes the record and fills it for an existing socket (count 1, port, host
// text cut to kZRNHostSize - 1 bytes). Returns 0, or -22 without a record.
int ZRNTCPIoFromSocket(ZRNContext* context, int32_t socket, uint32_t port, const char* host);

// The same operations on a bare socket number.
int ZRNTCPIoSockRecvWait(int32_t socket, void* buffer, int32_t size);
int ZRNTCPIoSockRecv(int32_t socket, void* buffer, int32_t size, int32_t ms);
int ZRNTCPIoSockRecvFull(int32_t socket, void* buffer, int32_t length, int32_t ms);
int ZRNTCPIoSockSend(int32_t socket, const void* data, int32_t length);
int ZRNTCPIoSockShutdown(int32_t socket, int how);
int ZRNTCPIoSockClose(int32_t socket);
