#include "vantrel/engine/vault.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include <velk/platform/data_protection.h>
#include <velk/platform/file_ops.h>
#include <velk/platform/process_identity.h>

#include "support/clock.h"
#include "support/files.h"
#include "support/lock_file.h"
#include "velk/base/hex.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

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

constexpr char kKeyFileName[] = ".host.key";
constexpr char kKeyMissing[] = "vault key missing; stored objects cannot be decrypted";
constexpr char kLedgerBusy[] = "vault ledger busy";
constexpr char kOutsideVault[] = "stall file outside the vault";

EngineError io_error(std::error_code ec) { return EngineError::io(ec); }
EngineError message(std::string text) { return EngineError::message(std::move(text)); }

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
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

// Copies every byte of `from` into the open descriptor `to` and fsyncs it.
EngineResult<void> copy_into(const fs::path& from, int to) {
  platform::OpenedFile opened = platform::open_for_read(from, platform::ReadWait::NoWait);
  if (!opened.ok()) return Err{io_error(opened.error)};
  const platform::UniqueFd in = std::move(opened.fd);
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    std::error_code ec;
    const auto n = platform::read_some(in.get(), buf, ec);
    if (n < 0) return Err{io_error(ec)};
    if (n == 0) break;
    if (auto wec = platform::write_all(to, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)))) {
      return Err{io_error(wec)};
    }
  }
  if (auto ec = platform::sync_file(to)) return Err{io_error(ec)};
  return {};
}

// Creates the first free name of `dest`, `dest`.restored, `dest`.restored.1,
// `dest`.restored.2 ... exclusively; nothing that exists is ever replaced.
struct NewFile {
  fs::path path;
  platform::UniqueFd fd;
};
EngineResult<NewFile> create_free_destination(const fs::path& dest) {
  for (int n = -1; n < kFreeNameAttempts; ++n) {
    fs::path candidate = n < 0 ? dest : with_suffix(dest, n == 0 ? ".restored" : fmt::format(".restored.{}", n));
    platform::OpenedFile f = platform::create_exclusive(candidate, 0666);
    if (f.ok()) return NewFile{std::move(candidate), std::move(f.fd)};
    if (f.error != std::errc::file_exists) return Err{io_error(f.error)};
  }
  return Err{message("no free name beside " + dest.string())};
}

// Writes a new restored file through `fill`; a failed write leaves no file.
template <class Fill>
EngineResult<fs::path> write_new_destination(const fs::path& dest, Fill&& fill) {
  std::error_code ec;
  if (dest.has_parent_path()) {
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return Err{io_error(ec)};
  }
  auto created = create_free_destination(dest);
  if (!created) return Err{std::move(created).error()};
  NewFile nf = std::move(created).value();
  EngineResult<void> wrote = fill(nf.fd.get());
  std::error_code close_ec = wrote ? nf.fd.close() : std::error_code{};
  if (!wrote || close_ec) {
    nf.fd.reset();
    (void)platform::remove_file(nf.path);
    if (!wrote) return Err{std::move(wrote).error()};
    return Err{io_error(close_ec)};
  }
  return nf.path;
}

fs::path resolve_source(const fs::path& given) {
  std::error_code ec;
  fs::path resolved = fs::canonical(given, ec);
  return ec ? given : resolved;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// ---------------------------------------------------------------- host key

enum class KeyCreation { Never, WhenVaultEmpty };

// True when the vault folder holds any "*.vault" object (or cannot be listed).
bool vault_has_objects(const fs::path& vault) {
  std::error_code ec;
  fs::directory_iterator it(vault, ec);
  if (ec) return true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    if (it->path().extension() == ".vault") return true;
  }
  return ec.operator bool();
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
      vault / fmt::format("{}.{}-{}.new", kKeyFileName, platform::process_identity().pid(), counter.fetch_add(1));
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
  std::error_code ec;
  const auto st = fs::symlink_status(key_file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Err{io_error(ec)};
  if (fs::exists(st)) return read_host_key(key_file);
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
  std::vector<StallRecord> rows;
  bool unreadable = false;  // the file exists but could not be read as UTF-8 text
};

LedgerLoad load_ledger(const fs::path& ledger) {
  LedgerLoad out;
  std::error_code ec;
  const auto st = fs::symlink_status(ledger, ec);
  if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(st))) return out;
  auto text = velk::read_file_bounded(ledger, kLedgerReadLimit);
  if (!text || !velk::is_valid_utf8(*text)) {
    out.unreadable = true;
    return out;
  }
  out.rows = parse_ledger(*text);
  return out;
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
      std::error_code ec;
      if (fs::exists(fs::symlink_status(aside, ec))) continue;
      fs::rename(ledger, aside, ec);
      if (ec) return Err{io_error(ec)};
      return {};
    }
    return Err{io_error(moved)};
  }
  return Err{message("no free name to keep the unreadable ledger aside")};
}

// Callers hold the ledger lock.
EngineResult<void> store_ledger(const fs::path& ledger, const std::vector<StallRecord>& rows, bool keep_existing_aside) {
  if (keep_existing_aside) {
    if (auto r = keep_unreadable_aside(ledger); !r) return r;
  }
  std::string text;
  for (const auto& row : rows) text += ledger_row_line(row);
  if (auto s = velk::atomic_write_private(ledger, text); !s) return Err{message(s.error())};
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

std::string unique_stall_id(const std::vector<StallRecord>& rows, const fs::path& vault) {
  std::string id;
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    id = new_stall_id();
    const bool in_ledger = std::any_of(rows.begin(), rows.end(), [&](const StallRecord& r) { return r.id == id; });
    if (!in_ledger && !path_exists(vault / (id + ".latched"))) break;
  }
  return id;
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
  const fs::path stalled(row.stalled);
  if (row.stalled.empty() || !path_exists(stalled)) return std::optional<StoredFile>{};
  std::error_code ec;
  const fs::path real = fs::canonical(stalled, ec);
  if (ec) return Err{io_error(ec)};
  const fs::path vault_real = fs::canonical(vault, ec);
  if (ec || real.parent_path() != vault_real || !fs::is_regular_file(real, ec)) return Err{message(kOutsideVault)};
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
    const fs::path other(rows[i].stalled);
    if (other.filename() != real.filename()) continue;
    std::error_code ec;
    const fs::path other_real = fs::weakly_canonical(other, ec);
    if (!ec && other_real == real) return true;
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

// Decrypts the vault object and checks the plaintext against the row's digest.
EngineResult<std::vector<std::uint8_t>> vault_decrypt(const fs::path& vault, const fs::path& object,
                                                      const std::string& sha256) {
  auto key = load_host_key(vault, KeyCreation::Never);
  if (!key) return Err{std::move(key).error()};
  auto bytes = read_all(object);
  if (!bytes) return Err{std::move(bytes).error()};
  const auto& obj = *bytes;
  if (obj.size() < kHeaderBytes + kTagBytes) return Err{message("vault truncated")};
  if (!std::equal(kMagic.begin(), kMagic.end(), obj.begin())) return Err{message("vault magic mismatch")};
  std::vector<std::uint8_t> plain(obj.size() - kHeaderBytes - kTagBytes);
  unsigned long long plain_len = 0;
  const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, obj.data() + kHeaderBytes,
                                                           obj.size() - kHeaderBytes, nullptr, 0,
                                                           obj.data() + kMagic.size(), key->data());
  key->wipe();
  if (rc != 0) return Err{message("vault decrypt failed")};
  plain.resize(static_cast<std::size_t>(plain_len));
  if (velk::to_hex(sha256_digest(plain)) != velk::to_lower_ascii(sha256)) return Err{message("restored hash mismatch")};
  return plain;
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

EngineResult<StallRecord> stall_by_vault(const VaultPaths& paths, const fs::path& given, const HouseholdReport& report) {
  const fs::path source = resolve_source(given);
  auto key = load_host_key(paths.vault, KeyCreation::WhenVaultEmpty);
  if (!key) return Err{std::move(key).error()};
  if (!path_exists(source)) return Err{message("missing " + source.string())};

  auto digest = sha256_file_hex(source);
  if (!digest) return Err{std::move(digest).error()};
  const std::string h = *digest;
  auto content = read_all(source);
  if (!content) return Err{std::move(content).error()};
  if (velk::to_hex(sha256_digest(*content)) != h) return Err{message("hash mismatch before encrypt")};
  // The object is named by the content and found again by the row's digest:
  // a report digest of other content would leave an object no restore finds.
  if (!report.sha256.empty() && velk::to_lower_ascii(report.sha256) != h) return Err{message("hash mismatch before encrypt")};

  std::array<std::uint8_t, kNonceBytes> nonce{};
  if (auto s = random_bytes(nonce); !s) return Err{message(s.error())};
  const std::vector<std::uint8_t>& plain = *content;
  std::string object(kHeaderBytes + plain.size() + kTagBytes, '\0');
  std::copy(kMagic.begin(), kMagic.end(), object.begin());
  std::copy(nonce.begin(), nonce.end(), object.begin() + static_cast<std::ptrdiff_t>(kMagic.size()));
  unsigned long long cipher_len = 0;
  auto* out = reinterpret_cast<unsigned char*>(object.data()) + kHeaderBytes;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out, &cipher_len, plain.data(), plain.size(), nullptr, 0, nullptr,
                                                nonce.data(), key->data()) != 0 ||
      cipher_len != plain.size() + kTagBytes) {
    return Err{message("vault encrypt failed")};
  }
  key->wipe();

  // Held from the object's write to the row's: a restore or purge of another
  // row of this content must see the new row before it decides the object is
  // no longer needed.
  auto lock = lock_ledger(paths.ledger);
  if (!lock) return Err{std::move(lock).error()};
  const fs::path object_path = paths.vault / (h + ".vault");
  if (auto s = velk::atomic_write_private(object_path, object); !s) return Err{message(s.error())};
  auto proof = sha256_file_hex(object_path);
  if (!proof || *proof != velk::sha256_hex(object)) return Err{message("vault proof hash failed; source retained")};
  if (auto ec = platform::remove_file(source)) return Err{io_error(ec)};

  StallRecord record = new_record(source, object_path, report.sha256.empty() ? h : report.sha256, report);
  LedgerLoad load = load_ledger(paths.ledger);
  record.id = unique_stall_id(load.rows, paths.vault);
  load.rows.insert(load.rows.begin(), record);
  if (auto r = store_ledger(paths.ledger, load.rows, load.unreadable); !r) return Err{std::move(r).error()};
  return record;
}

EngineResult<StallRecord> stall_by_latch(const VaultPaths& paths, const fs::path& given, const HouseholdReport& report) {
  const fs::path source = resolve_source(given);
  if (!path_exists(source)) return Err{message("missing " + source.string())};
  if (auto ec = platform::make_private_dir(paths.vault)) return Err{io_error(ec)};

  // Held from the choice of the id to the row's write, so that the source is
  // never deleted for a copy that cannot get its row.
  auto lock = lock_ledger(paths.ledger);
  if (!lock) return Err{std::move(lock).error()};
  LedgerLoad load = load_ledger(paths.ledger);
  std::string id;
  fs::path latched;
  platform::UniqueFd fd;
  for (int attempt = 0; attempt < kIdAttempts && !fd.valid(); ++attempt) {
    id = new_stall_id();
    if (std::any_of(load.rows.begin(), load.rows.end(), [&](const StallRecord& r) { return r.id == id; })) continue;
    latched = paths.vault / (id + ".latched");
    platform::OpenedFile f = platform::create_exclusive(latched, 0600);
    if (f.ok()) {
      fd = std::move(f.fd);
    } else if (f.error != std::errc::file_exists) {
      return Err{io_error(f.error)};
    }
  }
  if (!fd.valid()) return Err{message("no free stall id")};
  auto copied = copy_into(source, fd.get());
  const std::error_code close_ec = copied ? fd.close() : std::error_code{};
  if (!copied || close_ec) {
    fd.reset();
    (void)platform::remove_file(latched);
    if (!copied) return Err{std::move(copied).error()};
    return Err{io_error(close_ec)};
  }
  if (auto ec = platform::remove_file(source)) return Err{io_error(ec)};

  std::string sha = report.sha256;
  if (sha.empty()) sha = sha256_file_hex(latched).value_or(std::string());
  StallRecord record = new_record(source, latched, sha, report);
  record.id = id;
  load.rows.insert(load.rows.begin(), record);
  if (auto r = store_ledger(paths.ledger, load.rows, load.unreadable); !r) return Err{std::move(r).error()};
  return record;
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

EngineResult<StallRecord> vault_quarantine_file(const VaultPaths& paths, const fs::path& file,
                                                const HouseholdReport& report) {
  auto by_vault = stall_by_vault(paths, file, report);
  if (by_vault) return by_vault;
  auto by_latch = stall_by_latch(paths, file, report);
  if (by_latch) return by_latch;
  return Err{message("vault failed (" + engine_error_display(by_vault.error()) + "); latch failed (" +
                     engine_error_display(by_latch.error()) + ")")};
}

EngineResult<StallRecord> vault_restore(const VaultPaths& paths, const std::string& id) {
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

  const fs::path dest(row.original);
  EngineResult<fs::path> written = fs::path();
  if (stored.kind == StoredKind::VaultObject) {
    auto plain = vault_decrypt(paths.vault, stored.real, row.sha256);
    if (!plain) return Err{std::move(plain).error()};
    written = write_new_destination(dest, [&](int fd) -> EngineResult<void> {
      if (auto ec = platform::write_all(fd, std::span<const std::uint8_t>(*plain))) return Err{io_error(ec)};
      if (auto ec = platform::sync_file(fd)) return Err{io_error(ec)};
      return {};
    });
    wipe(*plain);
  } else {
    written = write_new_destination(dest, [&](int fd) { return copy_into(stored.real, fd); });
  }
  if (!written) return Err{std::move(written).error()};

  if (!needed_by_other_rows(rows, index, stored.real, restored)) {
    if (auto ec = platform::remove_file(stored.real)) return Err{io_error(ec)};
  }
  restored.insert(id);
  if (auto r = store_restored_marks(paths.ledger, restored, rows); !r) return Err{std::move(r).error()};
  if (auto r = store_ledger(paths.ledger, rows, false); !r) return Err{std::move(r).error()};
  row.restoredTo = written->string();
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

}  // namespace velk::engine
