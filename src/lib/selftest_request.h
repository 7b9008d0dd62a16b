#pragma once
// The start-up self-test request of this process: set once by the program
// entry before the window application starts, never cleared, read by the
// window application afterwards.

#include <string>

namespace velk {

struct SelftestRequest {
  std::string result_path;  // as typed after the option; may be empty
  bool second = false;      // "--startup-selftest-second"
};

// The recorded request, or nullptr when this is not a self-test run.
const SelftestRequest* selftest_request();

// Records `request` unless one is already recorded; true when it was stored.
bool record_selftest_request(SelftestRequest request);

}  // namespace velk
