// Japanese character codes by arithmetic and table: EUC-JP <-> Shift-JIS,
// half-width to full-width katakana, katakana EBCDIC, and measures of
// multibyte text in the local code set (ZRWLibLocalCode).
//
// Texts are NUL-terminated byte strings. The functions that take no size
// trust the caller for room:
//   ZRWCodeEucToShiftJis        strlen(src) + 1 bytes
//   ZRWCodeShiftJisToEuc        2 * strlen(src) + 1 bytes
//   ZRWCodeKanaToFull*          2 * strlen(src) + 1 bytes
//   ZRWCodeEbcdicToAscii and the reverse: strlen(src) + 1 bytes
// Callers that hold a fixed-size destination use ZRWXCode.h, which checks
// the size.
#pragma once

#include <cstddef>

// EUC-JP to Shift-JIS. A character that cannot be converted ends the text
// there; the destination is always terminated. Returns dst.
char* ZRWCodeEucToShiftJis(const char* src, char* dst);

// Shift-JIS to EUC-JP; a half-width katakana becomes two bytes (0x8E, kana).
// A character that cannot be converted ends the text there; the destination
// is always terminated. Returns dst.
char* ZRWCodeShiftJisToEuc(const char* src, char* dst);

// Half-width katakana to full-width in the local code set; a kana followed
// by the voiced (0xDE) or semi-voiced (0xDF) mark becomes the one combined
// kana where one exists. Returns 0, or -1 when the local code set is
// neither Shift-JIS nor EUC-JP.
int ZRWCodeKanaToFull(const char* src, char* dst);
int ZRWCodeKanaToFullSjis(const char* src, char* dst);  // returns 0
int ZRWCodeKanaToFullEuc(const char* src, char* dst);   // returns 0

// Display width in columns in the local code set: Shift-JIS the byte length;
// EUC-JP 2 per two-byte character, 1 per half-width kana or single byte;
// UTF-8 1 per single byte, 2 per multibyte character.
int ZRWCodeWidth(const char* text);

// What a byte (0-255; a char may be passed as is) begins in the local code
// set: 0 single-byte character, 1 half-width katakana, 2 two-byte (UTF-8:
// multibyte) character, -1 (UTF-8 only) a byte that cannot begin one.
int ZRWCodeByteKind(int byte);

// Zero-fills slots * slotSize bytes of array and copies text into
// consecutive slots of at most slotSize - 1 bytes each, never splitting a
// character. The last slot always stays empty. Returns the number of slots
// filled; -1 when slots < 2 or a character does not fit into slotSize - 1
// bytes (slotSize below 2, or below 3 for a two-byte character); -7 when the
// text needs more than slots - 1 slots (the array then holds the pieces that
// fit).
int ZRWCodeSplitPieces(const char* text, char* array, int slots, int slotSize);

// Terminates text at no more than length bytes without splitting a character
// of the local code set. A text shorter than length is left as it is.
// Returns the new length; -1 for a null text or a negative length.
int ZRWCodeCutN(char* text, int length);

// Katakana EBCDIC <-> ASCII with JIS half-width katakana (0xA1-0xDF).
// Unterminated forms convert up to the source's terminator and terminate the
// destination; the N forms convert exactly length bytes (NUL included) and
// add nothing. All return dst. The Char forms convert one byte (0-255; a
// char may be passed as is) and return it.
char* ZRWCodeEbcdicToAscii(const char* src, char* dst);
char* ZRWCodeAsciiToEbcdic(const char* src, char* dst);
char* ZRWCodeEbcdicToAsciiN(const char* src, char* dst, int length);
char* ZRWCodeAsciiToEbcdicN(const char* src, char* dst, int length);
int ZRWCodeEbcdicToAsciiChar(int byte);
int ZRWCodeAsciiToEbcdicChar(int byte);

// Converts count fixed-size strings of elemSize bytes each in place:
// direction 1 EUC-JP to Shift-JIS, 2 Shift-JIS to EUC-JP. A string ends at
// its first NUL or after elemSize bytes; the result is zero-padded to
// elemSize bytes (it fills the element without a terminator when it is
// exactly elemSize bytes long). Returns array; a null pointer for another
// direction, a null array, a negative count or size, no memory, or a string
// whose result is longer than elemSize bytes; on failure no element is
// changed.
void* ZRWByteConvertArray(void* array, int count, int elemSize, int direction);

namespace zrw_code {
// Bounded cores of the EUC-JP / Shift-JIS pair. Convert srcLen bytes of src
// (stopping early at a NUL or an unconvertible character) and write at most
// dstCap bytes to dst (dst may be null when dstCap is 0). No terminator is
// written. Return the length of the whole result, which is more than dstCap
// when it did not fit.
std::size_t EucToShiftJis(const unsigned char* src, std::size_t srcLen, unsigned char* dst,
                          std::size_t dstCap);
std::size_t ShiftJisToEuc(const unsigned char* src, std::size_t srcLen, unsigned char* dst,
                          std::size_t dstCap);
}  // namespace zrw_code
