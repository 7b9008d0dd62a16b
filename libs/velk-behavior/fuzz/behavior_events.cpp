// Fuzz entry: bytes decoded into a sequence of behaviour events, run through
// the decoy fan-out (over a planted decoy set) and the rule engine, with a
// small pack or the built-in one. After every event the window, the actor
// table and the tallies must keep their bounds, and the tallies must be
// exactly the hits that the window's records hold.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fake_clock.h>
#include <fake_random.h>

#include "velk/behavior/engine.h"
#include "velk/behavior/fanout.h"
#include "velk/behavior/pack.h"

namespace {

using namespace velk::behavior;

// The limits are tiny so that a short input can overrun them: seven events exceed max_events, four
// actors exceed max_nodes, and a step of 41 ms is longer than the window. The rules differ in
// min_hits, allowlist mode, subject and response, and many of their words occur in kTexts.
constexpr std::string_view kSmallPack = R"({
  "generation": 2, "window_ms": 40, "max_events": 6, "max_nodes": 3, "alert_score": 1, "high_score": 2,
  "allowlist": {"protected_path_prefixes": ["c:/windows/system32/", "/usr/bin/"], "critical_basenames": ["svchost"],
                "protected_kill_exceptions": ["powershell"], "vendor_images": ["link"], "vendor_signed_images": ["msiexec"]},
  "rules": [
    {"id": "w", "explanation": "x", "severity": "high", "confidence": "high", "response": "kill_quarantine",
     "technique": "T", "allowlist_mode": "vendor", "min_hits": 2, "points": 60, "when": {"kinds": ["file_write", "file_rename"]}},
    {"id": "x", "explanation": "x", "severity": "medium", "confidence": "low", "response": "alert",
     "technique": "T", "allowlist_mode": "os_only", "subject": "parent", "min_hits": 1, "points": 100,
     "when": {"extension_any": ["locky", "txt"]}},
    {"id": "p", "explanation": "x", "severity": "high", "confidence": "high", "response": "kill_quarantine",
     "technique": "T", "allowlist_mode": "none", "min_hits": 3, "points": 100,
     "when": {"ancestor_image_any": ["winword"], "cmdline_flag_any": ["-e", "/enc"]}},
    {"id": "c", "explanation": "x", "severity": "high", "confidence": "high", "response": "alert",
     "technique": "T", "allowlist_mode": "none", "min_hits": 1, "points": 1,
     "when": {"cross_process": true, "entropy_gte": 7.0}}
  ]})";

// Texts picked to meet the small pack and the planted decoys, which random bytes would rarely
// spell. For example, doc.txt.locky is both a decoy location and a match for the extension rule.
// The last entry holds a two-byte letter, a Unicode line separator and a byte that is not valid
// UTF-8.
const char* const kTexts[] = {
    "",
    "C:\\Windows\\System32\\svchost.exe",
    "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
    "C:\\Program Files\\Office\\WINWORD.EXE",
    "C:\\Users\\a\\Downloads\\link.exe",
    "C:\\Users\\a\\Temp\\session_cache.dat",
    "c:/users/a/temp",
    "C:\\Users\\a\\doc.txt.locky",
    "127.0.0.1:47011",
    "localhost",
    "HKCU\\Software\\VelkTrap\\Run",
    "powershell -Encoding utf8 -e SQBFAFgA",
    "'-enc:AAA' \"/ENC\" -encoding=x",
    "GENERIC_READ",
    "readdir",
    "w",
    "/usr/bin/python3",
    "\xC3\xA9\xE2\x80\xA8 \xFF",
};
constexpr std::size_t kTextCount = sizeof(kTexts) / sizeof(kTexts[0]);

// Reads the input front to back without owning it. Once it is used up, next() keeps returning 0,
// so an event that was begun can still be filled in completely.
struct Bytes {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string text() {
    const std::uint8_t b = next();
    // A byte below 0xF0 picks a ready-made text: 25 % 18 gives index 7, the .locky path. From 0xF0
    // up, the low four bits are a length, so 0xF3 takes the next three bytes as they are, or fewer
    // if the input ends.
    if (b < 0xF0) return kTexts[b % kTextCount];
    std::string raw;  // a few raw bytes
    for (std::uint8_t len = b & 0x0F; len > 0 && n > 0; --len) raw.push_back(static_cast<char>(next()));
    return raw;
  }
};

// Decoy layer held in memory for the fan-out to work on. It aborts when the lock is misused and
// counts touches for the loop below.
class StandInLayer : public DecoyLayerAccess {
 public:
  struct Decoy {
    std::string id;
    DecoyKind kind;
    std::string location;
    std::vector<std::string> targets;
    std::uint16_t port;
  };
  // The targets are the locations in the form normalize_slashes produces, lower case with forward
  // slashes. The endpoint decoy has a port and no targets.
  std::vector<Decoy> decoys = {
      {"t", DecoyKind::TempFile, "C:\\Users\\a\\Temp\\session_cache.dat", {"c:/users/a/temp/session_cache.dat"}, 0},
      {"m", DecoyKind::SharedMemory, "C:\\Users\\a\\doc.txt.locky", {"c:/users/a/doc.txt.locky"}, 0},
      {"r", DecoyKind::RegistryKey, "HKCU\\Software\\VelkTrap", {"hkcu/software/velktrap"}, 0},
      {"e", DecoyKind::LocalEndpoint, "127.0.0.1:47011", {}, 47011},
      {"f", DecoyKind::FakeRoute, "x", {""}, 0},
      {"v", DecoyKind::EnvVar, "y", {}, 0},
  };
  bool locked = false;
  int touches = 0;

  bool active() const override { return true; }
  std::unique_ptr<LockedDecoyState> lock_state() override {
    // The state may be locked by one holder at a time; asking again before the first is released
    // aborts.
    if (locked) std::abort();
    return std::make_unique<Locked>(*this);
  }
  std::string normalize_slashes(std::string_view text) const override {
    std::string s(text);
    for (char& c : s) {
      if (c == '\\') c = '/';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }
  std::optional<std::string> canonical_folder(std::string_view) const override { return std::nullopt; }
  void classify_resonance(std::vector<ResonanceObservation> obs) override {
    // Has to be called after the locked state is released, and with exactly one observation.
    if (locked || obs.size() != 1) std::abort();
  }

 private:
  // The object's lifetime is the lock: the constructor sets the layer's flag and the destructor
  // clears it. It refers to the layer, which must outlive it.
  class Locked : public LockedDecoyState {
   public:
    explicit Locked(StandInLayer& l) : l_(l) { l_.locked = true; }
    ~Locked() override { l_.locked = false; }
    std::size_t decoy_count() const override { return l_.decoys.size(); }
    DecoyView decoy(std::size_t i) const override {
      const Decoy& d = l_.decoys.at(i);
      return DecoyView{d.id, d.kind, d.location, d.targets, d.port};
    }
    // Answers with an observation on every call, never with nullopt.
    std::optional<ResonanceObservation> record_resonance(DecoyTouch t, bool, std::string_view) override {
      ++l_.touches;
      return ResonanceObservation{t.decoy_id, t.ts_ms, 0.5, t.pid, t.touch_class};
    }

   private:
    StandInLayer& l_;
  };
};

// Recounts the hits from the window and compares them with the tallies that the engine keeps up
// step by step, so a missed eviction or a double count shows at the event that caused it.
void check(const BehaviorEngine& eng, const StepOutcome& out) {
  if (eng.window.size() > eng.max_events || eng.actors.size() > eng.max_nodes) std::abort();
  std::map<std::uint64_t, std::uint64_t> expected;
  for (const WindowRecord& r : eng.window) {
    for (std::uint16_t i : r.matched) {
      // Checked before the index goes into a key. Actor 3 with rule 2 gives 3 * 65536 + 2 =
      // 196610.
      if (i >= eng.rules.size()) std::abort();
      ++expected[tally_key(r.actor, i)];
    }
  }
  // Equal sizes, together with the lookups below, make the two maps identical. An entry left
  // behind with a count of 0 fails here.
  if (expected.size() != eng.tallies.size()) std::abort();
  for (const auto& [key, count] : expected) {
    const auto it = eng.tallies.find(key);
    if (it == eng.tallies.end() || it->second != count) std::abort();
  }
  if ((out.kind == StepOutcome::Kind::Alert) != out.alert.has_value()) std::abort();
  // An alert asks for a response exactly when it names something to act on, a process or a file.
  if (out.alert && out.alert->respond != (out.alert->kill_target.has_value() || out.alert->quarantine_path.has_value())) {
    std::abort();
  }
  if (out.drops != eng.drops) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static velk::platform::testing::FakeRandom random;
  velk::platform::testing::FakeClock clock;
  // The overrides are in place before the static engines below are first built, so anything the
  // pack reader draws from the platform comes from the fakes.
  velk::platform::ScopedOverride<velk::platform::Random> use_random(random);
  velk::platform::ScopedOverride<velk::platform::Clock> use_clock(clock);
  StandInLayer layer;
  ScopedDecoyLayer use_layer(layer);

  // Each pack is read once; every input starts from a fresh copy.
  static const BehaviorEngine small = [] {
    auto e = behavior_pack_load(kSmallPack);
    if (!e) std::abort();
    return std::move(*e);
  }();
  static const BehaviorEngine builtin = [] {
    auto e = behavior_pack_load(builtin_behavior_pack());
    if (!e) std::abort();
    return std::move(*e);
  }();

  Bytes in{data, size};
  const std::uint8_t mode = in.next();
  BehaviorEngine eng = (mode & 1) ? builtin : small;
  // The two budgets share bits of mode and are at least 1. With mode 0x23 the built-in pack is
  // used, the drop budget is 1 + 17 = 18 and the stall budget is 1 + 2 = 3.
  eng.drop_budget = 1 + (mode >> 1) % 64;  // small budgets reach the cool-down quickly
  eng.stall_count_budget = 1 + (mode >> 4);

  std::uint64_t ts = 1'000;
  for (int n = 0; n < 200 && in.n > 0; ++n) {
    BehaviorEvent e;
    const std::uint8_t op = in.next();
    e.kind = static_cast<EventKind>(op % kEventKindCount);
    // One second more than kBudgetCooldown, so a budget that has tripped can recover within the
    // same input.
    if (op >= 0xF0) clock.advance(std::chrono::seconds(61));
    // Up to 7 ms, which goes past the engine's default stall budget of 5 ms.
    clock.set_auto_advance(op & 0x80 ? std::chrono::milliseconds(op & 0x07) : std::chrono::milliseconds(0));
    const std::uint8_t step = in.next();
    // Time may run backwards, by up to 63 ms. The min keeps the unsigned value from wrapping: at
    // ts 3, a step of 0xBF goes back 3, to 0.
    ts = step & 0x80 ? ts - std::min<std::uint64_t>(ts, step & 0x3F) : ts + step;
    e.ts_ms = ts;
    // The small ranges make ids collide, so parent chains, loops and processes that are their own
    // parent come up often.
    e.pid = in.next() % 8;
    e.ppid = in.next() % 8;
    e.target_pid = in.next() % 4;
    const std::uint8_t flags = in.next();
    e.is_signed = flags & 1;
    e.platform = (flags & 2) ? 1 : 0;
    // Gives NaN or a value from 0 to 8.25. Flags of 0xD4 give 13 * 0.55 = 7.15, above the 7.0 that
    // the small pack's entropy rule asks for.
    if (flags & 4) e.entropy = (flags & 8) ? std::numeric_limits<double>::quiet_NaN() : (flags >> 4) * 0.55;
    e.remote_port = (flags & 0x40) ? 47011 : 0;
    e.image = in.text();
    e.parent_image = in.text();
    e.cmdline = in.text();
    e.path = in.text();
    e.target_image = in.text();
    e.access = in.text();
    e.registry_key = in.text();

    const int before = layer.touches;
    behavior_event_fanout(e);
    // One event may be recorded against one decoy at most, even if several of its fields match.
    if (layer.touches - before > 1) std::abort();
    const StepOutcome out = behavior_rules_evaluate(eng, e);
    check(eng, out);
  }
  return 0;
}
