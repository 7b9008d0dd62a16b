// Data protection on this machine: libsodium secretbox under a per-user key.
// The key file is made once, owner-only, by an exclusive create of a
// temporary sibling renamed into place, so that two first users never end up
// with two keys; a key file that is not exactly 32 bytes, not a plain file or
// open to other users is refused, never replaced.
#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "velk/base/hex.h"
#include "velk/platform/data_protection.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folders.h"
#include "velk/platform/random.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

// protect writes these eight bytes at the front of a blob and unprotect compares them before it
// loads a key.
constexpr std::array<std::uint8_t, 8> kMarker = {'V', 'E', 'L', 'K', 'D', 'P', 'B', '1'};
constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
// Marker and nonce take 8 + 24 = 32 bytes; the authentication tag and the ciphertext follow them.
constexpr std::size_t kHeader = kMarker.size() + kNonceBytes;
constexpr std::size_t kMaxData = 64u << 20;

static_assert(kKeyBytes == 32);

struct Key {
  // The destructor wipes the key on each way out of the scope that holds it, early error returns
  // included.
  std::array<std::uint8_t, kKeyBytes> bytes{};
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

ProtectResult failure(std::string text) { return {{}, std::move(text), 0}; }

// Reads the key file; false with `error` when it is unusable. A missing file
// leaves `error` empty and returns false.
bool read_key(const fs::path& path, Key& key, std::string& error) {
  OpenedFile f = open_for_read(path);
  if (!f.ok()) {
    if (f.error != std::errc::no_such_file_or_directory) error = path.string() + ": " + f.error.message();
    return false;
  }
  FileInfo info;
  // The checks look at the open descriptor, not the path, so they describe the very file the key
  // is then read from.
  if (auto ec = stat_fd(f.fd.get(), info)) {
    error = path.string() + ": " + ec.message();
    return false;
  }
  // A mode of 0600 leaves 0 after the mask and passes; 0640 leaves 040 and is refused.
  if (!info.regular || info.size != kKeyBytes || (info.mode & 077) != 0) {
    error = path.string() + ": not a private 32-byte key file";
    return false;
  }
  std::size_t got = 0;
  // One read may give fewer bytes than asked, so the loop goes on behind the part already filled
  // until all 32 are there; an early end of file is an error.
  while (got < kKeyBytes) {
    std::error_code ec;
    const std::ptrdiff_t n = read_some(f.fd.get(), std::span(key.bytes).subspan(got), ec);
    if (n <= 0) {
      error = path.string() + ": " + (n < 0 ? ec.message() : std::string("short key file"));
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

fs::path key_path() { return folders().get(KnownFolder::LocalAppData) / "VELK" / "data-protection.key"; }

// The user's key, made on first use.
bool load_key(Key& key, std::string& error) {
  // Tries the existing file first, and only when it is missing writes a new key under a temporary
  // name and links that to the final one.
  const fs::path path = key_path();
  const fs::path dir = path.parent_path();
  if (read_key(path, key, error)) return true;
  // A key file that is there but cannot be used ends here; a new key would leave the blobs made
  // under the old one unreadable.
  if (!error.empty()) return false;
  if (auto ec = make_private_dir(dir)) {
    error = dir.string() + ": " + ec.message();
    return false;
  }
  Key fresh;
  if (!random().fill(fresh.bytes)) {
    error = "the random source failed";
    return false;
  }
  std::array<std::uint8_t, 8> tag{};
  if (!random().fill(tag)) {
    error = "the random source failed";
    return false;
  }
  std::string suffix;
  // Only the low four bits of each byte are used, so 0xA7 picks digit 7 and the suffix is eight
  // digits long.
  for (std::uint8_t b : tag) suffix += kHexDigitsLower[b & 15];
  const fs::path temp = dir / ("data-protection.key." + suffix + ".tmp");
  OpenedFile out = create_exclusive(temp, 0600);
  if (!out.ok()) {
    error = temp.string() + ": " + out.error.message();
    return false;
  }
  // Write, flush and close all come before the link, so the final name never leads to a
  // half-written key.
  std::error_code ec = write_all(out.fd.get(), std::span<const std::uint8_t>(fresh.bytes));
  if (!ec) ec = sync_file(out.fd.get());
  if (!ec) ec = out.fd.close();
  if (ec) {
    (void)remove_file(temp);
    error = temp.string() + ": " + ec.message();
    return false;
  }
  // Link, not rename: a key that another process made meanwhile wins.
  std::error_code link_ec;
  fs::create_hard_link(temp, path, link_ec);
  (void)remove_file(temp);
  // Flushes the folder only when this call added the new name.
  if (!link_ec) (void)sync_dir(dir);
  if (link_ec && link_ec != std::errc::file_exists) {
    error = path.string() + ": " + link_ec.message();
    return false;
  }
  // The key is read back through the final path, so the process that lost the race gets the
  // winner's key and not its own fresh one.
  return read_key(path, key, error);
}

class HostDataProtection final : public DataProtection {
 public:
  std::optional<fs::path> key_file() const override { return key_path(); }

  ProtectResult protect(std::span<const std::uint8_t> data, ProtectOptions) override {
    // sodium_init gives 1 when the library is already set up, so only a negative answer is a
    // failure.
    if (sodium_init() < 0) return failure("libsodium could not start");
    if (data.size() > kMaxData) return failure("data too large");
    Key key;
    std::string error;
    if (!load_key(key, error)) return failure(error);
    ProtectResult out;
    // 100 bytes of data give a blob of 32 + 16 + 100 = 148 bytes.
    out.bytes.resize(kHeader + crypto_secretbox_MACBYTES + data.size());
    std::memcpy(out.bytes.data(), kMarker.data(), kMarker.size());
    std::uint8_t* nonce = out.bytes.data() + kMarker.size();
    // A new random nonce for each blob: using one twice under the same key would break the secrecy
    // of secretbox.
    randombytes_buf(nonce, kNonceBytes);
    crypto_secretbox_easy(out.bytes.data() + kHeader, data.data(), data.size(), nonce, key.bytes.data());
    return out;
  }

  ProtectResult unprotect(std::span<const std::uint8_t> blob, ProtectOptions) override {
    if (sodium_init() < 0) return failure("libsodium could not start");
    // The length is tested first, so the marker comparison cannot run past a short blob. The
    // shortest one accepted has 48 bytes and holds empty data.
    if (blob.size() < kHeader + crypto_secretbox_MACBYTES ||
        std::memcmp(blob.data(), kMarker.data(), kMarker.size()) != 0) {
      return failure("not a protected blob of this system");
    }
    Key key;
    std::string error;
    if (!load_key(key, error)) return failure(error);
    ProtectResult out;
    out.bytes.resize(blob.size() - kHeader - crypto_secretbox_MACBYTES);
    // The tag is checked with the key, so a changed byte in the nonce, tag or ciphertext fails
    // here, as does a blob made under another key.
    if (crypto_secretbox_open_easy(out.bytes.data(), blob.data() + kHeader, blob.size() - kHeader,
                                   blob.data() + kMarker.size(), key.bytes.data()) != 0) {
      sodium_memzero(out.bytes.data(), out.bytes.size());
      return failure("the blob was not protected by this user or was altered");
    }
    return out;
  }
};

}  // namespace

template <>
DataProtection& host_instance<DataProtection>() {
  static HostDataProtection instance;
  return instance;
}

}  // namespace velk::platform
