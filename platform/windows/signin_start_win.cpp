// Sign-in start on Windows: schtasks.exe and reg.exe from System32 of the
// system's own Windows folder, each run through the launcher with a
// 30-second time-out.
#include <string>

#include "velk/platform/signin_start.h"

namespace velk::platform {
namespace {

constexpr std::uint64_t kToolTimeoutSecs = 30;

// Builds a full path, so the tool is not looked up by its bare name: "C:\Windows" and "reg.exe"
// give "C:\Windows\System32\reg.exe", with the separator added only when the folder lacks one.
std::string system_tool(std::string_view name) {
  std::string root = process_launcher().windows_directory();
  if (!root.empty() && root.back() != '\\') root += '\\';
  return root + "System32\\" + std::string(name);
}

LaunchOutcome run_tool(std::string_view name, std::vector<std::string> args) {
  return process_launcher().run({system_tool(name), std::move(args), kToolTimeoutSecs, std::nullopt});
}

class WinSigninStart final : public SigninStart {
 public:
  // The executable and argument are ignored here, since schtasks takes the whole task definition
  // from the XML file. /F replaces a task of the same name without asking.
  LaunchOutcome create_logon_task(std::string_view name, const std::filesystem::path& task_file,
                                  std::string_view /*executable*/, std::string_view /*argument*/) override {
    const std::u8string file = task_file.u8string();
    // The path is UTF-8 in char8_t, a type distinct from char, so it is copied byte by byte into a
    // plain string.
    return run_tool("schtasks.exe", {"/Create", "/TN", std::string(name), "/XML",
                                     std::string(file.begin(), file.end()), "/F"});
  }
  LaunchOutcome delete_logon_task(std::string_view name) override {
    return run_tool("schtasks.exe", {"/Delete", "/TN", std::string(name), "/F"});
  }
  LaunchOutcome set_run_value(std::string_view name, std::string_view command) override {
    // /f overwrites an existing value without a prompt, which would otherwise wait for an answer
    // until the time-out.
    return run_tool("reg.exe", {"add", std::string(kRunKeyText), "/v", std::string(name), "/t", "REG_SZ", "/d",
                                std::string(command), "/f"});
  }
  LaunchOutcome delete_run_value(std::string_view name) override {
    return run_tool("reg.exe", {"delete", std::string(kRunKeyText), "/v", std::string(name), "/f"});
  }
};

}  // namespace

template <>
SigninStart& host_instance<SigninStart>() {
  static WinSigninStart instance;
  return instance;
}

}  // namespace velk::platform
