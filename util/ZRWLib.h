// Library-wide switches and services shared by every module.
#pragma once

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
