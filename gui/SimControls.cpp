/*
 * Turns the simulation, connection and scenario states into enable flags, captions and a status
 * label, and builds the error texts and the message path shown for a run. DecideControls compares
 * the current states with those last applied and returns plain values; it touches no widget and
 * keeps no state. The error texts come from two-language tables: ResultBoxText picks the row by
 * result code, while ConnErrorText and SendErrorBoxText only choose the table. RunMessagePath
 * works on path text alone, but resolves a relative path against the current directory.
 */
#include "SimControls.h"

#include "ZRSAppS.h"
#include "ZRSCommError.h"

#include <cstdio>
#include <filesystem>

namespace {

// The format must hold exactly one int conversion, as it comes from a table at run time. Output is
// cut at 511 bytes.
std::string Format(const char* format, int a) {
  char text[512];
  std::snprintf(text, sizeof text, format, a);
  return text;
}

// The conversions take a first and b second, so a text with both numbers must name the device ID
// before the result.
std::string Format2(const char* format, int a, int b) {
  char text[512];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

struct DetailLine {
  int code;
  const char* english;
  const char* japanese;
};

// Each text brings its own blank line and indent, so it can be appended directly to the first
// line. Codes 9, 10 and 13 have no row.
constexpr DetailLine kStartDetails[] = {
    {1, "\n\n    SECS communication process initialize error", "\n\n    SECS 通信初期化エラー"},
    {2, "\n\n    Message definition file error", "\n\n    メッセージ定義ファイル・エラー"},
    {3, "\n\n    Host/Equip specification not match SECSMODE of .ini",
     "\n\n    Host/Equip 指定が .ini の SECSMODE 指定と合致していません"},
    {4, "\n\n    Simulator information table allocation error", "\n\n    シミュレータ情報テーブル割付エラー"},
    {5, "\n\n    Scenario sequence definition file error", "\n\n    シナリオ・シーケンス定義ファイル・エラー"},
    {6, "\n\n    Message table creation error", "\n\n    メッセージ・テーブル作成エラー"},
    {7, "\n\n    Message item table creation error", "\n\n    メッセージ項目テーブル作成エラー"},
    {8, "\n\n    Scenario program table creation error", "\n\n    シナリオ・プログラム・テーブル作成エラー"},
    {11, "\n\n    Termination process at the last connection has not been completed",
     "\n\n    前回接続時の終了処理が完了していません"},
    {12, "\n\n    Memory allocation error", "\n\n    メモリ割付エラー"},
    {14, "\n\n    Unable to read SECS communication condition setting file (.ini)",
     "\n\n    SECS 通信条件設定ファイル (.ini) を読み込めません"},
};

}  // namespace

// The values are filled in whether or not a group's flag is set; the flags only say that a state
// the group depends on has changed.
ControlsDecision DecideControls(const ControlsInput& in) {
  ControlsDecision d;
  const bool simChanged = in.simState != in.shownSim;
  const bool connChanged = in.connState != in.shownConn;
  const bool seqChanged = in.seqState != in.shownSeq;
  const bool running = in.simState == kSimRunning;
  const bool stopping = in.simState == kSimStopping;
  const bool hsms = (in.flags & SIMINFO_HSMS) != 0;
  const bool active = (in.flags & SIMINFO_ACTIVE) != 0;
  const bool gs = (in.flags & SIMINFO_GS) != 0;

  d.group1 = simChanged;
  // Any state but idle takes the "Stop" layout, stopping included. There the button itself is off,
  // so a stop cannot be asked for twice.
  if (in.simState == kSimIdle) {
    d.startCaption = "Start";
    d.startOn = true;
    d.fileButtonsOn = true;
    d.pathsReadOnly = false;
    d.sectionOn = true;
    d.deviceOn = false;
  } else {
    d.startCaption = "Stop";
    d.startOn = !stopping;
    d.fileButtonsOn = false;
    d.pathsReadOnly = true;
    d.sectionOn = false;
    d.deviceOn = true;
  }

  d.group2 = simChanged || seqChanged;
  // A scenario that runs (10, 11), is paused (12) or is about to stop (1) keeps both reload
  // buttons off. The sequence reload also needs a path.
  d.reloadMessageOn = running && in.seqState == 0;
  d.reloadSequenceOn = d.reloadMessageOn && !in.seqPathEmpty;

  d.group3 = simChanged || connChanged;
  const int c = in.connState;
  // Without HSMS there is nothing to connect or select by hand, so the buttons stay off and only
  // state 3 counts as running.
  if (!hsms) {
    d.label = c == 3 ? "Running" : "Not running";
    d.connectCaption = "Connect";
    d.connectOn = d.selectOn = d.deselectOn = false;
  } else {
    d.label = (c == 1 || c == 2 || c == 4) ? "Connected" : c == 3 ? "Selected" : "Not connect";
    // In states 2 to 4 a further Select needs both the GS and the active flag. State 1 allows it
    // without GS.
    const bool selectAny = gs && active;
    switch (c) {
      case 0: d.connectCaption = "Connect"; d.connectOn = true; d.selectOn = false; d.deselectOn = false; break;
      case 1: d.connectCaption = "Separate"; d.connectOn = true; d.selectOn = true; d.deselectOn = false; break;
      case 2: d.connectCaption = "Separate"; d.connectOn = false; d.selectOn = selectAny; d.deselectOn = false; break;
      case 3: d.connectCaption = "Separate"; d.connectOn = true; d.selectOn = selectAny; d.deselectOn = true; break;
      case 4: d.connectCaption = "Separate"; d.connectOn = true; d.selectOn = selectAny; d.deselectOn = false; break;
      // Takes -1, no connection at all: unlike state 0, even Connect is off.
      default: d.connectCaption = "Connect"; d.connectOn = d.selectOn = d.deselectOn = false; break;
    }
    // The passive side may neither connect nor make the first Select. In state 1 it is left with
    // Separate alone.
    if (!active) {
      if (c == 0) d.connectOn = false;
      if (c == 1) d.selectOn = false;
    }
    // Must follow the switch and the passive rule, because it overrides what they allowed.
    if (stopping) {
      d.connectOn = false;
      d.selectOn = false;
    }
  }

  d.group4 = simChanged || connChanged || seqChanged;
  // The order of the tests matters: the scenario state counts only once a simulation runs, has
  // programs and has reached connection state 3.
  if (!running || !in.hasPrograms) {
    d.runOn = d.stopOn = d.pauseOn = d.stepOn = d.programsOn = false;
  } else if (c != 3) {
    // A program can already be chosen before the connection is ready, but not started.
    d.runOn = d.stopOn = d.pauseOn = d.stepOn = false;
    d.programsOn = true;
  } else {
    // The program list is open only at 0, so the choice cannot change under a running or paused
    // program. Paused (12) allows Run, Step and Stop; stop requested (1) falls to the default and
    // turns everything off.
    switch (in.seqState) {
      case 0: d.runOn = true; d.stopOn = false; d.pauseOn = false; d.stepOn = true; d.programsOn = true; break;
      case 10: d.runOn = false; d.stopOn = true; d.pauseOn = true; d.stepOn = false; d.programsOn = false; break;
      case 11: d.runOn = false; d.stopOn = true; d.pauseOn = false; d.stepOn = false; d.programsOn = false; break;
      case 12: d.runOn = true; d.stopOn = true; d.pauseOn = false; d.stepOn = true; d.programsOn = false; break;
      default: d.runOn = d.stopOn = d.pauseOn = d.stepOn = d.programsOn = false; break;
    }
  }
  return d;
}

std::string StartNoIniText(bool english) {
  return english ? "Error occurred during simulation start processing.\n\n    SECS communication condition "
                   "setting file  (.ini) is not specified"
                 : "シミュレーション開始処理でエラーが発生しました。\n\n    SECS 通信条件設定ファイル (.ini) "
                   "が指定されていません";
}

// Detail 2 in English gives "Error occurred during simulation start processing. (2)", a blank line
// and the message definition line. Detail 9 gives the first sentence alone.
std::string StartErrorText(int detail, bool english) {
  std::string text = Format(english ? "Error occurred during simulation start processing. (%d)"
                                    : "シミュレーション開始処理でエラーが発生しました。(%d)",
                            detail);
  for (const DetailLine& line : kStartDetails) {
    if (line.code == detail) text += english ? line.english : line.japanese;
  }
  return text;
}

namespace {

// Rows shared by the connection buttons and the message tree's Send.
constexpr ResultText kNotForService{E_NODEV, "DeviceID (0x%04x) is not for service. (%d)",
                                    "指定 DeviceID (0x%04x) は処理対象ではありません。(%d)", true};
constexpr ResultText kIllegalTiming{E_ILSEQ, "Illegal timing for specified message. (%d)",
                                    "指定メッセージを送信するタイミングではありません。(%d)", false};
constexpr ResultText kNotSelected{E_NOEXEC, "SessionID (0x%04x) is not selected. (%d)",
                                  "指定 SessionID (0x%04x) は Select されていません。(%d)", true};

// Each table ends with the row of every other result (result 0).
constexpr ResultText kConnectTexts[] = {
    {E_CONN_ERR, "Connect error. (%d)", "Connect できませんでした。(%d)", false},
    {0, "Error occure at connecting process. (%d)", "Connect 処理でエラーが発生しました。(%d)", false}};
constexpr ResultText kSeparateTexts[] = {
    kNotForService, kIllegalTiming, kNotSelected,
    {0, "Error occured at separationg process. (%d)", "Separate 処理でエラーが発生しました。(%d)", false}};
// E_ILSEQ has its own row here: for Select it means already selected, so kIllegalTiming must not
// be put in this table.
constexpr ResultText kSelectTexts[] = {
    kNotForService,
    {E_ILSEQ, "SessionID (0x%04x) is already selected. (%d)", "指定 SessionID (0x%04x) は既に Select されています。(%d)",
     true},
    {0, "Error occured at selectiong process. (%d)", "Select 処理でエラーが発生しました。(%d)", false}};
constexpr ResultText kDeselectTexts[] = {
    kNotForService, kIllegalTiming,
    {E_NOEXEC, "SessionID (0x%04x) is not selected yet. (%d)", "指定 DeviceID (0x%04x) は Select されていません。(%d)",
     true},
    {0, "Error occured at deselectiong process. (%d)", "Deselect 処理でエラーが発生しました。(%d)", false}};
constexpr ResultText kSendTexts[] = {
    kNotForService, kIllegalTiming, kNotSelected,
    {0, "Error occured at sending message process. (%d)", "SECS Message 送信処理でエラーが発生しました。(%d)", false}};

}  // namespace

// The search starts from the last row as the fallback, so the table must not be empty and its
// general row must stay last.
std::string ResultBoxText(std::span<const ResultText> table, int result, int devid, bool english) {
  const ResultText* row = &table.back();
  for (const ResultText& r : table) {
    if (r.result == result) {
      row = &r;
      break;
    }
  }
  const char* format = english ? row->english : row->japanese;
  // withDevid must agree with the conversions in both languages. A devid of 10 is printed as
  // 0x000a, followed by the result in decimal.
  return row->withDevid ? Format2(format, devid, result) : Format(format, result);
}

std::string ConnErrorText(ConnButton button, int result, int devid, bool english) {
  switch (button) {
    case ConnButton::Connect: return ResultBoxText(kConnectTexts, result, devid, english);
    case ConnButton::Separate: return ResultBoxText(kSeparateTexts, result, devid, english);
    case ConnButton::Select: return ResultBoxText(kSelectTexts, result, devid, english);
    case ConnButton::Deselect: return ResultBoxText(kDeselectTexts, result, devid, english);
  }
  return std::string();
}

std::string SendErrorBoxText(int result, int devid, bool english) {
  return ResultBoxText(kSendTexts, result, devid, english);
}

// With the condition file /p/a/x.ini, /p/a/msg/m.txt becomes msg/m.txt, while /p/ab/m.txt stays
// whole because the compared prefix ends in a slash.
std::string RunMessagePath(const std::string& mdmssg, const std::string& iniPath) {
  namespace fs = std::filesystem;
  std::string path = mdmssg;
  for (char& ch : path) {
    if (ch == '\\') ch = '/';
  }
  if (path.empty()) return path;
  std::error_code ec;
  // Dots are resolved in the text only; symbolic links are not followed, so a file reached through
  // a link may count as outside.
  std::string dir = fs::absolute(fs::path(iniPath), ec).lexically_normal().parent_path().string();
  if (ec) return path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string full = fs::absolute(fs::path(path), ec).lexically_normal().string();
  if (ec) return path;
  // The root already ends in a slash; a second one would match no path.
  const std::string prefix = dir == "/" ? dir : dir + "/";
  // The strict size test keeps the result from being empty.
  if (full.size() > prefix.size() && full.compare(0, prefix.size(), prefix) == 0) {
    return full.substr(prefix.size());
  }
  return full;
}

// "S1F13" gives 1 and 13, and text after the second number is ignored. On failure the outputs keep
// their old values.
bool ParseReplyName(const char* name, int* stream, int* function) {
  int s = 0;
  int f = 0;
  if (name == nullptr || std::sscanf(name, "S%dF%d", &s, &f) != 2) return false;
  *stream = s;
  *function = f;
  return true;
}
