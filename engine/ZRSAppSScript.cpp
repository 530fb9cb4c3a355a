// The scenario script file: loader and line reader.
#include "ZRSAppS.h"

int32_t ZRSAppScriptLoad() { return -1; }
void ZRSAppScriptClear() {}
void ZRSAppScriptClearVariables() {}
int32_t ZRSAppScriptReadLine(char*, int32_t) { return -1; }
int32_t ZRSAppScriptNextLine(int32_t, char* buffer, int32_t size) { return ZRSAppScriptReadLine(buffer, size); }
int32_t ZRSAppScriptRewind(uint32_t flags) { return static_cast<int32_t>(flags & 1); }
int32_t ZRSAppScriptTop(uint32_t flags) { return ZRSAppScriptRewind(flags); }
int32_t ZRSAppScriptPrepLine(char*, char*) { return 0; }
int32_t ZRSAppScriptTrimRight(uint32_t, char*) { return 0; }
