/*
 * Builds the self-test's JSON records, writes them to the result file and turns the outcome into a
 * process exit code. The poll thread enters at startup_selftest_poll, which repeats a visibility
 * check of "main" until it succeeds or the deadline passes, writes one record and then ends the
 * process. The record builders share one base and the writers share one function, so a failed
 * write gives the same code whatever the record says. The used-fallback flag is read from the
 * StartupGate in the application's states, where the splash fallback sets it.
 */
#include "lib/selftest.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "dispatch/startup_gate.h"
#include "lib/gui_app.h"
#include "shell/startup_log/startup_log.h"
#include "support/files.h"
#include "support/version.h"
#include "velk/platform/folder_walk.h"

namespace velk::app {
namespace {

namespace fs = std::filesystem;

// The webview2 field of every start-up record carries this fixed text; nothing here queries a
// runtime.
constexpr std::string_view kWebview2Fixed = "(unavailable)";

// Leaves ok false and both optionals empty, so a failure record only has to add its error and only
// the visible record sets ok and the time.
StartupContractRecord base_record(bool used_fallback) {
  StartupContractRecord r;
  r.used_fallback = used_fallback;
  r.webview2 = std::string(kWebview2Fixed);
  r.version = std::string(kProductVersion);
  r.contract = std::string(kStartupContract);
  return r;
}

// success_code is returned only once the bytes are written: a record with ok false gives 1, but 2
// if its write fails.
int write_record(const fs::path& path, const Result<std::string>& bytes, int success_code) {
  if (!bytes) {
    startup_log_write("selftest serialize failed: " + bytes.error());
    return 2;
  }
  // A failure to make the folder shows in the write below.
  if (path.has_parent_path()) (void)platform::create_directories(path.parent_path());
  if (auto st = atomic_write(path, *bytes); !st) {
    startup_log_write("selftest write failed: " + st.error());
    return 2;
  }
  return success_code;
}

// A gate that was never registered counts as "no fallback". The load is atomic because the splash
// fallback thread sets the flag.
bool read_used_fallback(GuiApp& app) {
  auto* gate = app.states().get<dispatch::StartupGate>();
  return gate != nullptr && gate->used_fallback.load();
}

}  // namespace

StartupContractRecord contract_record_visible(std::uint64_t ms, bool used_fallback) {
  StartupContractRecord r = base_record(used_fallback);
  r.ok = true;
  r.ms_to_visible = ms;
  return r;
}

StartupContractRecord contract_record_timeout(bool used_fallback) {
  StartupContractRecord r = base_record(used_fallback);
  r.error = "main window not visible within 15s";
  return r;
}

StartupContractRecord contract_record_already_running() {
  StartupContractRecord r = base_record(false);
  r.error = "VELK is already running in this session; the self-test did not start its own window";
  return r;
}

StartupContractRecord contract_record_shell_failed(std::string_view error) {
  StartupContractRecord r = base_record(false);
  r.error = "the window shell could not start: " + std::string(error);
  return r;
}

Result<std::string> serialize_record(const StartupContractRecord& record) { return json::encode_pretty(record); }

Result<std::string> serialize_record(const SecondInstanceAck& record) { return json::encode_pretty(record); }

// `ok` only picks the exit code and is not compared with record.ok, so callers must pass matching
// values.
int write_startup_contract(const fs::path& path, const StartupContractRecord& record, bool ok) {
  return write_record(path, serialize_record(record), ok ? 0 : 1);
}

int write_second_instance_ack(const fs::path& path, const SecondInstanceAck& record) {
  return write_record(path, serialize_record(record), 0);
}

std::uint64_t whole_milliseconds(std::chrono::nanoseconds elapsed) {
  // A negative count would turn into a huge number in the unsigned casts below.
  if (elapsed.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = elapsed - secs;
  // For 1,234,567,890 ns, secs is 1 and nanos is 234,567,890, giving 1000 + 234 = 1234.
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

void selftest_exit(GuiApp& app, int code) {
  startup_log_write("selftest exiting code=" + std::to_string(code));
  // The result is ignored: with no shell the process still ends below. The pause gives the event
  // loop time to finish, and gui_run may then end the process first, with the code run() returns.
  app.exit(code);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  std::fflush(nullptr);
  std::_Exit(code);
}

int startup_selftest_run(GuiApp& app, const fs::path& result_path, std::chrono::nanoseconds deadline_after) {
  using Clock = std::chrono::steady_clock;
  // A steady clock, so changes to the system time move neither the deadline nor the result. Time
  // counts from the start of this poll, not of the process.
  const auto start = Clock::now();
  const auto deadline = start + deadline_after;
  for (;;) {
    const bool visible = app.is_visible("main");
    // Read after the visibility check on purpose: the fallback sets its flag before it reveals the
    // window, so a window it revealed is not recorded as a normal start.
    const bool used_fallback = read_used_fallback(app);
    if (visible) {
      const std::uint64_t ms = whole_milliseconds(Clock::now() - start);
      startup_log_write("selftest visible ms=" + std::to_string(ms) +
                        " used_fallback=" + (used_fallback ? "true" : "false"));
      return write_startup_contract(result_path, contract_record_visible(ms, used_fallback), true);
    }
    // Tested after visibility, so even a zero deadline gets one check, and a window first seen at
    // 15.05 s still counts as visible.
    if (Clock::now() >= deadline) {
      startup_log_write("selftest timeout waiting for visible main");
      return write_startup_contract(result_path, contract_record_timeout(used_fallback), false);
    }
    std::this_thread::sleep_for(kSelftestPollInterval);
  }
}

void startup_selftest_poll(std::shared_ptr<GuiApp> app, fs::path result_path) {
  const int code = startup_selftest_run(*app, result_path);
  selftest_exit(*app, code);
}

}  // namespace velk::app
