#pragma once
// The start-up self-test: the records it writes and the poll that waits for
// the main window.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::app {

class GuiApp;

inline constexpr std::chrono::seconds kSelftestDeadline{15};
inline constexpr std::chrono::milliseconds kSelftestPollInterval{100};

// The result of "--startup-selftest".
struct StartupContractRecord {
  bool ok = false;
  std::optional<std::uint64_t> ms_to_visible;  // written as null when absent
  bool used_fallback = false;
  std::string webview2;
  std::string version;
  std::string contract;
  std::optional<std::string> error;  // key omitted when absent
};

// The result of "--startup-selftest-second".
struct SecondInstanceAck {
  bool ok = true;
  bool acknowledged = false;
  bool dialog_path = false;
  bool dialog_suppressed = true;
  std::string version;
  std::string contract;
};

StartupContractRecord contract_record_visible(std::uint64_t ms, bool used_fallback);
StartupContractRecord contract_record_timeout(bool used_fallback);
// A first-instance self-test that found another instance running: the run
// never reached its own window.
StartupContractRecord contract_record_already_running();
// A first-instance self-test whose window shell could not be built (no
// web-view runtime, say): the run never reached a window; `error` says why.
StartupContractRecord contract_record_shell_failed(std::string_view error);

// The record file: "{", one "  \"key\": value" line per field with commas
// between, "}", no final line feed.
Result<std::string> serialize_record(const StartupContractRecord& record);
Result<std::string> serialize_record(const SecondInstanceAck& record);

// 0 written with ok true, 1 written with ok false, 2 not written.
int write_startup_contract(const std::filesystem::path& path, const StartupContractRecord& record, bool ok);
// 0 written, 2 not written.
int write_second_instance_ack(const std::filesystem::path& path, const SecondInstanceAck& record);

// Whole milliseconds of a duration, rounded down.
std::uint64_t whole_milliseconds(std::chrono::nanoseconds elapsed);

// Asks the shell to end with `code`, then ends the process 250 ms later
// whatever the shell did.
[[noreturn]] void selftest_exit(GuiApp& app, int code);

// Polls "main" every 100 ms for at most 15 s and writes the contract record.
// The testable core: returns the exit code instead of ending the process.
int startup_selftest_run(GuiApp& app, const std::filesystem::path& result_path,
                         std::chrono::nanoseconds deadline = kSelftestDeadline);
[[noreturn]] void startup_selftest_poll(std::shared_ptr<GuiApp> app, std::filesystem::path result_path);

}  // namespace velk::app

template <>
struct velk::json::RecordShape<velk::app::StartupContractRecord> {
  using R = velk::app::StartupContractRecord;
  static constexpr std::string_view name = "StartupContractRecord";
  static constexpr auto fields = std::tuple{field("ok", &R::ok),
                                            nullable_field("msToVisible", &R::ms_to_visible),
                                            field("usedFallback", &R::used_fallback),
                                            field("webview2", &R::webview2),
                                            field("version", &R::version),
                                            field("contract", &R::contract),
                                            optional_field("error", &R::error)};
};

template <>
struct velk::json::RecordShape<velk::app::SecondInstanceAck> {
  using R = velk::app::SecondInstanceAck;
  static constexpr std::string_view name = "SecondInstanceAck";
  static constexpr auto fields = std::tuple{field("ok", &R::ok),
                                            field("acknowledged", &R::acknowledged),
                                            field("dialogPath", &R::dialog_path),
                                            field("dialogSuppressed", &R::dialog_suppressed),
                                            field("version", &R::version),
                                            field("contract", &R::contract)};
};
