// The texts of the message tree and of its edit dialog, free of widgets: an
// item record's line in the tree, a message's root, the edit dialog's range,
// value and ruler, and the reading of a typed value into the composer's
// value buffer.
#pragma once

#include "ZRSAppS.h"

#include <cstdint>
#include <string>

// ---- Type names and values ------------------------------------------------------

// Two-character type name of a form ("L ", "U4", "M2", two blanks when
// unknown).
std::string SecsFormatName(int32_t form);
// The values as text, "," between the elements; empty for an unknown
// format. Stops appending once the text is longer than maxBytes (when not
// negative).
void SecsValuesToText(std::string* out, const void* values, int32_t format, int32_t count,
                      int maxBytes = -1);

// Whether the record is a list (it has no value of its own).
bool ItemIsList(const ItemRecord& record);

// ---- The message tree -----------------------------------------------------------

// Item text bytes at most.
constexpr int kItemTextBytes = 1024;
// The tree's text of an item record (local text, at most kItemTextBytes,
// never cut inside a double-byte character).
std::string ItemText(const ItemRecord& record);
// The text of a message's root: '!' when this side sends it.
std::string RootText(const char* name, int32_t definitionFlags, uint32_t setup);
// The direction mask for Send and the reply dialog.
int DirectionMask(uint32_t setup);
// Whether the edit command applies to the record.
bool ItemEditable(const ItemRecord& record);
// Whether the header dialog of test mode comes before sending the message:
// stream and function from the name ("S%dF%d"), else from its SxFy.
bool TestModeWantsHeader(const char* name, int32_t sf);
// The box text of a failed send (result rc, the device ID used).
std::string SendErrorText(int32_t rc, int devid, bool english);

// Tree item data: a root carries (message + 1) << 16, an item that | its
// position in the message's run + 1.
constexpr uint32_t TreeItemData(int message, int position) {
  return (static_cast<uint32_t>(message + 1) << 16) | static_cast<uint32_t>(position);
}

// ---- The edit dialog --------------------------------------------------------------

constexpr int kEditValueBufferSize = 65536;
// Value text bytes at most (local text).
constexpr int kEditValueTextBytes = 4000;

// Bytes of one element of a non-list format (1 for text).
int EditElementSize(int32_t format);
// The most elements the value buffer holds for the record: 65,535 for text
// (its terminator must fit), else the buffer size over the element size;
// a list is not bounded by the buffer.
int32_t EditBufferCapacity(const ItemRecord& record);
// A count raised to the minimum, lowered to the maximum and to what the
// buffer holds.
int32_t EditClampCount(const ItemRecord& record, int64_t count);
// The count typed ("%d", 0 when not a number), clamped.
int32_t EditCountFromText(const ItemRecord& record, const std::string& text);
// Parses the value text (local text) into buffer (kEditValueBufferSize
// bytes, zeroed first) and rewrites the text as stored. Returns the count,
// or -1 for a list and a file item.
int32_t EditParseValue(const ItemRecord& record, std::string* valueText, uint8_t* buffer);
// What the dialog shows of the record: "(min..max)" or "(min|max)", empty
// for a fixed count; the value text (at most kEditValueTextBytes).
std::string EditRangeText(const ItemRecord& record);
std::string EditValueText(const ItemRecord& record);
// The ruler over the value: "----+----1----+----2" for columns 1 to n (n at
// most 100, which ends "---10").
constexpr int kEditRulerColumns = 100;
std::string EditRulerText(int columns);
