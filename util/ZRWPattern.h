// Wildcard patterns for file names.
#pragma once

// 1 when name matches pattern, else 0. '*' matches any run of characters
// (also none), '?' exactly one character, a backslash makes the character
// after it an ordinary one; everything else must be equal (case matters).
// Characters are those of the local code set (ZRWLibMbTrail), so a trail byte
// is never taken for a wildcard or a backslash. The time taken grows with the
// product of the two lengths at worst, never exponentially. A null pattern or
// name matches nothing.
int ZRWPatternMatch(const char* pattern, const char* name);
