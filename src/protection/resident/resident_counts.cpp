#include "protection/resident/resident_counts.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include <velk/platform/file_ops.h>

#include "protection/resident/resident_status.h"
#include "support/files.h"
#include "support/random.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using std::chrono::file_clock;

constexpr int kLockAttempts = 40;
constexpr auto kLockPause = std::chrono::milliseconds(25);
constexpr auto kStaleAfter = std::chrono::seconds(3);
// A holder that finds its lock taken over starts its change again this many
// times in all before it gives up.
constexpr int kUpdateRounds = 3;
constexpr std::uint64_t kMaxCountsBytes = 256ull * 1024 * 1024;
constexpr const char* kOwnerFileName = "owner";

fs::path lock_path(const fs::path& runtime_dir) { return runtime_dir / kCountsLockName; }

// The owner token inside a lock folder ("" when there is none).
std::string token_in(const fs::path& folder) {
  auto text = read_regular_file_bounded(folder / kOwnerFileName, 256);
  return text ? *text : std::string();
}

// A link is removed as itself: nothing below what it names is touched.
void remove_tree(const fs::path& p) { (void)platform::remove_all(p); }

bool rename_unsupported(const std::error_code& ec) {
  return ec == std::errc::invalid_argument || ec == std::errc::function_not_supported ||
         ec == std::errc::operation_not_supported;
}

// Moves the lock folder aside and removes it when its owner token is
// `expected`; any other lock found there is put back (or, when a newcomer
// took the name meanwhile, dropped: its holder then finds its lock gone and
// starts over). `scratch_token` makes the aside name this caller's own.
bool remove_lock_if_owned_by(const fs::path& runtime_dir, const std::string& expected,
                             const std::string& scratch_token) {
  const fs::path lock = lock_path(runtime_dir);
  const fs::path aside = runtime_dir / utf8_path(std::string(kCountsLockName) + "." + scratch_token + ".gone");
  std::error_code ec = platform::rename_no_replace(lock, aside);
  if (ec && rename_unsupported(ec)) {
    ec = platform::rename_replacing(lock, aside);
  }
  if (ec) return false;
  if (token_in(aside) == expected) {
    remove_tree(aside);
    return true;
  }
  if (platform::rename_no_replace(aside, lock)) remove_tree(aside);
  return false;
}

// The runtime folder's own entries, a link at it or among them followed to
// what it names (what a lock is, is judged by what the entry names); a
// listing that fails is an empty one.
platform::WalkOptions runtime_listing() {
  return platform::one_folder(platform::Links::Followed, platform::Links::Followed);
}

// A lock folder more than three seconds old, not dated in the future.
bool is_stale(const fs::path& lock) {
  fs::file_time_type modified;
  if (platform::last_write_time(lock, modified)) return false;
  const auto now = file_clock::now();
  return modified <= now && now - modified > kStaleAfter;
}

// After a take-over: the staged and set-aside lock folders that holders which
// died left behind ("resident-counts.lock.<token>…"), once they are stale too.
// A live caller's own stay younger than that.
void sweep_left_behind(const fs::path& runtime_dir) {
  const std::string prefix = std::string(kCountsLockName) + ".";
  (void)platform::FolderWalk(runtime_dir, runtime_listing()).run([&](const platform::WalkEntry& e) {
    const std::string name = e.path.filename().string();
    if (name.starts_with(prefix) && e.target == platform::EntryKind::Folder && is_stale(e.path)) remove_tree(e.path);
    return platform::WalkStep::Continue;
  });
}

// Whether another caller is waiting for the lock right now: each waiter keeps
// its staged lock ("resident-counts.lock.<token>") beside the lock while it
// tries.
bool others_waiting(const fs::path& runtime_dir, const fs::path& own_staged) {
  const std::string prefix = std::string(kCountsLockName) + ".";
  const std::string own = own_staged.filename().string();
  bool waiting = false;
  (void)platform::FolderWalk(runtime_dir, runtime_listing()).run([&](const platform::WalkEntry& e) {
    const std::string name = e.path.filename().string();
    if (name == own || !name.starts_with(prefix)) return platform::WalkStep::Continue;
    const std::string_view token = std::string_view(name).substr(prefix.size());
    if (token.size() == 32 && token.find_first_not_of("0123456789abcdef") == std::string_view::npos &&
        !is_stale(e.path)) {
      waiting = true;
      return platform::WalkStep::Stop;
    }
    return platform::WalkStep::Continue;
  });
  return waiting;
}

// A private folder named after the token holding the owner file, ready to be
// renamed into place as the lock.
bool make_staged_lock(const fs::path& staged, const std::string& token) {
  if (platform::create_private_dir_exclusive(staged)) return false;
  platform::OpenedFile owner = platform::create_exclusive(staged / kOwnerFileName, 0600);
  if (!owner.ok() || platform::write_all(owner.fd.get(), token)) {
    remove_tree(staged);
    return false;
  }
  return true;
}

// One try at putting the lock in place: true when it is ours now.
bool place_lock(const fs::path& staged, const fs::path& lock, const std::string& token) {
  std::error_code ec = platform::rename_no_replace(staged, lock);
  if (!ec) return true;
  if (!rename_unsupported(ec)) return false;
  // A file system without the rename that never replaces: the lock is made
  // in place and the token written into it afterwards.
  bool created = false;
  if (platform::create_directory(lock, created) || !created) return false;
  platform::OpenedFile owner = platform::create_exclusive(lock / kOwnerFileName, 0600);
  if (owner.ok() && !platform::write_all(owner.fd.get(), token)) return true;
  remove_tree(lock);
  return false;
}

void sort_set(std::vector<std::string>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// Inserts into a sorted set; true when the key was not there.
bool insert_key(std::vector<std::string>& keys, const std::string& key) {
  auto at = std::lower_bound(keys.begin(), keys.end(), key);
  if (at != keys.end() && *at == key) return false;
  keys.insert(at, key);
  return true;
}

std::string decimal(std::uint64_t v) { return std::to_string(v); }

// Runs one change of the counters under the lock: read, change, write, and
// on success the status sync. A holder whose write failed because its lock
// was taken over starts again; any other write failure is dropped and the
// change's answer stands. Nothing when the lock cannot be taken.
template <class Change>
std::optional<bool> update_counts(const fs::path& runtime_dir, Change&& change) {
  for (int round = 0; round < kUpdateRounds; ++round) {
    std::optional<CountsLock> lock = acquire_counts_lock(runtime_dir);
    if (!lock) return std::nullopt;
    MachineCounts counts = read_machine_counts(runtime_dir);
    const bool answer = change(counts);
    const Status written = write_machine_counts(*lock, counts);
    if (written) sync_status_counts(runtime_dir, counts.hits.size(), counts.quarantined.size());
    const bool lost = !written && !counts_lock_held(*lock);
    release_counts_lock(*lock);
    if (!lost) return answer;
  }
  return std::nullopt;
}

CountOutcome outcome_of(std::optional<bool> answer) {
  if (!answer) return CountOutcome::NotCounted;
  return *answer ? CountOutcome::New : CountOutcome::Known;
}

}  // namespace

FileIdentity file_identity(const fs::path& path) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (platform::kind(path, platform::Links::Followed, kind) || kind != platform::EntryKind::Regular) return {};
  FileIdentity id;
  std::uintmax_t size = 0;
  if (platform::file_size(path, size)) return {};
  fs::file_time_type modified;
  if (platform::last_write_time(path, modified)) return {};
  id.size = static_cast<std::uint64_t>(size);
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      file_clock::to_sys(modified).time_since_epoch());
  id.mtime_ns = since_epoch.count() > 0 ? static_cast<std::uint64_t>(since_epoch.count()) : 0;
  return id;
}

std::string counts_path_text(const fs::path& path) {
  std::string text = utf8_lossy(path.string());
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.size() >= 12 && text.starts_with("/private/tmp")) text.replace(0, 12, "/tmp");
  return text;
}

std::string counts_key(const fs::path& path, const FileIdentity& identity) {
  return counts_path_text(path) + "\n" + decimal(identity.size) + "\n" + decimal(identity.mtime_ns);
}

std::optional<CountsLock> acquire_counts_lock(const fs::path& runtime_dir) {
  (void)platform::make_private_dir(runtime_dir);
  auto token = random_hex(16);
  if (!token) return std::nullopt;
  CountsLock lock{runtime_dir, *token};
  const fs::path target = lock.folder();
  const fs::path staged = runtime_dir / utf8_path(std::string(kCountsLockName) + "." + lock.token);
  if (!make_staged_lock(staged, lock.token)) return std::nullopt;
  // Someone is already waiting: let the waiters go first rather than take
  // the lock the moment it comes free (a caller that counts in a loop would
  // otherwise win every time and starve the others past their last attempt).
  if (others_waiting(runtime_dir, staged)) std::this_thread::sleep_for(kLockPause);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (place_lock(staged, target, lock.token)) {
      remove_tree(staged);  // left only when the lock was made in place
      (void)platform::set_last_write_time(target, file_clock::now());
      return lock;
    }
    // The token is read before the age: a lock that replaced the examined
    // one between the two reads is seen as fresh, or fails the token check.
    const std::string examined = token_in(target);
    if (is_stale(target)) {
      if (remove_lock_if_owned_by(runtime_dir, examined, lock.token)) sweep_left_behind(runtime_dir);
      continue;
    }
    if (attempt + 1 < kLockAttempts) std::this_thread::sleep_for(kLockPause);
  }
  remove_tree(staged);
  return std::nullopt;
}

bool counts_lock_held(const CountsLock& lock) { return token_in(lock.folder()) == lock.token; }

void release_counts_lock(const CountsLock& lock) {
  // A lock that is already someone else's is left alone.
  if (!counts_lock_held(lock)) return;
  (void)remove_lock_if_owned_by(lock.runtime_dir, lock.token, lock.token);
}

MachineCounts read_machine_counts(const fs::path& runtime_dir) {
  auto text = read_regular_file_bounded(runtime_dir / kCountsFileName, kMaxCountsBytes);
  if (!text) return {};
  auto counts = json::decode_text<MachineCounts>(*text);
  if (!counts) return {};
  sort_set(counts->hits);
  sort_set(counts->quarantined);
  return std::move(*counts);
}

Status write_machine_counts(const CountsLock& lock, const MachineCounts& counts) {
  MachineCounts sorted = counts;
  sort_set(sorted.hits);
  sort_set(sorted.quarantined);
  const std::string text = json::encode(sorted);
  // Freshen the lock so that no take-over can start while this write runs,
  // then make sure it is still ours before staging inside it.
  (void)platform::set_last_write_time(lock.folder(), file_clock::now());
  if (!counts_lock_held(lock)) return err(lock.folder().string() + ": the counters lock was taken over");
  const fs::path temp = lock.folder() / utf8_path(std::string(kCountsFileName) + "." + lock.token + ".tmp");
  const fs::path target = lock.runtime_dir / kCountsFileName;
  auto staged = StagedFile::create(temp, 0600);
  if (!staged) return err(temp.string() + ": " + staged.error().message());
  std::error_code ec;
  if ((ec = staged->write(text)) || (ec = staged->finish())) return err(temp.string() + ": " + ec.message());
  // The source path runs through the lock folder's name: if the lock was
  // taken over meanwhile, that name holds another folder and nothing moves.
  if ((ec = staged->replace(target))) return err(target.string() + ": " + ec.message());
  return {};
}

CountOutcome count_hit_outcome(const fs::path& runtime_dir, const fs::path& path) {
  const FileIdentity id = file_identity(path);
  if (id.empty()) return CountOutcome::NotCounted;
  const std::string key = counts_key(path, id);
  return outcome_of(update_counts(runtime_dir, [&](MachineCounts& c) { return insert_key(c.hits, key); }));
}

bool count_hit(const fs::path& runtime_dir, const fs::path& path) {
  return count_hit_outcome(runtime_dir, path) == CountOutcome::New;
}

bool count_quarantine(const fs::path& runtime_dir, const fs::path& path) {
  const std::string prefix = counts_path_text(path) + "\n";
  const FileIdentity id = file_identity(path);
  const std::optional<bool> answer = update_counts(runtime_dir, [&](MachineCounts& c) {
    if (!id.empty()) {
      const std::string key = counts_key(path, id);
      (void)insert_key(c.hits, key);
      return insert_key(c.quarantined, key);
    }
    std::vector<std::string> found;
    for (auto it = std::lower_bound(c.hits.begin(), c.hits.end(), prefix);
         it != c.hits.end() && it->starts_with(prefix); ++it) {
      found.push_back(*it);
    }
    for (const std::string& key : found) {
      if (insert_key(c.quarantined, key)) return true;
    }
    return false;
  });
  return answer.value_or(false);
}

void reset_machine_counts(const fs::path& runtime_dir) {
  (void)update_counts(runtime_dir, [](MachineCounts& c) {
    c = MachineCounts{};
    return true;
  });
}

}  // namespace velk
