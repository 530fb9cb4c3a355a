// Shared pieces of the definition-table fuzz targets: a control block with
// capacities and sizes picked by an option byte, and the uses of a loaded
// table (dump, build, match, automatic reply), each checked to stay within
// the buffers it is given.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <algorithm>
#include <vector>

#include "FuzzUtil.h"
#include "ZRSComm.h"
#include "ZRSLib.h"
#include "ZRSMDMssg.h"
#include "ZRSMssg.h"

namespace fuzz {

// Option byte:
//   bits 0-1  buffer size for building and replies
//   bit 2     small table capacities (the overflow paths)
//   bits 3-4  XMSGSIZE
//   bit 5     equipment side (SECSMODE 0x10)
//   bit 6     HSMS (SECSMODE 0x1)
//   bit 7     the table lock
constexpr int32_t kBufferSizes[4] = {0, 24, 300, 65536};
constexpr int32_t kMsgSizes[4] = {65536, 0, 100, 1 << 20};

inline int32_t bufferSize(uint8_t opt) { return kBufferSizes[opt & 3]; }
inline uint32_t tableFlags(uint8_t opt) { return (opt & 0x80) != 0 ? kMDCallerLock : 0; }

inline void setupBlock(ControlBlock* acb, uint8_t opt) {
  ZRSLibClearBlock(acb);
  const bool small = (opt & 0x4) != 0;
  acb->mdmxitem = small ? 6 : kMDDefaultItems;
  acb->mdmxmssg = small ? 3 : kMDDefaultMssgs;
  acb->mdmxmitem = small ? 12 : kMDDefaultMItems;
  acb->mdmxpool = small ? 96 : kMDDefaultPool;
  acb->xmsgsize = kMsgSizes[(opt >> 3) & 3];
  acb->secsmode = ((opt & 0x20) != 0 ? 0x10u : 0u) | ((opt & 0x40) != 0 ? 0x1u : 0u);
}

inline std::FILE* devNull() {
  static std::FILE* f = std::fopen("/dev/null", "w");
  return f;
}

inline bool terminated(const char* text, size_t size) { return std::memchr(text, 0, size) != nullptr; }

// Walks the items of the message a find has just matched: as text lines,
// item definitions and values. The table stays as the find left it.
inline void readMatched(MDTable* table) {
  std::vector<char> line(512);
  for (int32_t guard = 0; guard < 100000; ++guard) {
    const int32_t depth = ZRSMDMssgItemText(table, 0, nullptr, nullptr, nullptr, line.data(),
                                            static_cast<int32_t>(line.size()));
    check(terminated(line.data(), line.size()));
    if (depth < 0) break;
  }
  table->pip = 0;
  for (int32_t guard = 0; guard < 100000; ++guard) {
    MDItemDef def{};
    const int32_t index = ZRSMDMssgNextItemDef(table, 0, 0, 0, &def);
    if (index < 0) break;
    check(terminated(def.name, sizeof def.name));
    if (def.name[0] == '\0') continue;
    for (const int32_t count : {0, 1, 3}) {
      for (const int32_t size : {0, 1, 5, 64}) {
        // Exactly size bytes, so that a write past them is caught.
        std::unique_ptr<uint8_t[]> value(new uint8_t[static_cast<size_t>(std::max(size, 1))]);
        uint32_t form = 0;
        int32_t elementSize = 0;
        const int32_t got = ZRSMDMssgGetItemEx(table, kMDGetConvert, nullptr, def.name, count,
                                               size > 0 ? value.get() : nullptr, size, &form,
                                               &elementSize);
        check(got <= 0 || size > 0);
      }
    }
  }
}

// A received body against the table: find and read, identify, and the
// automatic reply into a buffer of replySize bytes (at least the body).
inline void matchBody(MDTable* table, uint32_t mode, const SecsHeader& header, const uint8_t* body,
                      int32_t length, int32_t replySize) {
  const int32_t sf = (header.stream & 0x7F) << 8 | header.function;
  char name[kMDNameSize] = {};
  const int32_t found = ZRSMDMssgFind(table, mode & 0x3000, body, length, sf, name);
  check(terminated(name, sizeof name));
  if (found >= 0) readMatched(table);
  ZRSMDMssgFindEnd(table, 0, nullptr);

  const int32_t index = ZRSMDMssgIdentify(table, mode & 0x3000, body, length, sf, name);
  check(index < 0 || index < table->cmssg);
  ZRSMDMssgIdentifyEnd(table, 0);

  const int32_t size = std::max(replySize, length);
  std::vector<uint8_t> buffer(static_cast<size_t>(size) + (size == 0 ? 1 : 0));
  if (length > 0) std::memcpy(buffer.data(), body, static_cast<size_t>(length));
  char received[kMDNameSize] = {};
  char reply[kMDNameSize] = {};
  int32_t replySf = 0;
  const int32_t r = ZRSMDMssgAutoRes(table, mode & 0x3000, &header, buffer.data(), length, size,
                                     received, reply, &replySf);
  check(r <= size);
  check(terminated(received, sizeof received) && terminated(reply, sizeof reply));
}

// Sets every named item of the message being built once: lists of
// variable count to a count picked by the option byte (their elements are
// re-expanded), data items to a value of a few bytes.
inline void changeItems(MDTable* table, uint8_t opt) {
  constexpr int32_t kCounts[4] = {0, 1, 3, 100000};
  // Text, or the first elements of a number item (at most 2 x 8 bytes).
  static const char kValue[64] = "1,2,x";
  std::vector<std::string> names;
  for (int32_t j = 0; j < table->bmsg.noi && names.size() < 8; ++j) {
    const MDMssgItem& mi = table->mitems[table->bmsg.ino + j];
    if (mi.mno <= 0 || mi.mno >= table->xitem) continue;
    const char* name = table->items[mi.mno].name;
    if (terminated(name, kMDNameSize) && name[0] != '\0') names.emplace_back(name);
  }
  for (const std::string& name : names) {
    const int32_t count = kCounts[(opt >> 3) & 3];
    ZRSMDMssgSetItem(table, 0, nullptr, name.c_str(), count, nullptr);
    ZRSMDMssgSetItem(table, 0, nullptr, name.c_str(), 2, kValue);
  }
}

// Every use of a loaded table: the dumps, each message built, matched
// again and answered.
inline void useTable(MDTable* table, uint8_t opt) {
  check(ZRSMDMssgCheckTag(table) == 0);
  check(ZRSMDMssgDump(table, kMDDumpAll, devNull()) == 0);
  const int32_t size = bufferSize(opt);
  std::vector<uint8_t> buffer(static_cast<size_t>(size) + 1);
  const int32_t messages = std::min(table->cmssg, 64);
  for (int32_t i = 0; i < messages; ++i) {
    const MDMssgDef def = table->mssgs[i];
    check(terminated(def.name, sizeof def.name));
    if (ZRSMDMssgCreate(table, 0, buffer.data(), size, def.name) != 0) continue;
    changeItems(table, opt);
    const int32_t length = ZRSMDMssgBuild(table, 0, buffer.data());
    check(length <= size);
    if (length < 0) continue;
    SecsHeader header{};
    header.devid = 1;
    header.stream = static_cast<uint8_t>(((def.sf >> 8) & 0x7F) | 0x80);
    header.function = static_cast<uint8_t>(def.sf);
    header.xid = 7;
    matchBody(table, static_cast<uint32_t>(i) << 12, header, buffer.data(), length, size);
  }
  ZRSMDMssgDump(table, kMDDumpBuilt, devNull());
  ZRSMDMssgDump(table, kMDDumpMatched, devNull());
}

}  // namespace fuzz
