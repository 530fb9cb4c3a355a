// Test helper standing for the separate controller program: writes its
// arguments, each ended by a NUL byte, to "zrsc.args" in the directory of
// its first argument (the condition file), then ends.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    out += argv[i];
    out += '\0';
  }
  const std::string first = argv[1];
  const std::string::size_type slash = first.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : first.substr(0, slash);
  const std::string path = dir + "/zrsc.args";
  // Written under a work name and renamed, so a reader never sees half a file.
  const std::string work = path + ".tmp";
  std::FILE* file = std::fopen(work.c_str(), "wb");
  if (file == nullptr) return 4;
  const bool ok = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  if (std::fclose(file) != 0 || !ok) return 5;
  return std::rename(work.c_str(), path.c_str()) == 0 ? 0 : 6;
}
