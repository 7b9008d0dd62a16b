/*
 * Covers the engine's runtime from opening to status reporting, with the parts around it: the
 * process control used where a platform has none, the quarantine sink and the filter for model
 * answers. Opening reads environment variables and host callbacks, then yields the configuration,
 * cache, decoys and paths, or nothing when disabled. Events are evaluated on that runtime, and a
 * refresh writes a JSON status file at a limited rate. The tests change process-wide environment
 * variables, so each runtime test builds its own home and settings first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/mosk/process_control.h"
#include "velk/mosk/runtime.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::mosk {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::ScopedEnv;
using velk::testing::TempDir;
using velk::testing::write_file;

TEST(MoskProcessControl, TheStandInTouchesNoProcess) {
  UnsupportedPlatformSensor sensor;
  ProcessControl& pc = sensor;
  EXPECT_TRUE(pc.child_processes(1).empty());
  EXPECT_EQ(pc.suspended_count(), 0u);
  EXPECT_FALSE(pc.process_image(1).has_value());
  // All three operations share one message, so resume and kill also report the word suspend.
  for (auto result : {pc.suspend_process(7), pc.resume_process(7), pc.kill_process(7)}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(process_control_error_display(result.error()),
              "unsupported: process suspend is not built for this platform");
  }
  EXPECT_EQ(process_control_error_display(ProcessControlError::failed("x")), "failed: x");
}

TEST(MoskQuarantineSink, AsksTheGuardThenMovesIntoTheVault) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "a.txt", "payload"));
  VaultQuarantineSink refusing(dir / "q", [](const fs::path&) { return true; });
  auto refused = refusing.quarantine_file(dir / "a.txt", "mosk.ransomware");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "failed: protected path");
  // A missing guard counts as a refusal, not as permission. The file must still be in place after
  // both refusals, since the later sink moves this same file.
  VaultQuarantineSink unguarded(dir / "q", nullptr);
  EXPECT_FALSE(unguarded.quarantine_file(dir / "a.txt", "r").ok());
  EXPECT_TRUE(fs::exists(dir / "a.txt"));

  VaultQuarantineSink sink(dir / "mosk" / "quarantine", [](const fs::path&) { return false; });
  auto held = sink.quarantine_file(dir / "a.txt", "mosk.ransomware");
  ASSERT_TRUE(held.ok()) << held.error().display();
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
  // The result is one string of three fields split by bars: held path, original path, reason. The
  // first bar therefore ends the held path.
  const std::string text = *held;
  const std::string original = (dir / "a.txt").string();
  ASSERT_NE(text.find("|" + original + "|mosk.ransomware"), std::string::npos) << text;
  const fs::path held_path = text.substr(0, text.find('|'));
  EXPECT_EQ(held_path.parent_path(), dir / "mosk" / "quarantine");
  const std::string name = held_path.filename().string();
  ASSERT_EQ(name.rfind("a.txt.", 0), 0u);
  ASSERT_EQ(name.substr(name.size() - 5), ".held");
  // The held name is "a.txt." (6 characters), digits, then ".held" (5). For "a.txt.123.held", 14
  // characters long, substr(6, 14 - 11) gives "123". The prefix check above guarantees that the
  // name is long enough for the suffix check.
  const std::string ns = name.substr(6, name.size() - 11);
  EXPECT_FALSE(ns.empty());
  EXPECT_EQ(ns.find_first_not_of("0123456789"), std::string::npos) << name;

  auto gone = sink.quarantine_file(dir / "a.txt", "r");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind(), ProcessControlError::Kind::Failed);
}

TEST(MoskModelAnswer, OnlyVocabularyWordsThatAreNotSpecial) {
  const TokenVocabulary v = build_token_vocabulary();
  struct Case {
    std::string answer;
    std::vector<std::string> words;
  };
  // Matching ignores case and answers in upper case; bracketed special words are dropped even
  // though the vocabulary has them. Some literals are split because a hex escape swallows every
  // hex digit after it: \xFF followed directly by DELETE would also take the D and the E.
  const std::vector<Case> cases = {
      {"write_file, rename;DELETE", {"WRITE_FILE", "RENAME", "DELETE"}},
      {"  \"Start\".  (exit)\n<PAD> <unk> <BOS>", {"START", "EXIT"}},
      {"write\xE2\x80\x83" "file", {}},                    // an em space splits
      {"WRITE_FILE\xE2\x80\x83RENAME", {"WRITE_FILE", "RENAME"}},
      {"WRITE-FILE notaword \xFF" "DELETE\xFF", {"DELETE"}},
      {"", {}},
      {",,;;  ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(model_answer_words(c.answer, v), c.words) << c.answer;
}

// A home with the six user folders (Music missing) under `dir`.
void make_home(const fs::path& home) {
  for (const char* name : {"Documents", "Desktop", "Pictures", "Downloads", "Videos"}) {
    fs::create_directories(home / name);
  }
}

// A self-contained environment for opening a runtime. The variables are cleared so that settings
// from the developer's shell cannot change a result; a test sets what it needs after construction
// and before mosk_runtime_open. The runtime_dir callback holds its own copy of the path.
struct OpenedRuntime {
  TempDir dir;
  ScopedEnv env;
  MoskHostServices host;
  OpenedRuntime() {
    make_home(dir / "home");
    env.set("HOME", (dir / "home").string());
    env.unset("USERPROFILE");
    env.unset("VELK_MOSK_DISABLE");
    env.unset("VELK_MOSK_DECOYS");
    env.unset("VELK_MOSK_OLLAMA_MODEL");
    host.runtime_dir = [d = dir / "runtime"] { return d; };
    host.is_protected_path = [](const fs::path&) { return false; };
  }
};

TEST(MoskRuntimeOpen, SwitchesReadExactlyOne) {
  struct Case {
    const char* disable;
    bool live;
  };
  for (const Case c : {Case{"1", false}, Case{"0", true}, Case{"true", true}, Case{"11", true}, Case{"", true}}) {
    OpenedRuntime o;
    o.env.set("VELK_MOSK_DISABLE", c.disable);
    EXPECT_EQ(mosk_runtime_open(o.host).has_value(), c.live) << c.disable;
    // A disabled engine must leave no trace on disk, so its folder may not even be created.
    EXPECT_EQ(fs::exists(o.dir / "runtime" / "mosk"), c.live) << c.disable;
  }
  for (const char* decoys : {"1", "yes", "11"}) {
    OpenedRuntime o;
    o.env.set("VELK_MOSK_DECOYS", decoys);
    auto rt = mosk_runtime_open(o.host);
    ASSERT_TRUE(rt.has_value());
    // Any value but "1" leaves decoys off, yet the runtime still opens.
    EXPECT_EQ(rt->decoys.records.size(), std::string(decoys) == "1" ? 15u : 0u) << decoys;
  }
}

TEST(MoskRuntimeOpen, AssemblesRootsModelAndFolders) {
  OpenedRuntime o;
  o.env.set("USERPROFILE", (o.dir / "elsewhere").string());
  o.env.set("VELK_MOSK_OLLAMA_MODEL", "");
  auto rt = mosk_runtime_open(o.host);
  ASSERT_TRUE(rt.has_value());
  const fs::path home = o.dir / "home";
  // HOME wins over USERPROFILE, which points elsewhere here. Music is absent from the list because
  // make_home does not create it, and the remaining order is fixed.
  EXPECT_EQ(rt->config.protected_roots, (std::vector<fs::path>{home / "Documents", home / "Desktop", home / "Pictures",
                                                              home / "Downloads", home / "Videos"}));
  ASSERT_TRUE(rt->model.backend.has_value());
  // An empty model variable still selects a backend, with an empty model name. The second runtime
  // below leaves the variable unset and gets no backend.
  EXPECT_EQ(rt->model.backend->model, "");
  EXPECT_EQ(rt->cache.budget.byte_limit(), 107'374'182u);
  EXPECT_EQ(rt->paths.status, o.dir / "runtime" / "mosk" / "mosk-status.json");
  EXPECT_EQ(velk::testing::mode_of(o.dir / "runtime" / "mosk" / "protected-writes"), 0700u);
  EXPECT_EQ(image_of_pid(*rt, 3), "");
  rt->images[3] = "/usr/bin/x";
  EXPECT_EQ(image_of_pid(*rt, 3), "/usr/bin/x");

  OpenedRuntime bare;
  // The constructor has already unset USERPROFILE, so no variable names a home. Opening still
  // succeeds, with no protected roots, because the runtime folder comes from the host callback.
  bare.env.unset("HOME");
  auto no_home = mosk_runtime_open(bare.host);
  ASSERT_TRUE(no_home.has_value());
  EXPECT_TRUE(no_home->config.protected_roots.empty());
  EXPECT_FALSE(no_home->model.backend.has_value());
}

TEST(MoskStatus, SeventeenKeysOnTheRefreshCadence) {
  OpenedRuntime o;
  o.env.set("VELK_MOSK_DECOYS", "1");
  auto rt = mosk_runtime_open(o.host);
  ASSERT_TRUE(rt.has_value());
  // The reset takes no runtime, so the time of the last write is kept outside rt and could carry
  // over from earlier refreshes in this process.
  reset_mosk_status_clock();
  const fs::path status = rt->paths.status;

  struct Step {
    std::uint64_t ts;
    bool acted;
    bool writes;
  };
  // 4,999 ms apart is quiet, 5,000 ms writes, an action always writes, an
  // earlier time counts as no time at all.
  const Step steps[] = {{4999, false, false}, {5000, false, true}, {9999, false, false}, {10000, false, true},
                        {10001, true, true},  {3000, false, false}, {15002, false, true}};
  std::uint64_t events = 0;
  for (const Step& s : steps) {
    // words
    fs::remove(status);
    (void)mosk_evaluate_event(*rt, behavior::BehaviorEvent{});
    ++events;
    // Since the file was removed first, its existence afterwards shows whether this very step
    // wrote it. The last step, 15002, is 5,001 ms after the write at 10001.
    refresh_mosk_status(*rt, s.ts, s.acted);
    EXPECT_EQ(fs::exists(status), s.writes) << s.ts;
    EXPECT_FALSE(fs::exists(status.parent_path() / "mosk-status.tmp"));
  }
  const std::string text = read_file(status);
  auto doc = json::parse(text);
  ASSERT_TRUE(doc.ok());
  const std::vector<std::string> keys = {"engine", "health", "events", "graph_nodes", "graph_edges",
                                         "vocabulary_fingerprint", "embedder", "benign_profile_loaded",
                                         "model_present", "model_calls", "decoys", "honey_active",
                                         "protected_files", "protected_bytes", "kill_admitted", "last_anomaly",
                                         "capabilities"};
  std::size_t at = 0;
  for (const std::string& k : keys) {
    // The line break and two blanks tie the match to top-level keys, as nested ones are indented
    // further. Searching on from the previous hit also enforces the order of the keys.
    const std::size_t found = text.find("\n  \"" + k + "\": ", at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }
  EXPECT_NE(text.find("\"engine\": \"MOSK Engine\""), std::string::npos);
  EXPECT_NE(text.find("\"health\": \"ok\""), std::string::npos);
  EXPECT_NE(text.find("\"events\": " + std::to_string(events) + ","), std::string::npos);
  EXPECT_NE(text.find("\"decoys\": 15,"), std::string::npos);
  EXPECT_NE(text.find("\"last_anomaly\": null"), std::string::npos);
  EXPECT_NE(text.find("\"embedder\": \"wl-hash-v1\""), std::string::npos);
  EXPECT_NE(text.find("\"vocabulary_fingerprint\": \"" + vocabulary_fingerprint(build_token_vocabulary()) + "\""),
            std::string::npos);
  EXPECT_NE(text.find("{\n      \"name\": \"graph_and_tokens\",\n      \"state\": \"real\"\n    }"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"macos_endpoint_security_sensor\",\n      \"state\": \"not_built\""), std::string::npos);

  // Deleting one decoy file turns the health to degraded, while the decoy count stays at 15: it
  // counts the planted records, not the files still there.
  fs::remove(o.dir / "home" / "Desktop" / ".~velk-host.xlsx");
  refresh_mosk_status(*rt, 20003, false);
  const std::string after = read_file(status);
  EXPECT_NE(after.find("\"health\": \"degraded\""), std::string::npos);
  EXPECT_NE(after.find("\"decoys\": 15,"), std::string::npos);

  rt->last_anomaly = LastAnomaly{.ts_ms = 1, .pid = 2, .action = "quarantine", .reasons = {"r"}, .rules = {}};
  // Only 1 ms has passed since the last write, so the action flag is what forces this one.
  refresh_mosk_status(*rt, 20004, true);
  EXPECT_NE(read_file(status).find("\"last_anomaly\": {\n    \"ts_ms\": 1,\n    \"pid\": 2,"), std::string::npos);
  EXPECT_NE(read_file(status).find("\"rules\": []"), std::string::npos);
}

}  // namespace
}  // namespace velk::mosk
