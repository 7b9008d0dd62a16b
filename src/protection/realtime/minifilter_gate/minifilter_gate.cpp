#include "protection/realtime/minifilter_gate/minifilter_gate.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <variant>
#include <vector>

#include "protection/resident/gate_port.h"
#include "scanning/av_criteria/respond.h"
#include "scanning/rules/rules.h"
#include "support/hash.h"
#include "velk/platform/clock.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/preexec_port.h"
#include "velk/platform/thread_name.h"
#include "velk/base/paths.h"

namespace velk {
namespace fs = std::filesystem;

std::atomic<bool>& preexec_gate_connected() { return gate_port_connected(); }

namespace {

constexpr std::uint8_t kRespondScanMode = 3;

// A file that exists and may be judged: a rule match denies; otherwise the
// engine decides and only a clean verdict lets the program start.
bool known_clean(const fs::path& path) {
  auto hits = scan_content(path, kRespondScanMode);
  if (hits.ok() && !hits.value().empty()) return false;
  auto outcome = detection_engine().scan(path);
  return outcome.ok() && std::holds_alternative<ScanClean>(outcome.value());
}

// Decisions already made for one path with one content under one rule set
// and one version of the engine's definitions, so that a program started
// again is not held for a second scan. An entry is trusted for a limited
// time, after which the engine judges the file afresh. The first decision
// asked for under other rules or definitions forgets every earlier one, and
// a decision reached under rules or definitions swapped meanwhile is not
// kept.
class DecisionMemo {
 public:
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::chrono::minutes kTrustedFor{5};

  // What a decision rests on besides the file.
  struct Basis {
    RuleSet rules;  // held, so that a replaced set's address is never reused for a key
    std::uint64_t definitions = 0;
    bool operator==(const Basis&) const = default;
  };
  struct Key {
    std::string path;
    std::string sha256;
    Basis basis;
    bool operator<(const Key& o) const {
      return std::tie(path, sha256, basis.rules, basis.definitions) <
             std::tie(o.path, o.sha256, o.basis.rules, o.basis.definitions);
    }
  };

  std::optional<bool> lookup(const Key& key) {
    std::lock_guard lock(mutex_);
    if (!(key.basis == basis_)) {
      entries_.clear();
      basis_ = key.basis;
      return std::nullopt;
    }
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (platform::clock().monotonic_now() - it->second.at > kTrustedFor) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.clean;
  }
  void store(Key key, bool clean) {
    std::lock_guard lock(mutex_);
    if (!(key.basis == basis_)) return;
    if (entries_.size() >= kCapacity) entries_.clear();
    entries_[std::move(key)] = Entry{clean, platform::clock().monotonic_now()};
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  struct Entry {
    bool clean = false;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mutex_;
  Basis basis_;
  std::map<Key, Entry> entries_;
};

DecisionMemo& decision_memo() {
  static DecisionMemo memo;
  return memo;
}

// Taken before the file is judged, so that a swap during the scan leaves
// the decision unkept.
std::optional<DecisionMemo::Key> memo_key(const fs::path& path) {
  auto digest = sha256_file_hex(path);
  if (!digest.ok()) return std::nullopt;
  DecisionMemo::Basis basis;
  if (auto cell = rules_slot_cell(); cell.ok()) basis.rules = cell.value()->set.load();
  basis.definitions = detection_engine().definitions_version();
  return DecisionMemo::Key{path.string(), std::move(digest).value(), std::move(basis)};
}

}  // namespace

GateAnswer decide_preexec(std::string_view path) {
  using preexec::Decision;
  if (path.empty()) return GateAnswer{Decision::Allow, false};
  if (is_under_windows_root(path)) return GateAnswer{Decision::Allow, true};
  const fs::path p{utf8_path(path)};
  if (is_system_or_forbidden_path(p) || platform::kind(p, platform::Links::Followed) != platform::EntryKind::Regular) return GateAnswer{Decision::Allow, false};
  auto key = memo_key(p);
  std::optional<bool> clean = key ? decision_memo().lookup(*key) : std::nullopt;
  if (!clean) {
    clean = known_clean(p);
    if (key) decision_memo().store(std::move(*key), *clean);
  }
  return GateAnswer{*clean ? Decision::Allow : Decision::Deny, false};
}

void forget_preexec_decisions() { decision_memo().clear(); }

void run_preexec_gate() {
  platform::name_this_thread(kPreExecGateThread);
  std::atomic<bool>& connected = preexec_gate_connected();
  auto connection = platform::preexec_port().connect(preexec::kPortName);
  if (!connection.ok()) {
    connected.store(false);
    return;
  }
  connected.store(true);
  std::vector<std::uint8_t> buffer(preexec::kMessageBufferSize);
  for (;;) {
    if (!connection.value()->get_message(buffer).ok()) {
      connected.store(false);
      return;
    }
    const auto decoded = preexec::decode_preexec_request(buffer);
    const auto* request = std::get_if<preexec::PreExecRequest>(&decoded);
    if (request == nullptr) continue;
    (void)windows_roots();
    const GateAnswer answer = decide_preexec(request->path);
    const bool protected_path = is_under_windows_root(request->path);
    const auto reply = preexec::reply_message(request->message_id,
                                              preexec::encode_preexec_reply(answer.decision, protected_path));
    connection.value()->reply(reply);
  }
}

}  // namespace velk
