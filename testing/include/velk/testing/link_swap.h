// The check-then-act race of a hostile local user: a folder whose name keeps
// trading places with a link into another folder, for tests of code that
// must act on what it opened rather than on what a path named a moment
// before. This machine's build only.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace velk::testing {

class LinkSwapRace {
 public:
  // Makes the real folder `parent`/"dir" and the link `parent`/"swap" to
  // `target`, then exchanges the two names (renameat2 RENAME_EXCHANGE) on a
  // thread of its own, again and again, until the object ends. Stops the
  // test program when it cannot set this up.
  LinkSwapRace(const std::filesystem::path& parent, const std::filesystem::path& target);
  ~LinkSwapRace();
  LinkSwapRace(const LinkSwapRace&) = delete;
  LinkSwapRace& operator=(const LinkSwapRace&) = delete;

  // `parent`/"dir": at any moment the real folder or the link.
  const std::filesystem::path& path() const { return path_; }
  // Writes the file `name` in the real folder, whichever name it has now.
  bool put(const std::string& name, std::string_view bytes) const;
  // Exchanges done so far.
  long swaps() const { return swaps_.load(); }

 private:
  std::filesystem::path path_;
  std::filesystem::path swap_;
  int real_dir_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread racer_;
};

}  // namespace velk::testing
