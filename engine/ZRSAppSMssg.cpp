// The script's message statements: RESERVE, CANCEL, WAIT, RECEIVE, RELEASE
// and SEND, and the script's side of the inbox that the receive callback
// fills.
#include "ZRSAppS.h"

int32_t ZRSAppScriptReserve(char*) { return 0; }
int32_t ZRSAppScriptCancel(char*) { return 0; }
int32_t ZRSAppScriptWait(char*) { return 0; }
int32_t ZRSAppScriptReceive(char*) { return 0; }
int32_t ZRSAppScriptRelease(char*) { return 0; }
int32_t ZRSAppScriptSend(char*) { return 0; }
