#include "scanning/rules_pack/rule_pack_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "scanning/rules/rules.h"
#include "support/env.h"
#include "support/files.h"
#include "support/paths.h"
#include "vantrel/engine/definition_sync.h"
#include "velk/base/bytes.h"
#include "velk/base/json/codec.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"
#include "velk/platform/clock.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/file_security.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/https_client.h"

namespace velk::rule_pack {
// The anti-rollback floor (rules/floor.json): the highest version ever
// installed, kept apart from current.velk so that a damaged, deleted or
// replaced current pack does not lower it.
struct FloorRecord {
  std::uint64_t version = 0;
};
}  // namespace velk::rule_pack

template <>
struct velk::json::RecordShape<velk::rule_pack::FloorRecord> {
  using R = velk::rule_pack::FloorRecord;
  static constexpr std::string_view name = "FloorRecord";
  static constexpr auto fields = std::tuple{field("version", &R::version)};
};

namespace velk {

namespace fs = std::filesystem;
using rule_pack::FloorRecord;
using rule_pack::RulePackError;

namespace {

constexpr std::chrono::seconds kDownloadTimeout{120};
// The rejected folder keeps this many of its newest entries.
constexpr std::size_t kRejectedKept = 8;
// The floor record is a few bytes; anything longer is not one.
constexpr std::uint64_t kFloorRecordMaxBytes = 4096;

void say(const std::string& line) {
  const std::string l = "velk rules: " + line + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}

// What installations go into: the rules slot's live cell.
struct Registration {
  std::shared_ptr<LiveRuleCell> cell;
  std::uint64_t installed_version = 0;
  std::atomic<std::uint64_t> generation{0};
  std::mutex load_lock;
};

struct HotSwapTarget {
  std::mutex mutex;
  std::unique_ptr<Registration> registration;
  // Versions of packs refused in this process: an offer of one of them is
  // not downloaded again.
  std::set<std::uint64_t> refused_versions;
};

HotSwapTarget& target() {
  static HotSwapTarget t;
  return t;
}

struct StoreFolders {
  fs::path rules, incoming, rejected, current, floor;
};

StoreFolders store_folders(const fs::path& state) {
  StoreFolders f;
  f.rules = state / "rules";
  f.incoming = f.rules / "incoming";
  f.rejected = f.rules / "rejected";
  f.current = f.rules / "current.velk";
  f.floor = f.rules / "floor.json";
  return f;
}

void make_owner_only(const fs::path& file) {
  platform::FileSecurity& sec = platform::file_security();
  if (sec.form() == platform::AccessForm::ModeBits) (void)sec.set_mode(file, 0600);
}

// The whole file, at most one byte past the pack limit. A link at `path` is
// not followed and nothing waits: what is not a regular file is refused
// unread.
std::variant<std::vector<std::uint8_t>, RulePackError> read_pack_file(const fs::path& path) {
  platform::OpenedFile f = platform::open_for_read_nofollow(path);
  if (f.error == std::errc::too_many_symbolic_link_levels) return RulePackError::io(std::string(kNotARegularFile));
  if (!f.ok()) return RulePackError::io(f.error.message());
  platform::FileInfo info;
  if (auto ec = platform::stat_fd(f.fd.get(), info)) return RulePackError::io(ec.message());
  if (!info.regular) {
    if (platform::kind(path, platform::Links::NotFollowed) == platform::EntryKind::Folder)
      return RulePackError::io(std::make_error_code(std::errc::is_a_directory).message());
    return RulePackError::io(std::string(kNotARegularFile));
  }
  if (info.size > rule_pack::kMaxPackBytes) return RulePackError::too_large();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() > rule_pack::kMaxPackBytes) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, rule_pack::kMaxPackBytes + 1));
    }
    std::error_code ec;
    const auto n = platform::read_some(f.fd.get(), std::span<std::uint8_t>(bytes.data() + got, bytes.size() - got), ec);
    if (n < 0) return RulePackError::io(ec.message());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// The recorded floor; 0 when there is none. A record that cannot be read is
// set aside (the current pack, when it verifies, still sets the floor).
std::uint64_t read_floor(const StoreFolders& f) {
  if (platform::EntryKind kind = platform::EntryKind::Missing;
      !platform::kind(f.floor, platform::Links::NotFollowed, kind) && kind == platform::EntryKind::Missing) {
    return 0;
  }
  Result<std::string> text = read_regular_file_bounded(f.floor, kFloorRecordMaxBytes);
  Result<FloorRecord> record = text ? json::decode_text<FloorRecord>(*text) : Result<FloorRecord>(err(text.error()));
  if (record) return record->version;
  say("floor record set aside: " + record.error());
  (void)set_aside_unusable(f.floor);
  return 0;
}

// Raises the recorded floor to `version` (written atomically, owner-only).
Status write_floor(const StoreFolders& f, std::uint64_t version) {
  return atomic_write_private(f.floor, json::encode(FloorRecord{.version = version}));
}

// The version a pack file offers, when it carries the magic and a version.
std::optional<std::uint64_t> offered_version(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 16 || std::string_view(reinterpret_cast<const char*>(bytes.data()), 8) != "VELKRUL1")
    return std::nullopt;
  return bin::Reader(bytes).u64(8);
}

// Verifies the pack at `path` and makes it the live rule set. `offered` is
// set to the version it carries, when it carries one. A pending pack must be
// newer than the installed version; the current pack (`is_current`) may
// equal it, since it is the one that was installed.
std::optional<RulePackError> verify_and_install(const fs::path& path, Registration& reg, bool is_current,
                                                std::optional<std::uint64_t>& offered) {
  auto read = read_pack_file(path);
  if (auto* e = std::get_if<RulePackError>(&read)) return *e;
  const std::vector<std::uint8_t>& bytes = std::get<std::vector<std::uint8_t>>(read);
  offered = offered_version(bytes);
  std::lock_guard load(reg.load_lock);
  auto decoded = rule_pack::read_rule_pack(bytes, rule_pack_keys());
  if (auto* e = std::get_if<RulePackError>(&decoded)) return *e;
  const rule_pack::DecodedPack& pack = std::get<rule_pack::DecodedPack>(decoded);
  if (pack.version < reg.installed_version || (!is_current && pack.version == reg.installed_version))
    return RulePackError::rollback(pack.version, reg.installed_version);
  std::vector<NamespacedSource> sources;
  sources.reserve(pack.entries.size());
  for (const rule_pack::PackEntry& e : pack.entries) sources.push_back({e.name, e.data});
  auto compiled = compile_namespaced_sources(sources);
  if (!compiled.ok()) return RulePackError::compile(compiled.error());
  reg.cell->set.store(std::move(compiled.value()));
  reg.cell->pack_version.store(pack.version);
  reg.installed_version = pack.version;
  reg.generation.fetch_add(1);
  if (!is_current) say("hot-swapped to v" + std::to_string(pack.version));
  return std::nullopt;
}

// Keeps the newest entries of the rejected folder (by modification time;
// a refused pack's time is set when it is moved there).
void prune_rejected(const fs::path& rejected) {
  struct Item {
    fs::file_time_type when;
    fs::path path;
  };
  std::vector<Item> items;
  // The folder's own entries; a link is the oldest (its target is never
  // looked at), and so is an entry whose time cannot be read.
  const platform::WalkOptions listing = platform::one_folder(platform::Links::Followed, platform::Links::NotFollowed);
  (void)platform::FolderWalk(rejected, listing).run([&](const platform::WalkEntry& e) {
    fs::file_time_type when = fs::file_time_type::min();
    if (e.kind != platform::EntryKind::Link && platform::last_write_time(e.path, when)) when = fs::file_time_type::min();
    items.push_back({when, e.path});
    return platform::WalkStep::Continue;
  });
  if (items.size() <= kRejectedKept) return;
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.when != b.when) return a.when > b.when;
    return a.path > b.path;
  });
  for (std::size_t i = kRejectedKept; i < items.size(); ++i) (void)platform::remove_all(items[i].path);
}

// Moves a refused pack into the rejected folder as `name` + "." + ending.
void move_to_rejected(const fs::path& from, const StoreFolders& f, const std::string& name, const RulePackError& e) {
  const char* ending = e.kind == RulePackError::Kind::RollbackRejected ? ".stale" : ".bad";
  const fs::path to = f.rejected / utf8_path(name + ending);
  if (platform::rename_replacing(from, to)) return;
  if (platform::kind(to, platform::Links::NotFollowed) == platform::EntryKind::Regular) {
    (void)platform::set_last_write_time(to, fs::file_time_type::clock::now());
    make_owner_only(to);
  }
  prune_rejected(f.rejected);
}

// Registers the rules slot's live cell once it is compiled, with the
// recorded floor as its installed version, and installs the current pack
// into it first unless it is older than the floor. A current pack above the
// recorded floor (a store from before the record) raises the record.
void register_target(HotSwapTarget& t, const StoreFolders& f) {
  if (t.registration) return;
  auto cell = rules_slot_cell();
  if (!cell.ok()) return;
  auto reg = std::make_unique<Registration>();
  reg->cell = std::move(cell.value());
  const std::uint64_t recorded = read_floor(f);
  reg->installed_version = recorded;
  if (platform::EntryKind kind = platform::EntryKind::Missing;
      !platform::kind(f.current, platform::Links::NotFollowed, kind) && kind != platform::EntryKind::Missing) {
    std::optional<std::uint64_t> offered;
    if (auto e = verify_and_install(f.current, *reg, true, offered)) {
      say("rejected current.velk: " + e->text());
      (void)platform::make_private_dir(f.rejected);
      const char* ending = e->kind == RulePackError::Kind::RollbackRejected ? ".stale" : ".bad";
      const fs::path to = f.rejected / utf8_path(std::string("current.velk") + ending);
      if (!platform::rename_replacing(f.current, to)) {
        if (platform::kind(to, platform::Links::NotFollowed) == platform::EntryKind::Regular)
          (void)platform::set_last_write_time(to, fs::file_time_type::clock::now());
        prune_rejected(f.rejected);
      }
    }
  }
  if (reg->installed_version > recorded) {
    if (Status written = write_floor(f, reg->installed_version); !written)
      say("floor not recorded: " + written.error());
  }
  t.registration = std::move(reg);
}

// Gives the store's folders that are this user's own real folders no access
// for others (an older build made them with the umask's bits).
void tighten_store_folder(const fs::path& dir) {
  platform::FileSecurity& sec = platform::file_security();
  if (sec.form() != platform::AccessForm::ModeBits) return;
  if (!platform::private_folder_problem(dir).empty()) return;
  platform::FileInfo info;
  if (platform::stat_path(dir, info) || (info.mode & 077) == 0) return;
  (void)sec.set_mode(dir, 0700);
}

bool url_usable(std::string_view url) {
  if (url.empty() || url.find(' ') != std::string_view::npos || url.find('\n') != std::string_view::npos) return false;
  if (url.substr(0, 8) != "https://") return false;
  return engine::definition_address_ok(url);
}

// The body as incoming/download-<seconds>.velk, through .download.partial.
std::error_code place_download(const StoreFolders& f, const std::string& body) {
  const fs::path partial = f.incoming / ".download.partial";
  (void)platform::remove_file(partial);
  platform::OpenedFile out = platform::create_exclusive(partial, 0600);
  if (!out.ok()) return out.error;
  std::error_code ec = platform::write_all(out.fd.get(), body);
  if (!ec) ec = out.fd.close();
  if (!ec) {
    platform::OpenedFile again = platform::open_for_read_nofollow(partial);
    ec = again.ok() ? platform::sync_file(again.fd.get()) : again.error;
  }
  if (!ec) {
    const auto since = platform::clock().wall_now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    const std::string name = "download-" + std::to_string(secs > 0 ? secs : 0) + ".velk";
    ec = platform::replace_file(partial, f.incoming / utf8_path(name));
  }
  if (ec) (void)platform::remove_file(partial);
  return ec;
}

void download(HotSwapTarget& t, const StoreFolders& f) {
  const std::optional<std::string> raw = env_text("VELK_UPDATE_URL");
  if (!raw) return;
  const std::string url(trim_unicode_white_space(*raw));
  if (!url_usable(url)) {
    say("VELK_UPDATE_URL refused by the definition host check");
    return;
  }
  std::uint64_t installed = 0;
  {
    std::lock_guard lock(t.mutex);
    if (t.registration) installed = t.registration->installed_version;
  }
  platform::HttpsGet request;
  request.url = url;
  request.timeout = kDownloadTimeout;
  request.body_limit = rule_pack::kMaxPackBytes;
  auto answer = platform::https_client().get(request);
  if (!answer.ok()) return say("override download failed: " + answer.error());
  const std::string& body = answer->body;
  if (answer->over_limit || body.size() > rule_pack::kMaxPackBytes)
    return say("override download failed: pack exceeds size limit");
  const auto* data = reinterpret_cast<const std::uint8_t*>(body.data());
  const std::optional<std::uint64_t> offered = offered_version({data, body.size()});
  if (!offered) return say("override download failed: not a VELK rule pack");
  if (*offered <= installed) return;
  {
    std::lock_guard lock(t.mutex);
    if (t.refused_versions.count(*offered) != 0) return;
  }
  if (auto ec = place_download(f, body)) say("override download failed: " + ec.message());
}

}  // namespace

void load_rule_pack() {
  HotSwapTarget& t = target();
  const StoreFolders f = store_folders(paths::rule_pack_state_folder());
  (void)platform::make_private_dir(f.incoming);
  {
    std::lock_guard lock(t.mutex);
    register_target(t, f);
  }
  download(t, f);
  for (const fs::path& dir : {f.rules, f.incoming, f.rejected})
    if (auto ec = platform::make_private_dir(dir)) {
      say("cannot create " + dir.string() + ": " + ec.message());
    } else {
      tighten_store_folder(dir);
    }

  std::vector<fs::path> candidates;
  {
    const platform::WalkOptions listing = platform::one_folder(platform::Links::Followed, platform::Links::NotFollowed);
    const platform::WalkResult listed = platform::FolderWalk(f.incoming, listing).run([&](const platform::WalkEntry& e) {
      if (e.path.extension() == ".velk") candidates.push_back(e.path);
      return platform::WalkStep::Continue;
    });
    if (listed.error) return;
  }
  std::sort(candidates.begin(), candidates.end());

  std::lock_guard lock(t.mutex);
  if (!t.registration) return;
  Registration& reg = *t.registration;
  for (const fs::path& candidate : candidates) {
    const std::string name = candidate.has_filename() ? utf8_lossy(candidate.filename().string()) : std::string();
    std::optional<std::uint64_t> offered;
    if (auto e = verify_and_install(candidate, reg, false, offered)) {
      say("rejected " + name + ": " + e->text());
      if (offered) t.refused_versions.insert(*offered);
      move_to_rejected(candidate, f, name, *e);
      continue;
    }
    if (Status floor = write_floor(f, reg.installed_version); !floor) {
      say("applied " + name + " but could not persist: " + floor.error());
      continue;
    }
    if (auto ec = platform::replace_file(candidate, f.current)) {
      say("applied " + name + " but could not persist: " + ec.message());
      continue;
    }
    make_owner_only(f.current);
  }
}

namespace rule_pack::testing {

void reset_hot_swap_target() {
  HotSwapTarget& t = target();
  std::lock_guard lock(t.mutex);
  t.registration.reset();
  t.refused_versions.clear();
}

std::uint64_t installed_version() {
  HotSwapTarget& t = target();
  std::lock_guard lock(t.mutex);
  return t.registration ? t.registration->installed_version : 0;
}

std::uint64_t generation() {
  HotSwapTarget& t = target();
  std::lock_guard lock(t.mutex);
  return t.registration ? t.registration->generation.load() : 0;
}

}  // namespace rule_pack::testing

}  // namespace velk
