// Plain files: opening streams, thin stream wrappers and a few whole-file
// operations (copy, times, directory chains, removal by pattern).
//
// Every file and stream is opened close-on-exec. Other processes may read and
// write a file while it is open here (there is no mandatory sharing on this
// platform, so the sharing modes of a mode text are simply dropped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ZRWFileCopy: flags bit 0 gives the destination the source's modification
// time; bits 8-11 are the copy buffer in MiB (0: 64 KiB).
constexpr int32_t kZRWFileCopyKeepTime = 0x1;
constexpr int32_t kZRWFileCopyBufferShift = 8;
constexpr int32_t kZRWFileCopyBufferMask = 0xF00;

// ZRWFileRemoveMatching flags.
constexpr int32_t kZRWFileRemoveRecurse = 0x1;    // walk into subdirectories
constexpr int32_t kZRWFileRemoveEmptyDirs = 0x4;  // with 0x1: then remove the subdirectory

// ZRWFileTime flags.
constexpr int32_t kZRWFileTimeAccess = 0x1;  // the access time instead of the modification time
constexpr int32_t kZRWFileTimeSet = 0x8000;  // set the time first (0: now)

// ---- Streams ---------------------------------------------------------------

// Opens path with a C stream mode ("r", "w+", "rb", "rt", "a+t" ...). A text
// mode 't', further letters ('c', 'n', 'S' ...) and a ",ccs=" part are
// accepted and dropped; a mode that does not begin with 'r', 'w' or 'a'
// fails. Returns the stream or null.
std::FILE* ZRWFileOpen(const char* path, const char* mode);
// Closes the stream: 0, or EOF when writing out its buffer failed (a null
// stream gives EOF).
int ZRWFileClose(std::FILE* file);

// A stream on an open descriptor (the descriptor is made close-on-exec).
std::FILE* ZRWFileOpenFd(int fd, const char* mode);
// Reopens file on path with mode (same mode rules as ZRWFileOpen).
std::FILE* ZRWFileReopen(const char* path, const char* mode, std::FILE* file);

// The standard stream operations; a null stream gives EOF, -1, null or 0.
int ZRWFileFlush(std::FILE* file);
int ZRWFileSeek(std::FILE* file, int64_t offset, int origin);  // 0 or -1
int64_t ZRWFileTell(std::FILE* file);                           // -1 on failure
char* ZRWFileGets(char* buffer, int size, std::FILE* file);
int ZRWFilePuts(const char* text, std::FILE* file);
std::size_t ZRWFileRead(void* buffer, std::size_t size, std::size_t count, std::FILE* file);
std::size_t ZRWFileWrite(const void* buffer, std::size_t size, std::size_t count, std::FILE* file);

// ---- Whole files -------------------------------------------------------------

// Copies source to destination. First the directory chain of the
// destination's directory is made below base (ZRWFileMakeDirs). Results:
//   0 copied;
//  -12 no copy buffer (the flags' size, then 64 KiB, then 1 KiB were tried);
//   -2 the source does not exist; -3 it is not a regular file;
//   -4 the source cannot be opened, or reading it failed (the copy stops);
//   -5 the destination cannot be created or truncated (also when it is the
//      source itself, which is then left untouched);
//   -6 writing the destination failed.
// A new destination gets owner read and write permission only.
int ZRWFileCopy(int32_t flags, const char* source, const char* destination, const char* base);

// Makes the directory path. With a base (a leading part of path), every level
// of path below base is made first, from the top down; without one only path
// itself is made. Failures (an existing directory among them) are not
// reported: 0.
int ZRWFileMakeDirs(const char* path, const char* base);

// Removes the entries of directory whose names match pattern (ZRWPatternMatch;
// null or empty: "*"). A file (anything that is not a directory, a symbolic
// link included) is deleted when it matches. A subdirectory is, with
// kZRWFileRemoveRecurse, walked in turn (and with kZRWFileRemoveEmptyDirs then
// removed when it could be listed); without it, removed when its name matches
// (which succeeds only when it is empty). A symbolic link is never followed:
// the link itself is removed, never what it points to. Returns the number of
// removals that failed (a subdirectory that cannot be listed counts one), or -1
// when directory cannot be listed.
int ZRWFileRemoveMatching(int32_t flags, const char* directory, const char* pattern);

// The modification time of path in seconds since 1970 (the access time with
// kZRWFileTimeAccess), or -2 when the file's status cannot be read. With
// kZRWFileTimeSet that time is first set to time (0: now), the other kept,
// and the new value returned (-3 when it cannot be set).
int64_t ZRWFileTime(int32_t flags, const char* path, int64_t time);

// 1 when this process may create or change files in (or change) path, 0 when
// it may not or path does not exist.
int ZRWFileWritable(const char* path);

// Writes all of data to the descriptor, going on after interruptions and
// short writes; false on a failure of the write.
bool ZRWFileWriteAll(int fd, const void* data, std::size_t length);
