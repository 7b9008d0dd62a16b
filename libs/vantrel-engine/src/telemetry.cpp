#include "vantrel/engine/telemetry.h"

#include <array>
#include <cstdio>
#include <system_error>

#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>

#include "support/clock.h"
#include "vantrel/engine/records.h"
#include "velk/base/strings.h"

namespace velk::engine {

namespace {

constexpr std::size_t kTextLimit = 400;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
// Once the file has reached this size, the next append starts a new one and
// keeps the previous as "<name>.1".
constexpr std::uint64_t kRotateBytes = 4194304;

// One pass for one home-folder prefix: the name after it becomes "<redacted>".
// The prefix is matched without regard to ASCII case and copied as written.
std::string redact_user_folder(std::string_view text, std::string_view prefix) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    if (velk::starts_with_ignore_ascii_case(text.substr(i), prefix)) {
      out.append(text.substr(i, prefix.size()));
      i += prefix.size();
      while (i < text.size() && text[i] != ' ' && text[i] != '/' && text[i] != '\\') ++i;
      out.append("<redacted>");
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

bool is_address_char(char c) {
  return velk::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_';
}

std::string redact_emails(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '@' && i > 0 && i + 1 < text.size()) {
      std::size_t before = 0;
      while (before < out.size() && is_address_char(out[out.size() - 1 - before])) ++before;
      std::size_t after = 0;
      while (i + 1 + after < text.size() && is_address_char(text[i + 1 + after])) ++after;
      if (before > 0 && after > 0) {
        out.resize(out.size() - before);
        out.append("<redacted-email>");
        i += 1 + after;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

TelemetryEvent make_event(std::string kind, std::string_view text) {
  TelemetryEvent e;
  e.kind = std::move(kind);
  e.text = redact_text(text);
  e.ts = velk::unix_now_secs();
  return e;
}

void flatten(std::string& s) {
  for (char& c : s) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
}

}  // namespace

std::string redact_text(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\t') c = ' ';
  }
  // "c:\Users\" is covered by the case-folded "C:\Users\" pass.
  for (std::string_view prefix : {std::string_view("/Users/"), std::string_view("/home/"),
                                  std::string_view("C:\\Users\\")}) {
    s = redact_user_folder(s, prefix);
  }
  s = redact_emails(s);
  if (s.size() > kTextLimit) {
    std::size_t cut = kTextLimit;
    // Back to the first byte of the character that byte 400 belongs to (a
    // UTF-8 character is at most four bytes long).
    for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++k) --cut;
    s.resize(cut);
    s.append(kEllipsis);
  }
  return s;
}

TelemetryEvent telemetry_api_event(std::string_view text) { return make_event("api", text); }
TelemetryEvent telemetry_process_event(std::string_view text) { return make_event("process", text); }

void telemetry_append(const TelemetrySink& sink, const TelemetryEvent& event) {
  std::string text = event.text;
  flatten(text);
  std::string kind = event.kind;
  flatten(kind);
  std::string line = std::to_string(event.ts);
  line.push_back('\t');
  line.append(kind);
  line.push_back('\t');
  line.append(text);
  line.push_back('\n');

  if (sink.file.has_parent_path()) (void)platform::create_directories(sink.file.parent_path());
  platform::FileInfo info;
  if (!platform::stat_path(sink.file, info) && info.regular && info.size >= kRotateBytes) {
    std::filesystem::path older = sink.file;
    older += ".1";
    (void)platform::rename_replacing(sink.file, older);  // replaces an older ".1"
  }
  platform::OpenedFile f = platform::open_for_append(sink.file, 0600);
  if (!f.ok()) return;
  (void)platform::write_all(f.fd.get(), line);
}

}  // namespace velk::engine
