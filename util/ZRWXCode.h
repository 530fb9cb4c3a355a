// Character-code conversion for SECS-II text items: the system multibyte
// code page (CP932, the code-page-932 form of Shift-JIS) <-> UTF-8, and
// Shift-JIS <-> EUC-JP.
//
// Every function takes (source, destination, destination size in bytes,
// terminator included) and returns 0 on success. The source is
// NUL-terminated. On failure the destination is left untouched.
//
// Results:
//   0    converted and terminated
//   -7   the result (with its terminator) does not fit the destination;
//        for the Shift-JIS / EUC-JP pair also when strlen(source) is not
//        below the destination size
//   -12  no memory for the work buffer
//   -22  null source or destination, or a destination size below 1
//
// CP932 <-> UTF-8 never fails on bad text: a byte sequence that cannot be
// converted becomes the default character (U+30FB for CP932 input, '?' for
// CP932 output) and the conversion goes on. The Shift-JIS / EUC-JP pair ends
// the text at a character it cannot convert and still returns 0.
#pragma once

int ZRWXCodeAnsiToUtf8(const char* src, char* dst, int dstSize);
int ZRWXCodeUtf8ToAnsi(const char* src, char* dst, int dstSize);
int ZRWXCodeShiftJisToEuc(const char* src, char* dst, int dstSize);
int ZRWXCodeEucToShiftJis(const char* src, char* dst, int dstSize);
