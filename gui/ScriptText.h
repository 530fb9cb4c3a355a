// The texts of the two script panes, free of widgets: the listing's lines
// and the variables' label lines and cells, and the reading of a typed cell.
#pragma once

#include "ZRSAppS.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The listing of a script as local text: for each stored line i,
// "  %4d: " with i + 1 and the line without its own line end; lines joined
// by '\n' (none after the last), so listing line i shows stored line i.
// textSize bounds every line's read. Empty with no lines.
std::string SeqListingText(const char* text, std::size_t textSize, const int32_t* offsets, int32_t count);

// The label lines as local text; sys null gives their empty forms.
std::string DatLabel1Text(const ScriptSysValues* sys, const char* sfText);
std::string DatLabel2Text(const ScriptSysValues* sys, const char* mnText);
// Cell texts of columns 1 ("%10lld") and 2 ("0x%08llx") of an integer, 3 of a
// real; empty when the variable is unset.
std::string DatIntegerText(int column, int64_t value);
std::string DatRealText(double value);
// A typed number (trimmed): decimal or hexadecimal integers saturate at
// their type's ends; nothing readable gives 0.
int64_t DatReadInteger(const std::string& text, bool hex);
double DatReadReal(const std::string& text);
