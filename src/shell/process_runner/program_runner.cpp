/*
 * Starts system programs and turns their raw output into text. A run first passes the allow-list,
 * which accepts a path by the Windows text rule or by the host's folder rule, then goes to the
 * platform's launcher, and its streams are decoded into a ProgramOutput. Only a refusal or a
 * failed start is an error; a non-zero exit code or a time-out is reported inside the output.
 */
#include "shell/process_runner/program_runner.h"

#include <fmt/format.h>

#include <system_error>

#include "velk/base/paths.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/folders.h"
#include "velk/platform/process_launcher.h"

namespace velk {
namespace {

constexpr std::string_view kDefaultWindowsRoot = "C:\\Windows";
constexpr std::string_view kByteOrderMarkUtf8 = "\xEF\xBB\xBF";  // also U+FEFF in UTF-8

// The "/" after the folder is required: /usr/bin admits /usr/bin/ls but not /usr/binx/ls, nor the
// folder itself. The root has its own case because it already ends in the slash.
bool starts_with_folder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (folder == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

class HostProgramRunner final : public ProgramRunner {
 public:
  Result<ProgramOutput> run(std::string_view program, const std::vector<std::string>& args,
                            std::uint64_t timeout_secs) override {
    // This check must stay ahead of the launch, since nothing later in this method looks at the
    // path again.
    if (auto admitted = check_allowlisted(program); !admitted) return Err{std::move(admitted).error()};
    platform::LaunchRequest request{std::string(program), args, timeout_secs, std::nullopt};
    platform::LaunchOutcome outcome = platform::process_launcher().run(request);
    if (outcome.start_error) return err(fmt::format("failed to execute {}: {}", program, *outcome.start_error));
    return make_program_output(outcome.stdout_bytes, outcome.stderr_bytes, outcome.exit_code, outcome.timed_out,
                               timeout_secs);
  }
};

}  // namespace

std::string windows_root() {
  std::string root = platform::process_launcher().windows_directory();
  if (root.empty() || !is_valid_utf8(root)) return std::string(kDefaultWindowsRoot);
  return root;
}

std::string join_windows_path(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first && !out.empty() && out.back() != '\\') out.push_back('\\');
    out.append(part);
    first = false;
  }
  return out;
}

std::string system32_dir(std::string_view name) { return join_windows_path({windows_root(), "System32", name}); }

std::string refusal_text(std::string_view program) {
  return fmt::format("refused to execute non-whitelisted binary: {}", program);
}

std::string normalise_windows_path(std::string_view path) {
  // Prefixes are compared byte by byte, so both sides need this form: C:/Windows/System32/x.exe
  // becomes c:\windows\system32\x.exe.
  std::string out = to_lower_full(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

bool windows_allowlist_admits(std::string_view program, std::string_view root) {
  // The rule compares text and resolves nothing, so C:\Windows\System32\..\x.exe would match the
  // prefix while naming a file outside it. Names that merely contain two dots in a row are refused
  // too.
  if (program.find("..") != std::string_view::npos) return false;
  // A NUL ends a C string, so the path that is opened could be shorter than the one compared here.
  if (program.find('\0') != std::string_view::npos) return false;
  const std::string path = normalise_windows_path(program);
  const std::string base = normalise_windows_path(root.empty() ? kDefaultWindowsRoot : root);
  // Each prefix ends in a backslash, so a sibling such as c:\windows\system32x does not match.
  const std::string prefixes[] = {
      base + "\\system32\\",
      base + "\\syswow64\\",
      base + "\\system32\\windowspowershell\\",
      "c:\\program files\\windows defender\\",
      "c:\\programdata\\microsoft\\windows defender\\",
  };
  for (const auto& prefix : prefixes) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

bool host_allowlist_admits(std::string_view program, const std::vector<std::filesystem::path>& folders) {
  if (program.empty() || program.front() != '/') return false;
  if (program.find("..") != std::string_view::npos || program.find('\0') != std::string_view::npos) return false;
  // Links are followed as far as the path exists; a missing file name stays
  // as written, so that the start reports it.
  std::filesystem::path resolved_path;
  if (platform::weakly_canonical(utf8_path(program), resolved_path)) return false;
  // Comparing resolved paths refuses a link inside an admitted folder that leads out of it. The
  // folders are resolved as well, so one that is itself a link still matches.
  const std::string resolved = resolved_path.string();
  for (const auto& folder : folders) {
    // A relative folder would depend on the current directory, so it admits nothing.
    if (!folder.is_absolute()) continue;
    std::filesystem::path canonical;
    // A folder that cannot be resolved is passed over; the remaining ones can still admit the
    // program.
    if (platform::weakly_canonical(folder, canonical)) continue;
    if (starts_with_folder(resolved, canonical.string())) return true;
  }
  return false;
}

Status check_allowlisted(std::string_view program) {
  if (windows_allowlist_admits(program, windows_root())) return {};
  if (host_allowlist_admits(program, platform::folders().system_program_folders())) return {};
  return err(refusal_text(program));
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string out = "\"";
  out.append(program);
  out.push_back('"');
  for (const auto& arg : args) {
    out.push_back(' ');
    // An empty argument has to be quoted, or it would vanish from the command line.
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) out.push_back('"');
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
      } else {
        // The backslashes before a quote are already written once; this doubles them and adds one
        // to escape the quote. So a"b becomes a\"b, and a\"b becomes a\\\"b.
        if (c == '"') out.append(backslashes + 1, '\\');
        backslashes = 0;
      }
      out.push_back(c);
    }
    if (quote) {
      out.append(backslashes, '\\');
      out.push_back('"');
    }
  }
  return out;
}

std::string decode_program_output(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.starts_with(kByteOrderMarkUtf8)) bytes.remove_prefix(3);
  std::string text;
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
    text = utf16le_bytes_to_utf8_lossy(bytes.substr(2));
  } else if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') {
    // Text without a mark counts as UTF-16LE when at least half of its units have a zero high
    // byte. The four bytes of "ok" in UTF-16LE have two such units out of two, so 4 >= 2 holds;
    // "okay" in UTF-8 has none. Odd lengths and anything under four bytes are read as UTF-8.
    text = utf16be_bytes_to_utf8_lossy(bytes.substr(2));
  } else if (bytes.size() % 2 == 0 && bytes.size() >= 4) {
    const std::size_t units = bytes.size() / 2;
    std::size_t zero_high = 0;
    for (std::size_t k = 0; k < units; ++k) {
      if (bytes[2 * k + 1] == '\0') ++zero_high;
    }
    text = 2 * zero_high >= units ? utf16le_bytes_to_utf8_lossy(bytes) : utf8_lossy(bytes);
  } else {
    text = utf8_lossy(bytes);
  }
  std::string_view trimmed = trim_unicode_white_space(text);
  while (trimmed.starts_with(kByteOrderMarkUtf8)) trimmed.remove_prefix(3);
  return std::string(trimmed);
}

std::string timeout_note(std::uint64_t timeout_secs) {
  return fmt::format("(timed out after {}s \xE2\x80\x94 process stopped)", timeout_secs);
}

ProgramOutput make_program_output(std::string_view stdout_bytes, std::string_view stderr_bytes,
                                  std::int32_t exit_code, bool timed_out, std::uint64_t timeout_secs) {
  ProgramOutput out;
  out.stdout_text = decode_program_output(stdout_bytes);
  out.stderr_text = decode_program_output(stderr_bytes);
  // Output captured before the time-out is kept, and the note goes on a line of its own after any
  // error text. The exit code passed in is ignored, so a stopped program cannot count as a
  // success.
  if (timed_out) {
    if (!out.stderr_text.empty()) out.stderr_text.push_back('\n');
    out.stderr_text += timeout_note(timeout_secs);
    out.code = -1;
    out.success = false;
  } else {
    out.code = exit_code;
    out.success = exit_code == 0;
  }
  return out;
}

template <>
ProgramRunner& default_service<ProgramRunner>() {
  static HostProgramRunner runner;
  return runner;
}

}  // namespace velk
