// Shared pieces of the engine tests: a temporary directory with condition,
// definition and script files, a display callback that collects the lines,
// a fixed clock, and a fixture that leaves the engine stopped.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZRSAppS.h"

namespace enginetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The display lines, collected by the display callback.
class Lines {
 public:
  static Lines& instance() {
    static Lines lines;
    return lines;
  }
  static void display(int32_t flags, const char* line) {
    EXPECT_EQ(flags, 0);
    instance().add(line);
  }
  void add(const char* line) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      lines_.emplace_back(line);
    }
    changed_.notify_all();
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  bool contains(const std::string& part) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Waits for a line that holds part.
  bool waitFor(const std::string& part, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] {
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::size_t count(const std::string& part) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string text() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string t;
    for (const auto& l : lines_) t += l;
    return t;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// 10:30:15.123 on 2026-12-17.
inline int64_t fixedClock(int32_t* date, int32_t* time, int32_t* ms) {
  if (date != nullptr) *date = 20261217;
  if (time != nullptr) *time = 103015;
  if (ms != nullptr) *ms = 123;
  return 0;
}

// A small definition file: S1F1 with W, its reply S1F2, S1F3 without W.
constexpr const char* kDefinitions =
    "S1F1 H W\n"
    "S1F2 E\n"
    "<L[2]\n"
    "  <A[0..20]MDLN>\n"
    "  <A[0..20]SOFTREV>\n"
    ">\n"
    "S2F17 W\n"
    "S2F18\n"
    "<A[0..20]TIME>\n";

// A directory of files for one test, removed afterwards; the engine is
// stopped (and its close finished) before the files go.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pelmora-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "trace");
    Lines::instance().clear();
    ZRSAppSetClock(nullptr);
  }
  void TearDown() override {
    stopAndWait(kZRSAppStopQuiet);
    ZRSAppSetClock(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Stops the engine (if it runs) and waits for the close.
  void stopAndWait(uint32_t flags = 0, SimInfo* info = nullptr) {
    ZRSAppStop(flags, info);
    ASSERT_TRUE(waitUntil([] { return ZRSAppGetStopState(0) == kZRSAppStopClosed; }, 60s))
        << "the stop did not finish";
  }

  // Keys every test's condition file carries: short timers, files here.
  std::vector<std::string> baseKeys() const {
    return {"DEVID=1",    "XMSGSIZE=65536", "T3=5",        "T5=2",          "T6=3", "T7=10",
            "T8=5",       "INTER0=20",      "INTER1=100",  "TRCDIR=" + (dir_ / "trace").string(),
            "QUEDIR=" + dir_.string(), "TRCTLEVEL=5"};
  }

  // Writes a condition file with [section] holding the keys.
  std::string writeIni(const std::string& section, std::vector<std::string> keys,
                       const std::string& name = "zrs.ini") {
    std::string text = "[" + section + "]\n";
    for (const auto& k : baseKeys()) text += k + "\n";
    for (const auto& k : keys) text += k + "\n";
    writeFile(dir_ / name, text);
    return (dir_ / name).string();
  }

  std::string writeDefs(const std::string& name = "defs.sml", const char* text = kDefinitions) {
    writeFile(dir_ / name, text);
    return (dir_ / name).string();
  }

  // Starts the engine with the collecting display callback.
  int32_t start(uint32_t flags, const std::string& ini, const std::string& defs, int32_t* detail,
                SimInfo* info = nullptr, const char* script = nullptr, const char* section = nullptr) {
    return ZRSAppInit(flags, detail, ini.c_str(), defs.c_str(), script, section, 0, info,
                      &Lines::display, nullptr);
  }

  fs::path dir_;
};

}  // namespace enginetest
