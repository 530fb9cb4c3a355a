// Definition handles.
#include "ZRSMDMssg.h"

#include "ZRSMDMssgInternal.h"
#include "ZRSCommPrivate.h"  // the control-block handles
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
// Definition handles

namespace {

// Holds the tables behind all definition handles, up to a fixed number. constinit guarantees
// constant initialization, so the object is usable even from the constructors of other static
// objects.
constinit ZRWHandleTable<MDTable, kMDHandleTableSize> g_handles;

using OpenProc = int32_t (*)(MDTable*, uint32_t, ControlBlock*, const char*);

// The control block of a communication handle, or null.
ControlBlock* blockOfCommHandle(int32_t commHandle) {
  // The cast is valid only because the lookup asks for kZRSHandleControl, the kind whose block is
  // a ControlBlock.
  return static_cast<ControlBlock*>(ZRSCommHandleBlock(kZRSHandleControl, commHandle));
}

// Common path of the three open calls. The communication handle is resolved first, so a bad one
// returns E_BADF before an entry of g_handles is requested; the chosen open function then fills
// the table of the new handle.
int32_t handleOpen(OpenProc open, uint32_t flags, int32_t commHandle, const char* file) {
  ControlBlock* acb = blockOfCommHandle(commHandle);
  if (acb == nullptr) return E_BADF;
  return g_handles.Open([&](MDTable& t) { return open(&t, flags, acb, file); });
}

}  // namespace

int32_t ZRSMDMssgHandleOpen(uint32_t flags, int32_t commHandle, const char* file) {
  // The format: the extension of the file (or of the block's MDMSSG), else
  // flags bits 0-1.
  const ControlBlock* acb = blockOfCommHandle(commHandle);
  // An unknown communication handle is tolerated here and yields an empty path; handleOpen looks
  // it up again and reports the error.
  const char* path = file != nullptr && file[0] != '\0' ? file : (acb != nullptr ? acb->mdmssg : "");
  const char* ext = ZRWStringExtension(path);
  bool csv = (flags & kMDFormatMask) == kMDFormatCsv;
  // The extension overrules the flags: "defs.CSV" is read as CSV even if the flags say otherwise.
  // Testing ext[3] demands exactly three letters, so "smlx" leaves the choice to the flags; the
  // prefix match before it ensures that ext[3] can be read.
  if (startsWithNoCase(ext, "sml") && ext[3] == '\0') csv = false;
  if (startsWithNoCase(ext, "csv") && ext[3] == '\0') csv = true;
  // The format bits have done their work and are removed, so the open function does not see them.
  return handleOpen(csv ? ZRSMDMssgOpenCsv : ZRSMDMssgOpenSml, flags & ~kMDFormatMask, commHandle, file);
}

// The format is fixed by the call here, and the file's extension is not looked at.
int32_t ZRSMDMssgHandleOpenSml(uint32_t flags, int32_t commHandle, const char* file) {
  return handleOpen(ZRSMDMssgOpenSml, flags, commHandle, file);
}

int32_t ZRSMDMssgHandleOpenCsv(uint32_t flags, int32_t commHandle, const char* file) {
  return handleOpen(ZRSMDMssgOpenCsv, flags, commHandle, file);
}

int32_t ZRSMDMssgHandleAlloc() { return g_handles.Allocate(); }

int32_t ZRSMDMssgHandleClose(int32_t handle, uint32_t flags) {
  return g_handles.Close(handle, [&](MDTable& t) {
    // The callback answers with the handle itself, whatever ZRSMDMssgClose returns.
    ZRSMDMssgClose(&t, flags);
    return handle;
  });
}

int32_t ZRSMDMssgHandleCheck(int32_t handle) { return g_handles.Check(handle); }

// Gives out the table directly instead of running a function on it through Call. On a bad handle
// *table is set to null, so the caller never keeps an old pointer.
int32_t ZRSMDMssgHandleTable(int32_t handle, uint32_t, MDTable** table) {
  MDTable* t = g_handles.Find(handle);
  if (table != nullptr) *table = t;
  return t != nullptr ? 0 : E_BADF;
}

int32_t ZRSMDMssgHandleDump(int32_t handle, uint32_t mode, std::FILE* file) {
  // Like the calls below, this only turns the handle into its table and passes the arguments on
  // unchanged, so their rules are those of the table function.
  return g_handles.Call(handle, [&](MDTable& t) { return ZRSMDMssgDump(&t, mode, file); });
}

int32_t ZRSMDMssgHandleCreate(int32_t handle, uint32_t flags, void* buffer, int32_t size, const char* name) {
  return g_handles.Call(handle, [&](MDTable& t) { return ZRSMDMssgCreate(&t, flags, buffer, size, name); });
}

int32_t ZRSMDMssgHandleSetItem(int32_t handle, uint32_t flags, void* buffer, const char* name, int32_t count,
                               const void* value) {
  return g_handles.Call(handle, [&](MDTable& t) { return ZRSMDMssgSetItem(&t, flags, buffer, name, count, value); });
}

int32_t ZRSMDMssgHandleBuild(int32_t handle, uint32_t flags, void* buffer) {
  return g_handles.Call(handle, [&](MDTable& t) { return ZRSMDMssgBuild(&t, flags, buffer); });
}

int32_t ZRSMDMssgHandleFind(int32_t handle, uint32_t mode, const void* body, int32_t length, int32_t sf,
                            char* name) {
  // The found message stays in the handle's table, where the item calls read it. After a positive
  // result the same handle needs ZRSMDMssgHandleFindEnd.
  return g_handles.Call(handle, [&](MDTable& t) { return ZRSMDMssgFind(&t, mode, body, length, sf, name); });
}

int32_t ZRSMDMssgHandleFindEnd(int32_t handle, uint32_t flags, void* buffer) {
  return g_handles.Call(handle, [&](MDTable& t) { return ZRSMDMssgFindEnd(&t, flags, buffer); });
}

int32_t ZRSMDMssgHandleGetItem(int32_t handle, uint32_t flags, void* buffer, const char* name, int32_t count,
                               void* value, int32_t valueSize) {
  return g_handles.Call(handle, [&](MDTable& t) {
    return ZRSMDMssgGetItem(&t, flags, buffer, name, count, value, valueSize);
  });
}

int32_t ZRSMDMssgHandleGetItemEx(int32_t handle, uint32_t flags, void* buffer, const char* name, int32_t count,
                                 void* value, int32_t valueSize, uint32_t* form, int32_t* elementSize) {
  return g_handles.Call(handle, [&](MDTable& t) {
    return ZRSMDMssgGetItemEx(&t, flags, buffer, name, count, value, valueSize, form, elementSize);
  });
}

int32_t ZRSMDMssgHandleItemText(int32_t handle, uint32_t flags, void* buffer, uint32_t* form, int32_t* count,
                                char* line, int32_t lineSize) {
  return g_handles.Call(handle, [&](MDTable& t) {
    return ZRSMDMssgItemText(&t, flags, buffer, form, count, line, lineSize);
  });
}

int32_t ZRSMDMssgHandleAutoRes(int32_t handle, uint32_t mode, const SecsHeader* header, void* buffer,
                               int32_t length, int32_t bufferSize, char* receivedName, char* replyName,
                               int32_t* replySf) {
  return g_handles.Call(handle, [&](MDTable& t) {
    return ZRSMDMssgAutoRes(&t, mode, header, buffer, length, bufferSize, receivedName, replyName, replySf);
  });
}

// Reads single numbers out of the table. To walk the build area, take its start from code 106 and
// its count from 105, ask 501 for the definition index of each item, then 300, 303 or 304 for that
// definition. With start 120 and count 4, the items are 120 to 123.
int32_t ZRSMDMssgHandleQuery(int32_t handle, uint32_t, int32_t code, void* buffer, int32_t bufferSize,
                             int32_t index) {
  return g_handles.Call(handle, [&](MDTable& t) -> int32_t {
    // The buffer is cleared for every code, including those that return their answer only as the
    // result.
    if (buffer != nullptr && bufferSize > 0) std::memset(buffer, 0, static_cast<std::size_t>(bufferSize));
    switch (code) {
      case 10:
        return t.ment;
      case 105:
        return t.bmsg.noi;
      case 106:
        return t.bmsg.ino;
      case 300:
      case 303:
      case 304: {
        // The limit is the capacity, not the number of loaded definitions, because received and
        // expanded items lie behind the loaded ones.
        if (index < 0 || index >= t.xitem || t.items == nullptr) return E_INVAL;
        const MDItemDef& d = t.items[index];
        // The form's upper half can carry a charset, so the value should be taken as a bit
        // pattern; with the top bit set it comes back negative.
        if (code == 303) return static_cast<int32_t>(d.form);
        if (code == 304) return d.sz;
        // The name goes into the buffer and is cut to its size; the result is 0 with or without a
        // buffer.
        if (buffer != nullptr && bufferSize > 0) ZRWStringCopyN(static_cast<char*>(buffer), d.name, bufferSize);
        return 0;
      }
      case 501:
        if (index < 0 || index >= t.xmitem || t.mitems == nullptr) return E_INVAL;
        return t.mitems[index].mno;
      default:
        // An unknown code gives 0, which the caller cannot tell from a genuine zero.
        return 0;
    }
  });
}
