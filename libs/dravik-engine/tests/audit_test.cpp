/*
 * Tests the integrity audit from its parts up to a whole run. The first tests score hand-made
 * findings and pin the report's JSON; the AuditChecks tests then drive audit_step() with a
 * scripted probe and real files in a temporary folder. The probe tests cover hashing and the
 * choice of system probe. The AuditRun test signs a baseline, runs the audit and reads back the
 * status file, so it needs a capture before any run that should succeed.
 */
#include "dravik/audit.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "dravik/keys.h"
#include "fake_data_protection.h"
#include "fake_system_probe.h"
#include "support/hash.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::dravik {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;

// A probe with chosen readings and records of which files it hashed.
class ScriptedProbe final : public SystemIntegrityProbe {
 public:
  std::optional<std::map<std::string, ModuleInfo>> modules;  // nothing: the query fails
  std::vector<std::uint32_t> pids;
  // Mutable because file_digest() is const. It counts requests, including ones whose hash fails,
  // which lets the cache test see whether a file was read again.
  mutable int digests = 0;

  std::string name() const override { return "scripted"; }
  Result<std::map<std::string, ModuleInfo>> kernel_modules() const override {
    if (!modules) return err("no modules here");
    return *modules;
  }
  std::vector<std::uint32_t> process_ids() const override { return pids; }
  // Having no record for any pid keeps process checks out of these tests, and makes each listed
  // pid look like a process that has already gone.
  std::optional<ProbedProcess> process_record(std::uint32_t) const override { return std::nullopt; }
  std::optional<std::string> unavailable_reason() const override { return std::nullopt; }
  std::vector<std::string> further_list() const override { return {}; }
  Result<std::string> file_digest(const fs::path& path) const override {
    ++digests;
    return hash_file_hex(path);
  }
};

AuditFinding finding(AuditCategory c, EquilibriumVerdict v, std::string subject = "s") {
  return AuditFinding{.category = c, .verdict = std::move(v), .subject = std::move(subject), .pid = std::nullopt};
}

TEST(EquilibriumScore, Examples) {
  struct Case {
    const char* what;
    std::vector<AuditFinding> findings;
    double equilibrium;
    VerdictLevel verdict;
    std::string text;
  };
  const auto dev = [](const char* r) { return EquilibriumVerdict::deviation(r); };
  std::vector<AuditFinding> thirty(30, finding(AuditCategory::Files, dev("critical file differs from the baseline")));
  std::vector<AuditFinding> twenty_nine(29, finding(AuditCategory::Files, dev("x")));
  // With no ceiling in play, a deviation takes 1/30 off its category's health. Files weigh 0.15,
  // so one costs 100 * 0.15 / 30 = 0.5 points and gives 99.5; 29 cost 14.5 and give 85.5; 30 use
  // up the whole category and give 85. The worst verdict also caps the total: one disruption gives
  // 70 and one oblivion gives 10, far below what the weighted loss alone would give. Among equally
  // bad findings the first supplies the text.
  const Case cases[] = {
      {"none", {}, 100.0, VerdictLevel::InBalance, ""},
      {"one changed file", {finding(AuditCategory::Files, dev("critical file differs from the baseline"))}, 99.5,
       VerdictLevel::Deviation, "critical file differs from the baseline"},
      {"a module not in the baseline",
       {finding(AuditCategory::Kernel, EquilibriumVerdict::disruption("kernel module not in the baseline"))}, 70.0,
       VerdictLevel::Disruption, "kernel module not in the baseline"},
      {"an oblivion", {finding(AuditCategory::Memory, EquilibriumVerdict::oblivion("t"))}, 10.0,
       VerdictLevel::Oblivion, "t"},
      {"thirty deviations", thirty, 85.0, VerdictLevel::Deviation, "critical file differs from the baseline"},
      {"twenty-nine deviations", twenty_nine, 85.5, VerdictLevel::Deviation, "x"},
      {"first worst wins",
       {finding(AuditCategory::Files, dev("d")), finding(AuditCategory::Kernel, EquilibriumVerdict::disruption("a")),
        finding(AuditCategory::Files, EquilibriumVerdict::disruption("b"))},
       70.0, VerdictLevel::Disruption, "a"},
  };
  for (const Case& c : cases) {
    IntegrityAuditor a(ImmutableStateConfig{}, std::make_shared<UnsupportedSystemIntegrityProbe>(), false);
    // No audit step runs here. The findings and the completion flag are set by hand, so each case
    // tests the scoring alone.
    a.cycle_findings = c.findings;
    a.cycle_complete = true;
    const AuditReport r = equilibrium_score(a);
    EXPECT_EQ(r.equilibrium, c.equilibrium) << c.what;
    EXPECT_EQ(r.verdict.verdict, c.verdict) << c.what;
    EXPECT_EQ(r.verdict.text(), c.text) << c.what;
    ASSERT_EQ(r.categories.size(), 5u);
    EXPECT_TRUE(r.cycle_complete);
  }
  IntegrityAuditor a(ImmutableStateConfig{}, std::make_shared<UnsupportedSystemIntegrityProbe>(), false);
  a.cycle_findings = {finding(AuditCategory::Files, dev("critical file differs from the baseline"))};
  AuditReport r = equilibrium_score(a);
  // The order of categories is fixed and read by index: 0 is process, 2 is kernel and 3 is files.
  // One deviation leaves 1 - 1/30 of the health.
  EXPECT_NEAR(r.categories[3].health, 0.9666666, 1e-6);
  EXPECT_EQ(r.categories[0], (CategoryScore{AuditCategory::Process, 0.30, 1.0}));
  a.cycle_findings = {finding(AuditCategory::Kernel, EquilibriumVerdict::disruption("k"))};
  r = equilibrium_score(a);
  // A disruption takes a third of the category's health, as much as ten deviations.
  EXPECT_NEAR(r.categories[2].health, 0.6667, 1e-4);
}

TEST(EquilibriumScore, StatusFromReportTakesTheLastWorstText) {
  AuditReport r;
  r.ts_unix = 55;
  r.equilibrium = 70.0;
  r.verdict = EquilibriumVerdict::disruption("a");
  r.findings = {finding(AuditCategory::Kernel, EquilibriumVerdict::disruption("a")),
                finding(AuditCategory::Files, EquilibriumVerdict::deviation("d")),
                finding(AuditCategory::Files, EquilibriumVerdict::disruption("b"))};
  r.categories = {{AuditCategory::Process, 0.3, 1.0}};
  const DravikStatus s = dravik_status_from_report(r, 9);
  EXPECT_EQ(s.engine, "DRAVIK Engine");
  EXPECT_TRUE(s.baseline_present);
  EXPECT_EQ(s.baseline_generation, 9u);
  EXPECT_EQ(s.equilibrium, 70.0);
  EXPECT_EQ(s.verdict, "disruption");
  // The report's own verdict says "a", the first disruption, but the status takes its detail from
  // the findings, where the last one at the worst level wins. The deviation "d" in between does
  // not count.
  EXPECT_EQ(s.detail, "b");
  EXPECT_EQ(s.open_findings, 3u);
  EXPECT_EQ(s.categories, r.categories);
  EXPECT_EQ(s.sandbox, "");
  EXPECT_EQ(s.updated_unix, 55u);
  const DravikStatus empty = dravik_status_from_report(AuditReport{}, 1);
  // The status spells this level with a space, while the report's JSON below uses "in_balance".
  // Readers of the two formats must not share one spelling.
  EXPECT_EQ(empty.verdict, "in balance");
  EXPECT_EQ(empty.detail, "");
}

TEST(AuditReportJson, IndentedWithVerdictObjectsAndNullPid) {
  AuditReport r;
  r.ts_unix = 1;
  r.verdict = EquilibriumVerdict::in_balance();
  r.categories = {{AuditCategory::Files, 0.15, 1.0}};
  r.equilibrium = 100.0;
  r.cycle_complete = true;
  // The whole text is compared, so key order, the two-space indent and the decimal in 100.0 are
  // all part of the format. A verdict in balance has no reason key, and an empty list stays on one
  // line.
  EXPECT_EQ(audit_report_to_json(r),
            "{\n  \"ts_unix\": 1,\n  \"processes_audited\": 0,\n  \"verdict\": {\n    \"verdict\": \"in_balance\"\n  },\n"
            "  \"findings\": [],\n  \"categories\": [\n    {\n      \"category\": \"files\",\n      \"weight\": 0.15,\n"
            "      \"health\": 1.0\n    }\n  ],\n  \"equilibrium\": 100.0,\n  \"cycle_complete\": true\n}");
  r.findings = {finding(AuditCategory::Kernel, EquilibriumVerdict::deviation("gone"), "module:m")};
  EXPECT_NE(audit_report_to_json(r).find("\"verdict\": {\n        \"verdict\": \"deviation\",\n        \"reason\": \"gone\"\n"
                                         "      },\n      \"subject\": \"module:m\",\n      \"pid\": null\n"),
            std::string::npos)
      << audit_report_to_json(r);
  // Decoding goes by key: the order may differ from the encoder's, and the unknown key "x" is
  // ignored.
  auto c = json::decode_text<CategoryScore>(R"({"health":0.5,"weight":0.25,"category":"memory","x":[]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (CategoryScore{AuditCategory::Memory, 0.25, 0.5}));
}

// Gives each test a temporary folder, a baseline to fill in and a scripted probe. The auditors
// share the probe through a shared_ptr, so its digest count adds up across all auditors in one
// test.
class AuditChecks : public ::testing::Test {
 protected:
  // The name may contain folders, as in "etc/sudoers", so the parents are created first.
  fs::path file(const std::string& name, const std::string& content) {
    const fs::path p = dir_.path() / name;
    fs::create_directories(p.parent_path());
    write_file(p, content);
    return p;
  }
  IntegrityAuditor auditor(bool rehash_all) { return IntegrityAuditor(baseline_, probe_, rehash_all); }
  static bool run_cycle(IntegrityAuditor& a, std::uint64_t batch) {
    for (int i = 0; i < 1000; ++i)
      if (audit_step(a, batch)) return true;
    return false;
  }

  velk::testing::TempDir dir_;
  ImmutableStateConfig baseline_;
  std::shared_ptr<ScriptedProbe> probe_ = std::make_shared<ScriptedProbe>();
};

TEST_F(AuditChecks, KernelAndFileFindingsInOrder) {
  const fs::path same = file("same", "x");
  const fs::path changed = file("etc/changed", "new");
  const fs::path sudoers = file("etc/sudoers", "new");
  const fs::path preload = file("etc/ld.so.preload", "new");
  const fs::path bak = file("etc/sudoers.bak", "new");
  ::mkfifo((dir_.path() / "fifo").c_str(), 0600);
  // The missing file and the fifo are given the digest of empty content on purpose. If either were
  // read as empty it would match and yield no finding, so their findings prove that the read
  // itself was refused.
  baseline_.critical_files = {{same.string(), sha256_hex("x")},
                              {changed.string(), sha256_hex("old")},
                              {sudoers.string(), sha256_hex("old")},
                              {preload.string(), sha256_hex("old")},
                              {bak.string(), sha256_hex("old")},
                              {(dir_.path() / "missing").string(), sha256_hex("")},
                              {(dir_.path() / "fifo").string(), sha256_hex("")}};
  // One module for each outcome: "gone" is only in the baseline, "new" is only loaded, "resized"
  // goes from 5 to 6, and "kept" is equal on both sides and must stay silent.
  baseline_.kernel_modules = {{"gone", {1, "g"}}, {"kept", {5, "k"}}, {"resized", {5, "r"}}};
  probe_->modules = std::map<std::string, ModuleInfo>{{"kept", {5, "k"}}, {"new", {1, ""}}, {"resized", {6, "r"}}};
  IntegrityAuditor a = auditor(true);
  // The probe lists no pids, so a single step completes the cycle.
  ASSERT_TRUE(audit_step(a, 4));
  using V = VerdictLevel;
  std::vector<std::tuple<std::string, V, std::string>> got;
  for (const AuditFinding& f : a.cycle_findings) {
    EXPECT_EQ(f.pid, std::nullopt);
    got.emplace_back(f.subject, f.verdict.verdict, f.verdict.text());
  }
  const std::string fs_changed = "critical file that controls program loading or privilege was changed";
  // Loaded modules come first in name order, then modules that are gone, then files in path order.
  // The sensitive files lie under a temporary folder, so they are recognised without being at the
  // real /etc. The match covers the whole file name: sudoers.bak is only a deviation. "same"
  // matches its digest and is absent.
  const std::vector<std::tuple<std::string, V, std::string>> want = {
      {"module:new", V::Disruption, "kernel module not in the baseline"},
      {"module:resized", V::Disruption, "kernel module differs from the baseline"},
      {"module:gone", V::Deviation, "kernel module from the baseline is no longer loaded"},
      {changed.string(), V::Deviation, "critical file differs from the baseline"},
      {preload.string(), V::Disruption, fs_changed},
      {sudoers.string(), V::Disruption, fs_changed},
      {bak.string(), V::Deviation, "critical file differs from the baseline"},
      {(dir_.path() / "fifo").string(), V::Deviation, "critical file is missing or unreadable"},
      {(dir_.path() / "missing").string(), V::Deviation, "critical file is missing or unreadable"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(a.cycle_findings[0].category, AuditCategory::Kernel);
  // Three module findings come first, so index 3 is the first file finding.
  EXPECT_EQ(a.cycle_findings[3].category, AuditCategory::Files);

  // A failing module query is no finding at all.
  probe_->modules.reset();
  baseline_.critical_files.clear();
  IntegrityAuditor quiet = auditor(true);
  ASSERT_TRUE(audit_step(quiet, 1));
  EXPECT_TRUE(quiet.cycle_findings.empty());
}

TEST_F(AuditChecks, StepsWalkThePidsInBatches) {
  probe_->pids = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  IntegrityAuditor a = auditor(false);
  // Findings left over from an earlier cycle, placed by hand: pid 3 is still listed but has no
  // record, and pid 42 is not listed at all.
  a.process_findings[3] = {finding(AuditCategory::Process, EquilibriumVerdict::deviation("p"))};
  a.second_process_findings[42] = {finding(AuditCategory::Handles, EquilibriumVerdict::deviation("h"))};
  // Nine pids in batches of four take three steps: the cursor goes to 4, then 8, and the last step
  // handles the one left, completes the cycle and returns the cursor to 0.
  EXPECT_FALSE(audit_step(a, 4));
  EXPECT_EQ(a.cursor, 4u);
  EXPECT_FALSE(a.cycle_complete);
  EXPECT_FALSE(audit_step(a, 4));
  EXPECT_TRUE(audit_step(a, 4));
  EXPECT_EQ(a.cursor, 0u);
  EXPECT_TRUE(a.cycle_complete);
  // No record for pid 3 drops its entry; pid 42 is no longer listed.
  EXPECT_TRUE(a.process_findings.empty());
  EXPECT_TRUE(a.second_process_findings.empty());
  // A batch of the largest size does not overflow.
  EXPECT_TRUE(audit_step(a, std::numeric_limits<std::uint64_t>::max()));
  probe_->pids.clear();
  // With no pids the cycle completes at once, even with a batch of zero.
  EXPECT_TRUE(audit_step(a, 0));
}

TEST_F(AuditChecks, TheDigestCacheTrustsSizeAndWriteTimeUnlessRehashing) {
  const fs::path p = file("watched", "aaaa");
  baseline_.critical_files = {{p.string(), sha256_hex("aaaa")}};
  IntegrityAuditor resident = auditor(false);
  ASSERT_TRUE(audit_step(resident, 4));
  EXPECT_TRUE(resident.cycle_findings.empty());
  // The first cycle has nothing cached, so it must hash the file once.
  EXPECT_EQ(probe_->digests, 1);
  // Same size, same write time, new content: the cached digest stands.
  const auto written = fs::last_write_time(p);
  write_file(p, "bbbb");
  // Writing moves the file's time forward, so it is put back. The size is four bytes both times,
  // which leaves the content as the only difference.
  fs::last_write_time(p, written);
  ASSERT_TRUE(audit_step(resident, 4));
  EXPECT_EQ(probe_->digests, 1);
  EXPECT_TRUE(resident.cycle_findings.empty());
  // The audit command rehashes and sees it.
  IntegrityAuditor full = auditor(true);
  ASSERT_TRUE(audit_step(full, 4));
  ASSERT_EQ(full.cycle_findings.size(), 1u);
  EXPECT_EQ(full.cycle_findings[0].verdict.text(), "critical file differs from the baseline");
  // A full rehash also stores what it found, so this auditor's cache holds the digest of the new
  // content.
  EXPECT_EQ(full.digest_cache.at(p.string()).sha256, sha256_hex("bbbb"));
  // A newer write time makes the resident rehash too.
  fs::last_write_time(p, written + std::chrono::seconds(5));
  ASSERT_TRUE(audit_step(resident, 4));
  // The changed time makes the cached entry stale, and the fresh digest of "bbbb" no longer
  // matches the baseline's "aaaa".
  EXPECT_EQ(resident.cycle_findings.size(), 1u);
}

TEST(Probe, UnsupportedProbeAndFileDigest) {
  UnsupportedSystemIntegrityProbe p;
  EXPECT_EQ(p.name(), "unsupported");
  auto modules = p.kernel_modules();
  ASSERT_FALSE(modules);
  EXPECT_EQ(modules.error(),
            "the system integrity probe is built for Linux only; Windows and macOS probes are not built yet");
  EXPECT_EQ(p.unavailable_reason(), modules.error());
  EXPECT_TRUE(p.process_ids().empty());
  EXPECT_EQ(p.process_record(1), std::nullopt);
  EXPECT_TRUE(p.further_list().empty());

  velk::testing::TempDir dir;
  write_file(dir.path() / "empty", "");
  // This is the well-known SHA-256 of empty input, so the file hash is checked against a fixed
  // value and not only against sha256_hex().
  EXPECT_EQ(*hash_file_hex(dir.path() / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Three times 1048576 bytes plus 7 leaves a short tail, which catches a hash loop that drops or
  // repeats part of a large file.
  const std::string big(3 * 1048576 + 7, 'q');
  write_file(dir.path() / "big", big);
  EXPECT_EQ(*p.file_digest(dir.path() / "big"), sha256_hex(big));
  // Only regular files are hashed. Opening a fifo without a writer could block forever and
  // /dev/zero never ends, so both must be refused before reading, as must a folder.
  EXPECT_FALSE(hash_file_hex(dir.path() / "none"));
  EXPECT_FALSE(hash_file_hex(dir.path()));
  ::mkfifo((dir.path() / "fifo").c_str(), 0600);
  EXPECT_FALSE(hash_file_hex(dir.path() / "fifo"));
  EXPECT_FALSE(hash_file_hex("/dev/zero"));
}

TEST(Probe, ThisSystemsProbeReadsThePlatformProbe) {
  platform::testing::FakeSystemProbe fake;
  ScopedOverride<platform::SystemProbe> use(fake);
  // Listed as b before a on purpose: the result is a map keyed by name, so the order of the
  // platform's list does not matter.
  fake.modules = {{"b", 2, "x"}, {"a", 1, ""}};
  fake.pids = {4, 9};
  auto probe = make_system_integrity_probe();
  EXPECT_EQ(probe->name(), "linux");
  EXPECT_EQ(probe->unavailable_reason(), std::nullopt);
  auto modules = probe->kernel_modules();
  ASSERT_TRUE(modules);
  EXPECT_EQ(*modules, (std::map<std::string, ModuleInfo>{{"a", {1, ""}}, {"b", {2, "x"}}}));
  EXPECT_EQ(probe->process_ids(), (std::vector<std::uint32_t>{4, 9}));
  EXPECT_EQ(probe->process_record(4), std::nullopt);
  // The factory asks the platform probe each time it is called, so a reason set now makes the next
  // call return the unsupported probe.
  fake.unavailable = "not built";
  EXPECT_EQ(make_system_integrity_probe()->name(), "unsupported");
}

class AuditRun : public ::testing::Test {
 protected:
  AuditRun() : use_protection_(protection_), use_probe_(probe_) {}
  fs::path folder() const { return dir_.path() / "dravik"; }
  // Signs a baseline that matches the critical file, using the folder's key and creating it on
  // first use. A failed ASSERT here leaves only this helper, not the test that called it.
  void capture(std::uint64_t generation) {
    auto key = load_or_create_signing_key(folder());
    ASSERT_TRUE(key) << key.error().text();
    ImmutableStateConfig c;
    c.generation = generation;
    c.probe = "linux";
    c.critical_files[file_.string()] = sha256_hex("content");
    c.equilibrium_score = 100.0;
    ASSERT_TRUE(write_signed_baseline(folder() / "baseline.json", c, *key));
  }

  velk::testing::TempDir dir_;
  // Uses dir_, so it must be declared after it: members are initialized in order of declaration.
  fs::path file_ = [this] {
    write_file(dir_.path() / "critical", "content");
    return dir_.path() / "critical";
  }();
  platform::testing::FakeDataProtection protection_;
  platform::testing::FakeSystemProbe probe_;
  // The overrides are declared after the fakes they point to, so they are set up later and removed
  // first, and never refer to a destroyed fake.
  ScopedOverride<platform::DataProtection> use_protection_;
  ScopedOverride<platform::SystemProbe> use_probe_;
};

TEST_F(AuditRun, WritesTheStatusAndAFailureReplacesAStaleScore) {
  // Nothing has been captured yet, so there is no key. The audit must report that and not create
  // one, as capture() does.
  auto no_key = run_baseline_audit(folder(), true);
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(no_key.error().starts_with("No trusted key: baseline file could not be read or written: "))
      << no_key.error();

  capture(2);
  auto r = run_baseline_audit(folder(), false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->equilibrium, 100.0);
  EXPECT_EQ(r->verdict.verdict, VerdictLevel::InBalance);
  EXPECT_TRUE(r->cycle_complete);
  auto s = dravik_status_read(folder());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->verdict, "in balance");
  EXPECT_EQ(s->equilibrium, 100.0);
  EXPECT_EQ(s->baseline_generation, 2u);
  EXPECT_EQ(s->categories.size(), 5u);
  // Checks the raw file as well as the decoded record: the encoding is compact and a whole score
  // keeps its decimal.
  EXPECT_NE(read_file(folder() / "dravik-status.json").find(R"("equilibrium":100.0,)"), std::string::npos);

  // One payload digit changed: the run fails and the old score is gone.
  std::string text = read_file(folder() / "baseline.json");
  // The signed payload is stored as a string inside the JSON file, so its quotes appear with
  // backslashes. If the text were not found, replace() would throw and the test would fail.
  text.replace(text.find("\\\"generation\\\":2"), 17, "\\\"generation\\\":3");
  write_file(folder() / "baseline.json", text);
  auto edited = run_baseline_audit(folder(), true);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error(), "Baseline could not be loaded: baseline signature is not valid");
  s = dravik_status_read(folder());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->baseline_present);
  EXPECT_EQ(s->equilibrium, std::nullopt);
  EXPECT_EQ(s->detail, "Baseline could not be loaded: baseline signature is not valid");

  // A status that cannot be written fails the run with the system's text.
  capture(3);
  fs::remove(folder() / "dravik-status.json");
  // A folder with something in it stands where the status file belongs, so the new file cannot be
  // moved into place.
  fs::create_directories(folder() / "dravik-status.json" / "x");
  auto blocked = run_baseline_audit(folder(), true);
  ASSERT_FALSE(blocked);
  // The baseline and key are good again after capture(3), so the error must not be the one for a
  // missing key.
  EXPECT_FALSE(blocked.error().starts_with("No trusted key")) << blocked.error();
}

}  // namespace
}  // namespace velk::dravik
