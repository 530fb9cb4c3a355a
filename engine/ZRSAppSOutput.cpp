// The script's statements that do not talk to the peer: SLEEP, EXEC,
// DISPLAY, PRINT and PAUSE.
#include "ZRSAppS.h"

int32_t ZRSAppScriptExec(char*) { return 0; }
int32_t ZRSAppScriptSleep(char*) { return 0; }
int32_t ZRSAppScriptDisplay(char*) { return 0; }
int32_t ZRSAppScriptPrint(char*) { return 0; }
int32_t ZRSAppScriptPause(char*) { return 0; }
