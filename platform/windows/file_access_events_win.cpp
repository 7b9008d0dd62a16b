// Windows: the filter driver's port carries program starts, never the
// process that wrote a file, so no file-access source can be opened.
#include "velk/platform/file_access_events.h"

namespace velk::platform {
namespace {

class WinFileAccessEvents final : public FileAccessEvents {
 public:
  Result<std::unique_ptr<FileAccessStream>> open(const std::vector<std::filesystem::path>&) override {
    return err("no file-access source: the filter driver reports program starts only");
  }
};

}  // namespace

template <>
FileAccessEvents& host_instance<FileAccessEvents>() {
  static WinFileAccessEvents events;
  return events;
}

}  // namespace velk::platform
