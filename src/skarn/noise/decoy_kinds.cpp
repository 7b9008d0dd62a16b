/*
 * Plants decoys of three sorts, a cache-like file, a registry value and a listening loopback port,
 * and reports the remaining kinds as unsupported. make_decoy_kinds builds the objects; plant
 * creates the artefact and returns a PlantedDecoy with its locator and the normalised keys it can
 * be recognised by. Files and registry values outlive the call with nothing held here, while each
 * loopback port keeps a thread that feeds the shared EndpointHitQueue until cleanup or destruction
 * joins it. The free functions below build and check the names, registry paths and reg.exe
 * answers.
 */
#include "skarn/noise/decoy_kinds.h"

#include <atomic>
#include <chrono>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <velk/platform/file_ops.h>
#include <velk/platform/loopback_listener.h>
#include <velk/platform/thread_name.h>

#include "shell/process_runner/program_runner.h"
#include "skarn/enigma/controller_files.h"
#include "support/clock.h"
#include "support/hash.h"
#include "support/random.h"
#include "velk/base/bytes.h"
#include "velk/base/hex.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::skarn::noise {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kRegExeTimeoutSecs = 30;
// Bounds both how late a waiting connection is noticed and how long a stop request can sit unseen
// during an idle pass.
constexpr auto kIdlePoll = std::chrono::milliseconds(40);
// Keeps a listener that fails again and again from spinning its thread.
constexpr auto kErrorPause = std::chrono::milliseconds(200);

std::string system_text(const std::error_code& ec) { return ec.message(); }

// ---- file decoys -----------------------------------------------------------

class FileDecoyKind final : public DecoyKind {
 public:
  // One class serves two kinds: the flag turns it into the shared memory kind, which reports a
  // note and refuses to plant.
  explicit FileDecoyKind(bool shared_memory) : shared_memory_(shared_memory) {}

  NoiseKindTag kind() const override { return shared_memory_ ? NoiseKindTag::SharedMemory : NoiseKindTag::TempFile; }
  std::optional<std::string_view> unsupported_note() const override {
    if (shared_memory_) return kSharedMemoryNote;
    return std::nullopt;
  }
  Result<PlantedDecoy> plant(const PlantContext& context) override {
    if (shared_memory_) return err(std::string(kNoSharedMemory));
    return plant_file(context);
  }
  // No handle or memory is kept after plant, so there is nothing to release here and the file is
  // left to the generic removal.
  bool cleanup(std::string_view, const NoiseKind&) override { return true; }

 private:
  // All random draws come before the file is created, so a failing random source can leave the
  // folder behind but no half-made decoy.
  static Result<PlantedDecoy> plant_file(const PlantContext& context) {
    if (context.base_dirs.empty()) return err(std::string(kNoTempDirectory));
    Result<std::uint64_t> base_pick = random_below(context.base_dirs.size());
    if (!base_pick) return err(std::move(base_pick).error());
    const fs::path folder = context.base_dirs[*base_pick] / utf8_path(kCacheFolderName);

    // One level only, owner-only from the moment it exists; one that is
    // already there is judged by the private test below.
    if (std::error_code ec = platform::create_private_dir_exclusive(folder); ec && ec != std::errc::file_exists) {
      return err(system_text(ec));
    }
    if (!is_private_path(folder, true)) return err(std::string(kCacheFolderNotPrivate));

    const std::array<std::string, 5> names = noise_file_names(context.id);
    Result<std::uint64_t> name_pick = random_below(names.size());
    if (!name_pick) return err(std::move(name_pick).error());
    const std::string& name = names[*name_pick];

    Result<std::uint64_t> extra = random_below(16);
    if (!extra) return err(std::move(extra).error());
    // Between 8 and 23 filler lines of 64 hex digits and a newline. With the 17-byte header and a
    // 64-digit canary line the file is 602 to 1577 bytes long.
    const std::uint64_t lines = 8 + *extra;
    std::string content;
    content.reserve(kCacheHeader.size() + context.canary.size() + 1 + lines * 65);
    content.append(kCacheHeader).append(context.canary).push_back('\n');
    for (std::uint64_t i = 0; i < lines; ++i) {
      Result<std::string> line = velk::random_hex(32);
      if (!line) return err(std::move(line).error());
      content.append(*line).push_back('\n');
    }

    // The file is made inside the folder as opened, never through a link.
    platform::OpenedDir dir = platform::open_dir_nofollow(folder);
    if (!dir.ok()) return err(system_text(dir.error));
    platform::OpenedFile file = platform::create_exclusive_at(dir.dir, utf8_path(name), 0600);
    if (!file.ok()) return err(system_text(file.error));
    if (std::error_code ec = platform::write_all(file.fd.get(), content)) {
      // Closed before the removal because Windows can refuse to delete a file that is still open.
      // The partial file has to go here, since a failed plant returns no locator by which it could
      // be found later.
      file.fd.reset();
      (void)platform::remove_at(dir.dir, utf8_path(name));
      return err(system_text(ec));
    }
    file.fd.reset();

    const fs::path path = folder / utf8_path(name);
    PlantedDecoy out;
    out.locator = path_utf8(path);
    out.keys.push_back(normalize_slashes(out.locator));
    // A path reached through a link has two spellings, for instance /tmp/x and /private/tmp/x.
    // Both become keys when they differ after normalising; if resolving fails, the first key
    // stands alone.
    fs::path resolved;
    if (!platform::canonical_path(path, resolved)) {
      std::string second = normalize_slashes(path_utf8(resolved));
      if (second != out.keys.front()) out.keys.push_back(std::move(second));
    }
    // Hashed from the content in memory, not read back, so a later change to the file shows as a
    // different digest.
    out.sha256 = sha256_hex(content);
    out.kind = TempFileDecoy{std::string(context.canary)};
    out.bytes = content.size();
    return out;
  }

  bool shared_memory_;
};

// ---- registry decoys -------------------------------------------------------

class RegistryDecoyKind final : public DecoyKind {
 public:
  NoiseKindTag kind() const override { return NoiseKindTag::RegistryKey; }
  std::optional<std::string_view> unsupported_note() const override { return std::nullopt; }
  Result<PlantedDecoy> plant(const PlantContext& context) override {
    std::string key = std::string(kRegistryParent) + "\\" + std::string(context.id);
    // Checked before reg.exe runs, so an id with a backslash or another non-hex character never
    // becomes part of a registry write.
    if (!is_registry_decoy_path(key)) return err(std::string(kRefusedRegistryPath));
    // The /f switch makes reg.exe overwrite an existing value without asking; a prompt would have
    // nobody to answer it.
    if (!reg_exe({"add", key, "/v", "InstallId", "/t", "REG_SZ", "/d", std::string(context.canary), "/f"})) {
      return err(std::string(kRegistryWriteFailed));
    }
    PlantedDecoy out;
    // Only the tail of the path is kept, so the key does not depend on how the hive is spelled. Id
    // 0123456789ab gives "/localsynccache/0123456789ab".
    out.keys.push_back(normalize_slashes("\\LocalSyncCache\\" + std::string(context.id)));
    out.locator = std::move(key);
    out.kind = RegistryKeyDecoy{};
    return out;
  }
  bool cleanup(std::string_view, const NoiseKind&) override { return true; }
};

// ---- loopback decoys -------------------------------------------------------

void run_noise_endpoint(std::string id, std::shared_ptr<std::atomic<bool>> stop,
                        std::unique_ptr<platform::LoopbackListener> listener,
                        std::shared_ptr<EndpointHitQueue> hits) {
  platform::name_this_thread("velk-noise-ep");
  // The flag is read once per pass, so a stop takes effect after the current accept and at most
  // one pause.
  while (!stop->load(std::memory_order_acquire)) {
    platform::AcceptOutcome got = listener->accept_one();
    if (got.kind == platform::AcceptOutcome::Kind::NothingWaiting) {
      std::this_thread::sleep_for(kIdlePoll);
      continue;
    }
    // Neither a failed accept nor a peer of another address family is recorded as a hit.
    if (got.kind == platform::AcceptOutcome::Kind::Failed || got.family == platform::PeerFamily::Other) {
      std::this_thread::sleep_for(kErrorPause);
      continue;
    }
    hits->push(EndpointHit{id, unix_now_ms(), 0, got.peer_port});
  }
  listener->close();
}

class EndpointDecoyKind final : public DecoyKind {
 public:
  // Each thread must be joined before the map goes, because destroying a joinable std::thread
  // terminates the process.
  ~EndpointDecoyKind() override {
    for (auto& [id, listener] : listeners_) stop(listener);
  }

  NoiseKindTag kind() const override { return NoiseKindTag::LocalEndpoint; }
  std::optional<std::string_view> unsupported_note() const override { return std::nullopt; }

  Result<PlantedDecoy> plant(const PlantContext& context) override {
    Result<std::unique_ptr<platform::LoopbackListener>> opened = platform::loopback_listeners().open();
    if (!opened) return err(std::move(opened).error());
    std::unique_ptr<platform::LoopbackListener> listener = std::move(*opened);
    const std::uint16_t port = listener->port();
    // Port 1023 is refused and 1024 is accepted. The listener is closed at once because no thread
    // owns it yet.
    if (port <= 1023) {
      listener->close();
      return err(std::string(kNoHighPort));
    }
    Running running;
    // The flag lives on the heap and is shared, so the Running entry can be moved into the map
    // while the thread already reads it.
    running.stop = std::make_shared<std::atomic<bool>>(false);
    try {
      // The id is copied because the context holds only a view of it, and the queue is shared so
      // that it lives as long as the thread.
      running.thread = std::thread(run_noise_endpoint, std::string(context.id), running.stop, std::move(listener),
                                   context.endpoint_hits);
    } catch (const std::system_error& e) {
      // The listener went with the failed start and is closed with it.
      return err(system_text(e.code()));
    }
    // A decoy id drawn twice replaces nothing: the older listener is stopped first.
    if (auto it = listeners_.find(std::string(context.id)); it != listeners_.end()) {
      // Without this, emplace would keep the old entry and drop the new one, whose running thread
      // would then terminate the process when destroyed.
      stop(it->second);
      listeners_.erase(it);
    }
    listeners_.emplace(std::string(context.id), std::move(running));

    PlantedDecoy out;
    out.locator = "127.0.0.1:" + std::to_string(port);
    out.keys.push_back(std::to_string(port));
    out.kind = LocalEndpointDecoy{port};
    return out;
  }

  bool cleanup(std::string_view id, const NoiseKind&) override {
    // An unknown id counts as released, so a repeated cleanup also returns true.
    auto it = listeners_.find(std::string(id));
    if (it == listeners_.end()) return true;
    Running running = std::move(it->second);
    listeners_.erase(it);
    stop(running);
    return true;
  }

 private:
  struct Running {
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
  };
  // Returns only after the thread has closed its listener, so no further hit for this decoy can
  // reach the queue afterwards.
  static void stop(Running& running) {
    running.stop->store(true, std::memory_order_release);
    if (running.thread.joinable()) running.thread.join();
  }

  // Running listeners by decoy id. The map has no lock of its own and the listener threads never
  // touch it, so calls to plant and cleanup must not overlap.
  std::map<std::string, Running> listeners_;
};

// ---- kinds this build does not plant -----------------------------------------

class UnsupportedDecoyKind final : public DecoyKind {
 public:
  UnsupportedDecoyKind(std::string_view note, NoiseKindTag kind) : note_(note), kind_(kind) {}
  NoiseKindTag kind() const override { return kind_; }
  std::optional<std::string_view> unsupported_note() const override { return note_; }
  Result<PlantedDecoy> plant(const PlantContext&) override { return err(std::string(note_)); }
  bool cleanup(std::string_view, const NoiseKind&) override { return true; }

 private:
  // A view, not a copy: the text passed in must outlive the object, as the string constants used
  // by make_decoy_kinds do.
  std::string_view note_;
  NoiseKindTag kind_;
};

}  // namespace

void EndpointHitQueue::push(EndpointHit hit) {
  std::lock_guard lock(mu_);
  // Dropping the oldest before adding keeps the queue at 128 even while several listener threads
  // push.
  if (hits_.size() >= kEndpointHitsKept) hits_.pop_front();
  hits_.push_back(std::move(hit));
}

std::vector<EndpointHit> EndpointHitQueue::drain() {
  std::lock_guard lock(mu_);
  // Moving out and clearing happen under one lock, so a hit pushed meanwhile lands in the next
  // drain and none is returned twice.
  std::vector<EndpointHit> out(std::make_move_iterator(hits_.begin()), std::make_move_iterator(hits_.end()));
  hits_.clear();
  return out;
}

std::size_t EndpointHitQueue::size() const {
  std::lock_guard lock(mu_);
  return hits_.size();
}

// The order fixes the indexes that plant_decoys rotates through, so reordering changes the
// planting sequence.
std::vector<std::unique_ptr<DecoyKind>> make_decoy_kinds() {
  std::vector<std::unique_ptr<DecoyKind>> kinds;
  kinds.push_back(std::make_unique<FileDecoyKind>(false));
  kinds.push_back(std::make_unique<FileDecoyKind>(true));
  kinds.push_back(std::make_unique<RegistryDecoyKind>());
  kinds.push_back(std::make_unique<EndpointDecoyKind>());
  kinds.push_back(std::make_unique<UnsupportedDecoyKind>(kFakeRouteNote, NoiseKindTag::FakeRoute));
  kinds.push_back(std::make_unique<UnsupportedDecoyKind>(kEnvVarNote, NoiseKindTag::EnvVar));
  return kinds;
}

NoiseKindStatus kind_status(const DecoyKind& kind, std::uint64_t active) {
  const std::optional<std::string_view> note = kind.unsupported_note();
  return NoiseKindStatus{std::string(kind_word(kind.kind())), active, note ? "stub" : "real",
                         note ? std::string(*note) : std::string()};
}

// "C:\Temp\A\" becomes "c:/temp/a", while a lone "\" stays "/".
std::string normalize_slashes(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return to_lower_full(s);
}

std::array<std::string, 5> noise_file_names(std::string_view id) {
  const std::string full(id);
  // Ids that share their first six digits also share this one name: 0123456789ab gives
  // "~wrl012345.tmp".
  const std::string six(id.substr(0, std::min<std::size_t>(6, id.size())));
  return {"cache_" + full + ".dat", "tmp" + full + ".log", "~wrl" + six + ".tmp", "sessionstore-" + full + ".bak",
          "authcache_" + full + ".tmp"};
}

// Since the rest must be hex digits, it cannot hold another backslash: what passes is a direct
// child of the parent, never the parent itself or something deeper. The prefix is compared with
// case and in the short hive spelling only.
bool is_registry_decoy_path(std::string_view key) {
  const std::string prefix = std::string(kRegistryParent) + "\\";
  if (!key.starts_with(prefix)) return false;
  const std::string_view rest = key.substr(prefix.size());
  if (rest.empty() || rest.size() > 32) return false;
  for (char c : rest) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!is_ascii_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

std::optional<std::string> reg_exe(const std::vector<std::string>& args) {
  // A run that could not be made, one that did not succeed and a nonzero exit code all end as
  // nothing, so callers cannot tell them apart.
  Result<ProgramOutput> run = run_allowlisted_program(system32_dir("reg.exe"), args, kRegExeTimeoutSecs);
  if (!run || !run->success || run->code != 0) return std::nullopt;
  return std::move(run->stdout_text);
}

bool registry_output_proves_ownership(std::string_view output, std::string_view canary) {
  // An empty canary is found in any text and would prove ownership of everything.
  if (canary.empty()) return false;
  // reg.exe prints the value's name and type around the data, so longer output is searched; output
  // no longer than the canary must equal it.
  if (output.size() > canary.size()) return output.find(canary) != std::string_view::npos;
  return output == canary;
}

bool registry_parent_has_subkeys(std::string_view query_output) {
  const std::string short_form = std::string(kRegistryParent) + "\\";
  const std::string long_form = std::string(kRegistryParentLong) + "\\";
  for (std::string_view line : split(query_output, '\n')) {
    // Trimming also takes off the carriage return that Windows line ends leave after the split.
    line = trim_ascii(line);
    // The trailing backslash in both forms keeps the parent's own line in the listing from
    // counting as a subkey.
    if (starts_with_ignore_ascii_case(line, short_form) || starts_with_ignore_ascii_case(line, long_form)) return true;
  }
  return false;
}

std::string_view kind_word(NoiseKindTag tag) {
  switch (tag) {
    case NoiseKindTag::RegistryKey: return "registry_key";
    case NoiseKindTag::TempFile: return "temp_file";
    case NoiseKindTag::FakeRoute: return "fake_route";
    case NoiseKindTag::SharedMemory: return "shared_memory";
    case NoiseKindTag::EnvVar: return "env_var";
    case NoiseKindTag::LocalEndpoint: return "local_endpoint";
  }
  // Reached only by a value that matches none of the cases above.
  return "fake_route";
}

std::uint64_t NoiseTtl::millis() const {
  // 1 s and 500,000,000 ns give 1500; a part below one millisecond is dropped, and huge values
  // stay at the maximum instead of wrapping.
  return bin::sat_add(bin::sat_mul(secs, 1000), nanos / 1'000'000);
}

}  // namespace velk::skarn::noise
