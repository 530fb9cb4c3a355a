// A temporary directory of one test, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "../support/TempDir.h"

// Owns one directory from construction to destruction and gives tests short ways to fill and
// inspect it. Names are resolved against that directory, while reading takes a full path, such as
// the one returned by writing.
class GuiTempDir {
 public:
  GuiTempDir() : path_(pelmora_test::makeTempDir("pelgui").string()) {}
  ~GuiTempDir() { pelmora_test::removeTempDir(path_); }
  // A copy would remove the same directory a second time.
  GuiTempDir(const GuiTempDir&) = delete;
  GuiTempDir& operator=(const GuiTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  std::string write(const std::string& name, const std::string& text) const {
    const std::string p = file(name);
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::string read(const std::string& p) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Names in the directory, sorted.
  std::string listing() const {
    std::string out;
    // Directory iteration has no defined order; the set supplies the sorting.
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.insert(e.path().filename().string());
    for (const auto& n : names) out += n + "\n";
    return out;
  }

 private:
  std::string path_;
};
