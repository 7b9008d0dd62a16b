/*
 * Turns folders of rule text into one signed binary pack on disk, and holds the key handling that
 * needs. rulepack_main checks the subcommand and hands the rest to build_rule_pack, which runs its
 * numbered steps in order and returns at the first failure. A file that cannot be used costs just
 * that file, while a failed folder walk, key load, combined compile, size check or write ends the
 * build. The seal key travels as a SealKey, and the text it was parsed from sits in a WipedText,
 * so both are zeroed on scope exit. The signature covers the encoded bytes exactly, so signing has
 * to be the last change to the pack before it is written.
 */
#include "scanning/rules_pack/rule_pack_builder.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>

#include "scanning/rules/rules.h"
#include "support/env.h"
#include "support/files.h"
#include "velk/base/hex.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/clock.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folder_walk.h"

namespace velk::rule_pack {
namespace fs = std::filesystem;

namespace {

// A key file is a few hundred bytes; a larger one is no key of ours.
constexpr std::uint64_t kMaxKeyFileBytes = 1u << 20;

// sodium_init returns 1 when the library is already set up, so calling this before each use is
// harmless; only a negative result aborts.
void sodium_ready() {
  if (sodium_init() < 0) std::abort();
}

// sodium_memzero is used because the compiler may drop a plain memset on memory that is about to
// be freed. The string keeps its length and holds zeros.
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

// Wipes a text when it ends, on every path out of a scope.
class WipedText {
 public:
  explicit WipedText(std::string text) : text_(std::move(text)) {}
  ~WipedText() { wipe(text_); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  const std::string& get() const { return text_; }

 private:
  std::string text_;
};

Status usage() { return err(std::string(kRulepackUsage)); }

Result<SealKey> pem_seal_key(std::string_view file) {
  if (!is_valid_utf8(file)) return err("key PEM is not UTF-8");
  // load_seal_key caps the file at 1 MiB, so a key arriving that way fits the int cast. The BIO
  // reads `file` in place, so those bytes must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(file.data(), static_cast<int>(file.size())),
                                                &BIO_free);
  if (!bio) return err("PEM key: out of memory");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  // PEM_FLAG_SECURE: the decoding's own buffers and the DER bytes come from
  // the secure heap and are wiped when freed, however this ends.
  if (PEM_read_bio_ex(bio.get(), &name, &header, &der, &der_len, PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) != 1)
    return err("PEM key: not a PEM document");
  // Takes over the three buffers once the PEM read has succeeded, so each return below frees them.
  // The length is kept because the clearing free must know how many DER bytes to zero.
  struct Held {
    char* name;
    char* header;
    unsigned char* der;
    long len;
    ~Held() {
      OPENSSL_secure_free(name);
      OPENSSL_secure_free(header);
      OPENSSL_secure_clear_free(der, static_cast<std::size_t>(len > 0 ? len : 0));
    }
  } held{name, header, der, der_len};
  // Only the unencrypted PKCS#8 label passes; "ENCRYPTED PRIVATE KEY" or "EC PRIVATE KEY" is
  // refused here, before any DER is parsed.
  if (std::string_view(name) != "PRIVATE KEY")
    return err("PEM key: the label is \"" + std::string(name) + "\", not \"PRIVATE KEY\"");
  // d2i moves `p` past what it consumed and leaves `der` alone, which is what lets the later
  // comparison with der + der_len detect trailing bytes.
  const unsigned char* p = der;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, der_len), &PKCS8_PRIV_KEY_INFO_free);
  if (!info) return err("PEM key: not a PKCS#8 private key");
  if (p != der + der_len) return err("PEM key: bytes after the PKCS#8 structure");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKCS82PKEY(info.get()), &EVP_PKEY_free);
  if (!key) return err("PEM key: the PKCS#8 key cannot be read");
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return err("PEM key: not an Ed25519 key");
  std::array<std::uint8_t, 32> raw{};
  // In and out parameter: the buffer's capacity going in, the bytes written coming out.
  std::size_t raw_len = raw.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), raw.data(), &raw_len) != 1 || raw_len != raw.size()) {
    sodium_memzero(raw.data(), raw.size());
    return err("PEM key: not a 32-byte Ed25519 private key");
  }
  SealKey out(raw);
  sodium_memzero(raw.data(), raw.size());
  return out;
}

Result<SealKey> hex_seal_key(std::string_view file) {
  // `digits` below is a view into this copy, so the copy must live until the decoding is done.
  WipedText text(utf8_lossy(file));
  const std::string_view digits = trim_unicode_white_space(text.get());
  // The last format tried, so a file that is none of the three ends with this error. Trimming
  // first lets a hex file end in a newline.
  if (digits.size() != 64 || !std::all_of(digits.begin(), digits.end(), is_hex_digit))
    return err("unrecognised key format");
  // Two digits make one byte, high half first: "1f" gives 1 << 4 | 15 = 31.
  std::array<std::uint8_t, 32> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<std::uint8_t>(hex_digit_value(digits[2 * i]) << 4 | hex_digit_value(digits[2 * i + 1]));
  SealKey out(raw);
  sodium_memzero(raw.data(), raw.size());
  return out;
}

std::string first_line(std::string_view report) {
  // Without a newline find returns npos and substr keeps the whole text. "a\r\nb" gives "a".
  std::string_view line = report.substr(0, report.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// The extension rule of the walk: the text after the last "." of the name,
// none when the only "." is the first character.
bool is_rule_file_name(const fs::path& name) {
  const std::string text = path_utf8(name);
  const std::size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(text).substr(dot + 1);
  // The comparison is case-sensitive: "a.b.yar" passes, "a.YAR" and "a." do not.
  return ext == "yar" || ext == "yara";
}

std::string display(const fs::path& p) { return path_utf8(p); }

}  // namespace

// Declaring the copy operations leaves the class without move operations, so returning or moving a
// key may copy it; each such copy is zeroed here.
SealKey::~SealKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

PublicKey SealKey::public_key() const {
  sodium_ready();
  PublicKey pk{};
  // libsodium's secret key contains the seed, so it is wiped like the seed itself.
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, bytes_.data());
  sodium_memzero(sk, sizeof sk);
  return pk;
}

void SealKey::sign_and_append(std::vector<std::uint8_t>& message) const {
  sodium_ready();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, bytes_.data());
  // The signature goes to its own buffer first, since growing `message` may reallocate the bytes
  // being signed.
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, message.data(), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  message.insert(message.end(), sig, sig + sizeof sig);
}

std::optional<std::string> flag_value(std::span<const std::string> args, std::string_view flag) {
  // Stopping one short of the end means a flag in last place has no value and is passed over. With
  // "--out a --out b" the result is "a".
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return std::nullopt;
}

Result<SealKey> parse_seal_key(std::string_view file) {
  // The PEM prefix is tested before the length, so a 32-byte file that starts with it is parsed as
  // PEM. A raw key must be exactly 32 bytes; with a newline added it falls through to the hex
  // reader and is refused.
  if (file.size() >= 10 && file.starts_with("-----BEGIN")) return pem_seal_key(file);
  if (file.size() == 32) {
    std::array<std::uint8_t, 32> raw{};
    std::copy(file.begin(), file.end(), raw.begin());
    SealKey out(raw);
    sodium_memzero(raw.data(), raw.size());
    return out;
  }
  return hex_seal_key(file);
}

Result<SealKey> load_seal_key() {
  const std::optional<std::string> path = env_text(kSealKeyVariable);
  if (!path) return err("set VELK_SEAL_KEY_PATH");
  auto bytes = read_file_bounded(utf8_path(*path), kMaxKeyFileBytes, platform::ReadWait::NoWait);
  if (!bytes.ok()) return err(bytes.error());
  WipedText file(std::move(bytes).value());
  return parse_seal_key(file.get());
}

Status walk_rule_sources(const fs::path& folder, std::vector<fs::path>& out) {
  // Depth first, a folder's entries right after it; links below the folder
  // are never followed (a link at the folder itself is), and the first
  // folder that cannot be listed ends the walk with its error.
  platform::WalkOptions options;
  options.root_link = platform::Links::Followed;
  options.links = platform::Links::NotFollowed;
  options.errors = platform::WalkErrors::Stop;
  const platform::WalkResult walked = platform::FolderWalk(folder, options).run([&](const platform::WalkEntry& e) {
    // Paths found before a failing folder stay in `out`, so a caller must check the status before
    // using the list.
    if (e.kind == platform::EntryKind::Regular && is_rule_file_name(e.path.filename())) out.push_back(e.path);
    return platform::WalkStep::Continue;
  });
  if (walked.error) return err(display(walked.error_path) + ": " + walked.error.message());
  return {};
}

std::string pack_entry_name(const fs::path& source, const fs::path& file, std::size_t index) {
  const fs::path relative = path_below(source, file);
  const std::string text = utf8_lossy(path_utf8(relative));
  // The index keeps the same relative path in two source folders apart. For index 0, "mal/a-b.yar"
  // becomes "s0_mal_a_b_yar".
  std::string name = "s" + std::to_string(index) + "_";
  std::size_t i = 0;
  char32_t c = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    if (!next_utf8(text, i, c)) {
      // Stepping one byte past the start guarantees progress when decoding fails; the replacement
      // character then becomes "_".
      i = start + 1;
      c = U'\uFFFD';
    }
    // The range test must precede the cast: U+0141 cut to one byte would be 0x41, the letter "A".
    // A multi-byte character yields a single "_".
    name += c < 0x80 && is_ascii_alnum(static_cast<char>(c)) ? static_cast<char>(c) : '_';
  }
  return name;
}

std::optional<RulePackError> compile_pack_entries(const std::vector<PackEntry>& entries) {
  std::vector<NamespacedSource> sources;
  sources.reserve(entries.size());
  for (const PackEntry& e : entries) sources.push_back({e.name, e.data});
  auto compiled = compile_namespaced_sources(sources);
  if (!compiled.ok()) return RulePackError::compile(compiled.error());
  return std::nullopt;
}

Result<std::uint64_t, RulePackError> signed_pack_size(const std::vector<PackEntry>& entries) {
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  if (entries.size() > kU32) return Err{RulePackError::too_large()};
  std::uint64_t total = kHeaderBytes + 4 + kSignatureBytes;
  for (const PackEntry& e : entries) {
    if (e.name.size() > kU32) return Err{RulePackError::too_large()};
    // Each step stays far below overflow: every part is bounded by the limit.
    total += 4 + e.name.size() + 8;
    // The first test keeps the subtraction in the second from wrapping below zero. A pack of
    // exactly kMaxPackBytes is accepted.
    if (total > kMaxPackBytes || e.data.size() > kMaxPackBytes - total) return Err{RulePackError::too_large()};
    total += e.data.size();
  }
  return total;
}

Status build_rule_pack(std::span<const std::string> args, std::ostream& out, std::ostream& err_out) {
  // 1. Sources.
  if (args.size() < 2) return usage();
  std::vector<std::string> sources;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--src") sources.push_back(args[i + 1]);
  if (sources.empty()) return usage();
  // 2. Output folder.
  const std::string out_dir = flag_value(args, "--out").value_or("dist/rules");
  // 3. Seal key (wiped when it goes out of scope, on every path).
  auto key = load_seal_key();
  if (!key.ok()) return err(key.error());
  // 4. Clock and version.
  const auto since_epoch = platform::clock().wall_now().time_since_epoch();
  // A clock set before 1970 counts as 0, as a negative count would turn into a huge unsigned
  // number. Fractions of a second are dropped.
  const std::uint64_t created_at =
      since_epoch.count() < 0
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  // Without --version the creation time doubles as the version. Giving one changes the version and
  // file name but leaves created_at on the clock.
  std::uint64_t version = created_at;
  if (const auto v = flag_value(args, "--version")) {
    const auto parsed = parse_u64_decimal(*v);
    if (!parsed) return err("bad --version");
    version = *parsed;
  }
  // 5. Entries.
  std::vector<PackEntry> entries;
  std::uint64_t skipped = 0;
  for (std::size_t index = 0; index < sources.size(); ++index) {
    const fs::path source = utf8_path(sources[index]);
    std::vector<fs::path> files;
    if (auto walked = walk_rule_sources(source, files); !walked.ok()) return walked;
    // Sorting makes the entry order within a source independent of listing order; sources keep
    // their command-line order.
    std::sort(files.begin(), files.end(), path_components_less);
    for (const fs::path& file : files) {
      auto text = read_file_bounded(file, kMaxPackBytes, platform::ReadWait::NoWait);
      if (!text.ok() || !is_valid_utf8(text.value())) {
        err_out << "skip (not UTF-8): " << display(file) << "\n";
        ++skipped;
        continue;
      }
      // libyara reads a source as a C string: a NUL would cut it short.
      std::string failure;
      if (text.value().find('\0') != std::string::npos) {
        failure = "rule text holds a NUL character";
      } else if (auto alone = compile_rule_source(text.value()); !alone.ok()) {
        // Compiling each file alone first confines its error to that file, instead of failing the
        // combined compile.
        failure = alone.error();
      }
      if (!failure.empty()) {
        err_out << "skip (" << kYaraEngineLabel << " incompatible): " << display(file) << " \u2014 "
                << first_line(failure) << "\n";
        ++skipped;
        continue;
      }
      // The text is moved out, so nothing after this may read it. `index` is the source's position
      // among the --src values, counting sources that yielded no entries.
      entries.push_back({pack_entry_name(source, file, index), std::move(text).value()});
    }
  }
  // 6. Something to pack.
  if (entries.empty()) return err("no compilable rule files found");
  // 7. The combined compile, as the store will compile the pack.
  if (auto failed = compile_pack_entries(entries)) return err("combined compile failed: " + failed->text());
  // 8. Encode, within the store's limits, and sign.
  const auto size = signed_pack_size(entries);
  // Checked before encoding, so an oversized pack is never built in memory. Only success matters
  // here; the size printed at the end is that of the signed pack.
  if (!size.ok()) return err(size.error().text());
  std::vector<std::uint8_t> pack = encode_rule_pack(version, created_at, entries);
  key.value().sign_and_append(pack);
  // 9, 10. The folder, then the pack, written whole or not at all.
  const fs::path folder = utf8_path(out_dir);
  const fs::path target = folder / utf8_path("rules_v" + std::to_string(version) + ".velk");
  if (auto ec = platform::create_directories(folder)) return err(ec.message());
  if (auto written = atomic_write(target, std::string_view(reinterpret_cast<const char*>(pack.data()), pack.size()));
      !written.ok())
    return written;
  // 11. The success line.
  out << "wrote " << display(target) << " (" << entries.size() << " rule files, " << skipped << " skipped, "
      << pack.size() << " bytes)\n";
  return {};
}

int rulepack_main(std::span<const std::string> args, std::ostream& out, std::ostream& err_out) {
  // The empty test comes first because front() on an empty span is undefined. Skip lines were
  // already written by the build, so only the final error is printed below.
  Status result = args.empty() || args.front() != "build" ? usage() : build_rule_pack(args.subspan(1), out, err_out);
  if (result.ok()) return 0;
  err_out << "velk-rulepack: " << result.error() << "\n";
  return 1;
}

}  // namespace velk::rule_pack
