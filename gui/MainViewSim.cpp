// The simulation half of the main form: Start and Stop, the connection and
// scenario buttons, the engine's callbacks, the scenario worker and the
// enable logic.
#include "DatView.h"
#include "GridCtrl.h"
#include "GuiBridge.h"
#include "GuiText.h"
#include "MainView.h"
#include "MsgBox.h"
#include "MsgView.h"
#include "PelmoraApp.h"
#include "ReplyDlg.h"
#include "SeqView.h"
#include "SimControls.h"
#include "TrcView.h"
#include "ZRSLib.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimerEvent>

#include <chrono>
#include <cstring>
#include <memory>

// UpdateControls passes these three to DecideControls beside the current states and overwrites
// them at its end, so they hold what its last pass drew. The -1 stands until the first pass.
int g_nShownSimState = -1;
int g_nShownConnState = -1;
int g_nShownSeqState = -1;

namespace {

// Period of both timers: the status poll while running and the wait for the scenario worker after
// Stop.
constexpr int kPollMs = 250;
// A paused worker looks at g_nSeqState at this interval, so a resume or a stop can take this long
// to be noticed.
constexpr int kPausedPollMs = 250;
constexpr int kPollRounds = 16;  // reads until two agree, at most
// Must differ from the 0 that OnAppSeqEnd returns, since the worker uses the difference to learn
// whether the window ended the run.
constexpr int kBridgeClosed = -1;
constexpr std::size_t kSectionChars = 63;
constexpr std::size_t kPathChars = kZRSAppPathSize - 1;

QString Text(const std::string& utf8) { return QString::fromStdString(utf8); }

void ErrorBox(const std::string& text, QWidget* parent) {
  ShowBox(Text(text), QStringLiteral("Error"), BoxIcon::Exclamation, kBoxOk, 0, parent);
}

// Strips blanks and tabs only. A text of nothing else returns early, because substr with npos as
// its start would throw. For two blanks, "EQUIP" and a tab, first is 2, last is 6 and 5 characters
// are kept.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string Upper(std::string text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // These are the lead bytes of double-byte characters. Their trail byte can fall between 'a'
    // and 'z', and changing it would turn the character into another one.
    if ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC)) {
      ++i;  // the trail byte of a double-byte character stays
      continue;
    }
    if (c >= 'a' && c <= 'z') text[i] = static_cast<char>(c - 32);
  }
  return text;
}

// The wait cursor for one attempt; restored on every path.
class WaitCursor {
 public:
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { End(); }
  // Can be called early, before an error box opens; the destructor then finds on_ false and does
  // not restore a second time. Qt stacks override cursors, so one set must match exactly one
  // restore.
  void End() {
    if (on_) QApplication::restoreOverrideCursor();
    on_ = false;
  }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;

 private:
  bool on_ = true;
};

void TraceCallback(int32_t /*flags*/, const char* text) { GuiBridgeDisplay(text); }

// The lambda holds only the pointer, so the request must stay valid until the call returns. A
// missing window and a bridge that cannot deliver the call both give REPLY_CANCEL.
int32_t ReplyCallback(int32_t /*zero*/, ReplyRequest* request) {
  return GuiBridgeCall(
      WM_APP_REPLY,
      [request]() { return g_pMainView != nullptr ? g_pMainView->OnAppReply(request) : REPLY_CANCEL; },
      REPLY_CANCEL);
}

// The worker sends 1 after the script has started, 2 after a run call and 0 at the end. Without a
// view the result is 0, which keeps it apart from kBridgeClosed.
int SendSeqLine(int flag) {
  return GuiBridgeCall(
      WM_APP_SEQLINE,
      [flag]() {
        if (g_pMainView != nullptr && g_pMainView->SeqView() != nullptr) {
          return g_pMainView->SeqView()->OnAppSeqLine(0, flag);
        }
        return 0;
      },
      kBridgeClosed);
}

// Moves a run or step to paused, unless the GUI has asked for something else
// meanwhile.
void PauseIfRunning() {
  int expected = 10;
  // A plain store could overwrite a stop. If the GUI writes 1 while ZRSAppScriptRun is returning
  // 1, both exchanges fail and the 1 stays for the loop to see. A failed exchange writes the
  // current value into expected, so it is set again before the second try.
  if (g_nSeqState.compare_exchange_strong(expected, 12)) return;
  expected = 11;
  g_nSeqState.compare_exchange_strong(expected, 12);
}

// Body of the worker thread, steered through g_nSeqState: 10 runs, 11 steps, 12 waits, and another
// value ends the loop. It owns its copy of the program name, so the window may change its
// selection meanwhile.
void ScenarioThreadProc(std::string program) {
  if (g_pMainView != nullptr) {
    // Clears the error of an earlier run, so that OnAppSeqEnd shows a box only for a failure of
    // this one.
    GuiBridgeCall(WM_APP_SEQLINE, []() {
      if (g_pMainView != nullptr) g_pMainView->SetSeqErrorText(std::string());
      return 0;
    }, 0);
  }
  const int first = g_nSeqState.load();
  // A stop given before the worker looked: nothing starts.
  if (first == 10 || first == 11) {
    const int32_t rc = ZRSAppScriptStart(first == 11 ? 1 : 0, &g_simInfo, program.c_str());
    if (rc < 0) {
      char text[256];
      std::snprintf(text, sizeof text,
                    g_bEnglish != 0 ? "Error occurred in the sequence start process. (%d)"
                                    : "シーケンスの開始処理でエラーが発生しました。(%d)",
                    rc);
      const std::string message = text;
      // The message is captured by value and only stored here; OnAppSeqEnd shows it after the run
      // has been marked as ended.
      GuiBridgeCall(WM_APP_SEQLINE, [message]() {
        if (g_pMainView != nullptr) g_pMainView->SetSeqErrorText(message);
        return 0;
      }, 0);
    } else {
      // A start that returns 1 goes to paused before the first run call.
      if (rc == 1) PauseIfRunning();
      SendSeqLine(1);
      for (;;) {
        const int state = g_nSeqState.load();
        if (state == 10 || state == 11) {
          const int32_t r = ZRSAppScriptRun(state == 11 ? 1 : 0, &g_simInfo);
          // Only -1 ends the script from the engine's side. A 1 asks for a pause, and other
          // results go round the loop again.
          if (r == -1) break;
          if (r == 1) PauseIfRunning();
          SendSeqLine(2);
        } else if (state == 12) {
          std::this_thread::sleep_for(std::chrono::milliseconds(kPausedPollMs));
        } else {
          break;  // stop requested
        }
      }
      // Follows every start that succeeded, whether the script ended or was stopped. A failed
      // start does not come here.
      ZRSAppScriptAbort(0, &g_simInfo);
    }
  }
  // Sent on every path, also when nothing was started.
  SendSeqLine(0);
  const int ended = GuiBridgeCall(
      WM_APP_SEQEND, []() { return g_pMainView != nullptr ? g_pMainView->OnAppSeqEnd() : kBridgeClosed; },
      kBridgeClosed);
  // With the window gone nobody else ends the run.
  if (ended == kBridgeClosed) g_nSeqState = 0;
}

}  // namespace

// ---- Start and Stop -------------------------------------------------------------

void CMainView::OnBnClickedStart() {
  // Every state but idle goes to StopSimulation, which ignores all but running, so a click while
  // stopping does nothing.
  if (g_nSimState.load() == kSimIdle) {
    StartSimulation();
  } else {
    StopSimulation();
  }
}

void CMainView::StartSimulation() {
  WaitCursor cursor;
  const bool english = g_bEnglish != 0;
  // Brings the fields into the members first; everything below works on the members, and
  // DoDataExchange(false) later writes changes back.
  DoDataExchange(true);
  OnCbnSelchangeSection();
  std::string section = Trim(m_sectionText);
  m_pathIni = Trim(m_pathIni);
  m_pathMsg = Trim(m_pathMsg);
  m_pathSeq = Trim(m_pathSeq);
  // The length cuts apply to local copies handed to the engine. The path members keep their full
  // text.
  if (section.size() > kSectionChars) section.resize(kSectionChars);
  std::string ini = m_pathIni.substr(0, kPathChars);
  std::string seq = m_pathSeq.substr(0, kPathChars);

  if (ini.empty()) {
    cursor.End();
    ErrorBox(StartNoIniText(english), this);
    return;
  }
  // Taken before a section is chosen automatically below, so that a failed start and Stop can both
  // return to the user's own choice.
  m_savedSection = m_comboSection->currentIndex();

  if (section.empty()) {
    std::vector<std::string> names;
    ReadIniSections(&names);
    const std::string wanted = (g_dwSetup & SETUP_HOST) != 0 ? "HOST" : "EQUIP";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (Upper(names[i]) == wanted) {
        // names[i] is combo entry i + 1, so the first name is entry 1. Without a match the section
        // stays empty and goes to ZRSAppInit like that.
        m_comboSection->setCurrentIndex(static_cast<int>(i) + 1);
        section = wanted;
        break;
      }
    }
    DoDataExchange(false);
  }

  // Saved before a path is derived from the parameters, so the derived path lasts only for this
  // run.
  m_savedMsgPath = m_pathMsg;
  if (m_pathMsg.empty()) {
    auto block = std::make_unique<ControlBlock>();
    std::string readSection = section;
    // The fallback name serves this one read; section itself is left empty.
    if (readSection.empty()) readSection = (g_dwSetup & SETUP_HOST) != 0 ? "HOST" : "EQUIP";
    if (ZRSLibReadParam(block.get(), ini.c_str(), readSection.c_str()) == 0) {
      std::free(block->devid);
      std::free(block->devst);
      std::free(block->devss);
      block->devid = nullptr;
      block->devst = nullptr;
      block->devss = nullptr;
      // The length is bounded by the array, as the field may fill it without a terminator.
      const std::string mdmssg(block->mdmssg, strnlen(block->mdmssg, sizeof block->mdmssg));
      m_pathMsg = RunMessagePath(mdmssg, ini);
      DoDataExchange(false);
    }
  }
  std::string msg = m_pathMsg.substr(0, kPathChars);

  int32_t detail = 0;
  const int32_t rc = ZRSAppInit(g_dwSetup, &detail, ini.c_str(), msg.c_str(), seq.c_str(), section.c_str(), 0,
                                &g_simInfo, &TraceCallback, &ReplyCallback);
  if (rc != 0) {
    cursor.End();
    // The text is chosen by detail, not by rc, which only tells that the start failed. What was
    // filled in automatically is then undone.
    ErrorBox(StartErrorText(detail, english), this);
    m_pathMsg = m_savedMsgPath;
    m_comboSection->setCurrentIndex(m_savedSection);
    OnCbnSelchangeSection();
    DoDataExchange(false);
    return;
  }
  // Must come before UpdateControls, which takes its flags from m_runFlags.
  KeepRunInfo();

  if (m_pMsgView != nullptr) m_pMsgView->FillTree();
  if (m_pSeqView != nullptr) m_pSeqView->ShowListing();
  if (m_pDatView != nullptr) {
    m_pDatView->SetTimer(kDatTimerId, kDatTimerMs);
    if (m_pDatView->Grid() != nullptr) m_pDatView->Grid()->SetEditable(true);
  }
  ShowStatus(nullptr, 1);
  FillFunctionCombo();
  ChangeSimState(kSimRunning);
  UpdateControls();
  // A second startTimer would lose the first id, and that timer could no longer be killed.
  if (m_timerPoll == 0) m_timerPoll = startTimer(kPollMs);
  ForgetDeviceIds();
  GetDeviceId();
}

void CMainView::KeepRunInfo() {
  // The engine's stop thread clears the record; what the window shows after
  // Stop comes from these copies.
  m_runFlags = g_simInfo.flags;
  m_runSideText.assign(g_simInfo.sideText, strnlen(g_simInfo.sideText, sizeof g_simInfo.sideText));
  m_runLinkText.assign(g_simInfo.linkText, strnlen(g_simInfo.linkText, sizeof g_simInfo.linkText));
}

// Without a scenario the stop completes here. Otherwise the worker is asked to end, and the stop
// timer calls FinishStop once g_nSeqState is back to 0.
void CMainView::StopSimulation() {
  if (g_nSimState.load() != kSimRunning) return;
  // Not a WaitCursor object, because the cursor may have to outlast this function. EndStopCursor
  // restores it.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  m_stopCursor = true;
  if (m_timerPoll != 0) killTimer(m_timerPoll);
  m_timerPoll = 0;
  if (m_pDatView != nullptr) {
    m_pDatView->KillTimer(kDatTimerId);
    if (m_pDatView->Grid() != nullptr) m_pDatView->Grid()->SetEditable(false);
  }
  ChangeSimState(kSimStopping);
  const int seq = g_nSeqState.load();
  if (seq == 0) {
    FinishStop();
  } else {
    // Needed only for 10 and 11, when a script call may be in progress. A paused worker is merely
    // sleeping and finds the 1 by itself.
    if (seq == 10 || seq == 11) ZRSAppScriptStop(0, &g_simInfo);
    g_nSeqState = 1;
    UpdateControls();
    // Waiting by timer keeps the event loop going, which the worker's last calls through the
    // bridge may need.
    if (m_timerStop == 0) m_timerStop = startTimer(kPollMs);
  }
  m_comboSection->setCurrentIndex(m_savedSection);
  OnCbnSelchangeSection();
  m_pathMsg = m_savedMsgPath;
  DoDataExchange(false);
}

// The engine stops first, then the kept texts are cleared before ShowStatus draws, and the idle
// state is set before UpdateControls reads it.
void CMainView::FinishStop() {
  ZRSAppStop(0, &g_simInfo);
  m_runSideText.clear();
  m_runLinkText.clear();
  ShowStatus(nullptr, 1);
  g_nConnState = -1;
  ChangeSimState(kSimIdle);
  UpdateControls();
  EndStopCursor();
}

// The flag makes a repeated call harmless.
void CMainView::EndStopCursor() {
  if (m_stopCursor) QApplication::restoreOverrideCursor();
  m_stopCursor = false;
}

void CMainView::timerEvent(QTimerEvent* event) {
  // The members are 0 when no timer runs, hence the second test.
  if (event->timerId() == m_timerPoll && m_timerPoll != 0) {
    OnTimer(1);
  } else if (event->timerId() == m_timerStop && m_timerStop != 0) {
    OnTimer(2);
  } else {
    QWidget::timerEvent(event);
  }
}

void CMainView::OnTimer(int id) {
  if (id == 1) {
    // Starts from the last known state and reads until two reads in a row agree, drawing the
    // intermediate states too. With 0 before and reads of 1, 2 and 2 it takes three rounds; an
    // unchanged state takes one.
    int before = g_nConnState.load();
    for (int round = 0; round < kPollRounds; ++round) {
      const int now = ZRSAppGetStatus();
      g_nConnState = now;
      UpdateControls();
      if (now == before) break;
      before = now;
    }
  } else if (id == 2) {
    // The timer keeps firing until the worker's end has set the state to 0.
    if (g_nSeqState.load() != 0) return;
    killTimer(m_timerStop);
    m_timerStop = 0;
    FinishStop();
  }
}

// Takes one snapshot of the states, lets DecideControls judge it and touches only the groups it
// flags.
void CMainView::UpdateControls() {
  ControlsInput in;
  in.simState = g_nSimState.load();
  in.connState = g_nConnState.load();
  in.seqState = g_nSeqState.load();
  in.shownSim = g_nShownSimState;
  in.shownConn = g_nShownConnState;
  in.shownSeq = g_nShownSeqState;
  in.flags = m_runFlags;
  // The record is read only while the simulation runs.
  in.hasPrograms = in.simState == kSimRunning && g_simInfo.programs != nullptr && g_simInfo.programCount > 0;
  // The edit field is asked as well, because typed text reaches m_pathSeq only with a data
  // exchange.
  in.seqPathEmpty = Trim(m_pathSeq).empty() && m_editSeq->text().trimmed().isEmpty();
  const ControlsDecision d = DecideControls(in);
  const auto button = [this](int id) { return static_cast<QPushButton*>(m_controls[id]); };
  if (d.group1) {
    button(IDC_START)->setText(QString::fromLatin1(d.startCaption));
    button(IDC_START)->setEnabled(d.startOn);
    for (int id : {IDC_CONDITION, IDC_MESSAGE, IDC_SEQUENCE}) m_controls[id]->setEnabled(d.fileButtonsOn);
    for (QLineEdit* e : {m_editIni, m_editMsg, m_editSeq}) e->setReadOnly(d.pathsReadOnly);
    m_comboSection->setEnabled(d.sectionOn);
    m_comboDevice->setEnabled(d.deviceOn);
  }
  if (d.group2) {
    m_controls[IDC_RELOAD_MESSAGE]->setEnabled(d.reloadMessageOn);
    m_controls[IDC_RELOAD_SEQUENCE]->setEnabled(d.reloadSequenceOn);
  }
  if (d.group3) {
    m_status->setText(QString::fromLatin1(d.label));
    OnCtlColor();
    button(IDC_CONNECT)->setText(QString::fromLatin1(d.connectCaption));
    button(IDC_SELECT)->setText(QStringLiteral("Select"));
    button(IDC_DESELECT)->setText(QStringLiteral("Deselect"));
    button(IDC_CONNECT)->setEnabled(d.connectOn);
    button(IDC_SELECT)->setEnabled(d.selectOn);
    button(IDC_DESELECT)->setEnabled(d.deselectOn);
  }
  if (d.group4) {
    m_controls[IDC_RUN]->setEnabled(d.runOn);
    m_controls[IDC_STOP]->setEnabled(d.stopOn);
    m_controls[IDC_PAUSE]->setEnabled(d.pauseOn);
    m_controls[IDC_STEP]->setEnabled(d.stepOn);
    m_comboFunction->setEnabled(d.programsOn);
  }
  // Stored from the snapshot and not read anew, so a change that arrived during the pass still
  // shows as a difference next time.
  g_nShownSimState = in.simState;
  g_nShownConnState = in.connState;
  g_nShownSeqState = in.seqState;
}

// ---- Connection buttons ---------------------------------------------------------

void CMainView::OnBnClickedConnect() {
  const int devid = GetDeviceId();
  // Link state 0 connects and any other separates. Any nonzero result of connecting is an error,
  // but only a negative one of separating. The new state is drawn by the poll timer, not here.
  if (g_nConnState.load() == 0) {
    const int32_t rc = ZRSAppConnect(0);
    if (rc != 0) ErrorBox(ConnErrorText(ConnButton::Connect, rc, devid, g_bEnglish != 0), this);
  } else {
    const int32_t rc = ZRSAppSeparate(0);
    if (rc < 0) ErrorBox(ConnErrorText(ConnButton::Separate, rc, devid, g_bEnglish != 0), this);
  }
}

void CMainView::OnBnClickedSelect() {
  const int devid = GetDeviceId();
  const int32_t rc = ZRSAppSelect(0);
  if (rc < 0) ErrorBox(ConnErrorText(ConnButton::Select, rc, devid, g_bEnglish != 0), this);
}

void CMainView::OnBnClickedDeselect() {
  const int devid = GetDeviceId();
  const int32_t rc = ZRSAppDeselect(0);
  if (rc < 0) ErrorBox(ConnErrorText(ConnButton::Deselect, rc, devid, g_bEnglish != 0), this);
}

// ---- Scenario buttons -----------------------------------------------------------

void CMainView::JoinWorker() {
  // join throws on a thread that was never started or is already joined.
  if (m_worker.joinable()) m_worker.join();
}

void CMainView::StartScenario(int state) {
  // The exchange sets the new state and tells whether a worker exists. From paused, 12 becomes 10
  // or 11 and the same worker resumes.
  const int previous = g_nSeqState.exchange(state);
  UpdateControls();
  if (previous != 0) return;  // the running worker goes on
  std::string program;
  // Without a valid selection the name stays empty and the worker passes an empty string.
  if (m_programIndex >= 0 && g_simInfo.programs != nullptr && m_programIndex < g_simInfo.programCount) {
    const char* name = g_simInfo.programs[m_programIndex];
    program.assign(name, strnlen(name, kZRSAppNameSize));
  }
  // The worker of the last run has sent its end already; its return is all
  // that is left.
  JoinWorker();
  m_worker = std::thread(&ScenarioThreadProc, std::move(program));
}

void CMainView::OnBnClickedScenarioRun() { StartScenario(10); }

void CMainView::OnBnClickedScenarioStep() { StartScenario(11); }

void CMainView::OnBnClickedScenarioPause() {
  // A run call in progress finishes first; the worker sees the 12 on its next round.
  g_nSeqState = 12;
  UpdateControls();
}

void CMainView::OnBnClickedScenarioStop() {
  const int seq = g_nSeqState.load();
  if (seq == 10 || seq == 11) ZRSAppScriptStop(0, &g_simInfo);
  g_nSeqState = 1;
  UpdateControls();
}

int CMainView::OnAppSeqEnd() {
  // Reset before the box opens, because the box runs its own event loop and the stop timer must
  // find 0 there.
  g_nSeqState = 0;
  UpdateControls();
  if (!m_seqErrorText.empty()) ErrorBox(m_seqErrorText, this);
  return 0;
}

// ---- Reply request --------------------------------------------------------------

int CMainView::OnAppReply(ReplyRequest* request) {
  // A request handled after Stop (or while closing) belongs to a finished
  // simulation.
  if (request == nullptr || g_nSimState.load() != kSimRunning) return REPLY_CANCEL;
  // The default answer is the next function of the same stream: S1F1 is 257, so the reply is 258,
  // S1F2.
  request->replySf = request->receivedSf + 1;
  bool chosenInDialog = false;
  if (request->chosenReply[0] == '\0') {
    CReplyDlg dialog(request, g_simInfo, g_dwSetup, this);
    const int result = dialog.exec();
    if (result == kReplyDlgReject) return REPLY_REJECT;
    if (result != QDialog::Accepted) return REPLY_CANCEL;
    // The dialog ran its own event loop, so the simulation may have been stopped while it was
    // open.
    if (g_nSimState.load() != kSimRunning) return REPLY_CANCEL;
    chosenInDialog = true;
  }
  int stream = 0;
  int function = 0;
  if (!ParseReplyName(request->chosenReply, &stream, &function)) {
    // A name of free text (CSV definitions): its definition gives the SxFy.
    const std::string name(request->chosenReply, strnlen(request->chosenReply, sizeof request->chosenReply));
    bool found = false;
    for (int i = 0; g_simInfo.messageNames != nullptr && i < g_simInfo.messageCount; ++i) {
      if (name == std::string(g_simInfo.messageNames[i], strnlen(g_simInfo.messageNames[i], kZRSAppNameSize))) {
        // The mask drops the top bit, which is not part of the stream: 0x8101 becomes 0x0101,
        // stream 1 and function 1.
        const int sf = g_simInfo.messageSf[i] & 0x7FFF;
        stream = sf >> 8;
        function = sf & 0xFF;
        found = true;
        break;
      }
    }
    if (!found) return REPLY_NOT_FOUND;
  }
  request->replySf = stream * 256 + function;
  // Stream 9 and function 0 are answered by the return code alone and no message is built. S9F7
  // returns REPLY_S9 - 7.
  if (stream == 9) return REPLY_S9 - function;
  if (function == 0) return REPLY_ABORT;
  int32_t length = ZRSAppItemsBuildMessage(0, &g_simInfo, request->chosenReply, 0);
  if (length < 0) return length == -2 ? REPLY_NOT_FOUND : REPLY_BUILD_ERROR;
  // The message is built in the shared record's buffer and copied from there, so replyBuffer must
  // have room for length bytes.
  if (request->replyBuffer != nullptr && length > 0) std::memcpy(request->replyBuffer, g_simInfo.messageBuffer, length);
  if (g_bTestMode == 1 && chosenInDialog) {
    // The dialog gets the address of length, so the value returned below is the one it leaves
    // there.
    CSendDlg dialog(&request->replyHeader, &request->xmod, &length, g_simInfo, this);
    if (dialog.exec() != QDialog::Accepted) return REPLY_CANCEL;
  }
  return length;
}
