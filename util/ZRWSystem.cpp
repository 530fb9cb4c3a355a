#include "ZRWSystem.h"

#include "ZRWPlatform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <new>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A process descriptor through the system call itself: the C library's
// wrapper is declared differently across Debian 12 point releases (without
// C linkage in the first ones), so the build does not depend on its header.
int openProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

constexpr int kTooLong = -static_cast<int>(zrw_errno::kE2BIG);
constexpr int kInvalid = -static_cast<int>(zrw_errno::kEINVAL);
constexpr int kFirstInheritedNot = 3;  // descriptors from 3 on are closed in the child
constexpr int kStopPollMs = 50;        // longest wait between two questions to stop

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isTrimmed(char c) { return isBlank(c) || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
  return text;
}

// Splits a command line into the program and its arguments, never through a
// shell, so that no character of the line can change what runs.
// The program name ends at the first blank outside double quotes, and its
// quotes are dropped; backslashes in it are plain characters. In every
// further argument 2n backslashes before a double quote give n backslashes
// and the quote opens or closes a quoted run, 2n+1 give n backslashes and a
// literal quote, and a doubled quote inside a quoted run gives one quote.
std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();

  std::string program;
  bool quoted = false;
  for (; i < n; ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && isBlank(c)) break;
    program += c;
  }
  args.push_back(std::move(program));

  for (;;) {
    while (i < n && isBlank(line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    quoted = false;
    while (i < n) {
      std::size_t backslashes = 0;
      while (i < n && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < n && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
          ++i;
        } else if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg.append(backslashes, '\\');
      if (i >= n || (!quoted && isBlank(line[i]))) break;
      arg += line[i++];
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// Children that nobody waits for are reaped here so that none stays a
// zombie. Each gets a small thread blocked in waitpid on its own ID (a wait
// on any child would steal the children other code waits for); when no
// thread can be started the ID is kept and polled at the next start.
std::mutex g_pendingLock;
std::vector<pid_t> g_pending;

void waitForEnd(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void reapPending() {
  const std::lock_guard<std::mutex> guard(g_pendingLock);
  std::erase_if(g_pending, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

void reapLater(pid_t pid) {
  try {
    std::thread(waitForEnd, pid).detach();
  } catch (...) {
    try {
      const std::lock_guard<std::mutex> guard(g_pendingLock);
      g_pending.push_back(pid);
    } catch (...) {
      // Nothing more can be done; the child stays until this process ends.
    }
  }
}

class SpawnSetup {
 public:
  SpawnSetup() {
    actionsOk_ = posix_spawn_file_actions_init(&actions_) == 0;
    attrOk_ = posix_spawnattr_init(&attr_) == 0;
    ok_ = actionsOk_ && attrOk_ &&
          posix_spawn_file_actions_addclosefrom_np(&actions_, kFirstInheritedNot) == 0;
    if (!ok_) return;
    // The program starts with no blocked signals and with the default
    // action for the signals this process may ignore or catch.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                          SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ}) {
      sigaddset(&defaults, sig);
    }
    ok_ = posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
          posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
          posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnSetup() {
    if (attrOk_) posix_spawnattr_destroy(&attr_);
    if (actionsOk_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return ok_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool ok_ = false;
  bool actionsOk_ = false;
  bool attrOk_ = false;
};

// Waits for the program's end, asking stop between waits; true when stop
// ended the wait (the program is then left to the reaper).
bool waitForEndOrStop(pid_t pid, ZRWSystemStopFn stop) {
  // A process descriptor turns readable when the program ends, so the wait
  // wakes at once then; without one the wait polls.
  const int pidfd = openProcessDescriptor(pid);
  for (;;) {
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (stop()) {
      if (pidfd >= 0) close(pidfd);
      reapLater(pid);
      return true;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, kStopPollMs);
    } else {
      usleep(10000);
    }
  }
  if (pidfd >= 0) close(pidfd);
  return false;
}

// Starts args (program first) and waits as asked: 0, 1 when stop ended the
// wait, or a negated error.
int runVectorOrThrow(std::vector<std::string>& args, bool wait, ZRWSystemStopFn stop) {
  reapPending();
  if (args.empty() || args.front().empty()) return kInvalid;
  for (char& c : args.front()) {
    if (c == '\\') c = '/';
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (!setup.ok()) return -static_cast<int>(zrw_errno::kENOMEM);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv.front(), setup.actions(), setup.attr(), argv.data(),
                              environ);
  if (rc != 0) return -ZRWPlatformErrno(rc);
  if (!wait) {
    reapLater(pid);
    return 0;
  }
  if (stop == nullptr) {
    waitForEnd(pid);
    return 0;
  }
  return waitForEndOrStop(pid, stop) ? 1 : 0;
}

int runVector(std::vector<std::string>& args, bool wait, ZRWSystemStopFn stop) {
  try {
    return runVectorOrThrow(args, wait, stop);
  } catch (const std::bad_alloc&) {
    return -static_cast<int>(zrw_errno::kENOMEM);
  }
}

int startProgram(std::string_view line, bool wait) {
  try {
    if (line.empty()) {
      reapPending();
      return kInvalid;
    }
    std::vector<std::string> args = splitCommandLine(line);
    return runVector(args, wait, nullptr);
  } catch (const std::bad_alloc&) {
    return -static_cast<int>(zrw_errno::kENOMEM);
  }
}

// Trims the line and takes a trailing '&' off it: -7 when the trimmed line is
// too long.
int prepareLine(const char* commandLine, std::string_view* line, bool* background) {
  *line = trim(commandLine);
  if (line->size() > kZRWSystemLineMax) return kTooLong;
  *background = false;
  if (!line->empty() && line->back() == '&') {
    line->remove_suffix(1);
    *line = trim(*line);
    *background = true;
  }
  return 0;
}

// Appends text as one argument of a command line: unchanged when it holds no
// blank, tab or double quote, else enclosed in double quotes with every quote
// (and the backslashes before it) escaped.
void appendArgument(std::string& out, std::string_view text) {
  if (text.find_first_of(" \t\"") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  std::size_t backslashes = 0;
  for (const char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes just before the closing quote must not escape it.
  out.append(2 * backslashes, '\\');
  out += '"';
}

}  // namespace

int ZRWSystemRun(int32_t flags, const char* commandLine) {
  if (commandLine == nullptr) return kInvalid;
  std::string_view line;
  bool background = false;
  const int r = prepareLine(commandLine, &line, &background);
  if (r != 0) return r;
  return startProgram(line, !background && (flags & kZRWSystemNoWait) == 0);
}

int ZRWSystemSplitCommand(const char* commandLine, std::vector<std::string>* args, bool* noWait) {
  if (args == nullptr) return kInvalid;
  args->clear();
  if (noWait != nullptr) *noWait = false;
  if (commandLine == nullptr) return kInvalid;
  std::string_view line;
  bool background = false;
  const int r = prepareLine(commandLine, &line, &background);
  if (r != 0) return r;
  if (noWait != nullptr) *noWait = background;
  if (line.empty()) return kInvalid;
  try {
    *args = splitCommandLine(line);
  } catch (const std::bad_alloc&) {
    args->clear();
    return -static_cast<int>(zrw_errno::kENOMEM);
  }
  if (args->front().empty()) {
    args->clear();
    return kInvalid;
  }
  return 0;
}

int ZRWSystemRunArgv(int32_t flags, const char* const* argv, ZRWSystemStopFn stop) {
  if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') return kInvalid;
  try {
    std::vector<std::string> args;
    for (const char* const* p = argv; *p != nullptr; ++p) args.emplace_back(*p);
    return runVector(args, (flags & kZRWSystemNoWait) == 0, stop);
  } catch (const std::bad_alloc&) {
    return -static_cast<int>(zrw_errno::kENOMEM);
  }
}

int ZRWSystemStartArgv(const char* const* argv) {
  if (argv == nullptr || argv[0] == nullptr || argv[0][0] != '/') return kInvalid;
  try {
    reapPending();
    std::vector<std::string> args;
    for (const char* const* p = argv; *p != nullptr; ++p) args.emplace_back(*p);
    std::vector<char*> vector;
    vector.reserve(args.size() + 1);
    for (std::string& arg : args) vector.push_back(arg.data());
    vector.push_back(nullptr);
    SpawnSetup setup;
    if (!setup.ok()) return -static_cast<int>(zrw_errno::kENOMEM);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, vector.front(), setup.actions(), setup.attr(), vector.data(),
                               environ);
    if (rc != 0) return -ZRWPlatformErrno(rc);
    reapLater(pid);
    return 0;
  } catch (const std::bad_alloc&) {
    return -static_cast<int>(zrw_errno::kENOMEM);
  }
}

int ZRWSystemProgramDir(char* out, std::size_t size) {
  if (out == nullptr || size == 0) return kInvalid;
  out[0] = '\0';
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return -1;
  path[n] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return -1;
  *slash = '\0';
  const char* dir = path[0] != '\0' ? path : "/";
  if (std::strlen(dir) >= size) return kTooLong;
  std::memcpy(out, dir, std::strlen(dir) + 1);
  return 0;
}

int ZRWSystemRunHidden(const char* commandLine) {
  return ZRWSystemRun(kZRWSystemHidden, commandLine);
}

int ZRWSystemExec(const char* commandLine) {
  if (commandLine == nullptr) return kInvalid;
  return startProgram(trim(commandLine), false);
}

const char* ZRWSystemTextOrDefault(const char* text, const char* fallback) {
  return (text != nullptr && *text != '\0') ? text : fallback;
}

char* ZRWSystemAccFileCommand(char* buffer, std::size_t size, const char* text1,
                              const char* text2, const char* text3, const char* text4) {
  if (buffer == nullptr || size == 0) return buffer;
  buffer[0] = '\0';
  auto view = [](const char* text) { return std::string_view(text != nullptr ? text : ""); };
  try {
    std::string command = "accfile ";
    appendArgument(command, view(text1));
    command += ' ';
    appendArgument(command, view(text2));
    command += ' ';
    // Built by appending: GCC 12 at -O3 takes "'" + std::string(...) for an
    // overlapping copy (a false -Wrestrict).
    std::string quoted(1, '\'');
    quoted.append(view(text3)).push_back('\'');
    appendArgument(command, quoted);
    command += ' ';
    appendArgument(command, view(text4));
    if (command.size() < size) std::memcpy(buffer, command.c_str(), command.size() + 1);
  } catch (const std::bad_alloc&) {
    // Left empty: no cut or partial command.
  }
  return buffer;
}
