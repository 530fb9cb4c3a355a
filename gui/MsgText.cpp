/*
 * Turns item records into text for the message tree and the edit dialog, and edited text back into
 * element values. For editing, EditParseValue splits the text, reads the fields, stores them in
 * the record's format and then rewrites the text from the stored bytes, so text and buffer agree.
 * The count passes through EditClampCount, which holds it to the record's range and the buffer's
 * capacity. Texts are cut with TruncateMbcs so that no double-byte character is split.
 */
#include "MsgText.h"

#include "GuiUtil.h"
#include "SimControls.h"
#include "ZRSMssg.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// As a maximum count this means no upper limit; EditRangeText shows it as a blank.
constexpr int32_t kAnyCount = 0x7FFFFFFF;

// The mask ignores the low three bits and anything above the format code, so octal 020 to 027
// count as text and 030 does not.
bool IsText(int32_t format) { return (format & 0x38) == 0x10; }
bool IsFile(const ItemRecord& r) { return (r.attributes & kZRSAppItemFile) != 0; }

// The record's value as text before any cut to whole characters: the text
// of a text or file item read up to its terminator (never past limit + 1
// bytes: past the limit the text is cut anyway), else the element values.
// Empty for a list and a record without a value.
std::string RawValueText(const ItemRecord& record, int limit) {
  std::string text;
  if (ItemIsList(record) || record.value == nullptr) return text;
  // The product is taken in 64 bits so that it cannot overflow, and a negative count or size gives
  // 0 bytes.
  const auto bytes = static_cast<std::size_t>(
      std::max<int64_t>(0, int64_t{std::max(record.count, 0)} * std::max(record.elementSize, 0)));
  if (IsText(record.format) || IsFile(record)) {
    const char* v = reinterpret_cast<const char*>(record.value);
    text.assign(v, strnlen(v, std::min<std::size_t>(bytes, static_cast<std::size_t>(limit) + 1)));
  } else {
    SecsValuesToText(&text, record.value, record.format, record.count, limit);
  }
  return text;
}

template <typename T>
void Store(uint8_t* buffer, int32_t i, T v) {
  // Copied bytewise because the buffer need not be aligned for T. The index i counts elements, not
  // bytes.
  std::memcpy(buffer + static_cast<std::size_t>(i) * sizeof(T), &v, sizeof(T));
}

// The two ends differ: line ends are removed only at the back.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The text after a leading "0x", "0X", "x" or "X", or null.
const char* HexDigits(const std::string& field) {
  if (field.size() >= 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) return field.c_str() + 2;
  if (!field.empty() && (field[0] == 'x' || field[0] == 'X')) return field.c_str() + 1;
  return nullptr;
}

// Holds all three readings because the field is read before the format is considered; StoreField
// picks the one that fits.
struct FieldValue {
  long long sign = 0;
  unsigned long long unsign = 0;
  long double real = 0;
};

// One field read three ways: signed, unsigned and floating point (each 0
// when it does not read).
FieldValue ReadField(const std::string& field) {
  FieldValue v;
  if (const char* hex = HexDigits(field)) {
    errno = 0;
    const unsigned long long x = std::strtoull(hex, nullptr, 16);
    // Keeps the bit pattern, so sixteen hex digits F read as -1 signed and as the largest value
    // unsigned.
    v.sign = static_cast<long long>(x);
    v.unsign = x;
  } else {
    // Base 10 is fixed, so "010" is ten and not octal. "1.5" reads as 1 here and as 1.5 below.
    v.sign = std::strtoll(field.c_str(), nullptr, 10);
    v.unsign = std::strtoull(field.c_str(), nullptr, 10);
  }
  char* end = nullptr;
  const long double real = std::strtold(field.c_str(), &end);
  v.real = end != field.c_str() ? real : 0.0L;
  return v;
}

// The comma-separated fields of a value text, each without its blanks; none
// for a blank text.
std::vector<std::string> ValueFields(std::string_view text) {
  // An empty field between commas is kept so that later values hold their position: "1,,2" gives
  // three fields, and the middle one reads as 0.
  std::vector<std::string> fields;
  const std::string_view all = TrimBlanks(text);
  if (all.empty()) return fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = all.find(',', start);
    fields.emplace_back(
        TrimBlanks(all.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return fields;
}

// One field stored as element i of the record's format.
void StoreField(int32_t format, const FieldValue& v, uint8_t* buffer, int32_t i) {
  // The cases are octal item codes, and the mask drops the character set kept in the upper bits.
  // Narrow integers keep only the low bits: 300 under 051 is stored as 44. An unknown code writes
  // nothing.
  switch (format & 0xFF) {
    case 010:
    case 011: buffer[i] = static_cast<uint8_t>(v.unsign); break;
    case 030: Store<int64_t>(buffer, i, v.sign); break;
    case 031: buffer[i] = static_cast<uint8_t>(v.sign); break;
    case 032: Store<uint16_t>(buffer, i, static_cast<uint16_t>(v.sign)); break;
    case 034: Store<uint32_t>(buffer, i, static_cast<uint32_t>(v.sign)); break;
    case 040: Store<double>(buffer, i, static_cast<double>(v.real)); break;
    case 044: Store<float>(buffer, i, static_cast<float>(v.real)); break;
    case 050: Store<uint64_t>(buffer, i, v.unsign); break;
    case 051: buffer[i] = static_cast<uint8_t>(v.unsign); break;
    case 052: Store<uint16_t>(buffer, i, static_cast<uint16_t>(v.unsign)); break;
    case 054: Store<uint32_t>(buffer, i, static_cast<uint32_t>(v.unsign)); break;
    default: break;
  }
}

}  // namespace

// The codec's keyword, two characters wide; format 022 is always M, with the
// character set when it is one the codec converts.
std::string SecsFormatName(int32_t form) {
  const auto code = static_cast<uint32_t>(form) & 0xFF;
  int index = ZRSMssgFormatIndex(code);
  if (index < 0) return "  ";
  std::string name;
  // The character set sits in the upper 16 bits. Its number is written first and the keyword is
  // then inserted in front of it.
  if (code == kSecsFormatText2) {
    index = kSecsIndexM;
    const uint32_t charset = (static_cast<uint32_t>(form) >> 16) & 0xFFFF;
    if (ZRSMssgCharsetConverted(charset)) name = std::to_string(charset);
  }
  name.insert(0, SecsFormatTable[static_cast<std::size_t>(index)].keyword);
  // Pads a short keyword to two characters; a longer name is not cut, as size() is then the larger
  // value.
  name.resize(std::max<std::size_t>(name.size(), 2), ' ');
  return name;
}

// The output is cleared first, so null values, no elements or an unknown code leave it empty. A
// negative maxBytes means no limit.
void SecsValuesToText(std::string* out, const void* values, int32_t format, int32_t count, int maxBytes) {
  out->clear();
  if (values == nullptr || count <= 0) return;
  const auto code = static_cast<uint32_t>(format) & 0xFF;
  const int index = ZRSMssgFormatIndex(code);
  if (index < 0) return;
  const auto size = static_cast<std::size_t>(SecsFormatTable[static_cast<std::size_t>(index)].size);
  const auto* base = static_cast<const uint8_t*>(values);
  char text[64];
  for (int32_t i = 0; i < count; ++i) {
    if (ZRSMssgElementText(text, sizeof text, code, base + static_cast<std::size_t>(i) * size, kSecsElementView) == 0) {
      return;  // a list or a text has no elements to show
    }
    if (i > 0) out->push_back(',');
    out->append(text);
    // Tested after appending, so the text may exceed the limit by part of an element; callers cut
    // it afterwards.
    if (maxBytes >= 0 && out->size() > static_cast<std::size_t>(maxBytes)) return;
  }
}

bool ItemIsList(const ItemRecord& record) { return (record.format & 0xFF) == 0; }

// ---- The message tree -----------------------------------------------------------

std::string ItemText(const ItemRecord& record) {
  std::string text = SecsFormatName(record.format);
  text.push_back('[');
  text += std::to_string(record.count);
  text += EditRangeText(record);
  text.push_back(']');
  text.append(record.name, strnlen(record.name, sizeof record.name));
  if (!ItemIsList(record)) {
    const std::string value = RawValueText(record, kItemTextBytes);
    text.push_back('=');
    // A text without a value shows nothing after the equals sign, while an empty one shows a pair
    // of quotes.
    const bool quoted = record.value != nullptr && (IsText(record.format) || IsFile(record));
    if (quoted) text.push_back('"');
    text += value;
    if (quoted) text.push_back('"');
  }
  // Cuts the whole line, not just the value, so a long text can lose its closing quote.
  TruncateMbcs(text, kItemTextBytes);
  return text;
}

std::string RootText(const char* name, int32_t definitionFlags, uint32_t setup) {
  // Bit 1 stands for the host side and bit 2 for the other. Both prefixes are two characters wide,
  // which keeps the names aligned.
  const int32_t side = (setup & SETUP_HOST) != 0 ? 1 : 2;
  std::string text((definitionFlags & side) != 0 ? "! " : "  ");
  text.append(name, strnlen(name, kZRSAppNameSize));
  return text;
}

int DirectionMask(uint32_t setup) {
  // Without the direction check both bits are set, 1 and 2 making 3.
  if ((setup & SETUP_DIRECTION_CHECK) == 0) return 3;
  return (setup & SETUP_HOST) != 0 ? 1 : 2;
}

bool ItemEditable(const ItemRecord& record) {
  // Only a list with a fixed count has nothing to edit.
  return record.minimumCount != record.maximumCount || !ItemIsList(record);
}

bool TestModeWantsHeader(const char* name, int32_t sf) {
  int stream = 0;
  int function = 0;
  if (!ParseReplyName(name, &stream, &function)) {
    // The name gave no numbers, so sf does: the mask drops the top bit, and 0x8101 is stream 1,
    // function 1.
    stream = (sf >> 8) & 0x7F;
    function = sf & 0xFF;
  }
  return stream != 9 && function != 0;
}

std::string SendErrorText(int32_t rc, int devid, bool english) {
  // Only the low 16 bits are passed on, so -1 becomes 65535.
  return SendErrorBoxText(rc, static_cast<int>(static_cast<unsigned>(devid) & 0xFFFFu), english);
}

// ---- The edit dialog --------------------------------------------------------------

int EditElementSize(int32_t format) {
  // These sizes must match the widths StoreField writes, since the capacity computed from them
  // keeps its writes inside the buffer.
  switch (format & 0xFF) {
    case 030: case 040: case 050: return 8;
    case 034: case 044: case 054: return 4;
    case 032: case 052: return 2;
    default: return 1;
  }
}

int32_t EditBufferCapacity(const ItemRecord& record) {
  // A list stores no value in the buffer and so has no limit here. Text gives up one byte for the
  // terminating zero.
  if (ItemIsList(record)) return kAnyCount;
  if (IsText(record.format) || IsFile(record)) return kEditValueBufferSize - 1;
  return kEditValueBufferSize / EditElementSize(record.format);
}

int32_t EditClampCount(const ItemRecord& record, int64_t count) {
  // The order decides conflicts: the capacity comes after the minimum and therefore wins over it.
  count = std::max<int64_t>(count, record.minimumCount);
  count = std::min<int64_t>(count, record.maximumCount);
  count = std::min<int64_t>(count, EditBufferCapacity(record));
  return static_cast<int32_t>(std::max<int64_t>(count, 0));
}

int32_t EditCountFromText(const ItemRecord& record, const std::string& text) {
  // "%d" reads an optional sign and digits after blanks; anything else is 0.
  char* end = nullptr;
  errno = 0;
  // The number stays in 64 bits until it is clamped, so one too large for an int32_t ends at the
  // upper bound instead of wrapping.
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) n = 0;
  return EditClampCount(record, n);
}

int32_t EditParseValue(const ItemRecord& record, std::string* valueText, uint8_t* buffer) {
  // Bytes not written below stay 0, which terminates a text and gives missing elements the value
  // 0.
  std::memset(buffer, 0, kEditValueBufferSize);
  // Here and for a file item, -1 tells the caller that the value determines no count.
  if (ItemIsList(record)) return -1;
  if (IsText(record.format)) {
    std::string text = *valueText;
    TruncateMbcs(text, kEditValueBufferSize - 1);
    int32_t count = EditClampCount(record, static_cast<int64_t>(text.size()));
    if (static_cast<int64_t>(text.size()) > count) {
      // Never half a character: one byte less, and the count follows unless
      // the minimum asks for more.
      TruncateMbcs(text, count);
      // With a maximum of 5, three double-byte characters (6 bytes) are cut to 4 bytes and the
      // count becomes 4, unless the minimum is 5, when it stays 5 with a zero byte at the end.
      count = std::max<int32_t>(static_cast<int32_t>(text.size()), EditClampCount(record, 0));
    }
    std::memcpy(buffer, text.data(), text.size());
    *valueText = text;
    return count;
  }
  if (IsFile(record)) {
    std::string text = *valueText;
    TruncateMbcs(text, kEditValueBufferSize - 1);
    std::memcpy(buffer, text.data(), text.size());
    return -1;
  }
  std::string copy = *valueText;
  TruncateMbcs(copy, kEditValueTextBytes);
  const std::vector<std::string> fields = ValueFields(copy);
  const int32_t capacity = EditBufferCapacity(record);
  // Limits the writes to the buffer, independently of the record's own range.
  const int32_t stored = std::min<int32_t>(static_cast<int32_t>(fields.size()), capacity);
  for (int32_t i = 0; i < stored; ++i) {
    StoreField(record.format, ReadField(fields[static_cast<std::size_t>(i)]), buffer, i);
  }
  // May differ from stored. Three fields with a maximum of 2 count as 2; one field with a minimum
  // of 3 counts as 3, the last two being zeros.
  const int32_t count = EditClampCount(record, static_cast<int64_t>(fields.size()));
  // Replaces what was typed by what was stored, so dropped, added or narrowed values become
  // visible.
  SecsValuesToText(valueText, buffer, record.format, count, kEditValueTextBytes);
  TruncateMbcs(*valueText, kEditValueTextBytes);
  return count;
}

std::string EditRangeText(const ItemRecord& record) {
  if (record.minimumCount == record.maximumCount) return std::string();
  // A range of 1 to 5 gives "(1..5)", a choice list "(1|5)", and no upper limit from 0 gives "(0..
  // )".
  const std::string maximum = record.maximumCount == kAnyCount ? std::string(" ") : std::to_string(record.maximumCount);
  const bool choice = ItemIsList(record) && (record.attributes & kZRSAppItemChoice) != 0;
  std::string text = "(";
  text += std::to_string(record.minimumCount);
  text += choice ? "|" : "..";
  text += maximum;
  text.push_back(')');
  return text;
}

std::string EditRulerText(int columns) {
  columns = std::clamp(columns, 0, kEditRulerColumns);
  std::string ruler(static_cast<std::size_t>(columns), '-');
  for (int column = 5; column <= columns; column += 5) {
    // Every fifth column gets a plus and every tenth its tens digit: 12 columns give
    // "----+----1--".
    ruler[static_cast<std::size_t>(column - 1)] = column % 10 != 0 ? '+' : static_cast<char>('0' + column / 10 % 10);
  }
  // At full width the last two characters become "10", which the single digit of the loop cannot
  // show.
  if (columns == kEditRulerColumns) ruler.replace(kEditRulerColumns - 2, 2, "10");
  return ruler;
}

std::string EditValueText(const ItemRecord& record) {
  std::string text = RawValueText(record, kEditValueTextBytes);
  // RawValueText may return more than the limit, so the cut to whole characters is made here.
  TruncateMbcs(text, kEditValueTextBytes);
  return text;
}
