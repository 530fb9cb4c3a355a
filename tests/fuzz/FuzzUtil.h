// Shared pieces of the fuzz targets: a private directory per process, files
// written into it, and a small reader of the option bytes at the front of an
// input.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <algorithm>

#include "../support/TempDir.h"

namespace fuzz {

// Ends the run with the place of the broken expectation.
inline void check(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed at %s:%d\n", file, line);
  // With FUZZ_STOP_ON_CHECK set the process waits to be looked at.
  if (std::getenv("FUZZ_STOP_ON_CHECK") != nullptr) {
    std::fprintf(stderr, "pid %d waits\n", static_cast<int>(::getpid()));
    // libFuzzer's per-input alarm would end the process while it waits:
    // this thread no longer takes it, and in any other thread it is ignored.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    for (;;) ::pause();
  }
  std::abort();
}

// A directory of this process under the temporary directory, made once and
// removed at exit.
inline const std::string& workDir() {
  static const std::string dir = [] {
    static const std::filesystem::path made = pelmora_test::makeTempDir("pelmora-fuzz");
    check(!made.empty());
    std::atexit([] { pelmora_test::removeTempDir(made); });
    return made.string();
  }();
  return dir;
}

// Writes size bytes into name inside workDir(); returns the path.
inline std::string writeFile(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = workDir() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr);
  if (size > 0) check(std::fwrite(data, 1, size, f) == size);
  check(std::fclose(f) == 0);
  return path;
}

// count different TCP ports for listeners that the library opens itself on
// all addresses. They lie below the range the system gives out for
// outgoing connections: the many short connections of a fuzz run (of this
// process and of others) would otherwise hold the very port a listener
// wants. Each is checked free on all addresses when it is picked.
inline std::vector<int> listenPorts(int count) {
  std::vector<int> ports;
  uint32_t state = static_cast<uint32_t>(::getpid()) * 2654435761u;
  while (static_cast<int>(ports.size()) < count) {
    state = state * 1103515245u + 12345u;
    const int port = 20000 + static_cast<int>((state >> 8) % 12000);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free && std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  return ports;
}

// libFuzzer enforces its per-input time-out (-timeout=T) with a SIGALRM
// timer that fires every T/2 + 1 seconds (16 s for 30) into the fuzzing
// thread, whatever that thread is doing. A blocking call of the harness it lands in (connect, poll, send,
// recv) comes back with EINTR: that is neither a failure nor the peer's
// answer, so the harness goes on with the call.
inline bool interrupted(ssize_t r) { return r < 0 && errno == EINTR; }

// Waits up to ms for events on fd, going on after interruptions with the
// time that is left: the poll result (0 when the time ran out).
inline int pollFor(int fd, short events, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (!interrupted(r)) return r;
  }
}

// A TCP socket connected to 127.0.0.1:port. A fuzz run makes tens of
// thousands of short connections, and each one, once ended, holds its local
// address and port for a minute. Taken from the range the system gives out
// for outgoing connections, they would leave the listeners of other
// programs on this machine without a free port. So each connection comes
// from one fixed port of this process below that range (and below the
// listeners' ports), from the next of many loopback addresses. -1 when the
// connect fails (errno tells why).
inline int connectLoopback(int port) {
  static const uint16_t local = static_cast<uint16_t>(10000 + ::getpid() % 9000);
  static uint32_t next = 0;
  const uint32_t n = next++ % (250 * 250);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl((127u << 24) | ((2 + n / 250) << 8) | (2 + n % 250));
  from.sin_port = htons(local);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
  if (ok && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ok = false;
    if (errno == EINTR) {
      // The connection goes on being made: its outcome is the socket's
      // error once it is writable.
      int error = 0;
      socklen_t length = sizeof error;
      if (pollFor(fd, POLLOUT, 15000) == 1 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0) {
        ok = error == 0;
        errno = error != 0 ? error : ETIMEDOUT;
      } else {
        errno = ETIMEDOUT;
      }
    }
  }
  if (!ok) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Sends the bytes in pieces of 1 to maxPiece bytes whose sizes come from a
// small generator seeded by seed, then ends the writing side.
inline void feedInPieces(int fd, const uint8_t* data, size_t size, uint16_t seed, size_t maxPiece) {
  uint32_t state = seed | 1u;
  size_t done = 0;
  while (done < size) {
    state = state * 1103515245u + 12345u;
    const size_t piece = std::min<size_t>(size - done, 1 + (state >> 16) % maxPiece);
    ssize_t n = 0;
    do {
      n = ::send(fd, data + done, piece, MSG_NOSIGNAL);
    } while (interrupted(n));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

// Takes bytes off the front of an input; zero once it is used up.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace fuzz
