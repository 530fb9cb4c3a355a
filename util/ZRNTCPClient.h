// Connecting to a server within a time limit.
//
// The host is a name or an address text (a path for the local family). A
// connection, once made, is in blocking mode with TCP_NODELAY set.
#pragma once

#include "ZRNLib.h"

#include <cstdint>

// Zeroes the context, resolves the host to learn its family (the family bits
// of flags narrow it), makes a stream socket of that family and stores flags,
// count 1, the socket and the host text. Returns 0, or negative (-22 a host
// text of kZRNHostSize bytes or more, a look-up result, a negated socket
// error number).
int ZRNTCPClientSocket(ZRNContext* context, uint32_t flags, const char* host);

// Connects the context's socket to host (empty or null: the context's host)
// and port (0 fails with -1, except for the local family), resolved with the
// family bits stored in the context. ms > 0 bounds the wait; ms <= 0 waits
// as long as the system does; flags kZRNNonBlocking does not wait at all.
// Returns 0 (the context then holds count 1, the port and the host text), or
// negative: -9 no socket, -138 time-out, -107 not connected at once with
// kZRNNonBlocking (or a failed wait), the refusal or other connection error
// as a negated socket error number (-10061 refused). A failure closes the socket
// and sets the context's socket to 0, unless flags has kZRNKeepOnFail.
int ZRNTCPClientConnect(ZRNContext* context, uint32_t flags, const char* host, int port,
                        int32_t ms);

// ZRNTCPClientSocket and ZRNTCPClientConnect in one call; port 0 takes the
// "tcp" port of the service name, and without either the result is the
// negated last socket error (-1 when none).
int ZRNTCPClientOpen(ZRNContext* context, uint32_t flags, const char* host, int port,
                     const char* service, int32_t ms);

// Bare-socket forms; flagsPort is flags << 16 | port. The connected socket,
// or negative (no socket is left open on failure).
int ZRNTCPClientSockOpen(const char* host, uint32_t flagsPort, const char* service, int32_t ms);
int ZRNTCPClientSockOpenWait(const char* host, uint32_t flagsPort, const char* service);
