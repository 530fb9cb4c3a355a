// A console program of a test as a second process: its standard input is a
// pipe the test writes to (and may close), its standard output and standard
// error are read by two threads into texts that the test waits on. Found by
// its pid, waited for with a deadline, killed and reaped. Free of GoogleTest.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pelmora_test {

class ConsoleProcess {
 public:
  // argv[0] is the program's path; cwd (may be empty) its working directory.
  explicit ConsoleProcess(std::vector<std::string> argv, const std::string& cwd = {}) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
        if (fd >= 0) ::close(fd);
      }
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // The child starts with the default signal handling, whatever the test's is.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    readers_.emplace_back([this, fd = out[0]] { drain(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { drain(fd, err_); });
  }
  ~ConsoleProcess() {
    Kill();
    CloseInput();
    JoinReaders();
  }
  ConsoleProcess(const ConsoleProcess&) = delete;
  ConsoleProcess& operator=(const ConsoleProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes text to the program's standard input; false when it cannot.
  bool Send(const std::string& text) {
    std::size_t done = 0;
    while (in_ >= 0 && done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return done == text.size();
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  bool Signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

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

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // The exit status (128 + the signal for a killed one), or -1 when the
  // process has not ended in time (it is then killed).
  int Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        // Everything the process wrote is read before its status is told.
        JoinReaders();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (r < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() > deadline) {
        Kill();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  // The process's CPU time so far (user + system) in clock ticks, from
  // /proc; -1 when it cannot be read.
  long CpuTicks() const {
    if (pid_ <= 0) return -1;
    const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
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

  pid_t pid_ = -1;
  int in_ = -1;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  std::vector<std::thread> readers_;
};

}  // namespace pelmora_test
