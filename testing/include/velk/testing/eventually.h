// Waiting in a test for something another process or thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace velk::testing {

// Asks `done` every `every` until it answers true or `limit` has passed; its
// last answer.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

}  // namespace velk::testing
