// Desktop notices that background protection acted on a file.
#pragma once

#include <filesystem>
#include <string>

namespace velk {

inline constexpr const char* kNotificationTitle = "VELK";

// The file's last component as text, or the whole path when it has none.
std::string notice_name(const std::filesystem::path& path);
std::string harmful_found_text(const std::filesystem::path& path);
std::string quarantined_text(const std::filesystem::path& path);

// Show the notice; one that cannot be shown is dropped.
void notify_harmful_found(const std::filesystem::path& path);
void notify_quarantined(const std::filesystem::path& path);

}  // namespace velk
