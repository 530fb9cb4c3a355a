// The simulation half of the main form, free of widgets: which controls the
// states allow, the texts of the start and connection error boxes, the reply
// code of a chosen reply and the message path shown for a run.
#pragma once

#include "MainFormIds.h"

#include <cstdint>
#include <span>
#include <string>

// What the enable logic reads.
struct ControlsInput {
  int simState = kSimIdle;  // kSimIdle, kSimStopping or kSimRunning
  int connState = -1;  // -1 none, else the engine's 0..4
  int seqState = 0;    // 0 idle, 1 stop requested, 10 run, 11 step, 12 paused
  int shownSim = -1, shownConn = -1, shownSeq = -1;  // the states last applied
  uint32_t flags = 0;  // SIMINFO_* of the running simulation
  bool hasPrograms = false;
  bool seqPathEmpty = true;
};

// What it decides; a group is applied only when its flag is set.
struct ControlsDecision {
  bool group1 = false;  // Start/Stop, file buttons, path edits, section and device lists
  const char* startCaption = "Start";
  bool startOn = true;
  bool fileButtonsOn = true;  // IDC_CONDITION, IDC_MESSAGE, IDC_SEQUENCE
  bool pathsReadOnly = false;  // IDC_PATH_INI, IDC_PATH_MSG, IDC_PATH_SEQ
  bool sectionOn = true;       // IDC_SECTION
  bool deviceOn = false;       // IDC_DEVICE_ID

  bool group2 = false;  // the two reload buttons
  bool reloadMessageOn = false;   // IDC_RELOAD_MESSAGE
  bool reloadSequenceOn = false;  // IDC_RELOAD_SEQUENCE

  bool group3 = false;  // status label and connection buttons
  const char* label = "Not connect";
  const char* connectCaption = "Connect";
  bool connectOn = false;   // IDC_CONNECT
  bool selectOn = false;    // IDC_SELECT
  bool deselectOn = false;  // IDC_DESELECT

  bool group4 = false;  // scenario buttons and program list
  bool runOn = false, stopOn = false, pauseOn = false, stepOn = false;  // IDC_RUN to IDC_STEP
  bool programsOn = false;  // IDC_FUNCTION
};

ControlsDecision DecideControls(const ControlsInput& in);

// The start error box: the first line with the detail code, then the detail's
// line (none for codes without one). UTF-8.
std::string StartErrorText(int detail, bool english);
// The box of a start without a condition file.
std::string StartNoIniText(bool english);

// The text of a failed request's box by its result: a table's row of that
// result, else its last row; formats take the result, or the device ID and
// the result.
struct ResultText {
  int result;
  const char* english;
  const char* japanese;
  bool withDevid;
};
std::string ResultBoxText(std::span<const ResultText> table, int result, int devid, bool english);

// The connection buttons.
enum class ConnButton { Connect, Separate, Select, Deselect };
// The error box's text of a failed request (devid as shown: 0 for -1).
std::string ConnErrorText(ConnButton button, int result, int devid, bool english);
// The error box's text of a failed Send from the message tree.
std::string SendErrorBoxText(int result, int devid, bool english);

// The message path shown for a run, from the condition file's MDMSSG (made
// absolute by the reader): the part after the condition file's directory
// when it lies inside it, else the whole path; '\' read as '/'.
std::string RunMessagePath(const std::string& mdmssg, const std::string& iniPath);

// Stream and function of a chosen reply name read as "S%dF%d"; false when
// the name does not read so.
bool ParseReplyName(const char* name, int* stream, int* function);
