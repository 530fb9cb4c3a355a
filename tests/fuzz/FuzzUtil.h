// Shared pieces of the fuzz targets: a private directory per process, files
// written into it, and a small reader of the option bytes at the front of an
// input.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz {

// Ends the run with the place of the broken expectation.
inline void check(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed at %s:%d\n", file, line);
  // With FUZZ_STOP_ON_CHECK set the process waits to be looked at.
  if (std::getenv("FUZZ_STOP_ON_CHECK") != nullptr) {
    std::fprintf(stderr, "pid %d waits\n", static_cast<int>(::getpid()));
    for (;;) ::pause();
  }
  std::abort();
}

// A directory of this process under the temporary directory, made once and
// removed at exit.
inline const std::string& workDir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/pelmora-fuzz.XXXXXX";
    check(mkdtemp(templ.data()) != nullptr);
    static std::string removeAtExit;
    removeAtExit = templ;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    return templ;
  }();
  return dir;
}

// Writes size bytes into name inside workDir(); returns the path.
inline std::string writeFile(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = workDir() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr);
  if (size > 0) check(std::fwrite(data, 1, size, f) == size);
  check(std::fclose(f) == 0);
  return path;
}

// Takes bytes off the front of an input; zero once it is used up.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace fuzz
