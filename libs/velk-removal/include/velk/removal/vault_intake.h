// Regular files moved into one quarantine folder as a group. Each file is
// sealed while it is read, straight into a temporary of the folder (no plain
// copy of it is ever written there), and its permission sidecar is written
// beside it. Both reach the disk before anything is placed: by one flush of
// the folder's volume for the whole group where the system offers one, else
// each file flushed as it is written. Then every sealed file is put under its name
// (never over anything), the folder is flushed once for the group, and only
// then is each source removed, and only while its name still holds the
// file that was read. A kill at any step leaves each file whole at its
// source, in the folder, or in both; never lost.
//
// The folder is one a running process is filling, which the sweep of
// seal_tree passes over, so the temporaries need no in-flight registration.
// Sources are opened through their folder, opened once for the group without
// following a link on the way, and a link at a source is refused.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <velk/platform/file_ops.h>

#include "velk/removal/vault.h"

namespace velk::removal {

class VaultIntake {
 public:
  // `folder` is the existing quarantine folder every file goes into.
  explicit VaultIntake(std::filesystem::path folder);
  ~VaultIntake();
  VaultIntake(const VaultIntake&) = delete;
  VaultIntake& operator=(const VaultIntake&) = delete;

  // A file of the group (a full path, its folder already resolved) and its
  // name in the folder: the slot it has, or nothing when the folder or the
  // source's folder cannot be opened so (the caller moves it another way).
  // Only on the thread that commits.
  std::optional<std::size_t> add(const std::filesystem::path& source, const std::filesystem::path& name);
  std::size_t size() const { return slots_.size(); }

  // Seals slot `k` into its temporary and writes its sidecar.
  // Distinct slots may be staged on several threads at once.
  void stage(std::size_t k);

  // Flushes the staged files, puts each in place, flushes the folder and
  // removes the sources. Once, after every stage() has ended.
  void commit();

  // The outcome of slot `k` once committed: success when the file is in
  // the folder and its source is gone. A failure leaves the source as it
  // was and nothing of it in the folder, unless `item_at` says where a
  // whole copy stays.
  const VaultStatus& status(std::size_t k) const;

 private:
  struct Slot;
  struct SourceFolder;
  std::filesystem::path folder_;
  std::optional<platform::DirHandle> dir_;
  std::map<std::filesystem::path, std::shared_ptr<SourceFolder>> source_folders_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace velk::removal
