// The window's settings that the main form reads as well as the frame that
// owns them (menus Setting and Display, the settings file).
#pragma once

#include <cstdint>

extern uint32_t g_dwSetup;  // the setup bits passed to the engine
extern int g_bTestMode;     // communication test mode (never saved)
extern int g_bSaveWindow;   // keep placement, status bar and pane sizes
