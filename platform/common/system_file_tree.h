// The part of the file-tree facility every build shares: listings and
// identities come from the file facility, sizes, times, folder creation,
// renames and copies from the standard library (which follows links for
// them as the facility says); each build judges a path's kind, resolves a
// path and removes an entry itself (folder_walk_host.cpp, folder_walk_win.cpp).
#pragma once

#include "velk/platform/folder_walk.h"

namespace velk::platform {

class SystemFileTree : public FileTree {
 public:
  std::error_code list(const std::filesystem::path& folder, Links at_folder,
                       const std::function<bool(const ListedEntry&)>& visit) const override {
    return list_folder(folder, at_folder == Links::Followed ? ListFolderLink::Follow : ListFolderLink::Refuse, visit);
  }
  std::error_code identity(const std::filesystem::path& path, FileId& out) const override {
    return file_id_of_path(path, out);
  }
  std::error_code absolute(const std::filesystem::path& path, std::filesystem::path& out) const override {
    std::error_code ec;
    out = std::filesystem::absolute(path, ec);
    return ec;
  }
  std::error_code current_folder(std::filesystem::path& out) const override {
    std::error_code ec;
    out = std::filesystem::current_path(ec);
    return ec;
  }
  std::error_code file_size(const std::filesystem::path& path, std::uintmax_t& out) const override {
    std::error_code ec;
    out = std::filesystem::file_size(path, ec);
    if (ec) out = 0;
    return ec;
  }
  std::error_code last_write_time(const std::filesystem::path& path,
                                  std::filesystem::file_time_type& out) const override {
    std::error_code ec;
    out = std::filesystem::last_write_time(path, ec);
    return ec;
  }
  std::error_code set_last_write_time(const std::filesystem::path& path,
                                      std::filesystem::file_time_type time) override {
    std::error_code ec;
    std::filesystem::last_write_time(path, time, ec);
    return ec;
  }
  std::error_code create_directory(const std::filesystem::path& path, bool& created) override {
    std::error_code ec;
    created = std::filesystem::create_directory(path, ec);
    return ec;
  }
  std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) override {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    return ec;
  }
  std::error_code copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to) override {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    return ec;
  }
};

}  // namespace velk::platform
