// The texts of the main form, free of widgets: the status label's colour,
// the device-ID list's entries, the path fields against the condition file
// and the file dialog's name filters.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>

// Which status-label colour the connection state asks for: 0 (Color00), 1
// (Color01) or -1 (the form's own).
int StatusBrushIndex(int connState, uint32_t simInfoFlags);
// The device-ID list's entry text of one identifier.
std::string DeviceIdText(int devid, int selected);
// The saved device-ID text as shown: cut before the first " *" that does not
// begin it.
std::string CutDeviceIdMark(const std::string& text);
// The device-ID entry's text without its mark, trimmed.
std::string DeviceEntryKey(const std::string& text);
// The text without blanks, tabs and line ends at either end.
std::string TrimmedText(const std::string& text);
// Whether two local texts are equal with ASCII letters of either case; the
// two bytes of a double-byte character must match exactly.
bool EqualNoCaseLocal(const std::string& a, const std::string& b);
// A path of the form against the condition file's directory: dir/path when
// dir is not empty and the path is relative, else the path.
std::string PathAgainst(const std::string& iniDir, const std::string& path);
// A name filter of the file dialog ("Description|patterns||", patterns
// separated by ';') as Qt name filters, the description kept as shown.
QStringList FileFilterToNameFilters(const QString& filter);
