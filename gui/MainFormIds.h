// The main form's names for its numbers, free of widgets: the ids of its
// controls (a control's object name is "ctl" and its id) and the states of
// the simulation as the window sees it.
#pragma once

// State of the simulation as the window sees it.
constexpr int kSimIdle = 0;
constexpr int kSimStopping = 1;
constexpr int kSimRunning = 10;

// Control ids of the form.
enum MainViewControl : int {
  IDC_FUNCTION = 1002,
  IDC_SECTION = 1003,
  IDC_DEVICE_ID = 1004,
  IDC_STATUS = 1011,
  IDC_LABEL_SECTION = 1012,
  IDC_GROUP = 1013,
  IDC_LABEL_SCENARIO = 1014,
  IDC_LABEL_DEVICE_ID = 1015,
  IDC_PATH_INI = 1021,
  IDC_PATH_MSG = 1022,
  IDC_PATH_SEQ = 1023,
  IDC_CONDITION = 1031,
  IDC_MESSAGE = 1032,
  IDC_SEQUENCE = 1033,
  IDC_RELOAD_MESSAGE = 1034,
  IDC_RELOAD_SEQUENCE = 1035,
  IDC_START = 1041,
  IDC_CONNECT = 1042,
  IDC_SELECT = 1043,
  IDC_RUN = 1044,
  IDC_STOP = 1045,
  IDC_PAUSE = 1046,
  IDC_STEP = 1047,
  IDC_DESELECT = 1048,
};
