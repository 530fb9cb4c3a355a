// The application object: start-up checks, the settings file, and the main
// window's creation.
#pragma once

#include "Profile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CMainFrame;
class QTranslator;

// Process-wide values set by the start-up checks on the GUI thread before the
// main window exists, and only read afterwards.
extern const char* g_pszProgVersion;  // the build banner; displayed nowhere
extern const char* const g_pszProductVersion;  // the project's version
extern int g_bEnglish;                // 1: English texts, 0: Japanese
extern int g_bSpecialFunc;            // 1: "+e" given
extern uint32_t g_crStatus[2];        // status label colours (selected; connected)
extern int g_bViewsOk;                // cleared when a pane cannot be made

class CPelmoraApp : public ProfileApp {
 public:
  CPelmoraApp();
  ~CPelmoraApp() override;

  // The command line as the program got it after the toolkit took its own
  // options; args[0] is the program as started.
  void SetArguments(std::vector<std::string> args) { m_args = std::move(args); }
  void SetArguments(int argc, char** argv);
  const std::vector<std::string>& Arguments() const { return m_args; }

  // TRUE (1) to run the event loop, FALSE (0) to end the program.
  int InitInstance();
  // 0 to go on; -1 when the program is to end (illegal name, usage shown).
  int StartupChecks();
  void ShowUsage();

  CMainFrame* MainWnd() const { return m_mainWnd.get(); }
  // Destroys the main window and the translator; the settings file name and
  // arguments are kept.
  void DestroyWindows();
  // Back to the state at construction.
  void Reset();

 private:
  std::vector<std::string> m_args;
  std::unique_ptr<CMainFrame> m_mainWnd;
  std::unique_ptr<QTranslator> m_translator;
};

extern CPelmoraApp theApp;

// Puts theApp and the process-wide values above into their start state, sets
// the build banner and makes the primary screen the usable screen. Called
// once the QApplication exists, before anything else of the window.
void InitAppGlobals();
// Destroys what theApp holds (windows, translator) while the QApplication
// still exists.
void DestroyAppGlobals();
