// Sealed quarantine payloads. Every file the removal library holds in
// quarantine is stored encrypted at rest ("sealed"): the magic, a 24-byte
// nonce, the XChaCha20-Poly1305 ciphertext of the whole content and the
// 16-byte tag. A payload sealed now ("VELKQENC2") is bound to where it lies:
// its binding (the name of the folder that holds its item, a quarantine
// set's id, and its path below that folder, the quarantined name first) is
// the associated data, so a payload moved into another set or under another
// name no longer opens. Payloads sealed before ("VELKQENC1", empty
// associated data) keep opening wherever they lie. The key is
// made once per user and kept in "quarantine.key.dpapi" in the removal state
// folder as a data-protection blob. Files are sealed and opened in bounded
// chunks; an opened file reaches its target only after the tag of the whole
// ciphertext has been checked.
//
// Everything written here is owner-only ("D:P(A;OICI;FA;;;OW)" on Windows,
// 0600 / 0700 here) and goes through the atomic write: a temporary sibling
// ("." + name + ".seal-" + pid + "-" + nanoseconds + ".tmp"), flushed, then
// renamed into place. Failures come back as one message text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"
#include "velk/base/result.h"

namespace velk::removal {

inline constexpr std::string_view kSealMagic = "VELKQENC1";       // unbound: empty associated data
inline constexpr std::string_view kBoundSealMagic = "VELKQENC2";  // bound to its binding
inline constexpr std::size_t kSealNonceBytes = 24;
inline constexpr std::size_t kSealHeaderBytes = 9 + kSealNonceBytes;
inline constexpr std::size_t kSealTagBytes = 16;
inline constexpr std::size_t kSealedMinBytes = kSealHeaderBytes + kSealTagBytes;  // 49: empty content
// Plaintexts of this many bytes or more are refused.
inline constexpr std::uint64_t kSealPlainLimit = 274'877'906'880;
inline constexpr std::string_view kOwnerOnlySddl = "D:P(A;OICI;FA;;;OW)";
inline constexpr std::string_view kKeyFileName = "quarantine.key.dpapi";

// The 32-byte sealing key; its bytes are wiped when it ends.
struct SealKey {
  std::array<std::uint8_t, 32> bytes{};
  SealKey() = default;
  SealKey(const SealKey&) = default;
  SealKey& operator=(const SealKey&) = default;
  ~SealKey();
};

// The removal state folder (paths::removal_state_folder); never fails.
std::filesystem::path removal_state_root();

// The sealing key of the state folder: loaded, or made on first use. A new
// key is published without replacing: when another process made one
// meanwhile, its key is loaded and used. Kept for the life of the process
// once loaded (one per state folder).
Result<SealKey> quarantine_key();

// The binding of the payload at `file` that lies in (or, inside a folder
// item, below) the folder `anchor`: the anchor's last name, "/", and the
// path of `file` below the anchor with "/" between names.
std::string seal_binding(const std::filesystem::path& anchor, const std::filesystem::path& file);
// The binding of a payload that is itself an item of the folder it lies in.
std::string item_seal_binding(const std::filesystem::path& file);

// Seals one file in place, bound as an item of its folder or as a file of
// an item of `anchor`. A path that is not an existing regular file, or a
// file that is already sealed, is left alone (success).
Status seal_payload_file(const std::filesystem::path& path);
Status seal_payload_file(const std::filesystem::path& path, const std::filesystem::path& anchor);

// Whether the file's first 9 bytes are either magic.
bool is_sealed_payload(const std::filesystem::path& path);

// The plaintext of a whole sealed file's content, under the state folder's
// key or the given one. A bound payload opens only with its `binding`.
Result<std::vector<std::uint8_t>> open_sealed_bytes(std::span<const std::uint8_t> content,
                                                    std::string_view binding = {});
Result<std::vector<std::uint8_t>> open_sealed_bytes(std::span<const std::uint8_t> content, const SealKey& key,
                                                    std::string_view binding = {});
// A sealed payload of `plain` under `key` with a fresh nonce: bound to
// `binding`, or (without one) unbound as payloads were before.
Result<std::vector<std::uint8_t>> seal_bytes(std::span<const std::uint8_t> plain, const SealKey& key,
                                             std::string_view binding = {});

// How a finished atomic write takes its target's place.
enum class Placement {
  Replace,  // renamed over whatever is there
  NewOnly,  // only where nothing is (the write fails with TargetTaken otherwise)
};

// Why an atomic write failed. ContentInPlace means the new content IS in
// place at the target: only a step after the rename failed (restricting the
// target to its owner, or flushing its folder).
struct WriteFailure {
  enum class Kind { Failed, TargetTaken, ContentInPlace };
  Kind kind = Kind::Failed;
  std::string message;
  bool content_in_place() const { return kind == Kind::ContentInPlace; }
};
using WriteStatus = Result<void, WriteFailure>;

// Writes `bytes` to `path` through an owner-only temporary sibling, flushed,
// then put in place; the target is restricted to its owner afterwards.
WriteStatus write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                  Placement placement = Placement::Replace);

// The atomic write in pieces: begin, write any number of times, commit. A
// write that ends without commit removes its temporary. The temporary is in
// the in-flight set for the object's life.
class AtomicWrite {
 public:
  static Result<AtomicWrite, WriteFailure> begin(const std::filesystem::path& target);
  AtomicWrite(AtomicWrite&&) noexcept;
  AtomicWrite& operator=(AtomicWrite&&) = delete;
  ~AtomicWrite();

  const std::filesystem::path& temp_path() const;
  Status write(std::span<const std::uint8_t> bytes);
  WriteStatus commit(Placement placement);

 private:
  struct Parts;
  explicit AtomicWrite(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// Opens the sealed file `sealed` into `target` (which may be the same path):
// decrypted piece by piece into the atomic write's temporary, which is put in
// place only when the tag is right. A bound payload opens with the binding of
// where it lies: as an item of its folder, or as a file of an item of `anchor`.
WriteStatus open_sealed_file(const std::filesystem::path& sealed, const std::filesystem::path& target,
                             Placement placement);
WriteStatus open_sealed_file(const std::filesystem::path& sealed, const std::filesystem::path& target,
                             Placement placement, const std::filesystem::path& anchor);

// Owner-only access: the protected access list "D:P(A;OICI;FA;;;OW)" where
// the system keeps access lists, else mode 0700 for a folder and 0600 for
// anything else.
Status restrict_to_owner(const std::filesystem::path& path);
// restrict_to_owner when the path can be examined; success when it cannot.
Status restrict_to_owner_if_present(const std::filesystem::path& path);

// The path with its last component replaced by `name` (appended when the path
// has none).
std::filesystem::path sibling_path(const std::filesystem::path& path, const std::filesystem::path& name);
// The last component as text (undecodable bytes replaced), "item" when there
// is none.
std::string item_name(const std::filesystem::path& path);
// The atomic write's temporary name for `target` with these nanoseconds:
// "." + name + ".seal-" + pid + "-" + nanos + ".tmp". The name is shortened
// (at a character boundary) so that the whole stays within 255 bytes.
std::string seal_temp_name(const std::filesystem::path& target, std::uint64_t nanos);

// The paths of temporary files this process is writing or using right now.
// The tree sealing never deletes one of them.
class InFlightSet {
 public:
  void add(const std::filesystem::path& path);
  // Removes one registration of the path.
  void release(const std::filesystem::path& path);
  bool contains(const std::filesystem::path& path) const;

 private:
  struct State;
  State& state() const;
};
InFlightSet& in_flight_paths();

// One registration in the in-flight set (of the path, and of the path with
// its folder resolved), released when the object ends.
class InFlight {
 public:
  InFlight() = default;
  explicit InFlight(std::filesystem::path path);
  InFlight(InFlight&& other) noexcept;
  InFlight& operator=(InFlight&& other) noexcept;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight();
  bool active() const { return !paths_.empty(); }
  void release();

 private:
  std::vector<std::filesystem::path> paths_;
};

}  // namespace velk::removal
