// Test helper: writes its arguments after the first, each ended by a NUL
// byte, to the file named by the first. With "--fds" as the only further
// argument it writes the numbers of its open descriptors instead, one a line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string out;
  if (argc == 3 && std::strcmp(argv[2], "--fds") == 0) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 3;
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      if (std::atoi(entry->d_name) == own) continue;
      out += entry->d_name;
      out += '\n';
    }
    closedir(dir);
  } else {
    for (int i = 2; i < argc; ++i) {
      out += argv[i];
      out += '\0';
    }
  }
  // Written under a work name and renamed, so a reader never sees half a file.
  const std::string work = std::string(argv[1]) + ".tmp";
  std::FILE* file = std::fopen(work.c_str(), "wb");
  if (file == nullptr) return 4;
  const bool ok = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  if (std::fclose(file) != 0 || !ok) return 5;
  return std::rename(work.c_str(), argv[1]) == 0 ? 0 : 6;
}
