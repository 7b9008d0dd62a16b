// av_quarantine_file: through the command table in process (session log,
// answer) and end to end through velk-invoke, also under a racing link swap
// and killed at each of its steps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velk/platform/facility.h>

#include "commands/av/av_commands.h"
#include "dispatch/app_handle.h"
#include "fake_clock.h"
#include "quarantine/av_vault/av_vault.h"
#include "support/fault_point.h"
#include "support/lock_file.h"
#include "vantrel/engine/chained_ledger.h"
#include "velk/base/json/parse.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/link_swap.h"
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

// Member order matters: home is built first because data and the environment overrides take their
// paths from it. The vault root is set through the environment, so calls in this process and
// velk-invoke children work on the vault that vault() names.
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

velk::testing::ChildOutcome quarantine_through_velk_invoke(const fs::path& p, const fs::path& home) {
  return velk::testing::run_with_home(VELK_INVOKE_PATH, {"av_quarantine_file", "{\"path\": \"" + p.string() + "\"}"},
                                      home);
}

// The newest ledger rows, one per item, that name `original`.
std::vector<velk::engine::VaultQuarantineRecord> rows_for(const fs::path& vault, const fs::path& original) {
  std::vector<velk::engine::VaultQuarantineRecord> out;
  const std::string text = velk::testing::read_file(vault / "ledger.jsonl");
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    auto r = velk::engine::parse_vault_record_line(text.substr(start, end - start));
    // Each line that parses and names the path is kept, in file order, so a second row for the
    // same item would raise the count. Lines that do not parse are skipped.
    if (r && r->originalPath == original.string()) out.push_back(*r);
    // Without a newline at the end, end is npos; end + 1 would wrap to 0 and read the ledger again
    // from its start.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

// Runs in this process so that the clock can be fixed and the session log read directly, neither
// of which the velk-invoke tests do.
TEST_F(AvQuarantineFile, ThroughTheTableTheLogGetsOneEntry) {
  // 1,700,000,000.123 seconds after the epoch: whole milliseconds, so the log's timestamp shows
  // the full fraction as .123Z.
  const auto t = system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(1'700'000'000'123'000'000)));
  velk::platform::testing::FakeClock clock{t};
  velk::platform::ScopedOverride<velk::platform::Clock> clock_override{clock};
  velk::dispatch::CommandTable table;
  velk::commands::register_av_commands(table);
  auto app = std::make_shared<velk::dispatch::HeadlessApp>();
  auto log = std::make_shared<velk::SessionLog>();
  // The command receives its SessionLog from the app's states, so it is registered before the
  // first call; the test keeps its own pointer to read the entries.
  app->states().manage(log);
  // The reply and its future belong together: get() waits for the answer, so the checks after a
  // call see its outcome.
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
  // A refusal leaves no entry, so the single entry found further down belongs to the second call.
  EXPECT_EQ(log->size(), 0u);

  const fs::path source = data / "eicar.com";
  write_file(source, eicar());
  // Resolved before the call, because canonical needs an existing file and the quarantine removes
  // this one.
  const std::string original = fs::canonical(source).string();
  auto a = call(source);
  ASSERT_TRUE(a.resolved()) << a.json;
  // The fixed time in nanoseconds, a hyphen and the digest's first 12 digits:
  // 1700000000123000000-275a021bbfb6.
  const std::string id = std::string("1700000000123000000-") + std::string(kEicarSha).substr(0, 12);
  EXPECT_EQ(a.json, "{\"id\":\"" + id + "\",\"originalPath\":\"" + original + "\",\"vaultPath\":\"" +
                        (vault() / id).string() + "\",\"sha256\":\"" + kEicarSha +
                        "\",\"sizeBytes\":68,\"status\":\"Quarantined\",\"detector\":\"vantrel-service-core\","
                        "\"verdict\":\"block\",\"rule\":\"sha256:" + kEicarSha + "\"}");
  ASSERT_EQ(log->size(), 1u);
  const velk::SessionLogEntry e = log->entries().front();
  // The log entry's id is the time alone, without the digest part that the vault id carries.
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

// The child runs on the real clock, so the id cannot be known beforehand. It is cut out of the
// answer, checked for its form and then used to build the complete expected answer.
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
  // The suffix "-275a021bbfb6" has 13 characters, so the first non-digit must be the hyphen at
  // size() - 13; a length above 13 ensures that at least one digit stands before it.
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

TEST_F(AvQuarantineFile, AHeldLedgerLockFailsTheCommandBeforeAnythingMoves) {
  const fs::path source = data / "held.com";
  write_file(source, eicar());
  fs::create_directories(vault());
  // The lock is taken by this process and held through the child's run, so the child meets a lock
  // that another process owns.
  auto held = velk::LockFile::acquire(vault() / "ledger.jsonl.lock", "held by the test");
  ASSERT_TRUE(held.ok());
  const std::string out = quarantine_through_velk_invoke(source, home.path()).out;
  EXPECT_EQ(out, "{\"rejected\": \"chained ledger locked: " + (vault() / "ledger.jsonl.lock").string() + "\"}\n");
  EXPECT_EQ(velk::testing::read_file(source), eicar());
  // Bookkeeping files may exist after the refusal, but a copy stored under an item id would fail
  // this check.
  for (const auto& e : fs::directory_iterator(vault())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "evidence.jsonl" || name == "ledger.jsonl" || name == "ledger.jsonl.lock") << name;
  }
}

TEST_F(AvQuarantineFile, AKillAtEveryStepLeavesTheOriginalInPlaceOrACopyWithItsRow) {
  struct Step {
    const char* point;
    bool row;         // the row was written before the process ended
    bool unrecorded;  // a copy without its row is left (and listed at start-up)
    bool removed;     // the original was removed
  };
  // The points follow the order of the work: copy, row, removal. Removal has to come last; if it
  // came before the row, a kill between the two would leave the original gone and its copy without
  // a row.
  const Step steps[] = {
      {"quarantine.copy-written", false, true, false},
      {"quarantine.row-written", true, false, false},
      {"quarantine.original-removed", true, false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.point);
    // Clears the rows and copies of the previous step, which would otherwise be counted in this
    // one.
    fs::remove_all(vault());
    const fs::path original = data / (std::string(step.point) + ".com");
    write_file(original, eicar());
    // Resolved while the file still exists, since the last step removes it and the ledger names
    // the canonical path.
    const std::string real = fs::canonical(original).string();
    ScopedEnv fault{"VELK_FAULT_POINT", step.point};
    const auto killed = quarantine_through_velk_invoke(original, home.path());
    // Any other status means the process did not stop at the fault point, and the checks below
    // would then prove nothing about that step.
    ASSERT_EQ(killed.status, velk::kFaultPointExit) << killed.out;

    EXPECT_EQ(fs::exists(original), !step.removed);
    if (!step.removed) {
      EXPECT_EQ(velk::testing::read_file(original), eicar());  // in place, whole
    }
    const auto rows = rows_for(vault(), real);
    ASSERT_EQ(rows.size(), step.row ? 1u : 0u);
    if (step.row) {
      // The row finds a whole copy of what was removed.
      EXPECT_FALSE(rows[0].restored || rows[0].deleted);
      EXPECT_EQ(velk::testing::read_file(rows[0].vaultPath), eicar());
    }
    // This call takes no path, so it depends on the fixture's environment to look in the same
    // vault as the child.
    EXPECT_EQ(velk::quarantine::av_vault_unrecorded_copies().size(), step.unrecorded ? 1u : 0u);
  }
}

// A swap can fall at any moment of a run, so a single quarantine may succeed or be refused. What
// must hold each time is that no successful answer names the protected folder, and at the end that
// the file there is unchanged.
TEST_F(AvQuarantineFile, RacedQuarantinesNeverTouchTheProtectedFile) {
  // Everything below PROGRAMDATA is protected; data/dir keeps trading its
  // name with a link into the protected folder while the quarantines run.
  const fs::path guarded = home.path() / "programdata";
  fs::create_directories(guarded);
  ScopedEnv program_data{"PROGRAMDATA", guarded.string()};
  write_file(guarded / "target.com", eicar());
  struct stat before {};
  ASSERT_EQ(::stat((guarded / "target.com").c_str(), &before), 0);
  int quarantined = 0;
  {
    // Confined to this block so that the swapping is over before the protected file is examined.
    velk::testing::LinkSwapRace race(fs::canonical(data), guarded);
    for (int i = 0; i < 200; ++i) {
      // A successful quarantine takes the file away, so each round puts a new one in place.
      ASSERT_TRUE(race.put("target.com", eicar()));
      const std::string out = quarantine_through_velk_invoke(race.path() / "target.com", home.path()).out;
      if (out.starts_with("{\"resolved\"")) {
        ++quarantined;
        EXPECT_EQ(out.find(guarded.string()), std::string::npos) << out;
      }
    }
    // More than 200 swaps, and at least one success below, show that there was a race to survive;
    // without these checks the test could pass with no swaps or with every run refused.
    EXPECT_GT(race.swaps(), 200);
  }
  EXPECT_GT(quarantined, 0);
  struct stat after {};
  ASSERT_EQ(::stat((guarded / "target.com").c_str(), &after), 0) << "the protected file is gone";
  // The inode reveals a file that was taken and replaced by an equal copy, which comparing the
  // content alone would miss.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(velk::testing::read_file(guarded / "target.com"), eicar());
  // Searches the ledger as well, so a recorded quarantine of the protected file is noticed even if
  // its run did not answer with success.
  EXPECT_TRUE(rows_for(vault(), guarded / "target.com").empty());
}
