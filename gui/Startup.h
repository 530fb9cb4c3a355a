// The start-up decisions of the window program: whether its name allows it to
// run, which language it speaks, which options it was given, and where its
// settings file lies.
#pragma once

#include <string>
#include <vector>

constexpr int kStartGoOn = 0;
constexpr int kStartIllegalName = 1;  // the name does not begin with "Pelmora"
constexpr int kStartUsage = 2;        // "-h" was given

struct StartupChoice {
  int result = kStartGoOn;
  int english = 0;      // the name begins with "PelmoraE"
  int specialFunc = 0;  // "+e" was given
  std::string programTitle;  // file name of args[0] without its extension
};

// Decides from the arguments alone (args[0] is the program as started; its
// file name, not that of the executable a link points to, is the program's
// name); looks at no file. Letters compare without regard to ASCII case. An
// argument beginning "-h" ends the walk with kStartUsage; one beginning "+e"
// sets specialFunc; others are ignored.
StartupChoice StartupDecide(const std::vector<std::string>& args);

// The directory of the program as started: that of args[0] made absolute; a
// bare name is looked for along PATH as the shell did; the running
// executable's own directory when neither gives one.
std::string ProgramDirectory(const std::string& argv0);

// The settings file: "<dir>/PelmoraWin.ini" ("PelmoraEWin.ini" in English)
// when dir may be written, else the same name under
// "$XDG_CONFIG_HOME/pelmora" (~/.config/pelmora when that is not set).
std::string SettingsFilePath(const std::string& programDir, int english);
