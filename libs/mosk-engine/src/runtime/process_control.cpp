#include "velk/mosk/process_control.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "support/clock.h"
#include "velk/base/text.h"
#include "velk/platform/build_target.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/process_table.h"
#include "velk/removal/vault.h"
#include "velk/base/paths.h"

namespace velk::mosk {

std::string process_control_error_display(const ProcessControlError& error) { return error.display(); }

std::vector<std::uint32_t> UnsupportedPlatformSensor::child_processes(std::uint32_t) { return {}; }
ProcessControlResult UnsupportedPlatformSensor::suspend_process(std::uint32_t) {
  return Err{ProcessControlError::unsupported(std::string(kProcessSuspendNotBuilt))};
}
ProcessControlResult UnsupportedPlatformSensor::resume_process(std::uint32_t) {
  return Err{ProcessControlError::unsupported(std::string(kProcessSuspendNotBuilt))};
}
ProcessControlResult UnsupportedPlatformSensor::kill_process(std::uint32_t) {
  return Err{ProcessControlError::unsupported(std::string(kProcessSuspendNotBuilt))};
}
std::uint64_t UnsupportedPlatformSensor::suspended_count() { return 0; }
std::optional<std::string> UnsupportedPlatformSensor::process_image(std::uint32_t) { return std::nullopt; }

// The members do no locking themselves: whoever calls drop_ended or hold must already have mu.
struct ProcessTableControl::State {
  std::mutex mu;
  std::map<std::uint32_t, std::unique_ptr<platform::HeldProcess>> held;
  std::set<std::uint32_t> suspended;

  void drop_ended() {
    for (auto it = held.begin(); it != held.end();) {
      if (it->second->ended()) {
        // An ended process must leave the suspended set too, or suspended_count would go on
        // counting it.
        suspended.erase(it->first);
        it = held.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The hold of pid, taken now when there is none (or the held one ended).
  platform::HeldProcess& hold(std::uint32_t pid) {
    // The system can give the id of an ended process to a new one, so a hold whose process has
    // ended is replaced, and the suspended mark of the old process goes with it. The returned
    // reference stays valid until this id is erased from held, because adding other ids to a
    // std::map does not move it.
    auto it = held.find(pid);
    if (it != held.end() && it->second->ended()) {
      suspended.erase(pid);
      held.erase(it);
      it = held.end();
    }
    if (it == held.end()) it = held.emplace(pid, platform::process_table().hold(pid)).first;
    return *it->second;
  }
};

ProcessTableControl::ProcessTableControl() : state_(std::make_unique<State>()) {}
ProcessTableControl::~ProcessTableControl() = default;

std::vector<std::uint32_t> ProcessTableControl::child_processes(std::uint32_t pid) {
  std::lock_guard g(state_->mu);
  state_->drop_ended();
  std::vector<std::uint32_t> out;
  // Process id 0 has no children here, and the calls that act on a process refuse it outright.
  if (pid == 0) return out;
  for (const std::uint32_t child : platform::process_table().children(pid)) {
    // Held before it is confirmed: only a child still of pid under its hold
    // is answered.
    platform::HeldProcess& h = state_->hold(child);
    const auto entry = h.look_up();
    // The child list is only a snapshot: a listed process may have ended and its id passed to
    // another before the hold was taken. Asking for the parent again through the hold rules that
    // out.
    if (entry && entry->parent_pid == pid) {
      out.push_back(child);
    } else {
      state_->held.erase(child);
      state_->suspended.erase(child);
    }
  }
  return out;
}

// Looks the process up through its hold and returns nothing for id 0 or when the lookup finds no
// entry.
std::optional<std::string> ProcessTableControl::process_image(std::uint32_t pid) {
  std::lock_guard g(state_->mu);
  state_->drop_ended();
  if (pid == 0) return std::nullopt;
  platform::HeldProcess& h = state_->hold(pid);
  const auto entry = h.look_up();
  if (!entry) {
    state_->held.erase(pid);
    return std::nullopt;
  }
  return entry->image_path;
}

namespace {
// Turns the answer of a hold into a result: an empty optional means the operation succeeded, a
// text is the reason it was refused.
ProcessControlResult refused(std::optional<std::string> refusal) {
  if (refusal) return Err{ProcessControlError::failed(std::move(*refusal))};
  return process_control_done();
}
}  // namespace

ProcessControlResult ProcessTableControl::suspend_process(std::uint32_t pid) {
  std::lock_guard g(state_->mu);
  if (pid == 0) return Err{ProcessControlError::failed("process id 0")};
  auto result = refused(state_->hold(pid).suspend());
  // Marked only after success, and kept in a set, so suspending the same process twice counts
  // once.
  if (result) state_->suspended.insert(pid);
  return result;
}

ProcessControlResult ProcessTableControl::resume_process(std::uint32_t pid) {
  std::lock_guard g(state_->mu);
  if (pid == 0) return Err{ProcessControlError::failed("process id 0")};
  auto result = refused(state_->hold(pid).resume());
  if (result) state_->suspended.erase(pid);
  return result;
}

ProcessControlResult ProcessTableControl::kill_process(std::uint32_t pid) {
  std::lock_guard g(state_->mu);
  if (pid == 0) return Err{ProcessControlError::failed("process id 0")};
  auto result = refused(state_->hold(pid).kill());
  // A killed process no longer counts as suspended; its hold stays until a later call finds that
  // it has ended.
  if (result) state_->suspended.erase(pid);
  return result;
}

std::uint64_t ProcessTableControl::suspended_count() {
  std::lock_guard g(state_->mu);
  state_->drop_ended();
  return state_->suspended.size();
}

// Windows gets the sensor that refuses to suspend, resume or kill; every other system gets the
// process table.
std::shared_ptr<ProcessControl> make_platform_process_control() {
  if (platform::build_target().os == "windows") return std::make_shared<UnsupportedPlatformSensor>();
  return std::make_shared<ProcessTableControl>();
}

VaultQuarantineSink::VaultQuarantineSink(std::filesystem::path folder, ProtectedPathTest is_protected)
    : folder_(std::move(folder)), is_protected_(std::move(is_protected)) {}

Result<std::string, ProcessControlError> VaultQuarantineSink::quarantine_file(const std::filesystem::path& path,
                                                                              std::string_view reason) {
  // Without a test to ask, every path is treated as protected, so a sink built with an empty
  // function quarantines nothing.
  if (!is_protected_ || is_protected_(path)) return Err{ProcessControlError::failed("protected path")};
  if (const std::error_code ec = platform::make_private_dir(folder_)) {
    return Err{ProcessControlError::failed(ec.message())};
  }
  std::string name = utf8_lossy(path.filename().string());
  // A path that ends in a separator has an empty file name, so a fixed one takes its place.
  if (name.empty()) name = "file";
  // The time in nanoseconds keeps files of the same name apart: "a.txt" taken at 1700 becomes
  // "a.txt.1700.held".
  const std::filesystem::path held = folder_ / utf8_path(name + "." + std::to_string(unix_now_ns()) + ".held");
  if (auto moved = removal::vault_move_in(path, held); !moved) {
    return Err{ProcessControlError::failed(moved.error().message)};
  }
  // The answer joins the held path, the original path and the reason with "|". Bytes that are not
  // valid UTF-8 do not survive in it, so it is a text to report rather than a path to open.
  return utf8_lossy(held.string()) + "|" + utf8_lossy(path.string()) + "|" + std::string(reason);
}

}  // namespace velk::mosk
