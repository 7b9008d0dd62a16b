/*
 * Runs the rule scan end to end against small rule folders and target files in a temporary tree,
 * and pins the error texts, hit ids, hit fields and JSON that come out. Rule files have to be in
 * place before the first scan or status call, because that call compiles the folder into the
 * process-wide slot and later calls reuse the outcome, a failure included. The surroundings are
 * replaced: the program's location by a fake identity, the settings folder by an environment
 * variable, and PowerShell by canned answers where signatures matter. Hit numbers come from a
 * sequence shared by the whole process, so tests compare them with a value peeked beforehand.
 */
#include "scanning/rules/rules.h"

#include <fcntl.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile-zip.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fake_process_identity.h"
#include "scanning/scan_ext/scan_ext.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "velk/testing/files.h"
#include "velk/testing/samples.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using velk::ScopedOverride;
using platform::testing::FakeProcessIdentity;
using velk::testing::eicar;
using velk::testing::TempDir;
using velk::testing::write_file;

// Both rules match the same string, so one marker gives two hits: Alpha with its metadata filled
// in, and Beta with none, which shows the fallback values.
constexpr std::string_view kTwoRules = R"(
rule Alpha { meta: family = "Fam" severity = "high" author = "Ann" description = "desc" reference = "ref"
  strings: $a = "velk-marker" condition: $a }
rule Beta { strings: $a = "velk-marker" condition: $a }
)";

// A program folder in a temporary tree, its "yara-rules" folder the rules
// folder; each test starts with an empty rules slot and no exclusions.
class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rules folder is looked up beside this executable path. The program file itself is not
    // created, only its folder.
    identity_.executable = tmp_.path() / "bin" / "ostel";
    fs::create_directories(tmp_.path() / "bin");
    // The scan-ext folder is not created here, so there are no stored settings until a test writes
    // the settings file into it.
    env_.set("VELK_SCAN_EXT_DIR", (tmp_.path() / "scan-ext").string());
    testing::reset_rules_slot();
  }
  // Drops the set compiled from this test's folder, so that a later test in the same process
  // cannot scan with it.
  void TearDown() override { testing::reset_rules_slot(); }
  fs::path rules_dir() const { return tmp_.path() / "bin" / "yara-rules"; }

  TempDir tmp_;
  velk::testing::ScopedEnv env_;
  FakeProcessIdentity identity_;
  // Declared after identity_ so that it is destroyed first; the override must not outlive the
  // object it puts in place.
  ScopedOverride<platform::ProcessIdentity> identity_override_{identity_};
};

TEST_F(RulesTest, FolderWithoutRuleFilesFailsTheSameWayEveryTime) {
  // The text is a valid rule, but the extension is not one of a rule file, so the folder counts as
  // having no rules.
  write_file(rules_dir() / "notes.txt", "rule X { condition: true }");
  write_file(tmp_ / "target.bin", "velk-marker");
  // The second pass meets a slot that has already failed and must give the same text as the first.
  for (int i = 0; i < 2; ++i) {
    auto r = scan_content(tmp_ / "target.bin", 3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "On-device scanning rules are missing or cannot be read.");
  }
}

TEST_F(RulesTest, CompileFailuresStickAndMissingFolderIsReported) {
  write_file(tmp_ / "target.bin", "x");
  {
    auto r = scan_content(tmp_ / "target.bin", 3);  // no rules folder at all
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "On-device scanning rules could not be read.");
  }
  // The missing-folder failure is stored in the slot, so without this reset the broken rule file
  // below would never be compiled.
  testing::reset_rules_slot();
  write_file(rules_dir() / "bad.yar", "rule { broken");
  for (int i = 0; i < 2; ++i) {
    auto r = scan_content(tmp_ / "target.bin", 3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "On-device scanning rules could not be prepared.");
    write_file(rules_dir() / "bad.yar", "rule Fixed { condition: true }");  // not seen: the failure sticks
  }
  testing::reset_rules_slot();
  // The byte E9 followed by a quote is not valid UTF-8. The file is refused as unreadable, with
  // the text of a read failure rather than that of a compile failure.
  write_file(rules_dir() / "latin1.yar", "rule L { meta: a = \"\xe9\" condition: true }");
  auto r = scan_content(tmp_ / "target.bin", 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "On-device scanning rules could not be read.");
}

TEST_F(RulesTest, HitsCarryMetadataAndNumbersFromBlocksOfAThousand) {
  write_file(rules_dir() / "r.yar", kTwoRules);
  write_file(tmp_ / "target.bin", "xx velk-marker yy");
  // Earlier tests may have advanced the sequence, so the ids are checked relative to this value.
  // With a base of 5000 the first scan gives yara-5001 and yara-5002, and the second scan starts
  // at yara-6001.
  const std::uint64_t base = hit_sequence_peek();
  auto first = scan_content(tmp_ / "target.bin", 3);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first.value().size(), 2u);
  // Hits follow the order of the rules in the source, so index 0 is Alpha and index 1 is Beta.
  const ThreatHit& a = first.value()[0];
  EXPECT_EQ(a.id, "yara-" + std::to_string(base + 1));
  EXPECT_EQ(a.family, "Fam");
  EXPECT_EQ(a.severity, "high");
  EXPECT_EQ(a.rule_author, std::optional<std::string>("Ann"));
  EXPECT_EQ(a.detail, "Rule author: Ann — desc (ref)");
  EXPECT_EQ(a.engine, "yara");
  EXPECT_EQ(a.path, (tmp_ / "target.bin").string());
  const ThreatHit& b = first.value()[1];
  EXPECT_EQ(b.id, "yara-" + std::to_string(base + 2));
  // Without metadata the family falls back to the rule's name and the severity to "medium".
  EXPECT_EQ(b.family, "Beta");
  EXPECT_EQ(b.severity, "medium");
  EXPECT_FALSE(b.rule_author.has_value());
  EXPECT_EQ(b.detail, "Rule author: (not specified)");
  // Pins the key order and the nulls for absent texts. The path is pasted in as it stands, so the
  // comparison needs a temporary path without characters that JSON escapes.
  EXPECT_EQ(threat_hit_json(b),
            "{\"id\":\"yara-" + std::to_string(base + 2) + "\",\"path\":\"" + (tmp_ / "target.bin").string() +
                "\",\"family\":\"Beta\",\"severity\":\"medium\",\"engine\":\"yara\",\"rule\":\"Beta\","
                "\"ruleAuthor\":null,\"detail\":\"Rule author: (not specified)\",\"downloadUrl\":null,"
                "\"downloadAgent\":null,\"downloadDate\":null,\"correlatedPersistence\":false,\"signatureNote\":null}");
  EXPECT_TRUE(rules_status().rules_compiled);
  auto second = scan_content(tmp_ / "target.bin", 3);
  ASSERT_TRUE(second.ok());
  // The first scan used two numbers of its block of a thousand; the rest are skipped, not handed
  // to the next scan.
  EXPECT_EQ(second.value()[0].id, "yara-" + std::to_string(base + 1001));
}

TEST_F(RulesTest, FilesAreJoinedInPathOrder) {
  // b.yar uses the rule of a.yara, so it compiles only when a.yara comes first.
  write_file(rules_dir() / "b.yar", "rule B { condition: A }");
  // Written after b.yar, so joining the files in order of creation would fail to compile.
  write_file(rules_dir() / "a.yara", "rule A { strings: $a = \"velk-marker\" condition: $a }");
  write_file(rules_dir() / "sub" / "c.yar", "rule C { condition: B }");
  // The text would break the whole compilation if it were read, so a successful scan shows that
  // the extension is compared with its case.
  write_file(rules_dir() / "UPPER.YAR", "this is not compiled");
  write_file(tmp_ / "target.bin", "velk-marker");
  auto r = scan_content(tmp_ / "target.bin", 3);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r.value().size(), 3u);
  // C needs B and B needs A, so three hits with C last confirm the order a.yara, b.yar, sub/c.yar.
  EXPECT_EQ(r.value()[2].rule, "C");
}

TEST_F(RulesTest, CollectRuleFilesOnAFileAddsNothing) {
  write_file(tmp_ / "one.yar", "x");
  std::vector<fs::path> files;
  // The path is itself a rule file by extension, yet only files below a folder are collected; the
  // call succeeds and leaves the list as it was.
  ASSERT_TRUE(collect_rule_files(tmp_ / "one.yar", files).ok());
  EXPECT_TRUE(files.empty());
}

TEST_F(RulesTest, RuleScanRefusalsAndOwnFiles) {
  write_file(rules_dir() / "eicar.yar", "rule Eicar { strings: $a = \"" + std::string("EICAR-STANDARD-") +
                                            "ANTIVIRUS-TEST-FILE\" condition: $a }");
  write_file(tmp_ / "eicar.com", eicar());
  auto hits = scan_content(tmp_ / "eicar.com", 3);
  ASSERT_TRUE(hits.ok()) << hits.error();
  EXPECT_EQ(hits.value().size(), 1u);
  // A product program beside the running one is never judged.
  write_file(tmp_ / "bin" / "velk-daemon", eicar());
  // The content is the one that just gave a hit under another name. The answer is a success
  // without hits, not an error.
  auto own = scan_content(tmp_ / "bin" / "velk-daemon", 3);
  ASSERT_TRUE(own.ok());
  EXPECT_TRUE(own.value().empty());

  auto rules = rules_slot();
  ASSERT_TRUE(rules.ok());
  // Calling the rule scan directly skips the router, so the refusal of a folder comes from the
  // scan itself; the caller supplies the hit counter.
  std::uint64_t n = 0;
  auto dir = scan_target_with_rules(rules.value(), tmp_.path(), n);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "The scan target is not a regular file.");
  auto missing = scan_content(tmp_ / "absent", 3);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Couldn't check: no access");

  // Settings are read afresh for each run, so this takes effect without a reset of the rules slot.
  // The entry "COM" also covers the lower-case extension of eicar.com, and exclusion is an error,
  // so it cannot be mistaken for a scan without hits.
  write_file(tmp_ / "scan-ext" / "scan-ext-settings.json", R"({"exclusionExtensions": ["COM"]})");
  auto excluded = scan_content(tmp_ / "eicar.com", 3);
  ASSERT_FALSE(excluded.ok());
  EXPECT_EQ(excluded.error(), "The scan target is excluded; no clean verdict was produced.");
}

TEST_F(RulesTest, BackgroundScansOfLargeFilesAreDeferredAtTheBoundary) {
  write_file(rules_dir() / "r.yar", "rule Tail { strings: $a = \"velk-tail\" condition: $a }");
  // The first size is exactly 50 MiB (50 * 1,048,576) and is still scanned in the background; one
  // byte more is deferred.
  for (std::uint64_t size : {52'428'800ULL, 52'428'801ULL}) {
    const fs::path p = tmp_ / ("sparse-" + std::to_string(size));
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Writing the nine marker bytes at size - 9 gives the file its exact length and leaves a hole
    // before them that reads as zeros. For the first size the offset is 52,428,791. A hit
    // therefore also shows that the scan reaches the end of the file.
    ASSERT_EQ(::pwrite(fd, "velk-tail", 9, static_cast<off_t>(size - 9)), 9);
    ::close(fd);
    // Origin 6 is the background scan subject to the size limit; origin 5 scans both sizes at
    // once.
    auto background = scan_content(p, 6);
    auto on_demand = scan_content(p, 5);
    ASSERT_TRUE(on_demand.ok()) << on_demand.error();
    EXPECT_EQ(on_demand.value().size(), 1u);
    if (size == 52'428'800ULL) {
      ASSERT_TRUE(background.ok()) << background.error();
      EXPECT_EQ(background.value().size(), 1u);
    } else {
      ASSERT_FALSE(background.ok());
      EXPECT_EQ(background.error(), "The scan router deferred a synchronous content scan.");
    }
  }
}

TEST_F(RulesTest, SignatureNoteFollowsTheAuthenticodeAnswer) {
  testing::FakePowerShellRunner ps;
  ScopedOverride<PowerShellRunner> ps_override(ps);
  write_file(rules_dir() / "r.yar", "rule M { strings: $a = \"velk-marker\" condition: $a }");
  write_file(tmp_ / "tool.exe", "velk-marker");
  write_file(tmp_ / "lib.dll", "velk-marker");
  write_file(tmp_ / "notes.txt", "velk-marker");
  // The answer must be registered before the first scan of an executable, because the scan asks
  // for the signature while it builds the hit.
  ps.on_script_containing("Get-AuthenticodeSignature", testing::CannedRun::output(R"({"ok":true,"Status":"NotSigned"})"));
  auto unsigned_exe = scan_content(tmp_ / "tool.exe", 3);
  ASSERT_TRUE(unsigned_exe.ok());
  EXPECT_EQ(unsigned_exe.value().at(0).signature_note,
            std::optional<std::string>("signature: signed=false apple=false authority=none"));
  auto text = scan_content(tmp_ / "notes.txt", 3);
  ASSERT_TRUE(text.ok());
  EXPECT_FALSE(text.value().at(0).signature_note.has_value());

  testing::FakePowerShellRunner ms;
  // Replaces the first runner while this scope lasts; the two overrides are undone in reverse
  // order.
  ScopedOverride<PowerShellRunner> ms_override(ms);
  ms.on_script_containing("Get-AuthenticodeSignature",
                          testing::CannedRun::output(
                              R"({"ok":true,"Status":"Valid","Publisher":"CN=Microsoft Windows, O=Microsoft Corporation"})"));
  auto ms_dll = scan_content(tmp_ / "lib.dll", 3);
  ASSERT_TRUE(ms_dll.ok());
  // A valid Microsoft signature leaves the note absent, although the extension takes one and the
  // rule still hits.
  EXPECT_FALSE(ms_dll.value().at(0).signature_note.has_value());
}

TEST(RuleAuthorLine, BlankAuthorsAreNotSpecified) {
  EXPECT_EQ(rule_author_line(std::nullopt), "Rule author: (not specified)");
  EXPECT_EQ(rule_author_line("   "), "Rule author: (not specified)");
  // Blank text is detected by its content, but an author that is not blank is kept untrimmed,
  // hence the two spaces after the colon.
  EXPECT_EQ(rule_author_line(" Ann "), "Rule author:  Ann ");
}

TEST_F(RulesTest, BufferScanNumbersHitsAndSkipsEmptyOrOversizedBuffers) {
  write_file(rules_dir() / "r.yar", kTwoRules);
  const std::string marker = "velk-marker";
  // The span only borrows the string's bytes, so marker has to live as long as the scans below.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size());
  const std::uint64_t before = hit_sequence_peek();
  auto empty = scan_buffer_with_rules("buf", {}, 16, 3);
  // The marker is 11 bytes long and the limit is 10, so the buffer is skipped. The limit is
  // inclusive: the scan below passes 11 and does hit.
  auto oversized = scan_buffer_with_rules("buf", bytes, marker.size() - 1, 3);
  ASSERT_TRUE(empty.ok() && oversized.ok());
  EXPECT_TRUE(empty.value().empty());
  EXPECT_TRUE(oversized.value().empty());
  // Skipped buffers succeed without hits and take no block of numbers.
  EXPECT_EQ(hit_sequence_peek(), before);
  auto hits = scan_buffer_with_rules("memory#0", bytes, marker.size(), 0);
  ASSERT_TRUE(hits.ok()) << hits.error();
  ASSERT_EQ(hits.value().size(), 2u);
  EXPECT_EQ(hits.value()[0].id, "yara-" + std::to_string(before + 1));
  EXPECT_EQ(hits.value()[1].id, "yara-" + std::to_string(before + 2));
  EXPECT_EQ(hits.value()[1].path, "memory#0");
  EXPECT_EQ(hit_sequence_peek(), before + 1000);
}

TEST_F(RulesTest, BufferScanReportsTheStoredCompileFailure) {
  write_file(rules_dir() / "bad.yar", "rule {");
  const std::string one = " ";
  // One byte under a limit of 16 is neither empty nor oversized, so the call has to consult the
  // rules and meets their stored failure.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(one.data()), 1);
  for (int i = 0; i < 2; ++i) {
    auto r = scan_buffer_with_rules("scan-mode-probe", bytes, 16, 3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "On-device scanning rules could not be prepared.");
  }
}

TEST_F(RulesTest, StatusNeedsAtLeastOneCompiledRule) {
  // A file holding only a comment compiles, but into a set of zero rules, which the status reports
  // as not compiled.
  write_file(rules_dir() / "empty.yar", "// no rules\n");
  EXPECT_FALSE(rules_status().rules_compiled);
  EXPECT_EQ(rules_status().note, "VELK could not check for harmful software.");
}

// --- A macro-enabled document built here: zip > word/vbaProject.bin > VBA ----

std::string take_memory(GsfOutput* out) {
  auto* mem = GSF_OUTPUT_MEMORY(out);
  // Copies the bytes, since the memory belongs to the output object and goes away when the caller
  // releases it.
  return std::string(reinterpret_cast<const char*>(gsf_output_memory_get_bytes(mem)),
                     static_cast<std::size_t>(gsf_output_size(out)));
}

// Builds an OLE file with the stream VBA/ThisDocument, and a stream Other at the root that the
// macro search has to leave out. Children are closed before their parent, and closing does not
// release them, so each also needs its own unref.
std::string build_vba_project(std::string_view module_text) {
  gsf_init();
  GsfOutput* sink = gsf_output_memory_new();
  GsfOutfile* ole = gsf_outfile_msole_new(sink);
  GsfOutput* vba_dir = gsf_outfile_new_child(ole, "VBA", TRUE);
  GsfOutput* module = gsf_outfile_new_child(GSF_OUTFILE(vba_dir), "ThisDocument", FALSE);
  // The module text is stored as plain bytes, so a rule string can be found directly in the
  // stream.
  gsf_output_write(module, module_text.size(), reinterpret_cast<const guint8*>(module_text.data()));
  gsf_output_close(module);
  g_object_unref(module);
  gsf_output_close(vba_dir);
  g_object_unref(vba_dir);
  GsfOutput* plain = gsf_outfile_new_child(ole, "Other", FALSE);
  gsf_output_write(plain, 11, reinterpret_cast<const guint8*>("velk-marker"));
  gsf_output_close(plain);
  g_object_unref(plain);
  // Closing the root writes the finished structure to the sink, so the sink may be read only after
  // this.
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  std::string bytes = take_memory(sink);
  g_object_unref(sink);
  return bytes;
}

// Wraps the project as word/vbaProject.bin in a zip. The gsf library is already initialised here,
// because the argument comes from build_vba_project, which calls gsf_init.
std::string build_docm(const std::string& vba_project) {
  GsfOutput* sink = gsf_output_memory_new();
  GsfOutfile* zip = gsf_outfile_zip_new(sink, nullptr);
  GsfOutput* word = gsf_outfile_new_child(zip, "word", TRUE);
  GsfOutput* bin = gsf_outfile_new_child(GSF_OUTFILE(word), "vbaProject.bin", FALSE);
  gsf_output_write(bin, vba_project.size(), reinterpret_cast<const guint8*>(vba_project.data()));
  gsf_output_close(bin);
  g_object_unref(bin);
  gsf_output_close(word);
  g_object_unref(word);
  gsf_output_close(GSF_OUTPUT(zip));
  g_object_unref(zip);
  std::string bytes = take_memory(sink);
  g_object_unref(sink);
  return bytes;
}

TEST_F(RulesTest, DocmIsScannedThroughItsMacroStream) {
  write_file(rules_dir() / "macro.yar", "rule AutoOpen { strings: $a = \"Sub AutoOpen\" condition: $a }");
  write_file(tmp_ / "letter.docm", build_docm(build_vba_project("Attribute VB_Name\nSub AutoOpen()\nEnd Sub\n")));
  // Goes through the steps one by one, from container to stream list to stream text to buffer
  // scan, before scan_macro_streams does the same in one call. The limit is 16 MiB.
  auto containers = macro_containers(tmp_ / "letter.docm", 16u << 20);
  ASSERT_TRUE(containers.ok()) << containers.error();
  ASSERT_EQ(containers.value().size(), 1u);
  auto doc = CompoundDocument::open(containers.value()[0]);
  ASSERT_TRUE(doc.ok()) << doc.error();
  const auto streams = macro_stream_paths(doc.value().entries());
  // Only the module is listed; Other lies outside the VBA folder.
  ASSERT_EQ(streams, std::vector<std::string>{"VBA/ThisDocument"});
  auto text = doc.value().read_stream(streams[0], 1u << 20);
  ASSERT_TRUE(text.ok()) << text.error();
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.value().data()), text.value().size());
  auto hits = scan_buffer_with_rules((tmp_ / "letter.docm").string() + "#VBA/ThisDocument", bytes, bytes.size(), 3);
  ASSERT_TRUE(hits.ok()) << hits.error();
  ASSERT_EQ(hits.value().size(), 1u);
  EXPECT_EQ(hits.value()[0].rule, "AutoOpen");
  auto through_helper = scan_macro_streams(tmp_ / "letter.docm");
  ASSERT_TRUE(through_helper.ok()) << through_helper.error();
  ASSERT_EQ(through_helper.value().size(), 1u);
  EXPECT_EQ(through_helper.value()[0].path, (tmp_ / "letter.docm").string() + "#VBA/ThisDocument");
  // The zip itself holds the module only compressed: the file scan misses it.
  auto whole = scan_content(tmp_ / "letter.docm", 3);
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(whole.value().empty());
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

TEST_F(RulesTest, StatusAndReportAreWrittenWithTheirKeysInOrder) {
  write_file(rules_dir() / "r.yar", kTwoRules);
  const RulesStatus compiled = rules_status();
  EXPECT_TRUE(compiled.rules_compiled);
  EXPECT_EQ(compiled.rule_count, 2u);
  const std::string folder = rules_dir().string();
  json::Writer w;
  write_rules_status(w, compiled);
  EXPECT_EQ(w.take(), R"({"rulesCompiled":true,"ruleCount":2,"rulesetVersion":"2026.07.1","ruleEngineVersion":"1.19.0",)"
                      R"("rulesPath":")" + folder + R"(","note":"VELK finds and removes harmful software."})");

  // A failure is never shown; a compiled set without rules is not compiled.
  const RulesStatus failed = build_rules_status(std::string("line 3: syntax error"), 7);
  EXPECT_FALSE(failed.rules_compiled);
  // The count of 7 passed in is dropped to 0 because a failure text is present.
  EXPECT_EQ(failed.rule_count, 0u);
  EXPECT_EQ(failed.note, "VELK could not check for harmful software.");
  EXPECT_FALSE(build_rules_status(std::nullopt, 0).rules_compiled);
  EXPECT_EQ(methodology_text().size(), 40u);

  ThreatScanReport report;
  // The values fill ThreatHit in the order its fields are declared, so a field added or moved
  // there has to be matched here.
  report.hits.push_back(ThreatHit{"yara-1", "/x", "F", "high", "yara", "R", std::nullopt, "d", std::nullopt,
                                  std::nullopt, std::nullopt, false, std::nullopt});
  report.scanned_at = "2026-01-02T03:04:05Z";
  report.summary = "S.";
  report.engine_status = failed;
  report.methodology = std::string(methodology_text());
  report.service_core_unknowns = 2;
  report.service_core_incomplete = true;
  const std::string text = threat_scan_report_json(report);
  const std::vector<std::string> keys = {"\"hits\":[{\"id\":\"yara-1\"", "\"scannedAt\":", "\"summary\":",
                                         "\"engineStatus\":{\"rulesCompiled\":false", "\"methodology\":",
                                         "\"serviceCoreUnknowns\":2", "\"serviceCoreIncomplete\":true}"};
  // Each search starts where the previous key was found, so a key that is present but written too
  // early makes the test fail.
  std::size_t at = 0;
  for (const std::string& k : keys) {
    const std::size_t found = text.find(k, at);
    ASSERT_NE(found, std::string::npos) << k << " in " << text;
    at = found;
  }
}

TEST(HitCounter, CountsFromOneAndStopsAtTheLargestValue) {
  std::uint64_t counter = 0;
  EXPECT_EQ(next_hit_number(counter), 1u);
  EXPECT_EQ(next_hit_number(counter), 2u);
  // One more addition would wrap round to 0 and start the numbers again; the counter stays at its
  // largest value instead.
  counter = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(next_hit_number(counter), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace velk
