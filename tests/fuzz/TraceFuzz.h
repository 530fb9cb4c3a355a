// A control block whose communication trace writes everything a received
// message can show (item lines, hex dump, names from a definition table),
// into a file of the fuzz directory that is emptied for each input.
#pragma once

#include <unistd.h>

#include <string>

#include "FuzzUtil.h"
#include "ZRSLib.h"
#include "ZRSMDMssg.h"
#include "ZRSTrace.h"
#include "ZRWTrace.h"

namespace fuzz {

// Opens the 't' and 'e' traces of acb and loads the controller's definition
// table (for the names) from the equipment sample.
inline void openTraces(ControlBlock* acb) {
  check(ZRSLibLockInit(&acb->lktrace, 0) == 0);
  acb->trctlevel = 99;
  for (TraceHandle* trace : {&acb->trct, &acb->trce}) {
    const std::string path = workDir() + (trace == &acb->trct ? "/t.trc" : "/e.trc");
    check(ZRWTraceOpen(trace, kZRWTraceOpenLocked | kZRWTraceOpenLockRecord | kZRWTraceOpenNoHeader,
                       path.c_str(), nullptr, 0) == 0);
    ZRWTraceSetAttr(trace, kZRWTraceToFile, 0x10b, acb->trctlevel, 0);
  }
  acb->mdmxitem = kMDDefaultItems;
  acb->mdmxmssg = kMDDefaultMssgs;
  acb->mdmxmitem = kMDDefaultMItems;
  acb->mdmxpool = kMDDefaultPool;
  const std::string defs = std::string(PELMORA_SOURCE_DIR) + "/samples/equip.sml";
  check(ZRSMDMssgOpen(&acb->mdt[1], kMDCallerLock, acb, defs.c_str()) == 0);
}

// Empties the trace files, so that a long run does not fill the disk.
inline void emptyTraces(ControlBlock* acb) {
  for (const TraceHandle* trace : {&acb->trct, &acb->trce}) {
    if (trace->fd > 0 && ::ftruncate(trace->fd, 0) != 0) {
    }
  }
}

}  // namespace fuzz
