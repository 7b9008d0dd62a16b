// The file tree on Windows: a path's own kind as the file facility judges
// it (a name-surrogate reparse point is a link), what a followed path names
// from the object opened through its links, the facility's listing and
// identities.
#include "win_text.h"

#include "../common/system_file_tree.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class WinFileTree : public SystemFileTree {
 public:
  std::error_code kind(const fs::path& path, Links links, EntryKind& out) const override {
    if (links == Links::NotFollowed) return entry_kind(path, out);
    // Without FILE_FLAG_OPEN_REPARSE_POINT the open follows every link and
    // junction on the way, so the attributes are those of what they name.
    win::Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME ||
          e == ERROR_DIRECTORY) {
        out = EntryKind::Missing;
        return {};
      }
      return win::to_error_code(e);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) return win::last_error_code();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      out = EntryKind::Folder;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) || ::GetFileType(h.get()) != FILE_TYPE_DISK) {
      out = EntryKind::Other;
    } else {
      out = EntryKind::Regular;
    }
    return {};
  }
};

}  // namespace

template <>
FileTree& host_instance<FileTree>() {
  static WinFileTree instance;
  return instance;
}

}  // namespace velk::platform
