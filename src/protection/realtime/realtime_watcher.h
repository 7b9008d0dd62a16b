#pragma once
// The realtime watcher body: turns file-change notifications from the
// watched folders into checks of single files. One body runs on one thread
// per started watcher; the start operation (realtime_start.h) runs it.
//
// A tick waits at most 200 ms for the next change, merges bursts per path
// (300 ms after the last change), checks each settled path at most once per
// 500 ms and at most 40 files a second, and works off deferred watches (4 a
// tick) and, in the full mode, new drives (every 5 s). Work beyond a bound
// waits in one bounded backlog, oldest first, and is taken up in later
// ticks; only a full backlog loses a path, and that is counted.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protection/realtime/realtime_state.h"
#include "support/service.h"
#include "velk/platform/file_watch.h"

namespace velk {

inline constexpr std::size_t kEventChannelCapacity = 256;
inline constexpr std::size_t kDebounceMapMax = 256;
inline constexpr std::size_t kRealtimeBacklogMax = 4096;
inline constexpr std::size_t kRecentCheckMapMax = 4000;
inline constexpr std::uint32_t kChecksPerSecond = 40;
inline constexpr std::uint32_t kDeferredWatchesPerTick = 4;
inline constexpr std::chrono::milliseconds kTickWait{200};
inline constexpr std::chrono::milliseconds kDebounce{300};
inline constexpr std::chrono::milliseconds kRecheckGap{500};
inline constexpr std::chrono::seconds kDriveLookEvery{5};

inline constexpr const char* kNoWatchableDirectories = "No watchable directories for realtime scanning.";
inline constexpr const char* kSkippedCoverageNote = "VELK could not check every reported file; coverage is incomplete.";

// The text form paths are compared in: "\\?\UNC\" as "\\", one "\\?\"
// dropped, "/" as "\", trailing "\" removed, lower case.
std::string comparison_form(const std::filesystem::path& path);
// Equal to the folder or below it in the comparison form, or below it
// component by component once both are canonical.
bool path_under_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// The folders that a change under the home folder or a drive root must have
// an executable, script or archive extension to matter for.
bool relevant_by_extension(const std::filesystem::path& path);

// A watched folder as given and in canonical form.
struct WatchedFolder {
  std::filesystem::path canonical;
  std::filesystem::path literal;
  bool broad = false;  // the home folder or a whole drive
};

// Everything a body is given.
struct RealtimeWatcherArgs {
  std::vector<std::filesystem::path> roots;
  bool full_mode = true;
  std::shared_ptr<RealtimeStopFlag> stop;
  std::shared_ptr<SharedRealtimeState> state;
  std::shared_ptr<DroppedEventCounter> dropped;
};

// Which process made a change the watcher saw (a product service, reached
// through service<ChangeAttribution>()). The module's own reads the
// platform's file-access events (writer_attribution.h); where there is no
// such source it answers none, and says so through names_writers(): the
// ransomware rollback then covers the protected writes only, never files
// that a process created or renamed.
class ChangeAttribution {
 public:
  virtual ~ChangeAttribution() = default;
  // Told by a watcher as it starts on `roots`, on every tick, and as it stops.
  virtual void begin(const std::vector<std::filesystem::path>& /*roots*/) {}
  virtual void pump() {}
  virtual void end() {}
  // The process that created or renamed `path` (the new name), when known.
  virtual std::optional<std::uint32_t> process_of(const std::filesystem::path& path) = 0;
  // Whether this source can name a writer at all.
  virtual bool names_writers() const { return true; }
};

// Whether the changes the watcher sees can be tied to the process that made
// them (the ChangeAttribution service in use names writers).
bool change_attribution_available();

// What the body calls out to for one settled path, replaceable in tests.
struct RealtimeWatcherCallouts {
  // The behaviour host's report of a content change (path, renamed).
  std::function<void(const std::filesystem::path&, bool)> report_change;
  // The behaviour host's engine warm-up.
  std::function<void()> warm_up;
  // The launch watcher body; empty leaves it out.
  std::function<void(std::vector<std::filesystem::path> roots, std::shared_ptr<RealtimeStopFlag> stop,
                     std::shared_ptr<SharedRealtimeState> state, std::function<void()> ready)>
      launch_watcher;
  // The behaviour host's notes, for the rollback, of a file that appeared
  // and of a rename (old name, new name), with the process when known; each
  // may be empty.
  std::function<void(const std::filesystem::path&, std::optional<std::uint32_t>)> note_created;
  std::function<void(const std::filesystem::path&, const std::filesystem::path&, std::optional<std::uint32_t>)>
      note_renamed;
  // Told after each file check with the outcome (benchmarks); may be empty.
  std::function<void(const std::filesystem::path&, RealtimeCheckOutcome::Kind)> checked;
};
// The real call-outs: the behaviour host and the launch watcher.
RealtimeWatcherCallouts default_realtime_watcher_callouts();

// The checking of one file, as the watcher does it.
RealtimeCheckOutcome check_realtime_file(const std::filesystem::path& path,
                                         const std::vector<WatchedFolder>& watched);

class RealtimeWatcherBody {
 public:
  explicit RealtimeWatcherBody(RealtimeWatcherArgs args,
                               RealtimeWatcherCallouts callouts = default_realtime_watcher_callouts());
  ~RealtimeWatcherBody();
  RealtimeWatcherBody(const RealtimeWatcherBody&) = delete;
  RealtimeWatcherBody& operator=(const RealtimeWatcherBody&) = delete;

  // The start steps: the empty text once the watcher runs, else why it does
  // not. The engine warm-up is left to the caller (after its report).
  std::string start();
  // One tick, waiting at most `wait` for a change. False once the
  // notification service has ended and the loop must stop.
  bool tick(std::chrono::milliseconds wait);
  // The stop sequence; the state says "disabled" afterwards.
  void finish();
  // Ticks until the stop flag is raised or the service ends, then finishes.
  void run();

  // For tests.
  std::size_t debounce_size() const { return debounce_.size(); }
  std::size_t backlog_size() const;
  std::size_t deferred_size() const { return deferred_.size(); }
  const std::vector<WatchedFolder>& watched() const { return watched_; }

 private:
  struct Backlog;
  struct Channel;
  struct Spec {
    std::filesystem::path path;
    bool recursive = false;
  };
  struct Pending {
    std::filesystem::path path;
    bool content = false;
    bool rename = false;
    bool settled = false;  // already settled once: goes straight to a check
  };
  struct DebounceEntry {
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t order = 0;
    bool content = false;
    bool rename = false;
  };

  void on_item(const platform::FileWatchItem& item);
  void intake(const platform::FileChangeEvent& event, std::chrono::steady_clock::time_point now);
  void note_for_rollback(const platform::FileChangeEvent& event);
  bool relevant(const std::filesystem::path& path) const;
  void enter_debounce(const Pending& p, std::chrono::steady_clock::time_point deadline, bool from_backlog);
  bool push_backlog(Pending p);
  void work_backlog(std::chrono::steady_clock::time_point now);
  void work_deferred();
  void look_for_drives(std::chrono::steady_clock::time_point now);
  void settle_due(std::chrono::steady_clock::time_point now);
  bool admit_check(std::chrono::steady_clock::time_point now);
  void check_settled(const std::filesystem::path& path, std::chrono::steady_clock::time_point now);
  void apply(RealtimeCheckOutcome outcome);
  bool already_watched(const std::filesystem::path& path) const;
  std::optional<std::string> watch_spec(const Spec& spec);
  void add_watch_error(const std::string& line);
  void expand_roots(const std::vector<std::filesystem::path>& roots);

  RealtimeWatcherArgs args_;
  RealtimeWatcherCallouts callouts_;
  std::shared_ptr<Channel> channel_;
  std::unique_ptr<platform::FileWatcher> watcher_;
  std::vector<Spec> initial_;
  std::deque<Spec> deferred_;
  std::vector<WatchedFolder> watched_;
  std::map<std::filesystem::path, DebounceEntry> debounce_;
  std::uint64_t debounce_order_ = 0;
  std::map<std::filesystem::path, std::chrono::steady_clock::time_point> recent_checks_;
  std::chrono::steady_clock::time_point window_start_{};
  std::uint32_t window_count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_drive_look_;
  std::thread launch_thread_;
  bool running_ = false;
  bool finished_ = false;
};

// The body as the watcher thread runs it: start, one report, warm-up, ticks.
void run_realtime_watcher(RealtimeWatcherArgs args, std::function<void(std::string)> report,
                          RealtimeWatcherCallouts callouts = default_realtime_watcher_callouts());

}  // namespace velk
