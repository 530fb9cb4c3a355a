// Serial ports by small integer handle.
//
// A port is opened with its line settings, read byte by byte with a time
// limit and an optional end byte, written and closed. Handles are 1 to 64;
// the table lock is used only while the multithread switch
// (ZRWLibMultiThread) is on. One port may be used by several threads in turn;
// the module does not lock a port, and a handle must not be used in one thread
// while another closes it.
//
// Device names: "COMn" (n = 1, 2, ... in any letter case) names the n-th
// serial port, /dev/ttyS{n-1} ("COM1" is /dev/ttyS0, "COM10" /dev/ttyS9). A
// name holding '/' is a path and is used as it stands. Any other name is a
// device of /dev ("ttyUSB0" is /dev/ttyUSB0).
//
// The device is opened exclusively: a second open of the same device, from
// this or another process that also locks it, fails while the first is open.
//
// Results: a handle 1 to 64, a byte count, or negative: -5 the device does not
// open (also: it is no terminal device, or it does not take the settings asked
// for), -9 bad or closed handle, -12 no memory, -28 no free slot, -1 a read or
// write failure (also a line that hung up), -2 the device status cannot be
// read. After a failure the thread's system error (ZRWPlatformLastErrno) tells
// the cause.
//
// Time-out argument of the reads and of ZRW232CSetTimeout: greater than 0 =
// seconds, less than 0 = minus milliseconds, 0 = wait without limit.
#pragma once

#include <cstdint>
#include <string>

constexpr int32_t kZRW232CPorts = 64;  // handles 1 to 64

// Line settings in termios terms: what ZRW232COpen puts on a device. The
// mapping from the open's arguments is ZRW232CMapSettings.
struct ZRW232CLineSettings {
  uint32_t iflag = 0;  // termios input, output, control and local flag words
  uint32_t oflag = 0;
  uint32_t cflag = 0;  // the speed field holds the termios speed code, or
                       // BOTHER for a speed that has none
  uint32_t lflag = 0;
  uint8_t vmin = 0;    // control characters the line uses
  uint8_t vtime = 0;
  uint8_t vstart = 0;  // XON
  uint8_t vstop = 0;   // XOFF
  uint32_t speed = 0;  // bits per second
  uint8_t rts = 0;     // modem line actions, kZRW232CLine...
  uint8_t dtr = 0;
};

// Modem line (RTS, DTR) actions of ZRW232CLineSettings.
constexpr uint8_t kZRW232CLineLeave = 0;   // as the device has it
constexpr uint8_t kZRW232CLineOff = 1;     // dropped
constexpr uint8_t kZRW232CLineOn = 2;      // raised
constexpr uint8_t kZRW232CLineToggle = 3;  // RTS raised while sending (RS-485 mode)

// Open flags.
constexpr int32_t kZRW232CFlagXonXoff = 0x01;   // with 0x02: XON/XOFF on, both directions
constexpr int32_t kZRW232CFlagSoftFlow = 0x02;  // set software flow control (0x01 says on/off)
constexpr int32_t kZRW232CFlagDtr = 0x10;       // DTR from bits 2-3
constexpr int32_t kZRW232CFlagRts = 0x80;       // RTS from bits 5-6

// One open port: a slot of the table.
struct ZRW232CPort {
  int fd = -1;                   // the open device (non-blocking; reads wait by poll)
  ZRW232CLineSettings settings;  // as put on the device at open
  int32_t readTimeout = 0;       // milliseconds last set, 0 = none
};

// Opens a device. speed: any positive number of bits per second (speeds that
// termios has no code for are set through BOTHER). size: 5 to 8 data bits.
// parity: 0 none, 1 odd, 2 even, 3 mark, 4 space. stop: 2 = two stop bits,
// anything else one. flags:
//   0x80  RTS from bits 5-6: 0x00 off, 0x20 on, 0x40 handshake (RTS/CTS flow
//         control, CRTSCTS), 0x60 toggle (RTS on while sending, RS-485 mode,
//         where the driver has it);
//   0x10  DTR from bits 2-3: 0 off, 4 on, 8 handshake (Linux has no DTR/DSR
//         flow control: DTR on), 12 as it was;
//   0x02  software flow control: with 0x01 XON/XOFF on in both directions,
//         else off; XON is 0x11, XOFF 0x13.
// The line is always raw (cfmakeraw, CLOCAL, CREAD); parity errors are checked
// (INPCK) unless parity is 0. Without 0x02 software flow control is off.
// Other modem settings stay as the device has them.
// -> handle, or -5, -12, -28.
int32_t ZRW232COpen(const char* name, int32_t speed, int32_t size, int32_t parity,
                    int32_t stop, int32_t flags);
// ZRW232COpen with flags 0.
int32_t ZRW232COpenPlain(const char* name, int32_t speed, int32_t size, int32_t parity,
                         int32_t stop);
// Closes the device and frees the slot. -> 0 or -9.
int32_t ZRW232CClose(int32_t handle);
// Reads up to length bytes, one at a time; each byte may take up to the
// time-out. Ends with length bytes, with the byte equal to end when end > 0
// (stored), or when a byte does not come in time. -> bytes read (0 to
// length), -1, -9.
int32_t ZRW232CRead(int32_t handle, char* buffer, int32_t length, int32_t timeout, int32_t end);
// Waits, at most the time-out for the whole call, for input; with end 0 takes
// what has arrived (at most 2048 bytes a read) until length bytes are there;
// with end > 0 reads byte by byte, each within the time-out, until length
// bytes, the end byte or a byte that does not come. -> bytes read, -1, -2, -9.
int32_t ZRW232CReadQueued(int32_t handle, char* buffer, int32_t length, int32_t timeout,
                          int32_t end);
// Writes all of data (waiting while the driver's output buffer is full).
// -> bytes written, -1, -9.
int32_t ZRW232CWrite(int32_t handle, const char* data, int32_t length);
// Sets the read time-out of the port. -> the time-out in milliseconds, -9.
int32_t ZRW232CSetTimeout(int32_t handle, int32_t timeout);
// Opens the device, discards everything pending in both directions, closes
// it. -> 0, -5 (does not open, also: open elsewhere), -1 (discarding failed).
int32_t ZRW232CPurge(const char* name);
// -> 0, or -9 when the handle is outside 1 to 64 or its slot is free.
int32_t ZRW232CCheck(int32_t handle);
// The open device's descriptor, for a caller that waits for input on it
// together with other things (poll); the caller only waits on it, reads go
// through ZRW232CRead. Valid until the port is closed. -> descriptor, -9.
int32_t ZRW232CDescriptor(int32_t handle);

// The device path of a port name, by the rule above ("" for an empty name).
std::string ZRW232CDevicePath(const char* name);

// Changes the line settings read from a device into those of an open with
// these arguments (see ZRW232COpen). -> 0, or -5 when the arguments name no
// setting a line can take (speed not positive, size outside 5 to 8, parity
// outside 0 to 4); line is then unchanged.
int32_t ZRW232CMapSettings(ZRW232CLineSettings& line, int32_t speed, int32_t size,
                           int32_t parity, int32_t stop, int32_t flags);
