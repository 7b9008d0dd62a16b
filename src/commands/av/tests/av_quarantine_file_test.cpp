// av_quarantine_file: through the command table in process (session log,
// answer) and end to end through velk-invoke.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <velk/platform/facility.h>

#include "commands/av/av_commands.h"
#include "dispatch/app_handle.h"
#include "fake_clock.h"
#include "vantrel/engine/chained_ledger.h"
#include "velk/base/json/parse.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/samples.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using velk::testing::eicar;
using velk::testing::ScopedEnv;
using velk::testing::write_file;

constexpr const char* kEicarSha = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

class AvQuarantineFile : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(data); }
  fs::path vault() const { return home.path() / "vault"; }

  velk::testing::TempDir home;
  fs::path data = home.path() / "data";
  ScopedEnv local{"LOCALAPPDATA", (home.path() / "local").string()};
  ScopedEnv av_root{"OSTEL_AV_QUARANTINE_ROOT", (home.path() / "vault").string()};
  ScopedEnv no_root{"OSTEL_QUARANTINE_ROOT", ""};
};

}  // namespace

TEST_F(AvQuarantineFile, ThroughTheTableTheLogGetsOneEntry) {
  const auto t = system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(1'700'000'000'123'000'000)));
  velk::platform::testing::FakeClock clock{t};
  velk::platform::ScopedOverride<velk::platform::Clock> clock_override{clock};
  velk::dispatch::CommandTable table;
  velk::commands::register_av_commands(table);
  auto app = std::make_shared<velk::dispatch::HeadlessApp>();
  auto log = std::make_shared<velk::SessionLog>();
  app->states().manage(log);
  auto call = [&](const fs::path& p) {
    auto [reply, answer] = velk::dispatch::Reply::with_future();
    auto args = velk::json::parse("{\"path\":\"" + p.string() + "\"}");
    EXPECT_TRUE(args.ok());
    velk::dispatch::shell_deliver(table, velk::dispatch::Call{"av_quarantine_file", std::move(*args), "main", app,
                                                              std::move(reply)});
    return answer.get();
  };

  const fs::path clean = data / "calm.txt";
  write_file(clean, "nothing to see");
  auto refused = call(clean);
  EXPECT_FALSE(refused.resolved());
  EXPECT_EQ(refused.json, "\"refuse quarantine on allow verdict\"");
  EXPECT_EQ(log->size(), 0u);

  const fs::path source = data / "eicar.com";
  write_file(source, eicar());
  const std::string original = fs::canonical(source).string();
  auto a = call(source);
  ASSERT_TRUE(a.resolved()) << a.json;
  const std::string id = std::string("1700000000123000000-") + std::string(kEicarSha).substr(0, 12);
  EXPECT_EQ(a.json, "{\"id\":\"" + id + "\",\"originalPath\":\"" + original + "\",\"vaultPath\":\"" +
                        (vault() / id).string() + "\",\"sha256\":\"" + kEicarSha +
                        "\",\"sizeBytes\":68,\"status\":\"Quarantined\",\"detector\":\"vantrel-service-core\","
                        "\"verdict\":\"block\",\"rule\":\"sha256:" + kEicarSha + "\"}");
  ASSERT_EQ(log->size(), 1u);
  const velk::SessionLogEntry e = log->entries().front();
  EXPECT_EQ(e.id, "1700000000123000000");
  EXPECT_EQ(e.timestamp, "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(e.module, "av_service");
  EXPECT_EQ(e.kind, "action");
  EXPECT_EQ(e.summary, "Quarantined AV path " + original + " \xE2\x86\x92 " + id);
  EXPECT_EQ(e.command, "av_quarantine_file");
  EXPECT_EQ(e.result, "ok");
  EXPECT_FALSE(e.undoHint.has_value());
  EXPECT_FALSE(fs::exists(source));
  EXPECT_TRUE(velk::engine::ledger_find(vault(), id).ok());
}

TEST_F(AvQuarantineFile, EndToEndThroughVelkInvoke) {
  auto invoke = [&](const fs::path& p) {
    return velk::testing::run_with_home(VELK_INVOKE_PATH, {"av_quarantine_file", "{\"path\": \"" + p.string() + "\"}"},
                                        home.path())
        .out;
  };
  const fs::path source = data / "sample.com";
  write_file(source, eicar());
  const std::string original = fs::canonical(source).string();
  const std::string out = invoke(source);
  // The id is the quarantine time in nanoseconds and the digest's first 12 digits.
  const std::string head = "{\"resolved\": {\"id\":\"";
  ASSERT_TRUE(out.starts_with(head)) << out;
  const std::string id = out.substr(head.size(), out.find('"', head.size()) - head.size());
  ASSERT_TRUE(id.size() > 13 && id.ends_with("-275a021bbfb6") && id.find_first_not_of("0123456789") == id.size() - 13)
      << id;
  EXPECT_EQ(out, head + id + "\",\"originalPath\":\"" + original + "\",\"vaultPath\":\"" + (vault() / id).string() +
                     "\",\"sha256\":\"" + kEicarSha +
                     "\",\"sizeBytes\":68,\"status\":\"Quarantined\",\"detector\":\"vantrel-service-core\","
                     "\"verdict\":\"block\",\"rule\":\"sha256:" + kEicarSha + "\"}}\n");
  EXPECT_FALSE(fs::exists(source));
  auto record = velk::engine::ledger_find(vault(), id);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->originalPath, original);

  const fs::path clean = data / "calm.txt";
  write_file(clean, "nothing to see");
  EXPECT_EQ(invoke(clean), "{\"rejected\": \"refuse quarantine on allow verdict\"}\n");
  EXPECT_TRUE(fs::exists(clean));
}
