/*
 * Carries out browser data scans and purges, handing the slow work to a blocking dispatch. A purge
 * request first becomes indexes and categories through one shared set of checks, run both before
 * the user's token is verified and again in the worker, so both stages judge a request alike. The
 * worker then deals with running browsers, purges the discovered profiles, and totals the
 * resulting rows into a summary. An unconfirmed request is a dry run: it takes the same route but
 * skips the token, the running-browser stage and the ledger entry.
 */
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "care/browser_data/browser_data.h"
#include "dispatch/runtime.h"
#include "maintenance/value_ledger/value_ledger.h"
#include "support/clock.h"
#include "velk/base/bytes.h"
#include "velk/base/json/writer.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/clock.h"
#include "velk/platform/process_identity.h"
#include "velk/platform/process_table.h"
#include "velk/removal/confirm.h"

namespace velk::care {
namespace {

constexpr auto kAfterTerminateWait = std::chrono::milliseconds(800);
// Bytes in a binary megabyte, so 5,242,880 bytes are shown as "5.0 MB".
constexpr double kMiB = 1'048'576.0;

// Turns user text into an index for kBrowserIdentities, ignoring case and outer white space: "
// Google Chrome " gives 0. The numbers must stay in step with that table, or messages and purges
// would name another browser. No entry yields 3.
std::optional<std::size_t> browser_of(std::string_view entry) {
  const std::string w = to_lower_ascii(trim_white_space(entry));
  if (w == "chrome" || w == "google chrome") return 0;
  if (w == "edge" || w == "microsoft edge") return 1;
  if (w == "firefox" || w == "mozilla firefox") return 2;
  if (w == "brave") return 4;
  if (w == "opera") return 5;
  if (w == "arc") return 6;
  if (w == "vivaldi") return 7;
  return std::nullopt;
}

// Unlike browser names, categories are not case-folded: only the listed spellings pass, so
// "cookies" and "Cookies" match but "COOKIES" gives nullopt.
std::optional<PurgeCategory> category_of(std::string_view entry) {
  const std::string_view w = trim_white_space(entry);
  if (w == "history" || w == "History") return PurgeCategory::History;
  if (w == "cache" || w == "Cache") return PurgeCategory::Cache;
  if (w == "cookies" || w == "Cookies") return PurgeCategory::Cookies;
  if (w == "downloadHistory" || w == "DownloadHistory" || w == "download_history") return PurgeCategory::DownloadHistory;
  if (w == "autofill" || w == "Autofill") return PurgeCategory::Autofill;
  if (w == "passwords" || w == "Passwords") return PurgeCategory::Passwords;
  return std::nullopt;
}

// Both lists keep the request's order and its repeats, so "chrome" and "google chrome" together
// give {0, 0}.
struct Selection {
  std::vector<std::size_t> browsers;
  std::vector<PurgeCategory> categories;
};

BrowserPurgeResult rejection(std::string summary, std::string detail, bool dry_run) {
  BrowserPurgeResult r;
  r.ok = false;
  r.summary = std::move(summary);
  r.detail = std::move(detail);
  r.dryRun = dry_run;
  return r;
}

BrowserPurgeResult refusal(std::string summary) { return rejection(std::move(summary), "", true); }

// The request's selection, or the rejection of the first check that fails.
Result<Selection, BrowserPurgeResult> select(const PurgeRequest& request) {
  const bool dry_run = !request.confirmed;
  // These rejections carry the same text as summary and as detail.
  auto reject = [&](std::string text) { return Err{rejection(text, text, dry_run)}; };
  Selection s;
  if (request.browsers.empty()) return reject("Select at least one browser.");
  for (const std::string& entry : request.browsers) {
    // Must come before browser_of, which has no entry for Safari and would lead to the "Unknown
    // browser id" answer instead.
    if (to_lower_ascii(trim_white_space(entry)) == "safari") return reject("Safari is NotApplicable on Windows.");
    const auto b = browser_of(entry);
    if (!b) return reject("Unknown browser id: " + entry);
    s.browsers.push_back(*b);
  }
  if (request.categories.empty()) return reject("Select at least one category.");
  for (const std::string& entry : request.categories) {
    const auto c = category_of(entry);
    if (!c) return reject("Unknown category: " + entry);
    s.categories.push_back(*c);
  }
  const bool passwords =
      std::find(s.categories.begin(), s.categories.end(), PurgeCategory::Passwords) != s.categories.end();
  // Only a confirmed request needs the escalation flag; a dry run may list passwords without it.
  if (passwords && request.confirmed && !request.passwordEscalation) {
    return Err{rejection("Password purge requires escalated confirmation.",
                         "password_escalation must be true when passwords category is selected.", dry_run)};
  }
  return s;
}

bool names_match(const CatalogueEntry& entry, std::string_view name) {
  const std::vector<std::string_view> names = running_names(entry);
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return process_name_matches(name, n); });
}

// Ends this user's processes of the browser, each through a hold on it (so
// that a reused id never reaches another process). Whether any was ended.
bool force_quit(const CatalogueEntry& entry) {
  bool any = false;
  const platform::ProcessTable& table = platform::process_table();
  for (const platform::ProcessEntry& p : table.snapshot()) {
    // A first filter on the snapshot, so that holds are taken only on likely processes.
    if (!is_own_process(p) || !names_match(entry, p.name)) continue;
    const std::unique_ptr<platform::HeldProcess> held = table.hold(p.pid);
    const auto seen = held->look_up();
    // Owner and name are checked again through the hold, because the process seen in the snapshot
    // may have exited since and its id may now belong to something else.
    if (!seen || !is_own_process(*seen) || !names_match(entry, seen->name)) continue;
    const platform::LaunchOutcome outcome = held->terminate();
    // One success is enough for a true result; processes that could not be ended do not reset it.
    // The caller therefore has to check again for survivors.
    if (!outcome.start_error && outcome.exit_code == 0) any = true;
  }
  return any;
}

// Builds a row for a browser none of whose profiles were touched: the profile path stays unset,
// nothing is listed as cleared, and every requested category counts as preserved.
BrowserPurgeRow browser_row(std::size_t browser, const std::vector<std::string>& requested, PurgeIssueKind kind,
                            std::string detail, bool dry_run) {
  BrowserPurgeRow row;
  row.browser = std::string(kBrowserIdentities[browser].id);
  row.categoriesPreserved = requested;
  row.errors.push_back(PurgeIssue{kind, row.browser, std::move(detail)});
  row.dryRun = dry_run;
  return row;
}

// Issue kinds that can turn the whole result to not ok. Other is not among them, so a browser with
// no profile on this account does not fail the purge by itself.
bool blocking(PurgeIssueKind k) {
  return k == PurgeIssueKind::BrowserStillRunning || k == PurgeIssueKind::BookmarkSafetyAbort ||
         k == PurgeIssueKind::PathRejected;
}

std::int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().wall_now().time_since_epoch()).count();
}

}  // namespace

// Runs the worker's own checks without starting any work; nullopt means the request passes them.
std::optional<BrowserPurgeResult> reject_purge_request(const PurgeRequest& request) {
  auto s = select(request);
  if (s) return std::nullopt;
  return std::move(s).error();
}

// Blocks its thread, including a sleep after each force quit, so it is meant to run through
// dispatch. It validates again because it needs the parsed selection.
BrowserPurgeResult browser_purge_windows(const PurgeRequest& request) {
  auto selected = select(request);
  if (!selected) return std::move(selected).error();
  const Selection& sel = *selected;
  const bool dry_run = !request.confirmed;
  const std::vector<std::string> requested = category_names(sel.categories);

  BrowserPurgeResult r;
  r.dryRun = dry_run;
  const BrowserDataScan scan = discover_browser_profiles(false);
  // The pointer refers into scan and is valid only while scan lives; nullptr means the browser was
  // not discovered.
  auto discovered = [&](std::size_t browser) -> const BrowserInstall* {
    for (const BrowserInstall& b : scan.browsers) {
      if (b.browser == browser) return &b;
    }
    return nullptr;
  };

  if (request.confirmed) {
    for (std::size_t browser : sel.browsers) {
      const CatalogueEntry* entry = catalogue_entry(browser);
      const BrowserInstall* found = discovered(browser);
      // The scan's own flag decides for a discovered browser. Otherwise the process names are
      // consulted, and a browser with no catalogue entry either counts as not running.
      const bool running = found != nullptr ? found->isRunning : entry != nullptr && any_process_named(running_names(*entry));
      if (!running) continue;
      const std::string_view shown = kBrowserIdentities[browser].display_name;
      std::string text;
      if (!request.forceQuit) {
        text = fmt::format("{} is running. Close it (or confirm force quit) so profile databases unlock.", shown);
      } else if (entry == nullptr || !force_quit(*entry)) {
        text = fmt::format("No {} processes found to terminate.", shown);
      } else {
        // Ended processes may take a moment to disappear; checking at once could report a browser
        // that is just closing as still running.
        std::this_thread::sleep_for(kAfterTerminateWait);
        if (any_process_named(running_names(*entry))) {
          text = fmt::format("{} still running after terminate \xE2\x80\x94 close it manually and retry.", shown);
        } else {
          // Recorded only after the second check finds no process. The continue then skips the
          // error row, which leaves the browser open to purging below.
          r.browsersClosed.emplace_back(kBrowserIdentities[browser].id);
          r.browsersForceQuit.emplace_back(kBrowserIdentities[browser].id);
          continue;
        }
      }
      r.results.push_back(browser_row(browser, requested, PurgeIssueKind::BrowserStillRunning, text, false));
    }
  }

  for (std::size_t browser : sel.browsers) {
    const std::string_view id = kBrowserIdentities[browser].id;
    // A BrowserStillRunning row from the stage above keeps that browser's profiles from being
    // purged while it may have its databases open.
    const bool held_back = std::any_of(r.results.begin(), r.results.end(), [&](const BrowserPurgeRow& row) {
      return row.browser == id && std::any_of(row.errors.begin(), row.errors.end(), [](const PurgeIssue& i) {
               return i.kind == PurgeIssueKind::BrowserStillRunning;
             });
    });
    if (held_back) continue;
    const BrowserInstall* found = discovered(browser);
    if (found == nullptr) {
      r.results.push_back(
          browser_row(browser, requested, PurgeIssueKind::Other, "Browser profile not found on this account.", dry_run));
      continue;
    }
    for (const BrowserProfile& profile : found->profiles) {
      BrowserPurgeRow row;
      row.browser = std::string(id);
      row.profile = profile.path;
      row.dryRun = dry_run;
      // The confirmed flag is passed down, so a dry run goes through the same call for each
      // profile. An error here affects only this profile's row; the loop carries on.
      auto outcome = purge_profile(found->engine_kind, id, profile.folder, sel.categories, request.confirmed);
      if (!outcome) {
        row.categoriesPreserved = requested;
        row.errors.push_back(PurgeIssue{PurgeIssueKind::PathRejected, row.browser, outcome.error()});
      } else {
        row.categoriesCleared = std::move(outcome->cleared);
        row.bytesReclaimed = outcome->bytes;
        row.errors = std::move(outcome->issues);
        // Goes over all category words, not just the requested ones: if only the cache was
        // requested and cleared, the other categories are still listed as preserved. The cast
        // needs kCategoryWords to be in the order of PurgeCategory.
        for (std::size_t c = 0; c < kCategoryWords.size(); ++c) {
          if (category_not_cleared(row.categoriesCleared, static_cast<PurgeCategory>(c))) {
            row.categoriesPreserved.emplace_back(kCategoryWords[c]);
          }
        }
      }
      r.results.push_back(std::move(row));
    }
  }

  std::uint64_t total = 0;
  std::size_t clean = 0;
  bool blocked = false;
  for (const BrowserPurgeRow& row : r.results) {
    total = bin::sat_add(total, row.bytesReclaimed);
    // A row counts as clean only if it cleared something without any issue. One clean row
    // outweighs blocking ones: a cleared Chrome profile beside a running Edge gives ok, while the
    // running Edge alone does not.
    if (!row.categoriesCleared.empty() && row.errors.empty()) ++clean;
    for (const PurgeIssue& i : row.errors) blocked = blocked || blocking(i.kind);
  }
  r.bytesReclaimed = total;

  if (request.confirmed && total > 0) {
    const std::string note = fmt::format("Browser data purge (Windows): {} result(s), {} bytes measured reclaim.",
                                         r.results.size(), total);
    // The total is capped before the cast, since a value above INT64_MAX would turn negative. If
    // recording fails, the ids stay unset and the purge result is otherwise unchanged.
    auto entry = value_ledger::record_reclaim_outcome(
        "browser-" + std::to_string(unix_millis()), "browser_data_purge",
        static_cast<std::int64_t>(std::min<std::uint64_t>(total, INT64_MAX)), note, std::string(kBrowserDataMetricKey));
    if (entry) {
      r.ledgerEntryId = entry->id;
      r.comparisonId = entry->source.comparisonId;
    }
  }

  if (dry_run) {
    r.summary = fmt::format(
        "Dry-run: would clear selected categories across {} browser selection(s). No files changed.",
        request.browsers.size());
  } else if (clean > 0) {
    r.summary = fmt::format("Browsing footprint cleared across {} browser profile(s). {:.1f} MB reclaimed (measured).",
                            clean, static_cast<double>(total) / kMiB);
  } else {
    r.summary = "Browser purge finished with no successful clears \xE2\x80\x94 see per-browser errors.";
  }
  // Rows whose issues are all of the kinds that block nothing still answer ok.
  r.ok = !blocked || clean > 0;
  // A finished run carries its rows as JSON in detail, whereas a rejected request has plain text
  // there.
  r.detail = json::encode_pretty(r.results);
  return r;
}

// A failed dispatch is turned into a scan with ok false and a timestamp, so callers get a
// BrowserDataScan either way.
BrowserDataScan browser_data_scan_task() {
  auto done = dispatch::run_blocking([] { return discover_browser_profiles(true); });
  if (done) return std::move(*done);
  BrowserDataScan failed;
  failed.ok = false;
  failed.summary = "Browser data scan worker failed: " + done.error();
  failed.platformNote = "Worker join failed.";
  failed.scannedAt = now_rfc3339(0, false);
  return failed;
}

BrowserPurgeResult browser_data_purge_task(const PurgeRequest& request) {
  // A request the worker would refuse leaves the user's token unused.
  if (auto rejected = reject_purge_request(request)) return std::move(*rejected);
  if (request.confirmed) {
    // A missing token is passed on as empty text, leaving the verdict to the same verification as
    // any other token. It has to succeed before the worker starts.
    if (Status s = removal::verify_purge_confirmation(kBrowserPurgeSubject, request.confirmationToken.value_or(""));
        !s) {
      return refusal(s.error());
    }
  }
  // The request is captured by copy, so the worker does not depend on the lifetime of the caller's
  // object.
  auto done = dispatch::run_blocking([request] { return browser_purge_windows(request); });
  if (!done) return refusal("Browser data purge worker failed: " + done.error());
  return std::move(*done);
}

}  // namespace velk::care
