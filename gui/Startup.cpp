/*
 * Settles what the program needs to know before its window exists: name, language, options, own
 * directory and settings file. StartupDecide works from the arguments and asks the system only
 * when args[0] is missing or empty. ProgramDirectory yields a directory of the kind
 * SettingsFilePath expects, and an empty one sends the settings to the user's configuration
 * directory.
 */
#include "Startup.h"

#include "GuiUtil.h"
#include "ZRWFile.h"
#include "ZRWSystem.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The text begins with prefix (ASCII letters folded). The prefix is ASCII, so
// a lead or trail byte of a double-byte character never matches it.
bool beginsFolded(const std::string& text, const char* prefix) {
  std::size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size() || upperAscii(text[i]) != upperAscii(prefix[i])) return false;
  }
  return true;
}

// Linux only: reads the link to the running binary, and gives an empty string when that fails.
std::string runningExecutable() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

}  // namespace

StartupChoice StartupDecide(const std::vector<std::string>& args) {
  StartupChoice choice;
  const std::string started = !args.empty() && !args[0].empty() ? args[0] : runningExecutable();
  choice.programTitle = GetPathTitle(started);
  if (!beginsFolded(choice.programTitle, "Pelmora")) {
    choice.result = kStartIllegalName;
    return choice;
  }
  choice.english = beginsFolded(choice.programTitle, "PelmoraE") ? 1 : 0;
  // The order of arguments counts: "+e -h" sets specialFunc before the usage result, "-h +e"
  // returns before seeing "+e".
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].compare(0, 2, "-h") == 0) {
      choice.result = kStartUsage;
      return choice;
    }
    if (args[i].compare(0, 2, "+e") == 0) choice.specialFunc = 1;
  }
  return choice;
}

std::string ProgramDirectory(const std::string& argv0) {
  std::error_code ec;
  // A slash in the name means that PATH was not used to find the program.
  if (argv0.find('/') != std::string::npos) {
    fs::path p(argv0);
    if (p.is_relative()) p = fs::current_path(ec) / p;
    if (!ec) return p.lexically_normal().parent_path().string();
  } else if (!argv0.empty()) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (true) {
      const std::size_t colon = rest.find(':');
      // In the last entry colon is npos, and substr then takes the whole rest.
      std::string dir(rest.substr(0, colon));
      if (dir.empty()) dir = ".";  // an empty entry is the current directory
      fs::path candidate = fs::path(dir) / argv0;
      const fs::file_status st = fs::status(candidate, ec);
      // Directories and files without any execute bit are passed over, and the search goes on with
      // the next entry.
      if (!ec && fs::is_regular_file(st) &&
          (st.permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                               fs::perms::others_exec)) != fs::perms::none) {
        if (candidate.is_relative()) candidate = fs::current_path(ec) / candidate;
        if (!ec) return candidate.lexically_normal().parent_path().string();
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Reached when argv0 is empty, not found, or could not be made absolute.
  char dir[4096];
  if (ZRWSystemProgramDir(dir, sizeof dir) == 0) return dir;
  return std::string();
}

std::string SettingsFilePath(const std::string& programDir, int english) {
  const std::string name = english != 0 ? "PelmoraEWin.ini" : "PelmoraWin.ini";
  if (!programDir.empty() && ZRWFileWritable(programDir.c_str()) != 0) return programDir + "/" + name;
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute value counts; a relative one is treated as not set.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : "") + "/.config";
  }
  return base + "/pelmora/" + name;
}
