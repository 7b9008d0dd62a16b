/*
 * Keeps a bounded record of which process last made or wrote a path and answers questions from it.
 * Watchers share one event stream: begin reopens it over the joined roots, pump and process_of
 * drain it into the record, and the last end closes it and forgets everything. One mutex guards
 * all of this, and drain_locked expects it to be held.
 */
#include "protection/realtime/writer_attribution.h"

#include <algorithm>
#include <system_error>

#include "velk/platform/folder_walk.h"
#include "velk/platform/process_identity.h"

namespace velk {

namespace fs = std::filesystem;

void RecentWriters::record(const fs::path& path, std::uint32_t pid, bool wrote) {
  std::string key = comparison_form(path);
  if (auto it = pids_.find(key); it != pids_.end()) {
    // An update leaves the entry's place in order_ alone, so each key stands there once and age
    // counts from the first sighting.
    if (wrote) it->second = pid;
    return;
  }
  if (capacity_ == 0) return;
  while (pids_.size() >= capacity_ && !order_.empty()) {
    pids_.erase(order_.front());
    order_.pop_front();
  }
  pids_.emplace(key, pid);
  // The key is moved only after the map has taken its copy.
  order_.push_back(std::move(key));
}

std::optional<std::uint32_t> RecentWriters::find(const fs::path& path) const {
  if (auto it = pids_.find(comparison_form(path)); it != pids_.end()) return it->second;
  return std::nullopt;
}

void RecentWriters::clear() {
  pids_.clear();
  order_.clear();
}

void WriterAttribution::begin(const std::vector<fs::path>& roots) {
  std::lock_guard g(mu_);
  ++users_;
  for (const fs::path& r : roots) {
    fs::path canonical;
    // A true result is an error; the root is then used as given.
    if (platform::weakly_canonical(r, canonical)) canonical = r;
    if (std::find(roots_.begin(), roots_.end(), canonical) == roots_.end()) roots_.push_back(std::move(canonical));
  }
  // Events still waiting in the old stream would be lost when it closes, so they are recorded
  // first.
  drain_locked();
  stream_.reset();
  Result<std::unique_ptr<platform::FileAccessStream>> opened = platform::file_access_events().open(roots_);
  if (!opened) {
    last_error_ = opened.error();
    // The caller still counts as a user after a refusal, so its end() is still due.
    return;
  }
  last_error_.clear();
  stream_ = std::move(*opened);
}

void WriterAttribution::pump() {
  std::lock_guard g(mu_);
  drain_locked();
}

void WriterAttribution::end() {
  std::lock_guard g(mu_);
  if (users_ > 0) --users_;
  if (users_ > 0) return;
  stream_.reset();
  roots_.clear();
  writers_.clear();
}

void WriterAttribution::drain_locked() {
  if (!stream_) return;
  const std::uint32_t own = platform::process_identity().pid();
  for (;;) {
    Result<std::vector<platform::FileAccessEvent>> events = stream_->pending(kAccessEventsPerRead);
    if (!events) {
      last_error_ = events.error();
      stream_.reset();
      return;
    }
    for (const platform::FileAccessEvent& e : *events) {
      if (e.pid == own) continue;
      for (const fs::path& root : roots_) {
        if (path_under_folder(e.path, root)) {
          writers_.record(e.path, e.pid, e.wrote);
          break;
        }
      }
    }
    // A full read may have left more behind; a shorter one means the queue is empty.
    if (events->size() < kAccessEventsPerRead) return;
  }
}

std::optional<std::uint32_t> WriterAttribution::process_of(const fs::path& path) {
  std::lock_guard g(mu_);
  if (std::optional<std::uint32_t> known = writers_.find(path)) return known;
  drain_locked();
  if (std::optional<std::uint32_t> known = writers_.find(path)) return known;
  // The path may be spelled through a link, so its resolved form gets a last look-up.
  fs::path canonical;
  if (!platform::weakly_canonical(path, canonical) && canonical != path) return writers_.find(canonical);
  return std::nullopt;
}

bool WriterAttribution::names_writers() const {
  std::lock_guard g(mu_);
  return stream_ != nullptr;
}

std::string WriterAttribution::last_error() const {
  std::lock_guard g(mu_);
  return last_error_;
}

}  // namespace velk
