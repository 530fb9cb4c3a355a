// A call made on a thread of its own, for checks that a lock or a state
// looks different from another thread. Free of GoogleTest.
#pragma once

#include <thread>

namespace pelmora_test {

// Runs fn on a thread of its own and returns its result.
template <typename Fn>
int onOtherThread(Fn fn) {
  int result = 0;
  std::thread t([&] { result = fn(); });
  t.join();
  return result;
}

}  // namespace pelmora_test
