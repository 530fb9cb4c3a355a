// Starting other programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Flags of ZRWSystemRun. Bits 12-13 choose how the program's window shows
// (0 normal, 0x1000 hidden, 0x2000 minimised, 0x3000 maximised); programs
// here have no window of ours to show, so they are accepted and ignored.
constexpr int32_t kZRWSystemNoWait = 0x1;  // return at once, do not wait for the end
constexpr int32_t kZRWSystemShowMask = 0x3000;
constexpr int32_t kZRWSystemHidden = 0x1000;

constexpr std::size_t kZRWSystemLineMax = 4095;  // longest command line

// Starts the program of a command line. The line is trimmed of blanks; a
// trailing '&' (with the blanks before it) is removed and, like flags bit 0,
// means: do not wait. The line is split into arguments (blanks and tabs
// separate; double quotes group; backslashes escape a double quote only; ""
// inside quotes is one quote) and started directly, never through a shell, in the current
// directory and environment, inheriting no descriptor beyond 0 to 2; in the
// program's path a backslash is taken as a directory separator. Waits without
// limit for the program's end unless told not to; a program not waited for is
// reaped when it ends. 0, or the negated system error when it cannot be
// started; -7 for a line longer than 4095 bytes (once trimmed), -22 for an empty one.
int ZRWSystemRun(int32_t flags, const char* commandLine);

// The first steps of ZRWSystemRun without the start: the line is trimmed of
// blanks, a trailing '&' (with the blanks before it) is removed and reported
// in *noWait, and the rest is split into the program and its arguments by
// the rules above (the program's backslashes are kept here). 0; -7 for a
// line longer than 4095 bytes (once trimmed); -22 for a line without a
// program. args is cleared first; noWait may be null.
int ZRWSystemSplitCommand(const char* commandLine, std::vector<std::string>* args, bool* noWait);

// Asked while ZRWSystemRunArgv waits: true ends the wait.
using ZRWSystemStopFn = bool (*)();

// Starts the program argv[0] with the argument vector argv (ended by a null
// pointer) directly: never through a shell, no text of the vector
// interpreted. The program is found as ZRWSystemRun finds it (a name without
// '/' on PATH; a backslash is a directory separator); descriptors beyond 0 to
// 2 are not inherited. Flags as ZRWSystemRun: bit 0 does not wait, bits 12-13
// are ignored. The wait asks stop (may be null) at least every 50 ms; when it
// says true the program is left running. Every program not waited for to its
// end is reaped when it ends. 0 started (and ended when waited for); 1 the
// wait ended on stop; -22 for an empty vector or program name; else the
// negated system error (-2 when the program does not exist).
int ZRWSystemRunArgv(int32_t flags, const char* const* argv, ZRWSystemStopFn stop);

// ZRWSystemRun with flags 0x1000 (hidden).
int ZRWSystemRunHidden(const char* commandLine);

// Starts the command line (split as above, a trailing '&' kept as an argument)
// without waiting; 0, or the negated system error.
int ZRWSystemExec(const char* commandLine);

// Starts the program at the absolute path argv[0] with the argument vector
// argv (ended by a null pointer) directly: no shell, no search of PATH, no
// text of the vector interpreted; descriptors beyond 0 to 2 are not
// inherited. Does not wait; the program is reaped when it ends. 0; -22 for
// an empty vector or a path that is not absolute; else the negated system
// error (-2 when the program does not exist, -13 when it may not be run).
int ZRWSystemStartArgv(const char* const* argv);

// The directory of the running program, without a trailing '/', into out
// (size bytes). 0; -1 when it cannot be read; -7 when it does not fit.
int ZRWSystemProgramDir(char* out, std::size_t size);

// text when it is present and not empty, else fallback.
const char* ZRWSystemTextOrDefault(const char* text, const char* fallback);

// Formats "accfile %s %s '%s' %s" into buffer (size bytes) and returns buffer.
// Each text reaches the program as one argument when the line is run: a text
// holding a blank, a tab or a double quote is enclosed in double quotes with
// its quotes escaped, the third one together with its single quotes. When the
// command does not fit, buffer becomes empty rather than a cut command.
char* ZRWSystemAccFileCommand(char* buffer, std::size_t size, const char* text1,
                              const char* text2, const char* text3, const char* text4);
