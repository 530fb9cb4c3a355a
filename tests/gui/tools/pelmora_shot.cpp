// pelmora-shot: starts the window program by its own start-up path, drives it
// through its widgets against a running equipment and saves a picture of the
// main window.
//
//   pelmora-shot NAME SETTINGS-DIR CONDITION-FILE SCRIPT OUT.png
//
// NAME is the program name (pelmorae: English, pelmora: Japanese); the
// window keeps its settings beside SETTINGS-DIR/NAME as the program does
// beside itself. The window plays the host of the condition file's HOST
// section with automatic reply, connects, selects, sends S1F1 and S1F3 from
// the message tree, steps program 1 of the script and runs it to its end,
// then grabs the frame (no window manager is needed). Exit status 0 when the
// picture was written at the window's size.
#include "DatView.h"
#include "MainFrm.h"
#include "MainView.h"
#include "MsgView.h"
#include "PelmoraApp.h"
#include "SeqView.h"
#include "TrcView.h"
#include "TreeSend.h"
#include "ZRSAppS.h"

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace {

bool WaitFor(const std::function<bool()>& done, int ms = 30000) { return QTest::qWaitFor(done, ms); }

int Fail(const char* what) {
  std::fprintf(stderr, "pelmora-shot: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc != 6) {
    std::fprintf(stderr, "usage: pelmora-shot NAME SETTINGS-DIR CONDITION-FILE SCRIPT OUT.png\n");
    return 2;
  }
  const std::string name = argv[1];
  const std::string dir = argv[2];
  const std::string ini = argv[3];
  const std::string script = argv[4];
  const std::string out = argv[5];
  const bool english = name == "pelmorae";

  // The settings the program finds at its start: host with automatic reply
  // and the script's log lines, panes at sizes that show them all.
  {
    std::ofstream settings(dir + (english ? "/PelmoraEWin.ini" : "/PelmoraWin.ini"));
    settings << "[MainFrm]\nSave=1\nShow=1\nPos=0, 1240, 0, 860\nSBar=1\nSetup="
             << (SETUP_HOST | SETUP_AUTO_RESPONSE | SETUP_SCRIPT_TRACE) << "\n"
             << "[MainView]\nSplitH=330\nSplitWU=760\nSplitWL=560\n";
  }

  InitAppGlobals();
  char* args[] = {nullptr};
  std::string program = dir + "/" + name;
  args[0] = program.data();
  theApp.SetArguments(1, args);
  if (theApp.InitInstance() == 0) return Fail("the window did not start");
  CMainFrame* frame = theApp.MainWnd();
  if (frame == nullptr || !QTest::qWaitForWindowExposed(frame)) return Fail("no window");
  CMainView* view = frame->MainView();
  const auto button = [view](int id) { return qobject_cast<QPushButton*>(view->Control(id)); };
  const auto edit = [view](int id) { return qobject_cast<QLineEdit*>(view->Control(id)); };
  const auto status = [view]() { return qobject_cast<QLabel*>(view->Control(IDC_STATUS))->text(); };

  edit(IDC_PATH_INI)->setText(QString::fromStdString(ini));
  edit(IDC_PATH_MSG)->clear();
  edit(IDC_PATH_SEQ)->setText(QString::fromStdString(script));
  button(IDC_START)->click();
  if (g_nSimState.load() != kSimRunning) return Fail("Start failed");
  if (!WaitFor([&] { return button(IDC_CONNECT)->isEnabled(); })) return Fail("Connect stays disabled");
  button(IDC_CONNECT)->click();
  if (!WaitFor([&] { return button(IDC_SELECT)->isEnabled(); })) return Fail("no connection");
  button(IDC_SELECT)->click();
  if (!WaitFor([&] { return status() == "Selected"; })) return Fail("not selected");

  for (const char* sf : {"S1F1", "S1F3"}) {
    if (!TreeCommand(view->MsgView(), QString::fromLatin1(sf))->chosen) return Fail("no Send in the tree's menu");
  }
  // Both answers are in the trace.
  const auto traced = [view](const char* sf) {
    view->TrcView()->Flush();
    return view->TrcView()->List()->toPlainText().contains(QString::fromLatin1(sf));
  };
  if (!WaitFor([&] { return traced("S1F2") && traced("S1F4"); })) return Fail("no S1F2 and S1F4 in the trace");

  // Program 1 step by step, then to its end.
  for (int i = 0; i < 3; ++i) {
    if (!WaitFor([&] { return button(IDC_STEP)->isEnabled(); })) return Fail("Step stays disabled");
    const int mark = view->SeqView()->MarkedLine();
    button(IDC_STEP)->click();
    WaitFor([&] { return g_nSeqState.load() == 12 && view->SeqView()->MarkedLine() != mark; }, 10000);
  }
  if (!WaitFor([&] { return button(IDC_RUN)->isEnabled(); })) return Fail("Run stays disabled");
  button(IDC_RUN)->click();
  if (!WaitFor([&] { return g_nSeqState.load() == 0; }, 60000)) return Fail("the script did not end");
  const int64_t ticks = view->DatView()->RefreshCount();
  WaitFor([&] { return view->DatView()->RefreshCount() > ticks + 1; });
  view->TrcView()->Flush();
  QApplication::processEvents();

  const QPixmap picture = frame->grab();
  const bool saved = picture.save(QString::fromStdString(out), "PNG");
  const QImage back(QString::fromStdString(out));
  const bool sized = back.size() == frame->size();
  std::printf("%s %dx%d\n", out.c_str(), back.width(), back.height());

  // Stop, then close as the user would; the settings are written.
  button(IDC_START)->click();
  WaitFor([] { return g_nSimState.load() == 0; }, 60000);
  frame->close();
  WaitFor([frame] { return !frame->isVisible(); }, 60000);
  DestroyAppGlobals();
  if (!saved) return Fail("the picture was not written");
  if (!sized) return Fail("the picture is not the window's size");
  return 0;
}
