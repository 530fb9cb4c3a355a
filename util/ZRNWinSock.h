// Socket library start-up.
//
// The socket modules call the start-up before every name look-up. Linux
// needs no start-up: the calls keep their results (the version word, major in
// the low byte and minor in the high byte) and count themselves, so callers
// that start and end the socket library work unchanged.
#pragma once

#include <cstdint>

// Highest version the layer grants: 2.2.
constexpr int kZRNWinSockVersion22 = 0x0202;

// Starts the socket library at (major, minor) and counts the call. Returns the
// version granted: the one asked for, at most 2.2.
int ZRNWinSockStartup(int major, int minor);

// ZRNWinSockStartup(2, 2).
int ZRNWinSockStartup22();

// Does nothing; returns 0.
int ZRNWinSockCleanup();

// Number of start-up calls so far.
uint64_t ZRNWinSockStartupCount();
