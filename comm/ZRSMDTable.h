// The message-definition table record (module ZRSMDMssg) on its own: the
// control block of the condition-file reader embeds two tables, and the
// table keeps a pointer back to its block, so the two headers share this one
// instead of including each other. The operations on a table are declared
// in ZRSMDMssg.h.
#pragma once

#include <cstdint>

#include "ZRSMssg.h"
#include "ZRWThread.h"

// Defined by the condition-file reader; a table only keeps a pointer to it.
struct ControlBlock;

// Number of value slots of a message item: slot 0 the value sent, slots 1 to
// 5 the patterns a received item may match.
constexpr int32_t kMDValueSlots = 6;

// Length of a definition or item name, with its NUL.
constexpr int32_t kMDNameSize = 32;

// One message definition.
struct MDMssgDef {
  char name[kMDNameSize];  // message name, upper case in SML tables
  int32_t sf;              // stream << 8 | function
  uint32_t at;             // kMDAt* flags
  int32_t noi;             // number of message items
  int32_t ino;             // index of the first message item
};

// One item of one message, in body order; a list item is followed by its
// elements.
struct MDMssgItem {
  int32_t mno;                    // item definition; 0 for a list of fixed count
  int32_t e;                      // 1 = left out of the body being built
  int32_t dp;                     // nesting depth (work areas only)
  int32_t nop;                    // element count of value 0, or of a fixed list
  int32_t nol[kMDValueSlots];     // length in bytes of each value
  uint8_t* val[kMDValueSlots];    // each value in the pool, null when absent
};

// A message-definition table. Plain data: a zero-filled record is a closed
// table. The arrays belong to the table from its open to its close.
//
// Lock: a build (Create to Build), a find (Find to FindEnd) and an
// identification (Identify to IdentifyEnd) hold the table lock from start to
// end; xlkf names the operation and xlkowner the thread. Only that thread's
// end call releases it, so an end call after a failed start, or from another
// thread, releases nothing.
//
// Work areas: building and matching copy message items and their item
// definitions behind the loaded entries, one item definition per message item
// (the two run in parallel). The index field of such a copy keeps the index
// of the loaded item definition it came from, so that the loaded name, count
// range and flags stay known however the copy is renamed or narrowed.
struct MDTable {
  uint32_t op;             // kZRSWTag while open
  ControlBlock* acb;       // control block whose settings were taken
  char file[260];          // path of the definition file
  uint32_t secsmode;       // the block's SECSMODE
  uint32_t devmode;        // the block's DEVMODE
  int32_t xmsgsize;        // the block's XMSGSIZE
  int32_t xitem, citem;    // capacity and count of item definitions
  int32_t xmssg, cmssg;    // capacity and count of message definitions
  int32_t xmitem, cmitem;  // capacity and count of loaded message items
  int32_t xpool, cpool;    // capacity and bytes used of the value pool
  int32_t xlen;            // size of the output buffer of the message being built
  int32_t ment;            // index of the definition being built
  int32_t mitem, mmitem, mpool;  // ends of the build area
  int32_t aitem, amitem, apool;  // ends of the received area
  int32_t pip;             // next received item of the item-definition walk
  int32_t xlkf;            // holder of the table lock: kMDLock*
  uint64_t xlkowner;       // thread that holds the table lock for xlkf, 0 none
  int32_t artrc;           // automatic-reply trace lines active for this call
  int32_t fdtrc;           // find trace lines active for this call
  int32_t cskip;           // lines of the file that the load skipped
  ZRWLockRecord lock;      // initialised only when opened with kMDCallerLock
  MDItemDef* items;        // xitem item definitions
  MDMssgDef* mssgs;        // xmssg message definitions
  MDMssgDef bmsg;          // the message being built
  MDMssgDef rmsg;          // the message being matched
  MDMssgItem* mitems;      // xmitem message items
  uint8_t* pool;           // xpool bytes
};
