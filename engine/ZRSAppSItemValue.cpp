// The value of an item assignment ("NAME;offset = v1,v2,..."), read into a
// typed value buffer for the definition layer's SetItem.
//
// Values are taken as written: numbers in decimal or, after x or 0x, in
// hexadecimal; texts as they are. Script variables in a value are not
// expanded here.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZRSAppS.h"
#include "ZRWString.h"

namespace {

// Bounds the console line, the working copy of a number list and the text written to the caller's
// buffer.
constexpr int32_t kTextSize = 4096;

bool isHexStart(const char* t, const char** digits) {
  if (t[0] == 'x' || t[0] == 'X') {
    *digits = t + 1;
    return true;
  }
  if (t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    *digits = t + 2;
    return true;
  }
  return false;
}

// Hexadecimal goes through the unsigned parser so that all 64 bits can be given: xFFFFFFFFFFFFFFFF
// becomes -1. Decimal has its base fixed at 10, so "010" is ten, not eight. A token without digits
// gives 0.
int64_t parseInteger(const char* t) {
  while (*t == ' ' || *t == '\t') ++t;
  const char* digits = nullptr;
  if (isHexStart(t, &digits)) return static_cast<int64_t>(std::strtoull(digits, nullptr, 16));
  return std::strtoll(t, nullptr, 10);
}

double parseReal(const char* t) {
  while (*t == ' ' || *t == '\t') ++t;
  const char* digits = nullptr;
  // Hexadecimal gives the number's value, not the bit pattern of a double: x10 becomes 16.0.
  if (isHexStart(t, &digits)) return static_cast<double>(std::strtoull(digits, nullptr, 16));
  return std::strtod(t, nullptr);
}

// Element size in the value buffer of a format (octal code), 0 when the
// format stores nothing.
int32_t storedSize(uint32_t code) {
  switch (code) {
    // Code 000 is a list's count, which ZRSAppItemsSetItem reads back as an int32_t.
    case 000: case 034: case 054: return 4;
    case 010: case 011: case 031: case 051: return 1;
    case 030: case 050: return 8;
    case 032: case 052: return 2;
    case 040: return 8;
    case 044: return 4;
    default: return 0;
  }
}

void store(uint8_t* at, uint32_t code, const char* token) {
  if (code == 040) {
    const double v = parseReal(token);
    std::memcpy(at, &v, sizeof v);
    return;
  }
  if (code == 044) {
    const auto v = static_cast<float>(parseReal(token));
    std::memcpy(at, &v, sizeof v);
    return;
  }
  // Signed and unsigned codes share this path because narrowing keeps the low bytes: -1 in one
  // byte is 0xFF, 300 is 44. The copies use memcpy since the byte buffer promises no alignment.
  const int64_t v = parseInteger(token);
  switch (storedSize(code)) {
    case 1: {
      const auto b = static_cast<uint8_t>(v);
      std::memcpy(at, &b, 1);
      break;
    }
    case 2: {
      const auto h = static_cast<uint16_t>(v);
      std::memcpy(at, &h, 2);
      break;
    }
    case 4: {
      const auto w = static_cast<uint32_t>(v);
      std::memcpy(at, &w, 4);
      break;
    }
    case 8:
      std::memcpy(at, &v, 8);
      break;
    default:
      break;
  }
}

}  // namespace

// Returns the offset plus the elements or text bytes read, -1 when the item can't be determined
// and -2 when there is no value. The buffer must hold kZRSAppItemValueSize bytes, as it may be
// cleared to that size.
int32_t ZRSAppScriptParseItemValue(uint32_t flags, const char* item, const char* value, uint8_t* buffer,
                                   const ItemRecord* records, int32_t index) {
  if (item == nullptr || buffer == nullptr) return -1;
  char name[kZRSAppNameSize];
  ZRWStringCopyN(name, item, sizeof name);
  int32_t offset = 0;
  if (char* semicolon = std::strchr(name, ';')) {
    *semicolon = '\0';
    // Read from item, not from name, whose copy may have lost digits at its end.
    offset = std::atoi(std::strchr(item, ';') + 1);
    if (offset < 0) offset = 0;
  }

  uint32_t form = 0;
  int32_t attributes = 0;
  if (records != nullptr) {
    if (index < 0) return -1;
    form = static_cast<uint32_t>(records[index].format);
    attributes = records[index].attributes;
  } else {
    MDItemDef def{};
    if (ZRSMDMssgFindItem(&g_zrsApp.mdt, name, kMDWhereBuilt, &def) < 0) return -1;
    form = def.form;
    attributes = static_cast<int32_t>(def.flags);
  }

  char typed[kTextSize];
  if (value == nullptr) {
    std::fprintf(stderr, "%-18s : ", item);
    std::fflush(stderr);
    if (ZRSAppConsoleReadLine(typed, sizeof typed) < 0) return -2;
    value = typed;
  }
  if (value[0] == '\0') return -2;

  const uint32_t code = form & 077;
  // Octal 020 to 027 are texts; they are taken whole, commas included.
  if (((code >> 3) & 7) == 2 || (attributes & 1) != 0) {
    ZRWStringCopyN(reinterpret_cast<char*>(buffer), value, kTextSize);
    return offset + static_cast<int32_t>(std::strlen(reinterpret_cast<char*>(buffer)));
  }

  // With bit 0 set, earlier contents stay, so several calls can fill one buffer at different
  // offsets.
  if ((flags & 1) == 0) std::memset(buffer, 0, kZRSAppItemValueSize);
  char list[kTextSize];
  // Splitting overwrites commas with NULs, so it works on a copy.
  ZRWStringCopyN(list, value, sizeof list);
  const int32_t size = storedSize(code);
  int32_t count = 0;
  char* rest = list;
  for (;;) {
    char* comma = std::strchr(rest, ',');
    if (comma != nullptr) *comma = '\0';
    // For four-byte elements, "NAME;2" with "5,6" writes at bytes 8 and 12 and returns 4. An empty
    // token still takes a place: "1,,3" stores 1, 0, 3.
    const int64_t at = (int64_t{offset} + count) * size;
    if (size > 0 && at + size <= kZRSAppItemValueSize) store(buffer + at, code, rest);
    ++count;
    if (comma == nullptr) break;
    rest = comma + 1;
  }
  return offset + count;
}
