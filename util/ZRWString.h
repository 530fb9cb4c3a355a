// Strings of the local multibyte code set: in-place splitting of lines into
// fields, trimming, case, bounded copies, path pieces, environment expansion.
//
// Every function works on NUL-terminated strings and never splits a multibyte
// character: where single characters matter, ZRWLibMbTrail decides how long
// the character at hand is, and a multibyte character is handled whole (its
// trail bytes are never taken for quotes, separators, blanks or letters).
// "Blank" means a space or a tab.
//
// Every function that writes into a caller's buffer is told the buffer's size
// (or writes into a buffer of a documented size) and never writes past it; a
// result that does not fit is cut before the first character that would not
// fit whole, and is always terminated.
#pragma once

#include <cstddef>

// Separator byte that the libraries use to join the fields of a split line.
constexpr char kZRWFieldSep = '\x01';

// Size of each buffer of the DirName and NameNoExt rings (results are cut to
// one byte less); each ring has 64 buffers.
constexpr std::size_t kZRWPathBufSize = 260;

// ---- Splitting a line in place -------------------------------------------

// One CSV record to its fields joined by sep. Quotes are removed, a doubled
// quote gives one quote, commas inside a quoted field are kept. Returns the
// new length.
int ZRWStringSplitCSV(char sep, char* line);

// "KEY = value comment" to KEY, sep, value, sep, comment. Blanks outside
// quotes are dropped from the key; the value ends at its first blank outside
// quotes; a backslash in the value makes the next character literal; the
// comment is kept unchanged from its first non-blank character. A line
// without '=' comes back as its key. Returns the new length.
int ZRWStringSplitKeyValue(char sep, char* line);

// Blank- or comma-separated tokens to tokens joined by sep. A run of blanks
// counts as one separator, two commas give an empty token, quotes group and
// are removed, a backslash makes the next character literal. Returns the new
// length.
int ZRWStringSplitTokens(char sep, char* line);

// Moves the text of line before its first sep into out (at most outSize-1
// bytes; a longer field is cut and its rest dropped) and removes that text
// and the separator from line. Without a separator the whole line is taken
// and line becomes empty. Returns the length written to out, or -1 when line
// is empty (out is then empty).
int ZRWStringTakeField(char sep, char* line, char* out, std::size_t outSize);

// Zero-fills array (maxFields slots of fieldSize bytes) and copies the
// sep-separated fields of text into consecutive slots, each cut to
// fieldSize-1 bytes. Splitting stops when a further field would exceed
// maxFields; a separator at the very end opens no further field. Returns the
// number of fields (0 for an empty text).
int ZRWStringSplitFixed(char sep, const char* text, char* array, int maxFields, int fieldSize);

// ---- Trimming, case, bounded copies --------------------------------------

// Remove trailing CR and LF bytes; return the new length.
int ZRWStringTrimCRLF(char* s);
// Remove trailing blanks; return the new length.
int ZRWStringTrimRight(char* s);
// Remove leading blanks (the rest moves forward); return the new length.
int ZRWStringTrimLeft(char* s);
// Cut at the first byte below 0x10 or at maxLength bytes, whichever comes
// first, never inside a multibyte character; return the new length.
int ZRWStringCutControl(char* s, int maxLength);

// ASCII upper/lower case in place; multibyte characters are left as they are.
// Return s.
char* ZRWStringUpper(char* s);
char* ZRWStringLower(char* s);

// Copy at most size-1 bytes of src (whole characters) and terminate. Returns dst.
char* ZRWStringCopyN(char* dst, const char* src, std::size_t size);
// Terminate dst at size-1 at the latest, then append as much of src as fits
// (whole characters) in size bytes. Returns dst.
char* ZRWStringCatN(char* dst, const char* src, std::size_t size);

// ---- Path pieces ----------------------------------------------------------
// '/' and '\\' are both separators. A path is absolute when it begins with a
// separator or has ':' as its second character; a drive prefix is a letter
// and ':' at the start.

// The part after the last separator (or after a drive prefix); the path itself
// when it has neither. BaseName is the same operation.
const char* ZRWStringFileName(const char* path);
char* ZRWStringFileName(char* path);
const char* ZRWStringBaseName(const char* path);
char* ZRWStringBaseName(char* path);

// The directory part (without the separator before the file name; a root
// such as "/", "D:" or "D:/" stays whole), "" when there is none. The result
// lives in the next of 64 ring buffers and stays valid for 63 further calls.
const char* ZRWStringDirName(const char* path);

// The text after the last '.' of the file name when that '.' is not the
// name's first character; "" otherwise (also for "." and "..").
const char* ZRWStringExtension(const char* path);
char* ZRWStringExtension(char* path);

// The file name without its extension, in the next of 64 ring buffers ("."
// and ".." unchanged).
const char* ZRWStringNameNoExt(const char* path);

// out = name when name is absolute, else dir + '/' + name (dir defaults to the
// current directory when null or empty; no '/' when either is empty). At most
// outSize-1 bytes are written. Returns out.
char* ZRWStringPathJoin(char* out, std::size_t outSize, const char* dir, const char* name);

// In place: runs of separators collapse to one, "." components go, ".."
// removes the component before it; a leading "/.." at the root goes too.
// Returns path.
char* ZRWStringPathNormalize(char* path);

// When path is absolute and lies at or below base (the current directory when
// base is null or empty), out receives the rest of path after base and its
// separator, with '/' separators; otherwise out receives path unchanged. At
// most outSize-1 bytes are written. Returns out.
char* ZRWStringRelativePath(char* out, std::size_t outSize, const char* base, const char* path);

// Whether path names something below dir. Both are compared as they stand,
// so they must be normalised (ZRWStringPathNormalize) and use '/' only. A
// non-empty dir must be followed in path by at least one more component (dir
// itself is not inside it; case counts). dir "" stands for the current
// directory and holds every path that is not absolute and does not begin
// with a ".." component. A null dir or path is never inside.
bool ZRWStringPathInside(const char* dir, const char* path);

// Every '\\' to '/' (or every '/' to '\\') in place. Return path.
char* ZRWStringToSlash(char* path);
char* ZRWStringToBackslash(char* path);

// ---- Environment expansion -------------------------------------------------

// In place in a buffer of textSize bytes: each $(NAME) or ${NAME} (either
// closing bracket ends either form) becomes the value of the environment
// variable NAME, or nothing when it is not set. A '$' not followed by '(' or
// '{' stays; a reference without its closing bracket ends the expansion and
// the rest is kept unchanged; a name longer than 259 bytes is kept unexpanded.
// The result is cut to textSize-1 bytes. Returns text.
char* ZRWStringExpandEnv(char* text, std::size_t textSize);
