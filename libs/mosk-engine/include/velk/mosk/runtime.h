// The mosk runtime: the one process-wide mosk engine of the resident, opened
// lazily on first use and live until the process ends, and its status file
// "mosk-status.json".
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/behavior/event.h"
#include "velk/mosk/action_journal.h"
#include "velk/mosk/decision.h"
#include "velk/mosk/decoys.h"
#include "velk/mosk/graph.h"
#include "velk/mosk/graph_hash.h"
#include "velk/mosk/model_client.h"
#include "velk/mosk/model_backend.h"
#include "velk/mosk/process_control.h"
#include "velk/mosk/profile.h"
#include "velk/mosk/protected_process.h"
#include "velk/mosk/ransom_detector.h"
#include "velk/mosk/tokenizer.h"
#include "velk/mosk/tsm.h"
#include "velk/mosk/write_cache.h"

namespace velk::mosk {

inline constexpr std::string_view kMoskEngineName = "MOSK Engine";
inline constexpr std::string_view kEmbedderName = "wl-hash-v1";
inline constexpr std::string_view kMoskDisableEnv = "VELK_MOSK_DISABLE";
inline constexpr std::string_view kMoskDecoysEnv = "VELK_MOSK_DECOYS";
inline constexpr double kEntropyThreshold = 7.5;
// A status refresh without an action writes the file only once this many
// milliseconds have passed since the last one.
inline constexpr std::uint64_t kStatusQuietMs = 4999;

// Fixed at start; nothing reads them from a file.
struct MoskConfig {
  CacheBudget cache_budget = CacheBudget::of_fraction(0.1);
  std::vector<std::filesystem::path> protected_roots;
  std::uint64_t burst_window_ms = 10'000;
  std::uint64_t cumulative_window_ms = 1'800'000;
  std::uint32_t entropy_burst_count = 8;
  std::uint32_t entropy_cumulative_count = 25;
  std::uint32_t extension_burst_count = 5;
  std::uint32_t extension_cumulative_count = 15;
  std::uint32_t ransom_note_count = 2;
  std::uint32_t suspected_score = 50;
  std::uint32_t confirmed_score = 100;
  std::uint64_t evaluator_window_ms = 600'000;  // the span of behaviour a process's sentence tells of
  std::uint32_t evaluator_depth = 8;
  std::uint32_t model_context = 6;
  std::uint32_t model_max_tokens = 4096;
  std::uint32_t model_budget = 12;
  std::uint32_t hop_limit = 2;
  std::size_t graph_edge_limit = 20'000;
  std::uint64_t evaluator_limit = 10'000;
  bool kill_admitted = false;
  bool decision_flag = true;
  // The evaluator's settings.
  std::uint64_t sentence_depth = 2;
  bool suspend_admitted = true;  // a confirmed tree is suspended when killing is not admitted
  std::uint64_t model_calls_per_minute = 6;
  std::uint64_t prediction_cache_capacity = 4'096;
  std::uint64_t context_words = 12;
  double high_entropy_bits = 7.5;
};

// The detector's thresholds as the configuration gives them.
RansomConfig ransom_config_of(const MoskConfig& config);

// The evaluator's memory of the last decision it emitted for a process.
struct DecisionMemory {
  std::uint8_t outcome = 0;
  RansomVerdict level = RansomVerdict::None;
};

// HOME, else USERPROFILE (each when set and valid UTF-8), joined with
// Documents, Desktop, Pictures, Downloads, Music, Videos, keeping the
// existing folders; empty without a home folder.
std::vector<std::filesystem::path> default_protected_roots();
MoskConfig default_mosk_config();

struct LastAnomaly {
  std::uint64_t ts_ms = 0;
  std::uint32_t pid = 0;
  std::string action;
  std::vector<std::string> reasons;
  std::vector<std::string> rules;
};

struct Capability {
  std::string name;
  std::string state;
};

struct MoskStatus {
  std::string engine;
  std::string health;
  std::uint64_t events = 0;
  std::uint64_t graph_nodes = 0;
  std::uint64_t graph_edges = 0;
  std::string vocabulary_fingerprint;
  std::string embedder;
  bool benign_profile_loaded = false;
  bool model_present = false;
  std::uint64_t model_calls = 0;
  std::uint64_t decoys = 0;
  std::uint64_t honey_active = 0;
  std::uint64_t protected_files = 0;
  std::uint64_t protected_bytes = 0;
  bool kill_admitted = false;
  std::optional<LastAnomaly> last_anomaly;
  std::vector<Capability> capabilities;
};

// The nine capabilities of this platform, in order.
std::vector<Capability> mosk_capabilities();

// One response of the evaluator to an event.
enum class MoskActionKind : std::uint8_t { Allow, LogOnly, Quarantine, BlockAndKill };
std::string_view mosk_action_word(MoskActionKind kind);  // "allow", "log_only", "quarantine", "block_and_kill"

struct MoskAction {
  MoskActionKind kind = MoskActionKind::Allow;
  std::uint32_t pid = 0;
};

// The stateless protected-process test, shared by the evaluator's checks.
struct ProtectedProcessPolicy {
  bool is_protected_process(std::uint32_t pid, std::string_view image_path) const {
    return mosk::is_protected_process(pid, image_path);
  }
};

// The graph embedder's identity as the runtime holds it.
struct EmbedderIdentity {
  std::string name{kEmbedderName};
  std::size_t dimension = 128;
  std::size_t iterations = 2;
};

// The token-sequence model's inputs and its call counter.
struct TokenSequenceModel {
  TokenVocabulary vocabulary;
  std::optional<ModelBackendRecord> backend;
  std::uint32_t context = 6;
  std::uint32_t max_tokens = 4096;
  std::uint32_t budget = 12;
  std::uint64_t model_calls = 0;  // counted before each call to the backend
};

struct MoskPaths {
  std::filesystem::path folder;
  std::filesystem::path status;          // mosk-status.json
  std::filesystem::path protected_writes;
  std::filesystem::path decoys;          // decoys.json
  std::filesystem::path honey;           // honey.json (reserved)
  std::filesystem::path honey_custody;   // honey-custody.jsonl (reserved)
  std::filesystem::path actions;         // mosk-actions.jsonl
  std::filesystem::path benign_profile;  // benign-profile.json
};

struct MoskRuntime {
  MoskConfig config;
  WriteCache cache;
  MoskPaths paths;
  ProcessGraph graph{20'000};
  TokenSequenceModel model;
  DecoySet decoys;
  std::filesystem::path action_journal;  // the hash-chained journal: paths.actions
  std::shared_ptr<ProcessControl> process_control;
  std::shared_ptr<QuarantineSink> quarantine;
  std::shared_ptr<ProtectedProcessPolicy> protected_processes;
  std::shared_ptr<ProtectedProcessPolicy> protected_processes_for_response;  // the same object
  std::optional<BenignProfile> benign_profile;
  std::optional<LastAnomaly> last_anomaly;
  EmbedderIdentity embedder;
  WlHashScheme graph_hash{128, 2};  // the embedder the anomaly gate uses
  HoneyTokenPlaceholder honey;
  // Filled by the evaluator, keyed by process id.
  std::unordered_map<std::uint32_t, std::string> images;
  std::unordered_map<std::uint32_t, std::deque<std::filesystem::path>> recent_folders;  // oldest first
  std::unordered_map<std::uint32_t, std::uint32_t> parents;
  std::unordered_map<std::uint32_t, std::uint64_t> first_seen_ms;
  std::unordered_map<std::uint32_t, std::uint64_t> last_action_ms;
  double entropy_threshold = kEntropyThreshold;
  std::uint64_t events = 0;
  // The evaluator's companions and its other memories.
  RansomDetector detector;
  ActionJournal journal;  // appends to paths.actions
  std::shared_ptr<ModelBackend> model_backend;  // the token-sequence model, when configured
  TsmState tsm;
  std::unordered_map<std::uint32_t, std::vector<std::filesystem::path>> dropped_executables;  // at most 256 each
  std::unordered_map<std::uint32_t, DecisionMemory> decision_memory;
  std::unordered_map<std::uint32_t, bool> responded;  // whether the response was a confirmed one
};

// What the runtime needs of the program around it, given by the resident.
struct MoskHostServices {
  std::function<std::filesystem::path()> runtime_dir;  // the resident runtime folder
  ProtectedPathTest is_protected_path;                 // the quarantine path guard
};

// Steps 1 to 14 of the opening: nothing when VELK_MOSK_DISABLE is "1" or the
// folder or the cache cannot be made.
std::optional<MoskRuntime> mosk_runtime_open(const MoskHostServices& host);

// The global: registered host services (before the first mosk_runtime call;
// without them the runtime folder comes from the product paths and every
// path counts as protected).
void register_mosk_host(MoskHostServices host);

class MoskRuntimeGuard {
 public:
  MoskRuntimeGuard(std::unique_lock<std::mutex> lock, std::optional<MoskRuntime>* runtime)
      : lock_(std::move(lock)), runtime_(runtime) {}
  // Nothing when the engine is switched off or could not be opened.
  MoskRuntime* get() const { return *runtime_ ? &**runtime_ : nullptr; }
  MoskRuntime* operator->() const { return get(); }
  explicit operator bool() const { return get() != nullptr; }
  void unlock() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
  std::optional<MoskRuntime>* runtime_;
};

// Get-or-open the global (opened once, until it is closed) and lock it. A
// holder that left by an exception has already released the mutex, which
// stays usable.
MoskRuntimeGuard mosk_runtime();

// Closes the global: the next mosk_runtime() opens it afresh, from the
// runtime folder of that moment (a host that moves its runtime folder, and
// every test that gives each case a folder of its own). The status cadence
// starts over.
void close_mosk_runtime();

// The evaluator of one event, under the engine's lock: tokens into the
// graph, the ransomware observations, the structural rules, the anomaly gate
// and the model check, the decision, and for outcomes 2 and 3 the response
// to the process tree. Answers no decision or exactly one.
std::vector<MoskDecision> mosk_evaluate_event(MoskRuntime& runtime, const behavior::BehaviorEvent& event);

// The response to the actor's process tree (the caller holds the lock):
// suspend, rollback when confirmed, quarantine, kill for outcome 3, each
// step journalled.
ResponseReport apply_ransom_response(MoskRuntime& runtime, std::uint32_t actor, std::uint8_t outcome, bool suspend,
                                     bool confirmed, std::uint64_t now);

// Forgets a process that exited: the graph's pid entry, the detector's
// record, the model's rate history, the cache's copies (blobs deleted) and
// notes, and every memory of the evaluator.
void forget_mosk_process(MoskRuntime& runtime, std::uint32_t pid);

// The status as it stands; `health` from re-reading every decoy.
MoskStatus mosk_status_of(const MoskRuntime& runtime);
// Writes "mosk-status.json" (through "mosk-status.tmp") when there was an
// action or more than kStatusQuietMs passed since the last write; failures
// are dropped.
void refresh_mosk_status(MoskRuntime& runtime, std::uint64_t ts_ms, bool acted);
// The refresh's memory of its last write, for a process that wants to start
// the cadence afresh (tests).
void reset_mosk_status_clock();

std::string image_of_pid(const MoskRuntime& runtime, std::uint32_t pid);

// The vocabulary words in a model answer that are not special tokens, in order.
std::vector<std::string> model_answer_words(std::string_view answer, const TokenVocabulary& vocabulary);

}  // namespace velk::mosk

template <>
struct velk::json::RecordShape<velk::mosk::LastAnomaly> {
  using T = velk::mosk::LastAnomaly;
  static constexpr std::string_view name = "LastAnomaly";
  static constexpr auto fields = std::tuple{field("ts_ms", &T::ts_ms), field("pid", &T::pid),
                                            field("action", &T::action), field("reasons", &T::reasons),
                                            field("rules", &T::rules)};
};

template <>
struct velk::json::RecordShape<velk::mosk::Capability> {
  using T = velk::mosk::Capability;
  static constexpr std::string_view name = "Capability";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("state", &T::state)};
};

template <>
struct velk::json::RecordShape<velk::mosk::MoskStatus> {
  using T = velk::mosk::MoskStatus;
  static constexpr std::string_view name = "MoskStatus";
  static constexpr auto fields = std::tuple{
      field("engine", &T::engine),
      field("health", &T::health),
      field("events", &T::events),
      field("graph_nodes", &T::graph_nodes),
      field("graph_edges", &T::graph_edges),
      field("vocabulary_fingerprint", &T::vocabulary_fingerprint),
      field("embedder", &T::embedder),
      field("benign_profile_loaded", &T::benign_profile_loaded),
      field("model_present", &T::model_present),
      field("model_calls", &T::model_calls),
      field("decoys", &T::decoys),
      field("honey_active", &T::honey_active),
      field("protected_files", &T::protected_files),
      field("protected_bytes", &T::protected_bytes),
      field("kill_admitted", &T::kill_admitted),
      nullable_field("last_anomaly", &T::last_anomaly),
      field("capabilities", &T::capabilities)};
};
