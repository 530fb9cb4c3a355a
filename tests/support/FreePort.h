// Free TCP ports for listeners that the library opens itself (it takes a port
// number, never port 0).
//
// A port handed out by bind(port 0) comes from the range the system also uses
// for the local end of every outgoing connection, and one bound with
// SO_REUSEADDR may be handed out again to another such socket: with many
// tests running at once, some other socket may take it before the library
// listens. So ports are picked at random below that range, where the system
// never assigns one on its own, and claimed by a bind without SO_REUSEADDR,
// which fails while any other socket holds the port.
// Free of GoogleTest so that the benchmarks can use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>

namespace pelmora_test {

// The first port the system hands out on its own (32768 when unknown).
inline int firstAutomaticPort() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(in >> low) || low <= 0 || low > 65535) low = 32768;
  return low;
}

// A socket of family (AF_INET or AF_INET6) bound to a free port on every
// address, or -1; the port in *port. The socket holds the port until closed.
// With shareable, SO_REUSEADDR is set after the bind: a listener with
// SO_REUSEADDR (as the library's are) may then bind the port beside it,
// while a bind without it still fails.
inline int bindFreePort(int family, bool shareable, int* port) {
  constexpr int kLowest = 10000;
  static std::mutex lock;
  static std::mt19937 random{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
  const int highest = firstAutomaticPort() - 1;
  if (highest <= kLowest) return -1;
  std::uniform_int_distribution<int> pick(kLowest, highest);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int candidate = 0;
    {
      const std::lock_guard guard(lock);
      candidate = pick(random);
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(candidate));
    sockaddr_in6 addr6{};
    addr6.sin6_family = AF_INET6;
    addr6.sin6_addr = in6addr_any;
    addr6.sin6_port = addr.sin_port;
    const int bound = family == AF_INET6
                          ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6)
                          : ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (bound != 0) {
      ::close(fd);
      continue;
    }
    const int one = 1;
    if (shareable && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      ::close(fd);
      return -1;
    }
    *port = candidate;
    return fd;
  }
  return -1;
}

}  // namespace pelmora_test

// A port that was free a moment ago, below the system's automatic range, or
// -1 when none could be found.
inline int freePort() {
  int port = -1;
  const int fd = pelmora_test::bindFreePort(AF_INET, false, &port);
  if (fd < 0) return -1;
  ::close(fd);
  return port;
}

// Whether a socket listens on the TCP port of any address (IPv4 or IPv6):
// state 0A in the kernel's socket tables.
inline bool portListening(int port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
    }
  }
  return false;
}
