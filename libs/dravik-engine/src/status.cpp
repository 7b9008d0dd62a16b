/*
 * Turns a status record into JSON and back, and keeps it as one file in the engine folder. Writing
 * makes the folder private first and then replaces the file atomically; reading is bounded in size
 * and checks that the record is complete before decoding it. A read failure comes back as an empty
 * optional without a reason.
 */
#include "dravik/status.h"

#include <array>
#include <cmath>

#include "support/files.h"
#include "velk/base/json/parse.h"
#include "velk/platform/file_ops.h"

namespace velk::dravik {

namespace {

constexpr std::uint64_t kMaxStatusBytes = 1024 * 1024;
// Must match the number of entries in the record's field table, because status_keys() writes one
// slot per entry into an array of this size.
constexpr std::size_t kStatusFields = 14;

std::array<std::string_view, kStatusFields> status_keys() {
  std::array<std::string_view, kStatusFields> keys{};
  json::detail::for_each_indexed(json::RecordShape<DravikStatus>::fields,
                                 [&](auto idx, const auto& f) { keys[idx] = f.key; });
  return keys;
}


}  // namespace

std::optional<std::size_t> dravik_status_field_visitor(std::string_view key) {
  const auto keys = status_keys();
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return i;
  return std::nullopt;
}

void dravik_status_to_json(const DravikStatus& status, std::string& out) {
  DravikStatus s = status;
  // JSON has no number for NaN or infinity, so such a score is cleared, on a copy because the
  // caller's record is const.
  if (s.equilibrium && !std::isfinite(*s.equilibrium)) s.equilibrium.reset();
  out += json::encode(s);
}

Status dravik_status_file_write(const DravikStatus& status, const std::filesystem::path& engine_folder) {
  if (auto ec = platform::make_private_dir(engine_folder))
    return err(engine_folder.string() + ": " + ec.message());
  std::string text;
  text.reserve(128);
  dravik_status_to_json(status, text);
  return atomic_write_private(engine_folder / kStatusFileName, text);
}

std::optional<DravikStatus> dravik_status_from_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  // Every key is required here, unlike where the record sits in the
  // resident's status file.
  if (value->is_object()) {
    std::array<bool, kStatusFields> seen{};
    // Unknown keys are skipped and a repeated key sets the same flag again.
    for (const json::Member& m : value->as_object())
      if (auto idx = dravik_status_field_visitor(m.first)) seen[*idx] = true;
    for (bool s : seen)
      if (!s) return std::nullopt;
  } else if (value->is_array()) {
    // An array carries no keys, so only its length can be checked: 13 or 15 elements are refused.
    if (value->as_array().size() != kStatusFields) return std::nullopt;
  } else {
    return std::nullopt;
  }
  auto status = json::decode<DravikStatus>(*value);
  if (!status) return std::nullopt;
  return std::move(*status);
}

std::optional<DravikStatus> dravik_status_read(const std::filesystem::path& engine_folder) {
  auto text = read_file_bounded(engine_folder / kStatusFileName, kMaxStatusBytes, platform::ReadWait::NoWait);
  if (!text) return std::nullopt;
  return dravik_status_from_text(*text);
}

}  // namespace velk::dravik
