// What the cache tools' command tests share: calls through a command table in
// this process, and workers that count their runs and can be told to fail
// their task the three ways a task ends without a result.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "care/cache_tools/cache_tools.h"
#include "dispatch/app_handle.h"
#include "dispatch/command_table.h"
#include "velk/base/json/parse.h"
#include "velk/base/scoped_override.h"

namespace velk::care::testing {

class ScriptedWorkers final : public CacheToolWorkers {
 public:
  enum class Ending { Answer, Panic, PanicWithMessage, Cancel };
  Ending ending = Ending::Answer;
  std::atomic<int> runs{0};

  M365ScanResult m365_scan() override { return settle(), m365_scan_windows(); }
  M365ClearResult m365_clear(const M365ClearRequest& r) override { return settle(), m365_clear_windows(r); }
  EmailScanResult email_scan() override { return settle(), email_scan_windows(); }
  EmailActionResult email_action(const EmailActionRequest& r) override { return settle(), email_action_windows(r); }
  CloudScanResult cloud_scan() override { return settle(), cloud_scan_windows(); }
  CloudActionResult cloud_action(const CloudActionRequest& r) override { return settle(), cloud_action_windows(r); }
  DevScanResult dev_scan() override { return settle(), dev_scan_windows(); }
  DevClearResult dev_clear(const DevClearRequest& r) override { return settle(), dev_clear_windows(r); }

 private:
  // Counts the run, then ends the task as told.
  void settle() {
    ++runs;
    switch (ending) {
      case Ending::Panic:
        throw 0;
      case Ending::PanicWithMessage:
        throw std::runtime_error("worker \"lost\" its disk");
      case Ending::Cancel:
        throw dispatch::TaskCancelled{};
      case Ending::Answer:
        break;
    }
  }
};

// `answer` with every "task <id>" written "task N" and every scan time
// written "T", after checking that each time is RFC 3339 in UTC.
inline std::string settled(const std::string& answer) {
  static const std::regex time(R"re("scannedAt":"([^"]*)")re");
  for (std::sregex_iterator i(answer.begin(), answer.end(), time), e; i != e; ++i)
    EXPECT_TRUE(std::regex_match((*i)[1].str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)"))) << (*i)[1];
  const std::string timeless = std::regex_replace(answer, time, R"("scannedAt":"T")");
  return std::regex_replace(timeless, std::regex("task [0-9]+ "), "task N ");
}

class CacheToolCalls : public ::testing::Test {
 protected:
  // The answer's JSON, with "ok " or "err " before it.
  std::string call(const std::string& name, std::string_view args = "{}") {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed.ok()) << args;
    auto [reply, answer] = dispatch::Reply::with_future();
    dispatch::shell_deliver(table, dispatch::Call{name, std::move(*parsed), "main", app, std::move(reply)});
    const dispatch::Answer a = answer.get();
    return (a.resolved() ? "ok " : "err ") + a.json;
  }

  dispatch::CommandTable table;
  std::shared_ptr<dispatch::HeadlessApp> app = std::make_shared<dispatch::HeadlessApp>();
  ScriptedWorkers workers;
  ScopedOverride<CacheToolWorkers> workers_override{workers};
};

}  // namespace velk::care::testing
