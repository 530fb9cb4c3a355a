// Sections and keys of the window's settings file (PelmoraWin.ini, or
// PelmoraEWin.ini in English mode) with their defaults. All are read with
// these defaults; nothing is written during start-up.
#pragma once

// [MainFrm]: the frame's keys.
inline constexpr const char* kProfMainFrm = "MainFrm";
inline constexpr const char* kProfSave = "Save";    // 1: keep placement, status bar, pane sizes
inline constexpr int kProfSaveDefault = 0;
inline constexpr const char* kProfShow = "Show";    // show command; 0 or above 10 taken as 1
inline constexpr int kProfShowDefault = 1;
inline constexpr const char* kProfPos = "Pos";      // "left, right, top, bottom"; default empty
inline constexpr const char* kProfSBar = "SBar";    // 1: status bar shown
inline constexpr int kProfSBarDefault = 1;
inline constexpr const char* kProfSetup = "Setup";  // the setup bits
inline constexpr int kProfSetupDefault = 0;

// [MainView]: the main view's keys (texts default to empty).
inline constexpr const char* kProfMainView = "MainView";
inline constexpr const char* kProfPathIni = "PathIni";
inline constexpr const char* kProfPathMsg = "PathMsg";
inline constexpr const char* kProfPathSeq = "PathSeq";
inline constexpr const char* kProfIniSect = "IniSect";
inline constexpr const char* kProfIniDId = "IniDId";
inline constexpr const char* kProfSeqFunc = "SeqFunc";
// Pane sizes in pixels; the defaults are these values at 96 dpi, passed
// through DpiScaleY (SplitH) and DpiScaleX (SplitWU, SplitWL) when read.
inline constexpr const char* kProfSplitH = "SplitH";
inline constexpr int kProfSplitHDefault96 = 226;
inline constexpr const char* kProfSplitWU = "SplitWU";
inline constexpr int kProfSplitWUDefault96 = 400;
inline constexpr const char* kProfSplitWL = "SplitWL";
inline constexpr int kProfSplitWLDefault96 = 400;

// [Color]: the status label colours, "red, green, blue"; never written. The
// keys are "Color%02d" of the indices 0 and 1.
inline constexpr const char* kProfColor = "Color";
inline constexpr const char* kProfColor00 = "Color00";  // session selected (or SECS-I line open)
inline constexpr int kProfColor00Default[3] = {100, 255, 100};
inline constexpr const char* kProfColor01 = "Color01";  // connected, not selected
inline constexpr int kProfColor01Default[3] = {255, 255, 100};
