/*
 * Receives, sends, shuts down and closes on connected stream sockets. Receives go through
 * RecvOnce, which takes bytes from the first ready context of an array, and RecvAll repeats it
 * until the buffer is full; sends go through SendOnce. These paths mark their sockets as in use
 * for the whole call, so a close from another thread ends a wait without the descriptor number
 * being reused under it. The bare-socket forms wrap the number in a short-lived record and call
 * the context forms.
 */
#include "ZRNTCPIo.h"

#include "ZRWPlatform.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// One read from whichever context of the array is ready first.
int RecvOnce(ZRNContext* context, void* buffer, int32_t size, char* peer, uint32_t* port,
             int32_t ms) {
  // The first entry decides: without a socket there, the array is refused even if later entries
  // have one.
  if (context == nullptr || zrn_internal::LoadSocket(context->socket) <= 0) return kZRNErrNoSocket;
  if (buffer == nullptr || size <= 0) return kZRNErrBadSize;
  // Keeps the loops inside fds: a count of 0 is taken as 1, and of 100 entries only the first 64
  // are covered.
  const int count = std::clamp(context->count, 1, kZRNMaxWait);

  zrn_internal::SocketUse use;
  int fds[kZRNMaxWait];
  // Each field is read once and the loops below work on these copies, so a record closed meanwhile
  // cannot change which socket an index means. Entries without a socket stay 0 or less and are
  // skipped.
  for (int i = 0; i < count; ++i) fds[i] = use.Add(context[i].socket);

  // Bytes that are there already are read at once, in array order, without
  // a wait first: one call per read where the data has arrived.
  for (int i = 0; i < count; ++i) {
    if (fds[i] <= 0) continue;
    const ssize_t n = ::recv(fds[i], buffer, static_cast<std::size_t>(size), MSG_DONTWAIT);
    if (n > 0) {
      if (peer != nullptr) zrn_internal::CopyText(peer, kZRNHostSize, context[i].host);
      if (port != nullptr) *port = context[i].port;
      return static_cast<int>(n);
    }
    // End of stream on one context ends the call for the whole array, and peer and port are left
    // as they were.
    if (n == 0) return kZRNErrPeerClosed;
    // These three only mean that nothing was read here, so the next entry is tried; the wait below
    // comes back to this one.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return zrn_internal::FailErrno(errno);
    }
  }

  // Fixed once, on a clock that does not jump, so repeated waits share one limit. With ms of 0 or
  // less it is not used.
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
  for (;;) {
    int wait = -1;
    if (ms > 0) {
      // Rounded up so that a remainder of 0.4 ms still waits 1 ms; rounding down would give 0 and
      // time out early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return kZRNErrTimeout;
      wait = static_cast<int>(left.count());
    }
    const int idx = zrn_internal::WaitReady(fds, count, false, wait);
    if (idx < 0) return idx;
    // Never block in the read itself: the wait above is the only one, so the
    // time limit holds even when the socket was switched to blocking reads
    // and another reader took the data first.
    const ssize_t n = ::recv(fds[idx], buffer, static_cast<std::size_t>(size), MSG_DONTWAIT);
    if (n > 0) {
      if (peer != nullptr) zrn_internal::CopyText(peer, kZRNHostSize, context[idx].host);
      if (port != nullptr) *port = context[idx].port;
      return static_cast<int>(n);
    }
    if (n == 0) return kZRNErrPeerClosed;
    // The data was gone or a signal came in; wait again with the time that is left.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return zrn_internal::FailErrno(errno);
  }
}

// The time limit applies to each read anew, so the whole call can last longer than ms. With
// several contexts the pieces may come from different ones, and peer and port name the last. On
// failure the bytes already read are in the buffer, but their number is not returned.
int RecvAll(ZRNContext* context, void* buffer, int32_t length, char* peer, uint32_t* port,
            int32_t ms) {
  if (context == nullptr || zrn_internal::LoadSocket(context->socket) <= 0) return kZRNErrNoSocket;
  if (buffer == nullptr || length <= 0) return kZRNErrBadSize;
  auto* p = static_cast<char*>(buffer);
  int32_t have = 0;
  // RecvOnce gives at least 1 or a negative result, so the loop always advances. For length 10,
  // reads of 4 and 6 bytes end it.
  while (have < length) {
    const int n = RecvOnce(context, p + have, length - have, peer, port, ms);
    if (n < 0) return n;
    have += n;
  }
  return length;
}

// A failed query counts as blocking.
bool IsNonBlocking(int fd) {
  const int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && (fl & O_NONBLOCK) != 0;
}

}  // namespace

int ZRNTCPIoRecv(ZRNContext* context, int32_t, void* buffer, int32_t size, int32_t ms) {
  return RecvOnce(context, buffer, size, nullptr, nullptr, ms);
}

int ZRNTCPIoRecvWait(ZRNContext* context, int32_t reserved, void* buffer, int32_t size) {
  // 0 means no time limit.
  return ZRNTCPIoRecv(context, reserved, buffer, size, 0);
}

int ZRNTCPIoRecvFull(ZRNContext* context, int32_t, void* buffer, int32_t length, int32_t ms) {
  return RecvAll(context, buffer, length, nullptr, nullptr, ms);
}

int ZRNTCPIoRecvFrom(ZRNContext* context, int32_t, void* buffer, int32_t size, char* peer,
                     uint32_t* port, int32_t ms) {
  return RecvOnce(context, buffer, size, peer, port, ms);
}

int ZRNTCPIoRecvFromWait(ZRNContext* context, int32_t reserved, void* buffer, int32_t size,
                         char* peer, uint32_t* port) {
  return ZRNTCPIoRecvFrom(context, reserved, buffer, size, peer, port, 0);
}

int ZRNTCPIoRecvFullFrom(ZRNContext* context, int32_t, void* buffer, int32_t length, char* peer,
                         uint32_t* port, int32_t ms) {
  return RecvAll(context, buffer, length, peer, port, ms);
}

namespace {

// One send call (repeated when a signal interrupted it). waitForRoom: a full
// send buffer blocks (until the socket's send time-out, reported as such);
// otherwise it sends nothing and gives 0.
int SendOnce(ZRNContext* context, const void* data, int32_t length, bool waitForRoom) {
  if (context == nullptr) return kZRNErrNoSocket;
  zrn_internal::SocketUse use;
  const int fd = use.Add(context->socket);
  if (fd <= 0) return kZRNErrNoSocket;
  if (length < 0 || (data == nullptr && length > 0)) return kZRNErrBadSize;
  // Without MSG_NOSIGNAL, sending to a connection the peer has closed would raise SIGPIPE, which
  // ends the process by default; this way it comes back as an error.
  const int flags = MSG_NOSIGNAL | (waitForRoom ? 0 : MSG_DONTWAIT);
  for (;;) {
    const ssize_t n = ::send(fd, data, static_cast<std::size_t>(length), flags);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitForRoom) return 0;
      // A socket in non-blocking mode falls through instead, and its full buffer is reported as
      // the errno it is.
      if (!IsNonBlocking(fd)) {
        // A blocking socket only says "again" when its send time-out ran out.
        zrn_internal::SetLastError(zrw_wsa::kETIMEDOUT);
        return -zrw_wsa::kETIMEDOUT;
      }
    }
    return zrn_internal::FailErrno(errno);
  }
}

}  // namespace

int ZRNTCPIoSend(ZRNContext* context, int32_t, const void* data, int32_t length) {
  return SendOnce(context, data, length, true);
}

int ZRNTCPIoSendNoWait(ZRNContext* context, const void* data, int32_t length) {
  return SendOnce(context, data, length, false);
}

int ZRNTCPIoShutdown(ZRNContext* context, int how) {
  if (context == nullptr) return kZRNErrNoSocket;
  zrn_internal::SocketUse use;
  const int fd = use.Add(context->socket);
  if (fd <= 0) return kZRNErrNoSocket;
  // These numbers are one above the Linux constants: 1 stops receiving, 2 stops sending, and
  // anything else stops both.
  const int mode = how == 1 ? SHUT_RD : how == 2 ? SHUT_WR : SHUT_RDWR;
  ::shutdown(fd, mode);  // a socket that is not connected has nothing to shut
  return 0;
}

int ZRNTCPIoClose(ZRNContext* context, int32_t) {
  if (context == nullptr) return kZRNErrNoSocket;
  // Needs no SocketUse, since the retire itself takes the number out of the field. A second close
  // therefore finds 0 and returns -9.
  return zrn_internal::RetireSocket(context->socket);
}

int ZRNTCPIoGetSocket(const ZRNContext* context, int32_t* socketOut, int32_t* socketOut2,
                      char* host) {
  // A null context is allowed and reads as no socket with an empty host. The number given out is
  // not marked as in use, so it holds only until the record is closed.
  const int32_t fd = context != nullptr ? zrn_internal::LoadSocket(context->socket) : 0;
  if (socketOut != nullptr) *socketOut = fd > 0 ? fd : 0;
  if (socketOut2 != nullptr) *socketOut2 = fd > 0 ? fd : 0;
  if (host != nullptr) zrn_internal::CopyText(host, kZRNHostSize, context != nullptr ? context->host : "");
  return fd > 0 ? fd : kZRNErrNoSocket;
}

int ZRNTCPIoFromSocket(ZRNContext* context, int32_t socket, uint32_t port, const char* host) {
  if (context == nullptr) return kZRNErrBadSize;
  // A socket the record held before is forgotten, not closed, and host must not point into this
  // record.
  std::memset(context, 0, sizeof *context);
  context->count = 1;
  context->port = port;
  // Stored unchecked; with 0 or less, later operations on the record return -9.
  zrn_internal::StoreSocket(context->socket, socket);
  zrn_internal::CopyText(context->host, sizeof context->host, host);
  return 0;
}

namespace {

// A record that lives for one call around a bare socket number.
struct BareContext {
  // There is no destructor on purpose of ownership: the socket stays open when the record goes
  // away, unless a close was called on it.
  explicit BareContext(int32_t socket) { ZRNTCPIoFromSocket(&record, socket, 0, nullptr); }
  ZRNContext record;
};

}  // namespace

int ZRNTCPIoSockRecvWait(int32_t socket, void* buffer, int32_t size) {
  BareContext c(socket);
  return ZRNTCPIoRecvWait(&c.record, 0, buffer, size);
}

int ZRNTCPIoSockRecv(int32_t socket, void* buffer, int32_t size, int32_t ms) {
  BareContext c(socket);
  return ZRNTCPIoRecv(&c.record, 0, buffer, size, ms);
}

int ZRNTCPIoSockRecvFull(int32_t socket, void* buffer, int32_t length, int32_t ms) {
  BareContext c(socket);
  return ZRNTCPIoRecvFull(&c.record, 0, buffer, length, ms);
}

int ZRNTCPIoSockSend(int32_t socket, const void* data, int32_t length) {
  BareContext c(socket);
  return ZRNTCPIoSend(&c.record, 0, data, length);
}

int ZRNTCPIoSockShutdown(int32_t socket, int how) {
  BareContext c(socket);
  return ZRNTCPIoShutdown(&c.record, how);
}

int ZRNTCPIoSockClose(int32_t socket) {
  BareContext c(socket);
  // Only the temporary record is cleared. The caller's copy of the number must not be used again,
  // because the system may give it to a new socket.
  return ZRNTCPIoClose(&c.record, 0);
}
