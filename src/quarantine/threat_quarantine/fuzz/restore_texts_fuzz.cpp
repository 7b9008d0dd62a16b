// Fuzz entry for the text rules a restore reads from disk: the saved-SDDL
// warnings, the threat manifest reader and the autostart record match. Any
// bytes give an answer without failing; warnings come in their fixed order
// at most once each, an accepted manifest reads back unchanged from its own
// text, and a match by content means the path is in the content.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quarantine/restore/saved_permissions.h"
#include "quarantine/threat_quarantine/threat_manifest.h"
#include "velk/base/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velk::quarantine;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::vector<std::string> warnings = saved_permission_warnings(input);
  const std::string_view order[] = {kWarnProtected, kWarnEveryoneWrite, kWarnUsersWrite, kWarnDenyDelete};
  std::size_t next = 0;
  for (const std::string& w : warnings) {
    while (next < 4 && order[next] != w) ++next;
    if (next == 4) std::abort();
    ++next;
  }

  auto manifest = parse_threat_manifest(input);
  if (manifest.ok()) {
    auto again = parse_threat_manifest(velk::json::encode_pretty(*manifest));
    if (!again.ok() || !(*again == *manifest)) std::abort();
  } else if (manifest.error().empty()) {
    std::abort();
  }

  // "<path>\n<previous content>"
  const std::size_t nl = input.find('\n');
  const std::string_view path = input.substr(0, nl);
  velk::removal::PersistenceRemoval record;
  record.previousContent = nl == std::string_view::npos ? std::string() : std::string(input.substr(nl + 1));
  if (persistence_record_matches(record, path)) {
    const std::string hay = velk::to_lower_ascii(record.previousContent);
    std::string_view needle = path;
    while (!needle.empty() && std::string_view(" \t\r\n").find(needle.front()) != std::string_view::npos) needle.remove_prefix(1);
    while (!needle.empty() && std::string_view(" \t\r\n").find(needle.back()) != std::string_view::npos) needle.remove_suffix(1);
    if (needle.empty() || hay.find(velk::to_lower_ascii(needle)) == std::string::npos) std::abort();
  }
  return 0;
}
