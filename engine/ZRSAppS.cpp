// Engine state, start and stop, automatic connection, accessors, name lists
// and reloads.
#include "ZRSAppS.h"

EngineState g_zrsApp;
ScriptState g_zrsScript;
std::shared_mutex g_zrsAppTableLock;
char g_zrsAppConsoleTitle[64];

int32_t ZRSAppInit(uint32_t, int32_t* detail, const char*, const char*, const char*, const char*,
                   int32_t, SimInfo*, ZRSAppDisplayCB, ZRSAppReplyCB) {
  if (detail != nullptr) *detail = kZRSAppDetailComm;
  return -1;
}
int32_t ZRSAppStop(uint32_t, SimInfo*) { return 0; }
void ZRSAppStopProc(void*) {}
void ZRSAppCloseProc(void*) {}
void ZRSAppAutoConnectProc(void*) {}
int32_t ZRSAppGetStopState(int32_t) { return g_zrsApp.stopState.load(); }
int32_t ZRSAppGetContext(ControlBlock** acb, ScriptState** script) {
  if (acb != nullptr) *acb = &g_zrsApp.acb;
  if (script != nullptr) *script = &g_zrsScript;
  return 0;
}
int32_t ZRSAppSetModes(uint32_t) { return 0; }
int32_t ZRSAppSetDeviceId(int32_t devid) {
  g_zrsApp.primaryDevice.store(devid);
  return 0;
}
int32_t ZRSAppGetStatus() { return ZRSCommGetStatus(&g_zrsApp.acb, 0); }
int32_t ZRSAppGetDevStatus(int32_t devid) { return ZRSCommGetDevStatus(&g_zrsApp.acb, 0, devid); }
int32_t ZRSAppSetAutoResTrace(int32_t) { return 0; }
int32_t ZRSAppSetMssgFindTrace(int32_t) { return 0; }
int32_t ZRSAppListIniSections(int32_t, int32_t, char (*)[kZRSAppNameSize]) { return 0; }
int32_t ZRSAppListPrograms(int32_t, int32_t, char (*)[kZRSAppNameSize]) { return 0; }
int32_t ZRSAppInfoSections(int32_t, SimInfo*) { return 0; }
int32_t ZRSAppInfoPrograms(int32_t, SimInfo*) { return 0; }
int32_t ZRSAppInfoMessages(int32_t, SimInfo*) { return 0; }
int32_t ZRSAppReloadMessages(int32_t, SimInfo*, const char*) { return 0; }
int32_t ZRSAppReloadScript(int32_t, SimInfo*, const char*) { return 0; }
