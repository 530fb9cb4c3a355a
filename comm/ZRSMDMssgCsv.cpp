// The CSV form of a definition file: value cells, list cells and the reader.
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
// CSV file

int32_t ZRSMDMssgParseCsvValues(MDTable* table, const char* row) {
  MDTable* t = tableOrDefault(table);
  if (row == nullptr || t->cmitem >= t->xmitem) return 0;
  const char* p = row;
  for (int32_t skipped = 0; skipped < kCsvCells; ++skipped) {
    while (*p != '\0' && *p != kZRWFieldSep) p += charLen(p);
    if (*p == '\0') return 0;  // no value cells
    ++p;
  }
  MDFields values;
  values.count = ZRWStringSplitFixed(kZRWFieldSep, p, &values.field[0][0], kMDValueSlots, kMDFieldSize);
  MDMssgItem* mi = &t->mitems[t->cmitem];
  if (mi->mno < 0 || mi->mno >= t->citem) return 0;
  return ZRSMDMssgParseValues(t, 1, &values, 0, mi, &t->items[mi->mno]);
}

// Fills the entry at cmitem from a list cell without advancing cmitem, which is left to the
// caller. Returns 1 when filled, 0 when the cell is no valid list, and a negative code when no
// definition could be added.
int32_t ZRSMDMssgParseCsvList(MDTable* table, const char* cell, const char* next) {
  MDTable* t = tableOrDefault(table);
  if (cell == nullptr || t->cmitem >= t->xmitem) return 0;
  if (cell[0] != 'L' || cell[1] != ',') return 0;
  MDMssgItem* mi = &t->mitems[t->cmitem];
  const char* p = cell + 2;
  while (isBlank(*p)) ++p;
  int32_t min = 0;
  int32_t max = 0;
  bool choice = false;
  if (*p == 'N') {
    max = kMDAnyCount;
  } else {
    if (!readRange(p, false, '\0', &min, &max, &choice) || max < min) return 0;
    // A fixed count such as "L,3" needs no definition of its own: the entry refers to item 0 and
    // holds 3 in nop. "L,N" or a real range instead adds a definition named after the next cell.
    if (min == max) {
      mi->mno = 0;
      mi->nop = min;
      return 1;
    }
  }
  const int32_t index = addItemDef(t, makeItemDef(next != nullptr ? next : "", 0, 0, 0, min, max));
  if (index < 0) return index;
  mi->mno = index;
  mi->nop = 0;
  return 1;
}

// Loads the item and message sections in a single pass. Faulty rows are noted and skipped, while a
// full table ends the load with its error code. Items have to be defined before the messages that
// use them, since names are looked up as the rows are read.
int32_t ZRSMDMssgReadCsv(MDTable* table) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  UniqueFile file = openForReading(t->file);
  if (file == nullptr) return E_NOENT;
  LineReader reader(file.get());
  if (!reader.ok()) return E_NOMEM;
  // Loading starts after the file is open and the reader is ready, so a missing file returns with
  // the definitions still in place.
  int32_t r = startLoad(t);
  if (r < 0) return r;

  enum class Section { kNone, kItems, kMessages };
  Section section = Section::kNone;
  char line[kLineBufSize];
  std::unique_ptr<MDFields> cellsOwner(new (std::nothrow) MDFields);
  if (cellsOwner == nullptr) return E_NOMEM;
  MDFields& cells = *cellsOwner;
  int32_t state = 0;
  bool inMessage = false;  // a message has been started and was valid
  for (;;) {
    const int got = reader.next(line);
    if (got == 0) break;
    if (got < 0) {
      noteLine(t, kCsvSource, reader.number(), "longer than 1023 bytes", nullptr);
      continue;
    }
    ZRWStringTrimRight(line);
    ZRWStringTrimLeft(line);
    // The state is carried from line to line for comments that span several. Stripping precedes
    // the split so that commas inside a comment do not create cells.
    state = ZRSMDMssgStripComment(line, nullptr, state);
    ZRWStringTrimRight(line);  // the blanks before a comment
    ZRWStringSplitCSV(kZRWFieldSep, line);
    const int32_t n = csvCells(line, &cells);
    if (n == 0) continue;
    const char* first = cells.field[0];

    if (section == Section::kNone) {
      if (std::strcmp(first, "ITEMDEFINESTART") == 0) section = Section::kItems;
      else if (std::strcmp(first, "MESSAGEDEFINESTART") == 0) section = Section::kMessages;
      continue;
    }

    if (section == Section::kItems) {
      if (std::strcmp(first, "ITEMDEFINEEND") == 0) {
        section = Section::kNone;
        continue;
      }
      const int32_t type = ZRSMDMssgCsvType(cells.field[1], nullptr);
      if (type < 0) {
        noteLine(t, kCsvSource, reader.number(), "item row without a valid type", nullptr);
        continue;
      }
      if (t->citem >= t->xitem) return kZRSErrMDItemsFull;
      int32_t min = 0;
      int32_t max = 0;
      bool choice = false;
      if (!readRange(cells.field[2], false, '\0', &min, &max, &choice) || max < min) {
        noteLine(t, kCsvSource, reader.number(), "item row without a valid count", nullptr);
        continue;
      }
      r = addItemDef(t, typedItemDef(first, type, min, max));
      if (r < 0) return r;
      continue;
    }

    // Message section.
    const bool ends = std::strcmp(first, "MESSAGEDEFINEEND") == 0;
    if (!ends && first[0] != '\0') {
      if (t->cmssg >= t->xmssg) return kZRSErrMDMssgsFull;
      int32_t sf = 0;
      if (!csvStreamFunction(cells.field[2], &sf)) {
        noteLine(t, kCsvSource, reader.number(), "message row without a valid stream and function; its items are skipped",
                 nullptr);
        // Clearing the flag keeps the following item rows from being added to the previous
        // message.
        inMessage = false;
        continue;
      }
      MDMssgDef& m = t->mssgs[t->cmssg];
      m = MDMssgDef{};
      ZRWStringCopyN(m.name, first, sizeof m.name);
      m.at = atFlags(cells.field[1]);
      if ((m.at & (kMDAtHost | kMDAtEquip)) == 0) m.at |= kMDAtHost;
      m.sf = sf;
      m.noi = 0;
      // Items are appended in file order, so a message owns the unbroken range from ino to ino +
      // noi.
      m.ino = t->cmitem;
      ++t->cmssg;
      inMessage = true;
    }
    if (n >= 4 && inMessage) {
      // A row contributes one item, taken from its first filled item cell; which column that is
      // does not affect the result.
      for (int32_t c = kCsvFirstItemCell; c < kCsvCells; ++c) {
        if (t->cmitem >= t->xmitem) return kZRSErrMDMItemsFull;
        const char* cell = cells.field[c];
        if (cell[0] == '\0') continue;
        MDMssgItem* mi = &t->mitems[t->cmitem];
        *mi = MDMssgItem{};
        if (cell[0] == 'L' && cell[1] == ',') {
          r = ZRSMDMssgParseCsvList(t, cell, c + 1 < kCsvCells ? cells.field[c + 1] : "");
          if (r < 0) return r;
          if (r == 0) {
            *mi = MDMssgItem{};
            noteLine(t, kCsvSource, reader.number(), "list cell without a valid count", nullptr);
            break;
          }
        } else {
          const int32_t index = findItemByName(t, cell);
          if (index < 0) {
            mi->mno = 1;  // unknown item: an empty B in its place
          } else {
            // This must be set first, as ZRSMDMssgParseCsvValues finds the definition through it.
            mi->mno = index;
            r = ZRSMDMssgParseCsvValues(t, line);
            if (r < 0) return r;
          }
        }
        // Both counts advance together, and after the entry is complete, so a parse error leaves
        // the entry uncounted.
        ++t->mssgs[t->cmssg - 1].noi;
        ++t->cmitem;
        break;
      }
    }
    if (ends) section = Section::kNone;
  }
  return reader.failed() ? E_NOENT : 0;
}
