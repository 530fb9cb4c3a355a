// Joining path pieces and making the directories on the way.
//
// '/' and '\\' both count as separators when deciding whether one is needed;
// the separator added is always '/'. Every function writes into a caller's
// buffer of the size given and never past it: a result that does not fit is
// cut before the first character that would not fit whole and is always
// terminated.
#pragma once

#include <cstddef>

constexpr std::size_t kZRWDirPathSize = 260;  // the size of the libraries' path fields

// destination = base, then, unless part is null or empty, a '/' when
// destination is not empty, does not end with a separator and part does not
// begin with one, then part. base may be destination itself. Returns
// destination.
char* ZRWDirPathAppend(char* destination, std::size_t size, const char* base, const char* part);

// destination = first, then ZRWDirPathAppend of each further part in turn;
// the list of parts ends with a null pointer. Returns destination.
char* ZRWDirPathJoin(char* destination, std::size_t size, const char* first, ...)
    __attribute__((sentinel));

// Appends part to base into destination and creates that directory (mode
// 0755 before the umask). 0, or -1 when it cannot be created (also when it
// exists already).
int ZRWDirPathMakeDir(const char* base, const char* part, char* destination, std::size_t size);

// destination = base; when at least one part follows, the base directory is
// created, then every part but the last is appended and created, and the last
// is appended only (it names a file). The list ends with a null pointer.
// Directories that exist already are no failure. Returns destination.
char* ZRWDirPathMakeJoin(char* destination, std::size_t size, const char* base, ...)
    __attribute__((sentinel));

// Does nothing; 0.
int ZRWDirPathReserved();
