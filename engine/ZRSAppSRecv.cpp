// The receive callback of the engine's connection: the library's callback
// receive thread calls it for every record of the receive queue.
#include "ZRSAppS.h"

int32_t ZRSAppCBRecv(intptr_t, CallbackRecord* record) {
  if (record == nullptr) return 0;
  const int32_t result = record->rtn;
  int32_t kind = kZRSAppLineRecv;
  if (result >= E_DESELECT && result <= E_CONNECT) {
    kind = kZRSAppLineControl;
  } else if (record->req >= 66 && record->req <= 69) {
    kind = kZRSAppLineSend;  // an S9 message the controller sent by itself
  }

  int32_t devid = record->devid;
  if (result == E_NOTCONNECT) {
    const uint32_t mode = zrs_field::load(g_zrsApp.acb.secsmode);
    if ((mode & 0x8001) == 0x8001) {
      ZRSAppLogComm(kind, devid | 0x10000, record->sf, record->sysbytes, &record->header,
                    record->body, result);
    } else {
      devid = 0xFFFF;
    }
  }
  ZRSAppLogComm(kind, devid, record->sf, record->sysbytes, &record->header, record->body, result);
  if (result < 0 || kind != kZRSAppLineRecv) return 0;

  LastReceived& last = g_zrsApp.last;
  last.header = record->header;
  last.sysbytes.store(record->sysbytes);
  last.devid.store(record->devid);
  last.sf.store(record->sf & 0x7FFF);
  return 0;
}
