// Keeps the product from judging itself: its programs, installation folders
// and shipped rule and definition files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk {

struct OwnFileEntry {
  std::filesystem::path relative_path;
  std::uint64_t size_bytes = 0;
  std::array<std::uint8_t, 32> sha256{};
};

inline constexpr std::size_t kOwnManifestMax = 512;
inline constexpr std::uint64_t kOwnFileMaxBytes = 4'194'304;

// The folder of the product's rule sources (the first existing candidate), or
// a relative fallback that does not exist.
std::filesystem::path rules_folder();

bool is_product_program_name(const std::filesystem::path& path);
std::optional<std::filesystem::path> app_bundle_root(const std::filesystem::path& path);
bool is_self_path(const std::filesystem::path& path);

// The program's own path and the forms of it the self test compares with,
// read once for a run of checks (a run of many files need not resolve them
// for every file).
struct SelfIdentity {
  std::optional<std::filesystem::path> program;
  std::optional<std::filesystem::path> canonical;         // of `program`
  std::optional<std::filesystem::path> program_bundle;    // app bundle of `program`
  std::optional<std::filesystem::path> canonical_bundle;  // app bundle of `canonical`
};
SelfIdentity self_identity();
bool is_self_path(const std::filesystem::path& path, const SelfIdentity& self);
// The same with the file's canonical form (std::filesystem::canonical; none
// when it has none) already resolved by the caller.
bool is_self_path(const std::filesystem::path& path, const std::optional<std::filesystem::path>& canonical,
                  const SelfIdentity& self);
// True when the file is byte for byte one of the shipped rule or definition
// files (manifest built once per process).
bool self_binary_match(const std::filesystem::path& path);
// The same for `bytes` held in memory as the content of `path`.
bool self_binary_match(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The manifest of the given folders, built as the process-wide one is.
std::vector<OwnFileEntry> build_own_manifest(const std::vector<std::filesystem::path>& folders);
bool manifest_matches(const std::vector<OwnFileEntry>& manifest, const std::filesystem::path& path);

}  // namespace velk
