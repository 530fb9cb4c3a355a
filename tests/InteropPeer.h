// The third-party SECS peer of the interoperability tests: node running
// tests/interop/secs_peer.mjs (secs4js, pinned in tests/interop/package.json)
// as a second process, with its stdin and stdout on pipes. The driver
// reports one line per event and takes commands on stdin (see the head of
// the script).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return "pipe failed";
    }
    std::vector<std::string> words = {"node", (kInteropDir / "secs_peer.mjs").string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, kInteropDir.c_str());
    const int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      pid_ = -1;
      return std::string("cannot start node (") + std::strerror(rc) + "): Node.js must be on PATH";
    }
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] { readLines(); });
    return {};
  }

  void command(const std::string& line) {
    const std::string text = line + "\n";
    if (stdin_ >= 0) {
      [[maybe_unused]] const ssize_t n = ::write(stdin_, text.data(), text.size());
    }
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
    if (pid_ <= 0) return;
    command("QUIT");
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    const auto deadline = Clock::now() + 5s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }

 private:
  void readLines() {
    std::string partial;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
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

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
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
