/*
 * Opens, shares and closes the single runtime of the process, and reports its status. The first
 * call to mosk_runtime builds the runtime from the registered host services, the configuration and
 * the files in its folder, then hands it out under a lock that the guard keeps. Status is written
 * to a file at a limited rate, or at once after an action. The last part turns a model's free text
 * answer into known vocabulary words.
 */
#include "velk/mosk/runtime.h"

#include <atomic>
#include <system_error>
#include <utility>

#include "support/env.h"
#include "support/paths.h"
#include "velk/base/text.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folder_walk.h"
#include "velk/base/paths.h"

namespace velk::mosk {
namespace {

namespace fs = std::filesystem;

bool is_existing_folder(const fs::path& path) {
  return platform::kind(path, platform::Links::Followed) == platform::EntryKind::Folder;
}

// The refresh cadence: touched only under the runtime lock.
std::uint64_t g_last_status_ms = 0;

// Locks are taken in a fixed order: open_mu first, then host_mu or mu. open_mu covers the slow
// opening, so that mu is held just for the moment the finished runtime is put in place.
struct Global {
  std::mutex open_mu;  // taken before mu, only to open or close
  // Says that opening was attempted, not that it succeeded: after a refused opening it is true
  // while runtime is empty, and the attempt is not repeated until close_mosk_runtime clears it.
  std::atomic<bool> opened{false};
  std::mutex mu;
  std::optional<MoskRuntime> runtime;
  std::mutex host_mu;
  MoskHostServices host;
};

Global& global() {
  static Global g;
  return g;
}

// Returns a copy, so the host's functions are later called without host_mu and may themselves
// register a host.
MoskHostServices host_or_default() {
  Global& g = global();
  std::lock_guard lock(g.host_mu);
  MoskHostServices host = g.host;
  if (!host.runtime_dir) host.runtime_dir = [] { return paths::resident_runtime_folder(); };
  return host;
}

// Writes `bytes` to "<stem>.tmp" beside `target` and renames it over `target`.
std::error_code write_status_file(const fs::path& target, std::string_view bytes) {
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  (void)platform::remove_file(tmp);
  platform::OpenedFile out = platform::create_exclusive(tmp, 0600);
  if (!out.ok()) return out.error;
  std::error_code ec = platform::write_all(out.fd.get(), bytes);
  if (!ec) ec = platform::sync_file(out.fd.get());
  if (const std::error_code closed = out.fd.close(); !ec) ec = closed;
  // The target is replaced only once the new bytes are flushed and the file closed, so a reader
  // finds either the old status or the complete new one.
  if (!ec) ec = platform::replace_file(tmp, target);
  if (ec) (void)platform::remove_file(tmp);
  return ec;
}

// The angle brackets and the underscore count as part of a word; trimming them would change a
// special token written in brackets into another word.
bool kept_in_answer_word(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '<' || c == '>' ||
         c == '_';
}

bool is_special_token(std::string_view word) {
  for (std::string_view s : kSpecialTokens) {
    if (s == word) return true;
  }
  return false;
}

}  // namespace

// HOME is preferred and USERPROFILE is the fallback. With neither set the list is empty, and
// protect_write then copies nothing, since no folder lies under a root.
std::vector<fs::path> default_protected_roots() {
  std::optional<std::string> home = env_text("HOME");
  if (!home) home = env_text("USERPROFILE");
  std::vector<fs::path> roots;
  if (!home) return roots;
  for (const char* name : {"Documents", "Desktop", "Pictures", "Downloads", "Music", "Videos"}) {
    // Only folders that exist now are taken; one made later is not protected until the runtime is
    // opened again.
    fs::path root = utf8_path(*home) / name;
    if (is_existing_folder(root)) roots.push_back(std::move(root));
  }
  return roots;
}

RansomConfig ransom_config_of(const MoskConfig& c) {
  return RansomConfig{.burst_window_ms = c.burst_window_ms,
                      .retention_window_ms = c.cumulative_window_ms,
                      .entropy_burst = c.entropy_burst_count,
                      .entropy_cumulative = c.entropy_cumulative_count,
                      .extension_burst = c.extension_burst_count,
                      .extension_cumulative = c.extension_cumulative_count,
                      .note_folders = c.ransom_note_count,
                      .suspect_score = c.suspected_score,
                      .confirm_score = c.confirmed_score};
}

MoskConfig default_mosk_config() {
  MoskConfig config;
  config.protected_roots = default_protected_roots();
  return config;
}

std::vector<Capability> mosk_capabilities() {
  return {{"graph_and_tokens", "real"},
          {"structural_rules", "real"},
          {"ransomware_decoys", "real"},
          {"protected_write_cache", "real"},
          {"process_suspend", "not_built"},
          {"honey_tokens", "not_built"},
          {"pre_write_interception", "not_built"},
          {"windows_etw_sensor", "not_built"},
          {"macos_endpoint_security_sensor", "not_built"}};
}

std::string_view mosk_action_word(MoskActionKind kind) {
  switch (kind) {
    case MoskActionKind::Allow: return "allow";
    case MoskActionKind::LogOnly: return "log_only";
    case MoskActionKind::Quarantine: return "quarantine";
    case MoskActionKind::BlockAndKill: return "block_and_kill";
  }
  // Reached only by a value outside the enumeration.
  return "allow";
}

// Returns nothing when the switch variable is exactly "1", when the private folder cannot be made,
// or when the write cache cannot be opened. Other troubles, such as a missing profile, an
// unreadable decoy record or no model, leave a runtime that works without that part.
std::optional<MoskRuntime> mosk_runtime_open(const MoskHostServices& host) {
  // 1. The switch.
  if (env_value(kMoskDisableEnv) == std::optional<std::string>("1")) return std::nullopt;
  // 2. The folder.
  const fs::path runtime_dir = host.runtime_dir ? host.runtime_dir() : paths::resident_runtime_folder();
  const fs::path folder = runtime_dir / "mosk";
  // 3, 4. Protected roots, quarantine sink, process control, policy, embedder.
  MoskConfig config = default_mosk_config();
  // If the host gave no path test, the sink refuses every file.
  auto quarantine = std::make_shared<VaultQuarantineSink>(folder / "quarantine", host.is_protected_path);
  std::shared_ptr<ProcessControl> process_control = make_platform_process_control();
  auto policy = std::make_shared<ProtectedProcessPolicy>();
  EmbedderIdentity embedder;
  // 5. The model back-end.
  std::optional<ModelBackendRecord> backend = model_backend_from_environment();
  // 6. The eight paths.
  const MoskPaths paths{.folder = folder,
                        .status = folder / "mosk-status.json",
                        .protected_writes = folder / "protected-writes",
                        .decoys = folder / "decoys.json",
                        .honey = folder / "honey.json",
                        .honey_custody = folder / "honey-custody.jsonl",
                        .actions = folder / "mosk-actions.jsonl",
                        .benign_profile = folder / kBenignProfileFileName};
  // 7, 8. The folder and the cache.
  if (platform::make_private_dir(folder)) return std::nullopt;
  // Opening has an effect on disk: copies left by the previous run are moved aside into a
  // subfolder, or deleted if that fails. It has to come after the folder is made, because the
  // cache lives inside it.
  auto cache = open_write_cache(paths.protected_writes, config.cache_budget);
  if (!cache) return std::nullopt;
  // 9 to 12.
  HoneyTokenPlaceholder honey;
  std::optional<BenignProfile> profile = load_benign_profile(paths.benign_profile, embedder.name);
  TokenSequenceModel model{.vocabulary = build_token_vocabulary(),
                           .backend = std::move(backend),
                           .context = config.model_context,
                           .max_tokens = config.model_max_tokens,
                           .budget = config.model_budget,
                           .model_calls = 0};
  ProcessGraph graph(config.graph_edge_limit);
  DecoySet decoys = load_decoys(paths.decoys);
  // 13.
  std::optional<MoskRuntime> runtime(std::in_place);
  MoskRuntime& rt = *runtime;
  // The config is moved only now, after the cache, the model and the graph have read their limits
  // from it. From here on rt.config must be used, as the detector below does.
  rt.config = std::move(config);
  rt.cache = std::move(*cache);
  rt.paths = paths;
  rt.graph = std::move(graph);
  rt.model = std::move(model);
  rt.decoys = std::move(decoys);
  rt.action_journal = paths.actions;
  rt.process_control = std::move(process_control);
  rt.quarantine = std::move(quarantine);
  rt.protected_processes = policy;
  // Both members share one policy object, so a change made through either is seen by both.
  rt.protected_processes_for_response = policy;
  rt.benign_profile = std::move(profile);
  rt.embedder = std::move(embedder);
  rt.honey = honey;
  rt.entropy_threshold = kEntropyThreshold;
  rt.events = 0;
  rt.detector = RansomDetector(ransom_config_of(rt.config));
  rt.journal = ActionJournal(paths.actions);
  if (rt.model.backend) rt.model_backend = std::make_shared<ModelClient>(*rt.model.backend);
  // 14. Decoys, when asked for; a failure stops the planting only.
  if (env_value(kMoskDecoysEnv) == std::optional<std::string>("1")) (void)plant_decoys(rt);
  return runtime;
}

// The services are read when the runtime is opened, so registering a host while one is open takes
// effect only after a close and a new opening.
void register_mosk_host(MoskHostServices host) {
  Global& g = global();
  std::lock_guard lock(g.host_mu);
  g.host = std::move(host);
}

// Returns a guard that holds mu for as long as it lives. A thread that already has one must not
// call this or close_mosk_runtime, because the mutex is not recursive and the thread would wait
// for itself. The runtime behind the guard can be empty, after a refused opening or when another
// thread closes it just before the lock is taken, so callers have to check.
MoskRuntimeGuard mosk_runtime() {
  Global& g = global();
  if (!g.opened.load(std::memory_order_acquire)) {
    std::lock_guard open(g.open_mu);
    // Checked again under open_mu, as another thread may have finished the opening while this one
    // waited. The mutex already orders the two, so a relaxed load is enough.
    if (!g.opened.load(std::memory_order_relaxed)) {
      std::optional<MoskRuntime> opened = mosk_runtime_open(host_or_default());
      std::lock_guard lock(g.mu);
      g.runtime = std::move(opened);
      // Stored after the runtime is in place; the release pairs with the acquire load above.
      g.opened.store(true, std::memory_order_release);
    }
  }
  return MoskRuntimeGuard(std::unique_lock<std::mutex>(g.mu), &g.runtime);
}

void close_mosk_runtime() {
  Global& g = global();
  std::lock_guard open(g.open_mu);
  // Declared outside the inner block so that the runtime is destroyed after mu is released but
  // still under open_mu: a new opening cannot start on the same folder until the old runtime is
  // gone.
  std::optional<MoskRuntime> closing;
  {
    std::lock_guard lock(g.mu);
    closing = std::move(g.runtime);
    g.runtime.reset();
    g.opened.store(false, std::memory_order_release);
    g_last_status_ms = 0;
  }
}

// Not a cheap call: the health check reads and hashes every decoy file, which is one reason
// refresh_mosk_status limits how often it runs.
MoskStatus mosk_status_of(const MoskRuntime& runtime) {
  return MoskStatus{.engine = std::string(kMoskEngineName),
                    .health = damaged_decoy_count(runtime.decoys) == 0 ? "ok" : "degraded",
                    .events = runtime.events,
                    .graph_nodes = runtime.graph.node_count(),
                    .graph_edges = runtime.graph.edge_count(),
                    .vocabulary_fingerprint = vocabulary_fingerprint(runtime.model.vocabulary),
                    .embedder = runtime.embedder.name,
                    .benign_profile_loaded = runtime.benign_profile.has_value(),
                    .model_present = runtime.model.backend.has_value(),
                    .model_calls = runtime.model.model_calls,
                    .decoys = runtime.decoys.records.size(),
                    .honey_active = runtime.honey.active_count(),
                    .protected_files = protected_file_count(runtime.cache),
                    .protected_bytes = runtime.cache.bytes_held,
                    .kill_admitted = runtime.config.kill_admitted,
                    .last_anomaly = runtime.last_anomaly,
                    .capabilities = mosk_capabilities()};
}

void refresh_mosk_status(MoskRuntime& runtime, std::uint64_t ts_ms, bool acted) {
  // A time at or before the last one gives 0 instead of wrapping round to a huge unsigned gap, so
  // a late event does not force a write. With the last at 5000, an event at 4000 gives 0 and one
  // at 5300 gives 300.
  const std::uint64_t since = ts_ms > g_last_status_ms ? ts_ms - g_last_status_ms : 0;
  if (!acted && since <= kStatusQuietMs) return;
  // The clock moves before the write, whose result is ignored, so a failing disk is not tried
  // again on every event.
  g_last_status_ms = ts_ms;
  (void)write_status_file(runtime.paths.status, json::encode_pretty(mosk_status_of(runtime)));
}

// The caller must hold the runtime lock, as the clock has no lock of its own.
void reset_mosk_status_clock() { g_last_status_ms = 0; }

// An id without a recorded image gives an empty string.
std::string image_of_pid(const MoskRuntime& runtime, std::uint32_t pid) {
  const auto it = runtime.images.find(pid);
  return it == runtime.images.end() ? std::string() : it->second;
}

// Splits the answer at commas, semicolons and Unicode white space, trims and upper-cases each
// piece, and keeps those the vocabulary knows, except special tokens. Order and repeats are
// preserved. For example "(open_file)." is looked up as "OPEN_FILE".
std::vector<std::string> model_answer_words(std::string_view answer, const TokenVocabulary& vocabulary) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::string piece;
  auto flush = [&] {
    // Trims only the two ends: a foreign character inside a word stays and makes the lookup
    // decide. A piece made up of nothing else, such as "--", ends up empty and is dropped.
    std::size_t b = 0, e = piece.size();
    while (b < e && !kept_in_answer_word(piece[b])) ++b;
    while (e > b && !kept_in_answer_word(piece[e - 1])) --e;
    std::string word = piece.substr(b, e - b);
    piece.clear();
    if (word.empty()) return;
    // Upper-casing comes before both lookups, so they see the same spelling; only ASCII letters
    // change.
    for (char& c : word) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (vocabulary.id_of(word) && !is_special_token(word)) out.push_back(std::move(word));
  };
  while (i < answer.size()) {
    const std::size_t start = i;
    char32_t c = 0;
    if (!next_utf8(answer, i, c)) {
      // An ill-formed byte is no separator: it stays in the piece and is
      // trimmed or makes the word unknown.
      piece.append(answer.substr(start, i - start));
      continue;
    }
    if (c == U',' || c == U';' || is_unicode_white_space(c)) {
      flush();
    } else {
      piece.append(answer.substr(start, i - start));
    }
  }
  // The last word has no separator after it and would be lost without this call.
  flush();
  return out;
}

}  // namespace velk::mosk
