#include "vantrel/engine/vault.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include <velk/platform/data_protection.h>
#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>
#include <velk/platform/process_identity.h>

#include "support/aead_stream.h"
#include "support/anchored_file.h"
#include "support/clock.h"
#include "support/fault_point.h"
#include "support/files.h"
#include "support/hash.h"
#include "support/lock_file.h"
#include "support/side_by_side.h"
#include "velk/base/hex.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/base/paths.h"

namespace velk::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "VELKVAU1";
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = crypto_aead_chacha20poly1305_ietf_ABYTES;
constexpr std::size_t kHeaderBytes = 8 + kNonceBytes;
constexpr std::size_t kKeyBytes = crypto_aead_chacha20poly1305_ietf_KEYBYTES;
static_assert(kTagBytes == 16 && kKeyBytes == 32 && kNonceBytes == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);

constexpr std::uint64_t kPurgeSpan = 8388608;
constexpr std::size_t kPurgeChunk = 8192;
// The ledger is our own file; one larger than this is kept aside as unreadable.
constexpr std::uint64_t kLedgerReadLimit = 256ull << 20;
// A protected key blob is a few dozen bytes.
constexpr std::uint64_t kKeyFileLimit = 64 * 1024;
constexpr int kIdAttempts = 64;
constexpr int kFreeNameAttempts = 100000;
// A batch of stalls holds its sources open until they are removed: at most
// this many at a time.
constexpr std::size_t kBatchFiles = 128;
// Files of a batch sealed at the same time.
constexpr std::size_t kSealThreads = 4;

// Files are sealed, opened and copied in pieces of this size, whatever their size.
constexpr std::size_t kChunkBytes = 1u << 20;
// A temporary of our own that has not changed for this long was left by a
// process that ended during its write.
constexpr std::chrono::seconds kStaleTemporary{60};

constexpr char kKeyFileName[] = ".host.key";
constexpr char kKeyMissing[] = "vault key missing; stored objects cannot be decrypted";
constexpr char kLedgerBusy[] = "vault ledger busy";
constexpr char kOutsideVault[] = "stall file outside the vault";

EngineError io_error(std::error_code ec) { return EngineError::io(ec); }
EngineError message(std::string text) { return EngineError::message(std::move(text)); }

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += utf8_path(suffix);
  return out;
}

void wipe(std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

// The vault key, wiped when it ends.
class VaultKey {
 public:
  VaultKey() = default;
  ~VaultKey() { wipe(); }
  VaultKey(VaultKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  VaultKey& operator=(VaultKey&& other) noexcept {
    bytes_ = other.bytes_;
    other.wipe();
    return *this;
  }
  VaultKey(const VaultKey&) = delete;
  VaultKey& operator=(const VaultKey&) = delete;

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  void wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }

 private:
  std::array<unsigned char, kKeyBytes> bytes_{};
};

// ---------------------------------------------------------------- file helpers

EngineResult<std::vector<std::uint8_t>> read_all(const fs::path& path, std::uint64_t limit = UINT64_MAX) {
  platform::OpenedFile opened = platform::open_for_read(path, platform::ReadWait::NoWait);
  if (!opened.ok()) return Err{io_error(opened.error)};
  const platform::UniqueFd fd = std::move(opened.fd);
  platform::FileInfo info;
  if (auto ec = platform::stat_fd(fd.get(), info)) return Err{io_error(ec)};
  std::vector<std::uint8_t> out;
  if (info.regular && info.size <= limit) out.reserve(static_cast<std::size_t>(info.size));
  std::array<std::uint8_t, 1 << 16> buf{};
  for (;;) {
    std::error_code ec;
    const auto n = platform::read_some(fd.get(), buf, ec);
    if (n < 0) return Err{io_error(ec)};
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) return Err{io_error(std::make_error_code(std::errc::file_too_large))};
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

std::span<const std::uint8_t, kKeyBytes> key_span(const VaultKey& key) {
  return std::span<const std::uint8_t, kKeyBytes>(key.data(), kKeyBytes);
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  if (!random_bytes(b)) {
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t v = (static_cast<std::uint64_t>(platform::process_identity().pid()) << 32) ^ counter.fetch_add(1);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * (i % 8)));
  }
  return velk::to_hex(b);
}

// A file being written under a temporary name in `dir`: removed when it is
// given up (the object ends before kept()).
class Temporary {
 public:
  Temporary(const platform::DirHandle& dir, fs::path name, platform::UniqueFd fd)
      : dir_(&dir), name_(std::move(name)), fd_(std::move(fd)) {}
  ~Temporary() {
    fd_.reset();
    if (!kept_) (void)platform::remove_at(*dir_, name_);
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  int fd() const { return fd_.get(); }
  const fs::path& name() const { return name_; }
  // fsync and close: the content is durable before the name is given.
  std::error_code finish() {
    if (auto ec = platform::sync_file(fd_.get())) return ec;
    return fd_.close();
  }
  void kept() { kept_ = true; }

 private:
  const platform::DirHandle* dir_;
  fs::path name_;
  platform::UniqueFd fd_;
  bool kept_ = false;
};

// Creates `stem` + ".tmp" in `dir` exclusively, or `stem` + "." + random hex
// + ".tmp" while that is taken (by a temporary a killed process left, say).
EngineResult<platform::OpenedFile> create_temporary(const platform::DirHandle& dir, const std::string& stem,
                                                     fs::path& name, unsigned mode) {
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    name = utf8_path(attempt == 0 ? stem + ".tmp" : stem + "." + random_hex(4) + ".tmp");
    platform::OpenedFile f = platform::create_exclusive_at(dir, name, mode);
    if (f.ok()) return f;
    if (f.error != std::errc::file_exists) return Err{io_error(f.error)};
  }
  return Err{message("no free temporary name beside " + (dir.path() / utf8_path(stem)).string())};
}

fs::path resolve_source(const fs::path& given) {
  fs::path resolved;
  return platform::canonical(given, resolved) ? given : resolved;
}

// ---------------------------------------------------------------- host key

enum class KeyCreation { Never, WhenVaultEmpty };

// True when the vault folder holds any "*.vault" object (or cannot be listed).
bool vault_has_objects(const fs::path& vault) {
  return velk::folder_may_hold(vault, [](const fs::path& entry) { return entry.extension() == ".vault"; });
}

EngineResult<VaultKey> read_host_key(const fs::path& key_file) {
  auto blob = read_all(key_file, kKeyFileLimit);
  if (!blob) return Err{std::move(blob).error()};
  platform::ProtectOptions options;
  options.ui_forbidden = true;
  platform::ProtectResult plain = platform::data_protection().unprotect(*blob, options);
  if (!plain.ok()) return Err{message("vault key unreadable: " + plain.error)};
  if (plain.bytes.size() != kKeyBytes) {
    wipe(plain.bytes);
    return Err{message("vault key unreadable: not a 32-byte key")};
  }
  VaultKey key;
  std::copy(plain.bytes.begin(), plain.bytes.end(), key.data());
  wipe(plain.bytes);
  return key;
}

// Makes a fresh key and publishes its protected blob as ".host.key" without
// ever replacing a key file that another caller made first.
EngineResult<VaultKey> create_host_key(const fs::path& vault, const fs::path& key_file) {
  VaultKey key;
  if (auto s = random_bytes(std::span<std::uint8_t>(key.data(), kKeyBytes)); !s) return Err{message(s.error())};
  platform::ProtectOptions options;
  options.ui_forbidden = true;
  platform::ProtectResult blob =
      platform::data_protection().protect(std::span<const std::uint8_t>(key.data(), kKeyBytes), options);
  if (!blob.ok()) return Err{message("vault key protect failed: " + blob.error)};

  static std::atomic<std::uint32_t> counter{0};
  const fs::path staged =
      vault / utf8_path(fmt::format("{}.{}-{}.new", kKeyFileName, platform::process_identity().pid(), counter.fetch_add(1)));
  const std::string_view bytes(reinterpret_cast<const char*>(blob.bytes.data()), blob.bytes.size());
  if (auto s = velk::atomic_write_private(staged, bytes); !s) return Err{message(s.error())};
  if (const std::error_code e = platform::link_file(staged, key_file)) {
    (void)platform::remove_file(staged);
    if (e == std::errc::file_exists) return read_host_key(key_file);
    return Err{io_error(e)};
  }
  (void)platform::remove_file(staged);
  (void)platform::sync_dir(vault);
  return key;
}

EngineResult<VaultKey> load_host_key(const fs::path& vault, KeyCreation creation) {
  if (auto ec = platform::make_private_dir(vault)) return Err{io_error(ec)};
  const fs::path key_file = vault / kKeyFileName;
  platform::EntryKind key_kind = platform::EntryKind::Missing;
  if (auto ec = platform::kind(key_file, platform::Links::NotFollowed, key_kind)) return Err{io_error(ec)};
  if (key_kind != platform::EntryKind::Missing) return read_host_key(key_file);
  // Without its key every stored object is unreadable; a new key would not
  // change that, so a key is made only for a vault that holds no objects.
  if (creation == KeyCreation::Never || vault_has_objects(vault)) return Err{message(kKeyMissing)};
  return create_host_key(vault, key_file);
}

// ---------------------------------------------------------------- ledger

std::string field_text(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

std::uint64_t parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

std::vector<StallRecord> parse_ledger(std::string_view text) {
  std::vector<StallRecord> rows;
  for (std::string_view line : velk::split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const auto f = velk::split(line, '\t');
    if (f.size() < 8) continue;
    StallRecord r;
    r.id = std::string(f[0]);
    r.original = std::string(f[1]);
    r.stalled = std::string(f[2]);
    r.sha256 = std::string(f[3]);
    r.verdict = std::string(f[4]);
    r.score = static_cast<std::uint32_t>(parse_unsigned(f[5], UINT32_MAX));
    for (std::string_view piece : velk::split(f[6], '|')) {
      if (!piece.empty()) r.hits.push_back(RuleHit{std::string(piece), {}});
    }
    r.when = parse_unsigned(f[7], UINT64_MAX);
    rows.push_back(std::move(r));
  }
  return rows;
}

struct LedgerLoad {
  std::vector<StallRecord> rows;  // newest first
  bool unreadable = false;        // the file exists but could not be read as UTF-8 text
  bool endsMidLine = false;       // the text does not end with a line feed
};

// The ledger's rows are appended, oldest first, to a ledger this process or
// another wrote that way; a ledger written by hand or by an older writer
// lists its rows newest first. Which ledger files are of the first kind is
// noted beside the ledger, by their file identity ("<volume> <index>" a
// line), so that a rewrite put in place by a rename stays readable in the
// right order whether or not the rename happened before a crash.
fs::path order_note_path(const fs::path& ledger) { return with_suffix(ledger, ".oldest-first"); }

std::vector<platform::FileId> load_order_note(const fs::path& ledger) {
  std::vector<platform::FileId> ids;
  auto text = velk::read_file_bounded(order_note_path(ledger), 4096);
  if (!text) return ids;
  for (std::string_view line : velk::split(*text, '\n')) {
    const auto f = velk::split(line, ' ');
    if (f.size() != 2) continue;
    ids.push_back(platform::FileId{parse_unsigned(f[0], UINT64_MAX), parse_unsigned(f[1], UINT64_MAX)});
  }
  return ids;
}

EngineResult<void> store_order_note(const fs::path& ledger, const std::vector<platform::FileId>& ids) {
  std::string text;
  for (const auto& id : ids) text += fmt::format("{} {}\n", id.volume, id.index);
  if (auto s = velk::atomic_write_private(order_note_path(ledger), text); !s) return Err{message(s.error())};
  return {};
}

bool noted_oldest_first(const std::vector<platform::FileId>& note, const platform::FileId& id) {
  return std::find(note.begin(), note.end(), id) != note.end();
}

LedgerLoad load_ledger(const fs::path& ledger) {
  LedgerLoad out;
  platform::EntryKind ledger_kind = platform::EntryKind::Missing;
  if (!platform::kind(ledger, platform::Links::NotFollowed, ledger_kind) && ledger_kind == platform::EntryKind::Missing) {
    return out;
  }
  platform::FileId id;
  const bool known = !platform::file_id_of_path(ledger, id);
  auto text = velk::read_file_bounded(ledger, kLedgerReadLimit);
  if (!text || !velk::is_valid_utf8(*text)) {
    out.unreadable = true;
    return out;
  }
  out.rows = parse_ledger(*text);
  out.endsMidLine = !text->empty() && text->back() != '\n';
  if (known && noted_oldest_first(load_order_note(ledger), id)) std::reverse(out.rows.begin(), out.rows.end());
  return out;
}

// What this process last knew of a ledger it appended to: the file and its
// size after the append, and the ids of its rows. While the file is still
// that file at that size nobody else changed it, so the next append needs
// no reading of it.
struct KnownLedger {
  platform::FileId id;
  std::uint64_t size = 0;
  std::set<std::string> ids;
};
std::mutex known_mutex;
std::map<fs::path, KnownLedger>& known_ledgers() {
  static std::map<fs::path, KnownLedger> known;
  return known;
}
void forget_ledger(const fs::path& ledger) {
  std::lock_guard guard(known_mutex);
  known_ledgers().erase(ledger);
}

// Moves an unreadable ledger to "ledger.tsv.unreadable-<secs>-<n>" (first
// free n from 1), so that a rewrite never drops the rows it may hold.
EngineResult<void> keep_unreadable_aside(const fs::path& ledger) {
  const std::uint64_t secs = velk::unix_now_secs();
  for (int n = 1; n <= kFreeNameAttempts; ++n) {
    const fs::path aside = with_suffix(ledger, fmt::format(".unreadable-{}-{}", secs, n));
    const std::error_code moved = platform::rename_no_replace(ledger, aside);
    if (!moved) {
      (void)platform::sync_dir(ledger.has_parent_path() ? ledger.parent_path() : fs::path("."));
      return {};
    }
    if (moved == std::errc::file_exists) continue;
    if (moved == std::errc::invalid_argument || moved == std::errc::function_not_supported) {
      // No exclusive rename on this file system: the ledger lock keeps the
      // other writers of this folder out while the name is checked.
      if (platform::exists(aside, platform::Links::NotFollowed)) continue;
      if (const std::error_code ec = platform::rename_replacing(ledger, aside)) return Err{io_error(ec)};
      return {};
    }
    return Err{io_error(moved)};
  }
  return Err{message("no free name to keep the unreadable ledger aside")};
}

// Callers hold the ledger lock. Rewrites the ledger with `rows` (newest
// first), oldest first on disk: the new file is noted as such (beside the
// file it replaces, when that one was noted) before it takes the ledger's
// name.
EngineResult<void> store_ledger(const fs::path& ledger, const std::vector<StallRecord>& rows, bool keep_existing_aside) {
  forget_ledger(ledger);
  if (keep_existing_aside) {
    if (auto r = keep_unreadable_aside(ledger); !r) return r;
  }
  std::string text;
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) text += ledger_row_line(*row);
  if (auto ec = platform::make_private_dir(ledger.has_parent_path() ? ledger.parent_path() : fs::path("."))) {
    return Err{io_error(ec)};
  }
  auto staged = velk::StagedFile::create(with_suffix(ledger, ".tmp"), 0600);
  for (int attempt = 0; !staged && staged.error() == std::errc::file_exists && attempt < kIdAttempts; ++attempt) {
    staged = velk::StagedFile::create(with_suffix(ledger, "." + random_hex(4) + ".tmp"), 0600);
  }
  if (!staged) return Err{io_error(staged.error())};
  if (auto ec = staged->write(text)) return Err{io_error(ec)};
  if (auto ec = staged->finish()) return Err{io_error(ec)};
  platform::FileId fresh;
  if (auto ec = platform::file_id_of_path(staged->temp_path(), fresh)) return Err{io_error(ec)};
  std::vector<platform::FileId> note{fresh};
  platform::FileId current;
  if (!platform::file_id_of_path(ledger, current) && noted_oldest_first(load_order_note(ledger), current)) {
    note.push_back(current);
  }
  if (auto r = store_order_note(ledger, note); !r) return r;
  const std::error_code placed = staged->replace(ledger);
  if (placed && !staged->placed()) return Err{io_error(placed)};
  return {};
}

EngineResult<velk::LockFile> lock_ledger(const fs::path& ledger) {
  auto lock = velk::LockFile::acquire(with_suffix(ledger, ".lock"), kLedgerBusy);
  if (!lock) return Err{message(lock.error())};
  return std::move(lock).value();
}

// Ids of rows that were restored. A restore whose object is still needed by
// another row of the same content leaves the object in place, so the ledger
// alone (which shows a restore only by the stored file's absence) cannot tell.
fs::path restored_marks_path(const fs::path& ledger) { return with_suffix(ledger, ".restored"); }

std::set<std::string> load_restored_marks(const fs::path& ledger) {
  std::set<std::string> ids;
  auto text = velk::read_file_bounded(restored_marks_path(ledger), kLedgerReadLimit);
  if (!text) return ids;
  for (std::string_view line : velk::split(*text, '\n')) {
    if (!line.empty()) ids.emplace(line);
  }
  return ids;
}

// Keeps only the marks of rows still in the ledger.
EngineResult<void> store_restored_marks(const fs::path& ledger, const std::set<std::string>& marks,
                                        const std::vector<StallRecord>& rows) {
  std::set<std::string> ids;
  for (const auto& r : rows) ids.insert(r.id);
  std::string text;
  for (const auto& m : marks) {
    if (ids.count(m) != 0) text += m + "\n";
  }
  const fs::path p = restored_marks_path(ledger);
  if (text.empty()) {
    if (auto ec = platform::remove_file(p)) return Err{io_error(ec)};
    return {};
  }
  if (auto s = velk::atomic_write_private(p, text); !s) return Err{message(s.error())};
  return {};
}

// Callers hold the ledger lock. Appends `records` (oldest first) to the
// ledger in one write and flushes it once. A record without an id is given
// one that no row of the ledger and no latched copy has. A ledger that
// cannot be read is first kept aside, and one that lists its rows newest
// first is rewritten oldest first, once; after that an append reads nothing
// of the ledger while this process was the last to change it.
EngineResult<void> append_rows(const VaultPaths& paths, std::span<StallRecord> records) {
  const fs::path& ledger = paths.ledger;
  platform::OpenedFile out;
  platform::FileId id;
  platform::FileInfo info;
  auto open = [&]() -> std::error_code {
    out = platform::open_for_append(ledger, 0600);
    if (!out.ok()) return out.error;
    if (auto ec = platform::file_id_of(out.fd.get(), id)) return ec;
    return platform::stat_fd(out.fd.get(), info);
  };
  if (auto ec = open()) return Err{io_error(ec)};

  std::optional<KnownLedger> known;
  {
    std::lock_guard guard(known_mutex);
    auto& all = known_ledgers();
    if (auto it = all.find(ledger); it != all.end()) {
      if (it->second.id == id && it->second.size == info.size) known = std::move(it->second);
      all.erase(it);
    }
  }
  std::string text;
  if (!known) {
    LedgerLoad load = load_ledger(ledger);
    const bool oldest_first = noted_oldest_first(load_order_note(ledger), id);
    if (load.unreadable || (!load.rows.empty() && !oldest_first)) {
      out.fd.reset();
      if (auto r = store_ledger(ledger, load.rows, load.unreadable); !r) return r;
      if (auto ec = open()) return Err{io_error(ec)};
    } else {
      if (!oldest_first) {
        if (auto r = store_order_note(ledger, {id}); !r) return r;
      }
      if (load.endsMidLine) text = "\n";
    }
    known.emplace();
    known->id = id;
    for (const StallRecord& r : load.rows) known->ids.insert(r.id);
  }
  for (StallRecord& r : records) {
    for (int attempt = 0; attempt < kIdAttempts && r.id.empty(); ++attempt) {
      std::string candidate = new_stall_id();
      if (known->ids.count(candidate) == 0 &&
          !platform::exists(paths.vault / utf8_path(candidate + ".latched"), platform::Links::Followed)) {
        r.id = std::move(candidate);
      }
    }
    if (r.id.empty()) return Err{message("no free stall id")};
    known->ids.insert(r.id);
    text += ledger_row_line(r);
  }
  if (auto ec = platform::write_all(out.fd.get(), text)) return Err{io_error(ec)};
  if (auto ec = platform::sync_file(out.fd.get())) return Err{io_error(ec)};
  if (auto ec = out.fd.close()) return Err{io_error(ec)};
  known->size = info.size + text.size();
  std::lock_guard guard(known_mutex);
  known_ledgers()[ledger] = std::move(*known);
  return {};
}

// ---------------------------------------------------------------- stored files

enum class StoredKind { VaultObject, Latched };
struct StoredFile {
  fs::path real;
  StoredKind kind = StoredKind::VaultObject;
};

// The row's stored file, when it exists: it must be a regular file directly
// inside the vault folder named for this row (its digest + ".vault" or its
// id + ".latched"); anything else is refused.
EngineResult<std::optional<StoredFile>> locate_stored(const fs::path& vault, const StallRecord& row) {
  const fs::path stalled = utf8_path(row.stalled);
  if (row.stalled.empty() || !platform::exists(stalled, platform::Links::Followed)) return std::optional<StoredFile>{};
  fs::path real;
  if (const std::error_code ec = platform::canonical(stalled, real)) return Err{io_error(ec)};
  fs::path vault_real;
  if (platform::canonical(vault, vault_real) || real.parent_path() != vault_real ||
      platform::kind(real, platform::Links::Followed) != platform::EntryKind::Regular) {
    return Err{message(kOutsideVault)};
  }
  const std::string name = real.filename().string();
  if (!row.sha256.empty() && name == velk::to_lower_ascii(row.sha256) + ".vault") {
    return std::optional<StoredFile>(StoredFile{real, StoredKind::VaultObject});
  }
  if (!row.id.empty() && name == row.id + ".latched") return std::optional<StoredFile>(StoredFile{real, StoredKind::Latched});
  return Err{message(kOutsideVault)};
}

// True when a row other than rows[self], not restored, still names `real`.
bool needed_by_other_rows(const std::vector<StallRecord>& rows, std::size_t self, const fs::path& real,
                          const std::set<std::string>& restored) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i == self || restored.count(rows[i].id) != 0) continue;
    const fs::path other = utf8_path(rows[i].stalled);
    if (other.filename() != real.filename()) continue;
    fs::path other_real;
    if (!platform::weakly_canonical(other, other_real) && other_real == real) return true;
  }
  return false;
}

// Zeroes the first min(size, 8 MiB) bytes; any failure simply ends it.
void zero_overwrite(const fs::path& file) {
  const platform::OpenedFile opened = platform::open_for_overwrite(file);
  if (!opened.ok()) return;
  const platform::UniqueFd& fd = opened.fd;
  platform::FileInfo info;
  if (platform::stat_fd(fd.get(), info)) return;
  const std::array<std::uint8_t, kPurgeChunk> zeros{};
  std::uint64_t left = std::min<std::uint64_t>(info.size, kPurgeSpan);
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPurgeChunk));
    if (platform::write_all(fd.get(), std::span<const std::uint8_t>(zeros.data(), n))) return;
    left -= n;
  }
  (void)platform::sync_file(fd.get());
}

// True when a row other than rows[self] (SIZE_MAX: any row), not restored,
// names a stored file of the name `name`.
bool named_by_rows(const std::vector<StallRecord>& rows, std::size_t self, const fs::path& name,
                   const std::set<std::string>& restored) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i == self || restored.count(rows[i].id) != 0) continue;
    if (utf8_path(rows[i].stalled).filename() == name) return true;
  }
  return false;
}

// ---------------------------------------------------------------- stall paths

StallRecord new_record(const fs::path& source, const fs::path& stalled, const std::string& sha256,
                       const HouseholdReport& report) {
  StallRecord r;
  r.original = source.string();
  r.stalled = stalled.string();
  r.sha256 = sha256;
  r.verdict = report.status;
  r.score = report.score;
  r.hits = report.hits;
  r.when = velk::unix_now_secs();
  return r;
}

// The vault folder, our own: reached through whatever links its path holds,
// then held open so that what is written lands in it.
EngineResult<platform::DirHandle> open_vault_folder(const VaultPaths& paths) {
  fs::path real;
  if (const std::error_code ec = platform::canonical(paths.vault, real)) return Err{io_error(ec)};
  platform::OpenedDir dir = platform::open_dir_nofollow(real);
  if (!dir.ok()) return Err{io_error(dir.error)};
  return std::move(dir.dir);
}

// The source, opened once for both paths: every read and the removal act on
// this file, whatever happens to its path meanwhile.
struct Source {
  fs::path path;  // as resolved; the row's `original`
  velk::AnchoredFile file;
};

EngineError both_failed(const EngineError& e1, const EngineError& e2) {
  return message("vault failed (" + engine_error_display(e1) + "); latch failed (" + engine_error_display(e2) + ")");
}

// Opens the file to stall and checks it before anything is written: the
// folder steps taken without following a link, a regular file, judged by
// what was opened, room for it in the vault.
EngineResult<Source> open_source(const VaultPaths& paths, const fs::path& file, const PlaceJudge& judge) {
  Source src;
  src.path = resolve_source(file);
  const EngineError missing = message("missing " + src.path.string());
  if (!platform::exists(src.path, platform::Links::Followed)) return Err{both_failed(missing, missing)};
  fs::path absolute;
  if (platform::absolute(src.path, absolute)) absolute = src.path;
  auto opened = velk::open_anchored(absolute);
  if (!opened) {
    const std::error_code ec = opened.error();
    if (ec == std::errc::no_such_file_or_directory) return Err{both_failed(missing, missing)};
    if (ec == std::errc::too_many_symbolic_link_levels) {
      return Err{message("stall refused: link on the source path: " + src.path.string())};
    }
    return Err{both_failed(io_error(ec), io_error(ec))};
  }
  src.file = std::move(*opened);
  if (!src.file.info.regular) return Err{message("stall refused: not a regular file: " + src.path.string())};
  // Judged on what was opened, not on what the path said before.
  if (judge) {
    if (auto refused = judge(src.file.real)) return Err{message(*refused)};
  }
  if (auto ec = platform::make_private_dir(paths.vault)) return Err{both_failed(io_error(ec), io_error(ec))};
  std::uint64_t free = 0;
  const std::uint64_t needed = src.file.info.size + kHeaderBytes + kTagBytes;
  if (!platform::file_space().free_bytes(paths.vault, free) && free < needed) {
    return Err{message(fmt::format("not enough free space in the vault: {} bytes free, {} needed", free, needed))};
  }
  return src;
}

// Callers hold the ledger lock. Removes the stored file when no row names it.
void remove_unnamed(const VaultPaths& paths, const fs::path& stored) {
  const LedgerLoad load = load_ledger(paths.ledger);
  if (load.unreadable) return;
  if (!named_by_rows(load.rows, SIZE_MAX, stored.filename(), load_restored_marks(paths.ledger))) {
    (void)platform::remove_file(stored);
  }
}

// The last step of both paths, after the stored file and its row are
// durable: the source leaves its folder. When it cannot, the row and the
// stored file that only it named are taken back, so that the source stays
// the only copy and nothing is recorded for it. Callers hold the ledger lock.
EngineResult<void> remove_source_or_take_back(const VaultPaths& paths, const Source& src, const StallRecord& record) {
  const std::error_code removed = velk::remove_anchored(src.file);
  if (!removed) return {};
  LedgerLoad load = load_ledger(paths.ledger);
  std::erase_if(load.rows, [&](const StallRecord& r) { return r.id == record.id; });
  if (!load.unreadable && store_ledger(paths.ledger, load.rows, false)) remove_unnamed(paths, utf8_path(record.stalled));
  if (removed == std::errc::operation_canceled) {
    return Err{message("stall source replaced while it was stalled; left in place: " + src.path.string())};
  }
  return Err{io_error(removed)};
}

// Writes the source sealed as a vault object into the temporary `out`:
// magic, nonce, ciphertext, tag. `plain_hex` is the digest of what was
// sealed, taken while it is read.
EngineResult<void> seal_into(int from, std::uint64_t expected, int out, const VaultKey& key,
                             std::span<const std::uint8_t> nonce, std::string& plain_hex) {
  auto stream = velk::aead::Stream::start(velk::aead::Stream::Direction::Seal, velk::aead::Cipher::ChaCha20Poly1305,
                                          key_span(key), nonce);
  if (!stream) return Err{message("vault encrypt failed")};
  velk::Sha256 plain_hash;
  std::array<std::uint8_t, kHeaderBytes> header{};
  std::copy(kMagic.begin(), kMagic.end(), header.begin());
  std::copy(nonce.begin(), nonce.end(), header.begin() + static_cast<std::ptrdiff_t>(kMagic.size()));
  if (auto ec = platform::write_all(out, header)) return Err{io_error(ec)};
  velk::aead::PieceBuffer buf(expected, kChunkBytes);
  bool sealed = true;
  const std::error_code read = velk::stream_open_file(from, buf.bytes(), [&](std::span<const std::uint8_t> piece) {
    plain_hash.update(piece);
    const auto bytes = std::span<std::uint8_t>(buf.data(), piece.size());  // the piece, sealed in place
    if (!stream->update(bytes, bytes)) {
      sealed = false;
      return std::make_error_code(std::errc::file_too_large);
    }
    return platform::write_all(out, bytes);
  });
  if (!sealed) return Err{message("vault encrypt failed")};
  if (read) return Err{io_error(read)};
  const velk::aead::Tag tag = stream->finish_seal();
  if (auto ec = platform::write_all(out, tag)) return Err{io_error(ec)};
  plain_hex = velk::to_hex(plain_hash.finish());
  return {};
}

// One source sealed into a finished (flushed) temporary of the vault folder.
struct SealedSource {
  std::size_t at = 0;  // its place in the batch
  std::unique_ptr<Temporary> temp;
  std::string digest;
};

// The source is read once: digested while it is sealed, under a temporary
// name of the same shape as an object's ("<64 hex>.vault.tmp") until the
// digest that names the object is known.
EngineResult<SealedSource> seal_source(const platform::DirHandle& vault, const VaultKey& key, const Source& src,
                                       const HouseholdReport& report) {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  if (auto s = random_bytes(nonce); !s) return Err{message(s.error())};
  SealedSource out;
  fs::path temp_name;
  auto created = create_temporary(vault, random_hex(32) + ".vault", temp_name, 0600);
  if (!created) return Err{std::move(created).error()};
  out.temp = std::make_unique<Temporary>(vault, temp_name, std::move(created->fd));
  if (auto r = seal_into(src.file.fd.get(), src.file.info.size, out.temp->fd(), key, nonce, out.digest); !r) {
    return Err{std::move(r).error()};
  }
  // The object is named by the content and found again by the row's digest:
  // a report digest of other content would leave an object no restore finds.
  if (!report.sha256.empty() && velk::to_lower_ascii(report.sha256) != out.digest) {
    return Err{message("hash mismatch before encrypt")};
  }
  if (auto ec = out.temp->finish()) return Err{io_error(ec)};
  velk::fault_point("stall.object-written");
  return out;
}

// The vault path for a batch of opened sources. Each sealed object is
// flushed on its own; then, under the ledger lock, the objects take their
// names, the vault folder is flushed once for all of them, their rows are
// appended and flushed once, and only then do the sources leave their
// folders. `failed` receives the error of each source this path could not
// stall (the latch path follows for those); the others' records go to `done`.
void stall_batch_by_vault(const VaultPaths& paths, std::span<const Source> sources,
                          std::span<const HouseholdReport* const> reports,
                          std::vector<std::optional<EngineResult<StallRecord>>>& done,
                          std::vector<std::optional<EngineError>>& failed) {
  auto fail_all = [&](const EngineError& e) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (!done[i]) failed[i] = e;
    }
  };
  auto key = load_host_key(paths.vault, KeyCreation::WhenVaultEmpty);
  if (!key) return fail_all(key.error());
  auto vault = open_vault_folder(paths);
  if (!vault) return fail_all(vault.error());
  // A few files are sealed side by side, so that the flush of each object
  // overlaps the reading and sealing of the others.
  std::vector<std::optional<SealedSource>> sealed_at(sources.size());
  velk::run_side_by_side(sources.size(), kSealThreads, [&](std::size_t i) {
    auto one = seal_source(*vault, *key, sources[i], *reports[i]);
    if (!one) {
      failed[i] = std::move(one).error();
      return;
    }
    one->at = i;
    sealed_at[i] = std::move(*one);
  });
  key->wipe();
  std::vector<SealedSource> sealed;
  for (auto& one : sealed_at) {
    if (one) sealed.push_back(std::move(*one));
  }
  if (sealed.empty()) return;

  // Held from the objects' placing to the sources' removal: a restore or
  // purge of another row of the same content must see the new row before it
  // decides the object is no longer needed.
  auto lock = lock_ledger(paths.ledger);
  if (!lock) {
    for (const SealedSource& one : sealed) failed[one.at] = lock.error();
    return;
  }
  std::vector<StallRecord> records;
  std::vector<std::size_t> placed;
  platform::FolderSyncBatch object_names;
  {
    const platform::FolderSyncBatch::Member member(object_names);
    for (SealedSource& one : sealed) {
      const fs::path object_path = paths.vault / utf8_path(one.digest + ".vault");
      // finish() flushed the object through its own descriptor.
      if (auto ec = platform::replace_file(vault->path() / one.temp->name(), object_path,
                                           platform::SourceFlush::AlreadyDone)) {
        failed[one.at] = io_error(ec);
        continue;
      }
      one.temp->kept();
      const HouseholdReport& report = *reports[one.at];
      records.push_back(new_record(sources[one.at].path, object_path, report.sha256.empty() ? one.digest : report.sha256,
                                   report));
      placed.push_back(one.at);
    }
  }
  sealed.clear();  // the temporaries that did not take a name are gone
  if (placed.empty()) return;
  velk::fault_point("stall.object-placed");
  // The names are durable before the rows that give them.
  EngineResult<void> recorded = EngineResult<void>{};
  if (auto ec = object_names.flush()) {
    recorded = Err{io_error(ec)};
  } else {
    recorded = append_rows(paths, records);
  }
  if (!recorded) {
    for (std::size_t k = 0; k < placed.size(); ++k) {
      remove_unnamed(paths, utf8_path(records[k].stalled));
      failed[placed[k]] = recorded.error();
    }
    return;
  }
  velk::fault_point("stall.row-written");
  for (std::size_t k = 0; k < placed.size(); ++k) {
    if (auto r = remove_source_or_take_back(paths, sources[placed[k]], records[k]); !r) {
      failed[placed[k]] = std::move(r).error();
      continue;
    }
    velk::fault_point("stall.source-removed");
    done[placed[k]] = std::move(records[k]);
  }
}

EngineResult<StallRecord> stall_by_latch(const VaultPaths& paths, const Source& src, const HouseholdReport& report) {
  if (auto ec = platform::make_private_dir(paths.vault)) return Err{io_error(ec)};
  auto vault = open_vault_folder(paths);
  if (!vault) return Err{std::move(vault).error()};

  // Held from the choice of the id to the source's removal, so that the
  // source is never removed for a copy that cannot get its row.
  auto lock = lock_ledger(paths.ledger);
  if (!lock) return Err{std::move(lock).error()};
  const LedgerLoad load = load_ledger(paths.ledger);
  std::string id;
  fs::path latched_name;
  platform::UniqueFd fd;
  for (int attempt = 0; attempt < kIdAttempts && !fd.valid(); ++attempt) {
    id = new_stall_id();
    if (std::any_of(load.rows.begin(), load.rows.end(), [&](const StallRecord& r) { return r.id == id; })) continue;
    latched_name = utf8_path(id + ".latched");
    platform::OpenedFile f = platform::create_exclusive_at(*vault, latched_name, 0600);
    if (f.ok()) {
      fd = std::move(f.fd);
    } else if (f.error != std::errc::file_exists) {
      return Err{io_error(f.error)};
    }
  }
  if (!fd.valid()) return Err{message("no free stall id")};
  Temporary copy(*vault, latched_name, std::move(fd));
  velk::Sha256 hash;
  std::vector<std::uint8_t> buf(kChunkBytes);
  const std::error_code copied = velk::stream_open_file(src.file.fd.get(), buf, [&](std::span<const std::uint8_t> piece) {
    hash.update(piece);
    return platform::write_all(copy.fd(), piece);
  });
  if (copied) return Err{io_error(copied)};
  if (auto ec = copy.finish()) return Err{io_error(ec)};
  if (auto ec = platform::sync_dir(*vault)) return Err{io_error(ec)};
  velk::fault_point("latch.copy-written");

  const fs::path latched = paths.vault / latched_name;
  StallRecord record = new_record(src.path, latched, report.sha256.empty() ? velk::to_hex(hash.finish()) : report.sha256,
                                  report);
  record.id = id;
  if (auto r = append_rows(paths, std::span<StallRecord>(&record, 1)); !r) return Err{std::move(r).error()};
  copy.kept();
  velk::fault_point("latch.row-written");
  if (auto r = remove_source_or_take_back(paths, src, record); !r) return Err{std::move(r).error()};
  velk::fault_point("latch.source-removed");
  return record;
}

// ---------------------------------------------------------------- restore

// Where a restore writes: the destination's folder, opened step by step
// without following a link, and judged by what was opened.
EngineResult<platform::DirHandle> open_destination_folder(const fs::path& dest, const PlaceJudge& judge) {
  const fs::path folder = dest.parent_path();
  if (!dest.is_absolute() || dest.filename().empty()) return Err{message("restore destination is not a full path: " + dest.string())};
  if (judge) {
    if (auto refused = judge(folder)) return Err{message(*refused)};
  }
  platform::OpenedDir dir = platform::open_dir_nofollow(folder, platform::MissingDirs::Create);
  if (dir.error == std::errc::too_many_symbolic_link_levels) {
    return Err{message("restore refused: link on the destination path: " + folder.string())};
  }
  if (!dir.ok()) return Err{io_error(dir.error)};
  if (judge) {
    fs::path real;
    if (auto ec = platform::real_path_of(dir.dir.fd(), real)) return Err{io_error(ec)};
    if (auto refused = judge(real)) return Err{message(*refused)};
  }
  return std::move(dir.dir);
}

// Opens the vault object of `sha256` for a streamed opening: the key, the
// object's size, magic and nonce, checked before anything is written.
struct SealedObject {
  platform::UniqueFd fd;
  std::uint64_t size = 0;
  std::array<std::uint8_t, kNonceBytes> nonce{};
  VaultKey key;
};
EngineResult<SealedObject> open_sealed(const fs::path& vault, const fs::path& object) {
  auto key = load_host_key(vault, KeyCreation::Never);
  if (!key) return Err{std::move(key).error()};
  platform::OpenedFile opened = platform::open_for_read(object, platform::ReadWait::NoWait);
  if (!opened.ok()) return Err{io_error(opened.error)};
  SealedObject out;
  platform::FileInfo info;
  if (auto ec = platform::stat_fd(opened.fd.get(), info)) return Err{io_error(ec)};
  if (info.size < kHeaderBytes + kTagBytes) return Err{message("vault truncated")};
  std::array<std::uint8_t, kHeaderBytes> header{};
  std::error_code ec;
  if (platform::read_at(opened.fd.get(), header, 0, ec) != static_cast<std::ptrdiff_t>(header.size())) {
    return Err{ec ? io_error(ec) : message("vault truncated")};
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), header.begin())) return Err{message("vault magic mismatch")};
  std::copy(header.begin() + static_cast<std::ptrdiff_t>(kMagic.size()), header.end(), out.nonce.begin());
  out.fd = std::move(opened.fd);
  out.size = info.size;
  out.key = std::move(*key);
  return out;
}

// Opens the sealed object into `out` piece by piece; the tag is checked at
// the end, before the caller gives the result its name.
EngineResult<void> open_into(SealedObject& obj, int out, const std::string& sha256) {
  auto stream = velk::aead::Stream::start(velk::aead::Stream::Direction::Open, velk::aead::Cipher::ChaCha20Poly1305,
                                          key_span(obj.key), obj.nonce);
  obj.key.wipe();
  if (!stream) return Err{message("vault decrypt failed")};
  velk::Sha256 plain_hash;
  const std::uint64_t end = obj.size - kTagBytes;
  velk::aead::PieceBuffer buf(end - kHeaderBytes, kChunkBytes);
  std::uint64_t at = kHeaderBytes;
  std::error_code failed;
  while (at < end && !failed) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - at));
    const auto n = platform::read_at(obj.fd.get(), std::span<std::uint8_t>(buf.data(), want), at, failed);
    if (n <= 0) {
      if (!failed) failed = std::make_error_code(std::errc::io_error);  // the object shrank
      break;
    }
    const auto piece = std::span<std::uint8_t>(buf.data(), static_cast<std::size_t>(n));
    if (!stream->update(piece, piece)) return Err{message("vault decrypt failed")};
    plain_hash.update(piece);
    failed = platform::write_all(out, piece);
    at += static_cast<std::uint64_t>(n);
  }
  if (failed) return Err{io_error(failed)};
  std::array<std::uint8_t, kTagBytes> tag{};
  std::error_code ec;
  if (platform::read_at(obj.fd.get(), tag, end, ec) != static_cast<std::ptrdiff_t>(tag.size())) {
    return Err{message("vault decrypt failed")};
  }
  if (!stream->finish_open(tag)) return Err{message("vault decrypt failed")};
  if (velk::to_hex(plain_hash.finish()) != velk::to_lower_ascii(sha256)) return Err{message("restored hash mismatch")};
  return {};
}

EngineResult<void> copy_into(const fs::path& from, int out) {
  platform::OpenedFile in = platform::open_for_read(from, platform::ReadWait::NoWait);
  if (!in.ok()) return Err{io_error(in.error)};
  std::vector<std::uint8_t> buf(kChunkBytes);
  const std::error_code ec = velk::stream_open_file(
      in.fd.get(), buf, [&](std::span<const std::uint8_t> piece) { return platform::write_all(out, piece); });
  if (ec) return Err{io_error(ec)};
  return {};
}

// Gives the finished temporary the first free name of `name`,
// `name`.restored, `name`.restored.1 ... in its folder; nothing that exists
// is ever replaced.
EngineResult<fs::path> place_restored(const platform::DirHandle& dir, Temporary& temp, const fs::path& name) {
  for (int n = -1; n < kFreeNameAttempts; ++n) {
    const fs::path candidate = n < 0 ? name : with_suffix(name, n == 0 ? ".restored" : fmt::format(".restored.{}", n));
    const std::error_code ec = platform::rename_at_no_replace(dir, temp.name(), candidate);
    if (!ec) {
      temp.kept();
      (void)platform::sync_dir(dir);
      return candidate;
    }
    if (ec != std::errc::file_exists) return Err{io_error(ec)};
  }
  return Err{message("no free name beside " + (dir.path() / name).string())};
}

}  // namespace

// ---------------------------------------------------------------- public

EngineResult<VaultPaths> quarantine_ledger_paths(const fs::path& base) {
  VaultPaths p{base / "quarantine", base / "ledger.tsv"};
  if (auto ec = platform::make_private_dir(p.vault)) return Err{io_error(ec)};
  return p;
}

std::string new_stall_id() {
  const std::uint64_t mixed = velk::unix_now_secs() * 0x9E3779B97F4A7C15ull;
  std::string id = fmt::format("{:016x}", mixed).substr(0, 12);
  std::array<std::uint8_t, 4> suffix{};
  if (!random_bytes(suffix)) {
    // Without a random source the suffix still differs within this process.
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t v =
        ((static_cast<std::uint64_t>(platform::process_identity().pid()) << 32) ^ counter.fetch_add(1)) *
        0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < suffix.size(); ++i) suffix[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  }
  return id + "-" + velk::to_hex(suffix);
}

std::string ledger_row_line(const StallRecord& row) {
  std::string hits;
  for (std::size_t i = 0; i < row.hits.size(); ++i) {
    if (i > 0) hits += '|';
    std::string hid = field_text(row.hits[i].id);
    std::replace(hid.begin(), hid.end(), '|', '/');
    hits += hid;
  }
  return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", row.id, field_text(row.original), field_text(row.stalled),
                     row.sha256, field_text(row.verdict), row.score, hits, row.when);
}

EngineResult<void> write_quarantine_ledger(const fs::path& ledger, const std::vector<StallRecord>& rows) {
  auto lock = lock_ledger(ledger);
  if (!lock) return Err{std::move(lock).error()};
  return store_ledger(ledger, rows, load_ledger(ledger).unreadable);
}

std::vector<StallRecord> read_quarantine_ledger(const fs::path& ledger) { return load_ledger(ledger).rows; }

std::vector<EngineResult<StallRecord>> vault_quarantine_files(const VaultPaths& paths, std::span<const StallRequest> requests,
                                                              const PlaceJudge& judge) {
  std::vector<std::optional<EngineResult<StallRecord>>> results(requests.size());
  for (std::size_t start = 0; start < requests.size(); start += kBatchFiles) {
    const std::size_t end = std::min(requests.size(), start + kBatchFiles);
    std::vector<Source> sources;
    std::vector<const HouseholdReport*> reports;
    std::vector<std::size_t> from;
    for (std::size_t i = start; i < end; ++i) {
      auto src = open_source(paths, requests[i].file, judge);
      if (!src) {
        results[i] = Err{std::move(src).error()};
        continue;
      }
      sources.push_back(std::move(*src));
      reports.push_back(&requests[i].report);
      from.push_back(i);
    }
    if (sources.empty()) continue;
    std::vector<std::optional<EngineResult<StallRecord>>> done(sources.size());
    std::vector<std::optional<EngineError>> failed(sources.size());
    stall_batch_by_vault(paths, sources, reports, done, failed);
    for (std::size_t k = 0; k < sources.size(); ++k) {
      if (done[k]) {
        results[from[k]] = std::move(*done[k]);
        continue;
      }
      auto by_latch = stall_by_latch(paths, sources[k], *reports[k]);
      if (by_latch) {
        results[from[k]] = std::move(by_latch);
      } else {
        results[from[k]] = Err{both_failed(failed[k].value_or(message("vault failed")), by_latch.error())};
      }
    }
  }
  std::vector<EngineResult<StallRecord>> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

EngineResult<StallRecord> vault_quarantine_file(const VaultPaths& paths, const fs::path& file,
                                                const HouseholdReport& report, const PlaceJudge& judge) {
  const StallRequest request{file, report};
  return std::move(vault_quarantine_files(paths, std::span<const StallRequest>(&request, 1), judge).front());
}

EngineResult<StallRecord> vault_restore(const VaultPaths& paths, const std::string& id, const PlaceJudge& judge) {
  auto lock = lock_ledger(paths.ledger);
  if (!lock) return Err{std::move(lock).error()};
  LedgerLoad load = load_ledger(paths.ledger);
  auto& rows = load.rows;
  const auto found = std::find_if(rows.begin(), rows.end(), [&](const StallRecord& r) { return r.id == id; });
  if (found == rows.end()) return Err{message("unknown stall id")};
  const auto index = static_cast<std::size_t>(found - rows.begin());
  StallRecord row = rows[index];

  std::set<std::string> restored = load_restored_marks(paths.ledger);
  if (restored.count(id) != 0) return Err{message("stall file missing")};
  auto located = locate_stored(paths.vault, row);
  if (!located) return Err{std::move(located).error()};
  if (!*located) return Err{message("stall file missing")};
  const StoredFile stored = **located;

  // The object is checked as far as it can be before anything is written.
  std::optional<SealedObject> sealed;
  if (stored.kind == StoredKind::VaultObject) {
    auto opened = open_sealed(paths.vault, stored.real);
    if (!opened) return Err{std::move(opened).error()};
    sealed = std::move(*opened);
  }
  const fs::path dest = utf8_path(row.original);
  auto folder = open_destination_folder(dest, judge);
  if (!folder) return Err{std::move(folder).error()};
  fs::path temp_name;
  auto created = create_temporary(*folder, dest.filename().string() + ".restoring", temp_name, 0666);
  if (!created) return Err{std::move(created).error()};
  Temporary temp(*folder, temp_name, std::move(created->fd));
  // Written under the temporary name, checked (the tag, the digest) and
  // made durable, then given its name: a failed check leaves nothing.
  EngineResult<void> wrote = sealed ? open_into(*sealed, temp.fd(), row.sha256) : copy_into(stored.real, temp.fd());
  if (!wrote) return Err{std::move(wrote).error()};
  if (auto ec = temp.finish()) return Err{io_error(ec)};
  velk::fault_point("restore.temporary-written");
  auto placed = place_restored(*folder, temp, dest.filename());
  if (!placed) return Err{std::move(placed).error()};
  velk::fault_point("restore.placed");

  row.storedKeptForOtherRows = needed_by_other_rows(rows, index, stored.real, restored);
  if (!row.storedKeptForOtherRows) {
    if (auto ec = platform::remove_file(stored.real)) return Err{io_error(ec)};
  }
  restored.insert(id);
  if (auto r = store_restored_marks(paths.ledger, restored, rows); !r) return Err{std::move(r).error()};
  if (auto r = store_ledger(paths.ledger, rows, false); !r) return Err{std::move(r).error()};
  row.restoredTo = (dest.parent_path() / *placed).string();
  return row;
}

EngineResult<StallRecord> vault_purge(const fs::path& ledger, const std::string& id) {
  const fs::path vault = (ledger.has_parent_path() ? ledger.parent_path() : fs::path(".")) / "quarantine";
  auto lock = lock_ledger(ledger);
  if (!lock) return Err{std::move(lock).error()};
  LedgerLoad load = load_ledger(ledger);
  auto& rows = load.rows;
  const auto found = std::find_if(rows.begin(), rows.end(), [&](const StallRecord& r) { return r.id == id; });
  if (found == rows.end()) return Err{message("unknown stall id")};
  const auto index = static_cast<std::size_t>(found - rows.begin());
  StallRecord row = rows[index];

  std::set<std::string> restored = load_restored_marks(ledger);
  auto located = locate_stored(vault, row);
  if (!located) return Err{std::move(located).error()};
  if (*located && restored.count(id) == 0 && !needed_by_other_rows(rows, index, (*located)->real, restored)) {
    zero_overwrite((*located)->real);
    if (auto ec = platform::remove_file((*located)->real)) return Err{io_error(ec)};
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(index));
  if (auto r = store_ledger(ledger, rows, false); !r) return Err{std::move(r).error()};
  restored.erase(id);
  if (auto r = store_restored_marks(ledger, restored, rows); !r) return Err{std::move(r).error()};
  row.destroyed = true;
  return row;
}

namespace {

bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "<64 hex>.vault"
bool object_name(std::string_view name) {
  return name.size() == 64 + 6 && name.ends_with(".vault") && lower_hex(name.substr(0, 64));
}

// "<64 hex>.vault.tmp" and "<64 hex>.vault.<hex>.tmp", the temporaries of objects.
bool object_temporary_name(std::string_view name) {
  if (name.size() < 64 || !lower_hex(name.substr(0, 64))) return false;
  std::string_view rest = name.substr(64);
  if (rest == ".vault.tmp") return true;
  if (!rest.starts_with(".vault.") || !rest.ends_with(".tmp")) return false;
  rest = rest.substr(7, rest.size() - 11);
  return !rest.empty() && lower_hex(rest);
}

// "<12 hex>-<8 hex>.latched", the names new_stall_id gives.
bool latched_name(std::string_view name) {
  if (name.size() != 21 + 8 || !name.ends_with(".latched") || name[12] != '-') return false;
  return lower_hex(name.substr(0, 12)) && lower_hex(name.substr(13, 8));
}

// Whether `name` is a temporary create_temporary gives for one of `stems`:
// "<stem>.tmp" or "<stem>.<hex>.tmp".
bool temporary_of(const std::set<std::string>& stems, std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  const std::string_view base = name.substr(0, name.size() - 4);
  if (stems.count(std::string(base)) != 0) return true;
  const auto dot = base.rfind('.');
  return dot != std::string_view::npos && dot + 1 < base.size() && lower_hex(base.substr(dot + 1)) &&
         stems.count(std::string(base.substr(0, dot))) != 0;
}

// The temporaries a restore cut short left beside the destinations the rows
// name, removed where they are surely ours: named for the row's file, a
// regular file of this user unchanged for a minute, and the row's stored
// copy still there to restore from. Each is opened through its folder
// without following a link and removed only while it is the file judged.
std::vector<fs::path> remove_restore_temporaries(const fs::path& vault, const std::vector<StallRecord>& rows) {
  std::map<fs::path, std::set<std::string>> stems;  // folder -> "<name>.restoring"
  for (const StallRecord& r : rows) {
    const fs::path dest = utf8_path(r.original);
    if (!dest.is_absolute() || dest.filename().empty()) continue;
    auto located = locate_stored(vault, r);
    if (!located || !*located) continue;
    stems[dest.parent_path()].insert(dest.filename().string() + ".restoring");
  }
  std::vector<fs::path> removed;
  const auto now = static_cast<std::int64_t>(unix_now_secs());
  for (const auto& [folder, names] : stems) {
    std::vector<fs::path> entries;
    (void)platform::list_folder(folder, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
      entries.push_back(folder / e.name);
      return true;
    });
    for (const fs::path& entry : entries) {
      if (!temporary_of(names, entry.filename().string())) continue;
      auto file = open_anchored(entry);
      if (!file || !file->info.regular || now - file->info.mtime < kStaleTemporary.count()) continue;
      bool mine = false;
      if (platform::owned_by_caller(file->fd.get(), mine) || !mine) continue;
      file->fd.reset();
      if (!remove_anchored(*file)) removed.push_back(entry);
    }
  }
  return removed;
}

}  // namespace

VaultTidyReport vault_startup_tidy(const VaultPaths& paths) {
  VaultTidyReport out;
  out.removedTemporaries = velk::remove_stale_files(paths.vault, object_temporary_name, kStaleTemporary);
  if (platform::kind(paths.vault, platform::Links::Followed) != platform::EntryKind::Folder) return out;
  // Under the ledger lock no stall is between placing an object and writing its row.
  auto lock = lock_ledger(paths.ledger);
  if (!lock) {
    out.ledgerBusy = true;
    return out;
  }
  const LedgerLoad load = load_ledger(paths.ledger);
  if (load.unreadable) {
    out.ledgerUnreadable = true;
    return out;
  }
  std::set<std::string> named;
  for (const StallRecord& r : load.rows) named.insert(utf8_path(r.stalled).filename().string());
  (void)platform::list_folder(paths.vault, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
    const std::string name = e.name.string();
    if ((object_name(name) || latched_name(name)) && named.count(name) == 0) out.unrecorded.push_back(paths.vault / e.name);
    return true;
  });
  std::sort(out.unrecorded.begin(), out.unrecorded.end());
  for (fs::path& p : remove_restore_temporaries(paths.vault, load.rows)) out.removedTemporaries.push_back(std::move(p));
  return out;
}

}  // namespace velk::engine
