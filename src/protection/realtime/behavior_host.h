#pragma once
// The behaviour host of the realtime watcher: every settled content change
// becomes one file event for the behaviour rule engine. On an alert it
// contains the alert's file (quarantine set, autostart entries turned off
// with their undo records, hold receipt, evidence row) when background
// containment is allowed and the engine service decides prevention;
// otherwise it queues a pending resident hit and tells the user.
//
// It runs on the watcher thread; the engine sits behind the behaviour
// engine cell's mutex, held only for the engine step.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "velk/base/result.h"

namespace velk {

inline constexpr const char* kBehaviorHitFamily = "activity";

// Reports one settled content change (the path and whether it was a
// rename). All failures end inside.
void behavior_host_report_change(const std::filesystem::path& path, bool renamed);

// Notes in the protected-write cache of the mosk runtime a file that
// appeared and a rename, with the process that did it when it is known, so
// that the rollback of that process sets them aside. Nothing without the
// runtime.
void behavior_host_note_created(const std::filesystem::path& path, std::optional<std::uint32_t> pid);
void behavior_host_note_renamed(const std::filesystem::path& from, const std::filesystem::path& to,
                                std::optional<std::uint32_t> pid);

// Creates the engine (from the built-in pack) if it does not exist yet.
void behavior_host_warm_up();

// The containment of an alert's target path: the quarantined copy's path,
// or why it was not contained.
Result<std::filesystem::path> contain_behavior_alert(const std::filesystem::path& target, const std::string& rule_id);

}  // namespace velk
