// Building a message from its definition.
#include "ZRSMDMssg.h"

#include "ZRSMDMssgInternal.h"
#include "ZRSCommError.h"
#include "ZRSLib.h"
#include "ZRWFile.h"
#include "ZRWHandleTable.h"
#include "ZRWLib.h"
#include "ZRWSort.h"
#include "ZRWString.h"
#include "ZRWTime.h"
#include "ZRWTrace.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>

using namespace zrs_md;

// ---------------------------------------------------------------------------
// Building: public operations

int32_t ZRSMDMssgFindDef(MDTable* table, const char* name) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0 || name == nullptr) return E_NOENT;
  char upper[kUpperSize];
  upperCopy(name, upper);
  for (int32_t i = 0; i < t->cmssg; ++i) {
    if (std::strncmp(upper, t->mssgs[i].name, sizeof t->mssgs[i].name) == 0) return i;
  }
  return E_NOENT;
}

// Returns a position in mitems, not an index into items. The range searched belongs to the
// received message, the built message or the definition numbered by where. The caller's def is
// written on success alone.
int32_t ZRSMDMssgFindItem(MDTable* table, const char* name, int32_t where, MDItemDef* def) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0 || name == nullptr || name[0] == '\0') return E_NOENT;
  const MDMssgDef* m = nullptr;
  if (where == kMDWhereReceived) m = &t->rmsg;
  else if (where == kMDWhereBuilt) m = &t->bmsg;
  else if (where >= 0 && where < t->cmssg) m = &t->mssgs[where];
  if (m == nullptr || m->ino < 0 || m->noi <= 0) return E_NOENT;
  char upper[kUpperSize];
  upperCopy(name, upper);
  // The sum is formed in 64 bits so that it cannot overflow, then cut to the capacity of mitems.
  // The limit is xmitem rather than cmitem because a built message lies above the loaded
  // definitions.
  const int32_t end = static_cast<int32_t>(std::min<int64_t>(int64_t{m->ino} + m->noi, t->xmitem));
  for (int32_t k = m->ino; k < end; ++k) {
    const MDItemDef* d = defOf(t, t->mitems[k]);
    if (d == nullptr || !nameEquals(d->name, upper)) continue;
    if (def != nullptr) *def = *d;
    return k;
  }
  return E_NOENT;
}

// Without a name the whole definition is expanded anew; with one, the first variable list of that
// name in the built message is expanded again to count elements.
int32_t ZRSMDMssgExpand(MDTable* table, uint32_t mode, int32_t definition, const char* name, int32_t count) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  if (name == nullptr || name[0] == '\0') return expandNew(t, mode, definition);
  char upper[kUpperSize];
  upperCopy(name, upper);
  // Loaded definitions occupy mitems below cmitem. A built message starting lower means there is
  // none to search, so the loop does not run and E_NOENT follows.
  for (int32_t p = t->bmsg.ino; t->bmsg.ino >= t->cmitem && p < t->bmsg.ino + t->bmsg.noi; ++p) {
    const MDItemDef* d = defOf(t, t->mitems[p]);
    if (d != nullptr && isVariableList(*d) && nameEquals(d->name, upper)) return reexpandAt(t, p, count);
  }
  return E_NOENT;
}

int32_t ZRSMDMssgExpandItem(MDTable* table, int32_t source, int32_t element, const char* name, int32_t count,
                            int32_t depth) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  if (t->mmitem < t->cmitem || t->mitem < t->citem) return E_INVAL;  // no build area
  int32_t end = -1;
  // The source must lie inside a message, whose end then bounds the expansion. With ino 10 and noi
  // 4, positions 10 to 13 are accepted and end is 14. The built message is tried first, then the
  // loaded definitions.
  if (source >= t->bmsg.ino && source < t->bmsg.ino + t->bmsg.noi && t->bmsg.ino >= t->cmitem) {
    end = t->bmsg.ino + t->bmsg.noi;
  } else if (source >= 0 && source < t->cmitem) {
    for (int32_t i = 0; i < t->cmssg && end < 0; ++i) {
      const MDMssgDef& m = t->mssgs[i];
      if (source >= m.ino && source < m.ino + m.noi) end = std::min(m.ino + m.noi, t->cmitem);
    }
  }
  if (end < 0) return E_INVAL;
  char upper[kUpperSize];
  upperCopy(name, upper);
  Expander x(t, end, ExpandTarget{-1, name != nullptr && name[0] != '\0' ? upper : nullptr, count});
  int32_t next = 0;
  const int32_t r = x.item(source, element, depth, false, &next);
  // The expander reports the following position in next, so the last one used is one less.
  return r < 0 ? r : next - 1;
}

int32_t ZRSMDMssgExcludeItems(MDTable* table, int32_t position, const MDMssgDef* message, int32_t count,
                              int32_t keep) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  const MDMssgDef& m = message != nullptr ? *message : t->bmsg;
  const int32_t end = static_cast<int32_t>(std::min<int64_t>(int64_t{m.ino} + m.noi, t->xmitem));
  // The end is exclusive, and the lower bound of 0 also rejects a message whose ino is negative.
  if (position < std::max(m.ino, 0) || position >= end) return E_INVAL;
  return excludeElements(t, position, end, count, keep);
}

// Returns an index into items, unlike ZRSMDMssgFindItem. The compare is case-sensitive, and a
// suffix after a colon in the item name is ignored, so "ABC:1" looks for "ABC".
int32_t ZRSMDMssgFindDefItem(MDTable* table, const char* message, const char* item) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0 || message == nullptr || item == nullptr) return -1;
  char wanted[kMDNameSize];
  ZRWStringCopyN(wanted, item, sizeof wanted);
  if (char* colon = findChar(wanted, ':')) *colon = '\0';
  for (int32_t i = 0; i < t->cmssg; ++i) {
    const MDMssgDef& m = t->mssgs[i];
    if (std::strncmp(m.name, message, sizeof m.name) != 0) continue;
    const int32_t end = std::min(m.ino + m.noi, t->cmitem);
    for (int32_t k = std::max(m.ino, 0); k < end; ++k) {
      const int32_t mno = t->mitems[k].mno;
      if (mno >= 0 && mno < t->citem && std::strncmp(t->items[mno].name, wanted, kMDNameSize) == 0) return mno;
    }
    // Just the first message of that name is searched; a later one with the same name is not
    // tried.
    return -1;
  }
  return -1;
}

int32_t ZRSMDMssgChoiceListMax(MDTable* table, const char* message, const char* item) {
  MDTable* t = tableOrDefault(table);
  const int32_t index = ZRSMDMssgFindDefItem(t, message, item);
  // A bad table already yields -1 from the lookup, so items is not read in that case.
  if (index < 0 || !isChoice(t->items[index])) return -1;
  return t->items[index].max;
}

int32_t ZRSMDMssgFillTime(MDTable*, const MDItemDef* def, uint8_t* value, int32_t length) {
  if (def == nullptr || value == nullptr || !startsWithNoCase(def->name, "@TIME")) return 0;
  int32_t f[kZRWTimeFieldCount] = {};
  ZRWTimeSplit(0, f);  // one clock reading for every field
  struct Field {
    const char* key;
    int32_t value;
  };
  // YYYY has to stand before YY, otherwise a four-digit year would be filled as two two-digit
  // ones. Case separates MM, the month, from mm, the minute. At 07:08:09 on 5 March 2024,
  // "YYYYMMDDhhmmss" becomes "20240305070809".
  const Field fields[] = {{"YYYY", f[kZRWTimeYear]},  {"YY", f[kZRWTimeYear] % 100}, {"MM", f[kZRWTimeMonth]},
                          {"DD", f[kZRWTimeDay]},     {"hh", f[kZRWTimeHour]},      {"mm", f[kZRWTimeMinute]},
                          {"ss", f[kZRWTimeSecond]}};
  for (int32_t i = 0; i < length;) {
    bool replaced = false;
    for (const Field& field : fields) {
      const auto n = static_cast<int32_t>(std::strlen(field.key));
      if (length - i >= n && std::memcmp(value + i, field.key, static_cast<std::size_t>(n)) == 0) {
        putDigits(value + i, field.value, n);
        i += n;
        replaced = true;
        break;
      }
    }
    // Advancing by whole characters keeps a key from being matched in the middle of a multibyte
    // one.
    if (!replaced) i += valueCharLen(value, i, length);
  }
  return 1;
}

int32_t ZRSMDMssgReadFile(MDTable* table, const MDItemDef* def, uint8_t* buffer, const char* file) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  if (def == nullptr) return E_INVAL;
  return readItemFile(t, *def, buffer, messageLimit(t), file, false);
}

int32_t ZRSMDMssgCreate(MDTable* table, uint32_t flags, void*, int32_t size, const char* name) {
  // The index -1 leaves the choice to the name, whereas ZRSMDMssgAutoRes passes an index and no
  // name.
  return ZRSCommNormError(createAt(tableOrDefault(table), flags, size, -1, name));
}

// Stores a value for an item of the built message, so it belongs between ZRSMDMssgCreate and
// ZRSMDMssgBuild. The data is copied into the table's pool, and the caller's value need not
// outlive the call. Lists hold no data and are resized instead.
int32_t ZRSMDMssgSetItem(MDTable* table, uint32_t, void*, const char* name, int32_t count, const void* value) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  if (t->cmssg <= 0) return E_NOENT;
  const int32_t pos = ZRSMDMssgFindItem(t, name, kMDWhereBuilt, nullptr);
  if (pos < 0) return E_NOENT;
  MDMssgItem& mi = t->mitems[pos];
  const MDItemDef* defp = defOf(t, mi);
  if (defp == nullptr) return E_INVAL;
  const MDItemDef def = *defp;

  if (isList(def)) {
    int32_t newCount = count;
    // For a list, value points to a 32-bit count that overrides the count argument; memcpy reads
    // it without requiring alignment.
    if (value != nullptr) std::memcpy(&newCount, value, sizeof newCount);
    if (!isVariableList(def)) return E_INVAL;
    return ZRSCommNormError(reexpandAt(t, pos, newCount));
  }

  // Takes space from the end of the used pool. With xpool 1000 and mpool 990 a request for 12
  // bytes fails and leaves mpool unchanged. Setting an item again takes new space and does not
  // reuse the old.
  auto take = [t](int64_t bytes, uint8_t** at) {
    if (bytes < 0 || bytes > int64_t{t->xpool} - t->mpool) return kZRSErrMDPoolFull;
    *at = t->pool + t->mpool;
    t->mpool += static_cast<int32_t>(bytes);
    return 0;
  };
  uint8_t* at = nullptr;
  if (isFileItem(def)) {
    const char* file = value != nullptr ? static_cast<const char*>(value) : "";
    // At most 259 bytes of the file name are kept, and the stored length includes the terminator.
    const auto n = static_cast<int64_t>(strnlen(file, 259)) + 1;
    if (take(n, &at) != 0) return kZRSErrMDPoolFull;
    std::memcpy(at, file, static_cast<std::size_t>(n - 1));
    at[n - 1] = 0;
    mi.val[0] = at;
    mi.nol[0] = static_cast<int32_t>(n);
    return 0;
  }
  const uint32_t code = def.form & kFormCode;
  const bool fixed = def.min == def.max;
  if (isTextForm(code)) {
    const char* text = static_cast<const char*>(value);
    const int64_t given = count > 0 ? count : (text != nullptr ? static_cast<int64_t>(std::strlen(text)) : 0);
    // Fixed text has exactly min bytes, while variable text is padded up to min. For a fixed
    // length of 10, "ABC" is stored as 3 bytes and 7 blanks.
    const int64_t stored = fixed ? def.min : std::max<int64_t>(given, def.min);
    if (take(stored, &at) != 0) return kZRSErrMDPoolFull;
    // The copy stops at a terminator even if count is larger, and blanks fill the rest.
    const int64_t copied =
        text != nullptr ? static_cast<int64_t>(strnlen(text, static_cast<std::size_t>(std::min(given, stored)))) : 0;
    if (copied > 0) std::memcpy(at, text, static_cast<std::size_t>(copied));
    std::memset(at + copied, ' ', static_cast<std::size_t>(stored - copied));
    mi.val[0] = at;
    mi.nol[0] = static_cast<int32_t>(stored);
    mi.nop = static_cast<int32_t>(stored);
    return 0;
  }
  if (def.sz <= 0) return E_INVAL;
  const int32_t wanted = count == 0 ? def.min : count;
  // The stored count is forced into the defined range, the copied one is also limited by what the
  // caller supplied. With min 2, max 5 and sz 4, a count of 1 stores 2 elements: one copied and
  // one zeroed, giving nol 8 and nop 2. A count of 7 stores 5.
  const int64_t stored = fixed ? def.min : std::clamp(wanted, def.min, def.max);
  const int64_t copied = value != nullptr ? std::min<int64_t>({std::max(count, 0), stored, def.max}) : 0;
  if (take(stored * def.sz, &at) != 0) return kZRSErrMDPoolFull;
  if (copied > 0) std::memcpy(at, value, static_cast<std::size_t>(copied * def.sz));
  std::memset(at + copied * def.sz, 0, static_cast<std::size_t>((stored - copied) * def.sz));
  mi.val[0] = at;
  mi.nol[0] = static_cast<int32_t>(stored * def.sz);
  mi.nop = static_cast<int32_t>(stored);
  return 0;
}

int32_t ZRSMDMssgBuild(MDTable* table, uint32_t flags, void* buffer) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  int32_t r = E_BADF;
  if (buffer != nullptr) r = t->cmssg <= 0 ? E_NOENT : encodeBuild(t, buffer);
  // The build is released whether or not encoding succeeded, even for a null buffer, so a failed
  // build has to be created again.
  release(t, flags, kMDLockBuild);
  return ZRSCommNormError(r);
}
