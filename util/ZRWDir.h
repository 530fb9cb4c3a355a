// Directory listings by wildcard pattern, and file status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

constexpr std::size_t kZRWDirNameSize = 260;     // entry names and patterns
constexpr int kZRWDirHandleCount = 256;          // handles 1 to 256

// One directory listing, owned by the caller and used by one thread at a time.
struct ZRWDirList {
  void* search;                 // the platform's search; null when the listing did not start
  int32_t end;                  // 1 once the platform has no further entry
  char name[kZRWDirNameSize];   // name of the current entry
  char pattern[kZRWDirNameSize];
};

// Zero-fills the listing, keeps the pattern and starts the search of
// directory (null or empty: the current directory) for the pattern. 0, or -1
// when the search cannot start: no such directory, a pattern too long, or no
// entry (counting "." and "..") that matches.
int ZRWDirOpen(ZRWDirList* list, const char* directory, const char* pattern);

// Next entry that matches the pattern, never "." or "..": 0 with its name in
// name (size bytes, at least kZRWDirNameSize by default), 1 at the end, -9 when
// the listing did not start. A name that does not fit size gives -7 (that
// entry is passed, the listing goes on); a null name or size 0 gives -22.
int ZRWDirRead(ZRWDirList* list, char* name, std::size_t size = kZRWDirNameSize);

// Ends the search and zero-fills the listing; 0.
int ZRWDirClose(ZRWDirList* list);

// The same by handle. Open returns the handle (1 to 256), -28 with every
// handle in use, -12 without memory, or the open's failure (the handle is not
// kept). Read and close return -9 for a bad handle.
int ZRWDirHandleOpen(const char* directory, const char* pattern);
int ZRWDirHandleRead(int handle, char* name, std::size_t size = kZRWDirNameSize);
int ZRWDirHandleClose(int handle);

// The file status of path (a symbolic link is followed); 0 or -1.
int ZRWDirStat(const char* path, struct stat* status);

// The status of path itself: a symbolic link is not followed; 0 or -1.
int ZRWDirLStat(const char* path, struct stat* status);

// 1 when path exists and is a directory, else 0.
int ZRWDirIsDir(const char* path);

// Removes the directory path when it is empty (never through a symbolic
// link); 0, or -1 when it cannot be removed.
int ZRWDirRemove(const char* path);
