/*
 * Picks one place for the status file, reads it whole under a size limit, decodes the JSON and
 * turns the result into flags plus a statement. No state is kept between calls, so each answer
 * reflects the file as it is at that moment. Failures don't reach the caller as errors: text that
 * can't be obtained gives the not-loaded answer, and text that doesn't decode gives the unreadable
 * one, both with every flag off.
 */
#include "protection/es_extension/es_extension_status.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

#include <velk/platform/file_ops.h>
#include <velk/platform/folders.h>

#include "support/env.h"
#include "velk/base/text.h"

#ifndef VELK_ES_DEVELOPER_TEAM_ID
#error "VELK_ES_DEVELOPER_TEAM_ID must be set by the build"
#endif
#ifndef VELK_ES_EXTENSION_BUNDLE_ID
#error "VELK_ES_EXTENSION_BUNDLE_ID must be set by the build"
#endif

namespace velk::protection {
namespace {

namespace fs = std::filesystem;

// A status file is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxStatusBytes = 65536;

// Only the test for blankness trims. The value itself comes back as it was set, so " /a" keeps its
// leading space.
std::optional<std::string> set_and_not_blank(std::string_view name) {
  auto v = env_value(name);
  if (!v || trim_white_space(*v).empty()) return std::nullopt;
  return v;
}

ExtensionStatus flags_off(std::string_view statement) {
  return ExtensionStatus{.entitlementPresent = false,
                         .systemExtensionLoaded = false,
                         .authExecSubscribed = false,
                         .statement = std::string(statement)};
}

// The file's text; nothing when it cannot be read, is too large, is not
// UTF-8 or (when `must_be_trusted`) could have been written by another user.
std::optional<std::string> read_status_text(const fs::path& path, bool must_be_trusted) {
  platform::OpenedFile f = platform::open_for_read(path, platform::ReadWait::NoWait);
  if (!f.ok()) return std::nullopt;
  if (must_be_trusted) {
    bool trusted = false;
    // The check runs on the open descriptor, not the path, so the file that was checked is the one
    // read even if the name is replaced meanwhile. A check that itself fails also refuses the
    // file.
    if (platform::written_only_by_owner_or_admin(f.fd.get(), trusted) || !trusted) return std::nullopt;
  }
  std::string text;
  std::array<std::uint8_t, 8192> buf{};
  for (;;) {
    std::error_code ec;
    const std::ptrdiff_t n = platform::read_some(f.fd.get(), buf, ec);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
    // Tested after each piece, so memory stays bounded at 65536 + 8192 bytes whatever the file's
    // size. Exactly 65536 bytes still pass; one more is refused.
    if (text.size() > kMaxStatusBytes) return std::nullopt;
  }
  // Done before decoding, so a bad byte ends in the not-loaded answer and not the unreadable one.
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::string_view es_extension_bundle_id() { return VELK_ES_EXTENSION_BUNDLE_ID; }

std::string_view es_developer_team_id() { return VELK_ES_DEVELOPER_TEAM_ID; }

ExtensionStatus es_extension_status() {
  fs::path path;
  bool must_be_trusted = false;
  // The first variable that is set decides. If its file is missing, the later places are not
  // tried.
  if (auto p = set_and_not_blank("VELK_ES_STATUS_PATH")) {
    path = fs::u8path(*p);
  } else if (auto runtime = set_and_not_blank("VELK_RESIDENT_RUNTIME")) {
    path = fs::u8path(*runtime) / "es-extension-status.json";
  } else {
    // A fixed name in a shared folder: anyone could have put it there.
    path = platform::folders().get(platform::KnownFolder::Temp) / "velk-es-extension-status.json";
    must_be_trusted = true;
  }
  const std::optional<std::string> text = read_status_text(path, must_be_trusted);
  if (!text) return flags_off(kEsNotLoadedStatement);
  auto file = json::decode_text<ExtensionStatusFile>(*text);
  if (!file) return flags_off(kEsUnreadableStatement);
  ExtensionStatus s{.entitlementPresent = file->entitlementPresent,
                    .systemExtensionLoaded = file->systemExtensionLoaded,
                    .authExecSubscribed = file->authExecSubscribed,
                    .statement = {}};
  // A statement in the file wins even when it is empty; only an absent or null one is replaced by
  // wording derived from the flags.
  if (file->statement) {
    s.statement = *file->statement;
  } else if (s.entitlementPresent && s.systemExtensionLoaded && s.authExecSubscribed) {
    s.statement = "Endpoint Security System Extension " + std::string(es_extension_bundle_id()) +
                  " loaded and subscribed to AUTH_EXEC";
  } else {
    s.statement = std::string(kEsPartialStatement);
  }
  return s;
}

}  // namespace velk::protection
