// Two ptys joined by socat for serial line tests: what one end writes the
// other reads. The links live in a temporary directory of the pair.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "ChildProcess.h"
#include "TempDir.h"
#include "WaitUntil.h"

// Two ptys joined by socat: links a and b in a temporary directory.
class SocatPair {
 public:
  SocatPair() : a_((dir_.path() / "a").string()), b_((dir_.path() / "b").string()) {
    using pelmora_test::ChildProcess;
    socat_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"socat", "-d", "-d", "pty,raw,echo=0,link=" + a_,
                                 "pty,raw,echo=0,link=" + b_},
        ChildProcess::Options{ChildProcess::Input::kInherit, ChildProcess::Output::kInherit,
                              ChildProcess::Output::kNull, {}, {}});
    if (!socat_->started()) return;
    ready_ = pelmora_test::waitUntil(
        [this] {
          std::error_code ec;
          return std::filesystem::exists(a_, ec) && std::filesystem::exists(b_, ec);
        },
        std::chrono::seconds(10), std::chrono::milliseconds(2));
  }
  ~SocatPair() { stop(); }
  SocatPair(const SocatPair&) = delete;
  SocatPair& operator=(const SocatPair&) = delete;

  bool ready() const { return ready_; }
  const char* a() const { return a_.c_str(); }
  const char* b() const { return b_.c_str(); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  void stop() {
    if (socat_) socat_->Kill(SIGTERM);
  }

 private:
  TempDir dir_;
  std::string a_, b_;
  std::unique_ptr<pelmora_test::ChildProcess> socat_;
  bool ready_ = false;
};
