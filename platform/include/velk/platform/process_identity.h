// Who and what the running process is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "velk/platform/facility.h"

namespace velk::platform {

class ProcessIdentity {
 public:
  virtual ~ProcessIdentity() = default;
  virtual std::uint32_t pid() const = 0;
  // Full path of the running program's executable file.
  virtual std::filesystem::path executable_path() const = 0;
  // The user's security identifier as text ("S-1-5-21-..." on Windows,
  // "S-1-22-1-<uid>" here).
  virtual std::string user_sid() const = 0;
  // The user's name as the system knows it.
  virtual std::string user_name() const = 0;
  // Replaces the running process's own access rule with the protected DACL
  // of `sddl` (Windows: ConvertStringSecurityDescriptorToSecurityDescriptorW,
  // revision 1, then SetKernelObjectSecurity with protected-DACL and DACL
  // information). This machine has no process access rule: nothing is done
  // and the answer is false. True when the rule was applied.
  virtual bool protect_own_process(std::string_view sddl) = 0;
  // Whether the process may change the system as its administrator: here
  // an effective user id of 0. Windows builds no such test and always
  // answer false.
  virtual bool is_privileged() const = 0;
};

inline ProcessIdentity& process_identity() { return current<ProcessIdentity>(); }

}  // namespace velk::platform
