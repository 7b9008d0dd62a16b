// The account of one file preservation run: what was selected, where it went,
// the counts, the failures and, per file, the digests of source and copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "assurance/case_model/case_words.h"
#include "velk/base/json/codec.h"

namespace velk::assurance {

// One file of the run. The digests, the two flags and the error are independent members, and the
// type does not derive `verified` from comparing the digests; the code that fills the entry
// decides it.
struct FilePreserveEntry {
  std::string relativePath;
  // 64 bits, since a single file can exceed what 32 bits hold: 5,000,000,000 bytes is above the
  // 32-bit limit of 4,294,967,295.
  std::uint64_t sizeBytes = 0;
  // Empty means no digest is recorded, which is not a mismatch. Two empty optionals compare equal,
  // so check that both have a value before taking srcSha256 == destSha256 as a match.
  std::optional<std::string> srcSha256;
  std::optional<std::string> destSha256;
  bool verified = false;
  // Separate from `verified`, so an entry can be verified without this being set; read both before
  // claiming a full-hash check.
  bool verifiedFullHash = false;
  std::optional<std::string> error;
  bool operator==(const FilePreserveEntry&) const = default;
};

// Starts as Incomplete with zero counts and no finish time, so a manifest saved early does not
// look like a finished run.
struct FilePreservationManifest {
  std::uint32_t schemaVersion = 1;
  std::string algorithmVersion;
  std::string caseId;
  FilePreserveStatus status = FilePreserveStatus::Incomplete;
  std::string startedAt;
  std::optional<std::string> finishedAt;
  std::vector<std::string> sourceRoots;
  std::string destination;
  // File counts are 32-bit and byte counts 64-bit. They are stored and not taken from entries:
  // adding an entry with sizeBytes = 100 leaves filesPlanned and bytesPlanned unchanged until the
  // caller updates them.
  std::uint32_t filesPlanned = 0;
  std::uint32_t filesCopied = 0;
  std::uint32_t filesVerified = 0;
  std::uint64_t bytesPlanned = 0;
  std::uint64_t bytesCopied = 0;
  // A flag only; neither list below shows by its length whether it was set, so pass it on wherever
  // the manifest is summarised.
  bool truncated = false;
  std::vector<std::string> verifyFailures;
  std::vector<FilePreserveEntry> entries;
  std::string velkVersion;
  // False until set, so consent has to be recorded explicitly.
  bool consentAcknowledged = false;
  std::string honestyNote;
  bool operator==(const FilePreservationManifest&) const = default;
};

}  // namespace velk::assurance

// Both also read from an array of all their values in key order.
template <>
struct velk::json::RecordShape<velk::assurance::FilePreserveEntry> {
  using T = velk::assurance::FilePreserveEntry;
  static constexpr std::string_view name = "FilePreserveEntry";
  static constexpr bool accepts_array = true;
  // Set in addition to accepts_array, and it covers the nullable keys too: an entry in array form
  // carries seven values, including those for digests and error that may be empty.
  static constexpr bool array_needs_every_value = true;
  // Position gives each value its meaning in the array form, so reordering the entries changes
  // that format. The neighbours srcSha256 and destSha256 have the same type, and swapping them
  // would still compile.
  static constexpr auto fields = std::tuple{field("relativePath", &T::relativePath),
                                            field("sizeBytes", &T::sizeBytes),
                                            nullable_field("srcSha256", &T::srcSha256),
                                            nullable_field("destSha256", &T::destSha256),
                                            field("verified", &T::verified),
                                            field("verifiedFullHash", &T::verifiedFullHash),
                                            nullable_field("error", &T::error)};
};

template <>
struct velk::json::RecordShape<velk::assurance::FilePreservationManifest> {
  using T = velk::assurance::FilePreservationManifest;
  static constexpr std::string_view name = "FilePreservationManifest";
  static constexpr bool accepts_array = true;
  // Here the array form takes 19 values, with verifyFailures and entries counted although they are
  // default_field entries.
  static constexpr bool array_needs_every_value = true;
  // Appending a key lengthens the array form as well, so an array of 19 values written earlier
  // would then be one short.
  static constexpr auto fields = std::tuple{field("schemaVersion", &T::schemaVersion),
                                            field("algorithmVersion", &T::algorithmVersion),
                                            field("caseId", &T::caseId),
                                            field("status", &T::status),
                                            field("startedAt", &T::startedAt),
                                            nullable_field("finishedAt", &T::finishedAt),
                                            field("sourceRoots", &T::sourceRoots),
                                            field("destination", &T::destination),
                                            field("filesPlanned", &T::filesPlanned),
                                            field("filesCopied", &T::filesCopied),
                                            field("filesVerified", &T::filesVerified),
                                            field("bytesPlanned", &T::bytesPlanned),
                                            field("bytesCopied", &T::bytesCopied),
                                            field("truncated", &T::truncated),
                                            default_field("verifyFailures", &T::verifyFailures),
                                            default_field("entries", &T::entries),
                                            field("velkVersion", &T::velkVersion),
                                            field("consentAcknowledged", &T::consentAcknowledged),
                                            field("honestyNote", &T::honestyNote)};
};
