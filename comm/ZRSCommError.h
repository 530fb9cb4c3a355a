// Library error codes and their normaliser (module ZRSComm). Every module
// of the communication library that reports a failure includes this header,
// not the public interface above it.
#pragma once

#include <cstdint>

// Library error codes. Every public call of the communication library returns
// 0 or a positive value on success and one of these on failure. -2 to -42 are
// the runtime library's error numbers, negated.
constexpr int32_t E_NOENT = -2;          // file missing, definition bad, not defined
constexpr int32_t E_INTR = -4;           // serial-port I/O cancelled
constexpr int32_t E_IO = -5;             // serial-port I/O failed
constexpr int32_t E_2BIG = -7;           // frame, message or item too long or malformed
constexpr int32_t E_NOEXEC = -8;         // SECS-I checksum; HSMS session not selected
constexpr int32_t E_BADF = -9;           // block not open; bad handle
constexpr int32_t E_NOMEM = -12;         // out of memory
constexpr int32_t E_ACCES = -13;         // access refused; send on a block being closed
constexpr int32_t E_FAULT = -14;         // a reply that no transaction awaits
constexpr int32_t E_BUSY = -16;          // already open; direct receive with a callback
constexpr int32_t E_NODEV = -19;         // device ID not handled
constexpr int32_t E_INVAL = -22;         // parameter, device-ID or item format error
constexpr int32_t E_NOSPC = -28;         // table or queue full; message too long to build or parse
constexpr int32_t E_ILSEQ = -42;         // bad SECS-II length byte; wrong state to send
constexpr int32_t E_PROTO = -61;         // SECS-I or HSMS protocol error
constexpr int32_t E_ADDRINUSE = -226;    // TCP port already in use
constexpr int32_t E_CONNRESET = -232;    // HSMS connection reset by the peer
constexpr int32_t E_TIMEDOUT = -238;     // time-out connecting, sending or awaiting a result
constexpr int32_t E_CONNREFUSED = -239;  // HSMS connection refused
constexpr int32_t E_NODATA = -951;       // no received message; no more items
constexpr int32_t E_CONN_ERR = -961;     // TCP/IP connect failed
constexpr int32_t E_ILLBLOCK = -980;     // SECS-I wrong block number
constexpr int32_t E_T1TIMEDOUT = -981;
constexpr int32_t E_T2TIMEDOUT = -982;
constexpr int32_t E_T3TIMEDOUT = -983;
constexpr int32_t E_T4TIMEDOUT = -984;
constexpr int32_t E_T5TIMEDOUT = -985;
constexpr int32_t E_T6TIMEDOUT = -986;
constexpr int32_t E_T7TIMEDOUT = -987;
constexpr int32_t E_T8TIMEDOUT = -988;
constexpr int32_t E_RETRYOVER = -989;    // SECS-I retries exhausted
constexpr int32_t E_NOMSSGTO = -990;     // HSMS dropped after TORECV seconds of silence
constexpr int32_t E_CONNECT = -991;      // event: HSMS connected
constexpr int32_t E_SELECT = -992;       // event: HSMS selected
constexpr int32_t E_SEPARATE = -996;     // event: HSMS separated
constexpr int32_t E_REJECT = -997;       // event: HSMS Reject received
constexpr int32_t E_DESELECT = -998;     // event: HSMS deselected
constexpr int32_t E_NOTCONNECT = -999;   // event: HSMS disconnected

// Codes without a name of their own.
constexpr int32_t kZRSErrNetDown = -228;       // network down
constexpr int32_t kZRSErrNotSupported = -251;  // function not supported
constexpr int32_t kZRSErrMDItemsFull = -941;   // definition table full: item definitions
constexpr int32_t kZRSErrMDMssgsFull = -942;   // ... message definitions
constexpr int32_t kZRSErrMDMItemsFull = -943;  // ... message items
constexpr int32_t kZRSErrMDPoolFull = -944;    // ... value pool

// Maps a failure number used inside the libraries (utility-library results,
// negated socket error numbers) onto the library error codes. Numbers the table
// does not know, zero and positive values pass unchanged.
int32_t ZRSCommNormError(int32_t number);
