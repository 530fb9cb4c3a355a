/*
 * Wraps stdio streams with argument checks and a filtered mode text, and handles whole files
 * through descriptors and paths: copying, removing by pattern, making directories, and reading or
 * setting times. A copy makes the destination's directories first, checks both ends before it
 * truncates anything, and sends each block through the write loop that callers can use as well.
 * Removal walks a directory listing and calls itself for subdirectories.
 */
#include "ZRWFile.h"

#include "ZRWDir.h"
#include "ZRWPattern.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// ZRWFileTime casts a 64-bit value to time_t; 32 bits would cut times after January 2038.
static_assert(sizeof(time_t) >= 8, "file times need a 64-bit time_t");

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr std::size_t kDefaultCopyBuffer = 64 * kKiB;
constexpr std::size_t kSmallestCopyBuffer = 1 * kKiB;

// The platform's stream mode for a caller's mode text: the access letter,
// '+', 'b' and 'x' are kept, everything else (the text-mode 't', further
// letters such as 'c', 'n', 'N', 'S', 'R', 'T', 'D', a ",ccs=..." part) is
// dropped, and 'e' (close-on-exec) is added. False for a mode without an
// access letter.
struct PlatformMode {
  // The longest result is the access letter, '+', 'b', 'x', 'e' and the terminator, 6 bytes;
  // repeated letters in the caller's mode count once.
  char text[8]{};
};

bool platformMode(const char* mode, PlatformMode& out) {
  if (mode == nullptr || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a')) return false;
  bool plus = false;
  bool binary = false;
  bool exclusive = false;
  // Stopping at the comma keeps the letters of an encoding name from being read as flags:
  // "rt+,ccs=UTF-8" becomes "r+e".
  for (const char* p = mode + 1; *p != '\0' && *p != ','; ++p) {
    if (*p == '+') plus = true;
    else if (*p == 'b') binary = true;
    else if (*p == 'x') exclusive = true;
  }
  std::size_t n = 0;
  out.text[n++] = mode[0];
  if (plus) out.text[n++] = '+';
  if (binary) out.text[n++] = 'b';
  if (exclusive) out.text[n++] = 'x';
  out.text[n++] = 'e';
  out.text[n] = '\0';
  return true;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The directory part of a path ("" when it has none; "/" for a file at the
// root), with no length limit.
std::string directoryOf(const std::string& path) {
  // For "a/b//c.txt" the first loop stops at i = 5, just after the second slash; the next one
  // steps back over the run to i = 4, and the result is "a/b".
  std::size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1])) --i;
  if (i == 0) return {};
  while (i > 1 && isSeparator(path[i - 2])) --i;  // a run of separators
  return i == 1 ? path.substr(0, 1) : path.substr(0, i - 1);
}


std::unique_ptr<char[]> copyBuffer(int32_t flags, std::size_t& size) {
  // The flags carry the wanted size in MiB, 0 meaning the default. A value of 3 tries 3 MiB, then
  // 64 KiB, then 1 KiB; size reports what was really obtained.
  const auto mebibytes = static_cast<std::size_t>((flags & kZRWFileCopyBufferMask) >> kZRWFileCopyBufferShift);
  for (const std::size_t wanted : {mebibytes != 0 ? mebibytes * kMiB : kDefaultCopyBuffer,
                                   kDefaultCopyBuffer, kSmallestCopyBuffer}) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[wanted]);
    if (buffer) {
      size = wanted;
      return buffer;
    }
  }
  size = 0;
  return nullptr;
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; false when the close reports an error (data not written).
  bool closeNow() {
    // The member is cleared before the close, so the destructor cannot close the same number
    // again, by then perhaps in use for another file, even when this close fails.
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || close(fd) == 0;
  }

 private:
  int fd_;
};

// Returns -1 when the directory cannot be listed, otherwise the number of entries that could not
// be removed. Each level of recursion keeps its own listing open until it returns.
int removeIn(int32_t flags, const std::string& directory, const char* pattern) {
  ZRWDirList list;
  // Listing with "*" instead of the pattern lets the recursion reach subdirectories whose own
  // names do not match.
  if (ZRWDirOpen(&list, directory.c_str(), "*") != 0) return -1;
  int failures = 0;
  char name[kZRWDirNameSize];
  for (;;) {
    const int r = ZRWDirRead(&list, name, sizeof name);
    if (r == 0) {
      // lstat: a symbolic link is judged as itself, never as its target.
      const std::string path = directory + '/' + name;
      struct stat status {};
      if (lstat(path.c_str(), &status) != 0) continue;
      const bool matches = ZRWPatternMatch(pattern, name) != 0;
      if (S_ISDIR(status.st_mode)) {
        // When recursing, a directory is entered whatever its name and the pattern selects only
        // the files inside. Without recursion a matching directory goes only if it is empty, since
        // rmdir refuses any other.
        if ((flags & kZRWFileRemoveRecurse) != 0) {
          const int inner = removeIn(flags, path, pattern);
          if (inner < 0) {
            ++failures;
          } else {
            failures += inner;
            if ((flags & kZRWFileRemoveEmptyDirs) != 0 && rmdir(path.c_str()) != 0) ++failures;
          }
        } else if (matches && rmdir(path.c_str()) != 0) {
          ++failures;
        }
      } else if (matches && unlink(path.c_str()) != 0) {
        ++failures;
      }
    } else if (r != -7) {
      break;  // the end (a name too long for the listing is passed over)
    }
  }
  ZRWDirClose(&list);
  return failures;
}

}  // namespace

// ---- Streams ---------------------------------------------------------------

std::FILE* ZRWFileOpen(const char* path, const char* mode) {
  PlatformMode platform;
  if (path == nullptr || !platformMode(mode, platform)) return nullptr;
  return std::fopen(path, platform.text);
}

int ZRWFileClose(std::FILE* file) { return file == nullptr ? EOF : std::fclose(file); }

std::FILE* ZRWFileOpenFd(int fd, const char* mode) {
  PlatformMode platform;
  if (fd < 0 || !platformMode(mode, platform)) return nullptr;
  // glibc's fdopen ignores 'e' in the mode, so close-on-exec is set on the descriptor itself. If
  // fdopen fails, the descriptor stays open and remains the caller's.
  const int fdFlags = fcntl(fd, F_GETFD);
  if (fdFlags >= 0 && (fdFlags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC);
  return fdopen(fd, platform.text);
}

std::FILE* ZRWFileReopen(const char* path, const char* mode, std::FILE* file) {
  PlatformMode platform;
  if (file == nullptr || !platformMode(mode, platform)) return nullptr;
  // A null path is passed on, which asks freopen to change the mode of the same stream. A failed
  // freopen has already closed the old stream, while the early return above leaves it open.
  return std::freopen(path, platform.text, file);
}

int ZRWFileFlush(std::FILE* file) { return file == nullptr ? EOF : std::fflush(file); }

int ZRWFileSeek(std::FILE* file, int64_t offset, int origin) {
  if (file == nullptr) return -1;
  return fseeko(file, static_cast<off_t>(offset), origin) == 0 ? 0 : -1;
}

int64_t ZRWFileTell(std::FILE* file) {
  if (file == nullptr) return -1;
  return static_cast<int64_t>(ftello(file));
}

char* ZRWFileGets(char* buffer, int size, std::FILE* file) {
  if (file == nullptr || buffer == nullptr || size <= 0) return nullptr;
  return std::fgets(buffer, size, file);
}

int ZRWFilePuts(const char* text, std::FILE* file) {
  if (file == nullptr || text == nullptr) return EOF;
  return std::fputs(text, file);
}

std::size_t ZRWFileRead(void* buffer, std::size_t size, std::size_t count, std::FILE* file) {
  if (file == nullptr || buffer == nullptr) return 0;
  return std::fread(buffer, size, count, file);
}

std::size_t ZRWFileWrite(const void* buffer, std::size_t size, std::size_t count, std::FILE* file) {
  if (file == nullptr || buffer == nullptr) return 0;
  return std::fwrite(buffer, size, count, file);
}

// ---- Whole files -------------------------------------------------------------

int ZRWFileCopy(int32_t flags, const char* source, const char* destination, const char* base) {
  if (source == nullptr) return -2;
  if (destination == nullptr) return -5;
  const std::string destinationDir = directoryOf(destination);
  // The result is not looked at; a directory that could not be made shows up as -5 when the
  // destination is opened.
  if (!destinationDir.empty()) ZRWFileMakeDirs(destinationDir.c_str(), base);

  std::size_t bufferSize = 0;
  const std::unique_ptr<char[]> buffer = copyBuffer(flags, bufferSize);
  if (!buffer) return -12;

  struct stat sourceStatus {};
  // This check keeps a device or FIFO from being opened at all. The path may change before the
  // open, so O_NONBLOCK prevents waiting on a FIFO and the type is checked again on the
  // descriptor.
  if (stat(source, &sourceStatus) != 0) return -2;
  if (!S_ISREG(sourceStatus.st_mode)) return -3;
  Fd in(open(source, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return -4;
  if (fstat(in.get(), &sourceStatus) != 0) return -4;
  if (!S_ISREG(sourceStatus.st_mode)) return -3;

  // Truncating the source itself would lose it.
  struct stat destinationStatus {};
  // Comparing device and inode also catches a hard link or symbolic link to the source. It must
  // come before the open below, which truncates.
  if (stat(destination, &destinationStatus) == 0 && destinationStatus.st_dev == sourceStatus.st_dev &&
      destinationStatus.st_ino == sourceStatus.st_ino) {
    return -5;
  }
  // A new file is readable and writable by its owner only; an existing one keeps its mode. The
  // source's permissions are not carried over.
  Fd out(open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (out.get() < 0) return -5;

  for (;;) {
    const ssize_t n = read(in.get(), buffer.get(), bufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -4;  // a short copy is never reported as a copy
    }
    if (n == 0) break;
    if (!ZRWFileWriteAll(out.get(), buffer.get(), static_cast<std::size_t>(n))) return -6;
  }
  // Set after the last write, which would otherwise move the modification time again. The access
  // time is left alone, and a failure here does not fail the copy.
  if ((flags & kZRWFileCopyKeepTime) != 0) {
    const timespec times[2] = {{0, UTIME_OMIT}, sourceStatus.st_mtim};
    futimens(out.get(), times);
  }
  return out.closeNow() ? 0 : -6;
}

int ZRWFileMakeDirs(const char* path, const char* base) {
  if (path == nullptr || *path == '\0') return 0;
  constexpr mode_t kDirMode = 0777;  // narrowed by the umask
  const std::string full(path);
  if (base != nullptr && *base != '\0' && full.compare(0, std::strlen(base), base) == 0) {
    // Each level below the base, from the top down.
    for (std::size_t i = std::strlen(base) + 1; i < full.size(); ++i) {
      // With base "/a" and path "/a/b/c" the scan starts at index 3, finds the separator at 4 and
      // creates "/a/b"; the call after the loop creates "/a/b/c". Results are ignored because
      // existing levels are normal. Without a matching base only the last level is tried.
      if (isSeparator(full[i]) && !isSeparator(full[i - 1])) mkdir(full.substr(0, i).c_str(), kDirMode);
    }
  }
  mkdir(path, kDirMode);
  return 0;
}

int ZRWFileRemoveMatching(int32_t flags, const char* directory, const char* pattern) {
  const std::string dir = (directory == nullptr || *directory == '\0') ? std::string(".") : std::string(directory);
  const char* wanted = (pattern == nullptr || *pattern == '\0') ? "*" : pattern;
  return removeIn(flags, dir, wanted);
}

int64_t ZRWFileTime(int32_t flags, const char* path, int64_t time) {
  if (path == nullptr) return -2;
  struct stat status {};
  if (stat(path, &status) != 0) return -2;
  const bool access = (flags & kZRWFileTimeAccess) != 0;
  if ((flags & kZRWFileTimeSet) != 0) {
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    timespec& wanted = access ? times[0] : times[1];
    // Time 0 means now, so the epoch itself cannot be set. The other timestamp keeps UTIME_OMIT
    // and is not changed.
    wanted = time == 0 ? timespec{0, UTIME_NOW} : timespec{static_cast<time_t>(time), 0};
    if (utimensat(AT_FDCWD, path, times, 0) != 0) return -3;
    // Read again so that the result is the time the file system stored, which may be coarser than
    // the one requested.
    if (stat(path, &status) != 0) return -2;
  }
  return static_cast<int64_t>(access ? status.st_atim.tv_sec : status.st_mtim.tv_sec);
}

int ZRWFileWritable(const char* path) {
  if (path == nullptr || *path == '\0') return 0;
  // access judges by the real user ID, not the effective one, and a writable directory also gives
  // 1.
  return access(path, W_OK) == 0 ? 1 : 0;
}

bool ZRWFileWriteAll(int fd, const void* data, std::size_t length) {
  const auto* bytes = static_cast<const char*>(data);
  while (length > 0) {
    // write may accept only part: if it takes 4 of 10 bytes, the next round sends the other 6. On
    // false, some of the data may already have been written.
    const ssize_t n = write(fd, bytes, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}
