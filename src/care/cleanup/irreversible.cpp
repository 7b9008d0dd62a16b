// The three cleanups that cannot be undone. They run only after the
// permanent-delete consent gate of their command has let them through.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "care/cleanup/cleanup.h"
#include "shell/process_runner/powershell_runner.h"
#include "shell/process_runner/program_runner.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folder_walk.h"

namespace velk::care {

namespace fs = std::filesystem;

namespace {

// The -Command text that empties every drive's Recycle Bin.
constexpr std::string_view kEmptyRecycleBinCommand =
    "Clear-RecycleBin -Force -ErrorAction SilentlyContinue; if (-not $?) { exit 1 } else { 'OK' }";

// Standard output, a line feed and standard error, trimmed as a whole.
std::string run_detail(const ProgramOutput& out) {
  return std::string(trim_ascii(out.stdout_text + "\n" + out.stderr_text));
}

// The download folder opened for the purge: links on the way to it are
// followed (an administrator may have moved it elsewhere), nothing below it.
platform::OpenedDir open_purge_target(const fs::path& target) {
  fs::path real;
  if (auto ec = platform::canonical_path(target, real)) return platform::OpenedDir{{}, ec};
  return platform::open_dir_nofollow(real);
}

}  // namespace

ActionResult dism_component_cleanup() {
  ActionResult r;
  r.command = "DISM /Online /Cleanup-Image /StartComponentCleanup";
  auto run = run_allowlisted_program(system32_dir("dism.exe"), {"/Online", "/Cleanup-Image", "/StartComponentCleanup"},
                                     1'800);
  if (!run) {
    r.summary = "IRREVERSIBLE: DISM failed to start.";
    r.detail = run.error();
    return r;
  }
  r.ok = run->code == 0;
  r.summary = r.ok ? "IRREVERSIBLE: DISM StartComponentCleanup finished."
                   : "IRREVERSIBLE: DISM StartComponentCleanup reported failure (elevation may be required).";
  r.detail = run_detail(*run);
  return r;
}

ActionResult empty_recycle_bin() {
  ActionResult r;
  r.command = "Clear-RecycleBin -Force -ErrorAction SilentlyContinue";
  auto run = run_allowlisted_program(
      powershell_exe_path(),
      {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::string(kEmptyRecycleBinCommand)},
      120);
  if (!run) {
    r.summary = "IRREVERSIBLE: Recycle Bin empty failed.";
    r.detail = run.error();
    return r;
  }
  r.ok = run->code == 0;
  r.summary = r.ok ? "IRREVERSIBLE: Recycle Bin emptied." : "IRREVERSIBLE: Recycle Bin empty did not fully succeed (see detail).";
  r.detail = run_detail(*run);
  return r;
}

ActionResult purge_wu_download() {
  constexpr std::string_view kRelative = "SoftwareDistribution\\Download";
  const std::string shown = windows_subfolder_text(kRelative);
  ActionResult r;
  r.command = "purge contents of " + shown;
  r.detail = shown;
  // A Windows folder that is no absolute native path names no folder here.
  const std::optional<fs::path> target = windows_subfolder(kRelative);
  if (!target || platform::kind(*target, platform::Links::Followed) != platform::EntryKind::Folder) {
    r.summary = "IRREVERSIBLE: SoftwareDistribution\\Download missing.";
    return r;
  }
  platform::OpenedDir opened = open_purge_target(*target);
  std::vector<platform::ListedEntry> entries;
  if (!opened.ok() || platform::list_dir_at(opened.dir, entries, kPurgeEntriesPerRun)) {
    r.summary = "IRREVERSIBLE: could not list SoftwareDistribution\\Download.";
    return r;
  }
  std::vector<std::string> lines;
  std::size_t deleted = 0;
  std::size_t failed = 0;
  for (const platform::ListedEntry& entry : entries) {
    const std::string path = path_utf8(*target / entry.name);
    // A link or junction goes as the link itself; a folder with everything
    // below it, walked through handles that follow no link.
    if (auto error = platform::remove_tree_at(opened.dir, entry.name)) {
      lines.push_back(fmt::format("LOCKED/FAILED: {} ({})", path, error.message()));
      ++failed;
    } else {
      lines.push_back("DELETED: " + path);
      ++deleted;
    }
  }
  r.ok = deleted > 0;
  r.summary = fmt::format("IRREVERSIBLE: purged {} entr(y/ies) from SoftwareDistribution\\Download ({} failed/locked).",
                          deleted, failed);
  r.detail = join(lines, "\n");
  return r;
}

ActionResult run_irreversible_action(std::string_view action_id) {
  if (action_id == kDismComponentCleanup) return dism_component_cleanup();
  if (action_id == kEmptyRecycleBin) return empty_recycle_bin();
  if (action_id == kPurgeWuDownload) return purge_wu_download();
  ActionResult r;
  r.summary = fmt::format("Unknown irreversible cleanup action '{}'.", action_id);
  r.command = std::string(action_id);
  return r;
}

// The scripts this file sends to PowerShell.
ScriptTable irreversible_scripts() {
  return {
      product_script("cleanup.empty_recycle_bin", kEmptyRecycleBinCommand, "cleanup_irreversible_run", {},
                     ScriptForm::CommandLine),
  };
}

}  // namespace velk::care
