// The window's utility module: layout scaling, settings-file access with
// checks, window placement, paths, and text and number helpers.
//
// Nothing here needs the toolkit; the few functions that work on widgets
// (InitDpiScale of a widget, MoveChildBy, ResizeChildBy) are in GuiUtilQt.h.
//
// Texts are the bytes they hold: local text (CP932) where the function deals
// with characters (TruncateMbcs, SplitQuoted, SqueezeSpaces), file-system
// bytes for paths. In paths '\' counts as '/'; paths given back use '/'.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

class ProfileApp;

struct GuiPoint {
  int x = 0;
  int y = 0;
};

struct GuiRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

struct GuiSize {
  int cx = 0;
  int cy = 0;
};

// A window's placement: show command and normal rectangle, with the record's
// length, flags and minimised and maximised positions.
constexpr unsigned kShowNormal = 1;
constexpr unsigned kShowMaximized = 3;
struct WindowPlacement {
  unsigned length = 0;
  unsigned flags = 0;
  unsigned showCmd = 0;
  GuiPoint ptMinPosition;
  GuiPoint ptMaxPosition;
  GuiRect rcNormalPosition;
};

// Colour value: red in the low byte, then green, then blue.
constexpr uint32_t RGB(int r, int g, int b) {
  return static_cast<uint32_t>(r) | (static_cast<uint32_t>(g) << 8) | (static_cast<uint32_t>(b) << 16);
}

// ---- Layout scaling ------------------------------------------------------
// Every layout size given in pixels at 96 dots per inch passes through
// these factors (1.0 at start).
extern double g_dDpiScaleX;
extern double g_dDpiScaleY;

// From the logical dots per inch and the pixels that 1000 horizontal and 1000
// vertical dialog units of the form font take: x = dpiX / 96 * unitsX /
// unitsY, y = dpiY / 96. 0; -1 when a number is not positive (the factors
// keep their values).
int InitDpiScale(int dpiX, int dpiY, double pixelsOf1000UnitsX, double pixelsOf1000UnitsY);
int DpiScaleX(int value);  // truncated toward zero
int DpiScaleY(int value);
void DpiScaleRect(GuiRect* rect);

// The usable size of the screen (its available geometry), read through one
// function that the window installs and tests may set. Without one the
// screen is taken as unbounded.
using UsableScreenSizeFunc = GuiSize (*)();
void SetUsableScreenSizeFunc(UsableScreenSizeFunc func);
GuiSize GetUsableScreenSize();

// ---- Settings file -------------------------------------------------------
// The profile readers below use the file of ProfileApp::Current().

// Names the application's settings file: path when not empty; else
// "<directory>/<program title>.ini" when directory is not empty; else
// "./<title>.ini" (mode 1) or "./ini/<title>.ini". The program title is the
// application's (ProgramTitle), else that of the running executable.
void SetProfileFileName(ProfileApp* application, const char* path, const char* directory,
                        int mode);

// "r,g,b" (blanks anywhere) with each part in 0..255, else the default.
uint32_t GetProfileColor(const char* section, const char* key, uint32_t defaultColor);

// The integer; the default when flag 0x1 is set and it is below minimum, or
// 0x2 is set and it is above maximum.
constexpr int kRangeCheckMin = 0x1;
constexpr int kRangeCheckMax = 0x2;
int GetProfileIntRange(const char* section, const char* key, int def, int flags, int minimum,
                       int maximum);

// A dotted IPv4 address, every part 0..255, written back as "%d.%d.%d.%d"
// ("%3d.%3d.%3d.%3d" when padded); an empty or invalid text gives the
// default text.
std::string& GetProfileIpAddress(std::string& out, const char* section, const char* key,
                                 const char* def, int padded);

// Show command under showKey, the normal rectangle as "left, right, top,
// bottom" under rectKey.
void WriteProfileWindowPlacement(const char* section, const char* showKey, const char* rectKey,
                                 const WindowPlacement& placement);
// 0 with the placement fitted on the screen; -1 when the rectangle is missing
// or not four numbers. A show command of 0 or above 10 is taken as 1.
int GetProfileWindowPlacement(const char* section, const char* showKey, const char* rectKey,
                              WindowPlacement* placement);

void WriteProfilePoint(const char* section, const char* key, GuiPoint point);
// Reads "x, y" and moves the rectangle with PlaceRectAt: 0, or -1 when the
// point is missing.
int GetProfilePoint(const char* section, const char* key, GuiRect* rect);

// Brings the rectangle onto the usable screen and fills the placement (its
// length, show command 1 and normal rectangle).
void FitRectToScreen(GuiRect* rect, WindowPlacement* placement);
// Clamps x and y so the rectangle stays on the usable screen (negative
// becomes 0; both 0 makes y 1) and offsets the rectangle by them.
void PlaceRectAt(int x, int y, GuiRect* rect);

// ---- Paths ----------------------------------------------------------------
std::string GetPathFileName(std::string_view path);  // after the last separator
std::string GetPathDir(std::string_view path);       // before it, or empty
std::string GetPathTitle(std::string_view path);     // file name less its last ".ext"
std::string GetPathExt(std::string_view path);       // after the file name's last '.'
// -1 empty path; 3 drive root (no test of existence); 0 no such entry; 1 a
// directory; 2 any other entry. The entry's status goes to status when given.
int GetPathKind(const std::string& path, std::filesystem::file_status* status = nullptr);
// 1 for "X:" and "X:\" (or "X:/"), else 0.
int IsDriveRoot(std::string_view path);

// ---- Text and numbers ------------------------------------------------------
// Appends separator and item, or only item when text is empty.
void AppendWithSeparator(std::string& text, std::string_view item, std::string_view separator);

// Cuts local text longer than n bytes to at most n bytes, never inside a
// double-byte character. Returns the new length (the length when not cut).
int TruncateMbcs(std::string& text, int n);

// Splits a line into at most n texts at the separator; double-quoted parts
// are copied whole (with their quotes when keepQuotes is 1). The line is
// trimmed and squeezed first. Returns the number of texts begun.
int SplitQuoted(int keepQuotes, std::string_view line, char separator, std::string* texts, int n);

// Squeezes the first length bytes of text (all of it when length is negative
// or too large): outside double-quoted parts every blank is dropped, or, when
// the separator is a blank, a run of blanks becomes one and a run at the end
// is dropped. Returns the new length.
int SqueezeSpaces(int length, char separator, std::string& text);

// Centres text in width bytes; the odd blank goes left when oddToLeft is 1.
std::string& PadCenter(std::string& out, std::string_view text, int width, int oddToLeft);

// 0 when the whole trimmed text is one number that the type holds, stored in
// *out; else -1 and *out unchanged. Integers: an optional '-' and digits.
// Reals: an optional '-', digits with at most one '.'.
int ParseLong(const char* text, long* out);
int ParseInt(const char* text, int* out);
int ParseDouble(const char* text, double* out);
int ParseFloat(const char* text, float* out);

// Digits in groups of three joined by ','; 0 gives "0" when zeroAsZero is 1,
// else an empty text.
std::string& FormatThousandsEx(std::string& out, int zeroAsZero, int value);
std::string& FormatThousands(std::string& out, int value);

// Half away from zero (value +/- 0.50001, truncated); a value beyond the int
// range gives the nearest end of it.
int RoundToInt(float value);
float RoundToDecimals(float value, int decimals);

// Character classes of CheckCharClass.
constexpr int kCharDigit = 0x1;
constexpr int kCharUpper = 0x2;
constexpr int kCharLower = 0x4;
constexpr int kCharExclam = 0x10;
constexpr int kCharHash = 0x20;
constexpr int kCharPlus = 0x40;
constexpr int kCharMinus = 0x80;
constexpr int kCharPeriod = 0x100;
constexpr int kCharEqual = 0x200;
constexpr int kCharAt = 0x400;
constexpr int kCharUnderscore = 0x800;
constexpr int kCharCaret = 0x1000;
constexpr int kCharTilde = 0x2000;
// The 1-based position of the first character outside the allowed classes;
// when all are allowed, 0 if the text begins with a letter or digit, else 1.
// description (local text) lists the allowed classes.
int CheckCharClass(int flags, std::string_view text, std::string* description = nullptr);

// Deletes the regular files and symbolic links (the links themselves) that
// match the wildcard pattern ("dir/*.trc"); directories are never deleted.
// Returns how many were deleted.
int DeleteMatchingFiles(const char* pattern);

// Writes a desktop entry file at linkPath (".desktop" appended unless that is
// its extension) that starts target with the arguments (split at blanks
// outside double quotes), in the target's directory, with the description and
// icon. The icon index is not used by desktop entries. 0, or -1 when a text
// holds a line break or the file cannot be written (nothing is left then).
int CreateShortcut(const char* target, const char* linkPath, const char* arguments,
                   const char* description, const char* iconPath, int iconIndex);
// The same in the user's desktop directory (XDG_DESKTOP_DIR, else ~/Desktop).
int CreateDesktopShortcut(const char* target, const char* linkName, const char* arguments,
                          const char* description, const char* iconPath, int iconIndex);
