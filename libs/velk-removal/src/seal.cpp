/*
 * Encrypts files and byte blocks with XChaCha20-Poly1305 and opens them again. A payload is a
 * 9-byte magic, a nonce, the ciphertext and a tag over the whole; the bound form also ties it to
 * the file's place below an anchor folder. The key is loaded or made once per state folder and
 * then cached. File output goes through AtomicWrite, which registers its temporary in a
 * process-wide in-flight set, restricts it to the owner and moves it into place when complete;
 * open_sealed_scratch writes its target directly instead.
 */
#include "velk/removal/seal.h"
#include "velk/removal/seal_tree.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <velk/platform/data_protection.h>
#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>
#include <velk/platform/file_security.h>
#include <velk/platform/process_identity.h>

#include "scan_copy_internal.h"
#include "support/aead_stream.h"
#include "support/clock.h"
#include "support/paths.h"
#include "support/random.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"

namespace velk::removal {
namespace {

namespace fs = std::filesystem;

// 1u << 20 bytes is 1 MiB, the piece size for sealing and opening files, so a large payload need
// not be held in memory whole.
constexpr std::size_t kChunk = 1u << 20;
// 255 bytes is the usual limit for one path component; the generated temporary and scan names are
// cut to stay within it.
constexpr std::size_t kNameMax = 255;
constexpr std::uint64_t kKeyFileLimit = 1u << 20;
constexpr const char* kSealFailed = "could not seal quarantine payload";
constexpr const char* kOpenFailed = "could not open quarantine payload";
constexpr const char* kNotSealed = "quarantine payload is not sealed";

std::string system_text(const fs::path& p, const std::error_code& ec) { return p.string() + ": " + ec.message(); }

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// `text` cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string shortened(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[cut] is the first byte to be dropped. While it is a continuation byte the cut lies inside
  // a character and moves back: a two-byte "é" with max 1 is cut to nothing, not to half a
  // character.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

// Reads until `out` is full or the file ends; the count, or -1.
std::ptrdiff_t read_full(int fd, std::span<std::uint8_t> out, std::error_code& ec) {
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so reads repeat until the span is full. A
  // shorter count therefore means the end of the file, which open_sealed_pieces relies on to
  // notice a truncated payload.
  while (got < out.size()) {
    const std::ptrdiff_t n = platform::read_some(fd, out.subspan(got), ec);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<std::ptrdiff_t>(got);
}

WriteFailure failed(std::string message) { return {WriteFailure::Kind::Failed, std::move(message)}; }

// Keyed by folder, so that a change of state folder leads to that folder's own key and not to the
// one cached before.
struct KeyCache {
  std::mutex mu;
  std::map<fs::path, SealKey> keys;  // by state folder
};
KeyCache& key_cache() {
  static KeyCache cache;
  return cache;
}

// The key file holds a protected blob, not the key itself. The unprotected bytes are wiped whether
// or not their length is right, before the function returns.
Result<SealKey> load_key_file(const fs::path& key_path) {
  auto blob = read_file_bounded(key_path, kKeyFileLimit);
  if (!blob) return err(std::move(blob).error());
  platform::ProtectResult plain = platform::data_protection().unprotect(bytes_of(*blob), {});
  if (!plain.ok()) return err("DPAPI unprotect failed: CryptUnprotectData failed");
  SealKey key;
  const bool right = plain.bytes.size() == key.bytes.size();
  if (right) std::copy(plain.bytes.begin(), plain.bytes.end(), key.bytes.begin());
  sodium_memzero(plain.bytes.data(), plain.bytes.size());
  if (!right) return err("DPAPI quarantine key is the wrong length");
  return key;
}

// Restricts the folder before looking for a key in it, also when the folder existed already. If a
// key file is there but cannot be loaded, the error is returned and no new key is made, since a
// new key could not open what the old one sealed.
Result<SealKey> load_or_create_key(const fs::path& folder) {
  if (auto ec = platform::make_private_dir(folder)) return err(system_text(folder, ec));
  if (auto st = restrict_to_owner_if_present(folder); !st) return err(std::move(st).error());
  const fs::path key_path = folder / utf8_path(kKeyFileName);
  platform::FileInfo info;
  if (!platform::stat_path(key_path, info) && info.regular) return load_key_file(key_path);

  auto fresh = random_array<32>();
  if (!fresh) return err(std::move(fresh).error());
  SealKey key;
  key.bytes = *fresh;
  // The key now lives in `key`, whose destructor wipes it, so the loose copy is wiped here.
  sodium_memzero(fresh->data(), fresh->size());
  platform::ProtectResult blob = platform::data_protection().protect(key.bytes, {});
  if (!blob.ok()) return err("DPAPI protect failed: CryptProtectData failed");
  if (blob.bytes.empty()) return err("DPAPI protect returned an empty blob");
  // Never over a key another process published meanwhile: everything sealed
  // with that key would become unreadable. The loser takes the winner's key.
  WriteStatus written = write_file_atomically(key_path, blob.bytes, Placement::NewOnly);
  if (!written) {
    if (written.error().kind == WriteFailure::Kind::TargetTaken) return load_key_file(key_path);
    return err(std::move(written).error().message);
  }
  return key;
}

// A sealing or opening stream under `key`, with the binding as associated data.
Result<aead::Stream> stream_for(aead::Stream::Direction direction, const SealKey& key,
                                std::span<const std::uint8_t> nonce, std::string_view binding = {}) {
  return aead::Stream::start(direction, aead::Cipher::XChaCha20Poly1305, key.bytes, nonce, bytes_of(binding));
}

// Which of the two forms the first 9 bytes name, if either.
enum class SealForm { None, Unbound, Bound };
// A match says which form to try, not that the payload is intact; the tag check decides that.
// Input shorter than the magic is None.
SealForm form_of(std::span<const std::uint8_t> head) {
  if (head.size() < kSealMagic.size()) return SealForm::None;
  auto is = [&](std::string_view magic) { return std::equal(magic.begin(), magic.end(), head.begin()); };
  if (is(kSealMagic)) return SealForm::Unbound;
  if (is(kBoundSealMagic)) return SealForm::Bound;
  return SealForm::None;
}

// The associated data a payload of this form opens with.
std::string_view associated_for(SealForm form, std::string_view binding) {
  // An unbound payload was sealed without associated data, so the caller's binding has to be left
  // out or the tag check would fail.
  return form == SealForm::Bound ? binding : std::string_view{};
}

}  // namespace

SealKey::~SealKey() { sodium_memzero(bytes.data(), bytes.size()); }

fs::path removal_state_root() { return paths::removal_state_folder(); }

// Holds the mutex through loading and creating, so that threads of one process do not both make a
// key for the same folder. A failure is not cached, and the next call tries again. A lock error
// comes back as a message, not as an exception.
Result<SealKey> quarantine_key() {
  KeyCache& cache = key_cache();
  std::unique_lock<std::mutex> lock(cache.mu, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return err("quarantine key lock failed");
  }
  const fs::path folder = removal_state_root();
  if (auto it = cache.keys.find(folder); it != cache.keys.end()) return it->second;
  auto key = load_or_create_key(folder);
  if (key) cache.keys.emplace(folder, *key);
  return key;
}

// ---- owner-only access ----

Status restrict_to_owner(const fs::path& path) {
  platform::FileSecurity& security = platform::file_security();
  platform::SecurityStatus st;
  if (security.form() == platform::AccessForm::Descriptors) {
    // Applied as protected, so that entries inherited from the parent folder do not widen the
    // access.
    st = security.apply_dacl_sddl(path, kOwnerOnlySddl, true);
    if (st.stage == platform::SecurityStatus::Stage::Parse) return err("could not build an owner-only security descriptor");
    if (st.stage == platform::SecurityStatus::Stage::NoDacl) return err("owner-only security descriptor has no DACL");
  } else {
    const bool folder = platform::kind(path, platform::Links::Followed) == platform::EntryKind::Folder;
    // A folder needs the execute bit to be entered, hence 0700 for folders and 0600 for files.
    st = security.set_mode(path, folder ? 0700 : 0600);
  }
  if (!st.ok()) return err("could not restrict " + path.string() + " to the owner (" + st.error + ")");
  return {};
}

Status restrict_to_owner_if_present(const fs::path& path) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (platform::kind(path, platform::Links::Followed, kind) || kind == platform::EntryKind::Missing) return {};
  return restrict_to_owner(path);
}

// ---- names ----

fs::path sibling_path(const fs::path& path, const fs::path& name) {
  // A path ending in a separator names the folder itself, so "/a/b/" with "x" gives "/a/b/x",
  // while "/a/b" with "x" gives "/a/x".
  if (!path.has_filename()) return path / name;
  return path.parent_path() / name;
}

std::string item_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.empty() ? std::string("item") : utf8_lossy(name);
}

// The item's name is shortened, not the tail, because the process id and time keep the names
// apart. With the tail ".seal-1234-1700000000000000000.tmp" of 34 bytes and the leading dot, 220
// bytes remain for the name.
std::string seal_temp_name(const fs::path& target, std::uint64_t nanos) {
  const std::string tail = ".seal-" + std::to_string(platform::process_identity().pid()) + "-" +
                           std::to_string(nanos) + ".tmp";
  return "." + shortened(item_name(target), kNameMax - 1 - tail.size()) + tail;
}

// The item's name comes last here, so its extension survives unless the name has to be cut. A head
// of ".scan-1234-1700000000000000000-" takes 31 bytes and leaves 224.
std::string scan_copy_name(const fs::path& sealed, std::uint64_t nanos) {
  const std::string head =
      ".scan-" + std::to_string(platform::process_identity().pid()) + "-" + std::to_string(nanos) + "-";
  return head + shortened(item_name(sealed), kNameMax - head.size());
}

// ---- the in-flight set ----

struct InFlightSet::State {
  mutable std::mutex mu;
  // A multiset, so a path registered twice stays listed until both registrations are released.
  std::multiset<fs::path> paths;
};

InFlightSet::State& InFlightSet::state() const {
  // A function-local static, so InFlightSet objects share one state and one mutex.
  static State s;
  return s;
}

void InFlightSet::add(const fs::path& path) {
  std::lock_guard g(state().mu);
  state().paths.insert(path);
}

void InFlightSet::release(const fs::path& path) {
  std::lock_guard g(state().mu);
  // Erasing through the iterator drops one registration; erasing by value would drop the equal
  // ones of other holders too.
  if (auto it = state().paths.find(path); it != state().paths.end()) state().paths.erase(it);
}

bool InFlightSet::contains(const fs::path& path) const {
  std::lock_guard g(state().mu);
  return state().paths.count(path) != 0;
}

InFlightSet& in_flight_paths() {
  static InFlightSet set;
  return set;
}

// Registers the path as given and, where it differs, its resolved form, so that a lookup under
// either spelling finds it. If resolving fails, the given path alone is registered.
InFlight::InFlight(fs::path path) {
  fs::path resolved;
  const std::error_code ec = platform::weakly_canonical(path, resolved);
  paths_.push_back(std::move(path));
  if (!ec && resolved != paths_.front()) paths_.push_back(std::move(resolved));
  for (const fs::path& p : paths_) in_flight_paths().add(p);
}

// The source is cleared explicitly: paths left in it would be released by its destructor although
// this object now owns the registrations.
InFlight::InFlight(InFlight&& other) noexcept : paths_(std::move(other.paths_)) { other.paths_.clear(); }

InFlight& InFlight::operator=(InFlight&& other) noexcept {
  if (this != &other) {
    release();
    paths_ = std::move(other.paths_);
    other.paths_.clear();
  }
  return *this;
}

InFlight::~InFlight() { release(); }

void InFlight::release() {
  for (const fs::path& p : paths_) in_flight_paths().release(p);
  paths_.clear();
}

// ---- the atomic write ----

struct AtomicWrite::Parts {
  // The order of these members matters. They are destroyed in reverse, so the staged file goes
  // before the registration that covers its temporary.
  fs::path target;
  InFlight registration;
  StagedFile staged;
};

AtomicWrite::AtomicWrite(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
AtomicWrite::AtomicWrite(AtomicWrite&&) noexcept = default;
// The staged file removes its temporary before the registration is released.
AtomicWrite::~AtomicWrite() = default;

const fs::path& AtomicWrite::temp_path() const { return parts_->staged.temp_path(); }

Result<AtomicWrite, WriteFailure> AtomicWrite::begin(const fs::path& target) {
  // Exclusive, so that two writes in one nanosecond never share a file.
  std::uint64_t nanos = unix_now_ns();
  std::error_code last;
  // The name is registered before the file is created, so the temporary does not exist
  // unregistered. A taken name is retried with the next nanosecond value, up to 64 times; the
  // failed attempt's registration ends with its iteration. Other errors return at once.
  for (int attempt = 0; attempt < 64; ++attempt, ++nanos) {
    fs::path temp = sibling_path(target, utf8_path(seal_temp_name(target, nanos)));
    InFlight registration(temp);
    auto staged = StagedFile::create(temp, 0600);
    if (staged) {
      return AtomicWrite(std::unique_ptr<Parts>(new Parts{target, std::move(registration), std::move(*staged)}));
    }
    last = staged.error();
    if (last != std::errc::file_exists) return Err<WriteFailure>{failed(system_text(temp, last))};
  }
  return Err<WriteFailure>{failed(system_text(target, last))};
}

Status AtomicWrite::write(std::span<const std::uint8_t> bytes) {
  if (auto ec = parts_->staged.write(bytes)) return err(system_text(parts_->staged.temp_path(), ec));
  return {};
}

// Finishes and restricts the temporary before placing it, so the target does not appear with wider
// access or partial content. The failure kind tells the caller what happened: TargetTaken when a
// NewOnly target exists, ContentInPlace when the content reached the target but something after
// that failed, Failed otherwise. The object is used up afterwards, whatever the result.
WriteStatus AtomicWrite::commit(Placement placement) {
  Parts& p = *parts_;
  const fs::path temp = p.staged.temp_path();
  // However it ends, the temporary is gone (or in place) before its
  // registration is released.
  struct Done {
    Parts& p;
    ~Done() {
      p.staged.discard();
      p.registration.release();
    }
  } done{p};
  if (auto ec = p.staged.finish()) return Err<WriteFailure>{failed(system_text(temp, ec))};
  if (auto st = restrict_to_owner(temp); !st) return Err<WriteFailure>{failed(std::move(st).error())};
  const std::error_code ec = placement == Placement::Replace ? p.staged.replace(p.target) : p.staged.place_new(p.target);
  if (ec) {
    WriteFailure::Kind kind = WriteFailure::Kind::Failed;
    if (p.staged.placed()) {
      kind = WriteFailure::Kind::ContentInPlace;
    } else if (ec == std::errc::file_exists && placement == Placement::NewOnly) {
      kind = WriteFailure::Kind::TargetTaken;
    }
    return Err<WriteFailure>{WriteFailure{kind, system_text(p.target, ec)}};
  }
  // The content is already at the target here, so a failure is reported as ContentInPlace and is
  // not undone.
  if (auto st = restrict_to_owner(p.target); !st) {
    return Err<WriteFailure>{WriteFailure{WriteFailure::Kind::ContentInPlace, std::move(st).error()}};
  }
  return {};
}

WriteStatus write_file_atomically(const fs::path& path, std::span<const std::uint8_t> bytes, Placement placement) {
  auto w = AtomicWrite::begin(path);
  if (!w) return Err<WriteFailure>{std::move(w).error()};
  if (auto st = w->write(bytes); !st) return Err<WriteFailure>{failed(std::move(st).error())};
  return w->commit(placement);
}

// ---- sealing and opening ----

std::string seal_binding(const fs::path& anchor, const fs::path& file) {
  // Joins the anchor's own name and the file's path below it: anchor "/q/item1" and file
  // "/q/item1/a/b.txt" give "item1/a/b.txt". Folders above the anchor take no part, so the tree
  // can be moved, but renaming the anchor or something on the way to the file changes the binding.
  // A trailing separator on the anchor is dropped first.
  fs::path folder = anchor.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  return item_name(folder) + "/" + utf8_lossy(file.lexically_normal().lexically_relative(folder).generic_string());
}

// Takes the file's own folder as the anchor, so "/q/x.bin" is bound as "q/x.bin".
std::string item_seal_binding(const fs::path& file) { return seal_binding(file.parent_path(), file); }

// Reads the magic and nothing more, so true does not mean that the payload will open. A file that
// cannot be opened or is too short gives false.
bool is_sealed_payload(const fs::path& path) {
  platform::OpenedFile f = platform::open_for_read(path, platform::ReadWait::NoWait);
  if (!f.ok()) return false;
  std::array<std::uint8_t, 9> head{};
  std::error_code ec;
  const std::ptrdiff_t n = platform::read_some(f.fd.get(), head, ec);
  return n == static_cast<std::ptrdiff_t>(head.size()) && form_of(head) != SealForm::None;
}

Status seal_payload_file(const fs::path& path) { return seal_payload_file(path, path.parent_path()); }

// Seals a file in place, in the bound form. Something that is not a regular file, or is sealed
// already, is success without a change, so a repeated call does not seal twice. Until the commit
// at the end the plain file stays as it was.
Status seal_payload_file(const fs::path& path, const fs::path& anchor) {
  platform::FileInfo info;
  if (platform::stat_path(path, info) || !info.regular) return {};
  if (is_sealed_payload(path)) return {};
  platform::OpenedFile in = platform::open_for_read(path, platform::ReadWait::NoWait);
  if (!in.ok()) return err(system_text(path, in.error));
  auto key = quarantine_key();
  if (!key) return err(std::move(key).error());
  // Refuses an oversized file before work starts; the running total in the loop repeats the test
  // for a file that grows while it is read.
  if (info.size >= kSealPlainLimit) return err(kSealFailed);
  auto nonce = random_array<kSealNonceBytes>();
  if (!nonce) return err(std::move(nonce).error());
  const std::string binding = seal_binding(anchor, path);
  auto stream = stream_for(aead::Stream::Direction::Seal, *key, *nonce, binding);
  if (!stream) return err(kSealFailed);

  auto out = AtomicWrite::begin(path);
  if (!out) return err(std::move(out).error().message);
  // The order magic, nonce, ciphertext, tag is what open_sealed_pieces reads back. An early return
  // from here on destroys `out`, which discards the temporary.
  if (auto st = out->write(bytes_of(kBoundSealMagic)); !st) return st;
  if (auto st = out->write(*nonce); !st) return st;
  aead::PieceBuffer buf(info.size, kChunk);
  std::uint64_t total = 0;
  while (true) {
    std::error_code ec;
    const std::ptrdiff_t n = read_full(in.fd.get(), buf.bytes(), ec);
    if (n < 0) return err(system_text(path, ec));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    const std::span<std::uint8_t> piece(buf.data(), static_cast<std::size_t>(n));
    if (total >= kSealPlainLimit || !stream->update(piece, piece)) return err(kSealFailed);
    if (auto st = out->write(piece); !st) return st;
  }
  const aead::Tag tag = stream->finish_seal();
  if (auto st = out->write(tag); !st) return st;
  // The plain file is closed before the sealed one replaces it: Windows
  // refuses to replace a file that is still open.
  in.fd.reset();
  if (auto done = out->commit(Placement::Replace); !done) return err(std::move(done).error().message);
  return {};
}

// Seals a block in memory, in the bound form when a binding is given and the unbound form
// otherwise. With the 24-byte nonce and 16-byte tag of XChaCha20-Poly1305, 100 plain bytes become
// 9 + 24 + 100 + 16 = 149.
Result<std::vector<std::uint8_t>> seal_bytes(std::span<const std::uint8_t> plain, const SealKey& key,
                                             std::string_view binding) {
  if (plain.size() >= kSealPlainLimit) return err(kSealFailed);
  auto nonce = random_array<kSealNonceBytes>();
  if (!nonce) return err(std::move(nonce).error());
  auto stream = stream_for(aead::Stream::Direction::Seal, key, *nonce, binding);
  if (!stream) return err(kSealFailed);
  std::vector<std::uint8_t> out(kSealHeaderBytes + plain.size() + kSealTagBytes);
  const std::string_view magic = binding.empty() ? kSealMagic : kBoundSealMagic;
  std::copy(magic.begin(), magic.end(), out.begin());
  std::copy(nonce->begin(), nonce->end(), out.begin() + 9);
  const std::span<std::uint8_t> body(out.data() + kSealHeaderBytes, plain.size());
  if (!stream->update(plain, body)) return err(kSealFailed);
  const aead::Tag tag = stream->finish_seal();
  std::copy(tag.begin(), tag.end(), out.end() - kSealTagBytes);
  return out;
}

Result<std::vector<std::uint8_t>> open_sealed_bytes(std::span<const std::uint8_t> content, const SealKey& key,
                                                    std::string_view binding) {
  const SealForm form = form_of(content);
  // This test comes before the subtraction below, which would wrap for shorter content. Content of
  // exactly the minimum size opens to an empty vector.
  if (content.size() < kSealedMinBytes || form == SealForm::None) return err(kNotSealed);
  auto stream = stream_for(aead::Stream::Direction::Open, key, content.subspan(9, kSealNonceBytes),
                           associated_for(form, binding));
  if (!stream) return err(kOpenFailed);
  const std::size_t n = content.size() - kSealedMinBytes;
  std::vector<std::uint8_t> plain(n);
  if (!stream->update(content.subspan(kSealHeaderBytes, n), plain) ||
      !stream->finish_open(content.last<kSealTagBytes>())) {
    // The decrypted bytes did not pass the tag check, so they are wiped and not handed out.
    sodium_memzero(plain.data(), plain.size());
    return err(kOpenFailed);
  }
  return plain;
}

// Tests the form before asking for the key, because quarantine_key may create a key file and
// content that is not sealed gives no reason for that.
Result<std::vector<std::uint8_t>> open_sealed_bytes(std::span<const std::uint8_t> content, std::string_view binding) {
  if (content.size() < kSealedMinBytes || form_of(content) == SealForm::None) return err(kNotSealed);
  auto key = quarantine_key();
  if (!key) return err(std::move(key).error());
  return open_sealed_bytes(content, *key, binding);
}

WriteStatus open_sealed_file(const fs::path& sealed, const fs::path& target, Placement placement) {
  return open_sealed_file(sealed, target, placement, sealed.parent_path());
}

namespace {

// Opens the sealed file `sealed` (bound to where it lies below `anchor`)
// piece by piece into `out`: out.start() once the payload, its key and its
// binding are known, then out.write(piece) for each piece; success only when
// the tag of the whole ciphertext is right. The input is closed before
// returning.
template <class Out>
WriteStatus open_sealed_pieces(const fs::path& sealed, const fs::path& anchor, Out& out) {
  platform::OpenedFile in = platform::open_for_read(sealed, platform::ReadWait::NoWait);
  if (!in.ok()) return Err<WriteFailure>{failed(system_text(sealed, in.error))};
  platform::FileInfo info;
  // Asks the open descriptor, not the path, so the size belongs to the file being read even if the
  // name is replaced meanwhile.
  if (auto ec = platform::stat_fd(in.fd.get(), info)) return Err<WriteFailure>{failed(system_text(sealed, ec))};
  std::array<std::uint8_t, kSealHeaderBytes> header{};
  std::error_code ec;
  const std::ptrdiff_t got = read_full(in.fd.get(), header, ec);
  if (got < 0) return Err<WriteFailure>{failed(system_text(sealed, ec))};
  const SealForm form = form_of(header);
  if (!info.regular || info.size < kSealedMinBytes || got != static_cast<std::ptrdiff_t>(header.size()) ||
      form == SealForm::None) {
    return Err<WriteFailure>{failed(kNotSealed)};
  }
  auto key = quarantine_key();
  if (!key) return Err<WriteFailure>{failed(std::move(key).error())};
  const std::string binding = seal_binding(anchor, sealed);
  auto stream = stream_for(aead::Stream::Direction::Open, *key, std::span(header).subspan(9),
                           associated_for(form, binding));
  if (!stream) return Err<WriteFailure>{failed(kOpenFailed)};

  // Called after the header, key and stream checks, so that input which is not sealed creates no
  // output file.
  if (auto started = out.start(); !started) return started;
  // The size on disk less header and tag is the ciphertext length; the minimum checked above keeps
  // it from wrapping. The loop stops in front of the tag, which is read separately.
  std::uint64_t left = info.size - kSealedMinBytes;
  aead::PieceBuffer buf(left, kChunk);
  while (left > 0) {
    const std::span<std::uint8_t> piece(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
    const std::ptrdiff_t n = read_full(in.fd.get(), piece, ec);
    if (n < 0) return Err<WriteFailure>{failed(system_text(sealed, ec))};
    // A file that shrank under us cannot be authentic.
    if (n != static_cast<std::ptrdiff_t>(piece.size()) || !stream->update(piece, piece)) {
      return Err<WriteFailure>{failed(kOpenFailed)};
    }
    if (auto st = out.write(piece); !st) return Err<WriteFailure>{failed(std::move(st).error())};
    left -= piece.size();
  }
  std::array<std::uint8_t, kSealTagBytes> tag{};
  const std::ptrdiff_t tag_got = read_full(in.fd.get(), tag, ec);
  if (tag_got < 0) return Err<WriteFailure>{failed(system_text(sealed, ec))};
  // What was written holds unverified plaintext until here; the caller
  // removes it when the tag is wrong.
  if (tag_got != static_cast<std::ptrdiff_t>(tag.size()) || !stream->finish_open(tag)) {
    return Err<WriteFailure>{failed(kOpenFailed)};
  }
  return {};
}

}  // namespace

WriteStatus open_sealed_file(const fs::path& sealed, const fs::path& target, Placement placement,
                             const fs::path& anchor) {
  // Into the atomic write's temporary: owner-only, in flight, and gone when
  // opening fails.
  struct Staged {
    const fs::path& target;
    std::optional<AtomicWrite> write_to;
    WriteStatus start() {
      auto w = AtomicWrite::begin(target);
      if (!w) return Err<WriteFailure>{std::move(w).error()};
      write_to.emplace(std::move(*w));
      return {};
    }
    Status write(std::span<const std::uint8_t> piece) { return write_to->write(piece); }
  } out{target, std::nullopt};
  // On failure `out` is destroyed with its write uncommitted, so the temporary and its plaintext
  // are discarded and the target is left alone.
  if (auto opened = open_sealed_pieces(sealed, anchor, out); !opened) return opened;
  // The sealed file is closed by now, before the commit, which may replace
  // it (see seal_payload_file).
  return out.write_to->commit(placement);
}

WriteStatus open_sealed_scratch(const fs::path& sealed, const fs::path& target, const fs::path& anchor) {
  struct Scratch {
    const fs::path& target;
    platform::UniqueFd fd;
    bool made = false;
    // Closes the file before removing it, since Windows can refuse to delete an open file.
    ~Scratch() {
      fd.reset();
      if (made) (void)platform::remove_file(target);
    }
    WriteStatus start() {
      platform::OpenedFile f = platform::create_exclusive(target, 0600);
      if (!f.ok()) return Err<WriteFailure>{failed(system_text(target, f.error))};
      fd = std::move(f.fd);
      // Set right after the creation, so a failure to restrict the file still removes it. When the
      // creation itself fails because the name is taken, the flag stays false and the existing
      // file is not deleted.
      made = true;
      if (auto st = restrict_to_owner(target); !st) return Err<WriteFailure>{failed(std::move(st).error())};
      return {};
    }
    Status write(std::span<const std::uint8_t> piece) {
      if (auto ec = platform::write_all(fd.get(), piece)) return err(system_text(target, ec));
      return {};
    }
  } out{target, {}};
  if (auto opened = open_sealed_pieces(sealed, anchor, out); !opened) return opened;
  // Closing can report a late write error. `made` is still true at this point, so the incomplete
  // copy is removed on return.
  if (auto ec = out.fd.close()) return Err<WriteFailure>{failed(system_text(target, ec))};
  out.made = false;  // kept: the caller reads it, then removes it
  return {};
}

}  // namespace velk::removal
