// The file tree on Windows: a path's own kind as the file facility judges
// it (a name-surrogate reparse point is a link), what a followed path names
// from the object opened through its links, the facility's listing and
// identities; a canonical path from the object opened through every link
// and junction on the way; a removal of the entry itself, a junction or a
// link to a folder removed as the link.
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

  std::error_code canonical(const fs::path& path, fs::path& out) const override {
    fs::path found;
    if (auto ec = canonical_path(path, found)) return ec;
    out = fs::path(win::without_long_prefix(found.wstring()));
    return {};
  }

  // The entry itself, never what a link there names: the attributes of the
  // name (GetFileAttributesW does not follow a reparse point) say whether it
  // is removed as a folder, which a junction or a link to a folder is.
  std::error_code remove_entry(const fs::path& path, bool& removed) override {
    removed = false;
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
      return win::to_error_code(e);
    }
    const BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
    if (!ok) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
      return win::to_error_code(e);
    }
    removed = true;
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
