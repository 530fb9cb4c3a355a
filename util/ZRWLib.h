// Library-wide switches and services shared by every module.
#pragma once

#include <cstddef>
#include <cstdint>

// Local code sets.
constexpr int kZRWCodeShiftJis = 0;
constexpr int kZRWCodeEuc = 1;
constexpr int kZRWCodeUtf8 = 2;

// 0 or 1 sets the multithread switch; any other value leaves it. Returns the switch.
int ZRWLibMultiThread(int value);

void ZRWLibSetLocalCode(int value);
int ZRWLibLocalCode();

// Number of trail bytes of the character that begins at p in the local code
// set, 0 for a single-byte character. Never looks past a NUL: a lead byte
// whose next byte cannot be a trail (NUL, CR, LF, any control byte) counts as
// a single byte.
int ZRWLibMbTrail(const char* p);
// The Shift-JIS (CP932) byte ranges, whatever the local code: a lead byte of
// a two-byte character, and a byte that may follow one.
inline bool ZRWLibSjisLead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
inline bool ZRWLibSjisTrail(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }

// The calling thread's last system error as the library's positive general
// error number (one table, util/ZRWPlatform).
int ZRWLibLastError();

// Appends the formatted text to fileName ("dbprint.trc" in the current
// directory when fileName is null or empty); the file is opened and closed on
// every call. Returns 0 when the file cannot be opened, else the result of
// closing it (0, or -1 when the close failed).
int ZRWLibDebugPrint(const char* fileName, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Hash of a text. tag 0: a value of 31 bits; any other tag: tag << 16 joined
// with the hash's low 16 bits. A null text hashes as an empty one.
int32_t ZRWLibTextHash(int32_t tag, const char* text);

// ---- One line of a data dump -------------------------------------------
//
// Dump flags: the mode in bits 12-15 (one of kZRWDump... below) and the two
// switches.
constexpr int32_t kZRWDumpHex8 = 0x0000;        // 1-byte elements, " %02x"
constexpr int32_t kZRWDumpShort = 0x1000;       // 2 bytes, "%6hd"
constexpr int32_t kZRWDumpLong = 0x2000;        // 4 bytes, "%12d"
constexpr int32_t kZRWDumpFloat = 0x3000;       // 4 bytes, "%12.4e"
constexpr int32_t kZRWDumpDouble = 0x4000;      // 8 bytes, "%24.15e"
constexpr int32_t kZRWDumpInt64 = 0x6000;       // 8 bytes, "%24lld"
constexpr int32_t kZRWDumpLongDouble = 0x7000;  // 16 bytes, first 8 as a double, "%49.40Le"
constexpr int32_t kZRWDumpHex16 = 0x8000;       // 2 bytes, "  %04hx"
constexpr int32_t kZRWDumpUShort = 0x9000;      // 2 bytes, "%6hu"
constexpr int32_t kZRWDumpULong = 0xA000;       // 4 bytes, "%12u"
constexpr int32_t kZRWDumpHex32 = 0xB000;       // 4 bytes, "    %08x"
constexpr int32_t kZRWDumpHex64 = 0xC000;       // 8 bytes, 8 blanks and "%016llx"
constexpr int32_t kZRWDumpUInt64 = 0xE000;      // 8 bytes, "%24llu"
constexpr int32_t kZRWDumpChars = 0xF000;       // characters only, 64 bytes a line
// (modes 5 and 13 show bytes as mode 0 does)
constexpr int32_t kZRWDumpModeMask = 0xF000;
constexpr int32_t kZRWDumpMbChars = 0x10000;  // character column shows multibyte characters
constexpr int32_t kZRWDumpWide = 0x20000;     // 20 bytes a line (100 in mode 15); 1- and 2-byte elements only

// A line never exceeds this many characters plus the terminating NUL; a
// buffer of kZRWDumpLineSize bytes always holds a whole line.
constexpr std::size_t kZRWDumpLineSize = 132;

// Formats the dump line that starts at *position of data (length bytes) into
// line (lineSize bytes, always NUL-terminated; a smaller buffer gets the line
// cut short). *carry holds the bytes of a multibyte character already shown
// on the previous line (0 on the first line; carry may be null when the
// multibyte flag is not used). On return *position is the offset after the
// last byte of this line and *carry the bytes of its last character that lie
// beyond it. Returns 1 when a value on the line is not zero (always 1 in
// mode 15), else 0. Call again until *position reaches length.
//
// Layout: columns 0-12 the label and the element index ("%-8.8s[%3d]",
// narrowing the label as the index grows); from column 13 the element texts
// (an extra blank before the element at byte 8, 10 in wide lines); ':' at
// column 62 (74 in wide lines) and the character column from 63 (75); in
// mode 15 the characters start at column 13.
int ZRWLibDumpLine(int32_t flags, const char* label, const void* data, int32_t length,
                   int32_t* position, int32_t* carry, char* line, std::size_t lineSize);
