// The window's settings file: a small ini file read and written key by key.
//
// Rules of the file:
// - a line whose first non-blank character is '[' opens a section, named by
//   the text up to ']' (trimmed);
// - a line holding '=' is a key: the trimmed text before the first '=' is its
//   name, the trimmed rest of the line its value, less one pair of enclosing
//   quotes ('"' or '\'');
// - sections and keys match without regard to the case of ASCII letters (a
//   trail byte of a double-byte character is never folded); the first
//   matching section and, in it, the first matching key count;
// - lines end in CR LF or LF;
// - an integer is an optional '-' and the decimal digits up to the first
//   other character ("260abc" reads 260, "abc" reads 0); an empty value or a
//   missing key gives the default.
//
// A write replaces the key's line in place, or adds "Key=value" after the
// last non-blank line of its section, or adds the section with the key at the
// end of the file; every other byte of the file stays as it was. The new
// contents go into a file beside the old one, which then takes the old one's
// place by rename, so a write that fails leaves the old file whole. A missing
// directory of the file is made at the first write.
#pragma once

#include <string>

// Reads; a file that is missing or cannot be read gives the defaults.
std::string ProfileGetString(const std::string& file, const char* section, const char* key,
                             const char* def);
int ProfileGetInt(const std::string& file, const char* section, const char* key, int def);

// Writes; 0, or -1 when the file cannot be written or a name or the value
// holds a line break (a section or key name also when it holds '=', '[' or
// ']' or is empty).
int ProfileWriteString(const std::string& file, const char* section, const char* key,
                       const char* value);
int ProfileWriteInt(const std::string& file, const char* section, const char* key, int value);

// The application's side of the profile functions: the settings file that
// SetProfileFileName names, and the program's own name (without extension)
// for the fallback file names. The object constructed last is the one the
// utility module's profile readers use (ProfileApp::Current).
class ProfileApp {
 public:
  ProfileApp();
  virtual ~ProfileApp();
  ProfileApp(const ProfileApp&) = delete;
  ProfileApp& operator=(const ProfileApp&) = delete;

  std::string GetProfileString(const char* section, const char* key, const char* def = "") const;
  int GetProfileInt(const char* section, const char* key, int def) const;
  // 1 when written, 0 when not (the file's name is empty or the write failed).
  int WriteProfileString(const char* section, const char* key, const char* value);
  int WriteProfileInt(const char* section, const char* key, int value);

  const std::string& ProfileFileName() const { return m_profileFile; }
  void SetProfileFile(std::string path) { m_profileFile = std::move(path); }
  const std::string& ProgramTitle() const { return m_programTitle; }
  void SetProgramTitle(std::string title) { m_programTitle = std::move(title); }

  static ProfileApp* Current();

 private:
  std::string m_profileFile;
  std::string m_programTitle;
  ProfileApp* m_previous = nullptr;
};
