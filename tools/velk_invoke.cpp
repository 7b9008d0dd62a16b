// velk-invoke NAME [JSON-ARGS]
//
// Makes one command call exactly as a page of the window application would:
// the same application context (managed states) with a headless application
// handle, the shell's delivery to dispatch_command and its "not found"
// rejection. Waits for the answer and prints one JSON line,
// {"resolved": VALUE} or {"rejected": VALUE}. Exit status 0 when resolved, 1
// when rejected, 2 for a usage error. With "--resident" among its arguments
// it runs the resident entry instead.
//
// velk-invoke -
//
// Reads lines "NAME [JSON-ARGS]" from standard input and makes each call in
// this one process, printing its answer line before reading the next line,
// so that sequences that depend on the process's own state (a confirmation
// token, then the purge it allows) can be tried. Blank lines are skipped.
// Exit status 2 when a line was not a call, else 1 when a call was rejected,
// else 0.
//
// VELK_INVOKE_TEST_CA, when it names a PEM file, adds that certificate
// authority beside the system store for this program's HTTPS requests, so
// that tests can serve definitions over TLS locally. No shipped program
// reads it.
//
// VELK_INVOKE_SCRIPTED_RUNS, when it names a JSON file of scripted runs
// (shell/process_runner/testing/scripted_runs.h), answers this program's
// PowerShell scripts and the programs it names from that file, as a Windows
// machine would answer them; a script that no rule answers fails as on a
// machine without PowerShell, a program that no rule answers really runs. A
// file that cannot be read or parsed stops the program before any call.
//
// VELK_INVOKE_EVENTS, when it names a file, appends every event that the
// calls emit to the pages there, one line {"event": NAME, "payload": PAYLOAD}
// each, in the order they were sent (the file is created 0600 when missing),
// so that a command's progress can be followed end to end. No shipped
// program reads it.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/app_handle.h"
#include "https_client_testing.h"
#include "support/env.h"
#include "support/files.h"
#include "velk/base/paths.h"
#include "velk/base/scoped_override.h"
#include "dispatch/call.h"
#include "lib/composition.h"
#include "protection/resident/resident.h"
#include "shell/process_runner/testing/scripted_runs.h"
#include "shell/startup_log/startup_log.h"
#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/platform/program_arguments.h"

namespace {

constexpr std::string_view kUsage = "usage: velk-invoke NAME [JSON-ARGS]\n";

// A headless application whose events are appended to a file.
class EventLogApp final : public velk::dispatch::AppHandle {
 public:
  explicit EventLogApp(std::filesystem::path file) : file_(std::move(file)) {}
  std::shared_ptr<velk::dispatch::Window> find_window(std::string_view) override { return nullptr; }
  velk::Status emit(std::string_view event, std::string_view payload_json) override {
    velk::json::Writer w;
    w.begin_object().key("event").value(event).key("payload").raw(payload_json).end_object();
    return velk::append_line(file_, w.take());
  }

 private:
  std::filesystem::path file_;
};

int usage_error(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  return 2;
}

// Delivers one call and prints its answer line; true when it was resolved.
bool call_and_answer(const std::shared_ptr<velk::dispatch::AppHandle>& app, std::string name,
                     velk::json::Value args) {
  using namespace velk::dispatch;
  auto [reply, answer] = Reply::with_future();
  Call call{std::move(name), std::move(args), "main", app, std::move(reply)};
  velk::app::shell_deliver(std::move(call));
  Answer a = answer.get();
  velk::json::Writer w(velk::json::Writer::Style::Spaced);
  w.begin_object().key(a.resolved() ? "resolved" : "rejected").raw(a.json).end_object();
  const std::string line = w.take() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return a.resolved();
}

int run_stdin_lines(const std::shared_ptr<velk::dispatch::AppHandle>& app) {
  bool usage = false;
  bool rejected = false;
  std::string line;
  for (int c = std::getchar();; c = std::getchar()) {
    if (c != EOF && c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos) {
      const std::size_t name_end = line.find_first_of(" \t", start);
      std::string name = line.substr(start, name_end == std::string::npos ? std::string::npos : name_end - start);
      const std::size_t json_start = name_end == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", name_end);
      velk::json::Value args = velk::json::Value::object();
      bool ok = true;
      if (json_start != std::string::npos) {
        auto parsed = velk::json::parse(std::string_view(line).substr(json_start));
        if (parsed) {
          args = std::move(*parsed);
        } else {
          usage_error("velk-invoke: JSON-ARGS of " + name + " is not valid JSON: " + parsed.error() + "\n");
          usage = true;
          ok = false;
        }
      }
      if (ok && !call_and_answer(app, std::move(name), std::move(args))) rejected = true;
    }
    line.clear();
    if (c == EOF) break;
  }
  return usage ? 2 : rejected ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv_bytes) {
  using namespace velk::dispatch;
  const std::vector<std::string> argv = velk::platform::program_arguments(argc, argv_bytes);
  argc = static_cast<int>(argv.size());
  // The resident that a command starts is this program run again with
  // "--resident": it goes to the resident entry, as ostel's does.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == "--resident") return velk::resident_main({argv.begin() + 1, argv.end()});
  }
  if (argc < 2 || argc > 3) return usage_error(kUsage);

  std::unique_ptr<velk::platform::HttpsClient> test_https;
  std::optional<velk::ScopedOverride<velk::platform::HttpsClient>> test_https_override;
  if (auto ca = velk::env_trimmed("VELK_INVOKE_TEST_CA")) {
    auto pem = velk::read_file_bounded(velk::utf8_path(*ca), 1 << 20);
    if (!pem) return usage_error("velk-invoke: VELK_INVOKE_TEST_CA: " + pem.error() + "\n");
    test_https = velk::platform::testing::host_https_client_trusting(std::move(*pem));
    test_https_override.emplace(*test_https);
  }

  std::unique_ptr<velk::testing::ScriptedRuns> scripted_runs;
  if (auto path = velk::env_trimmed("VELK_INVOKE_SCRIPTED_RUNS")) {
    auto installed = velk::testing::install_scripted_runs(*path);
    if (!installed) return usage_error("velk-invoke: VELK_INVOKE_SCRIPTED_RUNS: " + installed.error() + "\n");
    scripted_runs = std::move(*installed);
  }

  velk::json::Value args = velk::json::Value::object();  // "no arguments" sends an empty object
  if (argc == 3) {
    auto parsed = velk::json::parse(argv[2]);
    if (!parsed) return usage_error("velk-invoke: JSON-ARGS is not valid JSON: " + parsed.error() + "\n");
    args = std::move(*parsed);
  }

  // The start-up log as every process of the program opens it.
  auto log_path = velk::startup_log_path();
  velk::startup_log_store_path(log_path);
  if (log_path) velk::rotate_startup_log(*log_path);

  std::shared_ptr<AppHandle> app;
  if (auto events = velk::env_trimmed("VELK_INVOKE_EVENTS")) {
    app = std::make_shared<EventLogApp>(velk::utf8_path(*events));
  } else {
    app = std::make_shared<HeadlessApp>();
  }
  // The managed states of the window application.
  velk::app::install_app_states(*app);

  if (argc == 2 && argv[1] == "-") return run_stdin_lines(app);

  auto [reply, answer] = Reply::with_future();
  Call call{argv[1], std::move(args), "main", app, std::move(reply)};
  velk::app::shell_deliver(std::move(call));

  Answer a = answer.get();
  velk::json::Writer w(velk::json::Writer::Style::Spaced);
  w.begin_object().key(a.resolved() ? "resolved" : "rejected").raw(a.json).end_object();
  const std::string line = w.take() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return a.resolved() ? 0 : 1;
}
