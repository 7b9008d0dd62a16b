// The runtime folder's shared files when something other than a regular
// file sits at their names: a FIFO never stalls a reader or the resident's
// start-up, a link is never read through, and what cannot be used is
// refused (its reader gives the default) or set aside.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protection/resident/services/helper_status.h"
#include "protection/resident/pending_hits/pending_hits.h"
#include "protection/resident/resident.h"
#include "protection/resident/resident_bootstrap.h"
#include "protection/resident/resident_counts.h"
#include "protection/resident/entry/resident_run.h"
#include "protection/resident/resident_status.h"
#include "protection/resident/services/resident_status_assembly.h"
#include "protection/status/protection_status.h"
#include "velk/testing/fifo.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

// The entries of `dir` whose names begin with `prefix`.
std::vector<fs::path> entries_starting(const fs::path& dir, const std::string& prefix) {
  // The error-code forms keep a missing or unreadable folder from throwing; the result is then
  // whatever was collected so far, possibly nothing.
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
  }
  return out;
}

// Looks at the entry itself without following links, so a link to a regular file does not count as
// regular.
bool regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// Runs one table over the shared files: a FIFO is put at the file's name, one reader or writer is
// called, and what it left behind is examined. Readers must answer with their default, while
// writers must end with a regular file at the name.
TEST(ResidentRuntimeFiles, AFifoAtASharedNameNeverBlocksAndIsRefusedOrSetAside) {
  // check stays empty where the call's own expectations are enough, and the loop skips an empty
  // one. name can hold a subfolder, as in the mosk status case.
  struct Case {
    const char* label;
    fs::path name;  // relative to the runtime folder
    std::function<void(const fs::path& rt)> call;
    std::function<void(const fs::path& rt)> check;
  };
  const PendingResidentHit hit{"/x/eicar.com", "EICAR", "Test", std::nullopt, "2024-01-01T00:00:00Z"};
  const std::vector<Case> cases = {
      {"status read", kResidentStatusFileName, [](const fs::path& rt) { EXPECT_EQ(read_resident_status(rt).state, "stopped"); },
       {}},
      {"status counter sync", kResidentStatusFileName, [](const fs::path& rt) { sync_status_counts(rt, 1, 0); },
       [](const fs::path& rt) { EXPECT_TRUE(regular(rt / kResidentStatusFileName)); }},
      {"pending hits read", kPendingHitsFile, [](const fs::path& rt) { EXPECT_TRUE(read_pending_hits(rt).empty()); }, {}},
      {"pending hit append", kPendingHitsFile,
       [&](const fs::path& rt) { EXPECT_TRUE(pending_hit_append(rt, hit).ok()); },
       [](const fs::path& rt) {
         // Exactly one hit shows that a new file was begun, and the single ".corrupt-" entry shows
         // that the FIFO was moved aside rather than deleted.
         EXPECT_EQ(read_pending_hits(rt).size(), 1u);
         EXPECT_EQ(entries_starting(rt, std::string(kPendingHitsFile) + ".corrupt-").size(), 1u);
       }},
      {"preferences", "resident-prefs.json", [](const fs::path&) { EXPECT_EQ(load_resident_prefs(), ResidentPrefs{}); }, {}},
      {"realtime choice", "realtime-protection.json", [](const fs::path&) { EXPECT_TRUE(realtime_choice_enabled()); }, {}},
      {"ipc key", "ipc.key", [](const fs::path& rt) { EXPECT_TRUE(load_or_create_ipc_key(rt / "ipc.key").ok()); },
       [](const fs::path& rt) {
         // Success alone would not prove that the key was stored, so the name must now hold a
         // regular file, with the FIFO kept under its set-aside name.
         EXPECT_TRUE(regular(rt / "ipc.key"));
         EXPECT_EQ(entries_starting(rt, "ipc.key.corrupt-").size(), 1u);
       }},
      {"counters read", kCountsFileName, [](const fs::path& rt) { EXPECT_EQ(read_machine_counts(rt), MachineCounts{}); },
       {}},
      {"counters reset", kCountsFileName, [](const fs::path& rt) { reset_machine_counts(rt); },
       [](const fs::path& rt) { EXPECT_TRUE(regular(rt / kCountsFileName)); }},
      {"pid file", kResidentPidFileName, [](const fs::path&) { EXPECT_TRUE(read_resident_pids().empty()); }, {}},
      {"helper status", kFanotifyHelperStatusFile,
       [](const fs::path& rt) { EXPECT_EQ(read_fanotify_helper_status_in(rt), placeholder_helper_status(kHelperNotRunning)); },
       {}},
      {"mosk status", fs::path(kMoskStatusFolder) / kMoskStatusFile,
       [](const fs::path& rt) { EXPECT_EQ(read_mosk_health(rt).health, "not running"); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each case keeps set-aside files from one case out of the counts of the
    // next.
    velk::testing::TempDir dir;
    const fs::path rt = dir / "runtime";
    velk::testing::ScopedEnv env("VELK_RESIDENT_RUNTIME", rt.string());
    // A value inherited from the caller's environment could send the preferences reader to another
    // file, and the FIFO would go untested.
    env.unset("VELK_RESIDENT_PREFS");
    // Makes the runtime folder, and for the mosk case its subfolder as well; a FIFO cannot be made
    // in a missing folder.
    fs::create_directories((rt / c.name).parent_path());
    ASSERT_TRUE(velk::testing::make_fifo(rt / c.name));
    // A plain open of a FIFO for reading waits until a writer comes, so a careless reader would
    // hang the whole test run. The helper turns that into a failed expectation.
    EXPECT_TRUE(velk::testing::returns_without_blocking([&] { c.call(rt); }, {rt / c.name})) << "blocked on the FIFO";
    if (c.check) c.check(rt);
  }
}

// A key reached through a link is not this folder's key: it is set aside
// and a fresh one made in its place.
TEST(ResidentRuntimeFiles, AnIpcKeyBehindALinkIsNeverRead) {
  velk::testing::TempDir dir;
  // Sixty-four hexadecimal digits form a well-formed key, so if the link were followed the call
  // would succeed with this key and only the comparisons below would show it.
  const std::string planted(64, 'a');
  ASSERT_TRUE(velk::testing::write_file(dir / "planted.key", planted));
  fs::create_symlink(dir / "planted.key", dir / "ipc.key");
  auto key = load_or_create_ipc_key(dir / "ipc.key");
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_TRUE(regular(dir / "ipc.key"));
  EXPECT_NE(velk::testing::read_file(dir / "ipc.key"), planted);
  // The link's target must be untouched: the new key replaces the link and is not written through
  // it.
  EXPECT_EQ(velk::testing::read_file(dir / "planted.key"), planted);
  EXPECT_EQ(entries_starting(dir.path(), "ipc.key.corrupt-").size(), 1u);
}

}  // namespace
}  // namespace velk
