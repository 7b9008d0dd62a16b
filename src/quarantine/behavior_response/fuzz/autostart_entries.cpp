// Fuzz entry: the readers of what the disabling and the behaviour response
// find on disk, which the programs being disabled may have written: the
// disabled form of an entry's text for every kind, the test for a mention of
// the target, the undo record and legacy list readers and the receipt
// reader. Besides not crashing: a disabled text differs from the original and
// disabling it again changes nothing; a text holding the target mentions it;
// every record that reads writes back to the same record.
//
// Input: one byte choosing the entry's name, the target up to the first NUL
// (at most 64 bytes), then the entry's text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "quarantine/behavior_response/behavior_response.h"
#include "velk/removal/action.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk::removal;
  const std::string_view all(reinterpret_cast<const char*>(data), size);

  static constexpr std::array<std::string_view, 5> kKinds = {"autostart", "systemd-user", "launch-agent", "run-key",
                                                             "scheduled-task"};
  static constexpr std::array<std::string_view, 8> kNames = {"entry",     "a.desktop", "run.txt",  "task.xml",
                                                             "app.plist", "u.service", "go.bat",   "link.lnk"};
  if (!all.empty()) {
    const std::filesystem::path entry = std::filesystem::path("/nonexistent-velk-fuzz") /
                                        std::string(kNames[static_cast<std::uint8_t>(all[0]) % kNames.size()]);
    std::string_view rest = all.substr(1);
    const std::size_t nul = rest.substr(0, 64).find('\0');
    const std::string_view target = nul == std::string_view::npos ? rest.substr(0, std::min<std::size_t>(rest.size(), 16))
                                                                  : rest.substr(0, nul);
    const std::string_view text = rest.substr(std::min(rest.size(), target.size() + 1));

    for (std::string_view kind : kKinds) {
      const bool editable = editable_in_place(kind, entry, text);
      if (auto disabled = disable_content_for_kind(kind, entry, text, target)) {
        if (!editable || *disabled == text) std::abort();
        if (disable_content_for_kind(kind, entry, *disabled, target)) std::abort();
      }
    }
    (void)disable_task_xml(text);
    (void)comment_out_target_lines(text, target);
    if (!target.empty() && text.find(target) != std::string_view::npos && !bytes_mention_target(text, target)) {
      std::abort();
    }
    std::string name(text.substr(0, 200));
    for (char& c : name) {
      if (c == '/' || c == '\0') c = '_';
    }
    if (entry_mentions_target(std::filesystem::path("/nonexistent-velk-fuzz") / name, target) && !target.empty() &&
        name.find(target) == std::string::npos) {
      std::abort();  // nothing to read there: only the name can mention it
    }
  }

  if (auto record = parse_undo_record(all)) {
    auto again = parse_undo_record(encode_undo_record(*record));
    if (!again || !(*again == *record)) std::abort();
    (void)undo_record_file_name(*record);
  }
  if (auto list = parse_legacy_undo_list(all)) {
    for (const PersistenceRemoval& r : *list) {
      auto again = parse_undo_record(encode_undo_record(r));
      if (!again || !(*again == r)) std::abort();
    }
  }
  if (auto receipt = velk::quarantine::parse_receipt(all)) {
    auto again = velk::quarantine::parse_receipt(velk::json::encode(*receipt));
    if (!again || !(*again == *receipt)) std::abort();
  }
  (void)velk::quarantine::evidence_summary_text(all);
  return 0;
}
