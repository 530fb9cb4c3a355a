// Ini files: reading entry by entry by section, single values, setting a value.
//
// The file is read in logical lines (ZRWTextReadLine: CR dropped, a backslash
// before the newline joins the next line), at most kZRWIniLineSize-1 bytes of
// each. A line counts only when ZRWTextLineKind gives 0 and, after its leading
// blanks, it does not begin with '#', ';', an apostrophe, "//" or "/*". It is
// split with ZRWStringSplitKeyValue: KEY = value comment, where the key loses
// its blanks outside quotes, the value ends at its first blank outside quotes
// (quotes removed, a backslash makes the next character literal) and the rest
// is a comment. A key beginning with '[' is a section header; the name is the
// text up to the first ']' (a '[' without ']' leaves every section). Section
// names and keys are compared and returned in upper case; values keep theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr std::size_t kZRWIniNameSize = 128;   // section names, cut to 127 bytes
constexpr std::size_t kZRWIniLineSize = 4096;  // logical lines, cut to 4095 bytes
constexpr int kZRWIniHandleCount = 256;        // handles 1 to 256

// Result of ZRWIniNextEntry when no entry follows.
constexpr int kZRWIniEnd = -120;

// Reader flags (ZRWIniOpen sets kZRWIniWithDefault).
constexpr int32_t kZRWIniWithDefault = 0x1;  // entries of [DEFAULT] are delivered too
constexpr int32_t kZRWIniWithCommon = 0x2;   // entries of [COMMON] are delivered too
constexpr int32_t kZRWIniExpandEnv = 0x10;   // values get ZRWStringExpandEnv

// Section states of a reader.
constexpr int32_t kZRWIniOutside = 0;      // outside any section that is delivered
constexpr int32_t kZRWIniInWanted = 1;     // in the wanted section
constexpr int32_t kZRWIniInAny = 2;        // in some section while none is wanted
constexpr int32_t kZRWIniInDefault = 3;    // in DEFAULT
constexpr int32_t kZRWIniInCommon = 4;     // in COMMON

// One open ini file, caller-owned (or in the handle table); one thread at a time.
struct ZRWIniReader {
  std::FILE* file;                 // null when closed
  int32_t state;                   // kZRWIniOutside ...
  int32_t flags;                   // kZRWIniWith... / kZRWIniExpandEnv
  int32_t ended;                   // 1 once the reader has reported its end
  char wanted[kZRWIniNameSize];    // wanted section, upper case; empty: every section
  char current[kZRWIniNameSize];   // current section, upper case
};

// Zero-fills the reader, sets the flags to kZRWIniWithDefault, opens path for
// reading and keeps the wanted section (null or empty: every section) in upper
// case. 0, or -2 when the file cannot be opened (or reader or path is null).
int ZRWIniOpen(ZRWIniReader* reader, const char* path, const char* section);

// Replaces the flags; 0 (-9 for a null reader).
int ZRWIniSetFlags(ZRWIniReader* reader, int32_t flags);

// The next entry: 0 with its section and key (upper case) and its value, each
// cut to its buffer's size - 1 bytes (whole characters); a null buffer or a
// size of 0 skips that output. kZRWIniEnd at the end of the file or, when a
// section is wanted, at the first section header after it; the reader then
// stays at its end. -9 when the reader is not open.
//
// A section is delivered when it is the wanted one; DEFAULT with
// kZRWIniWithDefault and COMMON with kZRWIniWithCommon; and, when no section is
// wanted, every other section. Lines before the first header belong to none.
// Reading stops at the header after the wanted section, so a DEFAULT or COMMON
// placed after it is never read.
int ZRWIniNextEntry(ZRWIniReader* reader, char* section, std::size_t sectionSize, char* key,
                    std::size_t keySize, char* value, std::size_t valueSize);

// Closes the file and zero-fills the reader; 0.
int ZRWIniClose(ZRWIniReader* reader);

// Judges one line, rewriting it in place. 0 when it is an entry: the key goes to key (cut to
// keySize-1 bytes) and the line keeps the value and the comment joined by
// kZRWFieldSep. -1 when the line is skipped (a comment, blank, or empty key).
int ZRWIniParseLine(char* line, char* key, std::size_t keySize);

// The value of key in section: entries are read through a private reader for
// section with flags until it stops, and the value of the last entry whose key
// matches is copied to value (cut to valueSize-1 bytes). 0, or -2 when the
// key is not found or the file cannot be opened. Without flags, the entries of
// DEFAULT are read too (kZRWIniWithDefault).
int ZRWIniGetValue(const char* path, const char* section, const char* key, char* value,
                   std::size_t valueSize, int32_t flags = kZRWIniWithDefault);

// Sets key in section to value in the file at path, creating the file (and
// the section) when needed. The file is judged in the reader's logical lines
// and otherwise copied byte for byte. In the wanted section the first line of
// the key is replaced by  KEY<tab>= "value"<tab>comment  (the old comment
// kept); when the section lacks the key, KEY<tab>= "value" and an empty line
// go before the next header, or at the end; a missing section is appended as
// a header line after an empty line. A quote or backslash in the value is
// written with a backslash before it, so that the reader gives back exactly
// the value written.
//
// The file is replaced as a whole: a work file is written beside it, flushed
// to the disk and renamed over it, so that the file is either the old or the
// new one, whatever happens; the work file never stays behind. The file keeps
// its permission bits. Calls in one process run one at a time, so that no
// call's change is lost to another's. Results:
//    0 set;
//   -1 the file does not exist and cannot be created;
//   -2 the file cannot be read (it is left as it is);
//   -3 the work file cannot be created or written;
//   -5 the work file cannot take the file's name;
//  -22 a null or empty path, section or key, a null value, or a section, key
//      or value that the reader would not give back as written (a CR, LF or
//      kZRWFieldSep byte, a key with blanks or '=', a section with ']', an
//      entry line longer than kZRWIniLineSize-1 bytes ...): nothing is written.
int ZRWIniPutValue(const char* path, const char* section, const char* key, const char* value);

// The same by handle. Open returns the handle (1 to kZRWIniHandleCount), -28
// with every handle in use, -12 without memory, or the open's -2 (the handle
// is not kept). The others return -9 for a bad handle; closing frees it.
int ZRWIniHandleOpen(const char* path, const char* section);
int ZRWIniHandleSetFlags(int handle, int32_t flags);
int ZRWIniHandleNextEntry(int handle, char* section, std::size_t sectionSize, char* key,
                          std::size_t keySize, char* value, std::size_t valueSize);
int ZRWIniHandleClose(int handle);
