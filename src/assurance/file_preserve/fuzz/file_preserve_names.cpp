// Fuzz entry for the names a preservation walk hands to the copy: any bytes
// split into a source (a category or a custom label) and two sequences of
// walked names (any bytes but "/" and NUL). The exclusion test, the relative
// text and the target composition must never crash; every target lies in
// its label folder, made of exactly the given names; two different name
// sequences never share a target; and taken labels are always renumbered.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assurance/file_preserve/file_preserve.h"
#include "velk/base/text.h"

namespace {

namespace fs = std::filesystem;
using namespace velk::assurance;

constexpr std::string_view kCategoryLabels[] = {"Desktop", "Documents", "Pictures", "Videos", "Music", "Downloads"};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<fs::path> names_of(std::string_view segment) {
  std::vector<fs::path> names;
  for (std::string_view n : split(segment, '/')) names.emplace_back(std::string(n));
  return names;
}

bool plain_name(const fs::path& n) { return !n.empty() && n != "." && n != ".."; }

void check_sequence(const fs::path& run, std::string_view label, const std::vector<fs::path>& names,
                    std::optional<fs::path>& target_out) {
  const std::string relative = relative_display_text(names);
  if (!velk::is_valid_utf8(relative)) std::abort();
  std::size_t slashes = 0;
  for (char c : relative) slashes += c == '/';
  if (slashes < names.size() - 1) std::abort();
  // The text gives the names back, so no two sequences share one.
  const auto back = names_of_relative_text(relative);
  if (!back || *back != names) std::abort();

  fs::path full = run / std::string(label);
  for (const auto& n : names) full /= n;
  (void)is_excluded_preservation_path(full);
  for (const auto& n : names) {
    const std::string text = n.string();
    if (velk::is_valid_utf8(text) && (is_sensitive_file_name(text) || is_sensitive_folder_name(text)) &&
        !is_excluded_preservation_path(full)) {
      std::abort();
    }
  }

  auto target = preservation_target(run, label, names);
  bool all_plain = !names.empty() && plain_name(fs::path(std::string(label))) &&
                   label.find('/') == std::string_view::npos;
  for (const auto& n : names) all_plain = all_plain && plain_name(n);
  if (!target.ok()) {
    if (target.error().empty()) std::abort();
    if (all_plain) std::abort();  // only "", "." and ".." can be refused here
    return;
  }
  if (!all_plain) std::abort();
  // Inside the label folder, made of exactly the given names.
  const fs::path label_folder = run / std::string(label);
  std::vector<fs::path> parts(target->begin(), target->end());
  std::vector<fs::path> base(label_folder.begin(), label_folder.end());
  if (parts.size() != base.size() + names.size()) std::abort();
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (parts[i] != base[i]) std::abort();
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (parts[base.size() + i] != names[i]) std::abort();
  }
  target_out = *target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> segments = split(input, '\0');
  // The source: an even first byte picks a category, anything else is a
  // custom label (the rest of the segment).
  std::string label = "custom";
  if (!segments[0].empty()) {
    const auto first = static_cast<unsigned char>(segments[0][0]);
    label = first % 2 == 0 ? std::string(kCategoryLabels[(first / 2) % 6]) : std::string(segments[0].substr(1));
  }
  const fs::path run = "/media/usb/VELK-Preserve-VELK-2030-000001";

  std::optional<fs::path> a, b;
  const std::vector<fs::path> names_a = names_of(segments.size() > 1 ? segments[1] : std::string_view{});
  const std::vector<fs::path> names_b = names_of(segments.size() > 2 ? segments[2] : std::string_view{});
  check_sequence(run, label, names_a, a);
  check_sequence(run, label, names_b, b);
  if (a && b && (*a == *b) != (names_a == names_b)) std::abort();

  // Sources with this label and its numbered forms all get folders of their own.
  std::vector<PreservationSource> sources = {{label, "/a"}, {label + " (2)", "/b"}, {label, "/c"}, {label, "/d"}};
  make_source_labels_unique(sources);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    for (std::size_t j = i + 1; j < sources.size(); ++j) {
      if (sources[i].label == sources[j].label) std::abort();
    }
  }
  if (sources[0].label != label) std::abort();
  return 0;
}
