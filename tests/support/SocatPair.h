// Two ptys joined by socat for serial line tests: what one end writes the
// other reads. The links live in a temporary directory of the pair.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "TempDir.h"

extern char** environ;

// Two ptys joined by socat: links a and b in a temporary directory.
class SocatPair {
 public:
  SocatPair() : a_((dir_.path() / "a").string()), b_((dir_.path() / "b").string()) {
    const std::string left = "pty,raw,echo=0,link=" + a_;
    const std::string right = "pty,raw,echo=0,link=" + b_;
    std::vector<char*> argv{const_cast<char*>("socat"), const_cast<char*>("-d"),
                            const_cast<char*>("-d"), const_cast<char*>(left.c_str()),
                            const_cast<char*>(right.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "socat", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (std::filesystem::exists(a_, ec) && std::filesystem::exists(b_, ec)) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~SocatPair() { stop(); }
  SocatPair(const SocatPair&) = delete;
  SocatPair& operator=(const SocatPair&) = delete;

  bool ready() const { return ready_; }
  const char* a() const { return a_.c_str(); }
  const char* b() const { return b_.c_str(); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  TempDir dir_;
  std::string a_, b_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

