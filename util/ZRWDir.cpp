#include "ZRWDir.h"

#include "ZRWLib.h"
#include "ZRWPattern.h"

#include <array>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <new>
#include <unistd.h>

namespace {

constexpr int kBadHandle = -9;
constexpr int kNoMemory = -12;
constexpr int kTableFull = -28;
constexpr int kTooLong = -7;
constexpr int kInvalid = -22;

bool isDotEntry(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool copyBounded(char* out, std::size_t size, const char* text) {
  const std::size_t length = std::strlen(text);
  if (length >= size) return false;
  std::memcpy(out, text, length + 1);
  return true;
}

// The platform's search step: the next entry of the directory whose name
// matches the pattern, copied into the listing's current entry. readdir does
// not filter, so the pattern is applied here. "." and ".." pass this step
// like any other name, so that a directory with nothing else in it still
// opens; ZRWDirRead leaves them out.
bool searchNext(ZRWDirList* list) {
  auto* dir = static_cast<DIR*>(list->search);
  while (const dirent* entry = readdir(dir)) {
    if (ZRWPatternMatch(list->pattern, entry->d_name) == 0) continue;
    if (copyBounded(list->name, sizeof list->name, entry->d_name)) return true;
  }
  return false;
}

// Handle table: slots 1 to 256 (slot 0 unused). Only allocation runs under
// the table lock; a slot is taken and given back atomically so that a close
// never races with an allocation on another slot.
std::array<std::atomic<ZRWDirList*>, kZRWDirHandleCount + 1> g_table{};
std::mutex g_tableLock;

int allocateSlot() {
  std::unique_lock<std::mutex> guard(g_tableLock, std::defer_lock);
  if (ZRWLibMultiThread(-1) != 0) guard.lock();
  for (int handle = 1; handle <= kZRWDirHandleCount; ++handle) {
    if (g_table[handle].load() != nullptr) continue;
    auto* record = new (std::nothrow) ZRWDirList{};
    if (record == nullptr) return kNoMemory;
    g_table[handle].store(record);
    return handle;
  }
  return kTableFull;
}

ZRWDirList* lookup(int handle) {
  if (handle < 1 || handle > kZRWDirHandleCount) return nullptr;
  return g_table[handle].load();
}

}  // namespace

int ZRWDirOpen(ZRWDirList* list, const char* directory, const char* pattern) {
  if (list == nullptr) return -1;
  *list = ZRWDirList{};
  if (pattern == nullptr || !copyBounded(list->pattern, sizeof list->pattern, pattern)) return -1;
  const char* path = (directory == nullptr || *directory == '\0') ? "." : directory;
  DIR* dir = opendir(path);  // opened close-on-exec
  if (dir == nullptr) return -1;
  list->search = dir;
  if (!searchNext(list)) {
    closedir(dir);
    *list = ZRWDirList{};
    return -1;
  }
  return 0;
}

int ZRWDirRead(ZRWDirList* list, char* name, std::size_t size) {
  if (list == nullptr || list->search == nullptr) return kBadHandle;
  if (name == nullptr || size == 0) return kInvalid;
  while (list->end == 0) {
    char taken[kZRWDirNameSize];
    std::memcpy(taken, list->name, sizeof taken);
    if (!searchNext(list)) list->end = 1;
    if (isDotEntry(taken) || ZRWPatternMatch(list->pattern, taken) == 0) continue;
    // A name is never handed out cut short.
    if (!copyBounded(name, size, taken)) {
      name[0] = '\0';
      return kTooLong;
    }
    return 0;
  }
  return 1;
}

int ZRWDirClose(ZRWDirList* list) {
  if (list == nullptr) return 0;
  if (list->search != nullptr) closedir(static_cast<DIR*>(list->search));
  *list = ZRWDirList{};
  return 0;
}

int ZRWDirHandleOpen(const char* directory, const char* pattern) {
  const int handle = allocateSlot();
  if (handle < 0) return handle;
  ZRWDirList* record = g_table[handle].load();
  const int result = ZRWDirOpen(record, directory, pattern);
  if (result != 0) {
    g_table[handle].store(nullptr);
    delete record;
    return result;
  }
  return handle;
}

int ZRWDirHandleRead(int handle, char* name, std::size_t size) {
  ZRWDirList* record = lookup(handle);
  if (record == nullptr) return kBadHandle;
  return ZRWDirRead(record, name, size);
}

int ZRWDirHandleClose(int handle) {
  if (handle < 1 || handle > kZRWDirHandleCount) return kBadHandle;
  ZRWDirList* record = g_table[handle].exchange(nullptr);
  if (record == nullptr) return kBadHandle;
  const int result = ZRWDirClose(record);
  delete record;
  return result;
}

int ZRWDirStat(const char* path, struct stat* status) {
  if (path == nullptr || status == nullptr) return -1;
  return stat(path, status) == 0 ? 0 : -1;
}

int ZRWDirLStat(const char* path, struct stat* status) {
  if (path == nullptr || status == nullptr) return -1;
  return lstat(path, status) == 0 ? 0 : -1;
}

int ZRWDirRemove(const char* path) {
  if (path == nullptr || path[0] == '\0') return -1;
  return rmdir(path) == 0 ? 0 : -1;
}

int ZRWDirIsDir(const char* path) {
  struct stat status {};
  return ZRWDirStat(path, &status) == 0 && S_ISDIR(status.st_mode) ? 1 : 0;
}
