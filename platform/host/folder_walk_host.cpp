// The file tree of this machine: lstat or stat for a path's kind, the
// file facility's listing and identities, realpath for a canonical path,
// unlink or rmdir of the entry itself for a removal.
#include <sys/stat.h>

#include <cerrno>

#include "../common/system_file_tree.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

class HostFileTree : public SystemFileTree {
 public:
  std::error_code kind(const fs::path& path, Links links, EntryKind& out) const override {
    if (links == Links::NotFollowed) return entry_kind(path, out);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // A dangling link, a missing path or one through a file names nothing.
      if (errno == ENOENT || errno == ENOTDIR) {
        out = EntryKind::Missing;
        return {};
      }
      return {errno, std::generic_category()};
    }
    out = S_ISDIR(st.st_mode) ? EntryKind::Folder : S_ISREG(st.st_mode) ? EntryKind::Regular : EntryKind::Other;
    return {};
  }
  std::error_code canonical(const fs::path& path, fs::path& out) const override {
    std::error_code ec;
    out = fs::canonical(path, ec);
    return ec;
  }
  // std::filesystem::remove looks at the entry itself (lstat): a link is
  // unlinked, a folder removed only when empty.
  std::error_code remove_entry(const fs::path& path, bool& removed) override {
    std::error_code ec;
    removed = fs::remove(path, ec);
    return ec;
  }
};

}  // namespace

template <>
FileTree& host_instance<FileTree>() {
  static HostFileTree instance;
  return instance;
}

}  // namespace velk::platform
