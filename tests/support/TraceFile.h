// Reading trace files in tests. A trace's lines reach its file from the
// trace's writer thread soon after the calls that printed them return (a
// close writes all of them): a test waits for the lines it expects, with a
// generous deadline, before it reads. Lines arrive in the order they were
// printed, so once the last expected line is there, every line before it is
// too. Free of GoogleTest.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "WaitUntil.h"

namespace pelmora_test {

constexpr std::chrono::milliseconds kTraceWriterDeadline{20'000};

inline std::string traceFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file's text once it holds at least count whole lines (or at the
// deadline).
inline std::string waitForTraceLines(const std::filesystem::path& path, std::size_t count) {
  std::string text;
  waitUntil(
      [&] {
        text = traceFileText(path);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count;
      },
      kTraceWriterDeadline);
  return text;
}

// The file's text once it holds needle (or at the deadline).
inline std::string waitForTraceText(const std::filesystem::path& path, const std::string& needle) {
  std::string text;
  waitUntil(
      [&] {
        text = traceFileText(path);
        return text.find(needle) != std::string::npos;
      },
      kTraceWriterDeadline);
  return text;
}

}  // namespace pelmora_test
