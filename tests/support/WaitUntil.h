// Waiting for an event in a test: done() is asked until it holds or the
// deadline on the steady clock has passed. Free of GoogleTest.
#pragma once

#include <chrono>
#include <thread>

namespace pelmora_test {

template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace pelmora_test
