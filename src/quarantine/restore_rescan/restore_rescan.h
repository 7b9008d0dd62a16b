// The rescan before a restore: every item about to leave a quarantine set
// (or a threat-quarantine folder) is scanned again with the current rules and
// engine. Items still detected, or not fully checked, hold the restore back
// until the user confirms once more with a token for "restore:" + batch id
// (+ ":" + item name when one item is restored).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/records/quarantine.h"
#include "velk/base/result.h"

namespace velk::quarantine {

// The restore may go on.
struct RescanProceed {
  bool operator==(const RescanProceed&) const = default;
};
// A second confirmation is needed; at least one list is not empty. The
// names are the items' display names.
struct RescanNeedsConfirmation {
  std::vector<std::string> stillDetected;
  std::vector<std::string> notChecked;
  bool operator==(const RescanNeedsConfirmation&) const = default;
};
// The items stay in quarantine, for the reason given.
struct RescanFail {
  std::string text;
  bool operator==(const RescanFail&) const = default;
};
using RescanDecision = std::variant<RescanProceed, RescanNeedsConfirmation, RescanFail>;

enum class RescanVerdict : std::uint8_t { Clean, Detected, NotChecked };

// A file that scans clean but is larger than this is reported not checked:
// the engine's household rules read no further.
inline constexpr std::uint64_t kRescanCleanLimitBytes = 4'000'000;

// Rescans the items of the set `batch_id` under the quarantine root (only
// the entries named `item` when given). Entry names are taken from the
// manifest as it stands and resolved under the set; a name that would
// leave it is not checked, and nothing is ever read through a link. The
// token is looked at (and consumed) only when something was flagged. Each
// verdict on a sealed file is kept for the confirmation's lifetime, bound to
// the set, the file and its sealed payload (size, nonce and tag); a request
// that brings a token takes the kept verdict of a payload that is still the
// same instead of decrypting and scanning it again.
RescanDecision rescan_before_restore(std::string_view batch_id, std::optional<std::string_view> item,
                                     std::optional<std::string_view> confirmation_token);

// One file inside a set (decrypted to a temporary copy when sealed): rules,
// then engine. Errors of the copy or of the engine are returned as text. The
// file is an item of its folder, or a file of an item of `set`.
Result<RescanVerdict> rescan_quarantined_file(const std::filesystem::path& path);
Result<RescanVerdict> rescan_quarantined_file(const std::filesystem::path& path, const std::filesystem::path& set);

// The entries of a set's manifest as the rescan reads them: of each entry
// only `quarantinedName` (required) and `originalPath` (empty when absent),
// so that set manifests and threat-quarantine manifests both read.
Result<std::vector<QuarantineEntryName>> parse_rescan_manifest(std::string_view text);

// "RESTORE_STILL_MATCHES", one "item: " line per detected name, one
// "unchecked: " line per unchecked name, joined with "\n".
std::string restore_confirmation_detail(const std::vector<std::string>& still_detected,
                                        const std::vector<std::string>& not_checked);

}  // namespace velk::quarantine
