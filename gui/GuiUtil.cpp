/*
 * Backs the windows with layout scaling, typed settings, path helpers, text and number parsing,
 * file deletion by pattern and desktop shortcuts. Settings go through the current ProfileApp;
 * values made of several integers are stripped of blanks, scanned and range-checked, with a
 * default or -1 when they do not fit. Stored window positions then pass through the screen
 * fitting, which asks an installable function for the usable size. The scale factors and that
 * function pointer are process-wide state, to be set before layout code reads them.
 */
#include "GuiUtil.h"

#include "Profile.h"
#include "ZRWLib.h"
#include "ZRWPattern.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

double g_dDpiScaleX = 1.0;
double g_dDpiScaleY = 1.0;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Blanks go from the whole text, not just its ends: scanInts skips none itself and would stop at
// the second number of "255, 128, 0".
std::string withoutBlanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!isBlank(c)) out += c;
  }
  return out;
}

// Reads integers joined by sep the way a scanf format "%d<sep>%d..." does: an
// optional sign and at least one digit each, stopping at the first mismatch.
// A number beyond the int range counts as not read. Returns how many were
// read.
int scanInts(std::string_view text, char sep, int* out, int count) {
  std::size_t pos = 0;
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != sep) return i;
      ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
      negative = text[pos] == '-';
      ++pos;
    }
    const std::size_t digits = pos;
    long long v = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      v = v * 10 + (text[pos] - '0');
      // Lets 2147483648 through, one above INT_MAX, because -2147483648 is a valid int; the
      // positive case is refused once the sign is applied. Testing after each digit also keeps v
      // from overflowing 64 bits.
      if (v > 2147483648LL) return i;
      ++pos;
    }
    if (pos == digits) return i;
    if (negative) v = -v;
    if (v > INT_MAX) return i;
    out[i] = static_cast<int>(v);
  }
  return count;
}

UsableScreenSizeFunc g_screenSizeFunc = nullptr;

std::string slashed(std::string_view path) {
  std::string s(path);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

ProfileApp* app() { return ProfileApp::Current(); }

std::string profileString(const char* section, const char* key) {
  ProfileApp* a = app();
  return a != nullptr ? a->GetProfileString(section, key, "") : std::string();
}

int profileInt(const char* section, const char* key, int def) {
  ProfileApp* a = app();
  return a != nullptr ? a->GetProfileInt(section, key, def) : def;
}

void writeProfileString(const char* section, const char* key, const std::string& value) {
  if (ProfileApp* a = app()) a->WriteProfileString(section, key, value.c_str());
}

int clampToInt(long long v) {
  return static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
}

// One side of FitRectToScreen; worked in 64 bits, so a rectangle read from a
// file with extreme numbers cannot overflow.
void fitSpan(int* lowOut, int* highOut, int limit) {
  long long low = *lowOut;
  long long high = *highOut;
  // Only a span wider than the screen loses size. The other two cases shift it: with limit 1000,
  // -50..300 becomes 0..350 and 900..1200 becomes 700..1000.
  if (high - low > limit) {
    low = 0;
    high = limit;
  } else if (low < 0) {
    high -= low;
    low = 0;
  } else if (high > limit) {
    const long long shift = high - limit;
    low -= shift;
    high -= shift;
  }
  *lowOut = clampToInt(low);
  *highOut = clampToInt(high);
}

}  // namespace

// ---- Layout scaling ------------------------------------------------------

int InitDpiScale(int dpiX, int dpiY, double pixelsOf1000UnitsX, double pixelsOf1000UnitsY) {
  // Written as !(x > 0), the test also refuses a NaN. On failure the earlier factors stay in
  // force.
  if (dpiX <= 0 || dpiY <= 0 || !(pixelsOf1000UnitsX > 0) || !(pixelsOf1000UnitsY > 0)) return -1;
  // 96 dpi is scale 1. The horizontal factor also carries the ratio of the two pixel counts: 144
  // dpi with 1100 and 1000 gives 1.5 * 1.1 = 1.65, the vertical one plain 1.5.
  g_dDpiScaleX = dpiX / 96.0 * pixelsOf1000UnitsX / pixelsOf1000UnitsY;
  g_dDpiScaleY = dpiY / 96.0;
  return 0;
}

int DpiScaleX(int value) { return static_cast<int>(value * g_dDpiScaleX); }
int DpiScaleY(int value) { return static_cast<int>(value * g_dDpiScaleY); }

// Scales edges, not position and size, and cuts the fraction of each, so equal widths can come out
// a pixel apart: at 1.5, 0..3 becomes 0..4 but 1..4 becomes 1..6.
void DpiScaleRect(GuiRect* rect) {
  if (rect == nullptr) return;
  rect->left = DpiScaleX(rect->left);
  rect->right = DpiScaleX(rect->right);
  rect->top = DpiScaleY(rect->top);
  rect->bottom = DpiScaleY(rect->bottom);
}

void SetUsableScreenSizeFunc(UsableScreenSizeFunc func) { g_screenSizeFunc = func; }

GuiSize GetUsableScreenSize() {
  if (g_screenSizeFunc != nullptr) return g_screenSizeFunc();
  // Without a function the screen counts as practically unlimited, so fitting an ordinary
  // rectangle only moves negative coordinates to 0.
  return GuiSize{INT_MAX, INT_MAX};
}

// ---- Settings file -------------------------------------------------------

void SetProfileFileName(ProfileApp* application, const char* path, const char* directory,
                        int mode) {
  if (application == nullptr) return;
  // An explicit path wins over a directory, and a directory over mode. The last two build the name
  // from the program title, such as ./ini/prog.ini for mode 0 and the title prog.
  if (path != nullptr && path[0] != '\0') {
    application->SetProfileFile(path);
    return;
  }
  std::string title = application->ProgramTitle();
  if (title.empty()) {
    std::error_code ec;
    title = GetPathTitle(fs::read_symlink("/proc/self/exe", ec).string());
  }
  if (directory != nullptr && directory[0] != '\0') {
    application->SetProfileFile(std::string(directory) + "/" + title + ".ini");
  } else if (mode == 1) {
    application->SetProfileFile("./" + title + ".ini");
  } else {
    application->SetProfileFile("./ini/" + title + ".ini");
  }
}

uint32_t GetProfileColor(const char* section, const char* key, uint32_t defaultColor) {
  const std::string text = profileString(section, key);
  if (text.empty()) return defaultColor;
  int rgb[3];
  // One component outside 0 to 255 rejects the whole colour: "255,128,300" gives the default, not
  // a clamped value.
  if (scanInts(withoutBlanks(text), ',', rgb, 3) != 3) return defaultColor;
  for (int v : rgb) {
    if (v < 0 || v > 255) return defaultColor;
  }
  return RGB(rgb[0], rgb[1], rgb[2]);
}

// A value out of range is replaced by def, not moved to the nearer bound: with 1 to 10 and def 5,
// a stored 12 gives 5. A bound counts only when its flag is set, and def itself is not checked.
int GetProfileIntRange(const char* section, const char* key, int def, int flags, int minimum,
                       int maximum) {
  const int v = profileInt(section, key, def);
  if ((flags & kRangeCheckMin) != 0 && v < minimum) return def;
  if ((flags & kRangeCheckMax) != 0 && v > maximum) return def;
  return v;
}

std::string& GetProfileIpAddress(std::string& out, const char* section, const char* key,
                                 const char* def, int padded) {
  // The default goes in first, so the early returns below leave it in out.
  out = def != nullptr ? def : "";
  const std::string text = withoutBlanks(profileString(section, key));
  if (text.empty()) return out;
  int part[4];
  if (scanInts(text, '.', part, 4) != 4) return out;
  for (int v : part) {
    if (v < 0 || v > 255) return out;
  }
  char buf[32];
  // Padding puts blanks before short parts; the blank removal above lets such a text be read back.
  std::snprintf(buf, sizeof buf, padded != 0 ? "%3d.%3d.%3d.%3d" : "%d.%d.%d.%d", part[0],
                part[1], part[2], part[3]);
  out = buf;
  return out;
}

void WriteProfileWindowPlacement(const char* section, const char* showKey, const char* rectKey,
                                 const WindowPlacement& placement) {
  if (ProfileApp* a = app()) a->WriteProfileInt(section, showKey, static_cast<int>(placement.showCmd));
  const GuiRect& r = placement.rcNormalPosition;
  char buf[64];
  // The order is left, right, top, bottom; GetProfileWindowPlacement relies on it, so the two must
  // change together.
  std::snprintf(buf, sizeof buf, "%d, %d, %d, %d", r.left, r.right, r.top, r.bottom);
  writeProfileString(section, rectKey, buf);
}

int GetProfileWindowPlacement(const char* section, const char* showKey, const char* rectKey,
                              WindowPlacement* placement) {
  if (placement == nullptr) return -1;
  const std::string text = profileString(section, rectKey);
  if (text.empty()) return -1;
  int v[4];  // left, right, top, bottom
  if (scanInts(withoutBlanks(text), ',', v, 4) != 4) return -1;
  GuiRect rect{v[0], v[2], v[1], v[3]};
  // Overwrites the whole placement, show command included, so the stored command has to be set
  // after it. The failures above return earlier and leave placement as it was.
  FitRectToScreen(&rect, placement);
  int show = profileInt(section, showKey, 1);
  if (show <= 0 || show > 10) show = 1;
  placement->showCmd = static_cast<unsigned>(show);
  return 0;
}

void WriteProfilePoint(const char* section, const char* key, GuiPoint point) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%d, %d", point.x, point.y);
  writeProfileString(section, key, buf);
}

// The size comes from the caller's rect and only the position from the file. On -1 rect is
// unchanged, so a position prepared beforehand stays.
int GetProfilePoint(const char* section, const char* key, GuiRect* rect) {
  if (rect == nullptr) return -1;
  const std::string text = profileString(section, key);
  if (text.empty()) return -1;
  int v[2];
  if (scanInts(withoutBlanks(text), ',', v, 2) != 2) return -1;
  PlaceRectAt(v[0], v[1], rect);
  return 0;
}

void FitRectToScreen(GuiRect* rect, WindowPlacement* placement) {
  if (rect == nullptr) return;
  const GuiSize screen = GetUsableScreenSize();
  fitSpan(&rect->left, &rect->right, screen.cx);
  fitSpan(&rect->top, &rect->bottom, screen.cy);
  if (placement != nullptr) {
    *placement = WindowPlacement{};
    placement->length = sizeof(WindowPlacement);
    placement->showCmd = kShowNormal;
    placement->rcNormalPosition = *rect;
  }
}

void PlaceRectAt(int x, int y, GuiRect* rect) {
  if (rect == nullptr) return;
  const GuiSize screen = GetUsableScreenSize();
  const long long width = static_cast<long long>(rect->right) - rect->left;
  const long long height = static_cast<long long>(rect->bottom) - rect->top;
  long long px = x;
  long long py = y;
  // The far limits come first and 0 last, so a window larger than the screen starts at 0 instead
  // of a negative position. With width 300 on a screen 1000 wide, x = 900 becomes 700.
  if (px > screen.cx - width) px = screen.cx - width;
  if (py > screen.cy - height) py = screen.cy - height;
  if (px < 0) px = 0;
  if (py < 0) py = 0;
  if (px == 0 && py == 0) py = 1;
  // The point works as an offset on the current edges: 0..300 with px = 700 becomes 700..1000.
  rect->left = clampToInt(rect->left + px);
  rect->right = clampToInt(rect->right + px);
  rect->top = clampToInt(rect->top + py);
  rect->bottom = clampToInt(rect->bottom + py);
}

// ---- Paths ----------------------------------------------------------------

std::string GetPathFileName(std::string_view path) {
  const std::string s = slashed(path);
  const std::size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string GetPathDir(std::string_view path) {
  const std::string s = slashed(path);
  const std::size_t slash = s.rfind('/');
  // The slash is dropped, so "/name" and "name" both give an empty result; a caller that needs the
  // difference must look at the path itself.
  return slash == std::string::npos ? std::string() : s.substr(0, slash);
}

std::string GetPathTitle(std::string_view path) {
  std::string name = GetPathFileName(path);
  const std::size_t dot = name.rfind('.');
  // Only the last extension goes: "a.tar.gz" gives "a.tar", and ".profile" gives an empty title.
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

std::string GetPathExt(std::string_view path) {
  const std::string name = GetPathFileName(path);
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

int GetPathKind(const std::string& path, fs::file_status* status) {
  if (path.empty()) return -1;
  // Drive forms are settled by spelling before the file system is asked, so 3 says nothing about
  // existence and leaves status unset.
  if (IsDriveRoot(path) != 0) return 3;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // A failed query counts as not found. fs::status follows links, so a link reports its target's
  // kind; 2 covers whatever exists and is not a directory.
  if (ec || !fs::exists(st)) return 0;
  if (status != nullptr) *status = st;
  return fs::is_directory(st) ? 1 : 2;
}

int IsDriveRoot(std::string_view path) {
  if (path.size() == 2 && path[1] == ':') return 1;
  if (path.size() == 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) return 1;
  return 0;
}

// ---- Text and numbers ------------------------------------------------------

void AppendWithSeparator(std::string& text, std::string_view item, std::string_view separator) {
  if (!text.empty()) text += separator;
  text += item;
}

int TruncateMbcs(std::string& text, int n) {
  if (n < 0) n = 0;
  const std::size_t limit = static_cast<std::size_t>(n);
  if (text.size() <= limit) return static_cast<int>(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Moves in units of one byte plus the trail count and stops before a unit that would cross the
    // limit, so a two-byte character is not cut in half: two of them with n = 3 leave 2 bytes.
    const std::size_t len = 1 + static_cast<std::size_t>(ZRWLibMbTrail(text.c_str() + pos));
    if (pos + len > limit) break;
    pos += len;
  }
  text.erase(pos);
  return static_cast<int>(pos);
}

int SqueezeSpaces(int length, char separator, std::string& text) {
  const std::size_t n =
      (length < 0 || static_cast<std::size_t>(length) > text.size()) ? text.size()
                                                                        : static_cast<std::size_t>(length);
  const std::string src = text.substr(0, n);
  std::string out;
  std::size_t i = 0;
  while (i < src.size()) {
    const char c = src[i];
    if (c == '"') {
      const std::size_t close = src.find('"', i + 1);
      const std::size_t end = close == std::string::npos ? src.size() : close + 1;
      out.append(src, i, end - i);
      i = end;
    } else if (isBlank(c)) {
      std::size_t j = i;
      while (j < src.size() && isBlank(src[j])) ++j;
      // With ' ' as separator a run shrinks to one blank and is dropped at the end; with another
      // separator blanks outside quotes vanish. So "a  b " gives "a b" for ' ' and "ab" for ','.
      if (separator == ' ' && j < src.size()) out += ' ';
      i = j;
    } else {
      const std::size_t len = 1 + static_cast<std::size_t>(ZRWLibMbTrail(src.c_str() + i));
      out.append(src, i, len);
      i += len;
    }
  }
  text = out;
  return static_cast<int>(text.size());
}

int SplitQuoted(int keepQuotes, std::string_view line, char separator, std::string* texts, int n) {
  if (texts == nullptr || n <= 0) return 0;
  for (int i = 0; i < n; ++i) texts[i].clear();
  std::string s(trimBlanks(line));
  // Leaves a single blank between words, so splitting at ' ' makes no empty texts from runs of
  // blanks; two commas in a row still make one.
  SqueezeSpaces(-1, separator, s);
  if (s.empty()) return 0;
  int index = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      const std::size_t close = s.find('"', i + 1);
      const std::size_t end = close == std::string::npos ? s.size() : close;
      if (keepQuotes == 1) texts[index] += '"';
      // Quoted text joins the current piece and its separators do not split: a,"b,c"d at ',' gives
      // a and b,cd. Without a closing quote the rest of the line is taken.
      texts[index].append(s, i + 1, end - i - 1);
      if (keepQuotes == 1 && close != std::string::npos) texts[index] += '"';
      i = close == std::string::npos ? s.size() : close + 1;
    } else if (c == separator) {
      if (index + 1 >= n) break;  // no room for the next text: the rest is dropped
      ++index;
      ++i;
    } else {
      const std::size_t len = 1 + static_cast<std::size_t>(ZRWLibMbTrail(s.c_str() + i));
      texts[index].append(s, i, len);
      i += len;
    }
  }
  return index + 1;
}

std::string& PadCenter(std::string& out, std::string_view text, int width, int oddToLeft) {
  if (width < 0 || text.size() >= static_cast<std::size_t>(width)) {
    out = std::string(text);
    return out;
  }
  const std::size_t pad = static_cast<std::size_t>(width) - text.size();
  std::size_t left = pad / 2;
  // An odd blank goes right unless oddToLeft is 1: "abc" in width 6 gets 1 and 2 blanks, or 2 and
  // 1.
  if (pad % 2 == 1 && oddToLeft == 1) ++left;
  out = std::string(left, ' ') + std::string(text) + std::string(pad - left, ' ');
  return out;
}

namespace {

std::string trimmedNumber(const char* text) {
  if (text == nullptr) return std::string();
  std::string_view s(text);
  while (!s.empty() && std::string_view(" \t\r\n").find(s.front()) != std::string_view::npos)
    s.remove_prefix(1);
  while (!s.empty() && std::string_view(" \t\r\n").find(s.back()) != std::string_view::npos)
    s.remove_suffix(1);
  return std::string(s);
}

// An optional '-' and at least one digit; with allowPoint at most one '.'.
bool isOneNumber(const std::string& s, bool allowPoint) {
  // Only a leading '-' is skipped; '+', exponents and hex fail here, so strtol and strtod get
  // plain decimal text and their end pointer need not be checked.
  std::size_t i = s.empty() || s[0] != '-' ? 0 : 1;
  int digits = 0;
  int points = 0;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      ++digits;
    } else if (allowPoint && s[i] == '.' && points == 0) {
      ++points;
    } else {
      return false;
    }
  }
  return digits > 0;
}

}  // namespace

int ParseLong(const char* text, long* out) {
  const std::string s = trimmedNumber(text);
  if (out == nullptr || !isOneNumber(s, false)) return -1;
  errno = 0;
  const long v = std::strtol(s.c_str(), nullptr, 10);
  // The form is already checked, so only the range can fail. errno is cleared beforehand because
  // strtol never resets it.
  if (errno == ERANGE) return -1;
  *out = v;
  return 0;
}

int ParseInt(const char* text, int* out) {
  long v = 0;
  if (out == nullptr || ParseLong(text, &v) != 0) return -1;
  if (v < INT_MIN || v > INT_MAX) return -1;
  *out = static_cast<int>(v);
  return 0;
}

int ParseDouble(const char* text, double* out) {
  const std::string s = trimmedNumber(text);
  if (out == nullptr || !isOneNumber(s, true)) return -1;
  errno = 0;
  const double v = std::strtod(s.c_str(), nullptr);
  // ERANGE can also mean a value too small for a double; only overflow to infinity is refused, and
  // a tiny number is taken as strtod returns it.
  if (errno == ERANGE && std::isinf(v)) return -1;
  *out = v;
  return 0;
}

int ParseFloat(const char* text, float* out) {
  double v = 0;
  if (out == nullptr || ParseDouble(text, &v) != 0) return -1;
  if (std::fabs(v) > std::numeric_limits<float>::max()) return -1;
  *out = static_cast<float>(v);
  return 0;
}

std::string& FormatThousandsEx(std::string& out, int zeroAsZero, int value) {
  if (value == 0) {
    out = zeroAsZero == 1 ? "0" : "";
    return out;
  }
  const bool negative = value < 0;
  long long magnitude = value;
  if (negative) magnitude = -magnitude;
  std::string digits = std::to_string(magnitude);
  std::string grouped;
  // The first group takes what is left over by threes: 1234567 has 7 digits, so 1 comes first and
  // gives 1,234,567. An even division starts with a full group, which avoids a leading comma.
  const std::size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  grouped.append(digits, 0, first);
  for (std::size_t i = first; i < digits.size(); i += 3) {
    grouped += ',';
    grouped.append(digits, i, 3);
  }
  out = negative ? "-" + grouped : grouped;
  return out;
}

std::string& FormatThousands(std::string& out, int value) {
  return FormatThousandsEx(out, 0, value);
}

namespace {
int truncToInt(double d) {
  // Converting NaN or an out-of-range double to int is undefined in C++, so these cases are
  // settled before the cast.
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return INT_MAX;
  if (d <= -2147483648.0) return INT_MIN;
  return static_cast<int>(d);
}
}  // namespace

int RoundToInt(float value) {
  const double v = value;
  // Rounds halves away from zero; the extra 0.00001 also lifts values stored just under a half.
  // 2.5 becomes 3.00001, then 3; -2.5 becomes -3.
  return truncToInt(v < 0 ? v - 0.50001 : v + 0.50001);
}

float RoundToDecimals(float value, int decimals) {
  const double f = std::pow(10.0, decimals);
  const double v = static_cast<double>(value) * f;
  // Moves the wanted decimals before the point, rounds there and moves back: 1.25 with 1 decimal
  // goes 12.5, 13.00001, 13, 1.3.
  return static_cast<float>(std::trunc(value < 0 ? v - 0.50001 : v + 0.50001) / f);
}

int CheckCharClass(int flags, std::string_view text, std::string* description) {
  struct Class {
    int flag;
    char lo;
    char hi;
    const char* text;
  };
  // The '.' class is listed with the full-width full stop (CP932 81 44).
  static constexpr Class kClasses[] = {
      {kCharDigit, '0', '9', "0-9 "},  {kCharUpper, 'A', 'Z', "A-Z "},
      {kCharLower, 'a', 'z', "a-z "},  {kCharExclam, '!', '!', "! "},
      {kCharHash, '#', '#', "# "},     {kCharPlus, '+', '+', "+ "},
      {kCharMinus, '-', '-', "- "},    {kCharPeriod, '.', '.', "\x81\x44"},
      {kCharEqual, '=', '=', "= "},    {kCharAt, '@', '@', "@ "},
      {kCharUnderscore, '_', '_', "_ "}, {kCharCaret, '^', '^', "^ "},
      {kCharTilde, '~', '~', "~ "},
  };
  if (description != nullptr) {
    description->clear();
    for (const Class& c : kClasses) {
      if ((flags & c.flag) != 0) *description += c.text;
    }
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool allowed = false;
    for (const Class& c : kClasses) {
      if ((flags & c.flag) != 0 && text[i] >= c.lo && text[i] <= c.hi) {
        allowed = true;
        break;
      }
    }
    if (!allowed) return static_cast<int>(i) + 1;
  }
  const char first = text.empty() ? '\0' : text[0];
  // Whatever flags allows, the first character must be an ASCII letter or digit: with digits and
  // '-' allowed, "-5" gives 1 and "5-" gives 0. Empty text gives 1 as well.
  const bool alnum = (first >= '0' && first <= '9') || (first >= 'A' && first <= 'Z') ||
                     (first >= 'a' && first <= 'z');
  return alnum ? 0 : 1;
}

int DeleteMatchingFiles(const char* pattern) {
  if (pattern == nullptr || pattern[0] == '\0') return 0;
  const std::string full = slashed(pattern);
  std::string dir = GetPathDir(full);
  // GetPathDir returns nothing for both "/x*" and "x*"; the first means the root, the second the
  // current directory.
  if (dir.empty()) dir = full[0] == '/' ? "/" : ".";
  const std::string namePattern = GetPathFileName(full);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  // Matches are collected first and removed afterwards, so the directory is not changed by this
  // loop while it is being read.
  std::vector<fs::path> victims;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Does not follow links: directories are skipped, but a link is taken even when it points to
    // one.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) continue;
    if (!fs::is_regular_file(st) && !fs::is_symlink(st)) continue;
    const std::string name = it->path().filename().string();
    if (ZRWPatternMatch(namePattern.c_str(), name.c_str()) == 1) victims.push_back(it->path());
  }
  int count = 0;
  for (const fs::path& p : victims) {
    if (fs::remove(p, ec) && !ec) ++count;  // a link is removed, never its target
  }
  return count;
}

namespace {

bool hasLineBreak(const char* s) {
  return s != nullptr && std::string_view(s).find_first_of("\r\n") != std::string_view::npos;
}

// A value of a desktop entry: a backslash is written "\\".
std::string entryValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One argument of the Exec key: always in double quotes, with '"', '`', '$'
// and '\' escaped by a backslash and '%' doubled, so no character of it is
// taken for a separator, an expansion or a field code.
std::string execArgument(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The arguments, split at blanks outside double quotes (the quotes removed).
std::vector<std::string> splitArguments(std::string_view s) {
  std::vector<std::string> args;
  std::string cur;
  bool inArg = false;
  bool quoted = false;
  for (char c : s) {
    if (c == '"') {
      quoted = !quoted;
      // Set by the quote itself, so "" yields an empty argument instead of none.
      inArg = true;
    } else if (isBlank(c) && !quoted) {
      if (inArg) args.push_back(cur);
      cur.clear();
      inArg = false;
    } else {
      cur += c;
      inArg = true;
    }
  }
  if (inArg) args.push_back(cur);
  return args;
}

bool foldEqualAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

int CreateShortcut(const char* target, const char* linkPath, const char* arguments,
                   const char* description, const char* iconPath, int /*iconIndex*/) {
  if (target == nullptr || target[0] == '\0' || linkPath == nullptr || linkPath[0] == '\0')
    return -1;
  // A desktop entry is line based: a line break inside a value would end it and begin another key,
  // so such input is refused before the file is opened.
  for (const char* s : {target, linkPath, arguments, description, iconPath}) {
    if (hasLineBreak(s)) return -1;
  }
  std::string path = linkPath;
  if (!foldEqualAscii(GetPathExt(path), "desktop")) path += ".desktop";

  std::string exec = execArgument(target);
  if (arguments != nullptr) {
    // Quoted one by one, since quoting the whole string would hand the program a single argument.
    for (const std::string& a : splitArguments(arguments)) exec += " " + execArgument(a);
  }
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + entryValue(GetPathTitle(path)) + "\n";
  // Escaped twice, as an argument and then as an entry value, because a reader undoes both layers:
  // one backslash in the target becomes four in the file.
  text += "Exec=" + entryValue(exec) + "\n";
  const std::string dir = GetPathDir(target);
  if (!dir.empty()) text += "Path=" + entryValue(dir) + "\n";
  if (description != nullptr && description[0] != '\0')
    text += "Comment=" + entryValue(description) + "\n";
  if (iconPath != nullptr && iconPath[0] != '\0') text += "Icon=" + entryValue(iconPath) + "\n";

  std::FILE* out = std::fopen(path.c_str(), "wbe");
  if (out == nullptr) return -1;
  bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // fclose stands first so that it runs even after a failed write; it flushes the buffer and can
  // itself report a full disk.
  ok = (std::fclose(out) == 0) && ok;
  if (!ok) {
    std::error_code ec;
    fs::remove(path, ec);
    return -1;
  }
  return 0;
}

int CreateDesktopShortcut(const char* target, const char* linkName, const char* arguments,
                          const char* description, const char* iconPath, int iconIndex) {
  if (linkName == nullptr) return -1;
  std::string desktop;
  const char* xdg = std::getenv("XDG_DESKTOP_DIR");
  // A non-empty XDG_DESKTOP_DIR wins; otherwise Desktop under HOME is used, and with neither
  // variable the call fails. The folder is not created here.
  if (xdg != nullptr && xdg[0] != '\0') {
    desktop = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return -1;
    desktop = std::string(home) + "/Desktop";
  }
  const std::string link = desktop + "/" + linkName;
  return CreateShortcut(target, link.c_str(), arguments, description, iconPath, iconIndex);
}
