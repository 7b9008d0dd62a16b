// velk-rulepack: builds one signed rule pack from folders of rule files.
//
//   velk-rulepack build --src <dir>... [--out <dir>] [--version N]
//
// Every rule file is read and compiled alone; files that are not UTF-8 text
// or that the rule engine refuses are skipped with a line on standard error.
// The rest are compiled together, one namespace per entry, as the rule-pack
// store compiles them, then encoded, signed with the Ed25519 seal key named
// by VELK_SEAL_KEY_PATH and written atomically as rules_v<version>.velk.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scanning/rules_pack/rule_pack_format.h"
#include "velk/base/result.h"

namespace velk::rule_pack {

inline constexpr std::string_view kSealKeyVariable = "VELK_SEAL_KEY_PATH";
inline constexpr std::string_view kRulepackUsage =
    "usage: velk-rulepack build --src <dir>... [--out <dir>] [--version N]\n"
    "       set VELK_SEAL_KEY_PATH to the offline key (raw 32 bytes, hex, or PKCS#8 PEM)";

// The 32-byte Ed25519 private key (RFC 8032's seed). Every copy is wiped
// when it ends.
class SealKey {
 public:
  SealKey() = default;
  explicit SealKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  SealKey(const SealKey&) = default;
  SealKey& operator=(const SealKey&) = default;
  ~SealKey();
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  // The public half.
  PublicKey public_key() const;
  // `message` with its 64-byte signature appended.
  void sign_and_append(std::vector<std::uint8_t>& message) const;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// The whole program: the arguments after the program name; what it prints
// goes to `out` and `err`. Returns the exit code (0 or 1).
int rulepack_main(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// The build: the arguments after "build". Prints the skip lines to `err`
// and the success line to `out`; a failure is the text the caller prints.
Status build_rule_pack(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// The argument after the first occurrence of `flag` that has one.
std::optional<std::string> flag_value(std::span<const std::string> args, std::string_view flag);

// The key of the file VELK_SEAL_KEY_PATH names.
Result<SealKey> load_seal_key();
// The key from a key file's bytes: PEM (PKCS#8 Ed25519), raw 32 bytes, or
// 64 hexadecimal digits.
Result<SealKey> parse_seal_key(std::string_view file);

// Appends the rule files below `folder` (extension exactly "yar" or
// "yara"), depth first in listing order; links and junctions are skipped.
Status walk_rule_sources(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);

// The entry name of `file` under the source folder with index `index`:
// "s" + index + "_" + the relative path with every character that is not an
// ASCII letter or digit turned into "_".
std::string pack_entry_name(const std::filesystem::path& source, const std::filesystem::path& file, std::size_t index);

// Compiles the entries together, one namespace per entry name, as the
// store does; the built set is discarded.
std::optional<RulePackError> compile_pack_entries(const std::vector<PackEntry>& entries);

// The size of the signed pack of `entries`; TooLarge when it would pass the
// store's limit, or a count or name length does not fit 32 bits.
Result<std::uint64_t, RulePackError> signed_pack_size(const std::vector<PackEntry>& entries);

}  // namespace velk::rule_pack
