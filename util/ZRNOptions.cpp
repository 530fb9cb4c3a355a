/*
 * Sets socket options on a connection, one option per call. The public functions only pick an
 * option; ApplyTo marks the record's socket as in use, then Apply checks the value and makes the
 * system call. The mark keeps a close from another thread from releasing the descriptor number in
 * between. The bare-socket forms put the number in a temporary record and take the same path.
 */
#include "ZRNOptions.h"

#include "ZRNTCPIo.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace {

enum class Option { kRecvBuffer, kSendBuffer, kRecvTimeout, kSendTimeout, kNonBlocking, kKeepAlive };

// Expects a positive descriptor that the caller has already marked as in use.
int Apply(int fd, Option option, int32_t value) {
  int rc = 0;
  switch (option) {
    case Option::kRecvBuffer:
    case Option::kSendBuffer: {
      if (value < 0) return kZRNErrBadSize;
      const int size = value;
      rc = setsockopt(fd, SOL_SOCKET, option == Option::kRecvBuffer ? SO_RCVBUF : SO_SNDBUF, &size,
                      sizeof size);
      break;
    }
    case Option::kRecvTimeout:
    case Option::kSendTimeout: {
      if (value < 0) return kZRNErrBadSize;
      timeval tv{};
      // A value of 2500 gives 2 seconds and 500000 microseconds; 0 gives an all-zero timeval,
      // which the kernel takes as no time-out.
      tv.tv_sec = value / 1000;
      tv.tv_usec = static_cast<suseconds_t>(value % 1000) * 1000;
      rc = setsockopt(fd, SOL_SOCKET, option == Option::kRecvTimeout ? SO_RCVTIMEO : SO_SNDTIMEO, &tv,
                      sizeof tv);
      break;
    }
    case Option::kNonBlocking:
      // Returned directly because the result is already 0 or a negated socket error number; the
      // errno conversion at the end is for setsockopt.
      return zrn_internal::SetNonBlocking(fd, (value & 1) != 0);
    case Option::kKeepAlive: {
      // Just bit 0 counts, so 3 turns keep-alive on and 2 turns it off.
      const int on = value & 1;
      rc = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      break;
    }
  }
  return rc == 0 ? 0 : zrn_internal::FailErrno(errno);
}

int ApplyTo(ZRNContext* context, Option option, int32_t value) {
  if (context == nullptr) return kZRNErrNoSocket;
  zrn_internal::SocketUse use;
  // The mark lasts until this function returns, so it covers the whole of Apply.
  const int fd = use.Add(context->socket);
  if (fd <= 0) return kZRNErrNoSocket;
  return Apply(fd, option, value);
}

int ApplyToSocket(int32_t socket, Option option, int32_t value) {
  // Left uninitialised here since the next call zeroes the whole record. Nothing closes the socket
  // when the record goes out of scope.
  ZRNContext c;
  ZRNTCPIoFromSocket(&c, socket, 0, nullptr);
  return ApplyTo(&c, option, value);
}

}  // namespace

int ZRNOptionsRecvBuffer(ZRNContext* context, int32_t value) { return ApplyTo(context, Option::kRecvBuffer, value); }
int ZRNOptionsSendBuffer(ZRNContext* context, int32_t value) { return ApplyTo(context, Option::kSendBuffer, value); }
int ZRNOptionsRecvTimeout(ZRNContext* context, int32_t value) { return ApplyTo(context, Option::kRecvTimeout, value); }
int ZRNOptionsSendTimeout(ZRNContext* context, int32_t value) { return ApplyTo(context, Option::kSendTimeout, value); }
int ZRNOptionsNonBlocking(ZRNContext* context, int32_t value) { return ApplyTo(context, Option::kNonBlocking, value); }
int ZRNOptionsKeepAlive(ZRNContext* context, int32_t value) { return ApplyTo(context, Option::kKeepAlive, value); }

int ZRNOptionsSockRecvBuffer(int32_t socket, int32_t value) { return ApplyToSocket(socket, Option::kRecvBuffer, value); }
int ZRNOptionsSockSendBuffer(int32_t socket, int32_t value) { return ApplyToSocket(socket, Option::kSendBuffer, value); }
int ZRNOptionsSockRecvTimeout(int32_t socket, int32_t value) { return ApplyToSocket(socket, Option::kRecvTimeout, value); }
int ZRNOptionsSockSendTimeout(int32_t socket, int32_t value) { return ApplyToSocket(socket, Option::kSendTimeout, value); }
int ZRNOptionsSockNonBlocking(int32_t socket, int32_t value) { return ApplyToSocket(socket, Option::kNonBlocking, value); }
int ZRNOptionsSockKeepAlive(int32_t socket, int32_t value) { return ApplyToSocket(socket, Option::kKeepAlive, value); }
