// Paths from and to UTF-8 text. Every text in this system is UTF-8, but a
// std::filesystem::path made from a narrow string reads it in the native
// narrow encoding: with libstdc++ on Windows each byte becomes one wide
// character, so "é" names a different file. Text goes through char8_t here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velk {

// The path that `utf8` names. Text that is not well-formed UTF-8 keeps its
// bytes as the native narrow form (a POSIX file name may be any bytes).
std::filesystem::path utf8_path(std::string_view utf8);

// The path as UTF-8 text; utf8_path gives the path back.
std::string path_utf8(const std::filesystem::path& path);

// Whether Windows takes a file named `file_name` for a device: its text
// before the first dot is CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9,
// CONIN$ or CONOUT$, in any case ("nul.json", "Com1").
bool is_windows_device_name(std::string_view file_name);
// Orders paths component by component, each component by the bytes of its
// UTF-8 text, ascending; a path that is a prefix of another comes first.
bool path_components_less(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `path` begins with every component of `folder` (a trailing
// separator of `folder` adds none). Pure text: nothing is resolved.
bool path_lies_under(const std::filesystem::path& path, const std::filesystem::path& folder);
// `path` relative to `folder` when it lies under it, else `path` itself.
std::filesystem::path path_below(const std::filesystem::path& folder, const std::filesystem::path& path);
// `base` joined with the "\\"-separated UTF-8 `relative`, component by
// component (empty components left out), so that a Windows-style relative
// text names the same place on every build.
std::filesystem::path join_components(std::filesystem::path base, std::string_view relative);

}  // namespace velk
