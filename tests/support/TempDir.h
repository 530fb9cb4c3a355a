// A fresh directory of a test under the system's temporary directory, and
// its removal with everything in it. Free of GoogleTest.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pelmora_test {

// A new directory named prefix.XXXXXX; empty when it cannot be made.
inline std::filesystem::path makeTempDir(const char* prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return {};
  return templ;
}

inline void removeTempDir(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A directory made for an object's life and removed with it; throws when it
// cannot be made.
class TempDir {
 public:
  explicit TempDir(const char* prefix = "pelmora") : path_(makeTempDir(prefix)) {
    if (path_.empty()) throw std::runtime_error("mkdtemp failed");
  }
  ~TempDir() { removeTempDir(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pelmora_test

using pelmora_test::TempDir;
