/*
 * Runs a fixed set of command-line sampling tools by id and shows one file as JSON, plain text or
 * a hex dump. The id given by the caller only selects a row of a compile-time table; program,
 * arguments and limits come from that row. A file path first passes the refusals and the size
 * check, then a bounded read, and view_of_bytes chooses the kind from the bytes and the extension.
 * Refusals come back as ordinary results with ok false and the reason in the text, and long text
 * from either side is shortened by truncate_text.
 */
#include "maintenance/toolbox/toolbox.h"

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include "velk/platform/folder_walk.h"
#include <velk/platform/data_protection.h>
#include <velk/platform/file_ops.h>

#include "diagnostics/identity/identity.h"
#include "shell/process_runner/program_runner.h"
#include "support/files.h"
#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::maintenance {
namespace {

namespace fs = std::filesystem;

// In bytes, 256 KiB. A file of exactly 262,144 bytes is shown, one of 262,145 is not. The message
// in too_large spells the limit out, so the two change together.
constexpr std::uint64_t kViewLimit = 262'144;
// Applies to the text produced, not to the file: a plain text file of 250,000 bytes passes
// kViewLimit and is then cut to 200,000. Indented JSON can be longer than its file and is cut by
// the same rule.
constexpr std::size_t kViewTextLimit = 200'000;
// A multiple of 16, so a cut dump ends on a full row: 4,096 / 16 = 256 rows.
constexpr std::size_t kHexLimit = 4'096;

// Runner goes through the allowlisted runner with a time limit and keeps both output streams;
// Capture keeps standard output only and adds no note.
enum class How { Runner, Capture };

struct ToolRun {
  std::string_view id;
  How how;
  std::string_view program;
  // Unused slots are empty views. arg_count must match the filled ones, or the program gets empty
  // arguments or loses real ones.
  std::array<std::string_view, 6> args;
  std::size_t arg_count;
  std::uint64_t timeout_secs;
  // Shown to the user and never executed. It is written by hand beside program and args, so a
  // change to those needs the same change here.
  std::string_view command;
  // Only Capture rows may use 0. The Runner branch passes the value straight to truncate_text,
  // where 0 would leave just the truncation mark.
  std::size_t limit;  // 0: none
};

// Each id here also stands in toolbox_catalogue, which is what callers pick from. The order is
// free because rows are found by id.
constexpr std::array<ToolRun, 6> kRuns = {{
    {"nettop", How::Runner, "/usr/bin/nettop", {"-P", "-L", "1"}, 3, 5, "nettop -P -L 1", 50'000},
    {"iostat", How::Runner, "/usr/sbin/iostat", {"-c", "2"}, 2, 30, "iostat -c 2", 20'000},
    {"fs_usage", How::Runner, "/usr/bin/fs_usage", {"-w", "-f", "filesys"}, 3, 3, "fs_usage -w -f filesys (3s sample)",
     50'000},
    {"powermetrics", How::Runner, "/usr/bin/powermetrics", {"-n", "1", "-i", "500", "--samplers", "cpu_power,thermal"},
     6, 8, "powermetrics -n 1 -i 500 --samplers cpu_power,thermal", 50'000},
    {"vm_stat", How::Capture, "/usr/bin/vm_stat", {}, 0, 30, "vm_stat", 0},
    {"sysctl_hw", How::Capture, "/usr/sbin/sysctl", {"hw"}, 1, 30, "sysctl hw", 30'000},
}};

// An id without a case of its own, such as iostat, gets an empty note.
std::string runner_note(std::string_view id, const ProgramOutput& out) {
  if (id == "nettop") return "Sample only.";
  if (id == "fs_usage") return "Stopped after 3s. Empty output often means permission limits.";
  if (id == "powermetrics") {
    const std::string err = to_lower_ascii(out.stderr_text);
    const std::string std_out = to_lower_ascii(out.stdout_text);
    // Both streams are lower-cased first, so "Must be root" matches as well. "permission" counts
    // only in the error stream, where it is not part of the sample.
    const bool denied = err.find("permission") != std::string::npos || err.find("must be root") != std::string::npos ||
                        std_out.find("must be root") != std::string::npos;
    return denied ? "powermetrics denied without root \xE2\x80\x94 Phase 7 helper required for full samples."
                  : "One sample.";
  }
  return {};
}

// Derives ok from the kind, so a new kind that shows content must be added to this list or it will
// be reported as a failure.
FileView answer(std::string_view path, std::string_view kind, std::string text) {
  const bool ok = kind == "json" || kind == "json-raw" || kind == "hex" || kind == "text";
  return FileView{std::string(path), std::string(kind), std::move(text), ok};
}

FileView too_large(std::string_view path, std::uint64_t size) {
  return answer(path, "too-large",
                fmt::format("File is {} bytes \xE2\x80\x94 open in an external viewer (limit 256 KiB).", size));
}

// ASCII only: the bytes of "é" in UTF-8 (C3 A9) are not text here.
bool is_text_byte(unsigned char c) {
  return (c >= 0x21 && c <= 0x7E) || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Whether `resolved` is the data-protection key or lies in its folder.
bool is_key_material(const fs::path& resolved) {
  const std::optional<fs::path> key = platform::data_protection().key_file();
  if (!key) return false;
  fs::path key_dir;
  // canonical_path returns an error when it fails; the folder is then compared in its plain
  // normalised form.
  if (platform::canonical_path(key->parent_path(), key_dir)) key_dir = key->parent_path().lexically_normal();
  const fs::path rel = resolved.lexically_relative(key_dir);
  // With the key folder /k, the path /k/a gives "a" and counts as inside, while /x gives "../x"
  // and does not. An empty result means the two paths cannot be related.
  if (!rel.empty() && *rel.begin() != "..") return true;  // the folder itself ("."), or inside it
  fs::path key_file;
  // The key file may itself be a link leading out of its folder, so its resolved target is
  // compared too.
  return !platform::canonical_path(*key, key_file) && key_file == resolved;
}

}  // namespace

// sampleSecs is for display and is not the time limit: powermetrics shows 2 here and runs with a
// limit of 8 in kRuns.
std::vector<ToolboxTool> toolbox_catalogue() {
  return {
      {"nettop", "nettop sample", "Short network process sample (3s).", false, 3},
      {"powermetrics", "powermetrics sample",
       "One power/thermal sample. Some metrics need root \xE2\x80\x94 we report honestly if denied.", true, 2},
      {"fs_usage", "fs_usage sample", "Filesystem activity sample (3s). May need Full Disk Access / root for full detail.",
       true, 3},
      {"vm_stat", "vm_stat", "Memory pressure snapshot.", false, 0},
      {"iostat", "iostat", "Disk I/O snapshot.", false, 0},
      {"sysctl_hw", "sysctl hw", "Hardware sysctl summary.", false, 0},
  };
}

ToolRunResult toolbox_run_tool(std::string_view id) {
  const ToolRun* run = nullptr;
  for (const ToolRun& r : kRuns) {
    if (r.id == id) run = &r;
  }
  if (run == nullptr) {
    return {std::string(id), false,
            "Unknown tool id '" + std::string(id) + "'. Only whitelisted toolbox tools are allowed.", "",
            "No free-form shell \xE2\x80\x94 by design."};
  }
  std::vector<std::string> args(run->args.begin(), run->args.begin() + static_cast<std::ptrdiff_t>(run->arg_count));
  ToolRunResult r{std::string(id), false, "", std::string(run->command), ""};
  if (run->how == How::Capture) {
    std::string out = diagnostics::run_capture_stdout(run->program, args);
    // Empty output is the only sign of failure on this branch.
    r.ok = !out.empty();
    r.text = run->limit == 0 ? std::move(out) : truncate_text(out, run->limit);
    return r;
  }
  auto out = run_allowlisted_program(run->program, args, run->timeout_secs);
  if (!out) {
    r.text = out.error();
    return r;
  }
  r.text = truncate_text(out->stdout_text + "\n" + out->stderr_text, run->limit);
  // Judged by standard output alone, since the joined text always holds at least the newline.
  // nettop may also succeed with nothing to print.
  r.ok = !out->stdout_text.empty() || (id == "nettop" && out->success);
  r.note = runner_note(id, *out);
  return r;
}

ToolRunResult failed_tool_run(std::string_view id, std::string_view why) {
  return {std::string(id), false, "Toolbox worker failed: " + std::string(why), "", ""};
}

ActionResult toolbox_sysdiagnose_answer() {
  return {false, "NotApplicable on Windows.",
          "sysdiagnose is a macOS Apple diagnostic package. Use Windows troubleshooting tools beside VELK.",
          "toolbox_sysdiagnose"};
}

std::string_view toolbox_policy_text() {
  return "Toolbox has no unrestricted terminal. The frontend cannot execute arbitrary shell \xE2\x80\x94 only named, "
         "whitelisted tools. That is intentional (VELK hard rule). Policy/MDM inspection lives in Vovizive Zadadu "
         "(gpresult XML, registry Policies, dsregcmd). Use an elevated PowerShell window beside VELK when you need a "
         "free shell.";
}

// The mark is added after the cut, so the result can be longer than the limit. With limit 5,
// "abcdé" (6 bytes) would be split inside its last character and becomes "abcd" plus the mark.
std::string truncate_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(cut_at_char_boundary(text, limit));
  out += "\xE2\x80\xA6\n\n(truncated)";
  return out;
}

std::string hex_dump(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t shown = std::min(bytes.size(), kHexLimit);
  std::string out;
  // A full row takes 8 + 2 + 47 + 2 + 16 + 1 = 76 characters; the last 48 leave room for the
  // truncation line.
  out.reserve((shown / 16 + 1) * 78 + 48);
  for (std::size_t row = 0; row < shown; row += 16) {
    const std::size_t n = std::min<std::size_t>(16, shown - row);
    out += fmt::format("{:08x}  ", row);
    std::string hex;
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(bytes[row + i]);
      if (i != 0) hex += ' ';
      hex += kDigits[c >> 4];
      hex += kDigits[c & 0xF];
    }
    // Sixteen pairs and fifteen spaces make 47. Padding a short last row keeps its character
    // column in line.
    hex.resize(47, ' ');
    out += hex;
    out += "  ";
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(bytes[row + i]);
      out += (c >= 0x21 && c <= 0x7E) ? static_cast<char>(c) : '.';
    }
    out += '\n';
  }
  if (bytes.size() > kHexLimit) out += fmt::format("\n\xE2\x80\xA6 truncated ({} bytes total)", bytes.size());
  return out;
}

std::string pretty_json(const json::Value& value) {
  json::Writer w(json::Writer::Style::Pretty);
  w.value(value);
  return w.str();
}

// A file named just ".json" has no extension by the filesystem rules and is not read as JSON.
bool json_named(std::string_view path) { return to_lower_ascii(path_utf8(utf8_path(path).extension())) == ".json"; }

FileView view_of_bytes(std::string_view path, std::string_view bytes, bool as_json) {
  if (as_json) {
    // Bytes that are not valid UTF-8 are replaced by an empty text, so none of them reach the
    // parser or the result.
    const std::string_view text = is_valid_utf8(bytes) ? bytes : std::string_view();
    if (auto parsed = json::parse(text)) return answer(path, "json", truncate_text(pretty_json(*parsed), kViewTextLimit));
    return answer(path, "json-raw", truncate_text(text, kViewTextLimit));
  }
  if (bytes.empty()) return answer(path, "text", "");
  // One byte outside the text set turns the whole file into a dump.
  for (char ch : bytes) {
    if (!is_text_byte(static_cast<unsigned char>(ch))) return answer(path, "hex", hex_dump(bytes));
  }
  return answer(path, "text", truncate_text(bytes, kViewTextLimit));
}

// The order matters: the refusals come before any content is read. The first test looks at the
// characters only, so "a..b.txt" is refused as well.
FileView view_file(std::string_view path) {
  // 1. A path that climbs, or names "..", anywhere.
  if (path.find("..") != std::string_view::npos) return answer(path, "rejected", "Refused path traversal.");
  const fs::path p = utf8_path(path);
  // 2. Metadata (links followed).
  const platform::EntryKind kind = platform::kind(p, platform::Links::Followed);
  if (kind == platform::EntryKind::Missing) return answer(path, "missing", "File not found.");
  // The user's data-protection key (and its folder), however it is reached.
  fs::path resolved;
  // Works on the resolved path, so a link or another spelling that leads to the key is refused
  // like the key itself.
  if (!platform::canonical_path(p, resolved) && is_key_material(resolved)) {
    return answer(path, "rejected", "Refused: VELK key material is not shown.");
  }
  const bool folder = kind == platform::EntryKind::Folder;
  // A folder is let through here, skips the size check and is answered by the outcome of the read.
  if (!folder && kind != platform::EntryKind::Regular) return answer(path, "error", "Not a regular file.");
  // 3. The size the metadata gives.
  platform::FileInfo info;
  // When the metadata cannot be read the size counts as 0, and the read below decides.
  const std::uint64_t size = platform::stat_path(p, info) ? 0 : info.size;
  if (!folder && size > kViewLimit) return too_large(path, size);
  // 4.-8. The bytes, never more than one past the limit.
  const bool as_json = json_named(path);
  // The one extra byte shows that a file is over the limit without reading the rest of it.
  auto bytes = read_regular_file_start(p, kViewLimit + 1);
  // Covers a file that grew after the metadata was taken. With a recorded size of 0 and 262,145
  // bytes read, the message reports 262,145.
  if (bytes && bytes->size() > kViewLimit) return too_large(path, std::max<std::uint64_t>(size, bytes->size()));
  if (!bytes) {
    if (as_json) return answer(path, "json-raw", "");
    if (bytes.error() == std::errc::invalid_argument) return answer(path, "error", "Not a regular file.");
    return answer(path, "error", bytes.error().message());
  }
  return view_of_bytes(path, *bytes, as_json);
}

}  // namespace velk::maintenance
