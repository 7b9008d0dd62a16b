/*
 * Suspends a process and its descendants for a bounded time, asks for their network to be blocked,
 * kills them on request and resumes them afterwards. dravik_purge checks the arguments and builds
 * the engine, PurgeRun does the work on the calling thread, and a detached watchdog thread waits
 * for the deadline. They share the FreezeRegistry, whose lock guards each record's state; the
 * watchdog and the shutdown take a record out of Frozen under that lock before resuming its pids,
 * so one of them does it. A ledger file written before the first suspend lets
 * release_abandoned_freezes resume the processes later if this program is killed.
 */
#include "dravik/purge.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "dravik/gate.h"
#include "support/clock.h"
#include "support/files.h"
#include "velk/mosk/args.h"
#include "velk/mosk/protected_process.h"
#include "velk/platform/clock.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/process_identity.h"
#include "velk/platform/process_table.h"
#include "velk/platform/stop_signals.h"
#include "velk/platform/thread_name.h"
#include "velk/base/paths.h"

namespace velk::dravik {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often wait_for_release looks at the record, and so about the longest delay before it notices
// a change.
constexpr auto kWaitStep = 200ms;
// The longest single wait on the condition variable; longer waits loop.
constexpr auto kLongestWait = std::chrono::hours(1);

std::string pid_list(const std::vector<std::uint32_t>& pids) {
  std::string out = "[";
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(pids[i]);
  }
  out += "]";
  return out;
}

// The newline joins the text first, so the line goes out in a single write.
Status print(Output& out, std::string_view line) {
  std::string text(line);
  text += '\n';
  return out.write(text);
}

}  // namespace

PurgeBackends default_purge_backends() {
  return {.control = mosk::make_platform_process_control(),
          .blocker = std::make_shared<UnsupportedNetworkBlocker>()};
}

// Each pid gets a second attempt if the first fails. The second result is ignored, so a process
// that has already exited does not keep the rest from being resumed.
void resume_all(mosk::ProcessControl& control, const std::vector<std::uint32_t>& pids) {
  for (std::uint32_t pid : pids) {
    if (!control.resume_process(pid)) (void)control.resume_process(pid);
  }
}

// Body of the watchdog thread. It owns shares of the registry and the control because it is
// detached and may outlive the engine. It ends without resuming when the record is gone or no
// longer Frozen, which means somebody else has taken over the release.
void freeze_watchdog(std::shared_ptr<FreezeRegistry> registry, std::shared_ptr<mosk::ProcessControl> control,
                     std::uint64_t freeze_id) {
  std::vector<std::uint32_t> pids;
  {
    std::unique_lock lock(registry->lock);
    for (;;) {
      auto it = registry->records.find(freeze_id);
      if (it == registry->records.end() || it->second.state != FreezeState::Frozen) return;
      const Steady::time_point now = platform::clock().monotonic_now();
      if (now < it->second.deadline && !registry->shutdown) {
        // The wait gives up the lock while it sleeps, and the loop tests everything again after a
        // wake-up, spurious or not. A freeze of 150 minutes takes waits of 60, 60 and 30 minutes.
        // Without the cap, a deadline near the clock's maximum could overflow the sum made inside
        // wait_for.
        registry->wake.wait_for(lock, std::min<Steady::duration>(it->second.deadline - now, kLongestWait));
        continue;
      }
      // The pids are copied and the state is changed in one locked step; the resuming follows
      // after the lock is released. A shutdown that comes in between sees TimedOut and leaves
      // these pids alone.
      pids = it->second.pids;
      it->second.state = FreezeState::TimedOut;
      break;
    }
  }
  resume_all(*control, pids);
}

// Journals each freeze that has ended, once. The reported flag is set under the lock in the same
// pass that picks the record, so a repeated call adds nothing; records still Frozen are left for a
// later call. Isolation is expired as well when the engine has one.
void release_expired(PurgeEngine& engine, std::uint64_t now_ms) {
  struct Ended {
    std::uint64_t id;
    FreezeState state;
    std::size_t pids;
  };
  std::vector<Ended> ended;
  {
    std::lock_guard lock(engine.registry->lock);
    for (auto& [id, record] : engine.registry->records) {
      if (record.state == FreezeState::Frozen || record.reported) continue;
      record.reported = true;
      ended.push_back({id, record.state, record.pids.size()});
    }
  }
  // The journal is written after the lock is released, so file access never holds up the watchdog.
  for (const Ended& e : ended) {
    mosk::append_chained_action(engine.journal, now_ms,
                                e.state == FreezeState::TimedOut ? "freeze_timeout_resumed" : "freeze_released", 0,
                                "freeze=" + std::to_string(e.id) + " pids=" + std::to_string(e.pids));
  }
  if (engine.isolation) (void)expire_isolation(*engine.isolation, engine.journal, now_ms);
}

// Releases whatever is still frozen. It can run more than once, from the stop handler, from a
// failed run and at the normal end: a later call finds no Frozen record and an empty ledger path,
// and does nothing more.
void purge_engine_shutdown(PurgeEngine& engine) {
  std::vector<std::uint32_t> pids;
  {
    std::lock_guard lock(engine.registry->lock);
    engine.registry->shutdown = true;
    for (auto& [id, record] : engine.registry->records) {
      if (record.state != FreezeState::Frozen) continue;
      // Changing the state under the lock claims the pids for this call. The woken watchdog then
      // sees that the record is no longer Frozen and returns.
      record.state = FreezeState::Released;
      pids.insert(pids.end(), record.pids.begin(), record.pids.end());
    }
    engine.registry->wake.notify_all();
  }
  // The resume comes before the ledger is deleted. If the program dies in between, the ledger
  // still lists the processes and a later command can resume them.
  resume_all(*engine.control, pids);
  // Everything this purge froze is resumed (by the watchdog or just now):
  // its record has done its work.
  if (!engine.freeze_ledger.empty()) {
    (void)platform::remove_file(engine.freeze_ledger);
    engine.freeze_ledger.clear();
  }
}

namespace {

constexpr std::uint64_t kFreezeLedgerMaxBytes = 1 << 20;
constexpr std::string_view kFreezeLedgerPrefix = "purge-";
constexpr std::string_view kFreezeLedgerSuffix = ".json";

// Empty both when the process is gone and when the platform gives no start time.
std::optional<std::uint64_t> start_time_of(std::uint32_t pid) {
  const std::optional<platform::ProcessEntry> entry = platform::process_table().look_up(pid);
  return entry ? entry->start_time : std::nullopt;
}

// Whether `pid` still names the process that started at `start` (any
// process with that id when the start is not known).
bool still_the_process(std::uint32_t pid, const std::optional<std::uint64_t>& start) {
  const std::optional<platform::ProcessEntry> entry = platform::process_table().look_up(pid);
  if (!entry) return false;
  // Guards against reused pids. A ledger entry with start 500 does not match a process with the
  // same pid that started at 900; when either start is unknown, the pid alone decides.
  return !start || !entry->start_time || *entry->start_time == *start;
}

}  // namespace

// The file is named after the purging process, for example purge-4242.json, so purges that run
// side by side keep separate records. The path is returned so that the caller can delete the file
// after the release.
Result<std::filesystem::path> write_freeze_ledger(const std::filesystem::path& engine_folder, const FreezeLedger& ledger) {
  const std::filesystem::path file = engine_folder / kFreezeLedgerFolder /
                                     utf8_path(std::string(kFreezeLedgerPrefix) + std::to_string(ledger.purgePid) +
                                               std::string(kFreezeLedgerSuffix));
  if (Status written = atomic_write_private(file, json::encode(ledger)); !written) return err(written.error());
  return file;
}

// Resumes what earlier purges left suspended. A ledger counts as abandoned when the process that
// wrote it no longer runs, judged by pid and start time. Returns the pids it resumed, across all
// such ledgers.
std::vector<std::uint32_t> release_abandoned_freezes(const std::filesystem::path& engine_folder,
                                                     mosk::ProcessControl& control) {
  namespace fs = std::filesystem;
  std::vector<std::uint32_t> resumed;
  // The paths are gathered first and handled afterwards, because the loop below removes files from
  // the folder being listed.
  std::vector<fs::path> records;
  const fs::path ledgers = engine_folder / kFreezeLedgerFolder;
  (void)platform::list_folder(ledgers, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
    const std::string name = e.name.string();
    if (name.starts_with(kFreezeLedgerPrefix) && name.ends_with(kFreezeLedgerSuffix)) records.push_back(ledgers / e.name);
    return true;
  });
  for (const fs::path& file : records) {
    Result<std::string> text = read_regular_file_bounded(file, kFreezeLedgerMaxBytes);
    // A failed read and a failed decode end in the same error, so both are set aside and neither
    // stops the other ledgers.
    Result<FreezeLedger> ledger = text ? json::decode_text<FreezeLedger>(*text) : Result<FreezeLedger>(err(text.error()));
    if (!ledger) {
      (void)set_aside_unusable(file);
      continue;
    }
    if (still_the_process(ledger->purgePid, ledger->purgeStart)) continue;  // that purge still holds them
    std::vector<std::uint32_t> these;
    for (const FrozenProcess& p : ledger->processes) {
      // A pid that now belongs to another process is left out, since that process may be suspended
      // for reasons of its own.
      if (p.pid == 0 || !still_the_process(p.pid, p.start)) continue;
      if (!control.resume_process(p.pid) && !control.resume_process(p.pid)) continue;
      these.push_back(p.pid);
    }
    mosk::ActionJournal journal(engine_folder / kActionJournalName);
    // Journalled before the ledger is removed: a run that dies between the two steps repeats the
    // release next time and does not lose it.
    mosk::append_chained_action(journal, unix_now_ms(), "freeze_released", 0,
                                "purge=" + std::to_string(ledger->purgePid) + " pids=" + std::to_string(these.size()));
    (void)platform::remove_file(file);
    resumed.insert(resumed.end(), these.begin(), these.end());
  }
  return resumed;
}

// Limits the timeout to the whole seconds left until the clock's largest time point, so that
// adding it to `now` cannot overflow. With 1000 seconds of room, a request for 5000 becomes 1000
// and one for 60 stays 60.
std::uint64_t clamp_freeze_secs(std::uint64_t secs, Steady::time_point now) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Steady::time_point::max() - now).count();
  const auto most = static_cast<std::uint64_t>(std::max<std::int64_t>(room, 0));
  return std::min(secs, most);
}

namespace {

// The settings of one purge. It holds references to the engine and the output, so both must
// outlive it. `ts` is the one timestamp shared by the entries written through journal(); the
// entries for the end of a freeze take a fresh time.
struct PurgeRun {
  PurgeEngine& engine;
  std::filesystem::path engine_folder;
  Output& out;
  std::uint32_t root_pid = 0;
  std::uint64_t timeout = kDefaultFreezeSecs;
  bool kill = false;
  std::uint64_t ts = 0;

  void journal(std::string_view action, std::uint32_t pid, std::string_view detail) {
    mosk::append_chained_action(engine.journal, ts, action, pid, detail);
  }

  // Walks the process tree depth first with an explicit stack, so a parent always precedes the
  // children found through it. If 10 has the children 11 and 12, the result is 10, then 12 and its
  // descendants, then 11 and its own.
  std::vector<std::uint32_t> collect() {
    std::vector<std::uint32_t> stack{root_pid};
    std::set<std::uint32_t> seen;
    std::vector<std::uint32_t> collected;
    while (!stack.empty()) {
      const std::uint32_t pid = stack.back();
      stack.pop_back();
      // The set ends the walk even if the process table changes underneath and a pid turns up
      // twice or in a loop.
      if (pid == 0 || !seen.insert(pid).second) continue;
      collected.push_back(pid);
      for (std::uint32_t child : engine.control->child_processes(pid)) stack.push_back(child);
    }
    return collected;
  }

  // Order matters here: refuse a protected root, collect and sort the tree, write the ledger,
  // suspend, register the deadline, start the watchdog, then block and kill. Output is printed
  // after all of that, so a failing write cannot interrupt it halfway.
  Status run() {
    // A protected root is refused before its tree is walked: a purge of init,
    // of this program or of a system image must not reach its descendants.
    if (mosk::is_protected_process(root_pid, engine.control->process_image(root_pid).value_or(""))) {
      journal("skipped_protected_process", root_pid, "");
      if (Status s = print(out, "  Protected system processes were left untouched: " + pid_list({root_pid})); !s) {
        return s;
      }
      return err(std::string(kProtectedRootRefusal));
    }
    const std::vector<std::uint32_t> collected = collect();
    std::vector<std::uint32_t> targets;
    std::vector<std::uint32_t> protected_pids;
    for (std::uint32_t pid : collected) {
      const std::optional<std::string> image = engine.control->process_image(pid);
      // When the image cannot be read, empty text is passed and the pid is what is left to judge
      // by.
      if (mosk::is_protected_process(pid, image.value_or(""))) {
        protected_pids.push_back(pid);
        journal("skipped_protected_process", pid, "");
      } else {
        targets.push_back(pid);
      }
    }

    std::vector<std::string> lines;
    std::vector<std::string> notes;
    // Stays empty when nothing was attempted; the reporting and waiting steps below depend on it.
    std::optional<std::uint64_t> freeze_id;
    std::vector<std::uint32_t> frozen;
    std::vector<std::pair<std::uint32_t, std::string>> failures;
    std::size_t killed = 0;
    // The root passed the same test above and is always collected, so this happens only if the
    // second look at it gives a different answer.
    if (targets.empty()) {
      notes.emplace_back(kProtectedRootRefusal);
    } else {
      // On record before the first suspend: should this process be killed,
      // the next integrity command resumes what it froze.
      FreezeLedger ledger{.purgePid = platform::process_identity().pid(), .purgeStart = std::nullopt, .processes = {}};
      // The start time lets a later command tell this purge from an unrelated process that has
      // been given its pid.
      ledger.purgeStart = start_time_of(ledger.purgePid);
      for (std::uint32_t pid : targets) ledger.processes.push_back({.pid = pid, .start = start_time_of(pid)});
      Result<std::filesystem::path> recorded = write_freeze_ledger(engine_folder, ledger);
      // Nothing is suspended at this point, so the error can be returned without undoing anything.
      if (!recorded) return err("the freeze could not be recorded: " + recorded.error());
      engine.freeze_ledger = *recorded;
      // Parents come before the children found through them. One refusal does not end the loop; it
      // is kept for the journal and, if nothing at all could be frozen, for the result.
      for (std::uint32_t pid : targets) {
        mosk::ProcessControlResult r = engine.control->suspend_process(pid);
        if (r) {
          frozen.push_back(pid);
        } else {
          failures.emplace_back(pid, mosk::process_control_error_display(r.error()));
        }
      }
      // The time is taken after the last suspend, so the timeout counts from when the whole tree
      // has been handled.
      const Steady::time_point now = platform::clock().monotonic_now();
      timeout = clamp_freeze_secs(timeout, now);
      {
        std::lock_guard lock(engine.registry->lock);
        freeze_id = engine.registry->next_id++;
        // Only pids whose suspend succeeded go into the record, so the release does not resume
        // processes that this purge did not stop.
        engine.registry->records.emplace(
            *freeze_id, FreezeRecord{.pids = frozen, .deadline = now + std::chrono::seconds(timeout),
                                     .reported = false, .state = FreezeState::Frozen});
      }
      bool started = false;
      try {
        // The thread captures shares of the registry and the control, and nothing of the engine,
        // which lives on the caller's stack and may be gone before the thread ends. std::thread
        // throws system_error when no thread can be started.
        std::thread([registry = engine.registry, control = engine.control, id = *freeze_id] {
          platform::name_this_thread("dravik-freeze-watchdog");
          freeze_watchdog(registry, control, id);
        }).detach();
        started = true;
      } catch (const std::system_error&) {
      }
      if (!started) {
        // With no watchdog nothing would act at the deadline, so the processes are resumed at
        // once. Marking the record TimedOut makes wait_for_release return immediately and lets
        // release_expired journal the end.
        resume_all(*engine.control, frozen);
        std::lock_guard lock(engine.registry->lock);
        auto it = engine.registry->records.find(*freeze_id);
        if (it != engine.registry->records.end() && it->second.state == FreezeState::Frozen) {
          it->second.state = FreezeState::TimedOut;
        }
        engine.registry->wake.notify_all();
      }
      const std::string freeze_detail = "freeze=" + std::to_string(*freeze_id);
      for (std::uint32_t pid : frozen) journal("frozen", pid, freeze_detail);
      for (const auto& [pid, text] : failures) journal("freeze_failed", pid, text);
      lines.push_back("froze " + std::to_string(frozen.size()) + " process(es) for up to " +
                      std::to_string(timeout) + "s");
      // Covers all targets, including those that could not be suspended. A refused block is
      // journalled and the purge goes on.
      for (std::uint32_t pid : targets) {
        mosk::ProcessControlResult r = engine.blocker->block(pid);
        if (r) {
          journal("network_blocked", pid, "");
        } else {
          journal("network_block_unavailable", pid, mosk::process_control_error_display(r.error()));
        }
      }
      if (kill) {
        for (std::uint32_t pid : targets) {
          if (engine.control->kill_process(pid)) {
            journal("killed", pid, "");
            ++killed;
          }
        }
      }
      if (!failures.empty()) journal("kept_suspended_uncertain", root_pid, freeze_detail);
      notes.emplace_back("disruption: analyst purge");
    }

    for (const std::string& l : lines) {
      if (Status s = print(out, "  " + l); !s) return s;
    }
    for (const std::string& n : notes) {
      if (Status s = print(out, "  " + n); !s) return s;
    }
    if (!protected_pids.empty()) {
      if (Status s = print(out, "  Protected system processes were left untouched: " + pid_list(protected_pids)); !s) {
        return s;
      }
    }
    // A freeze that holds nothing and a purge that killed nothing did
    // nothing to wait for: the first failure is the outcome.
    if (freeze_id && frozen.empty() && killed == 0 && !failures.empty()) {
      purge_engine_shutdown(engine);
      release_expired(engine, unix_now_ms());
      return err(failures.front().second);
    }
    if (freeze_id) {
      if (Status s = print(out, "Processes are suspended for up to " + std::to_string(timeout) +
                                    "s and then resumed automatically.");
          !s) {
        return s;
      }
      // Flushed before the wait, which can last for the whole timeout; otherwise the message might
      // show up only after the processes run again.
      if (Status s = out.flush(); !s) return s;
      wait_for_release(*freeze_id);
    }
    release_expired(engine, unix_now_ms());
    return {};
  }

  // Returns as soon as the record leaves Frozen, whoever released it, or when the time limit has
  // passed.
  void wait_for_release(std::uint64_t id) {
    const Steady::time_point began = platform::clock().monotonic_now();
    // One second beyond the timeout gives the watchdog room to act first: a timeout of 60 waits at
    // most about 61 seconds. The test for the maximum keeps the sum from wrapping to 0, which
    // would end the wait at once.
    const std::uint64_t limit = timeout == std::numeric_limits<std::uint64_t>::max() ? timeout : timeout + 1;
    for (;;) {
      {
        std::lock_guard lock(engine.registry->lock);
        auto it = engine.registry->records.find(id);
        if (it == engine.registry->records.end() || it->second.state != FreezeState::Frozen) return;
      }
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(platform::clock().monotonic_now() - began);
      if (static_cast<std::uint64_t>(std::max<std::int64_t>(waited.count(), 0)) >= limit) return;
      std::this_thread::sleep_for(kWaitStep);
    }
  }
};

}  // namespace

// Entry point of the purge command. The confirmation and the arguments are checked and the write
// cache is opened before the engine exists, so these refusals return with no process touched.
Status dravik_purge(std::span<const std::string> args, const std::filesystem::path& engine_folder, Output& out,
                    const PurgeBackends& backends) {
  if (Status gate = require_change_confirmation(args); !gate) return gate;
  const std::optional<std::string_view> pid_text = mosk::flag_value(args, "--pid");
  if (!pid_text || pid_text->empty()) return err("--pid is required");
  // A value given that names no process (0 collects nothing; past 32 bits,
  // signed or not a plain number) is refused as such, not purged.
  const std::optional<std::uint32_t> pid = parse_plain_u32(*pid_text);
  if (!pid || *pid == 0) return err("--pid must be a process id");
  const std::optional<std::string_view> timeout_text = mosk::flag_value(args, "--timeout");
  // A missing timeout and one that is not a plain number both give the default.
  const std::uint64_t timeout = timeout_text ? parse_plain_u64(*timeout_text).value_or(kDefaultFreezeSecs)
                                             : kDefaultFreezeSecs;
  Result<mosk::WriteCache> cache =
      mosk::open_write_cache(engine_folder / kWriteCacheFolderName, mosk::CacheBudget::of_fraction(0.1));
  if (!cache) return err(cache.error());

  PurgeEngine engine{.journal = mosk::ActionJournal(engine_folder / kActionJournalName),
                     .control = backends.control,
                     .blocker = backends.blocker,
                     .registry = std::make_shared<FreezeRegistry>(),
                     .cache = std::move(*cache),
                     .isolation = nullptr,
                     .freeze_ledger = {}};
  // A stop request while processes are frozen resumes them before the
  // process ends; the normal end does the same below.
  platform::StopSignalGuard on_stop([&engine] { purge_engine_shutdown(engine); });
  PurgeRun run{.engine = engine, .engine_folder = engine_folder, .out = out, .root_pid = *pid, .timeout = timeout,
               .kill = mosk::has_flag(args, "--kill"), .ts = unix_now_ms()};
  Status result = run.run();
  // Runs whatever run() returned. If printing failed while the tree was frozen, the processes are
  // resumed here and not left to a watchdog that ends with the program.
  purge_engine_shutdown(engine);
  return result;
}

}  // namespace velk::dravik
