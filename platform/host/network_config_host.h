// This machine's network configuration read below a root that stands for
// "/" (the kernel's route table, /sys/class/net and /etc/resolv.conf), so
// that tests can give it a tree of their own.
#pragma once

#include <filesystem>
#include <memory>

#include "velk/platform/network_config.h"

namespace velk::platform::host {

std::unique_ptr<NetworkConfig> network_config_at(std::filesystem::path root);

}  // namespace velk::platform::host
