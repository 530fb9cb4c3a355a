// The script guide (docs/scripts.md) run as it is written. Every fenced
// block whose info string is "ssl" is a script; its comment lines beginning
// "// => " say what must come out of it:
//
//   // => NAME = VALUE          NAME (a variable or a system value such as
//                               !ER) expands to VALUE after the run
//   // => shows: TEXT           a display line holds TEXT
//   // => takes at least N ms   the run lasts N ms or more
//
// A block without a PROG line is run as the body of one program. "ssl peer"
// blocks exchange messages: the engine plays the host on samples/host.sml
// against the console equipment on samples/equip.sml (a second process), once
// with the window's information record and once as the console does, without
// it. Blocks are written to the script file in CP932, as the guide tells its
// reader to do; an "ssl utf8" block is written as UTF-8, unconverted. An
// "ssl console" block runs in the console program (the samples' equipment,
// alone) and checks its output and the time between the program's start and
// end lines. Display lines and values are compared as UTF-8.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleProcess.h"
#include "EngineTestUtil.h"
#include "FreePort.h"
#include "ZRSAppSInternal.h"
#include "ZRWXCode.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using enginetest::Lines;

const fs::path kSource = PELMORA_SOURCE_DIR;
const std::string kConsole = PELMORA_CONSOLE_TOOL;
constexpr const char* kMarker = "// => ";

struct Expectation {
  enum class Kind { kValue, kShows, kLasts } kind;
  std::string name;  // kValue: the variable or system value
  std::string text;  // kValue: its expansion; kShows: part of a display line
  long ms = 0;       // kLasts
};

struct Example {
  int line = 0;  // of the opening fence in the guide
  bool peer = false;
  bool utf8 = false;
  bool console = false;
  std::string script;  // as written in the guide (UTF-8)
  std::string program;
  std::vector<Expectation> expect;
  std::vector<std::string> errors;  // markers that cannot be read
};

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool ReadMarker(const std::string& body, Expectation* out) {
  const std::string shows = "shows: ";
  const std::string lasts = "takes at least ";
  if (body.rfind(shows, 0) == 0) {
    *out = {Expectation::Kind::kShows, {}, body.substr(shows.size())};
    return !out->text.empty();
  }
  if (body.rfind(lasts, 0) == 0) {
    *out = {Expectation::Kind::kLasts, {}, {}};
    char unit[8] = {};
    return std::sscanf(body.c_str() + lasts.size(), "%ld %7s", &out->ms, unit) == 2 && std::string(unit) == "ms";
  }
  const std::size_t eq = body.find(" =");
  if (eq == std::string::npos) return false;
  *out = {Expectation::Kind::kValue, Trim(body.substr(0, eq)), Trim(body.substr(eq + 2))};
  return !out->name.empty() && out->name.find(' ') == std::string::npos;
}

// The program a block runs: its first PROG line's name, else the block is
// wrapped into program GUIDE.
void Complete(Example* e) {
  std::istringstream in(e->script);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string keyword;
    std::string name;
    words >> keyword >> name;
    for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if ((keyword == "PROG" || keyword == "PROGRAM") && !name.empty()) {
      e->program = name;
      return;
    }
  }
  e->program = "GUIDE";
  e->script = "PROG GUIDE\n" + e->script + "END\n";
}

std::vector<Example> LoadExamples() {
  std::vector<Example> examples;
  std::ifstream in(kSource / "docs" / "scripts.md");
  Example* open = nullptr;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (open == nullptr) {
      if (line.rfind("```ssl", 0) != 0) continue;
      const std::string info = Trim(line.substr(6));
      examples.emplace_back();
      open = &examples.back();
      open->line = number;
      open->peer = info == "peer";
      open->utf8 = info == "utf8";
      open->console = info == "console";
      if (!info.empty() && !open->peer && !open->utf8 && !open->console) {
        open->errors.push_back("unknown block kind: " + info);
      }
      continue;
    }
    if (line.rfind("```", 0) == 0) {
      Complete(open);
      open = nullptr;
      continue;
    }
    open->script += line + "\n";
    const std::string trimmed = Trim(line);
    if (trimmed.rfind(kMarker, 0) == 0) {
      Expectation x;
      if (ReadMarker(trimmed.substr(std::strlen(kMarker)), &x)) {
        if (open->console && x.kind == Expectation::Kind::kValue) {
          open->errors.push_back("a console block checks lines and time only: " + trimmed);
        }
        open->expect.push_back(x);
      } else {
        open->errors.push_back("unreadable marker: " + trimmed);
      }
    }
  }
  if (open != nullptr) open->errors.push_back("block not closed");
  return examples;
}

const std::vector<Example>& Examples() {
  static const std::vector<Example> examples = LoadExamples();
  return examples;
}

enum class Where { kAlone, kPeer, kConsole };

std::vector<Example> Select(Where where) {
  std::vector<Example> chosen;
  for (const Example& e : Examples()) {
    const Where w = e.peer ? Where::kPeer : e.console ? Where::kConsole : Where::kAlone;
    if (w == where) chosen.push_back(e);
  }
  return chosen;
}

// Milliseconds of the day of a display line's time (hhmmss.mmm after the
// marker character); -1 when the line has none.
long LineTime(const std::string& text, const std::string& part) {
  const std::size_t at = text.find(part);
  if (at == std::string::npos) return -1;
  const std::size_t begin = text.rfind('\n', at);
  int hhmmss = 0;
  int ms = 0;
  if (std::sscanf(text.c_str() + (begin == std::string::npos ? 0 : begin + 1), "%*c %6d.%3d", &hhmmss, &ms) != 2) {
    return -1;
  }
  return ((hhmmss / 10000 * 60 + hhmmss / 100 % 100) * 60 + hhmmss % 100) * 1000L + ms;
}

std::string ToLocal(const std::string& utf8) {
  std::vector<char> out(utf8.size() * 2 + 1);
  return ZRWXCodeUtf8ToAnsi(utf8.c_str(), out.data(), static_cast<int>(out.size())) == 0 ? out.data() : utf8;
}

std::string ToUtf8(const std::string& local) {
  std::vector<char> out(local.size() * 3 + 1);
  return ZRWXCodeAnsiToUtf8(local.c_str(), out.data(), static_cast<int>(out.size())) == 0 ? out.data() : local;
}

std::string Expanded(const std::string& name) {
  char out[4096];
  ZRSAppScriptExpand(ToLocal(name).c_str(), out, sizeof out);
  return Trim(ToUtf8(out));
}

// Ends a run that does not finish in time with a stop request.
class Watchdog {
 public:
  Watchdog(SimInfo* info, std::chrono::seconds limit)
      : thread_([this, info, limit] {
          std::unique_lock<std::mutex> hold(lock_);
          if (!done_.wait_for(hold, limit, [this] { return finished_; })) {
            fired_ = true;
            ZRSAppScriptStop(0, info);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard<std::mutex> hold(lock_);
    return fired_;
  }

 private:
  std::mutex lock_;
  std::condition_variable done_;
  bool finished_ = false;
  bool fired_ = false;
  std::thread thread_;
};

std::string Describe(const Example& e) { return "docs/scripts.md line " + std::to_string(e.line); }

void PrintTo(const Example& e, std::ostream* out) { *out << Describe(e); }

// What a run showed and how long it took, checked against the markers.
void Check(const Example& e, const std::string& shown, long tookMs) {
  for (const Expectation& x : e.expect) {
    switch (x.kind) {
      case Expectation::Kind::kValue:
        EXPECT_EQ(Expanded(x.name), x.text) << Describe(e) << ": " << x.name << "\n" << shown;
        break;
      case Expectation::Kind::kShows:
        EXPECT_NE(shown.find(x.text), std::string::npos) << Describe(e) << ": no line shows '" << x.text << "'\n"
                                                        << shown;
        break;
      case Expectation::Kind::kLasts:
        EXPECT_GE(tookMs, x.ms) << Describe(e);
        break;
    }
  }
}

class GuideTest : public enginetest::EngineTest {
 protected:
  void TearDown() override {
    ZRSAppScriptAbort(0, info());
    stopAndWait(kZRSAppStopQuiet, info());
    EngineTest::TearDown();
    equipment_.reset();
    if (holder_ >= 0) ::close(holder_);
  }

  SimInfo* info() { return withInfo_ ? &info_ : nullptr; }

  std::string writeScript(const Example& e) {
    const fs::path path = dir_ / "guide.ssl";
    enginetest::writeFile(path, e.utf8 ? e.script : ToLocal(e.script));
    return path.string();
  }

  // A copy of the samples' files, so that their traces stay out of the
  // source tree.
  fs::path samples() {
    const fs::path copy = dir_ / "samples";
    if (fs::exists(copy)) return copy;
    fs::create_directories(copy / "trace");
    for (const auto& entry : fs::directory_iterator(kSource / "samples")) {
      if (entry.is_regular_file()) fs::copy(entry.path(), copy / entry.path().filename());
    }
    return copy;
  }

  // The copied condition file with its PORT lines set to port.
  std::string samplesIni(int port) {
    const fs::path path = samples() / "zrs.ini";
    std::ifstream in(path);
    std::string text;
    for (std::string line; std::getline(in, line);) {
      text += (line.rfind("PORT", 0) == 0 ? "PORT=" + std::to_string(port) : line) + "\n";
    }
    in.close();
    enginetest::writeFile(path, text);
    return path.string();
  }

  // The engine as the samples' host, never connected.
  void startAlone(const Example& e) {
    int32_t detail = -5;
    const std::string script = writeScript(e);
    ASSERT_EQ(start(SETUP_HOST | SETUP_SCRIPT_TRACE, (samples() / "zrs.ini").string(),
                    (samples() / "host.sml").string(), &detail, info(), script.c_str(), "HOST"),
              0)
        << detail;
  }

  // The console equipment on the samples, and the engine as host that
  // connects to it by itself; returns when the session is selected.
  void startAgainstEquipment(const Example& e) {
    holder_ = pelmora_test::bindFreePort(AF_INET, true, &port_);
    ASSERT_GE(holder_, 0);
    const std::string ini = samplesIni(port_);
    equipment_ = std::make_unique<pelmora_test::ConsoleProcess>(
        std::vector<std::string>{kConsole, "e", "-i", ini, "+s", "equip.ssl"});
    ASSERT_TRUE(equipment_->started());
    ASSERT_NE(equipment_->WaitOut("Started", 60s), std::string::npos) << equipment_->Out() << equipment_->Err();
    ASSERT_TRUE(enginetest::waitUntil([this] { return portListening(port_); }, 60s));
    int32_t detail = -5;
    const std::string script = writeScript(e);
    ASSERT_EQ(start(SETUP_HOST | SETUP_AUTO_CONNECT | SETUP_SCRIPT_TRACE | SETUP_LIST_TRACE, ini,
                    (samples() / "host.sml").string(), &detail, info(), script.c_str(), "HOST"),
              0)
        << detail;
    ASSERT_TRUE(enginetest::waitUntil([] { return ZRSAppGetStatus() == 3; }, 60s)) << Lines::instance().text();
  }

  // Runs the example's program to its end as the window's worker does and
  // checks every expectation.
  void runAndCheck(const Example& e) {
    ASSERT_TRUE(e.errors.empty()) << Describe(e) << ": " << e.errors.front();
    ASSERT_FALSE(e.expect.empty()) << Describe(e) << ": the example says nothing to check";
    const auto began = std::chrono::steady_clock::now();
    {
      Watchdog watchdog(info(), 120s);
      if (ZRSAppScriptStart(0, info(), e.program.c_str()) >= 0) {
        while (ZRSAppScriptRun(0, info()) >= 0) {
        }
      }
      ASSERT_FALSE(watchdog.fired()) << Describe(e) << ": the run did not end\n" << ToUtf8(Lines::instance().text());
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    Check(e, ToUtf8(Lines::instance().text()), static_cast<long>(took.count()));
  }

  // Runs the example's program in the console program (as the equipment of
  // the samples, alone) and checks its output; the time is that between
  // the lines of the program's start and end.
  void runInConsole(const Example& e) {
    ASSERT_TRUE(e.errors.empty()) << Describe(e) << ": " << e.errors.front();
    ASSERT_FALSE(e.expect.empty()) << Describe(e) << ": the example says nothing to check";
    const fs::path copy = samples();
    enginetest::writeFile(copy / "guide.ssl", e.utf8 ? e.script : ToLocal(e.script));
    int port = 0;
    const int holder = pelmora_test::bindFreePort(AF_INET, true, &port);
    ASSERT_GE(holder, 0);
    const std::string ini = samplesIni(port);
    pelmora_test::ConsoleProcess console({kConsole, "e", "-i", ini, "+s", "guide.ssl"});
    ASSERT_NE(console.WaitOut("Started", 60s), std::string::npos) << console.Out() << console.Err();
    console.Send("21\n1\n");
    const bool ended = console.WaitOut("end   program [" + e.program + "]", 120s) != std::string::npos;
    console.Send("0\n");
    console.CloseInput();
    EXPECT_EQ(console.Wait(60s), 0);
    ::close(holder);
    ASSERT_TRUE(ended) << Describe(e) << "\n" << console.Out();
    const std::string out = console.Out();
    long took = LineTime(out, "end   program [") - LineTime(out, "start program [");
    if (took < 0) took += 24L * 3600 * 1000;  // across midnight
    Check(e, out, took);
  }

  bool withInfo_ = true;
  SimInfo info_{};
  int holder_ = -1;
  int port_ = 0;
  std::unique_ptr<pelmora_test::ConsoleProcess> equipment_;
};

std::string NameOf(const ::testing::TestParamInfo<Example>& p) { return "Line" + std::to_string(p.param.line); }

// ---- The guide as a whole ----------------------------------------------------------

TEST(Guide, HasExamplesOfEveryKindAndTheReadmeLinksIt) {
  EXPECT_GE(Select(Where::kAlone).size(), 10u);
  EXPECT_GE(Select(Where::kPeer).size(), 2u);
  EXPECT_GE(Select(Where::kConsole).size(), 1u);
  std::ifstream readme(kSource / "README.md");
  const std::string text{std::istreambuf_iterator<char>(readme), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find("(docs/scripts.md)"), std::string::npos);
}

// ---- Examples that run alone ---------------------------------------------------------

class GuideAlone : public GuideTest, public ::testing::WithParamInterface<Example> {};

TEST_P(GuideAlone, DoesWhatTheGuideSays) {
  ASSERT_NO_FATAL_FAILURE(startAlone(GetParam()));
  runAndCheck(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Guide, GuideAlone, ::testing::ValuesIn(Select(Where::kAlone)), NameOf);

// ---- Examples that talk to the equipment ---------------------------------------------

class GuidePeer : public GuideTest, public ::testing::WithParamInterface<Example> {};

TEST_P(GuidePeer, DoesWhatTheGuideSaysInTheWindow) {
  ASSERT_NO_FATAL_FAILURE(startAgainstEquipment(GetParam()));
  runAndCheck(GetParam());
}

TEST_P(GuidePeer, DoesWhatTheGuideSaysInTheConsole) {
  withInfo_ = false;
  ASSERT_NO_FATAL_FAILURE(startAgainstEquipment(GetParam()));
  runAndCheck(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Guide, GuidePeer, ::testing::ValuesIn(Select(Where::kPeer)), NameOf);

// ---- Examples of the console program -------------------------------------------------

class GuideConsole : public GuideTest, public ::testing::WithParamInterface<Example> {};

TEST_P(GuideConsole, DoesWhatTheGuideSays) { runInConsole(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Guide, GuideConsole, ::testing::ValuesIn(Select(Where::kConsole)), NameOf);

}  // namespace
