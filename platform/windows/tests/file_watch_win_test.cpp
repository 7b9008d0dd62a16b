// File-change notification on Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "velk/platform/file_watch.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"
#include "win_test_support.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velk::testing::TempDir;
using velk::testing::write_file;

// Checks the folder watcher against real changes made in a temporary folder. Each test passes a
// Collector's handler to file_watch().create, starts a watch, changes files and waits for the
// exact event. The handler runs on a thread other than the test's, so the collected items are
// guarded by one mutex and the condition variable wakes the waiting test. The handler captures
// this, so the Collector is declared ahead of the watcher and outlives it.
class Collector {
 public:
  FileWatchHandler handler() {
    return [this](const FileWatchItem& item) {
      std::lock_guard g(mu_);
      items_.push_back(item);
      threads_.push_back(std::this_thread::get_id());
      cv_.notify_all();
    };
  }
  // Searches everything collected so far, so an event that arrived before the call still counts,
  // and extra events or a different order do no harm. It gives up with false after 10 seconds
  // without a match.
  bool wait_for_event(FileChange kind, std::vector<fs::path> paths, RenameSide side = RenameSide::Both) {
    const FileChangeEvent want{kind, std::move(paths), side};
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      return std::any_of(items_.begin(), items_.end(),
                         [&](const FileWatchItem& i) { return !i.is_error() && i.event == want; });
    });
  }
  // Looks only at what has arrived by now and does not wait, so a false result means little until
  // some later event is known to have come in.
  bool has_path(const fs::path& p) {
    std::lock_guard g(mu_);
    for (const auto& i : items_)
      for (const auto& q : i.event.paths)
        if (q == p) return true;
    return false;
  }
  std::string dump() {
    std::lock_guard g(mu_);
    std::string out;
    for (const auto& i : items_) {
      out += std::to_string(static_cast<int>(i.event.kind)) + " " + i.error;
      for (const auto& p : i.event.paths) out += " [" + win::narrow(p.wstring()) + "]";
      out += "\n";
    }
    return out;
  }
  std::size_t count() {
    std::lock_guard g(mu_);
    return items_.size();
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard g(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FileWatchItem> items_;
  std::vector<std::thread::id> threads_;
};

TEST(WinFileWatch, TellsChangesOfOneFolderOrATree) {
  TempDir dir;
  Collector flat, tree;
  auto a = file_watch().create(flat.handler());
  auto b = file_watch().create(tree.handler());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->watch(dir.path(), false));
  ASSERT_TRUE((*b)->watch(dir.path(), true));
  write_file(dir / L"a.txt", "one");
  EXPECT_TRUE(flat.wait_for_event(FileChange::Create, {dir / L"a.txt"}));
  EXPECT_TRUE(flat.wait_for_event(FileChange::Modify, {dir / L"a.txt"}));
  fs::rename(dir / L"a.txt", dir / L"b.txt");
  EXPECT_TRUE(flat.wait_for_event(FileChange::Rename, {dir / L"a.txt", dir / L"b.txt"}));
  fs::remove(dir / L"b.txt");
  EXPECT_TRUE(flat.wait_for_event(FileChange::Remove, {dir / L"b.txt"}));
  // A folder made under the tree is watched with it.
  fs::create_directories(dir / L"new");
  // The folder's own event is awaited before a file is put into it, so the next check does not
  // race the folder's creation.
  EXPECT_TRUE(tree.wait_for_event(FileChange::Create, {dir / L"new"}));
  write_file(dir / L"new" / L"n.exe", "MZ");
  EXPECT_TRUE(tree.wait_for_event(FileChange::Create, {dir / L"new" / L"n.exe"})) << tree.dump();
  // The marker is written after n.exe. Once flat has been told of it, an event for n.exe would be
  // expected to have arrived too, which gives the has_path check below its meaning.
  write_file(dir / L"marker", "x");
  EXPECT_TRUE(flat.wait_for_event(FileChange::Create, {dir / L"marker"}));
  EXPECT_FALSE(flat.has_path(dir / L"new" / L"n.exe"));
  (*a)->stop();
  (*b)->stop();
  for (const auto& id : flat.threads()) EXPECT_NE(id, std::this_thread::get_id());
  // Nothing after the stop.
  const std::size_t told = tree.count();
  write_file(dir / L"after", "x");
  // The absence of an event cannot be waited for, so a fixed pause gives a late one time to show
  // up in the count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tree.count(), told);
}

TEST(WinFileWatch, ATreeCoversTheFoldersAlreadyInIt) {
  if (wintest::under_wine()) GTEST_SKIP() << "wine watches only the subfolders made after a tree watch began";
  TempDir dir;
  // Both folders exist before the watch starts, so no Create event announces them; the file two
  // levels down must be reported by the tree watch alone.
  fs::create_directories(dir / L"sub" / L"deep");
  Collector tree;
  auto w = file_watch().create(tree.handler());
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->watch(dir.path(), true));
  write_file(dir / L"sub" / L"deep" / L"inner.exe", "MZ");
  EXPECT_TRUE(tree.wait_for_event(FileChange::Create, {dir / L"sub" / L"deep" / L"inner.exe"})) << tree.dump();
}

TEST(WinFileWatch, FoldersThatCannotBeWatchedGiveTheSystemsReason) {
  TempDir dir;
  write_file(dir / L"file", "x");
  Collector c;
  auto w = file_watch().create(c.handler());
  ASSERT_TRUE(w);
  const auto missing = (*w)->watch(dir / L"missing", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), win::system_message(ERROR_FILE_NOT_FOUND));
  const auto file = (*w)->watch(dir / L"file", false);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), win::system_message(ERROR_DIRECTORY));
  (*w)->stop();
  (*w)->stop();
}

}  // namespace
}  // namespace velk::platform
