// The automatic reply and the codec hooks of the definition tables.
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
#include <new>

using namespace zrs_md;

// ---------------------------------------------------------------------------
// Automatic reply

namespace {

constexpr const char* kRecvSource = "SearchRecvMssg";
constexpr const char* kAutoResSource = "ZRSMDMssgAutoRes";

// The S9 body B[10]: the received header, in the wire order of the line
// unless the caller keeps host order.
int32_t s9Body(const MDTable* t, uint32_t mode, const SecsHeader* header, void* buffer, int32_t bufferSize) {
  uint8_t bytes[sizeof(SecsHeader)];
  std::memcpy(bytes, header, sizeof bytes);
  // The bytes are a local copy, so reordering them for the wire leaves the caller's header as it
  // was.
  if ((mode & kMDAutoResHostOrder) == 0) {
    ZRSMssgHSMSHeaderOrder(bytes);
    if ((t->secsmode & kSecsHsms) == 0) std::swap(bytes[4], bytes[5]);  // SECS-I: the block-number word too
  }
  CodecWork work;
  MssgCursor* mc = work.cursor();
  if (mc == nullptr) return E_NOMEM;
  int32_t r = ZRSMssgBuildOpen(mc, kMssgSizeGiven, buffer, bufferSize, int32_t{0});
  if (r == 0) r = ZRSMssgAddItem(mc, 0, buffer, ZRSMssgForm(kSecsFormatBinary), sizeof bytes, bytes);
  if (r == 0) r = ZRSMssgBuildClose(mc, 0, buffer);
  return r;
}

// The body failed to decode: the peer gets S9F7 like any illegal data.
bool isDecodeFailure(int32_t r) { return r == E_2BIG || r == E_INVAL || r == E_ILSEQ; }

void copyName(char* out, const char* name) {
  if (out != nullptr) ZRWStringCopyN(out, name, kMDNameSize);
}

int32_t strippedComment(char* line, char* rest, int32_t state) { return ZRSMDMssgStripComment(line, rest, state); }

// The forwarder through which the public comment cutter reaches the loader's.
constexpr auto ZRSMDMssgStripCommentFwd = strippedComment;

}  // namespace

// Returns the index of the matching definition. When none matches, the result grades the mismatch:
// -3 if the stream is unknown for the peer's direction, -5 if the stream is known but not the
// function, and -7 if stream and function are defined but the body fits no such definition. Other
// errors from findImpl come back unchanged.
int32_t SearchRecvMssg(MDTable* table, uint32_t mode, const void* body, int32_t length, char* name, int32_t sf) {
  MDTable* t = tableOrDefault(table);
  if (name != nullptr) name[0] = '\0';
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  mdTrace(t, kRecvSource, "MDSearchRecv    1.0 len =%d sf=0x%04x", length, static_cast<unsigned>(sf));
  int32_t index = -1;
  int32_t r = E_NOENT;
  {
    RunningMark mark(t->fdtrc);
    // Masking with 0x7FFF drops the W bit, so 0x8101 and 0x0101 both search for S1F1.
    r = findImpl(t, mode, body, length, sf & 0x7FFF, name, kMDLockFind, &index);
  }
  // The received area goes before the reply is built.
  ZRSMDMssgFindEnd(t, mode & kMDCallerLock, nullptr);
  if (r > 0) {
    mdTrace(t, kRecvSource, "MDSearchRecv    1.2 rtn =%d mname=%s", index, name != nullptr ? name : "");
    return index;
  }
  mdTrace(t, kRecvSource, "MDSearchRecv    2.4 rtn =%d", r);
  if (r != E_NOENT) return r;

  // A received message was sent by the other side, so an equipment table looks among the host's
  // definitions and a host table among the equipment's.
  const uint32_t peer = (t->secsmode & kSecsEquipment) != 0 ? kMDAtHost : kMDAtEquip;
  int32_t result = -3;
  // Pass 0 looks at definitions marked for the peer alone, pass 1 at those marked for both sides.
  // The order decides just which index is traced, since the result is the same whichever pass
  // finds the match.
  for (int pass = 0; pass < 2; ++pass) {
    for (int32_t i = 0; i < t->cmssg; ++i) {
      const MDMssgDef& m = t->mssgs[i];
      const uint32_t he = m.at & (kMDAtHost | kMDAtEquip);
      if (pass == 0 ? he != peer : he != (kMDAtHost | kMDAtEquip)) continue;
      if ((m.sf >> 8) != ((sf & 0x7FFF) >> 8)) continue;
      // The stream exists, so -5 stands from here on unless an exact function match turns it into
      // -7.
      result = -5;
      if (m.sf == (sf & 0x7FFF)) {
        mdTrace(t, kRecvSource, "MDSearchRecv    3.9 rtn =%d ok=%d", -7, i);
        return -7;
      }
    }
  }
  mdTrace(t, kRecvSource, "MDSearchRecv    3.9 rtn =%d ok=%d", result, -1);
  return result;
}

// Finds the secondary that answers a primary and returns its index. The meaning of start depends
// on mode: with kMDUnknownReply it is the received stream and function, otherwise the index of the
// received definition. In both cases the wanted value is one higher, so S1F1 (0x0101) leads to
// S1F2 (0x0102).
int32_t ZRSMDMssgFindReply(MDTable* table, uint32_t mode, int32_t start, char* name) {
  MDTable* t = tableOrDefault(table);
  if (name != nullptr) name[0] = '\0';
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  if (t->cmssg <= 0) return E_NOENT;
  const bool unknown = (mode & kMDUnknownReply) != 0;
  int32_t wanted = 0;
  int32_t begin = 0;
  if (unknown) {
    wanted = (start & 0x7FFF) + 1;
  } else {
    if (start < 0 || start >= t->cmssg) return E_NOENT;
    wanted = t->mssgs[start].sf + 1;
    begin = start;
  }
  const uint32_t thisSide = (t->secsmode & kSecsEquipment) != 0 ? kMDAtEquip : kMDAtHost;
  const bool anyDirection = (mode & kMDDirectionMask) == 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (int32_t k = 0; k < t->cmssg; ++k) {
      // The search starts at the received definition and wraps round, so where several replies
      // qualify the nearest one after it wins. With 5 definitions and begin 3 the order is 3, 4,
      // 0, 1, 2.
      const int32_t i = (begin + k) % t->cmssg;
      const MDMssgDef& m = t->mssgs[i];
      // A primary that matched no definition may be answered just by a reply marked kMDAtDefault.
      if (m.sf != wanted || (unknown && (m.at & kMDAtDefault) == 0)) continue;
      const uint32_t he = m.at & (kMDAtHost | kMDAtEquip);
      // Pass 0 takes replies this side may send, whether marked for it alone or for both. If mode
      // carries no direction bits, pass 1 also accepts the remaining ones.
      const bool takes = pass == 0 ? (he & thisSide) != 0 : anyDirection || he == (kMDAtHost | kMDAtEquip);
      if (!takes) continue;
      copyName(name, m.name);
      return i;
    }
  }
  return E_NOENT;
}

// Identifies the received primary, chooses a reply and encodes it into the same buffer that held
// the received body. The body must therefore be fully searched before the reply is built. A bad
// table or an empty one returns before the output arguments are touched; later returns have
// cleared them first.
int32_t ZRSMDMssgAutoRes(MDTable* table, uint32_t mode, const SecsHeader* header, void* buffer, int32_t length,
                         int32_t bufferSize, char* receivedName, char* replyName, int32_t* replySf) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return ZRSCommNormError(E_BADF);
  RunningMark mark(t->artrc);
  mdTrace(t, kAutoResSource, "MDMssgAutoRes   0.0 mode=0x%04x rlen=%d sf=0x%02x%02x", mode, length,
          header != nullptr ? header->stream : 0u, header != nullptr ? header->function : 0u);
  if (t->cmssg <= 0) return E_NOENT;
  copyName(receivedName, "");
  copyName(replyName, "");
  if (replySf != nullptr) *replySf = 0;
  if (header == nullptr) return E_INVAL;
  // Without the W bit the sender expects no reply, and an even function is itself a reply, so
  // neither case is answered.
  if ((header->stream & kWBit) == 0) return kMDErrNoWait;
  if ((header->function & 1) == 0) return kMDErrNotPrimary;

  // Direction bits restrict both searches by side; leaving them out lets ZRSMDMssgFindReply accept
  // a reply of either direction.
  const uint32_t searchMode = (mode & kMDCallerLock) | ((mode & kMDAutoResAnyDirection) != 0 ? 0 : kMDDirectionMask);
  const int32_t stream = header->stream & 0x7F;
  const int32_t sf = (stream << 8) | header->function;
  char sname[kMDNameSize] = "";
  char rname[kMDNameSize] = "";
  int32_t rsf = 0;
  int32_t result = 0;
  int32_t found = SearchRecvMssg(t, searchMode, buffer, length, sname, sf);
  if (isDecodeFailure(found)) found = -7;
  int32_t reply = E_NOENT;
  bool known = false;
  if (found >= 0) {
    known = true;
    reply = ZRSMDMssgFindReply(t, searchMode, found, rname);
  } else if (found == -3 || found == -5 || found == -7) {
    // No definition supplies a name here, so one is made from the numbers, such as S1F3.
    std::snprintf(sname, sizeof sname, "S%dF%d", static_cast<int>(stream), static_cast<int>(header->function));
    reply = ZRSMDMssgFindReply(t, searchMode | kMDUnknownReply, sf, rname);
  } else {
    result = found;
  }
  if (found >= 0 || found == -3 || found == -5 || found == -7) {
    if (reply >= 0) {
      // The reply is built from the very definition chosen, even where
      // several share its name.
      rsf = t->mssgs[reply].sf;
      result = createAt(t, mode & kMDCallerLock, bufferSize, reply, nullptr);
      if (result == 0) result = ZRSMDMssgBuild(t, mode & kMDCallerLock, buffer);
    } else if (known) {
      // The primary is defined but has no reply definition, so just the abort function is
      // reported: 0x0103 gives 0x0100. The result is 0 and nothing is encoded into the buffer.
      rsf = sf & 0xFF00;  // SxF0
      result = 0;
    } else {
      // The codes of SearchRecvMssg are chosen to fit this subtraction: -3 gives 0x903 (S9F3), -5
      // gives 0x905 (S9F5) and -7 gives 0x907 (S9F7). Changing them there changes the error
      // message sent.
      rsf = 0x900 - found;
      result = s9Body(t, mode, header, buffer, bufferSize);
    }
  }
  // Names and function are handed out even if building failed, so the caller can tell which reply
  // was attempted.
  copyName(receivedName, sname);
  copyName(replyName, rname);
  if (replySf != nullptr) *replySf = rsf;
  result = ZRSCommNormError(result);
  mdTrace(t, kAutoResSource, "MDMssgAutoRes   9.9 rtn =%d sf=0x%04x rname=%s sname=%s", result,
          static_cast<unsigned>(rsf), rname, sname);
  return result;
}

int32_t ZRSMDMssgSetAutoResTrace(int32_t on) {
  // Relaxed order is enough for a plain switch, as no other data is published through it.
  g_autoResTrace.store(on != 0 ? 1 : 0, std::memory_order_relaxed);
  return 0;
}

int32_t ZRSMDMssgSetMssgFindTrace(int32_t on) {
  g_findTrace.store(on != 0 ? 1 : 0, std::memory_order_relaxed);
  return 0;
}

int32_t ZRSMDMssgCutComment(char* line, char* rest, int32_t state) {
  return ZRSMDMssgStripCommentFwd(line, rest, state);
}

// ---------------------------------------------------------------------------
// Hooks of the codec

void ZRSMDMssgInstallHooks() {
  // The codec is given the address of this record, so it is static and stays valid after the
  // function returns.
  static const MssgDefinitionHooks record{ZRSMDMssgIdentify, ZRSMDMssgIdentifyEnd, ZRSMDMssgNextItemDef,
                                         ZRSLibBlockMsgSize, ZRSLibBlockTable};
  ZRSMssgSetDefinitionHooks(&record);
}
