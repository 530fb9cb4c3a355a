// Named mutexes shared between processes.
//
// A named mutex lives in a small shared-memory object of its own (mode 0600,
// owned by the user) that every process opening the same name maps; the
// mutex in it is process-shared, recursive for its owner thread and robust:
// when its owner dies, the next waiter takes it over (the lock then succeeds).
// The object is removed when the last record that has it open closes it, or
// (left by processes that died) by ZRWResourceRemoveUnused.
//
// Names: at most 260 bytes are used; every '\\' and '/' becomes '.', so "a\\b",
// "a/b" and "a.b" name the same mutex. Names are private to the user.
#pragma once

#include <cstdint>

struct ZRWMutexRecord {
  uint32_t open;  // 1 while open
  int32_t fd;     // the shared-memory object holding the mutex
  void* page;     // its mapping
};

constexpr int kZRWResourceCreate = 0x1;  // open flag: create the mutex when it does not exist
constexpr int kZRWResourceTry = 0x1;     // lock flag: do not wait
constexpr int32_t kZRWResourceNameMax = 260;

// Opens the named mutex; with kZRWResourceCreate creates it (not owned) when
// it does not exist. A record still open is closed first. 0 with the open
// flag 1, or -1 with the open flag 0.
int ZRWResourceOpen(ZRWMutexRecord* mutex, int flags, const char* name);
// ZRWResourceOpen with the name "ZRW%010d".
int ZRWResourceOpenNumbered(ZRWMutexRecord* mutex, int flags, int32_t number);
// -9 unless open; closes it (a mutex the calling thread still owns stays
// owned until the thread ends); open flag 0; 0.
int ZRWResourceClose(ZRWMutexRecord* mutex, int ignored);
// -9 unless open. Waits for ownership: with kZRWResourceTry not at all, else
// milliseconds (0 or negative: without limit). 0 when owned, including when
// the previous owner died holding it; otherwise the negated error (-138
// timed out, -16 busy, ...).
int ZRWResourceLock(ZRWMutexRecord* mutex, int flags, int32_t milliseconds);
// -9 unless open; releases one level of ownership; 0, or the negated error
// (-1 when the calling thread is not the owner).
int ZRWResourceUnlock(ZRWMutexRecord* mutex, int ignored);

// Removes this user's shared-memory objects whose names (without their
// leading '/') begin with one of the count prefixes and that no process has
// open any more. The library's objects (named mutexes, queue segments) are
// kept by one rule: every process that has one open holds a shared flock on
// it until it closes it, and the system lets that lock go when the process
// ends, however it ends. So an object on which an exclusive flock can be
// had at once was left by processes that died (a killed process closes
// nothing); an opener takes its flock and then checks that the object still
// has its name, so one removed meanwhile is never used. The number removed.
int ZRWResourceRemoveUnused(const char* const* prefixes, int count);
// The prefix of the names of this user's named-mutex objects.
const char* ZRWResourceMutexPrefix();

// Handle forms: a table of 256 records, handles 1 to 256 (see
// ZRWHandleTable.h). Open returns the handle, -28 table full, -12 no memory,
// or the open's result; the others -9 for a bad handle, else the result of
// the record operation.
constexpr int32_t kZRWResourceTableSize = 256;
int ZRWResourceHandleOpen(int flags, const char* name);
int ZRWResourceHandleOpenNumbered(int flags, int32_t number);
int ZRWResourceHandleClose(int handle, int ignored);
int ZRWResourceHandleLock(int handle, int flags, int32_t milliseconds);
int ZRWResourceHandleUnlock(int handle, int ignored);
