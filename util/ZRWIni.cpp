#include "ZRWIni.h"

#include "ZRWFile.h"
#include "ZRWHandleTable.h"
#include "ZRWLib.h"
#include "ZRWString.h"
#include "ZRWText.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kBadReader = -9;
constexpr int kInvalid = -22;
constexpr const char* kDefaultSection = "DEFAULT";
constexpr const char* kCommonSection = "COMMON";

constinit ZRWHandleTable<ZRWIniReader, kZRWIniHandleCount> g_readers;

// Two rewrites of one file at once would each start from the old file, and
// the second rename would drop the first change.
std::mutex g_putLock;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

void clearOut(char* out, std::size_t size) {
  if (out != nullptr && size > 0) out[0] = '\0';
}

void copyOut(char* out, std::size_t size, const char* text) {
  if (out != nullptr && size > 0) ZRWStringCopyN(out, text, size);
}

std::string upperCopy(std::string_view text) {
  std::string copy(text);
  ZRWStringUpper(copy.data());
  return copy;
}

// The first ']' of text that is a character of its own (never the trail byte
// of a multibyte character), or null.
const char* findCloseBracket(const char* text) {
  for (const char* p = text; *p != '\0'; p += ZRWLibMbTrail(p) + 1) {
    if (*p == ']') return p;
  }
  return nullptr;
}

// A header key "[NAME]..." gives NAME in upper case; false without ']'.
bool headerName(const char* key, std::string& name) {
  const char* close = findCloseBracket(key + 1);
  if (close == nullptr) return false;
  name = upperCopy(std::string_view(key + 1, static_cast<std::size_t>(close - key - 1)));
  return true;
}

// The value of an entry line as ZRWIniParseLine left it (value, sep, comment);
// the value is removed from the line.
std::string takeValue(char* rest) {
  char value[kZRWIniLineSize];
  ZRWStringTakeField(kZRWFieldSep, rest, value, sizeof value);
  return value;
}

// ---- Setting a value ---------------------------------------------------------

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// True when a reader would join the line after text (one logical line that
// ends with a newline) to it.
bool continuesLine(const std::string& text) {
  constexpr char kMarker = '\x7F';
  std::string probe = text + kMarker + "\n";
  std::unique_ptr<std::FILE, FileCloser> memory(fmemopen(probe.data(), probe.size(), "r"));
  if (!memory) return false;
  std::string line(probe.size() + 1, '\0');
  return ZRWTextReadLine(line.data(), line.size(), memory.get()) != nullptr &&
         std::strchr(line.c_str(), kMarker) != nullptr;
}

// The whole file at path; exists is false (and the content empty) when there
// is no such file. False when it exists but cannot be read as a regular file.
bool readWhole(const char* path, std::string& content, struct stat& status, bool& exists) {
  exists = false;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR;
  exists = true;
  bool good = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  char buffer[kZRWIniLineSize];
  while (good) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno != EINTR) good = false;  // never replace the file with part of it
      continue;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return good;
}

// The value as it is written between quotes: a quote or a backslash that is a
// character of its own gets a backslash before it (the reader's escape).
std::string escapeValue(const char* value) {
  std::string out;
  for (const char* p = value; *p != '\0';) {
    const std::size_t length = static_cast<std::size_t>(ZRWLibMbTrail(p)) + 1;
    if (length == 1 && (*p == '"' || *p == '\\')) out += '\\';
    out.append(p, length);
    p += length;
  }
  return out;
}

std::string entryLine(const char* key, const std::string& escapedValue) {
  return std::string(key) + "\t= \"" + escapedValue + "\"";
}

// Reads text back exactly as a reader would (logical line, line kind,
// parsing): false when it is no entry, else its key and the rest of the line.
bool readBack(std::string text, std::string& key, std::string& rest) {
  std::FILE* memory = fmemopen(text.data(), text.size(), "r");
  if (memory == nullptr) return false;
  char line[kZRWIniLineSize];
  const bool read = ZRWTextReadLine(line, sizeof line, memory) != nullptr;
  std::fclose(memory);
  if (!read) return false;
  char parsedKey[kZRWIniLineSize];
  if (ZRWIniParseLine(line, parsedKey, sizeof parsedKey) != 0) return false;
  key = parsedKey;
  rest = line;
  return true;
}

// True when the header line and the entry line that would be written give
// the reader exactly this section, key and value back.
bool writtenAsAsked(const char* section, const char* key, const char* value, const std::string& escaped) {
  if (std::strlen(section) >= kZRWIniNameSize) return false;
  std::string parsedKey;
  std::string rest;
  std::string name;
  // Built by appending: GCC 12 at -O3 takes "[" + std::string(...) for an
  // overlapping copy (a false -Wrestrict).
  std::string header(1, '[');
  header.append(section).append("]\n");
  if (!readBack(header, parsedKey, rest)) return false;
  if (parsedKey[0] != '[' || !headerName(parsedKey.c_str(), name) || name != upperCopy(section)) return false;
  if (!readBack(entryLine(key, escaped) + "\n", parsedKey, rest)) return false;
  if (parsedKey[0] == '[' || upperCopy(parsedKey) != upperCopy(key)) return false;
  return takeValue(rest.data()) == value;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The work file beside the file being replaced: created exclusively under a
// name of its own, removed again unless it took the file's place.
class WorkFile {
 public:
  explicit WorkFile(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    constexpr int kAttempts = 64;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      name_ = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
      const int fd = open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return;
      }
      created_ = true;
      stream_ = fdopen(fd, "w");
      if (stream_ == nullptr) close(fd);
      return;
    }
  }
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;
  ~WorkFile() {
    if (stream_ != nullptr) std::fclose(stream_);
    if (created_) unlink(name_.c_str());
  }

  bool ok() const { return stream_ != nullptr; }
  int fd() const { return fileno(stream_); }

  void put(std::string_view text) {
    if (text.empty()) return;
    if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size()) good_ = false;
  }

  // Writes the work file out to the disk and closes it.
  bool finish() {
    bool done = good_ && std::fflush(stream_) == 0 && fsync(fileno(stream_)) == 0;
    done = std::fclose(stream_) == 0 && done;
    stream_ = nullptr;
    return done;
  }

  // Renames the finished work file over path.
  bool replace(const std::string& path) {
    if (std::rename(name_.c_str(), path.c_str()) != 0) return false;
    created_ = false;
    // The rename itself reaches the disk with the directory.
    const int dir = open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
    return true;
  }

 private:
  std::string name_;
  std::FILE* stream_ = nullptr;
  bool created_ = false;
  bool good_ = true;
};


}  // namespace

// ---- Reading -------------------------------------------------------------------

int ZRWIniParseLine(char* line, char* key, std::size_t keySize) {
  clearOut(key, keySize);
  if (line == nullptr || ZRWTextLineKind(line) != kZRWLineData) return -1;
  const char* text = line;
  while (isBlank(*text)) ++text;
  if (*text == '#' || *text == ';' || *text == '\'' || std::strncmp(text, "//", 2) == 0 ||
      std::strncmp(text, "/*", 2) == 0) {
    return -1;
  }
  ZRWStringSplitKeyValue(kZRWFieldSep, line);
  std::string taken(std::strlen(line) + 1, '\0');
  if (ZRWStringTakeField(kZRWFieldSep, line, taken.data(), taken.size()) <= 0) return -1;
  copyOut(key, keySize, taken.c_str());
  return 0;
}

int ZRWIniOpen(ZRWIniReader* reader, const char* path, const char* section) {
  if (reader == nullptr) return -2;
  *reader = ZRWIniReader{};
  reader->flags = kZRWIniWithDefault;
  if (path == nullptr) return -2;
  reader->file = ZRWFileOpen(path, "rt");
  if (reader->file == nullptr) return -2;
  if (section != nullptr) {
    ZRWStringCopyN(reader->wanted, section, sizeof reader->wanted);
    ZRWStringUpper(reader->wanted);
  }
  return 0;
}

int ZRWIniSetFlags(ZRWIniReader* reader, int32_t flags) {
  if (reader == nullptr) return kBadReader;
  reader->flags = flags;
  return 0;
}

int ZRWIniNextEntry(ZRWIniReader* reader, char* section, std::size_t sectionSize, char* key,
                    std::size_t keySize, char* value, std::size_t valueSize) {
  clearOut(section, sectionSize);
  clearOut(key, keySize);
  clearOut(value, valueSize);
  if (reader == nullptr || reader->file == nullptr) return kBadReader;
  if (reader->ended != 0) return kZRWIniEnd;
  const bool sectionWanted = reader->wanted[0] != '\0';

  char line[kZRWIniLineSize];
  char entryKey[kZRWIniLineSize];
  while (ZRWTextReadLine(line, sizeof line, reader->file) != nullptr) {
    if (ZRWIniParseLine(line, entryKey, sizeof entryKey) != 0) continue;
    if (entryKey[0] == '[') {
      if (reader->state == kZRWIniInWanted && sectionWanted) break;
      reader->state = kZRWIniOutside;
      std::string name;
      if (!headerName(entryKey, name)) continue;
      ZRWStringCopyN(reader->current, name.c_str(), sizeof reader->current);
      if (sectionWanted && std::strcmp(reader->current, reader->wanted) == 0) {
        reader->state = kZRWIniInWanted;
      } else if (std::strcmp(reader->current, kDefaultSection) == 0) {
        if ((reader->flags & kZRWIniWithDefault) != 0) reader->state = kZRWIniInDefault;
      } else if (std::strcmp(reader->current, kCommonSection) == 0) {
        if ((reader->flags & kZRWIniWithCommon) != 0) reader->state = kZRWIniInCommon;
      } else if (!sectionWanted) {
        reader->state = kZRWIniInAny;
      }
      continue;
    }
    if (reader->state == kZRWIniOutside) continue;

    char entryValue[kZRWIniLineSize];
    ZRWStringTakeField(kZRWFieldSep, line, entryValue, sizeof entryValue);
    if ((reader->flags & kZRWIniExpandEnv) != 0) ZRWStringExpandEnv(entryValue, sizeof entryValue);
    ZRWStringUpper(entryKey);
    copyOut(section, sectionSize, reader->current);
    copyOut(key, keySize, entryKey);
    copyOut(value, valueSize, entryValue);
    return 0;
  }
  // The end stays the end: lines after the stopping header are never read.
  reader->ended = 1;
  return kZRWIniEnd;
}

int ZRWIniClose(ZRWIniReader* reader) {
  if (reader == nullptr) return 0;
  if (reader->file != nullptr) ZRWFileClose(reader->file);
  *reader = ZRWIniReader{};
  return 0;
}

int ZRWIniGetValue(const char* path, const char* section, const char* key, char* value,
                   std::size_t valueSize, int32_t flags) {
  if (key == nullptr) return -2;
  ZRWIniReader reader;
  if (ZRWIniOpen(&reader, path, section) != 0) return -2;
  ZRWIniSetFlags(&reader, flags);
  const std::string wanted = upperCopy(key);
  char entryKey[kZRWIniLineSize];
  char entryValue[kZRWIniLineSize];
  std::string found;
  bool any = false;
  while (ZRWIniNextEntry(&reader, nullptr, 0, entryKey, sizeof entryKey, entryValue, sizeof entryValue) == 0) {
    if (wanted == entryKey) {
      found = entryValue;
      any = true;
    }
  }
  ZRWIniClose(&reader);
  if (!any) return -2;
  copyOut(value, valueSize, found.c_str());
  return 0;
}

// ---- Setting a value -------------------------------------------------------------

int ZRWIniPutValue(const char* path, const char* section, const char* key, const char* value) {
  if (path == nullptr || *path == '\0' || section == nullptr || *section == '\0' || key == nullptr ||
      *key == '\0' || value == nullptr) {
    return kInvalid;
  }
  const std::string escaped = escapeValue(value);
  if (!writtenAsAsked(section, key, value, escaped)) return kInvalid;
  const std::string wantedSection = upperCopy(section);
  const std::string wantedKey = upperCopy(key);
  const std::string target(path);
  const std::lock_guard<std::mutex> guard(g_putLock);

  // The original (a missing file counts as empty; one that exists but cannot
  // be read is never replaced).
  std::string content;
  struct stat original {};
  bool exists = false;
  if (!readWhole(path, content, original, exists)) return -2;

  WorkFile work(target);
  if (!work.ok()) return exists ? -3 : -1;
  if (exists) {
    // The new file takes the place of the old one with its permissions.
    fchmod(work.fd(), original.st_mode & 07777);
    if (fchown(work.fd(), original.st_uid, original.st_gid) != 0) {
      // Only the owner's permission bits matter to a process that cannot chown.
    }
  }

  // The file is judged in the reader's logical lines and copied byte for byte
  // around the one change.
  const std::string entryBlock = entryLine(key, escaped) + "\n\n";
  bool inSection = false;
  bool sectionFound = false;
  bool written = false;
  std::string_view lastLine;
  if (!content.empty()) {
    std::unique_ptr<std::FILE, FileCloser> lines(fmemopen(content.data(), content.size(), "r"));
    if (!lines) return -3;
    std::size_t start = 0;
    char line[kZRWIniLineSize];
    while (ZRWTextReadLine(line, sizeof line, lines.get()) != nullptr) {
      const auto end = static_cast<std::size_t>(ftell(lines.get()));
      lastLine = std::string_view(content).substr(start, end - start);
      start = end;
      char entryKey[kZRWIniLineSize];
      if (!written && ZRWIniParseLine(line, entryKey, sizeof entryKey) == 0) {
        std::string name;
        if (entryKey[0] == '[') {
          if (inSection) {
            work.put(entryBlock);
            written = true;
          } else if (headerName(entryKey, name) && name == wantedSection) {
            inSection = true;
            sectionFound = true;
          }
        } else if (inSection && upperCopy(entryKey) == wantedKey) {
          takeValue(line);
          std::string replaced = entryLine(key, escaped) + "\t" + line;
          for (char& c : replaced) {
            if (c == kZRWFieldSep) c = ' ';
          }
          // A comment ending in a backslash must not join the next line to this one.
          if (continuesLine(replaced + "\n")) replaced += ' ';
          work.put(replaced + "\n");
          written = true;
          continue;
        }
      }
      work.put(lastLine);
    }
    if (start < content.size()) {
      // Only a backslash the reader drops at the end of the file.
      lastLine = std::string_view(content).substr(start);
      work.put(lastLine);
    }
  }
  if (!sectionFound || !written) {
    // Whatever follows starts a line of its own.
    std::string ending(lastLine);
    if (!ending.empty() && ending.back() != '\n') {
      work.put("\n");
      ending += '\n';
    }
    if (!ending.empty() && continuesLine(ending)) work.put("\n");
  }
  if (!sectionFound) work.put("\n[" + std::string(section) + "]\n");
  if (!written) work.put(entryBlock);
  if (!work.finish()) return -3;
  if (!work.replace(target)) return -5;
  return 0;
}

// ---- Handles ---------------------------------------------------------------------

int ZRWIniHandleOpen(const char* path, const char* section) {
  return g_readers.Open([&](ZRWIniReader& reader) { return ZRWIniOpen(&reader, path, section); });
}

int ZRWIniHandleSetFlags(int handle, int32_t flags) {
  return g_readers.Call(handle, [&](ZRWIniReader& reader) { return ZRWIniSetFlags(&reader, flags); });
}

int ZRWIniHandleNextEntry(int handle, char* section, std::size_t sectionSize, char* key,
                          std::size_t keySize, char* value, std::size_t valueSize) {
  return g_readers.Call(handle, [&](ZRWIniReader& reader) {
    return ZRWIniNextEntry(&reader, section, sectionSize, key, keySize, value, valueSize);
  });
}

int ZRWIniHandleClose(int handle) {
  return g_readers.Close(handle, [](ZRWIniReader& reader) { return ZRWIniClose(&reader); });
}
