// SECS-I line layer (module ZRS232C): the line itself (a serial port, or a
// TCP connection as client or server), the block format with its checksum,
// the character handshake (ENQ, EOT, ACK, NAK), block numbering, assembly of
// multi-block messages, the time-outs T1, T2 and T4, the retry limit and the
// hand-over of the line when both ends ask for it at once.
//
// A block on the wire: the length byte n (10 + data bytes, 10 to 254), the
// 10-byte header in wire order (every 16-bit field big-endian, see
// ZRS232CHeaderOrder), 0 to 244 data bytes, and the 16-bit sum of header and
// data (the length byte is not summed), big-endian.
//
// The controller's receiving thread calls ZRS232CRead for each message and its
// sending thread ZRS232CWrite. Each owns the line only while it holds the
// block's port lock (lkwres); the lock is taken once, never stacked. When both
// ends send ENQ together, the master keeps the line; the slave's sending
// thread hands the line to its receiving thread (ssh1 / ssh2), waits until
// that thread has taken it, and asks again afterwards.
//
// Line state in the block: sd (serial handle), ccb and ncb (listener and
// connection), ahost, trcsd, ssh1 and ssh2, sshd (the header of the last block
// accepted, kept from message to message so that a final block sent again
// after a lost ACK is known as a repeat), ssdt (assembly buffer), sblk (last
// block number accepted, -1 = no message in progress), slen, sxln, and fshut
// (1 once the line is closed).
#pragma once

#include <cstdint>

#include "ZRSLib.h"
#include "ZRSMssg.h"
#include "ZRSQueueMsg.h"

// ---------------------------------------------------------------------------
// Line-control characters and the block format

constexpr uint8_t kSecs1Eot = 0x04;  // ready to receive
constexpr uint8_t kSecs1Enq = 0x05;  // request to send
constexpr uint8_t kSecs1Ack = 0x06;  // block correct
constexpr uint8_t kSecs1Nak = 0x15;  // block not correct

constexpr int32_t kSecs1HeaderSize = 10;
constexpr int32_t kSecs1MinLength = 10;     // length byte of a block without data
constexpr int32_t kSecs1MaxLength = 254;    // largest length byte
constexpr int32_t kSecs1MaxData = 244;      // data bytes of a full block
constexpr int32_t kSecs1MaxBlocks = 32767;  // 15-bit block number
constexpr int32_t kSecs1MaxMessage = kSecs1MaxData * kSecs1MaxBlocks;  // 7,995,148
// A whole block: length byte, up to 254 bytes of header and data, checksum.
constexpr int32_t kSecs1BlockSize = 1 + kSecs1MaxLength + 2;

// Block word (header bytes 4-5 in host order).
constexpr uint16_t kSecs1EBit = 0x8000;
constexpr uint16_t kSecs1BlockMask = 0x7FFF;

// SECSMODE bits read by the line layer.
constexpr uint32_t kSecs1ModeTcp = 0x2;                   // TCP line, else serial
constexpr uint32_t kSecs1ModeIPv6 = 0x8;                  // TCP line over IPv6
constexpr uint32_t kSecs1ModeMaster = 0x20;               // this end wins line contention
constexpr uint32_t kSecs1ModeActive = 0x40;               // TCP client, else server
constexpr uint32_t kSecs1ModeHostNames = 0x80;            // peer names looked up, else numbers
constexpr uint32_t kSecs1ModeReleaseBlocks = 0x10000000;  // free the line between blocks
constexpr uint32_t kSecs1ModeAnyFirstBlock = 0x20000000;  // first block of many: any number
// A block out of order is answered with NAK and the message kept.
constexpr uint32_t kSecs1ModeNakOutOfOrder = 0x40000000;
// DEVMODE bit: a one-block message carries block number 1, else 0.
constexpr uint32_t kSecs1DevSingleBlockOne = 0x4;

// Results besides the library codes of ZRSCommError.h (E_2BIG -7, E_NOEXEC -8 for
// a checksum, E_IO -5, E_INTR -4, E_ILLBLOCK, E_T2TIMEDOUT, E_T4TIMEDOUT,
// E_RETRYOVER).
// A length byte below 10, or a character or block that was not written.
constexpr int32_t kSecs1ErrProtocol = -134;
// TCP line: no character within the time limit.
constexpr int32_t kSecs1ErrTimeout = -138;

// ---------------------------------------------------------------------------
// The line

// Opens the line: the serial port SDEVICE (SSPEED, SCSIZE, SPARITY, SSTOP,
// no software flow control; what waits on it is discarded), or with SECSMODE
// 0x2 a TCP line, IPv6 with 0x8: with 0x40 a connection to HOST:PORT (the open
// succeeds even when it fails), else a listener on PORT that waits for the
// peer for the restore period (and succeeds without one). Allocates the
// assembly buffer. -> 0, or negative (the serial open's failure, the listen's
// failure, -12 without memory, -9 for a block that is not open); on failure
// the line is closed again, so fshut reads 1.
int32_t ZRS232COpen(ControlBlock* acb);
// Closes the line and frees the assembly buffer; fshut = 1. -> 0 (-9 for a
// block that is not open).
int32_t ZRS232CClose(ControlBlock* acb);

// Receives one message: header (host order; bytes 4-5 the last block's word)
// and up to size body bytes into data. -> the body length; -7 when it is above
// size (size bytes are delivered) or above the assembly limit, -4 when fexit
// is set, -8 checksum error, -134, -980, -982, -984, -5 the line was closed,
// -9, -22. source and line name the caller in the trace.
int32_t ZRS232CRead(ControlBlock* acb, SecsHeader* header, void* data, int32_t size,
                    const char* source, int32_t line);
// Sends one message of length bytes. header is in host order; its block word
// is filled in here and on return holds the word of the last block built.
// options (may be null): with kXmodEnable and kXmodCutFrame, chunk is the
// block size including header and checksum (data per block chunk - 12, at
// most 244). -> length, or -4, -7 (too long), -134, -982, -989, -5 (the line
// was closed), -9, -22.
int32_t ZRS232CWrite(ControlBlock* acb, SecsHeader* header, const void* data, int32_t length,
                     const XmodBlock* options, const char* source, int32_t line);

// Reads up to count characters, each within the time-out (> 0 seconds, < 0
// minus milliseconds), until count or the stop character (stop > 0). Serial:
// -5 when nothing came, whether by time-out or by a failure of the line (the
// trace line says which). TCP: -138 on a time-out; a broken connection is
// restored first (the server waits for the peer, the client connects again,
// attempts at least the restore period apart) and -5 when it cannot be or
// nothing comes after it. -> characters read (at least 1) or negative.
int32_t ZRS232CReadChars(ControlBlock* acb, void* buffer, int32_t count, int32_t timeout,
                         int32_t stop);
// Writes count characters. -> count, or negative (-5 serial failure, -9 no
// line, a socket error).
int32_t ZRS232CWriteChars(ControlBlock* acb, const void* buffer, int32_t count);

// ---------------------------------------------------------------------------
// Block helpers

// Converts a 10-byte header in place between host and SECS-I wire order (the
// same operation both ways): the 16-bit fields at bytes 0, 4, 6 and 8 are
// swapped on a little-endian host; bytes 2 and 3 stay.
void ZRS232CHeaderOrder(void* header);
// The sum of a block's header and data bytes (bytes 1 to n of a block whose
// byte 0 is the length n). The length byte is not summed.
uint16_t ZRS232CCheckSum(const uint8_t* block);
// Compares the computed sum with the one in bytes n+1, n+2; both outputs may
// be null. -> 0 equal, -1 not.
int32_t ZRS232CCheckSumVerify(const uint8_t* block, uint16_t* computed, uint16_t* received);
// Stores the sum into bytes n+1, n+2.
void ZRS232CCheckSumSet(uint8_t* block);

// The restore period of a TCP line in milliseconds: how long a server waits
// for its peer, the time limit of a client's reconnection and the least time
// between two of them. 10,000 unless set; tests set it short. Values below 1
// restore the default. -> the previous period.
int32_t ZRS232CSetRestorePeriod(int32_t ms);
