// Numbers from text, logical lines of a text file, line kinds and the typed
// fields of a numbered data line.
//
// The integer rule used by every integer reader: a text beginning with 'x' or
// 'X' is hexadecimal after that letter, one beginning with "0x" or "0X" is
// hexadecimal after those two characters; otherwise the text is scanned from
// its start, and a letter A-F (either case) met before any character that is
// not a decimal digit makes it hexadecimal, while any other non-digit (a sign,
// a blank, a point) or the end makes it decimal. The number is then read up to
// the first character that does not fit (leading blanks and a sign allowed).
// An empty text, or one that yields no number, gives the default.
// So "1E5" is 0x1E5, "12 AB" is 12 and "-1A" is -1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Line kinds of ZRWTextLineKind (also returned by ZRWTextLineNumber).
constexpr int kZRWLineData = 0;
constexpr int kZRWLineEmpty = -1;
constexpr int kZRWLineHash = -2;       // begins with '#'
constexpr int kZRWLineSemicolon = -3;  // begins with ';'
constexpr int kZRWLineSlashSlash = -7; // begins with "//"
constexpr int kZRWLineSlashStar = -8;  // begins with "/*"
constexpr int kZRWLineSpaces = -9;     // spaces only (a tab counts as text)
// ZRWTextLineNumber: the record number is not the one wanted.
constexpr int kZRWLineOtherNumber = -10;

// Size of the buffer a token is taken into by the token readers.
constexpr std::size_t kZRWTokenBufSize = 4096;
// Size of the buffer a list field is taken into by the list readers (fields
// are read up to 63 bytes; the rest of a longer field is dropped).
constexpr std::size_t kZRWListFieldSize = 64;

// ---- Single values ---------------------------------------------------------

// Low 32 bits of the signed 64-bit reading; def is sign-extended.
int32_t ZRWTextToIntDef(const char* text, int32_t def);
int32_t ZRWTextToInt(const char* text);
int64_t ZRWTextToInt64Def(const char* text, int64_t def);
int64_t ZRWTextToInt64(const char* text);
// The number's value in 64 bits, saturated at INT64_MIN and INT64_MAX,
// hexadecimal texts included (which the readings above take as bit
// patterns); def when the text holds no number.
int64_t ZRWTextToInt64SatDef(const char* text, int64_t def);
// Unsigned readings (a decimal text is read as unsigned).
uint32_t ZRWTextToUIntDef(const char* text, uint32_t def);
uint64_t ZRWTextToUInt64Def(const char* text, uint64_t def);
uint64_t ZRWTextToUInt64(const char* text);
// Floating point; def when the text is empty or holds no number.
double ZRWTextToDoubleDef(const char* text, double def);
double ZRWTextToDouble(const char* text);

// ---- Comma-separated lists -------------------------------------------------
// Fill count entries: each first gets def, then the next comma-separated field
// of text (taken with ZRWStringTakeField, consuming text) read by the rule of
// the single value. Fields missing from text leave def.

void ZRWTextToIntList(char* text, int32_t def, int32_t* array, int count);
void ZRWTextToInt64List(char* text, int64_t def, int64_t* array, int count);
void ZRWTextToUIntList(char* text, uint32_t def, uint32_t* array, int count);
void ZRWTextToUInt64List(char* text, uint64_t def, uint64_t* array, int count);
void ZRWTextToDoubleList(char* text, double def, double* array, int count);

// ---- Lines of a text file --------------------------------------------------

// Reads one logical line of file into buffer (zero-filled first, at most
// size-1 bytes kept; the rest of a longer line is read and dropped). CR bytes
// are dropped; a newline ends the line and is not stored; a backslash directly
// before a newline joins the next physical line (both are dropped); a doubled
// backslash keeps both; the trail byte of a multibyte character is never taken
// for a backslash or a newline. Returns buffer, or nullptr when the end of the
// file comes before anything of a line was read.
char* ZRWTextReadLine(char* buffer, std::size_t size, std::FILE* file);

// Removes trailing CR and LF from line, then returns its kind (kZRWLine...).
int ZRWTextLineKind(char* line);

// For a data line that begins with a record number: returns the line kind when
// it is negative; otherwise splits line into tokens (ZRWStringSplitTokens with
// kZRWFieldSep), takes the first and reads it as a decimal number (0 when it
// holds none), and returns it when wanted is negative or equal to it, else
// kZRWLineOtherNumber. line then holds its remaining tokens.
int ZRWTextLineNumber(char* line, int wanted);

// ---- Token readers ---------------------------------------------------------
// Each takes the next kZRWFieldSep-separated token of line and converts it; an
// empty line or an empty token gives 0 (an empty string for the string form).

// Zero-fills out (size bytes) and copies the token, cut to size-1 bytes. Returns out.
char* ZRWTextTakeString(char* line, char* out, std::size_t size);
int32_t ZRWTextTakeInt(char* line);      // integer rule
uint32_t ZRWTextTakeUInt(char* line);    // integer rule
int16_t ZRWTextTakeShort(char* line);    // integer rule, low 16 bits
uint16_t ZRWTextTakeUShort(char* line);  // integer rule, low 16 bits
int64_t ZRWTextTakeInt64(char* line);    // integer rule
float ZRWTextTakeFloat(char* line);      // floating point
uint32_t ZRWTextTakeHex(char* line);     // hexadecimal, low 32 bits
uint16_t ZRWTextTakeHexShort(char* line);// hexadecimal, low 16 bits
uint64_t ZRWTextTakeHex64(char* line);   // hexadecimal
