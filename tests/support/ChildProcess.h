// A second process of a test: started from an argument list (a bare program
// name is looked up on PATH), found by its pid, waited for with a deadline,
// stopped by a signal and reaped. Its standard input can be fed through a
// pipe; its standard output and standard error can each be read through a
// pipe with a bounded wait, thrown away, or (standard error) joined to the
// output. It may start in a directory of its own and with variables added to
// the environment. Free of GoogleTest.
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
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace pelmora_test {

// Process IDs of this process's children (any state, zombies included), to
// find a child that a call under test started by its pid.
inline std::set<pid_t> childPids() {
  std::set<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // pid (comm) state ppid ...
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid()) found.insert(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

class ChildProcess {
 public:
  enum class Input { kInherit, kPipe };
  // kJoin is for standard error only: it goes where standard output goes.
  enum class Output { kInherit, kPipe, kNull, kJoin };

  struct Options {
    Input input = Input::kInherit;
    Output output = Output::kInherit;
    Output errors = Output::kInherit;
    std::string directory;                  // empty: the test's own
    std::vector<std::string> environment;  // "NAME=value", after the test's own
  };

  // argv[0] is the program; started() tells whether it runs.
  explicit ChildProcess(std::vector<std::string> argv, Output output = Output::kInherit)
      : ChildProcess(std::move(argv), Options{Input::kInherit, output, Output::kInherit, {}, {}}) {}

  ChildProcess(std::vector<std::string> argv, const Options& options) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) variables.emplace_back(*e);
    variables.insert(variables.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);

    Pipe in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    bool ready = true;
    if (options.input == Input::kPipe) {
      ready = in.open() && posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO) == 0;
    }
    ready = ready && redirect(&actions, options.output, STDOUT_FILENO, &out);
    if (options.errors == Output::kJoin) {
      ready = ready && posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO) == 0;
    } else {
      ready = ready && redirect(&actions, options.errors, STDERR_FILENO, &err);
    }
    if (ready && !options.directory.empty()) {
      ready = posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str()) == 0;
    }
    if (ready) {
      startError_ = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
      if (startError_ != 0) pid_ = -1;
    } else {
      startError_ = errno != 0 ? errno : EINVAL;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0) {
      in_ = in.keep(&Pipe::write);
      out_ = out.keep(&Pipe::read);
      err_ = err.keep(&Pipe::read);
    }
  }
  ~ChildProcess() {
    CloseInput();
    Kill();
    closeFd(&out_);
    closeFd(&err_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0 || ended_; }
  // Why the start failed (an errno value), 0 when it did not.
  int startError() const { return startError_; }
  pid_t pid() const { return pid_; }
  // The status of the ended process as waitpid gives it.
  int status() const { return status_; }

  // Whether the process still runs (an ended one is reaped here).
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) reaped(status);
    return pid_ > 0;
  }

  // Sends signal to the process and reaps it.
  void Kill(int signal = SIGKILL) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid_) {
      reaped(status);
    } else {
      pid_ = -1;
    }
  }

  // The exit status (128 + the signal for a killed one), or -1 when the
  // process has not ended in time (it is then killed).
  int Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        Kill();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended_) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

  // Writes to the piped standard input: what write() returns.
  ssize_t WriteInput(const std::string& text) {
    if (in_ < 0) return -1;
    return ::write(in_, text.data(), text.size());
  }
  // Closes the piped standard input: the process reads its end.
  void CloseInput() { closeFd(&in_); }

  // One read of the piped standard output, waiting for it without a limit:
  // what read() returns (0 at its end).
  ssize_t ReadOutput(char* buffer, std::size_t size) {
    if (out_ < 0) return 0;
    ssize_t n;
    while ((n = ::read(out_, buffer, size)) < 0 && errno == EINTR) {
    }
    return n;
  }

  // Reads the piped standard output into output() until it ends with suffix,
  // or with an empty suffix until the output ends; false when the time is up
  // first, or the output ends before the suffix.
  bool ReadUntil(const std::string& suffix, std::chrono::milliseconds limit) {
    return readUntil(out_, &output_, limit, [&suffix](const std::string& text) {
      return !suffix.empty() && text.size() >= suffix.size() &&
             text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
    }) == Read::kDone || (suffix.empty() && out_ < 0);
  }
  // Reads the piped standard error into errors() until it ends; false when
  // the time is up first.
  bool ReadErrorsToEnd(std::chrono::milliseconds limit) {
    readUntil(err_, &errors_, limit, [](const std::string&) { return false; });
    return err_ < 0;
  }
  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }

  // The first line of the piped output (without its end), waiting at most
  // limit; what came so far when the time is up or the output ends.
  std::string FirstLine(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    readUntil(out_, &output_, limit,
              [](const std::string& text) { return text.find('\n') != std::string::npos; });
    return output_.substr(0, output_.find('\n'));
  }

 private:
  struct Pipe {
    int read = -1;
    int write = -1;
    bool open() {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return false;
      read = fds[0];
      write = fds[1];
      return true;
    }
    // The parent's end; the child's end is closed.
    int keep(int Pipe::*end) {
      const int kept = this->*end;
      this->*end = -1;
      return kept;
    }
    ~Pipe() {
      if (read >= 0) ::close(read);
      if (write >= 0) ::close(write);
    }
  };
  enum class Read { kDone, kEnded, kTimeUp };

  static bool redirect(posix_spawn_file_actions_t* actions, Output how, int fd, Pipe* pipe) {
    switch (how) {
      case Output::kPipe:
        return pipe->open() && posix_spawn_file_actions_adddup2(actions, pipe->write, fd) == 0;
      case Output::kNull:
        return posix_spawn_file_actions_addopen(actions, fd, "/dev/null", O_WRONLY, 0) == 0;
      default:
        return true;
    }
  }
  static void closeFd(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  void reaped(int status) {
    status_ = status;
    ended_ = true;
    pid_ = -1;
  }

  // Appends what *fd gives to *text until done(*text) holds, the stream ends
  // (*fd is then closed) or the time is up.
  template <typename Done>
  Read readUntil(int& fd, std::string* text, std::chrono::milliseconds limit, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(*text)) {
      if (fd < 0) return Read::kEnded;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return Read::kTimeUp;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closeFd(&fd);
        return Read::kEnded;
      }
      text->append(chunk, static_cast<std::size_t>(n));
    }
    return Read::kDone;
  }

  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
  int startError_ = 0;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string output_;
  std::string errors_;
};

}  // namespace pelmora_test
