/*
 * Holds the one bridge record of the process and gives it out under its lock. lock_bridge takes
 * the slot's lock, lets ensure_bridge_state build the record on first use, and answers a
 * BridgeAccess that keeps the lock until it is destroyed. Building runs in a fixed order: root
 * folder, folder check, ledger paths, then the service core with its accepted-version floor. A
 * problem with the floor file does not stop the build; it leaves a core whose definition updates
 * are refused.
 */
#include "bridge/protection_bridge/bridge_state.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "protection/resident/resident.h"
#include "support/env.h"
#include "support/files.h"
#include "velk/base/json/writer.h"
#include "velk/base/paths.h"
#include "velk/base/time.h"
#include "velk/platform/clock.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/folders.h"

namespace velk::bridge {
namespace {

namespace fs = std::filesystem;

using Slot = engine::EngineLock<std::optional<BridgeState>>;

// The lock and the state it guards. Replaced only by the test reset.
std::mutex& slot_owner_lock() {
  // Guards only the pointer to the slot, not the state: slot() lets go of it before its caller
  // takes the slot's own lock.
  static std::mutex mu;
  return mu;
}
Slot*& slot_pointer() {
  // A raw pointer has no destructor, so the slot is still there for code that runs during static
  // destruction at exit.
  static Slot* slot = new Slot();
  return slot;
}
Slot& slot() {
  std::lock_guard lk(slot_owner_lock());
  return *slot_pointer();
}

// The default folder's parent: this user's temporary folder.
fs::path user_temp_folder() { return platform::folders().get(platform::KnownFolder::UserTemp); }

bool default_root_in_use() { return !env_text(kBridgeRootVariable).has_value(); }

void fail_closed(engine::DefinitionState& defs, const fs::path& file, std::string_view reason) {
  defs.floorUnusable.store(true);
  // No 64-bit value is above this one, so a later raise_floor can neither lower nor change it.
  defs.acceptedFloor.store(UINT64_MAX);
  const std::string line = "definition updates refused: anti-downgrade floor " + file.string() + " unusable: " +
                           std::string(reason) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void raise_floor(engine::DefinitionState& defs, std::uint64_t value) {
  std::uint64_t seen = defs.acceptedFloor.load();
  // A failed exchange reloads seen, so a floor raised meanwhile by another thread is compared
  // again. With a floor of 7, the value 5 changes nothing and 9 is stored.
  while (seen < value && !defs.acceptedFloor.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace

struct BridgeAccess::Impl {
  Slot::Guard guard;
};

BridgeAccess::BridgeAccess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BridgeAccess::BridgeAccess(BridgeAccess&&) noexcept = default;
BridgeAccess& BridgeAccess::operator=(BridgeAccess&&) noexcept = default;
BridgeAccess::~BridgeAccess() = default;
// The guard yields the optional, and the optional the state. Neither is checked, because
// lock_bridge fills the optional before it builds this object. A moved-from BridgeAccess has a
// null impl_ and must not be dereferenced.
BridgeState& BridgeAccess::operator*() const { return **impl_->guard; }
BridgeState* BridgeAccess::operator->() const { return &**impl_->guard; }

fs::path av_bridge_root() {
  fs::path root;
  if (auto given = env_text(kBridgeRootVariable)) {
    root = utf8_path(*given);
  } else {
    root = user_temp_folder() / kBridgeFolderName;
  }
  (void)platform::make_private_dir(root);  // later file operations report a failure
  return root;
}

std::optional<std::string> bridge_folder_refusal(const fs::path& root) {
  std::vector<fs::path> folders;
  // The default folder's parent is checked too: whoever owns it could swap
  // the folder itself.
  if (default_root_in_use()) folders.push_back(user_temp_folder());
  folders.push_back(root);
  // An empty answer means no objection. The first problem ends the loop, so a bad parent is
  // reported ahead of a bad bridge folder. With the variable set, only the named folder itself is
  // examined.
  for (const fs::path& f : folders) {
    std::string problem = platform::private_folder_problem(f);
    if (!problem.empty()) return "av_bridge folder refused: " + problem;
  }
  return std::nullopt;
}

Status ensure_bridge_state(std::optional<BridgeState>& state) {
  if (state) return {};
  const fs::path root = av_bridge_root();
  if (auto refused = bridge_folder_refusal(root)) return err(std::move(*refused));
  auto paths = engine::quarantine_ledger_paths(root);
  if (!paths) return err(engine::engine_error_display(paths.error()));
  // Filled as a local and moved into the optional last: an early return leaves the optional empty,
  // and the next lock_bridge starts over.
  BridgeState s;
  s.root = root;
  s.vault = std::move(*paths);
  s.core = load_accepted_version_floor();
  s.amtso = std::make_unique<engine::AmtsoLogger>();
  state.emplace(std::move(s));
  return {};
}

Result<BridgeAccess> lock_bridge() {
  auto guard = slot().lock();
  if (!guard.ok()) return err(std::string(kBridgeLockPoisoned));
  if (auto made = ensure_bridge_state(**guard); !made.ok()) return err(made.error());
  // Moving the guard into the answer carries the lock past this return and into the caller's
  // hands.
  return BridgeAccess(std::make_unique<BridgeAccess::Impl>(BridgeAccess::Impl{std::move(*guard)}));
}

std::string bridge_timestamp_now() { return rfc3339_exact(platform::clock().wall_now(), false); }

Status av_bridge_evidence_append(const fs::path& folder, std::string_view kind, std::string_view summary) {
  json::Writer w(json::Writer::Style::Compact);
  w.begin_object();
  w.key("ts").value(bridge_timestamp_now());
  w.key("kind").value(kind);
  w.key("summary").value(summary);
  w.end_object();
  return append_line(folder / kEvidenceFileName, w.take());
}

std::optional<std::uint64_t> parse_accepted_version(std::string_view text) {
  // Takes off one line feed only: "7\n" gives 7, while the second one in "7\n\n" stays and fails
  // the digit test.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() || text.size() > 20) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, since unsigned overflow would wrap silently. At v =
    // 1844674407370955161 the digit 5 passes and gives exactly UINT64_MAX; the digit 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::unique_ptr<engine::ServiceCore> load_accepted_version_floor() {
  auto core = engine::open_service_core({});
  engine::DefinitionState& defs = core->definitions;
  const fs::path file = resident_runtime_dir() / kAcceptedVersionFileName;
  if (file.has_parent_path()) {
    // A true result here is the error case.
    if (platform::create_directories(file.parent_path())) {
      fail_closed(defs, file, kFloorDirectoryUnreadable);
      return core;
    }
  }
  platform::OpenedFile opened = platform::open_for_read(file, platform::ReadWait::NoWait);
  if (!opened.ok()) {
    // A missing file is the normal first start: the floor is not raised, but the path is recorded.
    // After any other open failure the path stays unset.
    if (opened.error == std::errc::no_such_file_or_directory) {
      std::unique_lock lk(defs.acceptedVersionPathLock);
      defs.acceptedVersionPath = file;
    } else {
      fail_closed(defs, file, kFloorStoreUnreadable);
    }
    return core;
  }
  // A valid file holds at most 21 bytes; reading one more tells a longer one.
  std::vector<std::uint8_t> buf(22);
  std::error_code read_error;
  const std::ptrdiff_t n = read_full_at(opened.fd.get(), buf, 0, read_error);
  if (n < 0) {
    fail_closed(defs, file, kFloorStoreUnreadable);
    return core;
  }
  // An empty file gives n = 0, which the parser refuses, so it counts as corrupt and not as
  // missing.
  const std::string_view text(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
  const auto value = parse_accepted_version(text);
  if (!value) {
    fail_closed(defs, file, kFloorStoreCorrupt);
    return core;
  }
  raise_floor(defs, *value);
  std::unique_lock lk(defs.acceptedVersionPathLock);
  defs.acceptedVersionPath = file;
  return core;
}

namespace testing {

void reset_bridge() {
  std::lock_guard lk(slot_owner_lock());
  // No reference obtained from slot() may still be in use here, because the object behind it ends.
  delete slot_pointer();
  slot_pointer() = new Slot();
}

void poison_bridge_lock() {
  try {
    auto guard = slot().lock();
    // The exception has to pass the live guard on its way out, which is why the guard is declared
    // inside the try block.
    if (guard.ok()) throw std::runtime_error("holder ended abnormally");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace testing

}  // namespace velk::bridge
