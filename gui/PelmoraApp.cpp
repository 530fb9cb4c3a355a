/*
 * Carries the program from its command line to a visible main window and back down again.
 * InitAppGlobals comes first, because its reset also clears the arguments; then the arguments are
 * set and InitInstance runs. That does the start-up checks, which fill the process-wide values and
 * name the settings file, before it builds the window that relies on them. DestroyAppGlobals ends
 * the sequence while the QApplication still exists.
 */
#include "PelmoraApp.h"

#include "GuiUtil.h"
#include "GuiUtilQt.h"
#include "MainFrm.h"
#include "MsgBox.h"
#include "SettingsKeys.h"
#include "Startup.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <new>

#ifndef PELMORA_REVISION
#define PELMORA_REVISION "unknown"
#endif
#ifndef PELMORA_VERSION
#define PELMORA_VERSION "0"
#endif

namespace {
// Joined by the compiler from adjacent literals, so both macros must be string literals.
constexpr const char* kProgVersion =
    "Prog Version [Pelmora] " __DATE__ "/" __TIME__ " [" PELMORA_REVISION " .. " PELMORA_VERSION "]";

constexpr const char* kUsageFormat =
    "Usage: %1 [options]\n\n  options --\n  -h      : Display usage\n  +e      : Enable special functions\n";
}  // namespace

const char* g_pszProgVersion = nullptr;
const char* const g_pszProductVersion = PELMORA_VERSION;
int g_bEnglish = 0;
int g_bSpecialFunc = 0;
uint32_t g_crStatus[2] = {0, 0};
int g_bViewsOk = 1;

CPelmoraApp theApp;

CPelmoraApp::CPelmoraApp() = default;
// Defined here, where CMainFrame is a complete type, as its unique_ptr needs that to delete it.
CPelmoraApp::~CPelmoraApp() = default;

void CPelmoraApp::SetArguments(int argc, char** argv) {
  m_args.clear();
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) m_args.emplace_back(argv[i]);
}

int CPelmoraApp::StartupChecks() {
  // Nothing is read or written before the name is accepted, nor after "-h".
  const StartupChoice choice = StartupDecide(m_args);
  if (choice.result == kStartIllegalName) {
    ShowBox(QStringLiteral("Illegal program name"), QString(), BoxIcon::Exclamation, kBoxOk);
    return -1;
  }
  g_bEnglish = choice.english;
  if (choice.result == kStartUsage) {
    ShowUsage();
    return -1;
  }
  g_bSpecialFunc = choice.specialFunc;

  SetProgramTitle(choice.programTitle);
  const std::string dir = ProgramDirectory(m_args.empty() ? std::string() : m_args[0]);
  // Must come before the colours are read, as they are looked up in this file. The language takes
  // part in choosing the path.
  SetProfileFileName(this, SettingsFilePath(dir, g_bEnglish).c_str(), "", 0);

  const int* c0 = kProfColor00Default;
  const int* c1 = kProfColor01Default;
  g_crStatus[0] = GetProfileColor(kProfColor, kProfColor00, RGB(c0[0], c0[1], c0[2]));
  g_crStatus[1] = GetProfileColor(kProfColor, kProfColor01, RGB(c1[0], c1[1], c1[2]));
  return 0;
}

void CPelmoraApp::ShowUsage() {
  ShowBox(QString::fromLatin1(kUsageFormat).arg(QStringLiteral("Pelmora")), QString(),
          BoxIcon::Information, kBoxOk);
}

int CPelmoraApp::InitInstance() {
  // The two results have opposite senses: 0 from the checks means go on, while 0 from here ends
  // the program.
  if (StartupChecks() != 0) return 0;

  // Japanese mode gives the standard buttons their Japanese labels; menus and
  // dialog templates stay English in both modes.
  if (g_bEnglish == 0) {
    auto translator = std::make_unique<QTranslator>();
    // A translation that cannot be loaded is no error; the start goes on without it.
    if (translator->load(QStringLiteral("qtbase_ja"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      QCoreApplication::installTranslator(translator.get());
      // Qt does not take ownership of an installed translator, so the member keeps it alive.
      m_translator = std::move(translator);
    }
  }

  try {
    m_mainWnd = std::make_unique<CMainFrame>();
  } catch (const std::bad_alloc&) {
    m_mainWnd.reset();
  }
  if (!m_mainWnd) {
    ShowBox(QStringLiteral("Creation of main window failed."), QString(), BoxIcon::Exclamation,
            kBoxOk);
    return 0;
  }
  // The flag may have been cleared while the main window was being built.
  if (g_bViewsOk == 0) {
    m_mainWnd.reset();
    return 0;
  }
  m_mainWnd->show();
  return 1;
}

void CPelmoraApp::DestroyWindows() {
  // The window goes first, since removing a translator sends a language change to the widgets that
  // still exist.
  m_mainWnd.reset();
  if (m_translator) {
    QCoreApplication::removeTranslator(m_translator.get());
    m_translator.reset();
  }
}

void CPelmoraApp::Reset() {
  DestroyWindows();
  m_args.clear();
  SetProfileFile(std::string());
  SetProgramTitle(std::string());
}

void InitAppGlobals() {
  theApp.Reset();
  g_pszProgVersion = kProgVersion;
  g_bEnglish = 0;
  g_bSpecialFunc = 0;
  g_crStatus[0] = 0;
  g_crStatus[1] = 0;
  g_bViewsOk = 1;
  g_dDpiScaleX = 1.0;
  g_dDpiScaleY = 1.0;
  InstallScreenSizeFunc();
}

void DestroyAppGlobals() { theApp.DestroyWindows(); }
