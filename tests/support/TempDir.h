// A fresh directory of a test under the system's temporary directory, and
// its removal with everything in it. Free of GoogleTest.
#pragma once

#include <stdlib.h>

#include <filesystem>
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

}  // namespace pelmora_test
