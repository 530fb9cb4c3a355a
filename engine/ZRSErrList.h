// The error-code list: one fixed text that explains every library error code
// (the code without its sign, the system error number it stands for, its name
// and one or more lines of meaning), in English or in Japanese, and the main
// function of the small console tool that prints it.
#pragma once

#include <cstdint>

// The list's flags: any of bits 0-3 selects English, none of them Japanese.
constexpr int32_t kZRSErrListEnglish = 0x1;
constexpr int32_t kZRSErrListEnglishMask = 0xF;

// Writes the list into buffer: at most size bytes, the terminator included,
// so the text is cut to size - 1 bytes, never inside a two-byte character.
// The Japanese list is in the local code set (CP932); both lists end with LF
// and fit a buffer of 8192 bytes. Returns the length written (terminator
// excluded); -22 for a null buffer or a size below 1.
int32_t ZRSErrListText(int32_t flags, char* buffer, int32_t size);

// Main function of the console tool. Options (argv[1] on): "-e" English,
// "-w" toggles the wait for a line before ending (on at start), "-h" prints
// the usage and ends the option scan; anything else is ignored. Writes the
// list to the standard output as UTF-8, unless "-h" was given; then, with the
// wait on, "Exit OK ? " and reads one line (or end of input). Returns 0, or 22
// after the usage text.
int ZRSErrListMain(const char* title, int argc, char** argv);

// Prints the tool's usage text to the standard output; programName is the
// name shown in the "Usage:" line (the title when null).
void ZRSErrListUsage(const char* title, const char* programName = nullptr);
