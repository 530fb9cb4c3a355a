// Listening on one or more ports and accepting connections.
//
// A server is an array of ZRNListener entries, one per port; entry 0 holds
// the flags and the count. Every listener reuses its address (a port in
// TIME_WAIT can be listened on again at once); an IPv6 listener takes IPv6
// connections only. The local family listens on the path given as host, on
// one entry whose port reads 1.
#pragma once

#include "ZRNLib.h"

#include <cstdint>

// Listens on count ports (lower 16 bits each; port 0 fails with -1) of host
// (none: every address of the family). A backlog of 0 or less becomes 8.
// Returns 0, or negative: -22 for a count outside 1..kZRNMaxWait, a look-up
// result, or a negated socket error number (-10048 address in use); on failure no
// listener of the array stays open.
int ZRNTCPServerListen(ZRNListener* listeners, uint32_t flags, const char* host, int backlog,
                       int count, const uint32_t* ports);

// ZRNTCPServerListen with the ports given one by one and ended by 0
// (at most kZRNMaxWait are taken).
template <class... Ports>
int ZRNTCPServerListenPorts(ZRNListener* listeners, uint32_t flags, const char* host,
                            int backlog, Ports... ports) {
  static_assert(sizeof...(Ports) >= 1, "the port list ends with 0");
  const uint32_t list[] = {static_cast<uint32_t>(ports)...};
  int n = 0;
  while (n < static_cast<int>(sizeof...(Ports)) && n < kZRNMaxWait && list[n] != 0) ++n;
  return ZRNTCPServerListen(listeners, flags, host, backlog, n, list);
}

// One port; port 0 takes the "tcp" port of the service name. Without a port
// (and not the local family): the negated last socket error, -1 when none.
int ZRNTCPServerListenOne(ZRNListener* listeners, uint32_t flags, const char* host, int port,
                          const char* service, int backlog);

// Closes every listener of the array (a thread waiting in an accept on it
// wakes up). Returns 0, or -9 when an entry had no socket.
int ZRNTCPServerClose(ZRNListener* listeners);
int ZRNTCPServerEnd(ZRNListener* listeners, int32_t reserved);

// Waits up to ms (ms <= 0: without limit; a non-blocking listener array
// waits at least 1 ms) for a connection on any listener and accepts it on the
// first ready one, in array order. Returns 0 with the context filled (count
// 1, the listener's port, the new socket, the peer's text as host), the
// peer's text in peer (kZRNHostSize bytes) and the port in port (both may be
// null); 1 when there is nothing to accept yet; or negative.
int ZRNTCPServerAccept(ZRNListener* listeners, int32_t reserved, int32_t ms, ZRNContext* context,
                       char* peer, uint32_t* port);
int ZRNTCPServerAcceptWait(ZRNListener* listeners, int32_t reserved, ZRNContext* context,
                           char* peer);

// Bare-socket forms; flagsPort is flags << 16 | port.
// The listening socket, or negative.
int ZRNTCPServerSockListen(const char* host, uint32_t flagsPort, const char* service, int backlog);
int ZRNTCPServerSockClose(int32_t socket);
// The accepted socket (always above 2), 1 nothing yet, or negative.
int ZRNTCPServerSockAccept(int32_t socket, int32_t reserved, int32_t ms, char* peer);
int ZRNTCPServerSockAcceptWait(int32_t socket, char* peer);
