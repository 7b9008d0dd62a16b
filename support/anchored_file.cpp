/*
 * Opens a file through a handle on its folder and later removes the entry through that same
 * handle. open_anchored() records the handle, the entry name and the file's identity, and
 * remove_anchored() hands all three back so that the entry is removed only if it is still that
 * file.
 */
#include "support/anchored_file.h"

namespace velk {

namespace fs = std::filesystem;

Result<AnchoredFile, std::error_code> open_anchored(const fs::path& path) {
  const fs::path name = path.filename();
  if (!path.is_absolute() || name.empty() || name == "." || name == "..") {
    return Err{std::make_error_code(std::errc::invalid_argument)};
  }
  platform::OpenedDir dir = platform::open_dir_nofollow(path.parent_path());
  if (!dir.ok()) return Err{dir.error};
  platform::OpenedFile f = platform::open_at_for_read(dir.dir, name);
  if (!f.ok()) return Err{f.error};
  AnchoredFile out;
  // Identity, metadata and real path are taken from the descriptor rather than the path, so they
  // describe the file that was actually opened.
  if (auto ec = platform::file_id_of(f.fd.get(), out.id)) return Err{ec};
  if (auto ec = platform::stat_fd(f.fd.get(), out.info)) return Err{ec};
  if (auto ec = platform::real_path_of(f.fd.get(), out.real)) return Err{ec};
  out.folder = std::move(dir.dir);
  out.name = name;
  out.fd = std::move(f.fd);
  return out;
}

std::error_code remove_anchored(const AnchoredFile& file) {
  const std::error_code ec = platform::remove_at_if_same(file.folder, file.name, file.id);
  if (ec == std::errc::no_such_file_or_directory) return {};
  return ec;
}

}  // namespace velk
