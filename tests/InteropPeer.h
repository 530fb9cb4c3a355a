// The third-party SECS peer of the interoperability tests: node running
// tests/interop/secs_peer.mjs (secs4js, pinned in tests/interop/package.json)
// as a second process, with its stdin and stdout on pipes. The driver
// reports one line per event and takes commands on stdin (see the head of
// the script).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"

namespace interop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline const fs::path kInteropDir = fs::path(PELMORA_TEST_DATA).parent_path() / "interop";

// The peer process: node running the driver script with its stdin and
// stdout (stderr too) on pipes.
class NodePeer {
 public:
  NodePeer() = default;
  ~NodePeer() { stop(); }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  // Starts "node secs_peer.mjs args..."; an empty string, or why it failed.
  std::string start(const std::vector<std::string>& args) {
    std::vector<std::string> words = {"node", (kInteropDir / "secs_peer.mjs").string()};
    words.insert(words.end(), args.begin(), args.end());
    using pelmora_test::ChildProcess;
    auto node = std::make_unique<ChildProcess>(
        words, ChildProcess::Options{ChildProcess::Input::kPipe, ChildProcess::Output::kPipe,
                                     ChildProcess::Output::kJoin, kInteropDir.string(), {}});
    if (!node->started()) {
      return std::string("cannot start node (") + std::strerror(node->startError()) +
             "): Node.js must be on PATH";
    }
    node_ = std::move(node);
    reader_ = std::thread([this] { readLines(); });
    return {};
  }

  void command(const std::string& line) {
    const std::string text = line + "\n";
    if (node_) node_->WriteInput(text);
  }

  // The first line not taken yet that begins with prefix, within timeout.
  std::optional<std::string> expect(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (!taken_[i] && lines_[i].rfind(prefix, 0) == 0) {
          taken_[i] = true;
          return lines_[i];
        }
      }
      if (eof_) return std::nullopt;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
        return std::nullopt;
      }
    }
  }
  // Whether a line beginning with prefix has come (taken or not).
  bool seen(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Everything the peer said, for failure messages.
  std::string transcript() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text = "--- peer said:\n";
    for (const auto& l : lines_) text += "  " + l + "\n";
    return text;
  }

  // Asks the peer to quit, then ends it for sure; bounded.
  void stop() {
    if (!node_) return;
    command("QUIT");
    node_->CloseInput();
    node_->Wait(5s);  // killed when it has not ended by then
    if (reader_.joinable()) reader_.join();
    node_.reset();
  }

 private:
  void readLines() {
    std::string partial;
    char chunk[4096];
    for (;;) {
      const ssize_t n = node_->ReadOutput(chunk, sizeof chunk);
      if (n <= 0) break;
      partial.append(chunk, static_cast<std::size_t>(n));
      std::size_t at;
      while ((at = partial.find('\n')) != std::string::npos) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(partial.substr(0, at));
          taken_.push_back(false);
        }
        partial.erase(0, at + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    eof_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<pelmora_test::ChildProcess> node_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<bool> taken_;
  bool eof_ = false;
};

// The value of "key=" in a report line, or -1.
inline long long field(const std::string& line, const std::string& key) {
  std::istringstream words(line);
  std::string w;
  while (words >> w) {
    if (w.rfind(key + "=", 0) == 0) return std::stoll(w.substr(key.size() + 1));
  }
  return -1;
}

// The second word of a line ("LISTENING 40123" gives 40123).
inline int secondNumber(const std::string& line) {
  std::istringstream words(line);
  std::string first;
  int n = -1;
  words >> first >> n;
  return n;
}

}  // namespace interop
