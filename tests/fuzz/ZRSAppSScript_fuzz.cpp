// Scenario scripts on any bytes: the input is loaded as a script file into
// an engine started once per process (an active HSMS host that never
// connects, with the sample host definitions), and its first programs run
// through the run interface for a few milliseconds each. A statement that
// blocks (WAIT without a time-out, a long SLEEP, an endless loop, the
// 1-second pause after an unrecognised line) is ended by a stop request
// from a thread of the run's own, joined before the next program, so no
// thread outlives its input. EXEC reaches a stand-in: nothing is started.
//
// After each program the run state is idle again and the interpreter's
// stacks, tables and cursor lie within their bounds; after each input the
// process has no more threads than after the first.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "FuzzUtil.h"
#include "ZRSAppSInternal.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProgramsRun = 3;
constexpr auto kRunBudget = std::chrono::milliseconds(3);

// Texts are measured into this, so that the reading is not left out.
volatile std::size_t g_lengths = 0;

// Lines go nowhere; each is read whole, so a line that lost its terminator
// is found.
void display(int32_t, const char* line) {
  if (line != nullptr) g_lengths = g_lengths + std::strlen(line);
}

// EXEC's stand-in: the argument vector is whole and nothing is started.
int execStandIn(int32_t, const char* const* argv, bool (*)()) {
  fuzz::check(argv != nullptr && argv[0] != nullptr && argv[0][0] != '\0');
  for (const char* const* a = argv; *a != nullptr; ++a) g_lengths = g_lengths + std::strlen(*a);
  return 0;
}

SimInfo& engine() {
  static SimInfo* info = [] {
    const std::string dir = fuzz::workDir();
    const std::string ini = dir + "/zrs.ini";
    const std::string text = "[HOST]\nDEVID=1\nXMSGSIZE=65536\nT3=5\nSECSMODE=0x441\nHOST=127.0.0.1\nPORT=" +
                             std::to_string(fuzz::listenPorts(1).front()) + "\nTRCDIR=" + dir +
                             "\nQUEDIR=" + dir + "\nTRCTOUT=0\n";
    fuzz::writeFile("zrs.ini", reinterpret_cast<const uint8_t*>(text.data()), text.size());
    fuzz::writeFile("empty.ssl", nullptr, 0);
    ZRSAppSetExecRunner(&execStandIn);
    auto* record = new SimInfo{};
    int32_t detail = -1;
    const std::string defs = std::string(PELMORA_SOURCE_DIR) + "/samples/host.sml";
    const std::string script = dir + "/empty.ssl";
    fuzz::check(ZRSAppInit(SETUP_HOST | SETUP_SCRIPT_TRACE, &detail, ini.c_str(), defs.c_str(), script.c_str(),
                           "HOST", 0, record, &display, nullptr) == 0);
    return record;
  }();
  return *info;
}

void checkIdle() {
  const ScriptState& s = g_zrsScript;
  fuzz::check(s.running == 0 && s.request == 0 && s.stepMode == 0);
  fuzz::check(s.lineCount >= 0 && s.lineCount <= kZRSAppScriptMaxLines);
  fuzz::check(s.nextLine >= 0 && s.nextLine <= s.lineCount);
  fuzz::check(s.ifDepth >= 0 && s.ifDepth <= kZRSAppStackSize);
  fuzz::check(s.whileDepth >= 0 && s.whileDepth <= kZRSAppStackSize);
  fuzz::check(s.callDepth >= 0 && s.callDepth <= kZRSAppStackSize);
  fuzz::check(s.reserve.count >= 0 && s.reserve.count <= kZRSAppReserveSize);
  for (const auto& text : s.strings) fuzz::check(std::memchr(text, 0, sizeof text) != nullptr);
  fuzz::check(std::memchr(s.messageName, 0, sizeof s.messageName) != nullptr);
}

// Runs one program as the scenario worker does, for at most kRunBudget.
void runProgram(SimInfo& info, const char* name) {
  ZRSAppScriptStart(0, &info, name);
  const auto deadline = Clock::now() + kRunBudget;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread stopper([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!ended.wait_until(lock, deadline, [&] { return done; })) ZRSAppScriptStop(0, &info);
  });
  // A stop that lands between statements is taken as a pause by the run
  // call; the time is then up all the same.
  while (Clock::now() < deadline && ZRSAppScriptRun(0, &info) >= 0) {
  }
  {
    const std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  ended.notify_one();
  stopper.join();
  ZRSAppScriptAbort(0, &info);
  checkIdle();
}

// The threads of this process (from its status file); 0 when unknown.
int threadCount() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  int count = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "Threads: %d", &count) == 1) break;
  }
  std::fclose(f);
  return count;
}

// No input leaves a thread behind: once the first input has run, the
// count comes back to what it was then (a thread that is ending may take a
// moment).
void checkNoThreadLeft() {
  static const int baseline = threadCount();
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (threadCount() > baseline && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fuzz::check(threadCount() <= baseline);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20) + 4096) return 0;
  SimInfo& info = engine();
  const std::string path = fuzz::writeFile("s.ssl", data, size);
  if (ZRSAppReloadScript(0, &info, path.c_str()) != 0) return 0;
  checkIdle();

  char names[kProgramsRun][kZRSAppNameSize];
  const int32_t count = ZRSAppListPrograms(0, kProgramsRun, names);
  fuzz::check(count >= 0 && count <= kProgramsRun);
  for (int32_t i = 0; i < count; ++i) {
    fuzz::check(std::memchr(names[i], 0, sizeof names[i]) != nullptr);
    runProgram(info, names[i]);
  }
  // A name that no PROG line carries runs nothing.
  runProgram(info, "NO SUCH PROGRAM");
  checkNoThreadLeft();
  return 0;
}
