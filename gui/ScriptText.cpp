/*
 * Builds the script panes' texts from plain arrays and values and reads typed numbers back. Each
 * function returns its own string or number and keeps no state between calls. Input that is null,
 * unset or out of bounds gives blank text instead of an error, so the panes can be drawn with no
 * script loaded.
 */
#include "ScriptText.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The result is cut at 1023 bytes. Arguments go to snprintf unchecked, so each must have exactly
// the type its conversion expects; callers pass c_str() and cast where needed.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  char text[1024];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// Stops after kZRSAppStringSize bytes when no terminator is found; null gives an empty string.
std::string Bounded(const char* text) {
  if (text == nullptr) return std::string();
  return std::string(text, strnlen(text, kZRSAppStringSize));
}

}  // namespace

// ---- The listing ----------------------------------------------------------------

std::string SeqListingText(const char* text, std::size_t textSize, const int32_t* offsets, int32_t count) {
  std::string out;
  if (text == nullptr || offsets == nullptr || count <= 0) return out;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t at = offsets[i];
    std::size_t length = 0;
    const char* line = "";
    // An offset outside the text still yields a numbered, empty line, so the lines after it keep
    // their places.
    if (at >= 0 && static_cast<std::size_t>(at) < textSize) {
      line = text + at;
      // The search stops at textSize, so a last line without a terminator ends there.
      const void* end = std::memchr(line, '\0', textSize - static_cast<std::size_t>(at));
      length = end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - line)
                              : textSize - static_cast<std::size_t>(at);
    }
    // The stored line ends with its own line break; the listing's '\n' takes
    // its place (a second break would shift every line after it).
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
    char number[16];
    // The first line's prefix is "     1: ". CSeqView overwrites its leading blank with the mark,
    // so the prefix must begin with one.
    std::snprintf(number, sizeof number, "  %4d: ", i + 1);
    if (i > 0) out += '\n';
    out += number;
    out.append(line, length);
  }
  return out;
}

// ---- The variables ----------------------------------------------------------------

std::string DatLabel1Text(const ScriptSysValues* sys, const char* sfText) {
  const std::string sf = Bounded(sfText);
  if (sys == nullptr) {
    return Format("Variables   !DV=%6s   !SC=%5s   !FC=%5s   !SF=%6s       !CD=%s", "", "", "", "", sf.c_str());
  }
  return Format("Variables   !DV=0x%04x   !SC=%5u   !FC=%5u   !SF=0x%04x      !CD=%s", static_cast<unsigned>(sys->dv),
                static_cast<unsigned>(sys->sc), static_cast<unsigned>(sys->fc), static_cast<unsigned>(sys->sf),
                sf.c_str());
}

std::string DatLabel2Text(const ScriptSysValues* sys, const char* mnText) {
  const std::string mn = Bounded(mnText);
  if (sys == nullptr) {
    return Format("!ER=%5s   !DX=%6s   !SD=%5s   !XD=%5s   !SX=%10s   !MN=%s", "", "", "", "", "", mn.c_str());
  }
  // A negative value is shown in decimal, as -1 would otherwise read 0xffffffff.
  if (sys->dx < 0) {
    return Format("!ER=%5d   !DX=%6d   !SD=%5u   !XD=%5u   !SX=0x%08x  !MN=%s", sys->er, sys->dx,
                  static_cast<unsigned>(sys->sd), static_cast<unsigned>(sys->xd), static_cast<unsigned>(sys->sx),
                  mn.c_str());
  }
  return Format("!ER=%5d   !DX=0x%04x   !SD=%5u   !XD=%5u   !SX=0x%08x  !MN=%s", sys->er,
                static_cast<unsigned>(sys->dx), static_cast<unsigned>(sys->sd), static_cast<unsigned>(sys->xd),
                static_cast<unsigned>(sys->sx), mn.c_str());
}

std::string DatIntegerText(int column, int64_t value) {
  if (value == kZRSAppIntegerUnset) return std::string();
  // 255 gives "       255" in column 1 and "0x000000ff" in any other column; -1 fills sixteen hex
  // digits.
  if (column == 1) return Format("%10lld", static_cast<long long>(value));
  return Format("0x%08llx", static_cast<unsigned long long>(value));
}

std::string DatRealText(double value) {
  if (value == kZRSAppRealUnset) return std::string();
  // 1234.5 gives "  1.23450e+03".
  return Format("%13.5le", value);
}

int64_t DatReadInteger(const std::string& text, bool hex) {
  const char* p = text.c_str();
  char* end = nullptr;
  errno = 0;
  if (hex) {
    // Parsing unsigned lets "0xffffffffffffffff" come back as -1, matching what DatIntegerText
    // shows. A larger number saturates to the same bits.
    const unsigned long long v = std::strtoull(p, &end, 16);
    return end == p ? 0 : static_cast<int64_t>(v);
  }
  const long long v = std::strtoll(p, &end, 10);
  // When end has not moved, no digits were read. Trailing text is ignored: "12ab" gives 12.
  return end == p ? 0 : static_cast<int64_t>(v);
}

double DatReadReal(const std::string& text) {
  const char* p = text.c_str();
  char* end = nullptr;
  const double v = std::strtod(p, &end);
  return end == p ? 0.0 : v;
}
