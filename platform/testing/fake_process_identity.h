// Process identity double with chosen answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <velk/platform/process_identity.h>

namespace velk::platform::testing {

// Answers each identity question from a plain public field, so a test changes an answer by
// assigning to it and the next call sees the new value. A protection request only stores its rule
// text and returns the chosen flag; it applies nothing to the real process.
class FakeProcessIdentity : public ProcessIdentity {
 public:
  std::uint32_t pid_value = 4242;
  std::filesystem::path executable = "/opt/velk/bin/ostel";
  std::string sid = "S-1-22-1-1000";
  std::string name = "tester";

  std::uint32_t pid() const override { return pid_value; }
  std::filesystem::path executable_path() const override { return executable; }
  std::string user_sid() const override { return sid; }
  std::string user_name() const override { return name; }
  // The rules asked for; answers `protect_answer`.
  std::vector<std::string> protect_requests;
  // Refusal is the default; the request is recorded whichever answer is chosen.
  bool protect_answer = false;
  bool privileged = false;
  bool is_privileged() const override { return privileged; }
  bool protect_own_process(std::string_view sddl) override {
    protect_requests.emplace_back(sddl);
    return protect_answer;
  }
};

}  // namespace velk::platform::testing
