// A console program of a test as a second process: its standard input is a
// pipe the test writes to (and may close), its standard output and standard
// error are read by two threads into texts that the test waits on. Found by
// its pid, waited for with a deadline, killed and reaped. Free of GoogleTest.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"

namespace pelmora_test {

class ConsoleProcess {
 public:
  // argv[0] is the program's path; cwd (may be empty) its working directory.
  explicit ConsoleProcess(std::vector<std::string> argv, const std::string& cwd = {})
      : child_(std::move(argv), ChildProcess::Options{ChildProcess::Input::kPipe, ChildProcess::Output::kPipe,
                                                      ChildProcess::Output::kPipe, cwd, {}}) {
    if (!child_.started()) return;
    readers_.emplace_back([this, fd = child_.TakeOutput()] { drain(fd, out_); });
    readers_.emplace_back([this, fd = child_.TakeErrors()] { drain(fd, err_); });
  }
  ~ConsoleProcess() {
    Kill();
    CloseInput();
    JoinReaders();
  }
  ConsoleProcess(const ConsoleProcess&) = delete;
  ConsoleProcess& operator=(const ConsoleProcess&) = delete;

  bool started() const { return child_.pid() > 0; }
  pid_t pid() const { return child_.pid(); }

  // Writes text to the program's standard input; false when it cannot.
  bool Send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = child_.WriteInput(text.substr(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void CloseInput() { child_.CloseInput(); }
  bool Signal(int sig) const { return pid() > 0 && ::kill(pid(), sig) == 0; }

  std::string Out() {
    std::lock_guard<std::mutex> hold(lock_);
    return out_;
  }
  std::string Err() {
    std::lock_guard<std::mutex> hold(lock_);
    return err_;
  }
  // Waits until the standard output (or error) holds text, at or after the
  // position from; the position just after it, or npos when the time is up.
  std::size_t WaitOut(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30),
                      std::size_t from = 0) {
    return waitFor(out_, text, limit, from);
  }
  std::size_t WaitErr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30),
                      std::size_t from = 0) {
    return waitFor(err_, text, limit, from);
  }

  void Kill() { child_.Kill(); }

  // The exit status (128 + the signal for a killed one), or -1 when the
  // process has not ended in time (it is then killed). Everything the
  // process wrote is read before its status is told.
  int Wait(std::chrono::milliseconds limit) {
    const int status = child_.Wait(limit);
    if (status >= 0) JoinReaders();
    return status;
  }

  // The process's CPU time so far (user + system) in clock ticks, from
  // /proc; -1 when it cannot be read.
  long CpuTicks() const {
    if (pid() <= 0) return -1;
    const std::string path = "/proc/" + std::to_string(pid()) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return -1;
    buffer[n] = '\0';
    const std::string stat(buffer);
    std::size_t at = stat.rfind(')');
    if (at == std::string::npos) return -1;
    // Fields after the name: state is field 3; utime and stime are 14 and 15.
    int field = 2;
    long utime = -1;
    long stime = -1;
    for (std::size_t i = at + 1; i < stat.size();) {
      while (i < stat.size() && stat[i] == ' ') ++i;
      const std::size_t end = stat.find(' ', i);
      ++field;
      const std::string word = stat.substr(i, end == std::string::npos ? std::string::npos : end - i);
      if (field == 14) utime = std::stol(word);
      if (field == 15) {
        stime = std::stol(word);
        break;
      }
      if (end == std::string::npos) break;
      i = end;
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
  }

 private:
  void JoinReaders() {
    for (std::thread& t : readers_) {
      if (t.joinable()) t.join();
    }
  }
  void drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> hold(lock_);
      into.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
    ::close(fd);
  }
  std::size_t waitFor(const std::string& stream, const std::string& text, std::chrono::milliseconds limit,
                      std::size_t from) {
    std::unique_lock<std::mutex> hold(lock_);
    std::size_t at = std::string::npos;
    changed_.wait_for(hold, limit, [&] {
      at = from <= stream.size() ? stream.find(text, from) : std::string::npos;
      return at != std::string::npos;
    });
    return at == std::string::npos ? at : at + text.size();
  }

  ChildProcess child_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  std::vector<std::thread> readers_;
};

}  // namespace pelmora_test
