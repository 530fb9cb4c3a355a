// Matching received messages against the definitions and reading their items.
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
// Matching received messages

namespace zrs_md {

constexpr const char* kFindSource = "ZRSMDMssgFind";
constexpr const char* kParseSource = "ParseActualMssg";
constexpr const char* kSearchSource = "SearchActualMssg";
constexpr const char* kItemSource = "SearchActualMssgItem";

// Clears what an earlier candidate left on the received items.
void resetReceived(MDTable* t) {
  // Received items occupy one contiguous run of mitems starting at rmsg.ino. The reset is needed
  // because matchItem writes depths and names as it goes, so a candidate that fails halfway has
  // already marked the items it passed.
  const int32_t end = t->rmsg.ino + t->rmsg.noi;
  for (int32_t k = t->rmsg.ino; k < end; ++k) {
    MDMssgItem& mi = t->mitems[k];
    mi.dp = 0;
    if (MDItemDef* d = defOf(t, mi)) d->name[0] = '\0';
  }
}

// Whether a loaded message holds a list of variable count.
bool hasVariableList(const MDTable* t, const MDMssgDef& m) {
  // The sum is formed in 64 bits so that a large ino plus noi cannot wrap, and it is then cut to
  // the loaded items; the start is raised to 0 in the same way.
  const int32_t end = static_cast<int32_t>(std::min<int64_t>(int64_t{m.ino} + m.noi, t->cmitem));
  for (int32_t k = std::max(m.ino, 0); k < end; ++k) {
    const int32_t mno = t->mitems[k].mno;
    // Definition 0 is passed over because it is the shared entry for lists of fixed count, as
    // ZRSMDMssgParseSmlList assigns it.
    if (mno > 0 && mno < t->citem && isVariableList(t->items[mno])) return true;
  }
  return false;
}

// Slot 0 is left out because it holds an item's own value; the slots from 1 on hold the patterns,
// and one counts only with both a pointer and a positive length.
bool hasPatterns(const MDMssgItem& mi) {
  for (int32_t slot = 1; slot < kMDValueSlots; ++slot) {
    if (mi.val[slot] != nullptr && mi.nol[slot] > 0) return true;
  }
  return false;
}

// Whether a received value begins with one of the item's patterns.
bool matchesPattern(const MDMssgItem& candidate, const MDMssgItem& received) {
  for (int32_t slot = 1; slot < kMDValueSlots; ++slot) {
    // The length is in bytes and only that many are compared, so a 3-byte pattern accepts a
    // received value of 3 bytes or more with the same first 3. One fitting slot is enough.
    const int32_t n = candidate.nol[slot];
    if (candidate.val[slot] == nullptr || n <= 0) continue;
    if (received.nol[0] >= n && received.val[0] != nullptr &&
        std::memcmp(received.val[0], candidate.val[slot], static_cast<std::size_t>(n)) == 0) {
      return true;
    }
  }
  return false;
}

// Compares the candidate item at *cp (build area) with the received item at
// *rp; on a match both have stepped past it. 1 match, 0 none, or a failure
// (a re-expansion that does not fit).
int32_t matchItem(MDTable* t, uint32_t mode, int32_t* cp, int32_t* rp, int32_t rEnd, int32_t level) {
  // Bounds the recursion: nesting deeper than kMaxDepth counts as no match, not as a failure, so
  // the search goes on to the next definition.
  if (level > kMaxDepth) return 0;
  // A lambda rather than a stored number, because the re-expansion of a variable list further down
  // may change how many items the build area holds.
  const auto cEnd = [t] { return t->bmsg.ino + t->bmsg.noi; };
  while (*cp < cEnd() && t->mitems[*cp].e != 0) ++*cp;  // left out: matches without consuming
  // Running out on either side is no match. This also means that two empty messages cannot match
  // here, so SearchActualMssg decides that case itself.
  if (*cp >= cEnd() || *rp >= rEnd) return 0;
  const int32_t c = *cp;
  const int32_t r = *rp;
  MDItemDef* cd = defOf(t, t->mitems[c]);
  MDItemDef* rd = defOf(t, t->mitems[r]);
  if (cd == nullptr || rd == nullptr) return 0;
  // The depth is copied before the comparison is decided. It is what ZRSMDMssgItemText later uses
  // for its indentation, and resetReceived removes it if this candidate fails.
  t->mitems[r].dp = t->mitems[c].dp;
  const int32_t received = t->mitems[r].nop;
  const bool list = isList(*cd);
  int32_t low = cd->min;
  int32_t high = cd->max;
  // A list of fixed count keeps its count on the item, not in the shared definition, so both
  // limits come from nop: with nop 3 only a received count of 3 passes. Other items use the
  // definition's limits, so min 1 and max 4 accept 1 to 4 elements.
  if (list && !isVariableList(*cd)) low = high = t->mitems[c].nop;
  if (traceOn(t)) {  // checked here first: this runs for every item of every candidate
    mdTrace(t, kItemSource, "MDSearchActItem 2.0 mssg=%-14s item=%-8s form=%03o,%03o nno=%d nop=%d non=%d nox=%d",
            t->bmsg.name, cd->name, cd->form & kFormCode, rd->form & kFormCode, r - t->rmsg.ino, t->mitems[c].nop,
            received, c - t->bmsg.ino);
  }
  if (received < low || received > high || (cd->form & kFormCode) != (rd->form & kFormCode)) return 0;

  if (list) {
    if (isVariableList(*cd)) {
      // Without kMDVariableLists a variable list rejects the candidate. The first search therefore
      // prefers definitions of fixed shape, and the second one gets here.
      if ((mode & kMDVariableLists) == 0) return 0;
      // Pins the list to the count that was received and has its elements expanded again for that
      // count, so that the loop below finds one candidate element for each received one.
      cd->min = cd->max = received;
      const int32_t e = reexpandAt(t, c, received);
      if (e < 0) return e;
    }
    // Steps past the list item itself, then matches its elements. Each recursive call consumes a
    // whole subtree: for a list of 2 whose first element is a list of 1, both positions advance by
    // 1, then 2, then 1, which is 4 items in all.
    ++*cp;
    ++*rp;
    for (int32_t k = 0; k < received; ++k) {
      const int32_t m = matchItem(t, mode, cp, rp, rEnd, level + 1);
      // A mismatch or failure leaves both positions partly advanced, so a caller must not go on
      // from them after a result of 0 or less.
      if (m <= 0) return m;
    }
  } else {
    const MDMssgItem& candidate = t->mitems[c];
    // An item without patterns accepts every value of the right form and count. With patterns, a
    // kSecsFormatText2 item never matches, and other forms need one fitting prefix. File items
    // skip the pattern test.
    if (!isFileItem(*cd) && hasPatterns(candidate)) {
      if ((cd->form & kFormCode) == kSecsFormatText2) return 0;
      if (!matchesPattern(candidate, t->mitems[r])) return 0;
    }
    ++*cp;
    ++*rp;
  }
  // The definition is looked up again because the re-expansion may have rewritten the build area
  // since cd was taken. The received item then takes over its name, which is how
  // ZRSMDMssgGetItemEx can find received values by name.
  cd = defOf(t, t->mitems[c]);
  if (cd != nullptr && cd->name[0] != '\0') std::memcpy(rd->name, cd->name, sizeof rd->name);
  return 1;
}

// Ends the parse of a find's decoding cursor, however the decoding ends.
struct ParseCloser {
  void operator()(MssgCursor* mc) const { ZRSMssgParseClose(mc, 0, nullptr); }
};

// Steps of find and identify after the tag check; index receives the
// matched definition. Returns find's result (the sf with 0x8000 for W).
int32_t findImpl(MDTable* t, uint32_t mode, const void* body, int32_t length, int32_t sf, char* name, int32_t kind,
                 int32_t* index) {
  *index = -1;
  // Tested before acquire, so a table without definitions returns with nothing to release.
  if (t->cmssg <= 0) return E_NOENT;
  int32_t r = acquire(t, mode, kind);
  if (r < 0) return r;
  // From here on the operation is held. Each exit with a result of 0 or less releases it; a
  // positive result keeps it, so the parsed items stay readable until the matching end call.
  clearWork(t);
  r = ParseActualMssg(t, body, length, sf);
  if (r < 0) {
    release(t, mode, kind);
    return r;
  }
  mdTrace(t, kFindSource, "MDMssgFind      3.0 sfc =0x%04x len =%d", static_cast<unsigned>(sf), length);
  // The first search has the variable-list bit removed, so a definition of fixed shape wins over a
  // variable one even if it stands later in the table.
  r = SearchActualMssg(t, mode & ~kMDVariableLists, name, sf, index);
  mdTrace(t, kFindSource, "MDMssgFind      3.1 sfc =0x%04x rtn =%d", static_cast<unsigned>(sf), r);
  if (r > 0) {
    mdTrace(t, kFindSource, "MDMssgFind      3.2 ment=%d mname=%s", t->ment, t->rmsg.name);
  } else if (r == E_NOENT) {
    // Only E_NOENT leads to the second search. Another failure, such as an expansion that does not
    // fit, is returned as it is.
    r = SearchActualMssg(t, mode | kMDVariableLists, name, sf, index);
    mdTrace(t, kFindSource, "MDMssgFind      3.3 ment=%d mname=%s", t->ment, t->rmsg.name);
  }
  if (r <= 0) release(t, mode, kind);
  return r;
}

int32_t endImpl(MDTable* t, uint32_t flags, int32_t kind) {
  if (ZRSMDMssgCheckTag(t) != 0) return 0;
  // An end call that does not own the operation changes nothing and still returns 0, so a surplus
  // end call cannot clear work that is held by somebody else.
  if (!ownsOperation(t, flags, kind)) return 0;
  // The work is cleared while the operation is still held; after release another find could
  // already be using the same areas.
  clearWork(t);
  release(t, flags, kind);
  return 0;
}

}  // namespace zrs_md

int32_t ParseActualMssg(MDTable* table, const void* body, int32_t length, int32_t sf) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  mdTrace(t, kParseSource, "MDParseActual   0.0 len =%d sf=0x%04x", length, static_cast<unsigned>(sf));
  // Starts the received message directly behind the loaded definitions in the same arrays: with
  // citem 40 and cmitem 120, the first received item uses items[40] and mitems[120]. Resetting
  // aitem, amitem and apool to the loaded counts drops the previous message and leaves the
  // definitions alone.
  t->rmsg = MDMssgDef{};
  t->rmsg.sf = sf;
  t->rmsg.ino = t->cmitem;
  t->aitem = t->citem;
  t->amitem = t->cmitem;
  t->apool = t->cpool;
  // A null body is accepted with length 0, which is a message without items. The test comes after
  // the reset, so rmsg is empty when it fails.
  if (length < 0 || (body == nullptr && length > 0)) return E_INVAL;

  CodecWork work;
  // The deleter only closes the parse and does not free the cursor, whose storage comes from work.
  // Since work is declared first, it is destroyed last and the cursor is still there when it is
  // closed.
  std::unique_ptr<MssgCursor, ParseCloser> mc(work.cursor());
  if (mc == nullptr) return E_NOMEM;
  int32_t r = ZRSMssgParseOpen(mc.get(), kMssgSizeGiven, body, length, int32_t{0}, nullptr, nullptr);
  for (; r == 0;) {
    // Both arrays must have a free entry before the codec writes a value, since each received item
    // takes one entry in each.
    if (t->aitem >= t->xitem) return kZRSErrMDItemsFull;
    if (t->amitem >= t->xmitem) return kZRSErrMDMItemsFull;
    // The value goes straight into the pool: the room given is the pool's
    // rest, no more than the item's length field says (the codec itself
    // checks that field against the body).
    int32_t room = std::min(t->xpool - t->apool, length - mc->mpp);
    if (mc->mpp < length) {
      const auto* p = static_cast<const uint8_t*>(body) + mc->mpp;
      // The low two bits of a SECS-II item header give the number of length bytes, which follow
      // with the highest byte first. For 0x42 0x01 0x2C that is 2 bytes and a length of (1 << 8) |
      // 0x2C = 300.
      const int32_t lengthBytes = p[0] & 3;
      // The length bytes are read only if they lie wholly inside the body; otherwise room keeps
      // its wider limit and the codec judges the item.
      if (lengthBytes > 0 && mc->mpp + 1 + lengthBytes <= length) {
        int32_t itemLength = 0;
        for (int32_t i = 1; i <= lengthBytes; ++i) itemLength = (itemLength << 8) | p[i];
        room = std::min(room, itemLength);
      }
    }
    uint8_t* at = t->pool + t->apool;
    uint32_t form = 0;
    int32_t size = 0;
    int32_t count = 0;
    r = ZRSMssgGetItem(mc.get(), 0, body, &form, &size, &count, at, std::max(room, 0));
    // E_NODATA is the normal end of the message and becomes 0, whereas E_NOSPC means that the
    // value did not fit the pool's rest.
    if (r == E_NODATA) {
      r = 0;
      break;
    }
    if (r == E_NOSPC) r = kZRSErrMDPoolFull;
    if (r < 0) break;
    // A list stores no value bytes, because its count is a number of elements that follow as items
    // of their own. Three 2-byte values take 6 bytes.
    const int32_t bytes = (form & kFormCode) == kSecsFormatList ? 0 : count * size;
    // Each received item gets a definition of its own, never a shared one, so matchItem can write
    // a name into it without renaming another item. Both limits equal the received count.
    MDItemDef& def = t->items[t->aitem];
    def = MDItemDef{};
    def.index = t->aitem;
    def.form = form;
    def.sz = size;
    def.min = def.max = count;
    MDMssgItem& mi = t->mitems[t->amitem];
    mi = MDMssgItem{};
    mi.mno = t->aitem;
    mi.nop = count;
    mi.nol[0] = bytes;
    // The value is not copied again: val[0] points at the pool bytes the codec has just filled,
    // and they stay valid until a later parse resets apool.
    mi.val[0] = at;
    t->apool += bytes;
    ++t->aitem;
    ++t->amitem;
    ++t->rmsg.noi;
  }
  mdTrace(t, kParseSource, "MDParseActual   2.0 len =%d", length);
  mdTrace(t, kParseSource, "MDParseActual   9.9 rtn =%d", r);
  return r;
}

// Runs one comparison from positions the caller supplies. It relies on ParseActualMssg having
// filled rmsg and on a candidate having been expanded into bmsg; the unnamed parameters have no
// effect.
int32_t SearchActualMssgItem(MDTable* table, uint32_t mode, int32_t, int32_t, int32_t receivedEnd, int32_t* candidate,
                             int32_t* received, int32_t) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  if (candidate == nullptr || received == nullptr) return E_INVAL;
  // The caller's end can shorten the received range but cannot extend it past the parsed message.
  const int32_t end = std::min(receivedEnd, t->rmsg.ino + t->rmsg.noi);
  mdTrace(t, kItemSource, "MDSearchActItem 0.0 mode=0x%04x ment=%d nox=%d,%d no=%d,%d rno=%d", mode, t->ment,
          t->bmsg.ino + t->bmsg.noi, end, *candidate, *received, t->rmsg.noi);
  const int32_t r = matchItem(t, mode, candidate, received, end, 0);
  mdTrace(t, kItemSource, "MDSearchActItem 9.9 rtn =%6d pos=%d ment=%d nox=%d,%d no=%d,%d rno=%d", r, *candidate,
          t->ment, t->bmsg.ino + t->bmsg.noi, end, *candidate, *received, t->rmsg.noi);
  return r;
}

// Tries the definitions in table order and stops at the first match. Each one is expanded into the
// build area behind the received items and compared there, so bmsg is overwritten for every
// candidate tried.
int32_t SearchActualMssg(MDTable* table, uint32_t mode, char* name, int32_t sf, int32_t* index) {
  MDTable* t = tableOrDefault(table);
  if (index != nullptr) *index = -1;
  if (name != nullptr) name[0] = '\0';
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  mdTrace(t, kSearchSource, "MDSearchActual  0.0 mode=0x%04x sf=0x%04x", mode, static_cast<unsigned>(sf));
  // Direction 0 makes one pass without regard to sides. Otherwise the first pass takes definitions
  // meant for a single side and the second those meant for both, so the more specific ones win.
  const uint32_t md = (mode & kMDDirectionMask) >> kMDDirectionShift;
  const uint32_t thisSide = (t->secsmode & kSecsEquipment) != 0 ? kMDAtEquip : kMDAtHost;
  const uint32_t peer = thisSide == kMDAtHost ? kMDAtEquip : kMDAtHost;
  mdTrace(t, kSearchSource, "MDSearchActual  1.4 md  =0x%04x nr=%d he=%d", md, t->rmsg.noi, static_cast<int>(thisSide));
  const int passes = md != 0 ? 2 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    for (int32_t i = 0; i < t->cmssg; ++i) {
      const MDMssgDef& m = t->mssgs[i];
      // An sf of 0 switches this filter off and lets the items alone decide.
      if (sf != 0 && m.sf != sf) continue;
      const uint32_t he = m.at & (kMDAtHost | kMDAtEquip);
      if (md != 0) {
        const bool single = he == kMDAtHost || he == kMDAtEquip;
        if (pass == 0) {
          if (!single) continue;
          // Direction 2 keeps only this side's definitions and 3 only the peer's; another nonzero
          // value accepts either side in this pass.
          if (md == 2 && he != thisSide) continue;
          if (md == 3 && he != peer) continue;
        } else if (he != (kMDAtHost | kMDAtEquip)) {
          continue;
        }
      }
      // Bit 0x8000 changes nothing for a definition without a list of
      // variable count: the search without it has tried that one already.
      if ((mode & kMDVariableLists) != 0 && !hasVariableList(t, m)) continue;
      resetReceived(t);
      int32_t r = expandNew(t, kMDExpandBehindReceived, i);
      if (r < 0) return r;
      bool matched = false;
      // An empty message matches only an empty definition.
      if (t->bmsg.noi == 0 || t->rmsg.noi == 0) {
        matched = t->bmsg.noi == 0 && t->rmsg.noi == 0;
      } else {
        // Both positions start afresh for every candidate, since a failed comparison leaves them
        // somewhere in the middle.
        int32_t cp = t->bmsg.ino;
        int32_t rp = t->rmsg.ino;
        r = matchItem(t, mode, &cp, &rp, t->rmsg.ino + t->rmsg.noi, 0);
        // A failure ends the whole search, because the result would otherwise look like a plain
        // mismatch.
        if (r < 0) return r;
        matched = r > 0;
      }
      if (traceOn(t)) {
        mdTrace(t, kSearchSource, "MDSearchActual  6.0 n=%d i=%d ino=%d jno=%d inox=%d jnox=%d noi=%d,%d", pass, i,
                t->bmsg.ino, t->rmsg.ino, t->bmsg.ino + t->bmsg.noi, t->rmsg.ino + t->rmsg.noi, t->bmsg.noi,
                t->rmsg.noi);
      }
      if (!matched) continue;
      // The received message takes the definition's name, sf and flags. The caller's name buffer
      // must have room for kMDNameSize bytes.
      ZRWStringCopyN(t->rmsg.name, m.name, sizeof t->rmsg.name);
      if (name != nullptr) ZRWStringCopyN(name, m.name, kMDNameSize);
      t->rmsg.sf = m.sf;
      t->rmsg.at = m.at;
      if (index != nullptr) *index = i;
      mdTrace(t, kSearchSource, "MDSearchActual  6.5 ent =%d mssg=%s sf=0x%04x at=0x%04x", i, m.name,
              static_cast<unsigned>(m.sf), m.at);
      // Bit 0x8000 reports that the definition expects a reply: sf 0x0101 with kMDAtWait gives
      // 0x8101.
      const int32_t result = m.sf | ((m.at & kMDAtWait) != 0 ? 0x8000 : 0);
      mdTrace(t, kSearchSource, "MDSearchActual  9.9 rtn =%d ent=%d mname=%s", result, i, m.name);
      return result;
    }
  }
  mdTrace(t, kSearchSource, "MDSearchActual  9.9 rtn =%d ent=%d mname=%s", E_NOENT, -1, "");
  return E_NOENT;
}

int32_t ZRSMDMssgFind(MDTable* table, uint32_t mode, const void* body, int32_t length, int32_t sf, char* name) {
  MDTable* t = tableOrDefault(table);
  RunningMark mark(t->fdtrc);
  // Drops the wait bit, because the search compares sf with the definitions' values for equality:
  // 0x8101 is looked up as 0x0101.
  sf &= 0x7FFF;
  mdTrace(t, kFindSource, "MDMssgFind      0.0 mode=0x%04x len =%d sf=0x%04x", mode, length, static_cast<unsigned>(sf));
  if (name != nullptr) name[0] = '\0';
  int32_t r = E_BADF;
  if (ZRSMDMssgCheckTag(t) == 0) {
    int32_t index = -1;
    r = findImpl(t, mode, body, length, sf, name, kMDLockFind, &index);
  }
  const int32_t normal = ZRSCommNormError(r);
  mdTrace(t, kFindSource, "MDMssgFind      9.9 rtn =%d rtz=%d", r, normal);
  return normal;
}

int32_t ZRSMDMssgFindEnd(MDTable* table, uint32_t flags, void*) {
  return endImpl(tableOrDefault(table), flags, kMDLockFind);
}

// Works like ZRSMDMssgFind but returns the definition's index, where 0 is a valid answer for the
// first one. It holds the operation under its own kind, so it has to be ended with
// ZRSMDMssgIdentifyEnd.
int32_t ZRSMDMssgIdentify(MDTable* table, uint32_t mode, const void* body, int32_t length, int32_t sf, char* name) {
  MDTable* t = tableOrDefault(table);
  if (name != nullptr) name[0] = '\0';
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  int32_t index = -1;
  const int32_t r = findImpl(t, mode, body, length, sf & 0x7FFF, name, kMDLockIdentify, &index);
  return ZRSCommNormError(r > 0 ? index : r);
}

int32_t ZRSMDMssgIdentifyEnd(MDTable* table, uint32_t flags) {
  return endImpl(tableOrDefault(table), flags, kMDLockIdentify);
}

// Converts text in place, where length is the part in use and size the room. In mode 1 the field
// keeps at least its old width; in the other modes the text is trimmed and terminated.
int32_t ZRSMDMssgConvCharSet(int32_t mode, uint32_t code, uint32_t charset, int32_t length, char* text, int32_t size) {
  if (text == nullptr || size <= 0) return 0;
  length = std::clamp(length, 0, size);
  const uint32_t local = ZRSMssgLocalCharset();
  const bool converted = ZRSMssgCharsetConverted(charset);
  // Other forms, a charset that is not converted and text already in the local charset come back
  // untouched with their clamped length.
  if ((code & kFormCode) != kSecsFormatText2 || !converted || charset == local) return length;
  std::unique_ptr<char[]> source(new (std::nothrow) char[static_cast<std::size_t>(length) + 1]);
  std::unique_ptr<char[]> result(new (std::nothrow) char[static_cast<std::size_t>(size) + 4]);
  if (source == nullptr || result == nullptr) return length;
  std::memcpy(source.get(), text, static_cast<std::size_t>(length));
  source[static_cast<std::size_t>(length)] = '\0';
  const int32_t r = ZRSMssgConvertCharset(charset, local, source.get(), result.get(), size + 4);
  if (r == E_INVAL) return length;  // left as it is
  // Trailing blanks and tabs are dropped before the result is placed, so padding does not use up
  // room.
  auto n = static_cast<int32_t>(std::strlen(result.get()));
  while (n > 0 && (result[static_cast<std::size_t>(n) - 1] == ' ' || result[static_cast<std::size_t>(n) - 1] == '\t')) --n;
  std::memset(text, 0, static_cast<std::size_t>(size));
  if (mode == 1) {
    const int32_t placed = std::min(n, size);
    // With length 10, size 20 and a converted text of 6 bytes, mode 1 writes 6 bytes and 4 blanks
    // and returns 10. It may fill all of size, so the caller has to add its own terminator.
    std::memset(text, ' ', static_cast<std::size_t>(std::min(length, size)));
    std::memcpy(text, result.get(), static_cast<std::size_t>(placed));
    return std::max(placed, std::min(length, size));
  }
  // One byte stays free, and the memset above has already made it the terminator.
  const int32_t placed = std::min(n, size - 1);
  std::memcpy(text, result.get(), static_cast<std::size_t>(placed));
  return placed;
}

int32_t ZRSMDMssgGetItemEx(MDTable* table, uint32_t flags, void*, const char* name, int32_t count, void* value,
                           int32_t valueSize, uint32_t* form, int32_t* elementSize) {
  MDTable* t = tableOrDefault(table);
  if (form != nullptr) *form = 0;
  if (elementSize != nullptr) *elementSize = 0;
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  if (t->cmssg <= 0) return E_NOENT;
  const int32_t pos = ZRSMDMssgFindItem(t, name, kMDWhereReceived, nullptr);
  if (pos < 0) return E_NOENT;
  const MDMssgItem& mi = t->mitems[pos];
  const MDItemDef* def = defOf(t, mi);
  if (def == nullptr) return E_NOENT;
  // Form and element size are set before the room is checked, so a caller can pass a null value to
  // learn them and still gets them along with E_NOSPC.
  if (form != nullptr) *form = def->form & ~0xFF00u;
  if (elementSize != nullptr) *elementSize = def->sz;
  if (value == nullptr) valueSize = 0;
  auto* out = static_cast<uint8_t*>(value);
  if (isList(*def)) {
    // A list has no value of its own; its element count is delivered as one 32-bit integer.
    if (valueSize < static_cast<int32_t>(sizeof(int32_t))) return E_NOSPC;
    std::memcpy(out, &mi.nop, sizeof(int32_t));
    return 1;
  }
  const uint32_t code = def->form & kFormCode;
  const bool text = isTextForm(code);
  if (def->sz <= 0) return E_INVAL;
  // A count of 0 or less asks for all elements.
  int32_t n = count <= 0 ? mi.nop : std::min(count, mi.nop);
  if (mi.val[0] == nullptr) n = 0;
  // Text gives up one byte for the terminator, so 8 bytes hold 7 characters; 10 bytes hold two
  // 4-byte numbers. A longer value is cut to what fits, and the returned count shows how much was
  // copied.
  const int32_t fits = text ? valueSize - 1 : valueSize / def->sz;
  if (fits < 0 || (n > 0 && fits == 0)) return E_NOSPC;
  n = std::min(n, fits);
  if (n > 0) std::memcpy(out, mi.val[0], static_cast<std::size_t>(n) * static_cast<std::size_t>(def->sz));
  if (text) {
    out[n] = 0;
    if ((flags & kMDGetConvert) != 0 && code == kSecsFormatText2) {
      // The charset is in the upper 16 bits of the form. Passing valueSize - 1 keeps a byte back
      // for the terminator set on the next line.
      n = ZRSMDMssgConvCharSet(1, code, def->form >> 16, n, reinterpret_cast<char*>(out), valueSize - 1);
      out[std::min(n, valueSize - 1)] = 0;
    }
  }
  return n;
}

int32_t ZRSMDMssgGetItem(MDTable* table, uint32_t flags, void* buffer, const char* name, int32_t count, void* value,
                         int32_t valueSize) {
  return ZRSMDMssgGetItemEx(table, flags, buffer, name, count, value, valueSize, nullptr, nullptr);
}

int32_t ZRSMDMssgItemText(MDTable* table, uint32_t flags, void*, uint32_t* form, int32_t* count, char* line,
                          int32_t lineSize) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  if (line == nullptr || lineSize <= 0) return E_NOSPC;
  line[0] = '\0';
  while (t->pip < t->rmsg.noi && t->mitems[t->rmsg.ino + t->pip].e != 0) ++t->pip;
  // The position pip moves on by one item per call and is shared with ZRSMDMssgNextItemDef, so a
  // caller that mixes the two sees each item from only one of them.
  if (t->pip >= t->rmsg.noi) return ZRSCommNormError(kNoMoreItems);
  const MDMssgItem& mi = t->mitems[t->rmsg.ino + t->pip];
  ++t->pip;
  const MDItemDef* def = defOf(t, mi);
  if (def == nullptr) return E_INVAL;
  // The notation is taken from bits 4 to 6 of the control block's trace type, or is 2 without a
  // control block.
  const int notation = t->acb != nullptr ? static_cast<int>((t->acb->trcttype >> 4) & 7) : 2;
  const int32_t depth = std::max(mi.dp, 0);
  // Two blanks per level, so depth 3 gives 6, but never so many that the terminator falls outside
  // the line.
  const int32_t blanks = std::min(2 * depth, lineSize - 1);
  std::memset(line, ' ', static_cast<std::size_t>(blanks));
  line[blanks] = '\0';
  int32_t len = ZRSMssgItemHeadText(def, flags, notation, mi.nop, line, lineSize);
  if (!isList(*def)) {
    len = ZRSMssgItemValueText(def, flags, notation, mi.nop, line, lineSize, len, mi.val[0], nullptr);
    if ((def->form & kFormCode) == kSecsFormatText2) {
      ZRSMDMssgConvCharSet(0, def->form, def->form >> 16, len, line, lineSize);
    }
  }
  if (form != nullptr) *form = def->form;
  if (count != nullptr) *count = mi.nop;
  // The result is the nesting depth, not the length of the text; it is 0 for items that no
  // definition has matched.
  return depth;
}

int32_t ZRSMDMssgNextItemDef(MDTable* table, uint32_t, int32_t, int32_t, MDItemDef* def) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  if (t->pip >= t->rmsg.noi) return kNoMoreItems;
  // Items that are left out are not skipped here, unlike in ZRSMDMssgItemText. The caller gets a
  // copy of the definition, and the result is its index.
  const MDMssgItem& mi = t->mitems[t->rmsg.ino + t->pip];
  ++t->pip;
  const MDItemDef* d = defOf(t, mi);
  if (d == nullptr) return E_INVAL;
  if (def != nullptr) *def = *d;
  return mi.mno;
}
