// The preservation commands end to end through velk-invoke, as a technician
// meets them: a fresh account folder holding Documents and Pictures, a fresh
// store, one process a command (or one process for a sequence).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "assurance/backup_assurance/backup_assurance.h"
#include "invoke_fixture.h"
#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"
#include "velk/base/json/writer.h"
#include "velk/base/strings.h"
#include "velk/testing/child_process.h"
#include "velk/testing/fifo.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velk::json::Value;
using velk::testing::read_file;
using velk::testing::write_file;

// Strings come out with their quotes and escapes, so the result can be spliced into a request as a
// complete JSON value. It also prints a manifest when a check fails.
std::string js(const Value& v) {
  velk::json::Writer w;
  w.value(v);
  return w.take();
}

// Discover and run must refuse with exactly this text, so a change of wording in either one fails
// a test.
constexpr std::string_view kConsent = "Explicit consent required before discovering or copying user data.";

// The account, the store and the events file lie side by side under the temporary folder, so
// nothing the commands write to the store or the events file can be counted as user data.
class PreservationCommands : public velk::testing::InvokeTest {
 protected:
  // Only two of the six known folders are made, so the others test the absent case. The sizes
  // matter below: "Dear client" is 11 bytes and notes.md 70000, and notes.md sits in a subfolder
  // so that counting has to descend.
  void SetUp() override {
    fs::create_directories(home() / "Documents" / "sub");
    fs::create_directories(home() / "Pictures");
    write_file(home() / "Documents" / "letter.txt", "Dear client");
    write_file(home() / "Documents" / "sub" / "notes.md", std::string(70000, 'n'));
    write_file(home() / "Pictures" / "cat.jpg", "meow");
  }

  std::vector<std::string> child_environment() const override {
    // The inherited entries are removed before new ones are added, so each name occurs once and
    // the child cannot pick up the real home folder. Both HOME and USERPROFILE are set, as
    // platforms differ in which one they use.
    std::vector<std::string> env = velk::testing::environment_without(
        {"OSTEL_DEVICE_ASSURANCE_ROOT=", "HOME=", "USERPROFILE=", "VELK_INVOKE_EVENTS="});
    env.push_back("OSTEL_DEVICE_ASSURANCE_ROOT=" + store().string());
    env.push_back("HOME=" + home().string());
    env.push_back("USERPROFILE=" + home().string());
    env.push_back("VELK_INVOKE_EVENTS=" + events_file().string());
    return env;
  }
  // The answer lines of "velk-invoke -" fed `lines`.
  std::vector<Value> invoke_lines(const std::string& lines) {
    // All lines go to one process, unlike resolved and rejected, which start one for each command.
    // This lets a cancel in one line be followed by a command in the same process.
    write_file(tmp.path() / "in", lines);
    const std::string text = run(invoke_start({"-"}, "lines", tmp.path() / "in"));
    std::vector<Value> answers;
    for (std::string_view l : velk::split(text, '\n')) {
      // Lines that do not parse, such as the empty one after the last newline, are skipped.
      // Callers therefore check the number of answers before they index them.
      if (auto v = velk::json::parse(l); v.ok()) answers.push_back(*v);
    }
    return answers;
  }
  std::string new_case() {
    const Value c = resolved({"device_assurance_create_case",
                              R"({"request":{"purpose":"repair_intake","technician":"Tech",)"
                              R"("identity":{"manufacturer":"Acme","model":"Book","serialPublic":"SN1"}}})"});
    return c.find("caseId")->as_string();
  }
  // `categories` is the text of a JSON array, not a single name. The destination is pasted in
  // without escaping, so the path must hold no quote or backslash.
  std::string run_request(const std::string& id, const fs::path& dest, const std::string& categories = R"(["documents"])") {
    return R"({"request":{"caseId":")" + id + R"(","consent":true,"operator":"Op","destination":")" + dest.string() +
           R"(","categoryIds":)" + categories + "}}";
  }
  std::vector<Value> events() {
    // The text is kept in a named variable because the pieces from split are views into it and
    // must not outlive it.
    const std::string text = read_file(events_file());
    std::vector<Value> out;
    for (std::string_view l : velk::split(text, '\n')) {
      if (!l.empty()) out.push_back(*velk::json::parse(l));
    }
    return out;
  }
  // The hash is taken by the system's own tool, so the manifest is checked against something other
  // than the code that wrote it. The tool prints 64 hex digits and then the file name, hence the
  // substr; if it fails or times out, the check below shows its error output.
  std::string sha256sum(const fs::path& file) {
    velk::testing::ChildStart s{"/usr/bin/sha256sum", {file.string()}, velk::testing::environment_without({}), {},
                                tmp.path() / "sum", tmp.path() / "sumerr"};
    const std::string out = velk::testing::run_child_output(s, std::chrono::minutes(1)).value_or("");
    EXPECT_GE(out.size(), 64u) << read_file(tmp.path() / "sumerr");
    return out.substr(0, 64);
  }

  fs::path home() const { return tmp.path() / "account"; }
  fs::path store() const { return tmp.path() / "store"; }
  fs::path events_file() const { return tmp.path() / "events.jsonl"; }
};

TEST_F(PreservationCommands, DiscoverNeedsConsentAndListsTheSixFolders) {
  const std::string id = new_case();
  EXPECT_EQ(rejected({"device_assurance_file_preserve_discover", R"({"caseId":")" + id + R"(","consent":false})"}),
            kConsent);
  // Here consent is given, so the refusal can only come from the unknown case.
  EXPECT_EQ(rejected({"device_assurance_file_preserve_discover", R"({"caseId":"VELK-1999-000001","consent":true})"}),
            "Case not found: VELK-1999-000001");

  const Value d = resolved({"device_assurance_file_preserve_discover", R"({"caseId":")" + id + R"(","consent":true})"});
  const auto& cats = d.find("categories")->as_array();
  ASSERT_EQ(cats.size(), 6u);
  std::vector<std::string> ids;
  for (const Value& c : cats) ids.push_back(c.find("id")->as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"desktop", "documents", "pictures", "videos", "music", "downloads"}));
  // A folder that does not exist keeps its place in the list with a reason and a count of zero, so
  // the positions of the others stay fixed.
  EXPECT_FALSE(cats[0].find("available")->as_bool());
  EXPECT_EQ(cats[0].find("skippedReason")->as_string(), "Folder not present on this account.");
  EXPECT_EQ(cats[0].find("fileCount")->as_uint(), 0u);
  EXPECT_TRUE(cats[1].find("available")->as_bool());
  EXPECT_EQ(cats[1].find("path")->as_string(), (home() / "Documents").string());
  // The two files are letter.txt and sub/notes.md, so the subfolder is included, and the bytes add
  // up to 11 + 70000 = 70011.
  EXPECT_EQ(cats[1].find("fileCount")->as_uint(), 2u);
  EXPECT_EQ(cats[1].find("bytes")->as_uint(), 11u + 70000u);
  EXPECT_TRUE(cats[1].find("skippedReason")->is_null());
  EXPECT_EQ(cats[2].find("fileCount")->as_uint(), 1u);
  // Only runs read the cancel flag: discover and estimate after a cancel still count.
  const std::vector<Value> seq = invoke_lines(
      "device_assurance_file_preserve_cancel\n"
      "device_assurance_file_preserve_discover {\"caseId\":\"" + id + "\",\"consent\":true}\n"
      "device_assurance_file_preserve_estimate {\"request\":{\"caseId\":\"" + id +
      "\",\"consent\":true,\"categoryIds\":[\"documents\",\"nope\",\"pictures\"]}}\n");
  ASSERT_EQ(seq.size(), 3u);
  EXPECT_TRUE(seq[0].find("resolved")->is_null());
  EXPECT_EQ(seq[1].find("resolved")->find("categories")->as_array()[1].find("fileCount")->as_uint(), 2u);
  const Value* e = seq[2].find("resolved");
  ASSERT_NE(e, nullptr);
  // Two files from Documents and one from Pictures make three. The unknown "nope" between them is
  // passed over without an error and adds no source root.
  EXPECT_EQ(e->find("fileCount")->as_uint(), 3u);
  EXPECT_EQ(e->find("sourceRoots")->as_array().size(), 2u);
  EXPECT_EQ(e->find("sourceRoots")->as_array()[0].as_string(), "Documents (" + (home() / "Documents").string() + ")");
}

TEST_F(PreservationCommands, EstimateRefusalsAndTheStoredManifest) {
  const std::string id = new_case();
  // Both parameters are the text of JSON arrays, pasted in unquoted.
  auto estimate = [&](const std::string& cats, const std::string& custom) {
    return std::vector<std::string>{"device_assurance_file_preserve_estimate",
                                    R"({"request":{"caseId":")" + id + R"(","consent":true,"categoryIds":)" + cats +
                                        R"(,"customPaths":)" + custom + "}}"};
  };
  // "desktop" is a known category whose folder is absent and "nope" is not a category at all.
  // Neither gives a source, so nothing is left to estimate.
  EXPECT_EQ(rejected(estimate(R"(["desktop","nope"])", "[]")),
            "Select at least one available category or custom folder.");
  // A custom path with ".." is refused outright, even though the valid "documents" category beside
  // it would be enough on its own.
  EXPECT_EQ(rejected(estimate(R"(["documents"])", R"(["/tmp/../etc"])")).rfind("refused quarantine source (contains ..)", 0),
            0u);
  // The refused estimates above must not have left a manifest behind for this case.
  EXPECT_EQ(rejected({"device_assurance_file_preserve_get", R"({"caseId":")" + id + R"("})"}),
            "No file preservation manifest for " + id);
}

TEST_F(PreservationCommands, ARunOfDocumentsIsCopiedVerifiedAndUnlocks) {
  const std::string id = new_case();
  // Neither "usb" nor "backups" exists yet, so the run has to create the whole path.
  const fs::path dest = tmp.path() / "usb" / "backups";
  const Value c = resolved({"device_assurance_file_preserve_run", run_request(id, dest)});
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c.find("status")->as_string(), "backup_complete");
  const Value& m = *c.find("filePreservation");
  EXPECT_EQ(m.find("status")->as_string(), "complete_verified");
  EXPECT_EQ(m.find("filesPlanned")->as_uint(), 2u);
  EXPECT_EQ(m.find("filesVerified")->as_uint(), 2u);
  const fs::path run_folder = dest / ("VELK-Preserve-" + id);
  // The manifest records the folder made for this case, not the parent that was asked for. Each
  // entry's relativePath is resolved against it below.
  EXPECT_EQ(m.find("destination")->as_string(), run_folder.string());
  for (const Value& entry : m.find("entries")->as_array()) {
    const fs::path copy = run_folder / entry.find("relativePath")->as_string();
    // With the next check this ties three values together: the hash of the copy on disk, the one
    // recorded for the copy and the one recorded for the source.
    EXPECT_EQ(entry.find("destSha256")->as_string(), sha256sum(copy)) << copy;
    EXPECT_EQ(entry.find("srcSha256")->as_string(), entry.find("destSha256")->as_string());
  }
  const Value& gate = *c.find("preservation");
  EXPECT_TRUE(gate.find("unlocksDestructive")->as_bool());
  EXPECT_EQ(gate.find("outcome")->as_string(), "complete_and_verified");
  // The copies are private user data, so folders are open to the owner alone (0700) and files can
  // be read and written by the owner alone (0600).
  EXPECT_EQ(velk::testing::mode_of(run_folder), 0700u);
  EXPECT_EQ(velk::testing::mode_of(run_folder / "Documents" / "letter.txt"), 0600u);

  // The events: discover, a copy and a verify per file, manifest.
  std::vector<std::string> phases;
  for (const Value& e : events()) {
    EXPECT_EQ(e.find("event")->as_string(), "device-assurance-preserve-progress");
    phases.push_back(e.find("payload")->find("phase")->as_string());
    // The phase has already been pushed, so a size of 1 means this is the first event. That one is
    // discover, sent before the files are counted, with a total of 0; each later event must carry
    // the two planned files.
    EXPECT_EQ(e.find("payload")->find("total")->as_uint(), phases.front() == "discover" && phases.size() == 1 ? 0u : 2u);
  }
  // Each file is verified right after its own copy, before the next copy begins; the manifest
  // comes last.
  EXPECT_EQ(phases, (std::vector<std::string>{"discover", "copy", "verify", "copy", "verify", "manifest"}));

  // The passport: started, then completed.
  const Value log = resolved({"device_assurance_list_events", R"({"caseId":")" + id + R"("})"});
  std::vector<std::string> kinds;
  for (const Value& e : log.as_array()) kinds.push_back(e.find("kind")->as_string());
  EXPECT_EQ(kinds, (std::vector<std::string>{"case_created", "preservation_started", "preservation_completed"}));
  // The event names the run folder and repeats the requested categories as JSON text.
  EXPECT_EQ(log.as_array()[1].find("detail")->as_string(),
            "Dest " + run_folder.string() + " · categories [\"documents\"]");

  // The manifest as stored; a second run into the same destination is refused.
  EXPECT_EQ(resolved({"device_assurance_file_preserve_get", R"({"caseId":")" + id + R"("})"}), m);
  // The folder's name depends only on the parent and the case id, so a second run for the same
  // case and parent meets the first one's folder and must not write into it.
  EXPECT_EQ(rejected({"device_assurance_file_preserve_run", run_request(id, dest)}),
            "Destination already has " + run_folder.string() + " — choose an empty parent or remove it first.");

  // A verified run's record cannot be overridden.
  EXPECT_EQ(rejected({"device_assurance_record_preservation_override",
                      R"({"request":{"caseId":")" + id + R"(","acknowledged":true,"reason":"r","operator":"Op"}})"}),
            "Gate already Complete and Verified — override not applicable.");
}

TEST_F(PreservationCommands, ALargeFileWarnsAndFifosAndLinksAreLeftAlone) {
  const std::string id = new_case();
  // 40u << 20 is 41,943,040 bytes, which is over the size up to which a copy is hashed in full.
  write_file(home() / "Documents" / "big.bin", std::string(40u << 20, 'b'));
  // Opening a FIFO for reading waits until something writes to it, so a run that treated it as a
  // plain file would hang.
  ASSERT_TRUE(velk::testing::make_fifo(home() / "Documents" / "pipe"));
  // The link points out of Documents into Pictures, which is not selected; following it would copy
  // a file nobody asked for.
  fs::create_symlink(home() / "Pictures" / "cat.jpg", home() / "Documents" / "cat-link.jpg");
  const fs::path dest = tmp.path() / "dest";
  const Value c = resolved({"device_assurance_file_preserve_run", run_request(id, dest)});
  ASSERT_TRUE(c.is_object());
  const Value& m = *c.find("filePreservation");
  EXPECT_EQ(m.find("status")->as_string(), "complete_with_warnings");
  EXPECT_TRUE(m.find("truncated")->as_bool());
  // The three are letter.txt, notes.md and big.bin. The FIFO and the link are left out of the plan
  // itself, not counted and then skipped.
  EXPECT_EQ(m.find("filesPlanned")->as_uint(), 3u);
  bool big_seen = false;
  for (const Value& entry : m.find("entries")->as_array()) {
    // The entry is found by its path, so the test does not depend on the order of entries.
    // big_seen keeps the loop from passing when the entry is missing.
    if (entry.find("relativePath")->as_string() != "Documents/big.bin") continue;
    big_seen = true;
    EXPECT_EQ(entry.find("error")->as_string(), "Partial hash (file over size cap) — size matched.");
    EXPECT_FALSE(entry.find("verifiedFullHash")->as_bool());
  }
  EXPECT_TRUE(big_seen) << js(m);
  const fs::path docs = dest / ("VELK-Preserve-" + id) / "Documents";
  // symlink_status looks at the entry itself and does not follow it, so even a copied link whose
  // target is gone would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(docs / "pipe")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(docs / "cat-link.jpg")));
  // A size match with a partial hash is not enough: the files are copied, yet the case stays at
  // backup_required and the gate stays shut.
  EXPECT_EQ(c.find("status")->as_string(), "backup_required");
  EXPECT_FALSE(c.find("preservation")->find("unlocksDestructive")->as_bool());
}

TEST_F(PreservationCommands, RunChecksComeFirst) {
  const std::string id = new_case();
  const fs::path dest = tmp.path() / "dest";
  std::string req = run_request(id, dest, R"(["nope"])");
  // The run folder is created before the sources are resolved, so this refusal leaves it behind.
  // That is why the valid request for the same parent is refused next.
  EXPECT_EQ(rejected({"device_assurance_file_preserve_run", req}), "No valid sources selected.");
  // The empty run folder stays and blocks the next try.
  EXPECT_TRUE(fs::is_directory(dest / ("VELK-Preserve-" + id)));
  EXPECT_EQ(rejected({"device_assurance_file_preserve_run", run_request(id, dest)}).rfind("Destination already has ", 0),
            0u);
  // Consent, and a request the dispatcher cannot decode.
  req = run_request(id, tmp.path() / "other");
  // The 14 characters replaced are exactly "consent":true with its quotes: 9 for the quoted word,
  // 1 for the colon and 4 for the value.
  req.replace(req.find("\"consent\":true"), 14, "\"consent\":false");
  EXPECT_EQ(rejected({"device_assurance_file_preserve_run", req}), kConsent);
  // Consent is checked before the destination is touched, unlike the check of the sources above.
  EXPECT_FALSE(fs::exists(tmp.path() / "other"));
  // Compared with run_request, this one lacks the operator. It is refused while being decoded, so
  // it does not matter that no case "x" exists.
  EXPECT_EQ(rejected({"device_assurance_file_preserve_run",
                      R"({"request":{"caseId":"x","consent":true,"destination":"/tmp","categoryIds":[]}})"})
                .rfind("invalid args `request` for command `device_assurance_file_preserve_run`: ", 0),
            0u);
  // A pending cancel makes a run that sees it before the first file "cancelled".
  const std::vector<Value> seq =
      invoke_lines("device_assurance_file_preserve_cancel\ndevice_assurance_file_preserve_run " +
                   run_request(id, tmp.path() / "third") + "\n");
  ASSERT_EQ(seq.size(), 2u);
  // The run clears the flag when it starts, so this one is not cancelled.
  EXPECT_EQ(seq[1].find("resolved")->find("filePreservation")->find("status")->as_string(), "complete_verified");
}

TEST_F(PreservationCommands, TheGateBelievesOnlyTheSystemsOwnPassAndTheOverrideUnlocks) {
  const std::string id = new_case();
  // The evidence the page builds from backup_assurance_scan.
  const Value report = *velk::json::parse(velk::json::encode(velk::assurance::backup_assurance_unverified_report()));
  // Only the claimed state varies; the summary, the note and the scan time come from a real
  // report. js supplies their quotes, which is why the surrounding text has none there.
  auto gate_request = [&](const std::string& state) {
    return R"({"request":{"caseId":")" + id + R"(","evidence":{"backupState":")" + state + R"(","summary":)" +
           js(*report.find("summary")) + R"(,"destinations":"","latestBackup":"",)" +
           R"("latestBackupAgeHours":null,"ageThresholdHours":48,"honestyNote":)" +
           js(*report.find("couldNotVerifyIsNotNoBackup")) + R"(,"scannedAt":)" +
           js(*report.find("scannedAt")) + "}}}";
  };
  const std::string cnv =
      "Could not verify backup status — this is not the same as “no backup”, and it is not a gate pass.";
  const std::string note = "Unavailable checks must never be labelled “no backup”.";
  const std::string summary = "M18 summary: Unavailable: Backup Assurance is not implemented on Windows yet.";
  // The strings are copied out, so the list stays valid when `c` is given the next answer.
  auto reasons_of = [](const Value& c) {
    std::vector<std::string> out;
    for (const Value& r : c.find("preservation")->find("reasons")->as_array()) out.push_back(r.as_string());
    return out;
  };

  Value c = resolved({"device_assurance_apply_preservation_gate", gate_request("couldNotVerify")});
  EXPECT_EQ(c.find("preservation")->find("outcome")->as_string(), "unavailable");
  // The list is compared whole and in order: what the state means, then the honesty note, then the
  // report's summary.
  EXPECT_EQ(reasons_of(c), (std::vector<std::string>{cnv, note, summary}));
  EXPECT_EQ(c.find("preservation")->find("honestyNote")->as_string(), note);
  EXPECT_EQ(c.find("status")->as_string(), "backup_required");

  // The request now claims a verified backup while the rest of the evidence is unchanged. The
  // outcome stays unavailable, and one more reason is put before the same three, so the claimed
  // state alone cannot open the gate.
  c = resolved({"device_assurance_apply_preservation_gate", gate_request("verifiedCurrent")});
  EXPECT_EQ(c.find("preservation")->find("outcome")->as_string(), "unavailable");
  EXPECT_FALSE(c.find("preservation")->find("unlocksDestructive")->as_bool());
  EXPECT_EQ(reasons_of(c),
            (std::vector<std::string>{"Backup evidence was not confirmed by Backup Assurance — not a gate pass.", cnv,
                                      note, summary}));

  // Evidence without a summary is the dispatcher's refusal, before any case is read.
  EXPECT_EQ(rejected({"device_assurance_apply_preservation_gate",
                      R"({"request":{"caseId":"VELK-1999-000009","evidence":{"backupState":"x","ageThresholdHours":48}}})"})
                .rfind("invalid args `request` for command `device_assurance_apply_preservation_gate`: ", 0),
            0u);

  // The override is recorded while the gate is still unavailable; after a verified run the same
  // command is refused. The operator and the reason are both trimmed before they are stored.
  c = resolved({"device_assurance_record_preservation_override",
                R"({"request":{"caseId":")" + id + R"(","acknowledged":true,"reason":" drive failing ","operator":" Ana "}})"});
  EXPECT_EQ(c.find("preservation")->find("outcome")->as_string(), "overridden");
  EXPECT_TRUE(c.find("preservation")->find("unlocksDestructive")->as_bool());
  EXPECT_EQ(c.find("status")->as_string(), "backup_complete");
  EXPECT_EQ(c.find("preservation")->find("overrideMeta")->find("operator")->as_string(), "Ana");
  // The override's line is the last of the reasons.
  EXPECT_EQ(reasons_of(c).back(), "Authorised override by Ana: proceed without verified backup — drive failing");
  // The file in the store is read directly, so the override must have reached the disk and not
  // just the answer. The space after the colon is part of the match, so the stored layout matters
  // too.
  EXPECT_NE(read_file(store() / "assessments" / (id + ".preservation.json")).find("\"outcome\": \"overridden\""),
            std::string::npos);
}

}  // namespace
