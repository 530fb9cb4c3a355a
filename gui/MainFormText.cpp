/*
 * Turns the main form's values into display texts and comparable keys, without touching widgets.
 * An entry made by DeviceIdText is reduced by DeviceEntryKey, which cuts the mark and then trims,
 * so the marked and unmarked entries of one identifier give the same key. Nothing here keeps state
 * between calls.
 */
#include "MainFormText.h"

#include "ZRSAppS.h"

#include <cstdio>

namespace {

bool IsRelative(const std::string& path) {
  return !path.empty() && path[0] != '/' && path[0] != '\\';
}

}  // namespace

std::string TrimmedText(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool EqualNoCaseLocal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const unsigned char ca = static_cast<unsigned char>(a[i]);
    const unsigned char cb = static_cast<unsigned char>(b[i]);
    // Lead bytes of CP932. A trail byte may lie in the ASCII letter range, so folding it would
    // equate different characters; a lead byte at the very end has no partner and is compared as a
    // single byte.
    const bool lead = (ca >= 0x81 && ca <= 0x9F) || (ca >= 0xE0 && ca <= 0xFC);
    if (lead && i + 1 < a.size()) {
      if (ca != cb || a[i + 1] != b[i + 1]) return false;
      ++i;
      continue;
    }
    const auto fold = [](unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; };
    if (fold(ca) != fold(cb)) return false;
  }
  return true;
}

std::string DeviceEntryKey(const std::string& text) { return TrimmedText(CutDeviceIdMark(text)); }

int StatusBrushIndex(int connState, uint32_t simInfoFlags) {
  if ((simInfoFlags & SIMINFO_HSMS) != 0) {
    if (connState == 1 || connState == 2 || connState == 4) return 1;
    if (connState == 3) return 0;
    return -1;
  }
  return connState == 3 ? 0 : -1;
}

std::string DeviceIdText(int devid, int selected) {
  char text[40];
  // Identifier 10, selected, gives "0x000a (   10) *"; not selected, it ends in two blanks.
  std::snprintf(text, sizeof text, "0x%04x (%5d) %c", static_cast<unsigned>(devid) & 0xFFFFFFFFu,
                devid, selected != 0 ? '*' : ' ');
  return text;
}

std::string CutDeviceIdMark(const std::string& text) {
  const auto at = text.find(" *");
  if (at != std::string::npos && at > 0) return text.substr(0, at);
  return text;
}

std::string PathAgainst(const std::string& iniDir, const std::string& path) {
  if (!iniDir.empty() && IsRelative(path)) return iniDir + "/" + path;
  return path;
}

QStringList FileFilterToNameFilters(const QString& filter) {
  QStringList out;
  const QStringList fields = filter.split(QLatin1Char('|'));
  for (qsizetype i = 0; i + 1 < fields.size(); i += 2) {
    // "Text|*.txt;*.log||" gives "Text (*.txt *.log)"; the empty field after it ends the list.
    if (fields[i].isEmpty()) break;
    QStringList patterns = fields[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
    out << fields[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return out;
}
