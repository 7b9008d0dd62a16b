// The first line of a program's start-up log and the start of the log.
#include "shell/startup_log/startup_log.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include <fmt/format.h>
#include <velk/platform/process_identity.h>

#include "support/version.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

// Unicode general categories Cc and Cf: characters that are not shown.
bool is_control_or_format(char32_t c) {
  // The C0 and C1 controls and DEL; the table below needs only the format characters.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // Pairs of first and last code point, both included.
  static constexpr char32_t kFormat[][2] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}};
  for (const auto& r : kFormat) {
    if (c >= r[0] && c <= r[1]) return true;
  }
  return false;
}

// Appends `raw` to `out` in escaped form, without the surrounding quotes. Invalid UTF-8 is
// replaced first, because the decoding loop relies on valid text.
void escape_into(std::string& out, std::string_view raw) {
  const std::string text = utf8_lossy(raw);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    char32_t c = 0;
    // Moves `i` past the character, so the bytes from `start` to `i` are exactly its encoding and
    // can be copied unchanged.
    next_utf8(text, i, c);  // `text` is valid UTF-8
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_control_or_format(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text, start, i - start);
        }
    }
  }
}

}  // namespace

std::optional<fs::path> startup_log_path_named(std::string_view file_name) {
  std::optional<fs::path> log = startup_log_path();
  if (!log) return std::nullopt;
  return log->parent_path() / utf8_path(file_name);
}

// Quotes and escapes each argument so that the list stays on one log line: a and b"c give ["a",
// "b\"c"], no arguments give [].
std::string format_argument_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    escape_into(out, args[i]);
    out += '"';
  }
  out += ']';
  return out;
}

std::string startup_begin_text(const std::vector<std::string>& args) {
  std::string exe;
  // A failed lookup must not keep the log from starting; the path then reads "(unknown)".
  try {
    exe = platform::process_identity().executable_path().string();
  } catch (...) {
  }
  exe = exe.empty() ? std::string("(unknown)") : utf8_lossy(exe);
  return "startup begin version=" + std::string(kProductVersion) + " exe=" + exe + " args=" +
         format_argument_list(args);
}

void log_panic_hook(const PanicReport& report, const PanicHook& previous) {
  // Written before the previous hook runs, so the line is there even if that hook throws or does
  // not return.
  startup_log_write("PANIC at " + panic_location_text(report) + ": " + panic_message_text(report));
  if (previous) previous(report);
}

bool startup_log_begin(std::optional<fs::path> path, const std::function<std::string()>& first_line) {
  static std::atomic<bool> begun{false};
  // Only the first call gets past this point; later ones return false without calling
  // `first_line`.
  if (begun.exchange(true)) return false;
  // Stored before the hook goes in, since the hook writes to the log.
  startup_log_store_path(path);
  {
    // The hook must exist before the one it replaces is known, so it captures a shared slot that
    // is filled afterwards. While the slot is empty, log_panic_hook skips it.
    auto previous = std::make_shared<PanicHook>();
    *previous = take_and_set_panic_hook([previous](const PanicReport& r) { log_panic_hook(r, *previous); });
  }
  route_fatal_errors_to_panic_hook();
  // Rotation comes before the first write, so the begin line is written after it.
  if (path) rotate_startup_log(*path);
  startup_log_write(first_line());
  return true;
}

}  // namespace velk
