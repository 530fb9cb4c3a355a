/*
 * Opens stream connections in two steps. ZRNTCPClientSocket resolves the host to learn the family
 * and makes the socket; ZRNTCPClientConnect resolves again with the port, connects and waits
 * within the time limit. The record carries the socket, family bits and host text from one step to
 * the next, so the socket step must come first. The open functions run both steps.
 */
#include "ZRNTCPClient.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

// Both family bits must be set: IPv4 (0x4) and IPv6 (0x8) each share one bit with local (0xc), so
// a plain bit test would match them too.
bool IsLocal(uint32_t flags) { return (flags & kZRNFamilyMask) == kZRNFamilyLocal; }

// Looks at no more than 256 bytes, so a text without a terminator is not read beyond that. 255
// characters pass, 256 do not, and null passes.
bool HostTooLong(const char* host) {
  return host != nullptr && strnlen(host, kZRNHostSize) >= static_cast<std::size_t>(kZRNHostSize);
}

// Connects fd; 0 when connected, else a negative result.
int ConnectSocket(ZRNContext* context, int fd, uint32_t flags, const char* host, int port,
                  int32_t ms) {
  // A separate copy, so that storing the host at the end also works when the caller passed the
  // record's own host field.
  char target[kZRNHostSize];
  if (host != nullptr && host[0] != '\0') {
    if (HostTooLong(host)) return kZRNErrBadSize;
    zrn_internal::CopyText(target, sizeof target, host);
  } else {
    zrn_internal::CopyText(target, sizeof target, context->host);
  }

  sockaddr_storage addr{};
  int32_t addrLen = 0;
  // The family bits come from the record, not from this call's flags, because the socket was made
  // under the stored ones.
  const int resolved = ZRNLibGetAddrInfo(context->flags & kZRNFamilyMask, target,
                                         port == 0 ? -1 : port, nullptr, kZRNTypeStream, &addr,
                                         &addrLen, nullptr, nullptr, nullptr);
  if (resolved < 0) return resolved;

  const bool noWait = (flags & kZRNNonBlocking) != 0;
  if (noWait) ms = 0;
  // A blocking connect would not heed ms, so a time limit also needs non-blocking mode; without
  // either, connect itself blocks.
  const bool switched = noWait || ms > 0;
  if (switched) {
    const int r = zrn_internal::SetNonBlocking(fd, true);
    if (r < 0) return r;
  }
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), static_cast<socklen_t>(addrLen));
  // Saved at once, since the mode switch below can overwrite errno.
  const int err = rc == 0 ? 0 : errno;
  // Back to blocking before the wait, so that none of the returns below has to restore it.
  if (switched) zrn_internal::SetNonBlocking(fd, false);

  // EISCONN counts as success: a socket kept after a time-out may have finished connecting by the
  // next call.
  if (rc != 0 && err != EISCONN) {
    // A connection under way (or a blocking connect cut short by a signal,
    // which goes on by itself) is waited for; anything else failed at once.
    if (err != EINPROGRESS && err != EALREADY && err != EINTR) return zrn_internal::FailErrno(err);
    // With kZRNNonBlocking ms is 0 and this only looks; if the mode was not switched, the wait has
    // no limit.
    const int w = zrn_internal::WaitReady(&fd, 1, true, switched ? ms : -1);
    if (w == kZRNErrTimeout) return noWait ? kZRNErrConnFailed : kZRNErrTimeout;
    if (w < 0) return kZRNErrConnFailed;
    // The pending error, read once the wait is over, is the outcome: 0 is a
    // connection, anything else (refused, unreachable) is that failure.
    int pending = 0;
    socklen_t len = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) return zrn_internal::FailErrno(errno);
    if (pending != 0) return zrn_internal::FailErrno(pending);
  }

  zrn_internal::SetNoDelay(fd);
  context->count = 1;
  // The local look-up gives 0 as port, so the caller's own number is stored, cut to 16 bits: 70000
  // becomes 4464.
  context->port = IsLocal(context->flags) ? static_cast<uint32_t>(port) & 0xffff
                                          : static_cast<uint32_t>(resolved);
  zrn_internal::CopyText(context->host, sizeof context->host, target);
  return 0;
}

}  // namespace

int ZRNTCPClientSocket(ZRNContext* context, uint32_t flags, const char* host) {
  if (context == nullptr) return kZRNErrBadSize;
  // Zeroed before the checks, so every failure below leaves the record without a socket. A socket
  // it held before is not closed, and host must not point into the record.
  std::memset(context, 0, sizeof *context);
  if (HostTooLong(host)) return kZRNErrBadSize;

  sockaddr_storage addr{};
  int32_t family = 0;
  int32_t protocol = 0;
  const int r = ZRNLibGetAddrInfo(flags, host, 0, nullptr, kZRNTypeStream, &addr, nullptr,
                                  &family, nullptr, &protocol);
  if (r < 0) return r;
  const int fd = zrn_internal::NewSocket(family, SOCK_STREAM, protocol);
  if (fd < 0) return zrn_internal::FailErrno(errno);

  context->flags = flags;
  context->count = 1;
  zrn_internal::StoreSocket(context->socket, fd);
  zrn_internal::CopyText(context->host, sizeof context->host, host);
  return 0;
}

int ZRNTCPClientConnect(ZRNContext* context, uint32_t flags, const char* host, int port,
                        int32_t ms) {
  if (context == nullptr) return kZRNErrNoSocket;
  zrn_internal::SocketUse use;
  const int fd = use.Add(context->socket);
  if (fd <= 0) return kZRNErrNoSocket;
  const int r = ConnectSocket(context, fd, flags, host, port, ms);
  // The socket is still marked by use here, so it is shut down now and its descriptor is released
  // when use goes out of scope.
  if (r < 0 && (flags & kZRNKeepOnFail) == 0) zrn_internal::RetireSocket(context->socket);
  return r;
}

int ZRNTCPClientOpen(ZRNContext* context, uint32_t flags, const char* host, int port,
                     const char* service, int32_t ms) {
  if (!IsLocal(flags) && port <= 0) {
    // Cleared so that an error left by an earlier call is not reported as the reason for this
    // failure.
    zrn_internal::SetLastError(0);
    port = ZRNLibServicePort(service, kZRNProtoTcp);
    if (port <= 0) return ZRNLibResult(-1);
  }
  const int r = ZRNTCPClientSocket(context, flags, host);
  if (r < 0) return r;
  return ZRNTCPClientConnect(context, flags, host, port, ms);
}

int ZRNTCPClientSockOpen(const char* host, uint32_t flagsPort, const char* service, int32_t ms) {
  // Zeroed because the open can fail in the service look-up before it touches the record, and the
  // clean-up below reads the socket field.
  ZRNContext c{};
  // For example, 0x00041F90 splits into flags 0x4 (IPv4) and port 8080. kZRNKeepOnFail (0x8000)
  // still fits in the upper half.
  const int r = ZRNTCPClientOpen(&c, flagsPort >> 16, host, static_cast<int>(flagsPort & 0xffff),
                                 service, ms);
  if (r < 0) {
    // The record ends with this call, so a socket kept on failure would be lost.
    zrn_internal::RetireSocket(c.socket);
    return r;
  }
  return c.socket;
}

int ZRNTCPClientSockOpenWait(const char* host, uint32_t flagsPort, const char* service) {
  return ZRNTCPClientSockOpen(host, flagsPort, service, 0);
}
