/*
 * Opens listening sockets for an array of entries and takes connections from them. Listening
 * resolves the host and binds one non-blocking socket per entry, retiring the sockets already
 * opened when a later one fails. Accepting waits on the whole array at once, then takes one
 * connection from the entry the wait names. Closing and accepting read the array's size from entry
 * 0. The bare-socket functions go through the same code with a one-entry array.
 */
#include "ZRNTCPServer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr int kDefaultBacklog = 8;
constexpr uint32_t kLocalPort = 1;

bool IsLocal(uint32_t flags) { return (flags & kZRNFamilyMask) == kZRNFamilyLocal; }

// Keeps the count in 1..kZRNMaxWait, so a loop over the entries cannot overrun the fds array in
// ZRNTCPServerAccept; 0 reads as 1.
int EntryCount(const ZRNListener* listeners) {
  return std::clamp(listeners[0].count, 1, kZRNMaxWait);
}

// Opens one listening socket; returns it, or a negative result.
int OpenListener(uint32_t flags, const char* host, uint32_t port, int backlog) {
  sockaddr_storage addr{};
  int32_t addrLen = 0;
  int32_t family = 0;
  int32_t type = 0;
  int32_t protocol = 0;
  const int wanted = port == 0 ? -1 : static_cast<int>(port);
  const int r = ZRNLibGetAddrInfo(flags, host, wanted, nullptr, kZRNTypeStream, &addr, &addrLen,
                                  &family, &type, &protocol);
  if (r < 0) return r;

  const int fd = zrn_internal::NewSocket(family, type, protocol);
  if (fd < 0) return zrn_internal::FailErrno(errno);
  const int one = 1;
  if (family != AF_UNIX && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    // Each failure from here on saves errno before closing the socket, since the close may
    // overwrite it.
    const int e = errno;
    zrn_internal::CloseUnshared(fd);
    return zrn_internal::FailErrno(e);
  }
  // Without this an IPv6 wildcard listener could also claim the IPv4 side of its port and clash
  // with an IPv4 listener there.
  if (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    const int e = errno;
    zrn_internal::CloseUnshared(fd);
    return zrn_internal::FailErrno(e);
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), static_cast<socklen_t>(addrLen)) != 0 ||
      listen(fd, backlog) != 0) {
    const int e = errno;
    zrn_internal::CloseUnshared(fd);
    return zrn_internal::FailErrno(e);
  }
  // Accept only ever follows a wait that saw a connection, but the connection
  // may be gone by then (reset by the peer, or taken by another thread), and a
  // listener closed by another thread must not leave the accept blocked.
  const int nb = zrn_internal::SetNonBlocking(fd, true);
  if (nb < 0) {
    zrn_internal::CloseUnshared(fd);
    return nb;
  }
  return fd;
}

}  // namespace

int ZRNTCPServerListen(ZRNListener* listeners, uint32_t flags, const char* host, int backlog,
                       int count, const uint32_t* ports) {
  if (listeners == nullptr) return kZRNErrBadSize;
  const uint32_t localPort = kLocalPort;
  // A local listener has no list of ports, so the caller's count and ports are ignored and ports
  // may be null.
  if (IsLocal(flags)) {
    count = 1;
    ports = &localPort;
  }
  if (count < 1 || count > kZRNMaxWait || ports == nullptr) return kZRNErrBadSize;
  std::memset(listeners, 0, sizeof(ZRNListener) * static_cast<std::size_t>(count));
  if (backlog <= 0) backlog = kDefaultBacklog;
  listeners[0].flags = flags;
  listeners[0].count = count;

  for (int i = 0; i < count; ++i) {
    // Higher bits are dropped: 0x10050 listens on port 80, and 0x10000 counts as port 0.
    const uint32_t port = ports[i] & 0xffff;
    const int fd = OpenListener(flags, host, port, backlog);
    if (fd < 0) {
      for (int j = 0; j < i; ++j) zrn_internal::RetireSocket(listeners[j].socket);
      return fd;
    }
    listeners[i].port = port;
    zrn_internal::StoreSocket(listeners[i].socket, fd);
  }
  return 0;
}

int ZRNTCPServerListenOne(ZRNListener* listeners, uint32_t flags, const char* host, int port,
                          const char* service, int backlog) {
  if (!IsLocal(flags) && port <= 0) {
    // Only the service name can give the port now; an unknown one is a
    // failure with no socket error behind it.
    zrn_internal::SetLastError(0);
    port = ZRNLibServicePort(service, kZRNProtoTcp);
    if (port <= 0) return ZRNLibResult(-1);
  }
  const uint32_t one = static_cast<uint32_t>(port);
  return ZRNTCPServerListen(listeners, flags, host, backlog, 1, &one);
}

int ZRNTCPServerClose(ZRNListener* listeners) {
  if (listeners == nullptr) return kZRNErrNoSocket;
  const int count = EntryCount(listeners);
  int result = 0;
  for (int i = 0; i < count; ++i) {
    // An entry without a socket does not end the loop, so the ones after it are still closed.
    if (zrn_internal::RetireSocket(listeners[i].socket) < 0) result = kZRNErrNoSocket;
  }
  return result;
}

int ZRNTCPServerEnd(ZRNListener* listeners, int32_t) { return ZRNTCPServerClose(listeners); }

int ZRNTCPServerAccept(ZRNListener* listeners, int32_t, int32_t ms, ZRNContext* context,
                       char* peer, uint32_t* port) {
  if (context == nullptr) return kZRNErrBadSize;
  // Cleared first, so that any result other than 0 leaves the context without a socket.
  std::memset(context, 0, sizeof *context);
  if (listeners == nullptr) return kZRNErrNoSocket;
  // Only 0 is raised; a negative ms still waits without limit on a non-blocking array.
  if ((listeners[0].flags & kZRNNonBlocking) != 0 && ms == 0) ms = 1;

  const int count = EntryCount(listeners);
  zrn_internal::SocketUse use;
  int fds[kZRNMaxWait];
  for (int i = 0; i < count; ++i) fds[i] = use.Add(listeners[i].socket);
  const int idx = zrn_internal::WaitReady(fds, count, false, ms > 0 ? ms : -1);
  if (idx == kZRNErrTimeout) return 1;
  if (idx < 0) return idx;

  sockaddr_storage from{};
  socklen_t fromLen = sizeof from;
  // On Linux the new socket does not inherit the listener's non-blocking mode, so the connection
  // starts out blocking.
  int fd = accept4(fds[idx], reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_CLOEXEC);
  if (fd < 0) {
    // A connection that went away before it was taken is not the server's
    // failure: there is simply nothing to accept.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return 1;
    return zrn_internal::FailErrno(errno);
  }
  // ZRNTCPServerSockAccept returns the socket number itself, and 1 for nothing yet, so a socket
  // numbered 1 would be misread.
  fd = zrn_internal::KeepAboveStdio(fd);
  if (fd < 0) return zrn_internal::FailErrno(errno);
  zrn_internal::SetNoDelay(fd);

  context->count = 1;
  // This is the listener's own port, not the peer's, and tells the caller which entry took the
  // connection.
  context->port = listeners[idx].port;
  zrn_internal::StoreSocket(context->socket, fd);
  ZRNLibPeerName(context->host, nullptr, reinterpret_cast<const sockaddr*>(&from));
  if (peer != nullptr) zrn_internal::CopyText(peer, kZRNHostSize, context->host);
  if (port != nullptr) *port = context->port;
  return 0;
}

// Passes ms 0, which waits without limit on a blocking array but becomes 1 ms on a non-blocking
// one.
int ZRNTCPServerAcceptWait(ZRNListener* listeners, int32_t reserved, ZRNContext* context,
                           char* peer) {
  return ZRNTCPServerAccept(listeners, reserved, 0, context, peer, nullptr);
}

// With flagsPort 0x21F90 the flags are 2 and the port is 0x1F90, or 8080; a lower half of 0 leaves
// the port to the service name.
int ZRNTCPServerSockListen(const char* host, uint32_t flagsPort, const char* service, int backlog) {
  ZRNListener one[1];
  const int r = ZRNTCPServerListenOne(one, flagsPort >> 16, host,
                                      static_cast<int>(flagsPort & 0xffff), service, backlog);
  return r < 0 ? r : one[0].socket;
}

int ZRNTCPServerSockClose(int32_t socket) {
  ZRNListener one[1] = {{0, 1, 0, socket}};
  return ZRNTCPServerClose(one);
}

int ZRNTCPServerSockAccept(int32_t socket, int32_t reserved, int32_t ms, char* peer) {
  // The flags are 0, so ms 0 is not raised to 1 here and waits without limit.
  ZRNListener one[1] = {{0, 1, 0, socket}};
  ZRNContext accepted;
  const int r = ZRNTCPServerAccept(one, reserved, ms, &accepted, peer, nullptr);
  return r == 0 ? accepted.socket : r;
}

int ZRNTCPServerSockAcceptWait(int32_t socket, char* peer) {
  return ZRNTCPServerSockAccept(socket, 0, 0, peer);
}
