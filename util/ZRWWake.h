// A wake-up signal one thread gives and another waits for, alone or together
// with input on a descriptor (a serial device or a socket).
//
// Signals are counted, not queued: any number of Signal calls before a wait
// end that one wait, and a signal given while nobody waits ends the next
// wait at once. A waiter therefore looks at the condition it waits for after
// every wake-up; a wake-up that finds nothing new costs one more look.
//
// Every member may be called from any thread while the object lives.
#pragma once

#include <cstdint>

// What ended a wait.
enum class ZRWWakeResult {
  Signalled,  // Signal was called
  Input,      // the descriptor has input, a hang-up or an error: a read tells which
  TimedOut,
  Failed,     // the wait itself failed (no wake-up signal could be made, a bad descriptor)
};

class ZRWWake {
 public:
  ZRWWake();
  ~ZRWWake();
  ZRWWake(const ZRWWake&) = delete;
  ZRWWake& operator=(const ZRWWake&) = delete;

  // false when the signal could not be made: waits then only time out (or
  // see input), so a caller that loops on its condition stays correct.
  bool Valid() const { return fd_ >= 0; }

  // Ends the current or the next wait.
  void Signal();

  // Waits up to ms milliseconds (0: only looks; negative: no limit) for a
  // signal or, when fd >= 0, for input on fd. A signal is taken (cleared)
  // by the wait it ends; when both are there, Signalled is reported and the
  // input stays for the next look.
  ZRWWakeResult Wait(int fd, int32_t ms);

 private:
  int fd_ = -1;
};

// Looks, without waiting, whether fd has input (or a hang-up or an error).
// -> Input, TimedOut (nothing there), Failed (fd < 0 or not open).
ZRWWakeResult ZRWWakeInputReady(int fd);
