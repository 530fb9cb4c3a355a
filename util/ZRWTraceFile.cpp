// A trace's files: their names (dated, numbered), opening a file with its
// header, rotation, and removing old generations (see the notes at the top
// of internal/ZRWTraceInternal.h).
#include "internal/ZRWTraceInternal.h"

#include "ZRWFile.h"
#include "ZRWDir.h"
#include "ZRWDirPath.h"
#include "ZRWPlatform.h"
#include "ZRWString.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zrw_trace {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr int kPendingCount = 4;
constexpr int32_t kGenerationMax = 999'999'999;

std::mutex g_pendingLock;  // guards g_pending
std::array<std::array<char, kFullPathSize>, kPendingCount> g_pending{};

int libraryError(int linuxError) {
  const int value = ZRWPlatformErrno(linuxError);
  return value != 0 ? -value : -1;
}

// ---- File names -------------------------------------------------------------------

bool isLastPart(std::string_view ext) {
  return ext == "trc" || ext == "log" || ext == "dat" || ext == "txt";
}

// The name of a file of the trace around its generation: directory (with the
// dated subdirectory for naming 0x10), head and tail, so that the file name is
// head + generation + tail.
struct NameParts {
  char directory[kFullPathSize] = {};
  char head[kZRWTracePathSize + 16] = {};  // stem and date
  const char* tail = "";  // ".trc" and the like, or ""
  char tailText[8] = {};
};

NameParts nameParts(const TraceHandle& h) {
  NameParts parts;
  // Only a known extension goes last; any other stays part of the stem.
  std::string_view stem(h.baseName);
  const char* extension = ZRWStringExtension(h.baseName);
  if (extension[0] != '\0' && isLastPart(extension)) {
    stem = std::string_view(h.baseName, static_cast<std::size_t>(extension - 1 - h.baseName));
    std::snprintf(parts.tailText, sizeof parts.tailText, ".%s", extension);
    parts.tail = parts.tailText;
  }
  const int stemLength = static_cast<int>(stem.size());
  const int yymmdd = load(h.date) % 1'000'000;
  char dated[16];
  std::snprintf(dated, sizeof dated, "%06d", yymmdd);

  if (h.directory[0] != '\0') {
    ZRWStringCopyN(parts.directory, h.directory, sizeof parts.directory);
  } else {
    defaultDirectory(parts.directory, sizeof parts.directory);
  }
  switch (load(h.attribute) & kZRWTraceNamingMask) {
    case kZRWTraceNamingSubdir:
      ZRWDirPathAppend(parts.directory, sizeof parts.directory, parts.directory, dated);
      std::snprintf(parts.head, sizeof parts.head, "%.*s", stemLength, stem.data());
      break;
    case kZRWTraceNamingPrefix:
      std::snprintf(parts.head, sizeof parts.head, "%s.%.*s", dated, stemLength, stem.data());
      break;
    case kZRWTraceNamingSuffix:
      std::snprintf(parts.head, sizeof parts.head, "%.*s.%s", stemLength, stem.data(), dated);
      break;
    default:
      std::snprintf(parts.head, sizeof parts.head, "%.*s", stemLength, stem.data());
      break;
  }
  return parts;
}

void composePath(const NameParts& parts, const char* generation, char* out, std::size_t size) {
  char name[kFullPathSize];
  std::snprintf(name, sizeof name, "%s%s%s", parts.head, generation, parts.tail);
  ZRWDirPathJoin(out, size, parts.directory, name, nullptr);
}

void generationText(int32_t generation, char* out, std::size_t size) {
  std::snprintf(out, size, ".%04d", generation);
}

// A wildcard pattern that matches text literally.
std::string escapePattern(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0';) {
    const int trail = ZRWLibMbTrail(p);
    if (trail == 0 && (*p == '*' || *p == '?' || *p == '\\')) out += '\\';
    out.append(p, static_cast<std::size_t>(1 + trail));
    p += 1 + trail;
  }
  return out;
}

// The highest generation among the files head.N + tail, or -1.
int32_t highestGeneration(const NameParts& parts) {
  const std::string pattern = escapePattern(parts.head) + ".*" + escapePattern(parts.tail);
  const std::string prefix = std::string(parts.head) + ".";
  int32_t highest = -1;
  ZRWDirList list{};
  if (ZRWDirOpen(&list, parts.directory, pattern.c_str()) != 0) return highest;
  char name[kZRWDirNameSize];
  int rc = 0;
  while ((rc = ZRWDirRead(&list, name, sizeof name)) == 0 || rc == -7) {
    if (rc != 0 || std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    const char* digits = name + prefix.size();
    int32_t found = -1;
    const auto [end, ec] = std::from_chars(digits, digits + std::strlen(digits), found);
    if (ec != std::errc{} || end == digits || found > kGenerationMax) continue;
    highest = std::max(highest, found);
  }
  ZRWDirClose(&list);
  return highest;
}

// Chooses the file that an open (continuing false) or a rotation (continuing
// true) writes to, moving the trace's generation on, and composes its path.
void chooseFile(TraceHandle& h, bool continuing, char* out, std::size_t size) {
  const NameParts parts = nameParts(h);
  if ((load(h.attribute) & kZRWTraceNamingMask) == kZRWTraceNamingSubdir) {
    ::mkdir(parts.directory, 0755);  // one level; it may exist already
  }
  if ((load(h.attribute) & kZRWTraceNumbered) == 0) {
    composePath(parts, "", out, size);
    return;
  }
  int32_t generation = load(h.generation);
  if (generation < 0 && !continuing) {
    // An open continues the highest generation present.
    const int32_t highest = highestGeneration(parts);
    generation = highest >= 0 ? highest - 1 : -1;
  }
  generation = generation >= 0 ? std::min(generation + 1, kGenerationMax) : 0;
  store(h.generation, generation);
  char text[16];
  generationText(generation, text, sizeof text);
  composePath(parts, text, out, size);
}

// ---- Removing old generations -------------------------------------------------------

enum class Removal { kDone, kRetry };

// Results of removeUnlessOpen.
constexpr int kRemoved = 0;    // removed, or gone already
constexpr int kLeftAlone = 1;  // not a regular file, a symbolic link, newer, or renamed meanwhile
constexpr int kHeldOpen = -16; // a trace (of any process) still writes it
constexpr int kRemoveFailed = -1;

// Removes path when it names a regular file (never through a symbolic link)
// last modified before modifiedBefore and no trace holds it open. The age and
// the kind are judged on the file actually opened, and the name is checked to
// still lead to it before it is unlinked.
int removeUnlessOpen(const char* path, int64_t modifiedBefore) {
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // Gone already, or a symbolic link (which is never followed nor removed).
    if (errno == ENOENT || errno == ENOTDIR) return kRemoved;
    return errno == ELOOP ? kLeftAlone : kRemoveFailed;
  }
  struct stat opened {};
  struct stat named {};
  int result = kRemoveFailed;
  if (::fstat(fd, &opened) != 0) {
    result = kRemoveFailed;
  } else if (!S_ISREG(opened.st_mode) || static_cast<int64_t>(opened.st_mtime) >= modifiedBefore) {
    result = kLeftAlone;
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    result = kHeldOpen;
  } else if (::lstat(path, &named) != 0) {
    result = errno == ENOENT ? kRemoved : kRemoveFailed;
  } else if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    result = kLeftAlone;  // the name was given to something else meanwhile
  } else if (::unlink(path) == 0 || errno == ENOENT) {
    result = kRemoved;
  }
  ::close(fd);
  return result;
}

Removal removeOldFile(const char* path) {
  const int rc = removeUnlessOpen(path, INT64_MAX);
  return rc == kRemoved || rc == kLeftAlone ? Removal::kDone : Removal::kRetry;
}

// Under g_pendingLock.
void retryPendingLocked() {
  for (auto& slot : g_pending) {
    if (slot[0] != '\0' && removeOldFile(slot.data()) == Removal::kDone) slot[0] = '\0';
  }
}

}  // namespace

void retryPending() {
  const std::lock_guard guard(g_pendingLock);
  retryPendingLocked();
}

namespace {

void removeOldGeneration(const char* path) {
  const std::lock_guard guard(g_pendingLock);
  retryPendingLocked();
  if (removeOldFile(path) == Removal::kDone) return;
  for (auto& slot : g_pending) {
    if (std::strcmp(slot.data(), path) == 0) return;
  }
  for (auto& slot : g_pending) {
    if (slot[0] == '\0') {
      ZRWStringCopyN(slot.data(), path, slot.size());
      return;
    }
  }
  // A fifth path is dropped.
}

}  // namespace

void removeExpiredGeneration(TraceHandle& h) {
  const int32_t kept = load(h.kept);
  const int32_t old = load(h.generation) - kept;
  if (kept <= 0 || old < 0 || (load(h.attribute) & kZRWTraceNumbered) == 0) return;
  const NameParts parts = nameParts(h);
  char text[16];
  generationText(old, text, sizeof text);
  char path[kFullPathSize];
  composePath(parts, text, path, sizeof path);
  removeOldGeneration(path);
}

namespace {

// "%*d,%*d,%-*.*s" and the newline: 64 bytes (65 with CR LF) that say their
// own length, the size limit and what the trace is.
void writeHeader(const TraceHandle& h, int fd, const char* path) {
  char text[kZRWTraceHeaderMax + 1];
  ZRWStringCopyN(text, h.header[0] != '\0' ? h.header : ZRWStringFileName(path), sizeof text);
  const int32_t size = load(h.maxSize);
  char line[128];
  const int n = std::snprintf(line, sizeof line, "%*d,%*d,%-*.*s%s", 12, kZRWTraceHeaderBytes, 12,
                              size != 0 ? size : kZRWTraceUnlimitedSize, static_cast<int>(kZRWTraceHeaderMax),
                              static_cast<int>(kZRWTraceHeaderMax), text, newline(effectivePrintFlags(h)));
  if (n > 0) ZRWFileWriteAll(fd, line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}

// Opens path for appending, marked in use by a shared flock; never on
// descriptor 0, which means "no file" in a TraceHandle. The descriptor or the
// negated error.
int openTraceFile(const char* path) {
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, kFileMode);
    if (fd < 0) return libraryError(errno);
    if (fd == 0) {
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
      const int error = errno;
      ::close(fd);
      if (moved < 0) return libraryError(error);
      fd = moved;
    }
    // Without the shared lock the file is only less protected from removal.
    ::flock(fd, LOCK_SH | LOCK_NB);
    struct stat st {};
    // An old generation removed between open and flock is opened again.
    if (attempt < 2 && ::fstat(fd, &st) == 0 && st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    return fd;
  }
}

// Creates path with its header already in it, or -1 when path exists or
// cannot be made this way (the caller then opens it as it is). The file is
// filled under a hidden name of its own and linked into place, so a process
// that opens the same new generation at the same moment finds the header
// first, never writes a second one, and never puts a line before it.
int createWithHeader(const TraceHandle& h, const char* path) {
  struct stat st {};
  if (::stat(path, &st) == 0) return -1;
  static std::atomic<unsigned> counter{0};
  const char* name = ZRWStringFileName(path);
  char work[kFullPathSize];
  const int n = std::snprintf(work, sizeof work, "%.*s.%s.%d.%u.new", static_cast<int>(name - path), path,
                              name, static_cast<int>(::getpid()), counter.fetch_add(1));
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof work) return -1;
  int fd = ::open(work, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, kFileMode);
  if (fd < 0) return -1;
  if (fd == 0) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    ::close(fd);
    if (moved < 0) {
      ::unlink(work);
      return -1;
    }
    fd = moved;
  }
  ::flock(fd, LOCK_SH | LOCK_NB);
  writeHeader(h, fd, path);
  const bool placed = ::link(work, path) == 0;
  ::unlink(work);
  if (placed) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

int openNextFile(TraceHandle& h, bool continuing) {
  char path[kFullPathSize];
  chooseFile(h, continuing, path, sizeof path);
  const bool header = (load(h.openFlags) & kZRWTraceOpenNoHeader) == 0;
  if (header) {
    const int made = createWithHeader(h, path);
    if (made > 0) return made;
  }
  const int fd = openTraceFile(path);
  if (fd < 0) return fd;
  struct stat st {};
  if (header && ::fstat(fd, &st) == 0 && st.st_size == 0) writeHeader(h, fd, path);
  return fd;
}

void mutexName(const TraceHandle& h, char* out, std::size_t size) {
  ZRWDirPathJoin(out, size, h.directory, h.baseName, nullptr);
}

void closeFile(TraceHandle& h) {
  const int fd = load(h.fd);
  store(h.fd, 0, std::memory_order_release);
  if (fd > 0) ::close(fd);
}

int rotate(TraceHandle& h) {
  const int fd = openNextFile(h, true);
  if (fd < 0) {
    closeFile(h);
    store(h.owner, 0);
    return fd;
  }
  const int old = load(h.fd);
  if (old > 0 && ::dup3(fd, old, O_CLOEXEC) == old) {
    ::close(fd);
  } else {
    store(h.fd, fd, std::memory_order_release);
    if (old > 0) ::close(old);
  }
  removeExpiredGeneration(h);
  return 0;
}

int64_t fileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace zrw_trace

using namespace zrw_trace;

// ---- Removing old files ------------------------------------------------------------------------

int ZRWTraceRemoveFile(const char* path, int64_t modifiedBefore) {
  if (path == nullptr || path[0] == '\0') return kRemoveFailed;
  return removeUnlessOpen(path, modifiedBefore);
}
