// The fixed enumeration words shared by many records.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "velk/base/json/codec.h"

namespace velk {

// Declared from least to most severe, so comparing the enumerators follows severity: Info is 0 and
// Critical is 4.
enum class Severity : std::uint8_t { Info, Low, Medium, High, Critical };
// Not a scale from good to bad: Unknown has the highest value, 3, so ranking by value would put it
// above Malicious.
enum class Verdict : std::uint8_t { Benign, Suspicious, Malicious, Unknown };
// Runs the opposite way to Severity: High is 0 and InsufficientData is 3, so a smaller value means
// more confidence.
enum class Confidence : std::uint8_t { High, Medium, Low, InsufficientData };
// A zero-initialised value is Pass, so a check without a result has to be set to Unknown
// explicitly.
enum class CheckState : std::uint8_t { Pass, Warn, Fail, Unknown };

// The measured domain of a value-ledger entry.
enum class LedgerDomain : std::uint8_t {
  StorageReclaimedBytes,
  BootOrLoginDeltaMs,
  PostureItemsHardened,
  FaultResolved,
  HardwareReplacementDeferred,
  TimeSavedMinutes,
  BackupVerifiedCurrent,
  UpdateApplied,
  RunbookCompleted,
  ChecksRun,
};

// The kind of a planted decoy; variants with data carry their fields.
namespace noise_kind {
// Holds no data, but needs a type of its own so that the variant can tell it from EnvVar; two
// values always compare equal.
struct RegistryKey {
  bool operator==(const RegistryKey&) const = default;
};
struct TempFile {
  std::string canary;
  bool operator==(const TempFile&) const = default;
};
struct FakeRoute {
  // Kept as plain text; nothing in this type checks its form.
  std::string cidr;
  bool operator==(const FakeRoute&) const = default;
};
struct SharedMemory {
  std::string name;
  std::string canary;
  bool operator==(const SharedMemory&) const = default;
};
struct EnvVar {
  bool operator==(const EnvVar&) const = default;
};
struct LocalEndpoint {
  // Zero until set; the 16 bits hold exactly the range of port numbers, 0 to 65535.
  std::uint16_t port = 0;
  bool operator==(const LocalEndpoint&) const = default;
};
}  // namespace noise_kind

// The inherited constructors let a value of one alternative, such as TempFile, become a NoiseKind
// directly. A default-constructed one holds RegistryKey, the first alternative. The order of the
// list matters, because the words in VariantShape below follow it.
struct NoiseKind : std::variant<noise_kind::RegistryKey, noise_kind::TempFile, noise_kind::FakeRoute,
                                noise_kind::SharedMemory, noise_kind::EnvVar, noise_kind::LocalEndpoint> {
  using variant::variant;
};

}  // namespace velk

template <>
struct velk::json::EnumWords<velk::Severity> {
  static constexpr std::string_view name = "Severity";
  // Each pair ties a word to its enumerator, so the table does not rely on declaration order. The
  // array takes its length from the list, so a new enumerator left out here would not fail to
  // compile in this table.
  static constexpr std::array words = {
      std::pair{Severity::Info, std::string_view{"info"}},     std::pair{Severity::Low, std::string_view{"low"}},
      std::pair{Severity::Medium, std::string_view{"medium"}}, std::pair{Severity::High, std::string_view{"high"}},
      std::pair{Severity::Critical, std::string_view{"critical"}},
  };
};

template <>
struct velk::json::EnumWords<velk::Verdict> {
  static constexpr std::string_view name = "Verdict";
  static constexpr std::array words = {
      std::pair{Verdict::Benign, std::string_view{"benign"}},
      std::pair{Verdict::Suspicious, std::string_view{"suspicious"}},
      std::pair{Verdict::Malicious, std::string_view{"malicious"}},
      std::pair{Verdict::Unknown, std::string_view{"unknown"}},
  };
};

template <>
struct velk::json::EnumWords<velk::Confidence> {
  static constexpr std::string_view name = "Confidence";
  // The word for InsufficientData has an underscore, unlike the camel-case words of LedgerDomain.
  static constexpr std::array words = {
      std::pair{Confidence::High, std::string_view{"high"}},
      std::pair{Confidence::Medium, std::string_view{"medium"}},
      std::pair{Confidence::Low, std::string_view{"low"}},
      std::pair{Confidence::InsufficientData, std::string_view{"insufficient_data"}},
  };
};

template <>
struct velk::json::EnumWords<velk::CheckState> {
  static constexpr std::string_view name = "CheckState";
  // The word "unknown" also stands in Verdict's table; the two do not clash, because each table
  // belongs to its own enumeration.
  static constexpr std::array words = {
      std::pair{CheckState::Pass, std::string_view{"pass"}},
      std::pair{CheckState::Warn, std::string_view{"warn"}},
      std::pair{CheckState::Fail, std::string_view{"fail"}},
      std::pair{CheckState::Unknown, std::string_view{"unknown"}},
  };
};

template <>
struct velk::json::EnumWords<velk::LedgerDomain> {
  static constexpr std::string_view name = "LedgerDomain";
  // Each word is the enumerator's name with its first letter in lower case, as BootOrLoginDeltaMs
  // gives bootOrLoginDeltaMs.
  static constexpr std::array words = {
      std::pair{LedgerDomain::StorageReclaimedBytes, std::string_view{"storageReclaimedBytes"}},
      std::pair{LedgerDomain::BootOrLoginDeltaMs, std::string_view{"bootOrLoginDeltaMs"}},
      std::pair{LedgerDomain::PostureItemsHardened, std::string_view{"postureItemsHardened"}},
      std::pair{LedgerDomain::FaultResolved, std::string_view{"faultResolved"}},
      std::pair{LedgerDomain::HardwareReplacementDeferred, std::string_view{"hardwareReplacementDeferred"}},
      std::pair{LedgerDomain::TimeSavedMinutes, std::string_view{"timeSavedMinutes"}},
      std::pair{LedgerDomain::BackupVerifiedCurrent, std::string_view{"backupVerifiedCurrent"}},
      std::pair{LedgerDomain::UpdateApplied, std::string_view{"updateApplied"}},
      std::pair{LedgerDomain::RunbookCompleted, std::string_view{"runbookCompleted"}},
      std::pair{LedgerDomain::ChecksRun, std::string_view{"checksRun"}},
  };
};

// Only the alternatives with data have a record shape; RegistryKey and EnvVar have no fields to
// describe.
template <>
struct velk::json::RecordShape<velk::noise_kind::TempFile> {
  static constexpr std::string_view name = "TempFile";
  // The key is separate text from the member pointer, so renaming the member alone leaves the JSON
  // key as it was.
  static constexpr auto fields = std::tuple{field("canary", &noise_kind::TempFile::canary)};
};
template <>
struct velk::json::RecordShape<velk::noise_kind::FakeRoute> {
  static constexpr std::string_view name = "FakeRoute";
  static constexpr auto fields = std::tuple{field("cidr", &noise_kind::FakeRoute::cidr)};
};
template <>
struct velk::json::RecordShape<velk::noise_kind::SharedMemory> {
  static constexpr std::string_view name = "SharedMemory";
  static constexpr auto fields = std::tuple{field("name", &noise_kind::SharedMemory::name),
                                            field("canary", &noise_kind::SharedMemory::canary)};
};
template <>
struct velk::json::RecordShape<velk::noise_kind::LocalEndpoint> {
  static constexpr std::string_view name = "LocalEndpoint";
  static constexpr auto fields = std::tuple{field("port", &noise_kind::LocalEndpoint::port)};
};

template <>
struct velk::json::VariantShape<velk::NoiseKind> {
  static constexpr std::string_view name = "NoiseKind";
  // The words carry no link to their types except position: index 1 is TempFile here and in the
  // variant. A new kind goes at the same place in both lists, and the count 6 has to grow with it.
  static constexpr std::array<std::string_view, 6> words = {"RegistryKey",  "TempFile", "FakeRoute",
                                                            "SharedMemory", "EnvVar",   "LocalEndpoint"};
};
