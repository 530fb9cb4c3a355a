/*
 * Reads and writes single settings in a text file of [section] headers and key=value lines.
 * Nothing is cached: each call reads the whole file, cuts it into lines and lets find locate the
 * section and key. A write changes or adds one entry in that text, leaves the other lines as they
 * were, and swaps the file for a finished temporary one. ProfileApp forwards to these functions
 * with its own file name. No lock is held between reading and replacing, so callers must not write
 * the same file at the same time.
 */
#include "Profile.h"

#include "ZRWLib.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A settings file is a few kilobytes; anything beyond this is not one, and is
// neither read nor rewritten.
constexpr std::uintmax_t kMaxFileBytes = 16u << 20;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

char foldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Equal without regard to the case of ASCII letters; a double-byte character
// is compared byte for byte, so its trail byte is never folded.
bool foldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const std::string ca(a);  // NUL-terminated for the lead/trail rule
  std::size_t i = 0;
  while (i < ca.size()) {
    const int trail = ZRWLibMbTrail(ca.c_str() + i);
    if (trail > 0) {
      // n is the whole character, lead byte included: one trail byte gives 2.
      const std::size_t n = static_cast<std::size_t>(trail) + 1;
      if (ca.compare(i, n, b.substr(i, n)) != 0) return false;
      i += n;
    } else {
      if (foldAscii(ca[i]) != foldAscii(b[i])) return false;
      ++i;
    }
  }
  return true;
}

// Offsets into the text. In "a=1\r\nb" the first line has begin 0, end 3 and next 5, the second 5,
// 6 and 6.
struct Line {
  std::size_t begin;  // first byte
  std::size_t end;    // end of the text, line break excluded
  std::size_t next;   // first byte of the next line
};

// A final line break does not produce an extra empty line, and an empty text gives no lines.
std::vector<Line> splitLines(const std::string& text) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    Line l{pos, lf == std::string::npos ? text.size() : lf, 0};
    l.next = lf == std::string::npos ? text.size() : lf + 1;
    if (l.end > l.begin && text[l.end - 1] == '\r') --l.end;
    lines.push_back(l);
    pos = l.next;
  }
  return lines;
}

// The section a line opens, or false.
bool sectionOf(std::string_view line, std::string_view* name) {
  line = trim(line);
  if (line.empty() || line.front() != '[') return false;
  line.remove_prefix(1);
  // Without a closing bracket the rest of the line is the name; anything after the bracket is
  // ignored.
  const std::size_t close = line.find(']');
  *name = trim(close == std::string_view::npos ? line : line.substr(0, close));
  return true;
}

// The key and value of a line, or false.
bool keyOf(std::string_view line, std::string_view* key, std::string_view* value) {
  // The first "=" separates, so a value may contain more of them.
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *key = trim(line.substr(0, eq));
  std::string_view v = trim(line.substr(eq + 1));
  // Removes one matching pair of quotes, which lets a value keep blanks at its ends. The size test
  // leaves a lone quote character as it is.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  *value = v;
  return true;
}

// Reads the whole file; false when it is missing, unreadable or too large.
bool readFile(const std::string& file, std::string* text) {
  std::FILE* in = std::fopen(file.c_str(), "rbe");  // close-on-exec
  if (in == nullptr) return false;
  std::string data;
  char buf[8192];
  bool ok = true;
  while (true) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, in);
    data.append(buf, n);
    // Checked while reading, so an oversized file costs at most one buffer beyond the limit.
    if (data.size() > kMaxFileBytes) {
      ok = false;
      break;
    }
    // A short read is either the end of the file or an error, and ferror tells which.
    if (n < sizeof buf) {
      ok = std::ferror(in) == 0;
      break;
    }
  }
  std::fclose(in);
  if (ok) *text = std::move(data);
  return ok;
}

struct Found {
  bool section = false;
  std::size_t sectionLine = 0;
  bool key = false;
  std::size_t keyLine = 0;
  std::size_t lastNonBlank = 0;  // last non-blank line of the section (or the header)
  // Points into the searched text, which must outlive it.
  std::string_view value;
};

// The first section with the name counts, and in it the first matching key; later duplicates are
// ignored, even in a second section of the same name.
Found find(const std::string& text, const std::vector<Line>& lines, std::string_view section,
           std::string_view key) {
  Found f;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line(text.data() + lines[i].begin, lines[i].end - lines[i].begin);
    std::string_view name;
    if (sectionOf(line, &name)) {
      if (f.section) break;  // the next section ends ours
      if (foldEqual(name, section)) {
        f.section = true;
        f.sectionLine = i;
        f.lastNonBlank = i;
      }
      continue;
    }
    if (!f.section) continue;
    if (!trim(line).empty()) f.lastNonBlank = i;
    std::string_view k, v;
    if (!f.key && keyOf(line, &k, &v) && foldEqual(k, key)) {
      f.key = true;
      f.keyLine = i;
      f.value = v;
    }
  }
  return f;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Refuses characters that would change how the written line is read back: a key "a=b" would come
// back as key "a".
bool validName(std::string_view s) {
  return !trim(s).empty() && s.find_first_of("\r\n=[]") == std::string_view::npos;
}

// Keeps the temporary names of one process apart even if the random parts are equal.
std::atomic<unsigned> g_tempCounter{0};

// Writes text to a new file beside target and renames it over target.
bool replaceFile(const std::string& target, const std::string& text, bool targetExists) {
  // The temporary file lies in the target's own directory, so the rename stays within one file
  // system, and the target keeps its old content until the new one is complete.
  const fs::path path(target);
  fs::path dir = path.parent_path();
  std::error_code ec;
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return false;
  }
  std::random_device rd;
  std::FILE* out = nullptr;
  fs::path temp;
  for (int attempt = 0; attempt < 16 && out == nullptr; ++attempt) {
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".%08x%04x.tmp", static_cast<unsigned>(rd()),
                  g_tempCounter.fetch_add(1) & 0xFFFFu);
    temp = path;
    temp += suffix;
    out = std::fopen(temp.c_str(), "wbxe");  // exclusive, close-on-exec
    // Only a name that is already taken is worth another try; other errors would come back each
    // time.
    if (out == nullptr && errno != EEXIST) return false;
  }
  if (out == nullptr) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // The call stands before "&& ok", so the file is flushed and closed even after a failed write.
  ok = (std::fflush(out) == 0) && ok;
  ok = (std::fclose(out) == 0) && ok;
  if (ok && targetExists) {
    // The rename would otherwise leave the file with the temporary one's default permissions.
    const fs::perms perms = fs::status(path, ec).permissions();
    if (!ec) fs::permissions(temp, perms, ec);
  }
  if (ok) {
    fs::rename(temp, path, ec);
    ok = !ec;
  }
  if (!ok) fs::remove(temp, ec);
  return ok;
}

// A symbolic link to the settings file keeps pointing at it: the write goes
// to the file the link names.
std::string writeTarget(const std::string& file) {
  std::error_code ec;
  // Renaming over the link itself would replace the link with a plain file.
  if (fs::is_symlink(fs::symlink_status(file, ec))) {
    const fs::path real = fs::weakly_canonical(file, ec);
    if (!ec) return real.string();
  }
  return file;
}

}  // namespace

std::string ProfileGetString(const std::string& file, const char* section, const char* key,
                             const char* def) {
  const std::string fallback = def != nullptr ? def : "";
  if (file.empty() || section == nullptr || key == nullptr) return fallback;
  std::string text;
  if (!readFile(file, &text)) return fallback;
  const Found f = find(text, splitLines(text), section, key);
  // A key that is present with an empty value gives the empty text, not the default. The value is
  // copied before the text it points into goes away.
  return f.key ? std::string(f.value) : fallback;
}

int ProfileGetInt(const std::string& file, const char* section, const char* key, int def) {
  if (file.empty() || section == nullptr || key == nullptr) return def;
  std::string text;
  if (!readFile(file, &text)) return def;
  const Found f = find(text, splitLines(text), section, key);
  // Unlike the text form, an empty value counts as missing here.
  if (!f.key || f.value.empty()) return def;
  std::string_view v = f.value;
  const bool negative = v.front() == '-';
  if (negative) v.remove_prefix(1);
  long long n = 0;
  // Stops at the first character that is not a digit, so "12px" gives 12 and "abc" gives 0, not
  // the default.
  for (char c : v) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    // Cutting at every digit also keeps the next multiplication from overflowing. The limit is one
    // above the largest int, so "-9999999999" ends at -2147483648, while the positive form is
    // lowered to 2147483647 below.
    if (n > 2147483648LL) n = 2147483648LL;  // clamped: never past the int range
  }
  if (negative) n = -n;
  if (n > 2147483647LL) n = 2147483647LL;
  return static_cast<int>(n);
}

int ProfileWriteString(const std::string& file, const char* section, const char* key,
                       const char* value) {
  if (file.empty() || section == nullptr || key == nullptr || value == nullptr) return -1;
  if (!validName(section) || !validName(key) || hasLineBreak(value)) return -1;
  const std::string target = writeTarget(file);
  std::string text;
  std::error_code ec;
  const bool exists = fs::exists(target, ec);
  // An existing file that cannot be read is left alone; going on would replace it with just this
  // entry.
  if (exists && !readFile(target, &text)) return -1;

  const std::vector<Line> lines = splitLines(text);
  // New lines take the file's own line break.
  const bool crlf = !lines.empty() && lines[0].next > lines[0].end + 1;
  const std::string eol = crlf ? "\r\n" : "\n";
  const std::string entry = std::string(trim(key)) + "=" + value;

  const Found f = find(text, lines, trim(section), trim(key));
  std::string out;
  if (f.key) {
    const Line& l = lines[f.keyLine];
    // Replaces the line up to its break, which stays; the key takes the caller's spelling.
    out = text.substr(0, l.begin) + entry + text.substr(l.end);
  } else if (f.section) {
    // A new key goes after the section's last non-blank line, so the blank lines before the next
    // section stay where they are.
    const Line& l = lines[f.lastNonBlank];
    // A last line without a break gets one first, or the entry would be glued to it.
    const bool ends = l.next > l.end;  // the line has its break
    out = text.substr(0, l.next) + (ends ? "" : eol) + entry + eol + text.substr(l.next);
  } else {
    out = text;
    if (!out.empty() && out.back() != '\n') out += eol;
    out += "[" + std::string(trim(section)) + "]" + eol + entry + eol;
  }
  return replaceFile(target, out, exists) ? 0 : -1;
}

int ProfileWriteInt(const std::string& file, const char* section, const char* key, int value) {
  return ProfileWriteString(file, section, key, std::to_string(value).c_str());
}

namespace {
ProfileApp* g_currentApp = nullptr;
}

// The newest object becomes the current one and remembers its predecessor, so objects have to be
// destroyed in reverse order of creation.
ProfileApp::ProfileApp() : m_previous(g_currentApp) { g_currentApp = this; }

ProfileApp::~ProfileApp() {
  if (g_currentApp == this) g_currentApp = m_previous;
}

ProfileApp* ProfileApp::Current() { return g_currentApp; }

std::string ProfileApp::GetProfileString(const char* section, const char* key,
                                         const char* def) const {
  return ProfileGetString(m_profileFile, section, key, def);
}

int ProfileApp::GetProfileInt(const char* section, const char* key, int def) const {
  return ProfileGetInt(m_profileFile, section, key, def);
}

int ProfileApp::WriteProfileString(const char* section, const char* key, const char* value) {
  // Turns the 0 or -1 of the function into 1 for success and 0 for failure.
  return ProfileWriteString(m_profileFile, section, key, value) == 0 ? 1 : 0;
}

int ProfileApp::WriteProfileInt(const char* section, const char* key, int value) {
  return ProfileWriteInt(m_profileFile, section, key, value) == 0 ? 1 : 0;
}
