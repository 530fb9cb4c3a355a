// What the trace tests share: a settable clock, readers of the files a
// trace writes, and the fixture that points the trace at a fresh directory.
#pragma once

#include "ZRWTrace.h"

#include "ScopedTz.h"
#include "ZRWLib.h"
#include "ZRWResource.h"
#include "ZRWSleep.h"
#include "ZRWThread.h"
#include "ZRWTime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "TempDir.h"
#include "ChildProcess.h"
#include "WaitUntil.h"

namespace zrw_trace_test {

namespace fs = std::filesystem;

// The clock the tests install: one settable reading.
inline std::atomic<int32_t> g_date{20200423};
inline std::atomic<int32_t> g_time{104305};
inline std::atomic<int32_t> g_ms{123};

inline int64_t fixedClock(int32_t* date, int32_t* time, int32_t* ms) {
  if (date != nullptr) *date = g_date.load();
  if (time != nullptr) *time = g_time.load();
  if (ms != nullptr) *ms = g_ms.load();
  return 0;  // the trace takes the three fields only
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> linesOf(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A line reaches the file from the trace's writer thread soon after its
// call returns: waits (generously) until the file holds count whole lines,
// then gives its lines.
inline constexpr auto kWriterDeadline = std::chrono::seconds(20);

inline std::vector<std::string> waitLines(const fs::path& path, std::size_t count) {
  pelmora_test::waitUntil(
      [&] {
        const std::string text = readFile(path);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count;
      },
      kWriterDeadline);
  return linesOf(path);
}

inline std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Waits until a file of dir holds a whole line ending with text.
inline bool waitForText(const fs::path& dir, const std::string& text) {
  return pelmora_test::waitUntil(
      [&] {
        for (const auto& entry : fs::directory_iterator(dir)) {
          if (readFile(entry.path()).find(text + "\n") != std::string::npos) return true;
        }
        return false;
      },
      kWriterDeadline);
}

// Whether text has the shape: '9' stands for a digit, a final '+' for one or
// more digits, '?' for any character; everything else stands for itself.
inline bool shaped(const std::string& text, std::string_view shape) {
  std::size_t i = 0;
  for (const char c : shape) {
    if (c == '+') {
      const std::size_t start = i;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) ++i;
      if (i == start) return false;
      continue;
    }
    if (i >= text.size()) return false;
    const char t = text[i++];
    if (c == '9' ? std::isdigit(static_cast<unsigned char>(t)) == 0 : (c != '?' && c != t)) return false;
  }
  return i == text.size();
}

// The header line a new file gets, without its newline.
inline std::string headerOf(int32_t size, const std::string& text) {
  char line[80];
  std::snprintf(line, sizeof line, "%12d,%12d,%-37.37s", 64, size, text.c_str());
  return line;
}

// A second process of the test helpers; its first output line is read with a
// bounded wait.
using pelmora_test::ChildProcess;

class ZRWTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = pelmora_test::makeTempDir("zrwtrace");
    ASSERT_FALSE(dir_.empty());
    g_date = 20200423;
    g_time = 104305;
    g_ms = 123;
    ZRWTraceSetClock(fixedClock);
    ZRWTraceSetDefaults(dir_.c_str(), 0x2, 0x3, 9, 0);
    ZRWTraceSetLockWait(0);
  }
  void TearDown() override {
    ZRWTraceSetClock(nullptr);
    ZRWTraceSetDefaults(nullptr, 0, 0, 0, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

}  // namespace zrw_trace_test
