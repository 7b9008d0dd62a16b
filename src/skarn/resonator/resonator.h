// Decoy touches: which touches of a planted decoy become resonance hits (not
// this program's own, not a trusted system process, not a repeat within two
// seconds), how confident each hit is, and how recent hits and the other
// engines' alerts add up to the decoy layer's suspicion.
//
// The touch and hit records are the behaviour library's own (fanout.h): the
// fan-out builds the touch and this layer answers the hit, so both sides
// speak one type. A hit's `weight` is its confidence.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "skarn/enigma/settings.h"
#include "skarn/noise/noise_records.h"
#include "velk/base/json/codec.h"
#include "velk/behavior/fanout.h"

namespace velk::skarn {

using ResonanceAction = behavior::TouchClass;
using DecoyTouch = behavior::DecoyTouch;
using ResonanceHit = behavior::ResonanceObservation;

// The action's weight, in hundredths: List 20, Read 50, CredentialRead 90,
// Write 85, Execute 95, Connect 60.
std::uint32_t resonance_weight_pct(ResonanceAction action);

// Processes whose touches are benign when their image is signed or lies in
// a system folder (kResonanceSystemFolders).
inline constexpr std::array<std::string_view, 33> kBenignNames = {
    "searchindexer", "searchprotocolhost", "searchfilterhost", "mdworker", "mdworker_shared", "mds", "mds_stores",
    "tracker-miner-fs", "tracker-miner-fs-3", "tracker-extract", "tracker-extract-3", "baloo_file",
    "baloo_file_extractor", "msmpeng", "nissrv", "mpcmdrun", "clamd", "clamscan", "clamonacc", "freshclam",
    "wbengine", "vssvc", "backupd", "restic", "borg", "duplicity", "rsnapshot", "timeshift", "duplicati",
    "googleupdate", "microsoftedgeupdate", "chrome_updater", "mozillamaintenanceservice"};

// Programs that run whatever they are given: a trusted signer never makes
// their touches benign.
inline constexpr std::array<std::string_view, 23> kScriptHosts = {
    "powershell", "pwsh", "cmd", "wscript", "cscript", "mshta", "rundll32", "regsvr32",
    "certutil", "bitsadmin", "curl", "wget", "bash", "sh", "zsh", "python",
    "python3", "perl", "osascript", "msiexec", "installutil", "regasm", "regsvcs"};

// Compared with the image path after "\" -> "/" and ASCII lower case.
inline constexpr std::array<std::string_view, 5> kResonanceSystemFolders = {
    "c:/windows/system32/", "c:/windows/syswow64/", "/system/", "/usr/libexec/", "/usr/sbin/"};

inline constexpr std::size_t kMaxResonanceHits = 512;
inline constexpr std::size_t kMaxTouchKeys = 512;
inline constexpr std::size_t kMaxProtectedPids = 512;
// A second touch with the same decoy, process and action within this time
// is a repeat.
inline constexpr std::uint64_t kTouchRepeatMs = 2'000;
// A touch without a process id this soon after the plant is the plant's own.
inline constexpr std::uint64_t kPlantSettleMs = 2'500;

struct TouchKey {
  std::string noise_id;
  std::uint32_t pid = 0;
  ResonanceAction action = ResonanceAction::Enumerate;
  auto operator<=>(const TouchKey&) const = default;
};

// The touch record of one decoy owner.
struct SkarnRuntime {
  std::deque<ResonanceHit> hits;  // oldest first, at most kMaxResonanceHits
  std::map<TouchKey, std::uint64_t> touch_last;
  std::set<std::uint32_t> protected_pids;
  std::uint64_t hits_total = 0;
  std::uint32_t own_pid = 0;
};

// An empty record for this process.
SkarnRuntime new_skarn_runtime();

// The file name of `path` (after the last "/" or "\"), ASCII lower case,
// with one trailing ".exe" removed.
std::string process_base_name(std::string_view path);

// A touch by this process is benign: a listed benign name whose image is
// signed or lies in a system folder, or a signed image of a trusted system
// signer in a system folder that is no script host.
bool is_benign_process(std::string_view name, std::string_view image, bool is_signed, std::string_view signer);

// Records the touch of one of `rows` and answers the hit, or nothing for a
// touch of no active decoy, by this program, by a benign process, too soon
// after a plant or a repeat. Caller holds the decoy owner's lock.
std::optional<ResonanceHit> record_resonance(SkarnRuntime& runtime, std::span<const noise::Row> rows, DecoyTouch touch,
                                             bool is_signed, std::string_view signer);

// The last alert times of the other engines (Unix ms).
struct AlertTimes {
  std::optional<std::uint64_t> behaviour_ms;
  std::optional<std::uint64_t> integrity_ms;
};

// The decoy layer's suspicion at `now_ms`, 0..1: the strongest decaying hit
// of the last five minutes, 0.85 after a behaviour alert of the last five
// minutes, 0.5 after an integrity alert of the last ten, plus 0.1 when both
// alerts are recent.
double resonance_suspicion(const SkarnRuntime& runtime, const AlertTimes& alerts, std::uint64_t now_ms);

// The decoy intensity a suspicion calls for: High from 0.8, Medium from 0.4,
// else Low.
NoiseIntensity intensity_for_suspicion(double suspicion);
// The active decoys an intensity aims at: 4, 10 or 24.
std::uint64_t decoy_target(NoiseIntensity intensity);

// `a - b`, or 0 when b is later.
constexpr std::uint64_t age_ms(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace velk::skarn

template <>
struct velk::json::EnumWords<velk::behavior::TouchClass> {
  using A = velk::behavior::TouchClass;
  static constexpr std::string_view name = "ResonanceAction";
  static constexpr std::array words = {
      std::pair{A::Enumerate, std::string_view{"List"}},      std::pair{A::Read, std::string_view{"Read"}},
      std::pair{A::CredentialRead, std::string_view{"CredentialRead"}},
      std::pair{A::Write, std::string_view{"Write"}},         std::pair{A::Execute, std::string_view{"Execute"}},
      std::pair{A::Connect, std::string_view{"Connect"}}};
};
