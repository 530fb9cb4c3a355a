// The simulation half of the main form without widgets: the enable logic as
// a table of cases, the error box texts, the message path shown for a run,
// the reply dialog's entries and the header dialog's reading of its fields.
#include "ReplyDlg.h"
#include "SimControls.h"
#include "ZRSCommError.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Feeds plain structs to the functions behind the form and its dialogs and compares the decision,
// text or list they return, so no window, event loop or engine is needed. Running() builds the
// input for a started simulation, and the table tests pass one such input per row to
// DecideControls. The later tests fill SimInfo, SecsHeader and XmodBlock by hand, as the reply and
// header dialogs would get them. Each test builds its own input, so their order does not matter.
constexpr uint32_t kHsmsActive = SIMINFO_HSMS | SIMINFO_ACTIVE;
// Passive is the HSMS flag without SIMINFO_ACTIVE, and the SECS-I rows pass 0, without either
// flag.
constexpr uint32_t kHsmsPassive = SIMINFO_HSMS;

// The shown fields keep their defaults, so the tables get groups 3 and 4 reported as changed; a
// test for unchanged groups has to set them itself. The sequence path counts as filled, otherwise
// reloading the sequence would be off from the start.
ControlsInput Running(uint32_t flags, int conn, int seq = 0, bool programs = true) {
  ControlsInput in;
  in.simState = kSimRunning;
  in.connState = conn;
  in.seqState = seq;
  in.flags = flags;
  in.hasPrograms = programs;
  in.seqPathEmpty = false;
  return in;
}

// One row: the states in, the buttons out (IDC_CONNECT, IDC_SELECT, IDC_DESELECT;
// IDC_RUN to IDC_STEP, IDC_FUNCTION).
struct ConnCase {
  // Goes to SCOPED_TRACE, so a failing row is named although the rows share one test.
  const char* what;
  ControlsInput in;
  const char* label;
  const char* connectCaption;
  bool connect, select, deselect;
};

// The label and the button caption follow the connection state, the enabling also the role. In
// state 4 an active host reads Connected and may Separate, but can neither select nor deselect. A
// passive side gets no Connect in state 0, since it has to wait for the other end. With
// SIMINFO_GS, Select stays enabled in states 2 and 3.
TEST(SimControls, ConnectionGroupFollowsTheStateTable) {
  // While stopping, Connect and Select are off although the state is still 3; Deselect stays on.
  ControlsInput stoppingIn = Running(kHsmsActive, 3);
  stoppingIn.simState = kSimStopping;
  // The default input is a simulation that is not running; the flags left from the last run must
  // not enable a button.
  ControlsInput idle;
  idle.flags = kHsmsActive;  // the flags of the last run stay
  const ConnCase cases[] = {
      {"active, not connected", Running(kHsmsActive, 0), "Not connect", "Connect", true, false, false},
      {"active, connected", Running(kHsmsActive, 1), "Connected", "Separate", true, true, false},
      {"active, selecting", Running(kHsmsActive, 2), "Connected", "Separate", false, false, false},
      {"active, selected", Running(kHsmsActive, 3), "Selected", "Separate", true, false, true},
      {"active, deselecting", Running(kHsmsActive, 4), "Connected", "Separate", true, false, false},
      {"active GS, selected", Running(kHsmsActive | SIMINFO_GS, 3), "Selected", "Separate", true, true, true},
      {"active GS, selecting", Running(kHsmsActive | SIMINFO_GS, 2), "Connected", "Separate", false, true, false},
      {"passive, not connected", Running(kHsmsPassive, 0), "Not connect", "Connect", false, false, false},
      {"passive, connected", Running(kHsmsPassive, 1), "Connected", "Separate", true, false, false},
      {"active, no state", Running(kHsmsActive, -1), "Not connect", "Connect", false, false, false},
      {"SECS-I, line closed", Running(0, 0), "Not running", "Connect", false, false, false},
      {"SECS-I, line open", Running(0, 3), "Running", "Connect", false, false, false},
      {"stopping, selected", stoppingIn, "Selected", "Separate", false, false, true},
      {"idle", idle, "Not connect", "Connect", false, false, false},
  };
  for (const ConnCase& c : cases) {
    const ControlsDecision d = DecideControls(c.in);
    SCOPED_TRACE(c.what);
    // The group flag says that the values below are to be applied, so it has to be set for the row
    // to mean something.
    EXPECT_TRUE(d.group3);
    EXPECT_STREQ(d.label, c.label);
    EXPECT_STREQ(d.connectCaption, c.connectCaption);
    EXPECT_EQ(d.connectOn, c.connect);
    EXPECT_EQ(d.selectOn, c.select);
    EXPECT_EQ(d.deselectOn, c.deselect);
  }
}

struct ScenarioCase {
  const char* what;
  ControlsInput in;
  bool run, stop, pause, step, programs;
};

// Run and Step need a selected connection (state 3), loaded programs and a scenario that is idle
// (0) or paused (12). Pause is offered in state 10 but not in 11, a single step. The program list
// is open at 0 only: paused, Run is on again but the program can no longer be changed.
TEST(SimControls, ScenarioGroupFollowsTheStateTable) {
  ControlsInput idle;
  const ScenarioCase cases[] = {
      {"idle", Running(kHsmsActive, 3, 0), true, false, false, true, true},
      {"stop requested", Running(kHsmsActive, 3, 1), false, false, false, false, false},
      {"run", Running(kHsmsActive, 3, 10), false, true, true, false, false},
      {"step", Running(kHsmsActive, 3, 11), false, true, false, false, false},
      {"paused", Running(kHsmsActive, 3, 12), true, true, false, true, false},
      {"not selected", Running(kHsmsActive, 1, 0), false, false, false, false, true},
      {"no programs", Running(kHsmsActive, 3, 0, false), false, false, false, false, false},
      {"not running", idle, false, false, false, false, false},
  };
  for (const ScenarioCase& c : cases) {
    const ControlsDecision d = DecideControls(c.in);
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(d.group4);
    EXPECT_EQ(d.runOn, c.run);
    EXPECT_EQ(d.stopOn, c.stop);
    EXPECT_EQ(d.pauseOn, c.pause);
    EXPECT_EQ(d.stepOn, c.step);
    EXPECT_EQ(d.programsOn, c.programs);
  }
}

// Walks the same group through idle, stopping and running. While stopping, the button already
// reads Stop but is disabled, so a second click cannot interfere until the stop is done.
TEST(SimControls, SimulationGroupAndReloadButtons) {
  ControlsInput idle;
  ControlsDecision d = DecideControls(idle);
  EXPECT_STREQ(d.startCaption, "Start");
  EXPECT_TRUE(d.startOn && d.fileButtonsOn && d.sectionOn);
  EXPECT_FALSE(d.pathsReadOnly || d.deviceOn || d.reloadMessageOn || d.reloadSequenceOn);

  ControlsInput stopping = Running(kHsmsActive, 3, 1);
  stopping.simState = kSimStopping;
  d = DecideControls(stopping);
  EXPECT_STREQ(d.startCaption, "Stop");
  EXPECT_FALSE(d.startOn || d.fileButtonsOn || d.sectionOn || d.reloadMessageOn);
  EXPECT_TRUE(d.pathsReadOnly && d.deviceOn);

  ControlsInput running = Running(kHsmsActive, 3, 0);
  d = DecideControls(running);
  EXPECT_STREQ(d.startCaption, "Stop");
  EXPECT_TRUE(d.startOn && d.deviceOn && d.reloadMessageOn && d.reloadSequenceOn);
  // An empty sequence path takes away the sequence reload alone; the message reload stays.
  running.seqPathEmpty = true;
  EXPECT_FALSE(DecideControls(running).reloadSequenceOn);
  EXPECT_TRUE(DecideControls(running).reloadMessageOn);
  // A paused scenario still uses the loaded definitions, so the messages may not be reloaded under
  // it.
  running.seqState = 12;
  EXPECT_FALSE(DecideControls(running).reloadMessageOn);
}

// DecideControls compares the states with the shown fields, which hold what the form displays at
// the moment, and flags the groups that depend on a difference. Equal states give no flag, so a
// repeated call has nothing to apply.
TEST(SimControls, OnlyGroupsWhoseInputsChangedAreApplied) {
  // The first call after start-up sets every group.
  ControlsInput first;
  ControlsDecision d = DecideControls(first);
  EXPECT_TRUE(d.group1 && d.group2 && d.group3 && d.group4);

  ControlsInput same = Running(kHsmsActive, 3, 10);
  same.shownSim = 10;
  same.shownConn = 3;
  same.shownSeq = 10;
  d = DecideControls(same);
  EXPECT_FALSE(d.group1 || d.group2 || d.group3 || d.group4);

  ControlsInput conn = same;
  // Shown is 3, now it is 1. Group 4 follows as well, because Run and Step depend on the
  // selection.
  conn.connState = 1;
  d = DecideControls(conn);
  EXPECT_FALSE(d.group1 || d.group2);
  EXPECT_TRUE(d.group3 && d.group4);

  ControlsInput seq = same;
  // From 10 to 12 the connection group keeps its values, while groups 2 and 4 have to be set anew.
  seq.seqState = 12;
  d = DecideControls(seq);
  EXPECT_FALSE(d.group1 || d.group3);
  EXPECT_TRUE(d.group2 && d.group4);
}

TEST(SimControls, StartBoxesInBothLanguages) {
  // Without a path no start was tried, so the text carries no code in parentheses. The comparison
  // is exact, down to the two spaces before (.ini).
  EXPECT_EQ(StartNoIniText(true),
            "Error occurred during simulation start processing.\n\n    SECS communication condition setting file  "
            "(.ini) is not specified");
  EXPECT_EQ(StartNoIniText(false),
            "シミュレーション開始処理でエラーが発生しました。\n\n    SECS 通信条件設定ファイル (.ini) が指定されていません");
  EXPECT_EQ(StartErrorText(14, true),
            "Error occurred during simulation start processing. (14)\n\n    Unable to read SECS communication "
            "condition setting file (.ini)");
  EXPECT_EQ(StartErrorText(2, false),
            "シミュレーション開始処理でエラーが発生しました。(2)\n\n    メッセージ定義ファイル・エラー");
  // Every detail code with a line of its own, in both languages.
  struct Detail {
    int code;
    const char* english;
    const char* japanese;
  };
  // The codes have gaps: 9 and 10 are missing here and are checked below as codes without a detail
  // line.
  const Detail details[] = {
      {1, "SECS communication process initialize error", "SECS 通信初期化エラー"},
      {2, "Message definition file error", "メッセージ定義ファイル・エラー"},
      {3, "Host/Equip specification not match SECSMODE of .ini",
       "Host/Equip 指定が .ini の SECSMODE 指定と合致していません"},
      {4, "Simulator information table allocation error", "シミュレータ情報テーブル割付エラー"},
      {5, "Scenario sequence definition file error", "シナリオ・シーケンス定義ファイル・エラー"},
      {6, "Message table creation error", "メッセージ・テーブル作成エラー"},
      {7, "Message item table creation error", "メッセージ項目テーブル作成エラー"},
      {8, "Scenario program table creation error", "シナリオ・プログラム・テーブル作成エラー"},
      {11, "Termination process at the last connection has not been completed",
       "前回接続時の終了処理が完了していません"},
      {12, "Memory allocation error", "メモリ割付エラー"},
      {14, "Unable to read SECS communication condition setting file (.ini)",
       "SECS 通信条件設定ファイル (.ini) を読み込めません"},
  };
  for (const Detail& d : details) {
    // The code appears in decimal after the first line, then a blank line and the indented detail.
    // Code 3 gives "(3)", two line breaks, four spaces and the Host/Equip text.
    const std::string n = std::to_string(d.code);
    EXPECT_EQ(StartErrorText(d.code, true),
              "Error occurred during simulation start processing. (" + n + ")\n\n    " + d.english);
    EXPECT_EQ(StartErrorText(d.code, false),
              "シミュレーション開始処理でエラーが発生しました。(" + n + ")\n\n    " + d.japanese);
  }
  // Codes without a line of their own show the first line only.
  EXPECT_EQ(StartErrorText(9, true), "Error occurred during simulation start processing. (9)");
  EXPECT_EQ(StartErrorText(10, false), "シミュレーション開始処理でエラーが発生しました。(10)");
}

// The same result reads differently by button: E_NOEXEC means not selected for Separate and not
// selected yet for Deselect. Results without a text of their own, such as -3 and -5, fall back to
// the general line of the button.
TEST(SimControls, ConnectionBoxesInBothLanguages) {
  struct Case {
    ConnButton button;
    // The result is printed in decimal and the device in four hex digits, so 0x10 becomes 0x0010.
    // The Connect texts and the general lines leave the device out.
    int result, devid;
    bool english;
    const char* text;
  };
  const Case cases[] = {
      {ConnButton::Connect, E_CONN_ERR, 0, true, "Connect error. (-961)"},
      {ConnButton::Connect, -5, 0, true, "Error occure at connecting process. (-5)"},
      {ConnButton::Connect, E_CONN_ERR, 0, false, "Connect できませんでした。(-961)"},
      {ConnButton::Separate, E_NODEV, 1, true, "DeviceID (0x0001) is not for service. (-19)"},
      {ConnButton::Separate, E_ILSEQ, 1, true, "Illegal timing for specified message. (-42)"},
      {ConnButton::Separate, E_NOEXEC, 2, true, "SessionID (0x0002) is not selected. (-8)"},
      {ConnButton::Separate, -3, 2, true, "Error occured at separationg process. (-3)"},
      {ConnButton::Select, E_ILSEQ, 0x10, true, "SessionID (0x0010) is already selected. (-42)"},
      {ConnButton::Select, -3, 0, true, "Error occured at selectiong process. (-3)"},
      {ConnButton::Deselect, E_NOEXEC, 1, true, "SessionID (0x0001) is not selected yet. (-8)"},
      {ConnButton::Deselect, E_NOEXEC, 1, false, "指定 DeviceID (0x0001) は Select されていません。(-8)"},
      {ConnButton::Deselect, -3, 0, true, "Error occured at deselectiong process. (-3)"},
      {ConnButton::Deselect, -3, 0, false, "Deselect 処理でエラーが発生しました。(-3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConnErrorText(c.button, c.result, c.devid, c.english), c.text);
}

// The directory of the condition file is cut from the front of the message path; a path outside
// that directory comes back unchanged and an empty one stays empty. Backslashes count as
// separators and come out as slashes.
TEST(SimControls, RunMessagePathIsRelativeToTheConditionFile) {
  namespace fs = std::filesystem;
  EXPECT_EQ(RunMessagePath("/home/u/sim/defs/a.sml", "/home/u/sim/zrs.ini"), "defs/a.sml");
  EXPECT_EQ(RunMessagePath("\\home\\u\\sim\\defs\\a.sml", "/home/u/sim/zrs.ini"), "defs/a.sml");
  // Names compare exactly: another case is another directory.
  EXPECT_EQ(RunMessagePath("/home/u/Sim/defs/a.sml", "/home/u/sim/zrs.ini"), "/home/u/Sim/defs/a.sml");
  EXPECT_EQ(RunMessagePath("/other/a.sml", "/home/u/sim/zrs.ini"), "/other/a.sml");
  // The match has to end at a separator: "/home/u/sim" is also the beginning of "/home/u/simx",
  // which is a different directory.
  EXPECT_EQ(RunMessagePath("/home/u/simx/a.sml", "/home/u/sim/zrs.ini"), "/home/u/simx/a.sml");
  EXPECT_EQ(RunMessagePath("", "/home/u/sim/zrs.ini"), "");
  // A condition file named relative to the working directory.
  const std::string cwd = fs::current_path().string();
  // The relative name is taken from the current directory, so its directory becomes cwd/sim and
  // defs/a.sml is left over.
  EXPECT_EQ(RunMessagePath(cwd + "/sim/defs/a.sml", "sim/zrs.ini"), "defs/a.sml");
}

// A name of the form SxFy yields its two numbers through the pointers, and the function may have
// more than one digit. Other names and the empty one return false, which tells a defined message
// name from a plain stream and function.
TEST(SimControls, ReplyNames) {
  int s = 0;
  int f = 0;
  EXPECT_TRUE(ParseReplyName("S1F2", &s, &f));
  EXPECT_EQ(s, 1);
  EXPECT_EQ(f, 2);
  EXPECT_TRUE(ParseReplyName("S9F11", &s, &f));
  EXPECT_EQ(f, 11);
  EXPECT_FALSE(ParseReplyName("ARE_YOU_THERE", &s, &f));
  EXPECT_FALSE(ParseReplyName("", &s, &f));
}

// A table of three definitions as the engine fills it.
struct Table {
  char names[3][kZRSAppNameSize] = {"S1F2", "S1F2_HOST", "S2F18"};
  // With the direction check on the equipment side, the definition flagged 2 stays in the list and
  // the one flagged 1 drops out.
  int32_t flags[3] = {2, 1, 3};
  // The stream is in the high byte and the function in the low one: 0x0212 is stream 2, function
  // 18.
  int32_t sf[3] = {0x0102, 0x0102, 0x0212};
  SimInfo info{};
  // The pointers lead into this object's own arrays, so a Table must outlive the use of info and
  // must not be copied: the copy's info would still point into the first one.
  Table() {
    info.flags = SIMINFO_HSMS;
    info.messageCount = 3;
    info.messageNames = names;
    info.messageFlags = flags;
    info.messageSf = sf;
  }
};

TEST(SimControls, ReplyDialogEntries) {
  Table t;
  ReplyRequest rq{};
  rq.receivedSf = 0x0101;
  rq.replySf = 0x0102;
  std::strcpy(rq.suggestedReply, "S1F2");
  // A value that is no list index, so the 0 expected below shows that the function has written it.
  int selected = -2;
  // Equipment with direction evaluation: only the equipment's S1F2.
  auto entries = ReplyDlgEntries(rq, t.info, SETUP_DIRECTION_CHECK, &selected);
  // The matching definitions come first, as the padded stream and function and then the name; the
  // fixed replies follow. S2F18 is left out because its code differs from replySf.
  const std::vector<std::string> equip = {"S1F2     : S1F2", "S1F0", "S9F1", "S9F3", "S9F5",
                                          "S9F7", "S9F9", "S9F11", "Reject"};
  EXPECT_EQ(entries, equip);
  EXPECT_EQ(selected, 0);
  // Without evaluation both; SECS-I has no Reject.
  t.info.flags = 0;
  entries = ReplyDlgEntries(rq, t.info, 0, &selected);
  // The size is asserted first, since the next line indexes the list.
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[1], "S1F2     : S1F2_HOST");
  EXPECT_EQ(entries.back(), "S9F11");
  std::strcpy(rq.suggestedReply, "S9F7");
  ReplyDlgEntries(rq, t.info, 0, &selected);
  // Without the direction check two definitions lead the list, then S1F0, S9F1, S9F3 and S9F5 at 2
  // to 5, so S9F7 is at 6.
  EXPECT_EQ(selected, 6);
}

TEST(SimControls, HeaderFieldsReadByTheLibraryRule) {
  SecsHeader h{};
  h.devid = 1;
  h.stream = 1;
  h.function = 2;
  h.srcid = 0x1234;
  h.xid = 0x0042;
  XmodBlock x{};
  // Not zero on purpose, so the 0 expected after the call proves that the block is cleared.
  x.spare = 7;
  int32_t length = 40;
  // An empty field keeps the value that is already in the header, and it sets no modify bit.
  const std::string keep[9] = {"", "", "", "", "", "", "", "", ""};
  SendDlgApply(keep, true, 1000, &h, &x, &length);
  EXPECT_EQ(h.devid, 1);
  EXPECT_EQ(h.stream, 1);
  EXPECT_EQ(h.srcid, 0x1234);
  EXPECT_EQ(length, 40);
  EXPECT_EQ(x.enable, kXmodEnable);
  EXPECT_EQ(x.modify, 0);
  EXPECT_EQ(x.spare, 0);

  // In order: device, stream, function, PType, SType, source, transaction, length, chunk. "10" is
  // read as decimal, but "1A" has a hex letter and gives 26 without a prefix, and "1E5" gives 485.
  const std::string typed[9] = {"10", "0x81", "1A", "5", "0x1a", "1E5", "7", "999999", "100"};
  SendDlgApply(typed, true, 1000, &h, &x, &length);
  EXPECT_EQ(h.devid, 10);
  EXPECT_EQ(h.stream, 0x81);  // the W-bit set
  EXPECT_EQ(h.function, 26);
  EXPECT_EQ(h.srcid, 485);
  EXPECT_EQ(h.xid, 7);
  // The typed 999999 is cut to the limit, which is 996 for the 1000 passed in.
  EXPECT_EQ(length, 996);
  EXPECT_EQ(x.ptype, 5);
  EXPECT_EQ(x.stype, 26);
  EXPECT_EQ(x.chunk, 100);
  EXPECT_EQ(x.modify, kXmodReplacePType | kXmodReplaceSType | kXmodCutFrame);

  // A negative length would read as a reply code: it stays at 0.
  const std::string negative[9] = {"", "", "", "9", "9", "", "", "-999", ""};
  // The block still holds 5 and 26 from the call before, so the zeros below also show that the old
  // type values are gone.
  SendDlgApply(negative, false, 1000, &h, &x, &length);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(x.modify, 0);  // SECS-I: the type fields play no part
  EXPECT_EQ(x.ptype, 0);
}

}  // namespace
