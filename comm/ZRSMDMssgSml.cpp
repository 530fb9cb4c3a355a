// The SML form of a definition file: item lines, list lines and the reader.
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
// SML items

int32_t ZRSMDMssgParseSmlList(MDTable* table, MDFields* fields) {
  // Fills the item at cmitem but does not advance cmitem; ZRSMDMssgParseSmlItem does that on a
  // result of 1. A result of 0 means the line does not fit the grammar, and a negative one is a
  // failure to add the definition.
  MDTable* t = tableOrDefault(table);
  if (fields == nullptr || fields->count < 1 || t->cmitem >= t->xmitem) return 0;
  MDMssgItem* mi = &t->mitems[t->cmitem];
  const char* token = fields->field[0];
  const char* open = findChar(token, '[');
  if (open == nullptr) return 0;  // a list needs its count
  const char* close = findChar(open, ']');
  // Whatever follows the closing bracket is the list's name.
  const char* name = close != nullptr ? close + 1 : "";
  int32_t min = 0;
  int32_t max = 0;
  bool choice = false;
  // A count starting with N accepts any number of elements, from 0 to kMDAnyCount.
  if (open[1] == 'N') {
    max = kMDAnyCount;
  } else {
    const char* bar = findChar(open, '|');
    // A bar counts only between the brackets; one behind them belongs to the name.
    const bool barInside = bar != nullptr && (close == nullptr || bar < close);
    if (close == nullptr || !readRange(open + 1, barInside, ']', &min, &max, &choice)) return 0;
    if (max < min) return 0;
    if (min == max) {
      // A fixed count needs no definition of its own: L[3] becomes definition 0 with nop 3, and
      // its name is not kept. matchItem reads the count from nop for this reason.
      mi->mno = 0;
      mi->nop = min;
      return 1;
    }
  }
  const int32_t index = shareItemDef(t, makeItemDef(name, choice ? kMDItemChoice : 0, 0, 0, min, max));
  if (index < 0) return index;
  mi->mno = index;
  // The count stays 0 because it is known only once a message is received or built.
  mi->nop = 0;
  return 1;
}

int32_t ZRSMDMssgParseSmlItem(MDTable* table, MDFields* fields, char* line) {
  MDTable* t = tableOrDefault(table);
  if (fields == nullptr || line == nullptr) return 0;
  if (t->cmitem >= t->xmitem) return kZRSErrMDMItemsFull;
  // The item is counted on the most recent message, so there has to be one.
  if (t->cmssg < 1) return 0;
  // Packing rewrites the line in place, so a caller that still needs the text must copy it first.
  ZRSMDMssgPackItemLine(line);
  splitFields(line[0] == '<' ? line + 1 : line, fields);
  if (fields->count < 1) return 0;
  MDMssgItem* mi = &t->mitems[t->cmitem];
  *mi = MDMssgItem{};
  int32_t r = 0;
  const char* token = fields->field[0];
  if (token[0] == 'L') {
    r = ZRSMDMssgParseSmlList(t, fields);
  } else {
    const int32_t type = ZRSMDMssgSmlType(token, nullptr);
    const char* open = findChar(token, '[');
    const char* close = open != nullptr ? findChar(open, ']') : nullptr;
    int32_t min = 0;
    int32_t max = 0;
    bool choice = false;
    // An unknown type, a missing bracket or a reversed range leaves r at 0, which reports a
    // grammar error.
    if (type >= 0 && close != nullptr && readRange(open + 1, false, ']', &min, &max, &choice) && max >= min) {
      const int32_t index = shareItemDef(t, typedItemDef(close + 1, type, min, max));
      if (index < 0) return index;
      mi->mno = index;
      r = ZRSMDMssgParseValues(t, 0, fields, 1, mi, &t->items[index]);
      // A result of 0 from the values is no error here: an item may name only its type and count.
      if (r == 0) r = 1;
    }
  }
  if (r <= 0) {
    *mi = MDMssgItem{};
    return r;
  }
  // Both counters move together, which keeps a message's items contiguous from its ino. A rejected
  // line moves neither, and its entry is used again by the next item.
  ++t->mssgs[t->cmssg - 1].noi;
  ++t->cmitem;
  return 1;
}

// ---------------------------------------------------------------------------
// SML file

int32_t ZRSMDMssgReadSml(MDTable* table) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  // The file and the reader are set up before startLoad, so a file that cannot be opened returns
  // before the load begins.
  UniqueFile file = openForReading(t->file);
  if (file == nullptr) return E_NOENT;
  LineReader reader(file.get());
  if (!reader.ok()) return E_NOMEM;
  int32_t r = startLoad(t);
  if (r < 0) return r;

  char line[kLineBufSize];
  std::unique_ptr<MDFields> fields(new (std::nothrow) MDFields);
  if (fields == nullptr) return E_NOMEM;
  // Carried from line to line so that a comment can run over several lines.
  int32_t state = 0;
  bool inMessage = false;  // a valid header has been read
  bool skipping = false;   // the last header was not valid: its items are not loaded
  for (;;) {
    const int got = reader.next(line);
    if (got == 0) break;
    // An overlong line is noted and dropped, and reading goes on with the next one.
    if (got < 0) {
      noteLine(t, kSmlSource, reader.number(), "longer than 1023 bytes", nullptr);
      continue;
    }
    ZRWStringTrimRight(line);
    ZRWStringTrimLeft(line);
    state = ZRSMDMssgStripComment(line, nullptr, state);
    // Advances by whole characters, so a trailing byte of a multibyte character is never mistaken
    // for a tab.
    for (char* p = line; *p != '\0'; p += charLen(p)) {
      if (*p == '\t') *p = ' ';
    }
    ZRWStringTrimRight(line);
    ZRWStringTrimLeft(line);
    std::size_t n = std::strlen(line);
    // Drops one closing bracket. A line with nothing but ">" becomes empty and is skipped, because
    // nesting follows from the list counts alone.
    if (n > 0 && line[n - 1] == '>') {
      line[--n] = '\0';
      ZRWStringTrimRight(line);
    }
    if (line[0] == '\0') continue;
    if (line[0] >= 'a' && line[0] <= 'z') line[0] = static_cast<char>(line[0] - 'a' + 'A');

    if (line[0] == 'S' || (line[0] == '"' && line[1] == 'S')) {
      char header[kLineBufSize];
      ZRWStringCopyN(header, line, sizeof header);
      ZRWStringUpper(header);
      MDFields& f = *fields;
      splitFields(header, &f);
      // Joins a header written in two parts: the fields S1, F1, W become S1F1, W, and count falls
      // from 3 to 2.
      if (f.count >= 2 && f.field[1][0] == 'F') {
        ZRWStringCatN(f.field[0], f.field[1], kMDFieldSize);
        for (int32_t i = 2; i < f.count; ++i) std::memcpy(f.field[i - 1], f.field[i], kMDFieldSize);
        --f.count;
      }
      int32_t sf = 0;
      if (f.count < 1 || !headerStreamFunction(f.field[0], &sf)) {
        noteLine(t, kSmlSource, reader.number(), "not a valid message header; its items are skipped", line);
        // Without this, the items that follow would be added to the previous message.
        skipping = true;
        continue;
      }
      if (t->cmssg >= t->xmssg) return kZRSErrMDMssgsFull;
      MDMssgDef& m = t->mssgs[t->cmssg];
      m = MDMssgDef{};
      ZRWStringCopyN(m.name, f.field[0], sizeof m.name);
      m.sf = sf;
      for (int32_t i = 1; i < f.count; ++i) m.at |= atFlags(f.field[i]);
      // A header that names no side applies to both; SearchActualMssg would otherwise never find
      // it when a direction is given.
      if ((m.at & (kMDAtHost | kMDAtEquip)) == 0) m.at |= kMDAtHost | kMDAtEquip;
      m.noi = 0;
      m.ino = t->cmitem;
      ++t->cmssg;
      inMessage = true;
      skipping = false;
      continue;
    }
    if (line[0] == '<') {
      if (skipping) continue;
      if (!inMessage) {
        noteLine(t, kSmlSource, reader.number(), "item line before any message header", line);
        continue;
      }
      char copy[kLineBufSize];
      // Keeps the line for the note below, since parsing alters it.
      ZRWStringCopyN(copy, line, sizeof copy);
      r = ZRSMDMssgParseSmlItem(t, fields.get(), line);
      // Only a negative result, such as a full array, ends the load; a line that breaks the
      // grammar is noted and left out.
      if (r < 0) return r;
      if (r == 0) noteLine(t, kSmlSource, reader.number(), "item line does not follow the grammar", copy);
      continue;
    }
    noteLine(t, kSmlSource, reader.number(), "neither a message header nor an item line", line);
  }
  return reader.failed() ? E_NOENT : 0;
}

int32_t ZRSMDMssgSortItems(MDTable* table) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  // Definitions 0 and 1 keep their places and take no part in the sort.
  const int32_t count = t->citem - 2;
  if (count < 2) return 0;
  std::unique_ptr<int32_t[]> map(new (std::nothrow) int32_t[static_cast<std::size_t>(t->citem)]);
  // Sorting is optional, so a lack of memory is not reported as an error.
  if (map == nullptr) return 0;  // stays unsorted
  const ZRWSortKey keys[] = {
      sortKey(kZRWSortBytes, offsetof(MDItemDef, name), kMDNameSize),
      sortKey(-kZRWSortInt32, offsetof(MDItemDef, form), 4),
      sortKey(-kZRWSortInt32, offsetof(MDItemDef, min), 4),
      sortKey(-kZRWSortInt32, offsetof(MDItemDef, max), 4),
  };
  if (ZRWSortComb(t->items, sizeof(MDItemDef), keys, static_cast<int32_t>(std::size(keys)), 2, count) != 0) return 0;
  map[0] = 0;
  map[1] = 1;
  for (int32_t i = 2; i < t->citem; ++i) {
    // After the sort, index still holds the old position, which gives the mapping. If definition 5
    // moved to place 2, map[5] becomes 2 and index is then set to 2.
    const int32_t old = t->items[i].index;
    if (old >= 0 && old < t->citem) map[old] = i;
    t->items[i].index = i;
  }
  for (int32_t k = 0; k < t->cmitem; ++k) {
    const int32_t mno = t->mitems[k].mno;
    // The message items refer to definitions by number, so each has to follow its definition to
    // the new place.
    if (mno >= 0 && mno < t->citem) t->mitems[k].mno = map[mno];
  }
  return 0;
}
