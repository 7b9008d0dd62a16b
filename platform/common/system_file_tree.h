// The part of the file-tree facility every build shares: listings and
// identities come from the file facility; each build judges a path's kind
// itself (folder_walk_host.cpp, folder_walk_win.cpp).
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
};

}  // namespace velk::platform
