/*
 * Sorts a command line into a kind of destructive act, such as deleting shadow copies or stopping
 * a protected service, or returns nullopt. The text is folded and split into words, and one pass
 * records the last position of each needle. Each word is then tried as a program name, whose rule
 * asks whether its needles occur from the next index on. The position table refers to the word
 * list and the words are views, so the folded text and the list must outlive it.
 */
#include "velk/mosk/destructive.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "velk/base/strings.h"
#include "velk/mosk/ransom.h"

namespace velk::mosk {
namespace {

using K = DestructiveKind;

// Compared with whole folded words, so entries must be lowercase; a longer name that merely
// contains an entry does not match.
constexpr std::array<std::string_view, 21> kProtectedServices = {
    "vss",   "sql",  "mssqlserver", "sqlserveragent", "sqlwriter", "mysql",    "postgresql",
    "veeam", "veeambackupsvc", "backupexecvssprovider", "wbengine", "sstp",  "windefend",
    "sense", "wscsvc", "mpssvc", "acronis", "timeshift", "snapper", "mariadb", "mongod"};

// The argument words and neighbouring pairs the program tests look for.
enum Needle : std::size_t {
  // The single words must keep the order of kNeedleWords, because the constructor uses the index
  // in that array as the slot; kService ends the group and gives the array its length.
  kDelete, kShadows, kShadowcopy, kCatalog, kBackup, kSystemStateBackup, kDeleteLocalSnapshots,
  kThinLocalSnapshots, kStop, kDisable, kService,
  kPairDeleteShadows, kPairDeleteShadow, kPairResizeShadowstorage, kPairRecoveryNo, kPairBootIgnore,
  kNeedleCount,
};
constexpr std::array<std::string_view, kService> kNeedleWords = {
    "delete", "shadows", "shadowcopy", "catalog", "backup", "systemstatebackup", "deletelocalsnapshots",
    "thinlocalsnapshots", "stop", "disable"};
struct PairNeedle {
  Needle needle;
  std::string_view first, second;
};
constexpr std::array<PairNeedle, 5> kPairs = {{{kPairDeleteShadows, "delete", "shadows"},
                                               {kPairDeleteShadow, "delete", "shadow"},
                                               {kPairResizeShadowstorage, "resize", "shadowstorage"},
                                               {kPairRecoveryNo, "recoveryenabled", "no"},
                                               {kPairBootIgnore, "bootstatuspolicy", "ignoreallfailures"}}};

// Texts looked for in the joined arguments of powershell.
constexpr std::array<std::string_view, 3> kJoinedNeedles = {"win32_shadowcopy", "delete", "remove-wmiobject"};

// The arguments of a program word are all the words after it, so each test
// asks whether a needle occurs at or after one index. Keeping the last index
// of every needle answers that for every word in one pass over the line.
class Suffixes {
 public:
  explicit Suffixes(const std::vector<std::string_view>& words) : words_(words) {
    last_.fill(kNone);
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string_view w = words[i];
      for (std::size_t n = 0; n < kNeedleWords.size(); ++n) {
        if (w == kNeedleWords[n]) last_[n] = i;
      }
      if (std::find(kProtectedServices.begin(), kProtectedServices.end(), w) != kProtectedServices.end()) {
        last_[kService] = i;
      }
      if (i + 1 < words.size()) {
        for (const PairNeedle& p : kPairs) {
          // Stored under the first word's index, so a pair found at or after a start has both
          // words in range.
          if (w == p.first && words[i + 1] == p.second) last_[p.needle] = i;
        }
      }
    }
  }

  // The needle is among the words from `from` on.
  bool has(Needle n, std::size_t from) const { return last_[n] != kNone && last_[n] >= from; }

  // The words from `from` on, joined with single blanks, contain
  // kJoinedNeedles[needle].
  bool joined_contains(std::size_t needle, std::size_t from) {
    if (from >= words_.size()) return false;
    // Built on the first call that gets here, so only lines with a powershell word pay for it. For
    // the words "powershell" and "win32_shadowcopy" the offsets are 0 and 11; the needle's last
    // hit, 11, is not below offsets_[1], so it counts as an argument.
    if (offsets_.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < words_.size(); ++i) {
        if (i > 0) joined.push_back(' ');
        offsets_.push_back(joined.size());
        joined.append(words_[i]);
      }
      for (std::size_t n = 0; n < kJoinedNeedles.size(); ++n) last_joined_[n] = joined.rfind(kJoinedNeedles[n]);
    }
    const std::size_t at = last_joined_[needle];
    return at != std::string::npos && at >= offsets_[from];
  }

 private:
  // Larger than a real index, so has() must rule it out first, or an absent needle would seem to
  // follow the start.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const std::vector<std::string_view>& words_;
  std::array<std::size_t, kNeedleCount> last_{};
  std::vector<std::size_t> offsets_;  // where each word starts in the joined line
  std::array<std::size_t, 3> last_joined_{};
};

// Rules compare whole words, except that powershell is searched by substring, since a class name
// and a call can be glued together by punctuation. For "systemctl stop mysql" args is 1, kStop
// sits at 1 and kService at 2, which gives ServiceStop.
std::optional<K> test_program(std::string_view program, Suffixes& s, std::size_t args) {
  if (program == "vssadmin") {
    if (s.has(kPairDeleteShadows, args) || s.has(kPairDeleteShadow, args) || s.has(kPairResizeShadowstorage, args)) {
      return K::ShadowCopyDelete;
    }
  } else if (program == "wmic") {
    if (s.has(kShadowcopy, args) && s.has(kDelete, args)) return K::ShadowCopyDelete;
  } else if (program == "diskshadow") {
    if (s.has(kDelete, args) && s.has(kShadows, args)) return K::ShadowCopyDelete;
  } else if (program == "powershell" || program == "pwsh") {
    if (s.joined_contains(0, args) && (s.joined_contains(1, args) || s.joined_contains(2, args))) {
      return K::ShadowCopyDelete;
    }
  } else if (program == "wbadmin") {
    if (s.has(kDelete, args) && (s.has(kCatalog, args) || s.has(kBackup, args) || s.has(kSystemStateBackup, args))) {
      return K::BackupDelete;
    }
  } else if (program == "tmutil") {
    if (s.has(kDelete, args) || s.has(kDeleteLocalSnapshots, args) || s.has(kThinLocalSnapshots, args)) {
      return K::BackupDelete;
    }
  } else if (program == "bcdedit") {
    if (s.has(kPairRecoveryNo, args) || s.has(kPairBootIgnore, args)) return K::RecoveryDisable;
  } else if (program == "sc" || program == "net" || program == "systemctl") {
    if ((s.has(kStop, args) || s.has(kDisable, args)) && s.has(kService, args)) return K::ServiceStop;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DestructiveKind> classify_destructive_command(std::string_view command_line) {
  std::string folded;
  folded.reserve(command_line.size());
  for (char c : command_line) {
    // Dropping these rejoins a split name: vss^admin becomes vssadmin before the words are
    // compared.
    if (c == '"' || c == '\'' || c == '`' || c == '^') continue;
    folded.push_back(ascii_lower(c));
  }
  const std::vector<std::string_view> words = command_words(folded);
  Suffixes suffixes(words);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The first word whose rule holds decides the kind, so "cmd /c vssadmin delete shadows" is
    // recognised at vssadmin.
    if (const auto kind = test_program(words[i], suffixes, i + 1)) return kind;
  }
  return std::nullopt;
}

}  // namespace velk::mosk
