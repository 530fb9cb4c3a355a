// Stream sockets: records, results and library services.
//
// Every socket operation works on a record the caller owns: a ZRNContext for a
// connection, an array of ZRNListener entries for a server. Arrays of either
// can be waited on together; the first entry's count says how many entries
// the array has.
//
// Results: 0 or positive on success (a byte count, an index, a port or a
// socket number, as each function says), else negative: the kZRNErr...
// values below, or a socket error number negated (-10061 refused, -10054
// reset, -11001 host not found, ...). A raw Linux errno never comes out.
//
// A socket that one thread waits on may be closed by another: the close shuts
// it down at once (which ends the wait) and the descriptor itself is released
// only when no operation of these modules uses it any more, so its number is
// never reused under a running call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// Size of the host texts (the record's host field, peer texts given out).
constexpr int kZRNHostSize = 256;

// Most sockets one wait covers; also the most ports one server listens on.
constexpr int kZRNMaxWait = 64;

// Option bits of ZRNContext::flags and ZRNListener::flags.
constexpr uint32_t kZRNFamilyMask = 0xc;
constexpr uint32_t kZRNFamilyAny = 0x0;
constexpr uint32_t kZRNFamilyIPv4 = 0x4;
constexpr uint32_t kZRNFamilyIPv6 = 0x8;
constexpr uint32_t kZRNFamilyLocal = 0xc;  // path-named socket; the host text is the path
constexpr uint32_t kZRNNonBlocking = 0x1;  // listener: accept waits at least 1 ms; connect: no wait
constexpr uint32_t kZRNReuseAddr = 0x2;    // listeners always reuse the address on this platform
constexpr uint32_t kZRNKeepOnFail = 0x8000;  // connect: keep the socket when the connection fails

// Results.
constexpr int kZRNErrFailed = -1;        // a failure without a system error number
constexpr int kZRNErrNoSocket = -9;      // the record has no socket
constexpr int kZRNErrBadSize = -22;      // a bad size, length or text
constexpr int kZRNErrConnFailed = -107;  // the connection was not made
constexpr int kZRNErrPeerClosed = -108;  // the peer closed the connection
constexpr int kZRNErrTimeout = -138;     // nothing happened within the time limit

// Library flags (ZRNLibSetFlags).
constexpr uint32_t kZRNLibNumericHost = 0x1;  // peer texts as numbers, no reverse look-up

// ZRNLibSelect modes.
constexpr int kZRNSelectContexts = 0x1;  // the array is of ZRNContext (else ZRNListener)
constexpr int kZRNSelectWritable = 0x2;  // wait until writable (else readable)

// ZRNLibServicePort protocols and ZRNLibGetAddrInfo types.
constexpr int kZRNProtoTcp = 1;
constexpr int kZRNProtoUdp = 2;
constexpr int kZRNTypeStream = 1;
constexpr int kZRNTypeDatagram = 2;

// Address families as ZRNLibGetAddrInfo reports them and the text functions
// take them: the platform's own values.
constexpr int kZRNAfLocal = AF_UNIX;
constexpr int kZRNAfIPv4 = AF_INET;
constexpr int kZRNAfIPv6 = AF_INET6;

// One connection, or the first of an array of connections waited on together.
struct ZRNContext {
  uint32_t flags;  // option bits given when the socket was made
  int32_t count;   // entries in the array that starts here (1 for a single connection)
  uint32_t port;   // the connected port, or the listener's port for an accepted connection
  int32_t socket;  // socket number; 0 or less = none
  uint8_t reserved[8];
  char host[kZRNHostSize];  // host connected to, or the peer's text for an accepted connection
  // Datagram fields: kept for the record's shape; no stream operation uses them.
  char iface[kZRNHostSize];
  uint8_t peerAddr[256];
  int32_t peerAddrLen;
};

// One listening port; a server is an array of them, one per port.
struct ZRNListener {
  uint32_t flags;  // option bits given to the listen
  int32_t count;   // number of entries (valid in entry 0)
  uint32_t port;   // the port listened on
  int32_t socket;  // listening socket; 0 or less = none
};

// flags = (flags & ~mask) | (value & mask); returns the new flags.
uint32_t ZRNLibSetFlags(uint32_t mask, uint32_t value);
uint32_t ZRNLibGetFlags();

// The calling thread's last socket error, as a positive socket error number (0 none).
int ZRNLibLastError();

// -1 becomes the negated last socket error (-1 when that is 0); other values pass.
int ZRNLibResult(int result);

// Port (host order) of a named service for protocol kZRNProtoTcp or
// kZRNProtoUdp; -1 when the name is empty or unknown.
int ZRNLibServicePort(const char* name, int protocol);

// Resolves host and port (or the service name when port <= 0) for a socket of
// type kZRNTypeStream or kZRNTypeDatagram (other: 0) and the family bits of
// flags. No host: the wildcard address. Local family: no look-up, the host is
// the path. Fills the first answer's address, its length, family, socket type
// and protocol. Returns the port (port & 0xffff; for port <= 0 the service's
// port, -1 without one; 0 for the local family), or negative: -22 a bad host
// text, -11001..-11004 and other socket error numbers negated for a failed look-up.
int ZRNLibGetAddrInfo(uint32_t flags, const char* host, int port, const char* service,
                      int type, sockaddr_storage* addr, int32_t* addrLen, int32_t* family,
                      int32_t* sockType, int32_t* protocol);

// Waits until an entry of the array is readable (or writable, mode
// kZRNSelectWritable); mode kZRNSelectContexts says the array is of
// ZRNContext, else of ZRNListener. ms > 0 bounds the wait, else it has no
// limit; a single socket with ms <= 0 is reported ready at once. Returns the
// index of the first ready entry in array order, -9 without any socket, -138
// on time-out, or a negated socket error number.
int ZRNLibSelect(const void* array, int mode, int ms);

// Text of a peer's socket address into text (kZRNHostSize bytes): the
// numeric form, or the reverse look-up's name unless kZRNLibNumericHost is
// set; the path for a local socket. addr16 (may be null) gets the 16 bytes of
// an IPv6 address, zeros otherwise. Returns text.
char* ZRNLibPeerName(char* text, uint8_t* addr16, const sockaddr* address);

// Raw address (4 bytes IPv4 when family is kZRNAfIPv4, else 16 bytes IPv6)
// to text of at most size - 1 characters: "%d.%d.%d.%d", or IPv6 groups in
// "%x" with the first inner run of zero groups written "::" (0::1). Returns text.
char* ZRNLibAddrToText(int family, const void* raw, char* text, int size);

// Text to a raw address (IPv4 when family is kZRNAfIPv4, else IPv6, where
// one "::" stands for the missing zero groups). Returns 1, or -22 when the
// text is not an address.
int ZRNLibTextToAddr(int family, const char* text, void* raw);

// The same on the address part of a sockaddr_in (kZRNAfIPv4) or sockaddr_in6.
char* ZRNLibSockAddrToText(int family, const sockaddr* address, char* text, int size);
int ZRNLibTextToSockAddr(int family, const char* text, sockaddr* address);

// Services shared by the socket modules; not for other callers.
namespace zrn_internal {

// Records the socket error number of a Linux errno as the thread's last error and
// returns it negated (-1 when errno is 0).
int FailErrno(int linuxErrno);
// Records a socket error number as the thread's last error.
void SetLastError(int wsa);

// Reads or writes a record's socket field atomically (another thread may
// close the record while this one uses it).
int32_t LoadSocket(const int32_t& field);
void StoreSocket(int32_t& field, int32_t value);

// Moves a new descriptor off the standard stream numbers 0-2 (0 would read
// as "no socket", 1 as "nothing yet" in the bare accept). Returns the
// descriptor, or -1 with errno set.
int KeepAboveStdio(int fd);

// Socket(family, type, protocol) with close-on-exec, off 0-2; -1 and errno on failure.
int NewSocket(int family, int type, int protocol);

// Shuts down and closes a socket that no record holds yet.
void CloseUnshared(int fd);

// Takes the socket out of the field (sets it to 0), shuts it down in both
// directions and closes it, at once or when its last user is done.
// Returns 0, or -9 when the field held no socket.
int RetireSocket(int32_t& field);

// Marks the sockets of a set of record fields as in use for the life of the
// object, so that a close from another thread defers the release.
class SocketUse {
 public:
  SocketUse() = default;
  SocketUse(const SocketUse&) = delete;
  SocketUse& operator=(const SocketUse&) = delete;
  ~SocketUse();
  // Reads the field and marks its socket; returns it (0 or less: none).
  int Add(const int32_t& field);

 private:
  int fds_[kZRNMaxWait] = {};
  int n_ = 0;
};

// Waits on n sockets (0 or less: entry skipped) until one is readable or
// writable; errors and hang-ups count as ready so the next call reports them.
// ms < 0 waits without limit, 0 only looks. Returns the first ready index, -9 when no
// socket is given, -138 on time-out or a negated socket error number.
int WaitReady(const int* fds, int n, bool writable, int ms);

// O_NONBLOCK on or off; 0 or a negated socket error number.
int SetNonBlocking(int fd, bool on);
// TCP_NODELAY on a TCP socket; other sockets are left alone.
void SetNoDelay(int fd);

// Copies text into dst of size bytes, always terminated; false when cut.
bool CopyText(char* dst, std::size_t size, const char* src);

}  // namespace zrn_internal
