/*
 * Turns touches of planted decoys into weighted hits, and recent hits and alerts into a suspicion,
 * a noise intensity and a number of decoys. A touch passes through a chain of exclusions, and the
 * first that applies ends it without a hit. What survives is added to the caller's SkarnRuntime,
 * which the suspicion is later computed from. That runtime must come from new_skarn_runtime, or
 * this process's own touches are not known by their process id. Nothing here takes a lock.
 */
#include "skarn/resonator/resonator.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "velk/mosk/protected_process.h"
#include "velk/platform/process_identity.h"

namespace velk::skarn {
namespace {

bool listed(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Only ASCII letters change, so the bytes of UTF-8 characters stay intact.
std::string ascii_lower_slashed(std::string_view path) {
  std::string s(path);
  for (char& c : s) {
    if (c == '\\') c = '/';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool in_system_folder(std::string_view image) {
  const std::string p = ascii_lower_slashed(image);
  return std::any_of(kResonanceSystemFolders.begin(), kResonanceSystemFolders.end(),
                     [&](std::string_view prefix) { return p.starts_with(prefix); });
}

bool trusted_system_signer(std::string_view signer) {
  const std::string s = ascii_lower_slashed(signer);
  return s.find("microsoft windows") != std::string::npos || s == "apple inc." ||
         s.find("software signing") != std::string::npos;
}

// u8string yields char8_t in C++20, so the bytes are copied into a plain string that can be
// compared with an image path.
std::string text_of(const std::filesystem::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// The touch comes from this product's own program: its name, but only for
// an image in this program's own folder (a name alone exempts nothing), or
// this program's own executable.
bool own_program(std::string_view name, std::string_view image) {
  const std::filesystem::path self = platform::process_identity().executable_path();
  if (image.empty()) return false;
  const std::string self_text = text_of(self);
  if (!self_text.empty() && self_text == image) return true;
  const bool our_name = (name.size() >= 4 && name.starts_with("velk")) || name == "ostel";
  if (!our_name || self_text.empty()) return false;
  const std::string folder = ascii_lower_slashed(text_of(self.parent_path()));
  const std::string img = ascii_lower_slashed(image);
  // Accepts direct children of the folder only. With /opt/velk/bin, /opt/velk/bin/ostel passes,
  // /opt/velk/bin2/ostel fails at the slash test and /opt/velk/bin/x/ostel at the last one. The
  // size test keeps the index in range.
  return !folder.empty() && img.size() > folder.size() && img.starts_with(folder) && img[folder.size()] == '/' &&
         img.find('/', folder.size() + 1) == std::string::npos;
}

}  // namespace

std::uint32_t resonance_weight_pct(ResonanceAction action) {
  switch (action) {
    case ResonanceAction::Enumerate: return 20;
    case ResonanceAction::Read: return 50;
    case ResonanceAction::CredentialRead: return 90;
    case ResonanceAction::Write: return 85;
    case ResonanceAction::Execute: return 95;
    case ResonanceAction::Connect: return 60;
  }
  return 0;
}

SkarnRuntime new_skarn_runtime() {
  SkarnRuntime r;
  r.own_pid = platform::process_identity().pid();
  return r;
}

std::string process_base_name(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  std::string name(cut == std::string_view::npos ? path : path.substr(cut + 1));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Must follow the lower-casing, or ".EXE" would stay.
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// `name` must come from process_base_name, since the lists hold lower-case names without ".exe".
bool is_benign_process(std::string_view name, std::string_view image, bool is_signed, std::string_view signer) {
  // Any program can take an indexer's or a backup tool's name: the name
  // counts only with a signature or from a system folder.
  if (listed(kBenignNames, name) && (is_signed || in_system_folder(image))) return true;
  if (!is_signed || !trusted_system_signer(signer) || !in_system_folder(image)) return false;
  return !listed(kScriptHosts, name);
}

std::optional<ResonanceHit> record_resonance(SkarnRuntime& runtime, std::span<const noise::Row> rows, DecoyTouch touch,
                                             bool is_signed, std::string_view signer) {
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const noise::Row& r) { return r.object.id == touch.decoy_id; });
  if (row == rows.end()) return std::nullopt;
  if (touch.pid != 0 && touch.pid == runtime.own_pid) return std::nullopt;
  const std::string name = process_base_name(touch.image);
  if (own_program(name, touch.image)) return std::nullopt;
  // An aimed decoy also drops touches without a process id, as 0 differs from its target.
  if (row->object.target_pid && *row->object.target_pid != touch.pid) return std::nullopt;
  if (!touch.image.empty() && is_benign_process(name, touch.image, is_signed, signer)) return std::nullopt;
  // A protected process still gives a hit; its id is kept in addition. A full set is emptied
  // before the next id goes in.
  if (touch.pid != 0 && mosk::is_protected_process(touch.pid, touch.image)) {
    if (runtime.protected_pids.size() >= kMaxProtectedPids) runtime.protected_pids.clear();
    runtime.protected_pids.insert(touch.pid);
  } else if (touch.pid == 0 && touch.touch_class != ResonanceAction::Connect &&
             touch.ts_ms < row->object.created + kPlantSettleMs) {
    return std::nullopt;
  }

  // Copies the decoy id, which is moved into the hit further down.
  TouchKey key{touch.decoy_id, touch.pid, touch.touch_class};
  // A repeat does not renew the stored time: touches at 0, 1 and 2 seconds give hits at 0 and 2.
  if (auto last = runtime.touch_last.find(key);
      last != runtime.touch_last.end() && age_ms(touch.ts_ms, last->second) < kTouchRepeatMs) {
    return std::nullopt;
  }
  runtime.touch_last.insert_or_assign(std::move(key), touch.ts_ms);
  if (runtime.touch_last.size() > kMaxTouchKeys) {
    // Keys older than the repeat time can no longer hold back a touch made now. The comparison
    // prevents unsigned wrap-around for small times.
    const std::uint64_t floor = touch.ts_ms >= kTouchRepeatMs ? touch.ts_ms - kTouchRepeatMs : 0;
    std::erase_if(runtime.touch_last, [&](const auto& kv) { return kv.second < floor; });
  }

  double confidence = static_cast<double>(resonance_weight_pct(touch.touch_class)) / 100.0;
  if (touch.pid == 0) confidence *= 0.6;
  if (is_signed) confidence *= 0.7;
  // Rounds to two decimals: a signed CredentialRead without a process id gives 0.9 * 0.6 * 0.7 =
  // 0.378, stored as 0.38.
  confidence = std::round(confidence * 100.0) / 100.0;

  if (runtime.hits.size() >= kMaxResonanceHits) runtime.hits.pop_front();
  ResonanceHit hit{std::move(touch.decoy_id), touch.ts_ms, confidence, touch.pid, touch.touch_class};
  runtime.hits.push_back(hit);
  ++runtime.hits_total;
  return hit;
}

double resonance_suspicion(const SkarnRuntime& runtime, const AlertTimes& alerts, std::uint64_t now_ms) {
  constexpr std::uint64_t kHitWindowMs = 300'000;
  const bool behaviour_recent = alerts.behaviour_ms && age_ms(now_ms, *alerts.behaviour_ms) < 300'000;
  const bool integrity_recent = alerts.integrity_ms && age_ms(now_ms, *alerts.integrity_ms) < 600'000;
  double base = 0.0;
  for (const ResonanceHit& h : runtime.hits) {
    const std::uint64_t age = age_ms(now_ms, h.ts_ms);
    if (age >= kHitWindowMs) continue;
    // Hits fade linearly and the strongest wins; they are not summed. A 0.9 hit after 150 of 300
    // seconds counts 0.45.
    base = std::max(base, h.weight * (1.0 - static_cast<double>(age) / static_cast<double>(kHitWindowMs)));
  }
  if (behaviour_recent) base = std::max(base, 0.85);
  if (integrity_recent) base = std::max(base, 0.5);
  // A fresh 0.95 hit with both alerts would reach 1.05, hence the cap.
  return behaviour_recent && integrity_recent ? std::min(1.0, base + 0.1) : base;
}

NoiseIntensity intensity_for_suspicion(double suspicion) {
  if (suspicion >= 0.8) return NoiseIntensity::High;
  if (suspicion >= 0.4) return NoiseIntensity::Medium;
  return NoiseIntensity::Low;
}

std::uint64_t decoy_target(NoiseIntensity intensity) {
  switch (intensity) {
    case NoiseIntensity::Low: return 4;
    case NoiseIntensity::Medium: return 10;
    case NoiseIntensity::High: return 24;
  }
  return 4;
}

}  // namespace velk::skarn
