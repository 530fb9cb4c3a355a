// Composer item tables of the simulator information record: one run of
// ItemRecords per defined message, expanded from the engine's definition
// table, edited by the composer and the script, and encoded into a body.
//
// Expanding uses the build area of the engine's definition table, which the
// automatic reply (callback thread) and the script's WAIT and RECEIVE (worker
// thread) use as well. Every expansion therefore holds the table from the
// start of its build, through every count applied to the build area, to the
// last record read back, and then ends the build, which frees the table.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ZRSAppSInternal.h"
#include "ZRWLib.h"
#include "ZRWString.h"

namespace {

constexpr uint32_t kFormatCode = 0xFF;
constexpr int32_t kDefaultMessageSize = 65536;
constexpr std::size_t kFileNameMax = 255;   // a file item's name is cut here
constexpr std::size_t kTimeTemplateMax = 31;  // an "@TIME" template is cut here
constexpr const char* kTimeItem = "@TIME";

bool isTextFormat(int32_t format) { return (format & 0x38) == 0x10; }

bool isListRecord(const ItemRecord& r) { return (r.format & kFormatCode) == 0 && r.elementSize == 0; }

// A file item: by its flag, or, as the definition files have it, by a name
// that begins with "@FILE" (in any case).
bool isFileRecord(const ItemRecord& r) {
  if ((r.attributes & kZRSAppItemFile) != 0) return true;
  constexpr std::string_view prefix = "@FILE";
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = r.name[i];
    if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != prefix[i]) return false;
  }
  return true;
}

bool sameName(const char* a, const char* b) { return std::strncmp(a, b, kZRSAppNameSize) == 0; }

int32_t messageSize() {
  const int32_t size = g_zrsApp.maxMessageSize;
  return size > 0 ? size : kDefaultMessageSize;
}

void freeRecordValues(ItemRecord* records, int32_t count) {
  if (records == nullptr) return;
  for (int32_t i = 0; i < count; ++i) {
    std::free(records[i].value);
    records[i].value = nullptr;
  }
}

void zeroRecords(ItemRecord* records, int32_t count) {
  if (records == nullptr || count <= 0) return;
  std::memset(static_cast<void*>(records), 0, static_cast<std::size_t>(count) * sizeof(ItemRecord));
}

// Elements a file item needs so that its whole name fits the value buffer.
int64_t fileNameCount(std::size_t length, int32_t elementSize) {
  const int64_t size = elementSize > 0 ? elementSize : 1;
  return (static_cast<int64_t>(length) + size - 1) / size;
}

// One build in the engine's definition table, held from its start to the
// end of the scope: the engine's table lock is held shared (a reload waits),
// the definition table's own lock is taken by the start and freed by the end
// (a build call without a buffer).
class BuildHold {
 public:
  BuildHold() : table_(g_zrsAppTableLock) {}
  ~BuildHold() {
    if (started_) ZRSMDMssgBuild(&g_zrsApp.mdt, 0, nullptr);
  }
  BuildHold(const BuildHold&) = delete;
  BuildHold& operator=(const BuildHold&) = delete;

  int32_t start(const char* name) {
    const int32_t r = ZRSMDMssgCreate(&g_zrsApp.mdt, 0, nullptr, messageSize(), name != nullptr ? name : "");
    started_ = r >= 0;
    return r;
  }

 private:
  std::shared_lock<std::shared_mutex> table_;
  bool started_ = false;
};

// Fills records from the message being built in the engine's table; the
// caller holds the build.
int32_t readBuild(ItemRecord* records, int32_t inUse, int32_t capacity) {
  freeRecordValues(records, inUse);
  if (capacity < 0) capacity = 0;
  if (records == nullptr) capacity = 0;
  zeroRecords(records, capacity);
  const MDTable& live = g_zrsApp.mdt;
  if (ZRSMDMssgCheckTag(&live) != 0) return E_BADF;

  // Private copies of the table record and of the parts of its arrays that
  // the build uses: item definitions, the built message items and the pool.
  MDTable t;
  std::memcpy(static_cast<void*>(&t), &live, sizeof t);
  const int32_t first = t.bmsg.ino;
  const int32_t built = t.bmsg.noi;
  if (first < 0 || built <= 0 || first >= t.xmitem || capacity == 0) return 0;
  const int32_t n = std::min(built, t.xmitem - first);
  const int32_t defCount = std::clamp(std::max(t.mitem, t.citem), 0, t.xitem);
  const int32_t poolUsed = std::clamp(std::max({t.mpool, t.cpool, t.apool}), 0, t.xpool);

  std::unique_ptr<MDMssgItem[]> mitems(new (std::nothrow) MDMssgItem[static_cast<std::size_t>(n)]);
  std::unique_ptr<MDItemDef[]> defs(new (std::nothrow) MDItemDef[static_cast<std::size_t>(std::max(defCount, 1))]);
  std::unique_ptr<uint8_t[]> pool(new (std::nothrow) uint8_t[static_cast<std::size_t>(std::max(poolUsed, 1))]);
  if (mitems == nullptr || defs == nullptr || pool == nullptr) return E_NOMEM;
  std::copy(live.mitems + first, live.mitems + first + n, mitems.get());
  std::copy(live.items, live.items + defCount, defs.get());
  if (poolUsed > 0) std::memcpy(pool.get(), live.pool, static_cast<std::size_t>(poolUsed));

  const int32_t count = std::min(n, capacity);
  for (int32_t k = 0; k < count; ++k) {
    const MDMssgItem& mi = mitems[static_cast<std::size_t>(k)];
    ItemRecord& rec = records[k];
    rec.depth = mi.dp;
    rec.excluded = mi.e != 0 ? 1 : 0;
    rec.valueSet = 0;
    rec.count = mi.nop;
    if (mi.mno >= 0 && mi.mno < defCount) {
      const MDItemDef& def = defs[static_cast<std::size_t>(mi.mno)];
      std::memcpy(rec.name, def.name, kZRSAppNameSize);
      rec.name[kZRSAppNameSize - 1] = '\0';
      rec.format = static_cast<int32_t>(def.form);
      rec.attributes = static_cast<int32_t>(def.flags);
      rec.elementSize = def.sz;
      rec.minimumCount = def.min;
      rec.maximumCount = def.max;
      if (isListRecord(rec) && rec.name[0] == '\0') rec.minimumCount = rec.maximumCount = rec.count;
    } else {
      rec.minimumCount = rec.maximumCount = rec.count;
    }

    // The value the definition sends, when it lies in the pool.
    const uint8_t* source = nullptr;
    int64_t available = 0;
    if (mi.val[0] != nullptr && mi.nol[0] > 0 && live.pool != nullptr) {
      const std::ptrdiff_t offset = mi.val[0] - live.pool;
      if (offset >= 0 && offset < poolUsed) {
        source = pool.get() + offset;
        available = std::min<int64_t>(mi.nol[0], poolUsed - offset);
      }
    }
    if (isFileRecord(rec) && source != nullptr) {
      const std::size_t length = strnlen(reinterpret_cast<const char*>(source), static_cast<std::size_t>(available));
      rec.count = static_cast<int32_t>(std::max<int64_t>(rec.count, fileNameCount(length, rec.elementSize)));
    }

    const int64_t bytes = int64_t{std::max(rec.count, 0)} * std::max(rec.elementSize, 0);
    if (bytes <= 0) continue;
    rec.value = static_cast<uint8_t*>(std::calloc(static_cast<std::size_t>(bytes) + 1, 1));
    if (rec.value == nullptr) {
      freeRecordValues(records, k);
      zeroRecords(records, capacity);
      return E_NOMEM;
    }
    if (source == nullptr || isListRecord(rec)) continue;
    const int64_t copied = std::min(available, bytes);
    if (isTextFormat(rec.format)) {
      // The text up to its NUL, never reading past the copied pool: a value
      // at the pool's end has no terminator after it (the record's buffer
      // is zeroed, so it is terminated here).
      const std::size_t length = strnlen(reinterpret_cast<const char*>(source), static_cast<std::size_t>(copied));
      std::memcpy(rec.value, source, length);
    } else {
      std::memcpy(rec.value, source, static_cast<std::size_t>(copied));
    }
  }
  return count;
}

// Sets a non-list record's count and values (list records are left alone).
// A file item takes values as its file name.
int32_t setRecordValue(ItemRecord& rec, int32_t count, const void* values) {
  if (isListRecord(rec)) return 0;
  const bool text = isTextFormat(rec.format) || isFileRecord(rec);
  const char* textValue = text && values != nullptr ? static_cast<const char*>(values) : "";
  int64_t n = 0;
  if (isFileRecord(rec)) {
    n = fileNameCount(strnlen(textValue, kZRSAppPathSize - 1), rec.elementSize);
  } else {
    n = count;
    if (text && n <= 0) n = static_cast<int64_t>(std::strlen(textValue));
    n = std::min<int64_t>(std::max<int64_t>(n, rec.minimumCount), rec.maximumCount);
    n = std::max<int64_t>(n, 0);
  }
  const int64_t bytes = n * std::max(rec.elementSize, 0);
  auto* buffer = static_cast<uint8_t*>(std::calloc(static_cast<std::size_t>(bytes) + 1, 1));
  if (buffer == nullptr) return E_NOMEM;
  if (text) {
    ZRWStringCopyN(reinterpret_cast<char*>(buffer), textValue, static_cast<std::size_t>(bytes) + 1);
  } else if (values != nullptr && count > 0) {
    // Only the elements given; the rest stays zero.
    const int64_t given = std::min<int64_t>(count, n);
    std::memcpy(buffer, values, static_cast<std::size_t>(given * rec.elementSize));
  }
  std::free(rec.value);
  rec.value = buffer;
  rec.count = static_cast<int32_t>(n);
  rec.valueSet = 1;
  return 0;
}

bool validMessage(const SimInfo* info, int32_t m) {
  return info != nullptr && info->firstItem != nullptr && info->itemRecordCount != nullptr &&
         info->items != nullptr && m >= 0 && m < info->messageCount;
}

// The message (index 0 or less: by name) and, when record is not null, its
// record (index 0 or less: by name within the message's run).
int32_t resolve(const SimInfo* info, const char* message, const char* item, int32_t messageIndex,
                int32_t recordIndex, int32_t* m, int32_t* record) {
  if (info == nullptr) return E_INVAL;
  if (messageIndex <= 0) {
    const int32_t r = ZRSAppItemsFind(0, info, message, nullptr, m, nullptr);
    if (r < 0) return r;
  } else {
    if (!validMessage(info, messageIndex)) return kZRSAppItemsNoMessage;
    *m = messageIndex;
  }
  if (record == nullptr) return 0;
  const int32_t first = info->firstItem[*m];
  const int32_t n = info->itemRecordCount[*m];
  if (recordIndex <= 0) {
    if (item == nullptr) return kZRSAppItemsNoItem;
    for (int32_t i = first; i < first + n; ++i) {
      if (sameName(info->items[i].name, item)) {
        *record = i;
        return 0;
      }
    }
    return kZRSAppItemsNoItem;
  }
  if (recordIndex < first || recordIndex >= first + n) return kZRSAppItemsNoItem;
  *record = recordIndex;
  return 0;
}

// Fills the engine's date and time into an "@TIME" template.
void fillTime(char* text) {
  int32_t date = 0;
  int32_t time = 0;
  ZRSAppClock(&date, &time, nullptr);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%08ld%06ld", static_cast<long>(date), static_cast<long>(time));
  struct Field {
    const char* key;
    int offset;
  };
  // Tested in this order: "YYYY" before "YY".
  static constexpr Field kFields[] = {{"YYYY", 0}, {"YY", 2}, {"MM", 4}, {"DD", 6},
                                      {"hh", 8},   {"mm", 10}, {"ss", 12}};
  const std::size_t length = std::strlen(text);
  for (std::size_t i = 0; i + 1 < length;) {
    std::size_t step = 1;
    for (const Field& f : kFields) {
      const std::size_t n = std::strlen(f.key);
      if (std::strncmp(text + i, f.key, n) == 0) {
        std::memcpy(text + i, stamp + f.offset, n);
        step = n;
        break;
      }
    }
    if (step == 1) step += static_cast<std::size_t>(std::max(ZRWLibMbTrail(text + i), 0));
    i += step;
  }
}

// What goes on the wire for one record.
struct Prepared {
  bool sent = false;
  int32_t count = 0;
  const void* data = nullptr;
  std::unique_ptr<uint8_t[]> owned;
};

// Reads a file item's file. Returns false when the item is left out; refused
// receives a display text when the name was refused.
bool prepareFile(const ItemRecord& rec, const char* dir, Prepared& out, std::string& refused) {
  char name[kFileNameMax + 1];
  ZRWStringCopyN(name, rec.value != nullptr ? reinterpret_cast<const char*>(rec.value) : "", sizeof name);
  std::size_t length = std::strlen(name);
  while (length > 0 && (name[length - 1] == ' ' || name[length - 1] == '\t')) name[--length] = '\0';
  ZRWStringToSlash(name);  // definition files may name paths with backslashes
  char path[kZRSAppPathSize];
  ZRSLibMakePath(path, sizeof path, dir, name);
  if (rec.valueSet != 0 && !ZRWStringPathInside(dir, path)) {
    refused = "File item " + std::string(rec.name) + " refused: \"" + name +
              "\" lies outside the directory of the definition file";
    return false;
  }
  if (rec.elementSize <= 0) return false;

  const int64_t limit = messageSize();
  const int64_t size = std::clamp<int64_t>(int64_t{rec.elementSize} * std::max(rec.maximumCount, 0), 0, limit);
  out.owned.reset(new (std::nothrow) uint8_t[static_cast<std::size_t>(size) + 1]);
  if (out.owned == nullptr) return false;
  const int32_t format = rec.format;
  const bool blanks = format == 020 || format == 021 || format == 022;
  std::memset(out.owned.get(), blanks ? ' ' : 0, static_cast<std::size_t>(size) + 1);

  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  const std::size_t got = std::fread(out.owned.get(), 1, static_cast<std::size_t>(size), file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return false;
  int64_t count = static_cast<int64_t>(got) / rec.elementSize;
  if (count < rec.minimumCount && rec.minimumCount < limit / rec.elementSize &&
      int64_t{rec.minimumCount} * rec.elementSize <= size) {
    count = rec.minimumCount;
  }
  out.count = static_cast<int32_t>(count);
  out.data = out.owned.get();
  return true;
}

// Encodes records into body (size bytes).
int32_t encodeRun(const ItemRecord* records, int32_t count, uint8_t* body, int32_t size) {
  if (body == nullptr || (records == nullptr && count > 0)) return E_INVAL;
  count = std::max(count, 0);
  char dir[kZRSAppPathSize] = "";
  {
    std::shared_lock<std::shared_mutex> table(g_zrsAppTableLock);
    ZRWStringCopyN(dir, ZRWStringDirName(g_zrsApp.mdt.file), sizeof dir);
  }
  ZRWStringToSlash(dir);
  ZRWStringPathNormalize(dir);

  // Which records go out, and with what. A left-out item of a list lowers
  // that list's count, so the body stays well formed.
  std::vector<Prepared> items(static_cast<std::size_t>(count));
  std::vector<std::string> refusals;
  std::vector<int32_t> openList;  // by depth: the last list sent at that depth
  int32_t hiddenBelow = INT32_MAX;
  for (int32_t i = 0; i < count; ++i) {
    const ItemRecord& rec = records[i];
    Prepared& p = items[static_cast<std::size_t>(i)];
    if (rec.depth > hiddenBelow) continue;
    hiddenBelow = INT32_MAX;
    if (rec.excluded != 0) {
      hiddenBelow = rec.depth;
      continue;
    }
    const auto depth = static_cast<std::size_t>(std::max(rec.depth, 0));
    p.sent = true;
    p.count = rec.count;
    p.data = rec.value;
    if (isListRecord(rec)) {
      if (openList.size() <= depth) openList.resize(depth + 1, -1);
      openList[depth] = i;
    } else if (isFileRecord(rec)) {
      std::string refused;
      if (!prepareFile(rec, dir, p, refused)) {
        p.sent = false;
        if (!refused.empty()) refusals.push_back(std::move(refused));
        if (depth > 0 && depth - 1 < openList.size() && openList[depth - 1] >= 0) {
          Prepared& list = items[static_cast<std::size_t>(openList[depth - 1])];
          list.count = std::max(list.count - 1, 0);
        }
      }
    } else if (std::strcmp(rec.name, kTimeItem) == 0) {
      p.owned.reset(new (std::nothrow) uint8_t[kTimeTemplateMax + 1]);
      if (p.owned != nullptr) {
        char* text = reinterpret_cast<char*>(p.owned.get());
        ZRWStringCopyN(text, rec.value != nullptr ? reinterpret_cast<const char*>(rec.value) : "",
                       kTimeTemplateMax + 1);
        fillTime(text);
        p.data = text;
        p.count = std::min<int32_t>(rec.count, static_cast<int32_t>(kTimeTemplateMax));
      }
    }
  }

  // The cursor carries a 64 KiB value buffer: kept off the caller's stack.
  std::unique_ptr<MssgCursor> cursor(new (std::nothrow) MssgCursor);
  if (cursor == nullptr) return E_NOMEM;
  MssgCursor& mc = *cursor;
  int32_t result = ZRSCommMssgBuildOpen(&mc, 0, body, size, &g_zrsApp.acb);
  if (result >= 0) {
    for (int32_t i = 0; i < count && result >= 0; ++i) {
      const Prepared& p = items[static_cast<std::size_t>(i)];
      if (!p.sent) continue;
      const ItemRecord& rec = records[i];
      result = isListRecord(rec)
                   ? ZRSCommMssgAddItem(&mc, 0, body, static_cast<uint32_t>(rec.format), p.count, nullptr)
                   : ZRSCommMssgAddItem(&mc, kMssgConvertText, body, static_cast<uint32_t>(rec.format),
                                        p.count, p.data);
    }
    // Closed in every case: the close frees the block's message lock.
    const int32_t length = ZRSCommMssgBuildClose(&mc, 0, body);
    if (result >= 0) result = length;
  }
  for (const std::string& text : refusals) ZRSAppLog(kZRSAppLogAlways | 1, text.c_str());
  return result;
}

void dumpValues(const ItemRecord& rec) {
  if (isTextFormat(rec.format) || isFileRecord(rec)) {
    std::printf(" %s\n", rec.value != nullptr ? reinterpret_cast<const char*>(rec.value) : "");
    return;
  }
  const uint8_t* v = rec.value;
  const int32_t code = rec.format & static_cast<int32_t>(kFormatCode);
  const int32_t size = rec.elementSize;
  for (int32_t k = 0; v != nullptr && size > 0 && k < rec.count; ++k) {
    const uint8_t* e = v + static_cast<std::ptrdiff_t>(k) * size;
    auto as = [e]<typename T>(T) {
      T x;
      std::memcpy(&x, e, sizeof x);
      return x;
    };
    switch (code) {
      case 010:
      case 011: std::printf(" 0x%02x", e[0]); break;
      case 030: std::printf(" %20lld", static_cast<long long>(as(int64_t{}))); break;
      case 031: std::printf(" %4d", as(int8_t{})); break;
      case 032: std::printf(" %6d", as(int16_t{})); break;
      case 034: std::printf(" %10d", as(int32_t{})); break;
      case 040: std::printf(" %23.15e", as(double{})); break;
      case 044: std::printf(" %13.5e", static_cast<double>(as(float{}))); break;
      case 050: std::printf(" %20llu", static_cast<unsigned long long>(as(uint64_t{}))); break;
      case 051: std::printf(" %4u", as(uint8_t{})); break;
      case 052: std::printf(" %6u", as(uint16_t{})); break;
      case 054: std::printf(" %10u", as(uint32_t{})); break;
      default: break;
    }
  }
  std::printf("\n");
}

void dumpMessage(uint32_t flags, const SimInfo* info, int32_t m) {
  const char* name = info->messageNames != nullptr ? info->messageNames[m] : "";
  if ((flags & kZRSAppItemsDumpRecords) == 0) {
    std::printf("[%3d] %-12s\n", m, name);
    return;
  }
  const int32_t first = info->firstItem[m];
  const int32_t n = info->itemRecordCount[m];
  std::printf("[%3d] %-12s : %4d,%4d\n", m, name, first, n);
  for (int32_t k = 0; k < n; ++k) {
    const ItemRecord& r = info->items[first + k];
    std::printf("%5d:%-10s:%2d:%03o:%d.%d.%d:%d:%2d.%2d.%2d:", k, r.name, r.depth,
                static_cast<unsigned>(r.format), r.attributes, r.excluded, r.valueSet, r.elementSize, r.count,
                r.minimumCount, r.maximumCount);
    dumpValues(r);
  }
}

}  // namespace

// ===========================================================================
// Tables of SimInfo

int32_t ZRSAppItemsFind(int32_t, const SimInfo* info, const char* message, const char* item,
                        int32_t* messageIndex, int32_t* recordIndex) {
  if (info == nullptr || info->messageNames == nullptr || message == nullptr) return kZRSAppItemsNoMessage;
  int32_t m = -1;
  for (int32_t i = 0; i < info->messageCount; ++i) {
    if (sameName(info->messageNames[i], message)) {
      m = i;
      break;
    }
  }
  if (m < 0) return kZRSAppItemsNoMessage;
  if (messageIndex != nullptr) *messageIndex = m;
  if (item == nullptr) return 0;
  if (!validMessage(info, m)) return kZRSAppItemsNoItem;
  const int32_t first = info->firstItem[m];
  for (int32_t i = first; i < first + info->itemRecordCount[m]; ++i) {
    if (sameName(info->items[i].name, item)) {
      if (recordIndex != nullptr) *recordIndex = i;
      return 0;
    }
  }
  return kZRSAppItemsNoItem;
}

int32_t ZRSAppItemsBuildAll(int32_t, SimInfo* info) {
  if (info == nullptr) return E_INVAL;
  if (info->items == nullptr || info->firstItem == nullptr || info->itemRecordCount == nullptr) return 0;
  // A reload builds over the tables of the start: free what they hold.
  ZRSAppItemsFreeAll(0, info);
  zeroRecords(info->items, info->itemCapacity);
  const auto messages = static_cast<std::size_t>(std::max(info->messageCapacity, 0));
  std::fill(info->firstItem, info->firstItem + messages, 0);
  std::fill(info->itemRecordCount, info->itemRecordCount + messages, 0);
  info->itemCount = 0;
  for (int32_t m = 0; m < info->messageCount; ++m) {
    info->firstItem[m] = info->itemCount;
    const int32_t n = ZRSAppItemsExpand(0, info->items + info->itemCount, info->itemCapacity - info->itemCount,
                                        info->messageNames[m]);
    if (n < 0) return n;
    info->itemRecordCount[m] = n;
    info->itemCount += n;
  }
  return 0;
}

int32_t ZRSAppItemsFreeAll(int32_t, SimInfo* info) {
  if (info == nullptr || info->items == nullptr) return 0;
  freeRecordValues(info->items, info->itemCapacity);
  return 0;
}

int32_t ZRSAppItemsInitMessage(int32_t, SimInfo* info, const char* message, int32_t messageIndex) {
  int32_t m = 0;
  int32_t r = resolve(info, message, nullptr, messageIndex, 0, &m, nullptr);
  if (r < 0) return r;
  const int32_t n = ZRSAppItemsExpand(0, info->items + info->itemCount, info->itemCapacity - info->itemCount,
                                      info->messageNames[m]);
  if (n < 0) return n;
  return ZRSAppItemsReplaceRun(0, info, m, n);
}

int32_t ZRSAppItemsReplaceRun(int32_t, SimInfo* info, int32_t messageIndex, int32_t count) {
  if (!validMessage(info, messageIndex) || count < 0 || info->itemCount + count > info->itemCapacity) {
    return E_INVAL;
  }
  const int32_t f = info->firstItem[messageIndex];
  const int32_t k = info->itemRecordCount[messageIndex];
  const int32_t end = info->itemCount + count;  // end of the fresh run
  if (k > 0) {
    ItemRecord* items = info->items;
    freeRecordValues(items + f, k);
    std::memmove(static_cast<void*>(items + f), items + f + k,
                 static_cast<std::size_t>(end - f - k) * sizeof(ItemRecord));
    zeroRecords(items + end - k, k);
    for (int32_t m = 0; m < info->messageCount; ++m) {
      if (info->firstItem[m] > f) info->firstItem[m] -= k;
    }
  }
  info->firstItem[messageIndex] = info->itemCount - k;
  info->itemRecordCount[messageIndex] = count;
  info->itemCount = info->firstItem[messageIndex] + count;
  return 0;
}

int32_t ZRSAppItemsSetItem(int32_t, SimInfo* info, const char* message, const char* item, int32_t messageIndex,
                           int32_t recordIndex, int32_t count, const void* values) {
  int32_t m = 0;
  int32_t record = 0;
  const int32_t r = resolve(info, message, item, messageIndex, recordIndex, &m, &record);
  if (r < 0) return r;
  if (isListRecord(info->items[record])) {
    int32_t n = count;
    if (values != nullptr) std::memcpy(&n, values, sizeof n);
    return ZRSAppItemsSetCount(0, info, message, item, m, record, n);
  }
  return ZRSAppItemsSetValue(0, info, message, item, m, record, count, values);
}

int32_t ZRSAppItemsSetCount(int32_t, SimInfo* info, const char* message, const char* item, int32_t messageIndex,
                            int32_t recordIndex, int32_t count) {
  int32_t m = 0;
  int32_t record = 0;
  int32_t r = resolve(info, message, item, messageIndex, recordIndex, &m, &record);
  if (r < 0) return r;
  if (!isListRecord(info->items[record])) return E_INVAL;
  char target[kZRSAppNameSize];
  std::memcpy(target, info->items[record].name, sizeof target);
  if (target[0] == '\0') return E_INVAL;  // a list of fixed count

  const ItemRecord* old = info->items + info->firstItem[m];
  const int32_t oldCount = info->itemRecordCount[m];
  ItemRecord* fresh = info->items + info->itemCount;
  const int32_t capacity = info->itemCapacity - info->itemCount;
  MDTable* table = &g_zrsApp.mdt;
  int32_t n = 0;
  {
    BuildHold build;
    if ((r = build.start(info->messageNames[m])) < 0) return r;

    // Counts: the new one, and every list count set earlier, applied to the
    // build area in the order of the run.
    bool applied = false;
    for (int32_t i = 0; i < oldCount; ++i) {
      const ItemRecord& o = old[i];
      if (sameName(o.name, target)) {
        r = ZRSMDMssgSetItem(table, kMDCallerLock, nullptr, target, count, nullptr);
        if (r < 0 && !applied) return r;
        applied = true;
      } else if (isListRecord(o) && o.valueSet != 0 && o.name[0] != '\0') {
        r = ZRSMDMssgSetItem(table, kMDCallerLock, nullptr, o.name, o.count, nullptr);
        if (r < 0 && r != E_NOENT && r != E_INVAL) return r;
      }
    }
    // Read the fresh run back once.
    n = readBuild(fresh, 0, capacity);
    if (n < 0) return n;
  }

  // Values set earlier go to the item of the same name and occurrence in the
  // fresh run; value-set flags follow the names.
  std::unordered_map<std::string_view, std::vector<int32_t>> freshByName;
  for (int32_t s = 0; s < n; ++s) {
    if (fresh[s].name[0] != '\0') freshByName[std::string_view(fresh[s].name)].push_back(s);
  }
  std::unordered_map<std::string_view, std::size_t> seen;
  std::unordered_set<std::string_view> setNames;
  for (int32_t i = 0; i < oldCount; ++i) {
    const ItemRecord& o = old[i];
    if (o.name[0] == '\0') continue;
    const std::string_view name(o.name);
    const std::size_t occurrence = seen[name]++;
    if (o.valueSet == 0) continue;
    setNames.insert(name);
    if (isListRecord(o)) continue;
    const auto it = freshByName.find(name);
    if (it == freshByName.end() || occurrence >= it->second.size()) continue;
    ItemRecord& s = fresh[it->second[occurrence]];
    if (isListRecord(s)) continue;
    if (setRecordValue(s, o.count, o.value) < 0) {
      freeRecordValues(fresh, n);
      zeroRecords(fresh, n);
      return E_NOMEM;
    }
  }
  for (int32_t s = 0; s < n; ++s) {
    ItemRecord& rec = fresh[s];
    rec.valueSet = rec.name[0] != '\0' && (sameName(rec.name, target) || setNames.count(rec.name) != 0) ? 1 : 0;
  }
  return ZRSAppItemsReplaceRun(0, info, m, n);
}

int32_t ZRSAppItemsSetValue(int32_t, SimInfo* info, const char* message, const char* item, int32_t messageIndex,
                            int32_t recordIndex, int32_t count, const void* values) {
  int32_t m = 0;
  int32_t record = 0;
  const int32_t r = resolve(info, message, item, messageIndex, recordIndex, &m, &record);
  if (r < 0) return r;
  return setRecordValue(info->items[record], count, values);
}

int32_t ZRSAppItemsBuildMessage(int32_t, SimInfo* info, const char* message, int32_t messageIndex) {
  int32_t m = 0;
  const int32_t r = resolve(info, message, nullptr, messageIndex, 0, &m, nullptr);
  if (r < 0) return r;
  if (info->messageBuffer == nullptr) return E_INVAL;
  const int32_t size = std::min(messageSize(), std::max(info->messageBufferSize, 0));
  return encodeRun(info->items + info->firstItem[m], info->itemRecordCount[m], info->messageBuffer, size);
}

// ===========================================================================
// Steps on an array of records

int32_t ZRSAppItemsExpand(int32_t, ItemRecord* records, int32_t capacity, const char* name) {
  if (records == nullptr) capacity = 0;
  zeroRecords(records, capacity);
  BuildHold build;
  const int32_t r = build.start(name);
  if (r < 0) return r;
  return readBuild(records, 0, capacity);
}

int32_t ZRSAppItemsFromDefinition(int32_t, ItemRecord* records, int32_t inUse, int32_t capacity) {
  return readBuild(records, inUse, capacity);
}

int32_t ZRSAppItemsFreeValues(int32_t, ItemRecord* records, int32_t count) {
  freeRecordValues(records, count);
  return 0;
}

int32_t ZRSAppItemsApplyCount(int32_t, ItemRecord* records, int32_t inUse, int32_t capacity,
                              const ItemRecord* record, int32_t count) {
  if (record == nullptr) return E_INVAL;
  const int32_t r = ZRSMDMssgSetItem(&g_zrsApp.mdt, kMDCallerLock, nullptr, record->name, count, nullptr);
  if (r < 0) return r;
  return readBuild(records, inUse, capacity);
}

int32_t ZRSAppItemsApplyValue(int32_t, ItemRecord* records, int32_t inUse, int32_t capacity,
                              const ItemRecord* record, int32_t count, const void* values) {
  if (record == nullptr) return E_INVAL;
  const int32_t r = ZRSMDMssgSetItem(&g_zrsApp.mdt, kMDCallerLock, nullptr, record->name, count, values);
  if (r < 0) return r;
  return readBuild(records, inUse, capacity);
}

int32_t ZRSAppItemsEncode(int32_t, const ItemRecord* records, int32_t count, uint8_t* body) {
  return encodeRun(records, count, body, messageSize());
}

int32_t ZRSAppItemsDump(uint32_t flags, const SimInfo* info, const char* message, int32_t messageIndex) {
  if (info == nullptr) return E_INVAL;
  std::printf("Message Item Table [%4d] -------------------\n", info->itemCount);
  if (messageIndex <= 0 && message == nullptr) {
    for (int32_t m = 0; m < info->messageCount; ++m) {
      if (validMessage(info, m)) dumpMessage(flags, info, m);
    }
  } else {
    int32_t m = 0;
    const int32_t r = resolve(info, message, nullptr, messageIndex, 0, &m, nullptr);
    if (r == 0) dumpMessage(flags, info, m);
  }
  std::fflush(stdout);
  return 0;
}
