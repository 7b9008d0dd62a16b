/*
 * Runs the realtime watcher: file events come in, are merged per path until they settle, are
 * checked at a limited rate, and their results go into the shared state. The platform callback
 * fills a bounded channel, and tick() empties it on the watcher thread and passes the paths
 * through the debounce map to check_realtime_file() and apply(). Paths that find no room or no
 * check left wait in a bounded backlog, and losses are added to the drop counter. start() has to
 * succeed before run(), and finish() releases the watches and marks the state as stopped. The
 * channel and the state have separate mutexes, while the debounce map and the watch lists belong
 * to the watcher thread.
 */
#include "protection/realtime/realtime_watcher.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <list>
#include <unordered_map>
#include <mutex>
#include <system_error>
#include <utility>

#include "protection/realtime/behavior_host.h"
#include "protection/realtime/launch_watcher.h"
#include "protection/realtime/realtime_scan_core.h"
#include "protection/realtime/realtime_start.h"
#include "protection/realtime/writer_attribution.h"
#include "protection/resident/watch_roots.h"
#include "quarantine/path_guard/path_guard.h"
#include "scanning/av_criteria/scan.h"
#include "scanning/rules/rules.h"
#include "scanning/scan_ext/background_queue.h"
#include "scanning/scan_ext/scan_ext.h"
#include "scanning/threat_scan/threat_scan.h"
#include "support/path_within.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/clock.h"
#include "velk/platform/folder_walk.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kRealtimeScanMode = 6;

std::string path_text(const fs::path& path) { return utf8_lossy(path.string()); }

// Matches exactly, so the callers pass lower-case words, and extensions without their dot.
bool in_list(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_skipped_media(std::string_view ext) {
  return in_list(ext, {"jpg", "jpeg", "png", "gif", "webp", "heic", "mp4", "mov", "mp3", "wav", "pdf"});
}
bool is_watched_kind(std::string_view ext) {
  return in_list(ext, {"sh",  "bash", "zsh", "command", "py",   "pyw", "pl",  "rb",  "js",  "jse",  "ps1",
                       "psm1", "vbs", "bat", "cmd",     "wsf",  "scpt", "applescript", "jar", "exe", "dll", "com",
                       "scr", "sys", "msi", "app",     "dylib", "so",  "elf", "zip", "gz",  "tgz", "bz2", "xz",
                       "7z",  "rar", "iso", "dmg",     "pkg"});
}

bool is_ignored_home_child(const std::string& lower) {
  return in_list(lower, {".npm", "snap", ".cache", ".cargo", ".rustup", ".thumbnails"}) ||
         threat_scan::is_protected_user_library(lower);
}

// A failure worth listing: not one of the system folders that a user
// session is expected to be refused.
bool reportable_failure(const fs::path& path) {
  const std::string text = path_text(path);
  return text.find("/Library/LaunchDaemons") == std::string::npos && text.find("/System/") == std::string::npos;
}

bool is_folder(const fs::path& path) {
  return platform::kind(path, platform::Links::Followed) == platform::EntryKind::Folder;
}

// Removals, and kinds outside creation, modification, access and removal,
// are dropped; the rest give their content-change and rename flags.
std::optional<std::pair<bool, bool>> classify(platform::FileChange kind) {
  // The first flag says that the content may have changed, the second that the file was renamed.
  switch (kind) {
    case platform::FileChange::Remove:
    case platform::FileChange::Other:
      return std::nullopt;
    case platform::FileChange::Access:
      // An access still leads to a check, but with no content flag settle_due() does not pass it
      // to report_change.
      return std::pair{false, false};
    case platform::FileChange::Rename:
      return std::pair{true, true};
    case platform::FileChange::Create:
    case platform::FileChange::Modify:
      return std::pair{true, false};
  }
  return std::pair{true, false};
}

// Expects the output of comparison_form(), where backslash is the one separator. Empty pieces are
// dropped, so "library\caches\a.sh" gives three parts and a leading separator adds none.
std::vector<std::string> split_components(const std::string& form) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : form) {
    if (c == '\\') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

std::string comparison_form(const fs::path& path) {
  std::string text = path_text(path);
  // The UNC prefix has to be tested first, because it also begins with the shorter prefix below.
  // "\\?\UNC\Srv\Data" turns into "\\srv\data".
  if (text.starts_with("\\\\?\\UNC\\")) {
    text = "\\\\" + text.substr(8);
  } else if (text.starts_with("\\\\?\\")) {
    text.erase(0, 4);
  }
  std::replace(text.begin(), text.end(), '/', '\\');
  while (text.size() > 1 && text.back() == '\\') text.pop_back();
  return to_lower_ascii(text);
}

// A folder counts as being under itself. The text comparison answers first, and the canonical
// paths are compared when it fails, which finds a path that reaches the folder through a link. If
// either path has no canonical form the answer is no.
bool path_under_folder(const fs::path& path, const fs::path& folder) {
  const std::string p = comparison_form(path);
  const std::string f = comparison_form(folder);
  if (p == f) return true;
  // The added separator keeps "\tmp2" from passing as a path under "\tmp". The root already is a
  // separator, so adding another would match nothing of use.
  if (f == "\\" ? p.starts_with("\\") : p.starts_with(f + "\\")) return true;
  const auto cp = canonical_path(path);
  const auto cf = canonical_path(folder);
  if (!cp || !cf) return false;
  auto a = cf->begin();
  auto b = cp->begin();
  for (; a != cf->end(); ++a, ++b) {
    if (b == cp->end() || *a != *b) return false;
  }
  return true;
}

// Decides for files that lie in broad folders only: "setup.exe" is taken, while "setup" without an
// extension is not.
bool relevant_by_extension(const fs::path& path) {
  const std::string ext = file_extension_lower(path);
  if (ext.empty() || is_skipped_media(ext)) return false;
  return is_watched_kind(ext);
}

// Goes from refusals by path and kind to the size and then to the scans, and the first answer ends
// the check. The kind matters to apply(): Skipped also changes the state word and the note, while
// NotChecked just raises the skipped counter.
RealtimeCheckOutcome check_realtime_file(const fs::path& path, const std::vector<WatchedFolder>& watched) {
  if (is_folder(path)) return RealtimeCheckOutcome::skipped("not-a-file");
  const auto canonical = canonical_path(path);
  if (!canonical) return RealtimeCheckOutcome::skipped("unreadable");
  // The canonical target has to be a regular file, which keeps devices, pipes and sockets away
  // from the readers below.
  if (platform::kind(*canonical, platform::Links::Followed) != platform::EntryKind::Regular) {
    return RealtimeCheckOutcome::skipped("not-a-file");
  }
  std::optional<fs::path> holder;
  for (const WatchedFolder& w : watched) {
    // Resolved anew for each check, so a watched link is followed to what it names at this moment.
    // A folder that no longer resolves cannot hold the file.
    const auto folder = canonical_path(w.literal.empty() ? w.canonical : w.literal);
    if (!folder) continue;
    auto a = folder->begin();
    auto b = canonical->begin();
    bool under = true;
    // Whole components are compared, so /srv/data2 does not count as lying in /srv/data.
    for (; a != folder->end(); ++a, ++b) {
      if (b == canonical->end() || *a != *b) {
        under = false;
        break;
      }
    }
    // The first match in watch order wins, even if a later watched folder lies deeper, and the
    // relative path below is counted from it.
    if (under) {
      holder = *folder;
      break;
    }
  }
  if (!holder) return RealtimeCheckOutcome::skipped("outside-root");
  const std::vector<std::string> rel = split_components(comparison_form(canonical->lexically_relative(*holder)));
  if (rel.size() >= 2) {
    // The last part is the file name and is not tested. For "a\b\c.sh" the folders a and b are
    // looked up; a file directly in the holder has no folder to test.
    for (std::size_t i = 0; i + 1 < rel.size(); ++i) {
      if (threat_scan::is_protected_user_library(rel[i])) return RealtimeCheckOutcome::skipped("skipped-directory");
    }
  }
  if (quarantine::is_protected_path(path_text(path))) return RealtimeCheckOutcome::skipped("forbidden");
  // Files already put into quarantine would otherwise be detected again where they are stored.
  if (path_under_folder(path, quarantine::quarantine_root())) return RealtimeCheckOutcome::skipped("quarantine");
  std::uintmax_t size = 0;
  // A true result is an error; the size itself comes back through the second argument.
  if (platform::file_size(path, size)) return RealtimeCheckOutcome::skipped("unreadable");
  if (size == 0) return RealtimeCheckOutcome::skipped("empty");
  std::uintmax_t again = 0;
  if (platform::file_size(path, again)) return RealtimeCheckOutcome::not_checked(std::string(kNoAccess));
  // When this returns true the background queue has taken the file, and the outcome adds nothing
  // to the counters here.
  if (spawn_background_scan(path, again)) return RealtimeCheckOutcome::deferred();
  if (auto archive = archive_check_by_extension(path)) return std::move(*archive);
  auto hits = scan_content(path, kRealtimeScanMode);
  // No value means that the content could not be scanned, while an empty list means a scan without
  // hits. The two must stay apart, or an unread file would be counted as checked.
  if (!hits) return RealtimeCheckOutcome::not_checked(std::string(kNoAccess));
  if (hits->empty()) return triage_clean_file(path);
  for (ThreatHit& hit : *hits) mark_realtime_hit(hit);
  return RealtimeCheckOutcome::with_hits(std::move(*hits));
}

// Connects the body to the behaviour host and the launch watcher. `checked` is not set here, and
// check_settled() tests it before calling.
RealtimeWatcherCallouts default_realtime_watcher_callouts() {
  RealtimeWatcherCallouts c;
  c.report_change = [](const fs::path& path, bool renamed) { behavior_host_report_change(path, renamed); };
  c.warm_up = [] { behavior_host_warm_up(); };
  c.note_created = [](const fs::path& path, std::optional<std::uint32_t> pid) {
    behavior_host_note_created(path, pid);
  };
  c.note_renamed = [](const fs::path& from, const fs::path& to, std::optional<std::uint32_t> pid) {
    behavior_host_note_renamed(from, to, pid);
  };
  c.launch_watcher = [](std::vector<fs::path> roots, std::shared_ptr<RealtimeStopFlag> stop,
                        std::shared_ptr<SharedRealtimeState> state, std::function<void()> ready) {
    run_launch_watcher(std::move(roots), std::move(stop), std::move(state), std::move(ready));
  };
  return c;
}

bool change_attribution_available() { return service<ChangeAttribution>().names_writers(); }

template <>
ChangeAttribution& default_service<ChangeAttribution>() {
  // One object serves the whole process and is built on the first call.
  static WriterAttribution writers;
  return writers;
}

// --- The event channel --------------------------------------------------------

// Paths that wait for a later window: those still to be merged in the
// debounce map and those that settled but found no check left in their
// window, each kept once (a second change of a waiting path merges into its
// place), oldest first, at most kRealtimeBacklogMax in all.
struct RealtimeWatcherBody::Backlog {
  std::list<Pending> unsettled;
  std::list<Pending> settled;
  // Holds iterators into the two lists, which std::list keeps valid while other entries come and
  // go. An entry has to leave its list and the index together.
  std::unordered_map<std::string, std::list<Pending>::iterator> index;  // key(): one place per path and kind

  // The prefix lets one path wait in both lists at once: /tmp/a.sh is "u/tmp/a.sh" while unsettled
  // and "s/tmp/a.sh" once settled.
  static std::string key(const Pending& p) { return (p.settled ? "s" : "u") + p.path.string(); }
  std::size_t size() const { return unsettled.size() + settled.size(); }
  // False when the path is not waiting yet and there is no room.
  bool push(Pending p, bool front = false) {
    const std::string k = key(p);
    // Comes before the room test, so a path that already waits is merged even when the backlog is
    // full.
    if (auto it = index.find(k); it != index.end()) {
      it->second->content = it->second->content || p.content;
      it->second->rename = it->second->rename || p.rename;
      return true;
    }
    if (size() >= kRealtimeBacklogMax) return false;
    std::list<Pending>& list = p.settled ? settled : unsettled;
    index[k] = list.insert(front ? list.begin() : list.end(), std::move(p));
    return true;
  }
  std::optional<Pending> take(bool from_settled) {
    std::list<Pending>& list = from_settled ? settled : unsettled;
    if (list.empty()) return std::nullopt;
    Pending p = std::move(list.front());
    list.pop_front();
    // The moved-out entry still carries its path and kind, so it gives the same key. A key left
    // behind would make the next push() write through a dead iterator.
    index.erase(key(p));
    return p;
  }
  void clear() {
    unsettled.clear();
    settled.clear();
    index.clear();
  }
};

// Shared by the platform callback and the watcher thread, with `mu` guarding all the other fields.
// The backlog lives here because the callback also writes to it when `items` is full.
struct RealtimeWatcherBody::Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<platform::FileWatchItem> items;
  Backlog backlog;
  bool closed = false;
};

RealtimeWatcherBody::RealtimeWatcherBody(RealtimeWatcherArgs args, RealtimeWatcherCallouts callouts)
    : args_(std::move(args)), callouts_(std::move(callouts)), channel_(std::make_shared<Channel>()) {
  if (!args_.stop) args_.stop = std::make_shared<RealtimeStopFlag>(false);
  if (!args_.state) args_.state = std::make_shared<SharedRealtimeState>();
  if (!args_.dropped) args_.dropped = std::make_shared<DroppedEventCounter>(0);
}

// Covers a body whose run() was not reached or did not finish. After a failed start() running_ is
// false, so the state is not rewritten as stopped. A launch thread has to be joined, because
// destroying a joinable std::thread ends the program.
RealtimeWatcherBody::~RealtimeWatcherBody() {
  if (running_ && !finished_) finish();
  if (watcher_) watcher_->stop();
  if (launch_thread_.joinable()) {
    args_.stop->store(true);
    launch_thread_.join();
  }
}

std::size_t RealtimeWatcherBody::backlog_size() const {
  std::lock_guard g(channel_->mu);
  return channel_->backlog.size();
}

// Takes the channel mutex itself, so a caller must not hold it. A refused path counts as one
// dropped event.
bool RealtimeWatcherBody::push_backlog(Pending p) {
  std::lock_guard g(channel_->mu);
  if (channel_->backlog.push(std::move(p))) return true;
  args_.dropped->fetch_add(1);
  return false;
}

// Asks for the same folder under any of its known names; a subfolder of a watched folder does not
// count.
bool RealtimeWatcherBody::already_watched(const fs::path& path) const {
  const std::string form = comparison_form(path);
  const auto canonical = canonical_path(path);
  for (const WatchedFolder& w : watched_) {
    if (comparison_form(w.canonical) == form || comparison_form(w.literal) == form) return true;
    if (canonical && (w.canonical == *canonical)) return true;
  }
  return false;
}

// Takes no lock: the caller has to hold the state mutex. A line that is already listed is not
// added again.
void RealtimeWatcherBody::add_watch_error(const std::string& line) {
  RealtimeState& s = args_.state->state;
  if (std::find(s.watch_errors.begin(), s.watch_errors.end(), line) == s.watch_errors.end()) {
    s.watch_errors.push_back(line);
  }
}

// Returns nothing on success and the error text on failure. Only a folder whose watch was made
// gets into watched_, and a folder known under another name is not entered twice.
std::optional<std::string> RealtimeWatcherBody::watch_spec(const Spec& spec) {
  Status watched = watcher_->watch(spec.path, spec.recursive);
  if (!watched.ok()) return watched.error();
  WatchedFolder folder;
  folder.literal = spec.path;
  folder.canonical = canonical_path(spec.path).value_or(spec.path);
  // In a broad folder relevant() goes by the file extension, because such a folder sees far too
  // many files to check them all.
  folder.broad = is_home_folder(spec.path) || is_acceptable_drive_root(spec.path);
  if (!already_watched(spec.path)) watched_.push_back(std::move(folder));
  return std::nullopt;
}

// Sorts the roots into initial_, which start() watches at once, and deferred_, which
// work_deferred() handles a few per tick. A home folder is watched flat and its child folders
// recursively, so that ignored ones such as .cache stay out; other drive roots are a single
// recursive entry.
void RealtimeWatcherBody::expand_roots(const std::vector<fs::path>& roots) {
  for (const fs::path& root : roots) {
    if (is_home_folder(root)) {
      deferred_.push_back({root, false});
      // The home folder's folders and those of its Library or AppData, links
      // followed to what they name; a folder that cannot be listed adds none.
      platform::WalkOptions two_levels;
      two_levels.root_link = platform::Links::Followed;
      two_levels.links = platform::Links::Followed;
      two_levels.max_depth = 2;
      two_levels.errors = platform::WalkErrors::Skip;
      (void)platform::FolderWalk(root, two_levels).run([&](const platform::WalkEntry& e) {
        if (e.target != platform::EntryKind::Folder) return platform::WalkStep::Continue;
        const std::string name = to_lower_ascii(path_text(e.path.filename()));
        if (is_ignored_home_child(name)) return platform::WalkStep::SkipFolder;
        if (e.depth == 1 && (name == "library" || name == "appdata")) {
          deferred_.push_back({e.path, false});
          return platform::WalkStep::Continue;
        }
        // The recursive watch covers all that lies below, so the walk need not go deeper.
        deferred_.push_back({e.path, true});
        return platform::WalkStep::SkipFolder;
      });
    } else if (is_acceptable_drive_root(root)) {
      deferred_.push_back({root, true});
    } else {
      initial_.push_back({root, true});
    }
  }
  // start() fails without a single watch, so when all the roots were deferred the first of them is
  // made at once. For a lone home folder that is its flat watch.
  if (initial_.empty() && !deferred_.empty()) {
    initial_.push_back(deferred_.front());
    deferred_.pop_front();
  }
}

// Returns an empty text on success, else the reason for the failure. The state is published as
// running after the first watch exists, so a failed start leaves it untouched.
std::string RealtimeWatcherBody::start() {
  std::vector<fs::path> roots;
  // Repeated here because a contained plan arrives with its roots unfiltered.
  for (const fs::path& r : args_.roots) {
    if (is_markable_watch_root(r) || is_safe_resident_root(r)) roots.push_back(r);
  }
  if (roots.empty()) return kNoWatchableDirectories;

  // The callback captures these shared pointers and not the body, so a late event finds its
  // channel alive even when the body is gone.
  std::shared_ptr<Channel> channel = channel_;
  std::shared_ptr<DroppedEventCounter> dropped = args_.dropped;
  auto created = platform::file_watch().create([channel, dropped](const platform::FileWatchItem& item) {
    std::lock_guard g(channel->mu);
    if (!channel->closed && channel->items.size() < kEventChannelCapacity) {
      channel->items.push_back(item);
      channel->cv.notify_one();
      return;
    }
    // The channel is full: the paths wait in the backlog rather than being
    // lost; an error item is a loss by itself.
    if (channel->closed || item.is_error()) {
      dropped->fetch_add(1);
      return;
    }
    // The callback stores just the path and its flags. The folder and relevance tests are left to
    // work_backlog() on the watcher thread.
    const auto flags = classify(item.event.kind);
    if (!flags) return;
    for (const fs::path& p : item.event.paths) {
      if (!channel->backlog.push(Pending{p, flags->first, flags->second, false})) dropped->fetch_add(1);
    }
  });
  if (!created) {
    return "User-mode watcher failed to start: " + created.error() + ". Realtime scanning is not active.";
  }
  watcher_ = std::move(created.value());

  expand_roots(roots);
  std::vector<std::string> failures;
  for (const Spec& spec : initial_) {
    if (auto failed = watch_spec(spec)) {
      const std::string line = path_text(spec.path) + " (" + *failed + ")";
      // A failure is not listed when the folder is already watched under another name, when the
      // user session is expected to be refused, or when the same line is there.
      if (!already_watched(spec.path) && reportable_failure(spec.path) &&
          std::find(failures.begin(), failures.end(), line) == failures.end()) {
        failures.push_back(line);
      }
    }
  }
  if (watched_.empty()) return "No directories could be watched. " + join(failures, "; ");

  {
    std::lock_guard g(args_.state->mu);
    RealtimeState& s = args_.state->state;
    // Has to be set before refresh_watch_summary(), which returns at once for a watcher that is
    // not running.
    s.running = true;
    s.rules_compiled = true;
    s.roots.clear();
    for (const WatchedFolder& w : watched_) s.roots.push_back(path_text(w.canonical));
    s.watch_errors = failures;
    s.findings.clear();
    s.recent_events.clear();
    s.files_scanned = 0;
    s.files_skipped = 0;
    s.hit_count = 0;
    s.watches_pending = !deferred_.empty();
    refresh_watch_summary(s);
  }
  running_ = true;
  service<ChangeAttribution>().begin(roots);
  const Clock::time_point now = platform::clock().monotonic_now();
  window_start_ = now;
  window_count_ = 0;
  // The default roots already included the drives present now, so the first look waits a full
  // interval.
  last_drive_look_ = now;

  if (args_.full_mode && callouts_.launch_watcher) {
    std::vector<fs::path> folders;
    for (const WatchedFolder& w : watched_) folders.push_back(w.canonical);
    // Shared so that the launch watcher can still report after the wait below has given up. That
    // wait of 2 s fits inside the 3 s the starter allows, and running out of it is not a failure.
    auto ready = std::make_shared<std::promise<void>>();
    std::future<void> ready_future = ready->get_future();
    launch_thread_ = std::thread([launch = callouts_.launch_watcher, folders, stop = args_.stop, state = args_.state,
                                  ready]() mutable {
      // Setting a promise twice throws, so a repeated call of the ready callback is made harmless.
      auto once = std::make_shared<std::once_flag>();
      launch(std::move(folders), stop, state, [ready, once] { std::call_once(*once, [&] { ready->set_value(); }); });
    });
    (void)ready_future.wait_for(std::chrono::seconds(2));
  }
  return {};
}

// A path in a folder that is not broad is taken whatever its extension. Where the home folder
// alone covers it, notes.sh is taken and notes.txt is not. Both names of the folder are tried,
// since an event may carry either.
bool RealtimeWatcherBody::relevant(const fs::path& path) const {
  for (const WatchedFolder& w : watched_) {
    if (w.broad) continue;
    if (path_under_folder(path, w.literal) || path_under_folder(path, w.canonical)) return true;
  }
  return relevant_by_extension(path);
}

// A path that changes again gets a later deadline, so it is checked after it has been quiet for
// the whole delay. Its flags add up and it keeps its first order number. A known path is merged
// even when the map is full.
void RealtimeWatcherBody::enter_debounce(const Pending& p, Clock::time_point deadline, bool from_backlog) {
  auto it = debounce_.find(p.path);
  if (it != debounce_.end()) {
    it->second.deadline = deadline;
    it->second.content = it->second.content || p.content;
    it->second.rename = it->second.rename || p.rename;
    return;
  }
  if (debounce_.size() >= kDebounceMapMax) {
    if (from_backlog) {
      std::lock_guard g(channel_->mu);
      if (!channel_->backlog.push(p, /*front=*/true)) args_.dropped->fetch_add(1);  // keeps its place
    } else {
      push_backlog(p);
    }
    return;
  }
  debounce_[p.path] = DebounceEntry{deadline, debounce_order_++, p.content, p.rename};
}

// Files that appear and renames are noted for the rollback whatever their
// relevance to the checks: a rename with both names as the pair, a file
// created or renamed into the watched folders as created. Folders are left
// out.
void RealtimeWatcherBody::note_for_rollback(const platform::FileChangeEvent& event) {
  using platform::FileChange;
  using platform::RenameSide;
  if (event.kind == FileChange::Rename && event.side == RenameSide::Both && event.paths.size() == 2) {
    // The new name is tested, because the old one no longer exists after the rename.
    if (!callouts_.note_renamed || is_folder(event.paths[1])) return;
    callouts_.note_renamed(event.paths[0], event.paths[1], service<ChangeAttribution>().process_of(event.paths[1]));
    return;
  }
  // With just the new name known, the file counts as created. A rename that gives the old name
  // alone is not noted.
  const bool created = event.kind == FileChange::Create ||
                       (event.kind == FileChange::Rename && event.side == RenameSide::To);
  if (!created || !callouts_.note_created) return;
  for (const fs::path& path : event.paths) {
    if (is_folder(path)) continue;
    callouts_.note_created(path, service<ChangeAttribution>().process_of(path));
  }
}

void RealtimeWatcherBody::intake(const platform::FileChangeEvent& event, Clock::time_point now) {
  note_for_rollback(event);
  const auto flags = classify(event.kind);
  if (!flags) return;
  for (const fs::path& path : event.paths) {
    if (is_folder(path)) continue;
    if (!relevant(path)) continue;
    Pending p{path, flags->first, flags->second, false};
    bool waiting = false;
    // A path in the debounce map is merged there at once. A new one has to queue while others
    // wait, or a steady stream of fresh events would keep taking the room that the waiting paths
    // need.
    if (debounce_.count(path) == 0) {
      std::lock_guard g(channel_->mu);
      waiting = !channel_->backlog.unsettled.empty();
    }
    if (waiting) {
      push_backlog(std::move(p));  // behind the paths that wait already
    } else {
      enter_debounce(p, now + kDebounce, false);
    }
  }
}

// Paths that waited in the backlog for room in the debounce map go in now.
void RealtimeWatcherBody::work_backlog(Clock::time_point now) {
  while (debounce_.size() < kDebounceMapMax) {
    // The inner block releases the channel mutex before the disk look-ups, so the platform
    // callback is not held up by them.
    Pending p;
    {
      std::lock_guard g(channel_->mu);
      auto taken = channel_->backlog.take(/*from_settled=*/false);
      if (!taken) return;
      p = std::move(*taken);
    }
    if (is_folder(p.path) || !relevant(p.path)) continue;
    // The delay starts now, and the time spent in the backlog does not count towards it.
    enter_debounce(p, now + kDebounce, true);
  }
}

// The limit counts watches made and failures listed. Folders already watched and failures not
// worth listing use none of it, so one tick may pass over many of them.
void RealtimeWatcherBody::work_deferred() {
  std::uint32_t attempted = 0;
  while (attempted < kDeferredWatchesPerTick && !deferred_.empty()) {
    const Spec spec = deferred_.front();
    deferred_.pop_front();
    if (already_watched(spec.path)) continue;
    if (auto failed = watch_spec(spec)) {
      if (!reportable_failure(spec.path)) continue;
      ++attempted;
      // The state lock is taken after the watch attempt, so readers of the status do not wait for
      // it.
      std::lock_guard g(args_.state->mu);
      add_watch_error(path_text(spec.path) + " (" + *failed + ")");
      refresh_watch_summary(args_.state->state);
      continue;
    }
    ++attempted;
    std::lock_guard g(args_.state->mu);
    // The folder was not watched before, so the successful watch_spec() has just put its record at
    // the end.
    args_.state->state.roots.push_back(path_text(watched_.back().canonical));
    refresh_watch_summary(args_.state->state);
  }
  // The watches of the start are all made once the queue first runs empty;
  // drives found later are watched while the state says what it says.
  if (deferred_.empty()) {
    std::lock_guard g(args_.state->mu);
    if (args_.state->state.watches_pending) {
      args_.state->state.watches_pending = false;
      refresh_watch_summary(args_.state->state);
    }
  }
}

// Finds drives that were attached after the start. A contained watcher does not look, as it has to
// keep to its own roots.
void RealtimeWatcherBody::look_for_drives(Clock::time_point now) {
  if (!args_.full_mode) return;
  if (last_drive_look_ && now - *last_drive_look_ < kDriveLookEvery) return;
  last_drive_look_ = now;
  for (const fs::path& root : extra_drive_roots()) {
    if (!is_folder(root) || already_watched(root)) continue;
    // A drive may still wait in deferred_ since an earlier look, where already_watched() cannot
    // see it.
    const bool queued = std::any_of(deferred_.begin(), deferred_.end(),
                                    [&](const Spec& s) { return comparison_form(s.path) == comparison_form(root); });
    if (!queued) deferred_.push_back({root, true});
  }
}

// A true answer uses up one check, so ask just before making it. The window opens at the first
// request that comes a second or more after the last opening, and that request is counted as its
// first; once the limit is reached the rest are refused until then.
bool RealtimeWatcherBody::admit_check(Clock::time_point now) {
  if (now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    window_count_ = 1;
    return true;
  }
  if (window_count_ < kChecksPerSecond) {
    ++window_count_;
    return true;
  }
  return false;
}

// Records the outcome under the state lock and responds after releasing it, because a quarantine
// can take long. Outcomes other than Hits leave `events` empty, so nothing is responded to.
void RealtimeWatcherBody::apply(RealtimeCheckOutcome outcome) {
  std::vector<RealtimeEvent> events;
  {
    std::lock_guard g(args_.state->mu);
    RealtimeState& s = args_.state->state;
    switch (outcome.kind) {
      case RealtimeCheckOutcome::Kind::Hits:
        events = record_realtime_scan(s, outcome.hits, false, std::nullopt, std::nullopt);
        break;
      case RealtimeCheckOutcome::Kind::Clean:
        saturating_add(s.files_scanned, 1);
        s.rules_compiled = true;
        refresh_watch_summary(s);
        break;
      case RealtimeCheckOutcome::Kind::Deferred:
        break;
      case RealtimeCheckOutcome::Kind::NotChecked:
        saturating_add(s.files_skipped, 1);
        break;
      case RealtimeCheckOutcome::Kind::Skipped:
        saturating_add(s.files_skipped, 1);
        // Written directly and not through the summary, so it stands until the next
        // refresh_watch_summary() works out the word and the note again.
        s.state = "degraded";
        s.coverage_note = kSkippedCoverageNote;
        break;
    }
  }
  respond_to_realtime_events(events);
}

void RealtimeWatcherBody::check_settled(const fs::path& path, Clock::time_point now) {
  RealtimeCheckOutcome outcome = check_realtime_file(path, watched_);
  // Kept because the outcome is moved away before the callout needs its kind.
  const RealtimeCheckOutcome::Kind kind = outcome.kind;
  apply(std::move(outcome));
  if (callouts_.checked) callouts_.checked(path, kind);
  recent_checks_[path] = now;
  // Emptying the map also forgets the path just entered. The cost is that paths may be checked
  // again before kRecheckGap has passed.
  if (recent_checks_.size() > kRecentCheckMapMax) recent_checks_.clear();
}

void RealtimeWatcherBody::settle_due(Clock::time_point now) {
  // Paths that settled in an earlier window and waited for a check come first.
  for (;;) {
    Pending p;
    {
      std::lock_guard g(channel_->mu);
      // The empty test has to come first, since admit_check() would spend a check with nothing to
      // use it on. The lock is let go before the check itself, which may be slow.
      if (channel_->backlog.settled.empty() || !admit_check(now)) break;
      p = std::move(*channel_->backlog.take(/*from_settled=*/true));
    }
    check_settled(p.path, now);
  }

  // The due entries are taken out first, because the loop below puts some back into the map and
  // that must not disturb the walk.
  std::vector<std::pair<fs::path, DebounceEntry>> due;
  for (auto it = debounce_.begin(); it != debounce_.end();) {
    if (it->second.deadline <= now) {
      due.emplace_back(it->first, it->second);
      it = debounce_.erase(it);
    } else {
      ++it;
    }
  }
  // The map has no order of arrival, so the earliest deadline goes first and equal deadlines
  // follow the order of entry.
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    return a.second.deadline != b.second.deadline ? a.second.deadline < b.second.deadline
                                                  : a.second.order < b.second.order;
  });
  for (auto& [path, entry] : due) {
    // A path checked a short while ago waits for the rest of the gap. If the gap were 1000 ms and
    // the last check 400 ms old, the new deadline would be 600 ms from now. The entry keeps its
    // flags and order.
    if (auto last = recent_checks_.find(path); last != recent_checks_.end() && now - last->second < kRecheckGap) {
      entry.deadline = now + (kRecheckGap - (now - last->second));
      debounce_[path] = entry;
      continue;
    }
    // Reported before the rate limit is asked, so a busy second delays the check but not the
    // report. A path that self_launch_agent_paths() accepts is not reported, yet it is still
    // checked.
    if (entry.content && !self_launch_agent_paths(path) && callouts_.report_change) {
      callouts_.report_change(path, entry.rename);
    }
    if (!admit_check(now)) {
      // The content flag is cleared because the report is already done; settled paths go straight
      // to check_settled() in a later tick.
      push_backlog(Pending{path, false, entry.rename, true});
      continue;
    }
    check_settled(path, now);
  }
}

// One round of the watcher, false once the channel is closed and drained. A wait of zero takes
// what is there without blocking.
bool RealtimeWatcherBody::tick(std::chrono::milliseconds wait) {
  std::vector<platform::FileWatchItem> items;
  bool closed = false;
  {
    std::unique_lock lock(channel_->mu);
    if (channel_->items.empty() && !channel_->closed && wait.count() > 0) {
      // Raising the stop flag does not wake this wait by itself, so the length of the wait bounds
      // how late a stop is noticed.
      channel_->cv.wait_for(lock, wait, [&] { return !channel_->items.empty() || channel_->closed || args_.stop->load(); });
    }
    // Has to be worked out before the items are taken, or a closed channel would lose its last
    // ones.
    closed = channel_->closed && channel_->items.empty();
    items.assign(std::make_move_iterator(channel_->items.begin()), std::make_move_iterator(channel_->items.end()));
    channel_->items.clear();
  }
  if (closed) return false;
  const Clock::time_point now = platform::clock().monotonic_now();
  // Runs before the new events, so waiting paths get the free places in the debounce map first.
  work_backlog(now);
  // Comes before intake(), which asks the same service for the process behind a file.
  service<ChangeAttribution>().pump();
  for (const platform::FileWatchItem& item : items) {
    if (item.is_error()) {
      args_.dropped->fetch_add(1);  // events were lost
      continue;
    }
    intake(item.event, now);
  }
  work_deferred();
  look_for_drives(now);
  settle_due(now);
  return true;
}

// A second call does nothing. What still waits for a check is discarded, while findings and
// counters stay in the state for later readers.
void RealtimeWatcherBody::finish() {
  if (finished_) return;
  finished_ = true;
  if (running_) service<ChangeAttribution>().end();
  debounce_.clear();
  recent_checks_.clear();
  deferred_.clear();
  watched_.clear();
  {
    std::lock_guard g(channel_->mu);
    channel_->backlog.clear();
  }
  if (launch_thread_.joinable()) {
    args_.stop->store(true);  // a loop that ended on its own ends the launch watcher too
    // Joined before the state is marked as stopped, because the launch watcher works on the same
    // state and could write to it afterwards.
    launch_thread_.join();
  }
  {
    std::lock_guard g(args_.state->mu);
    RealtimeState& s = args_.state->state;
    s.running = false;
    s.state = "disabled";
    s.coverage_note = kRealtimeStoppedNote;
  }
  // Done before the channel mutex is taken, as the callback needs that mutex too. An item that
  // arrives after the close is counted as dropped.
  if (watcher_) watcher_->stop();
  std::lock_guard g(channel_->mu);
  channel_->closed = true;
  channel_->items.clear();
}

// Ends on the stop flag or on a closed channel, and both ways lead through finish().
void RealtimeWatcherBody::run() {
  while (!args_.stop->load()) {
    if (!tick(kTickWait)) break;
  }
  finish();
}

void run_realtime_watcher(RealtimeWatcherArgs args, std::function<void(std::string)> report,
                          RealtimeWatcherCallouts callouts) {
  // Copied out before `callouts` is moved into the body.
  auto warm_up = callouts.warm_up;
  RealtimeWatcherBody body(std::move(args), std::move(callouts));
  std::string failure = body.start();
  if (!failure.empty()) {
    report(std::move(failure));
    return;
  }
  // The starter waits for this with a time limit, so it comes before the warm-up. The report is
  // made once on either path, as its promise can be set just once.
  report({});
  if (warm_up) warm_up();
  body.run();
}

}  // namespace velk
