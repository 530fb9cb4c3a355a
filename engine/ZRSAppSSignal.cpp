// Console runs: SIGINT and SIGTERM while a script runs, and the wait for
// the standard input that SIGTERM ends. The engine's script start installs
// the handlers for a console run and its console input waits here, so they
// live below the console front-end, which resets the state before a run.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

#include "ZRSAppSInternal.h"
#include "ZRWWake.h"

namespace zrs_console {

std::atomic<int> g_signalFlag{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into it");

// SIGTERM asked the console to end; the wake-up below ends a wait for input.
std::atomic<bool> g_ending{false};
// The console reads an unbuffered standard input, so a wait on its
// descriptor sees every byte that a read would get.
std::atomic<bool> g_inputWaits{false};

}  // namespace zrs_console

namespace {

using zrs_console::g_ending;
using zrs_console::g_inputWaits;
using zrs_console::g_signalFlag;

constexpr int32_t kRequestPause = 1;
constexpr int32_t kRequestStop = 2;
constexpr int kInputFd = 0;  // the standard input

// The wake-up is made once and never freed: a handler may use it at any time.
std::atomic<ZRWWake*> g_wake{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<ZRWWake*>::is_always_lock_free,
              "the signal handler uses them");

// Handlers in place before ZRSAppConsoleSignalOn, restored by SignalOff.
struct sigaction g_savedInt;
struct sigaction g_savedTerm;
std::atomic<bool> g_handlersInstalled{false};

}  // namespace

// SIGINT pauses the script (the step prompt follows). SIGTERM, how the
// system and service managers end a program, stops the script and ends the
// console: a pause would leave a script in an endless loop running once the
// input is at its end.
void ZRSAppConsoleOnSignal(int signal) {
  // Only lock-free atomic stores and a write(): safe in a signal handler.
  const int saved = errno;
  g_signalFlag.store(1);
  if (signal == SIGTERM) {
    g_ending.store(true);
    zrs_field::store(g_zrsScript.request, kRequestStop);
    if (ZRWWake* wake = g_wake.load()) wake->Signal();
  } else {
    zrs_field::store(g_zrsScript.request, kRequestPause);
  }
  errno = saved;
}

bool ZRSAppConsoleEnding() { return g_ending.load(); }

bool ZRSAppConsoleWaitInput() {
  for (;;) {
    if (g_ending.load()) return false;
    ZRWWake* wake = g_wake.load();
    if (!g_inputWaits.load() || wake == nullptr) return true;
    // A wake-up is looked at again above; input (or its end) is left to the read.
    if (wake->Wait(kInputFd, -1) != ZRWWakeResult::Signalled) return !g_ending.load();
  }
}

void ZRSAppConsoleSignalOn() {
  if (g_wake.load() == nullptr) g_wake.store(new (std::nothrow) ZRWWake);
  if (g_handlersInstalled.exchange(true)) return;
  g_ending.store(false);
  struct sigaction action {};
  action.sa_handler = &ZRSAppConsoleOnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // a prompt that waits for input goes on waiting
  sigaction(SIGINT, &action, &g_savedInt);
  sigaction(SIGTERM, &action, &g_savedTerm);
}

void ZRSAppConsoleSignalOff() {
  if (!g_handlersInstalled.exchange(false)) return;
  sigaction(SIGINT, &g_savedInt, nullptr);
  sigaction(SIGTERM, &g_savedTerm, nullptr);
}

int32_t ZRSAppConsoleSignalFlag() { return g_signalFlag.load(); }
