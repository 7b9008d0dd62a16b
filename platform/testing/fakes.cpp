/*
 * Implements three doubles whose state is guarded by mu_: a folder table, a clock that moves only
 * when told to or by a set step per reading, and a byte source with predictable output. Tests
 * script them through the setters, and the code under test then reads them through the overridden
 * calls.
 */
#include <algorithm>

#include "fake_clock.h"
#include "fake_folders.h"
#include "fake_random.h"

namespace velk::platform::testing {

// ---- FakeFolders ----

FakeFolders::FakeFolders(const std::filesystem::path& root) {
  folders_[KnownFolder::LocalAppData] = root / "LocalAppData";
  folders_[KnownFolder::AppData] = root / "AppData";
  folders_[KnownFolder::UserProfile] = root / "UserProfile";
  folders_[KnownFolder::Temp] = root / "Temp";
  folders_[KnownFolder::ProgramData] = root / "ProgramData";
  folders_[KnownFolder::UserTemp] = root / "UserTemp";
  folders_[KnownFolder::Downloads] = root / "Downloads";
  folders_[KnownFolder::Desktop] = root / "Desktop";
  // Unlike the folders above, these two lists start as the host's own and do not lie under root
  // until a setter replaces them.
  Folders& host = host_instance<Folders>();
  system_locations_ = host.system_locations();
  system_program_folders_ = host.system_program_folders();
}

void FakeFolders::set(KnownFolder which, std::filesystem::path where) {
  std::lock_guard lock(mu_);
  folders_[which] = std::move(where);
}
void FakeFolders::set_system_locations(std::vector<std::filesystem::path> v) {
  std::lock_guard lock(mu_);
  system_locations_ = std::move(v);
}
void FakeFolders::set_system_program_folders(std::vector<std::filesystem::path> v) {
  std::lock_guard lock(mu_);
  system_program_folders_ = std::move(v);
}
std::filesystem::path FakeFolders::get(KnownFolder which) const {
  std::lock_guard lock(mu_);
  // A folder with no entry makes at() throw instead of yielding an empty path.
  return folders_.at(which);
}
std::vector<std::filesystem::path> FakeFolders::system_locations() const {
  std::lock_guard lock(mu_);
  return system_locations_;
}
std::vector<std::filesystem::path> FakeFolders::system_program_folders() const {
  std::lock_guard lock(mu_);
  return system_program_folders_;
}

// ---- FakeClock ----

namespace {
std::chrono::system_clock::time_point default_start() {
  using namespace std::chrono;
  // 2024-01-02T03:04:05.123456789Z
  return system_clock::time_point(duration_cast<system_clock::duration>(
      sys_days(year(2024) / January / 2).time_since_epoch() + hours(3) + minutes(4) + seconds(5) +
      nanoseconds(123456789)));
}
}  // namespace

FakeClock::FakeClock() : wall_(default_start()) {}
FakeClock::FakeClock(std::chrono::system_clock::time_point start) : wall_(start) {}

// Moves the wall clock alone; monotonic time stays put, so a test can make the two disagree.
void FakeClock::set(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}
void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}
void FakeClock::set_auto_advance(std::chrono::nanoseconds step) {
  std::lock_guard lock(mu_);
  step_ = step;
}
void FakeClock::set_utc_offset_seconds(long seconds) {
  std::lock_guard lock(mu_);
  offset_ = seconds;
}
// The caller must hold mu_, as this does not lock. Reading either clock moves both by the step,
// which is why a const method changes them.
void FakeClock::tick_locked() const {
  if (step_.count() == 0) return;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step_);
  mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step_);
}
std::chrono::system_clock::time_point FakeClock::wall_now() const {
  std::lock_guard lock(mu_);
  // The time is copied before the tick, so the first reading is the unmoved start. With a step of
  // 1 s from T, successive readings give T, T+1s, T+2s.
  auto t = wall_;
  tick_locked();
  return t;
}
std::chrono::steady_clock::time_point FakeClock::monotonic_now() const {
  std::lock_guard lock(mu_);
  auto t = mono_;
  tick_locked();
  return t;
}
long FakeClock::utc_offset_seconds(std::chrono::system_clock::time_point) const {
  std::lock_guard lock(mu_);
  return offset_;
}

// ---- FakeRandom ----

void FakeRandom::set_failing(bool failing) {
  std::lock_guard lock(mu_);
  failing_ = failing;
}
void FakeRandom::fail_next(int n) {
  std::lock_guard lock(mu_);
  // Replaces what is left of an earlier count and does not add to it.
  fail_next_ = n;
}
void FakeRandom::queue_bytes(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  queued_.insert(queued_.end(), bytes.begin(), bytes.end());
}
int FakeRandom::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
bool FakeRandom::fill(std::span<std::uint8_t> out) {
  std::lock_guard lock(mu_);
  ++calls_;
  // A standing failure returns before fail_next_ is touched, so that count is still whole once
  // set_failing(false) is called. Failed calls are counted in calls_ but use up no bytes.
  if (failing_) return false;
  if (fail_next_ > 0) {
    --fail_next_;
    return false;
  }
  std::size_t i = 0;
  // Queued bytes go out first and the running counter fills the rest. With 9, 8 queued and next_
  // at 5, a request for four bytes gives 9, 8, 5, 6, and the next request starts at 7.
  std::size_t from_queue = std::min(out.size(), queued_.size());
  for (; i < from_queue; ++i) out[i] = queued_[i];
  queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(from_queue));
  for (; i < out.size(); ++i) out[i] = next_++;
  return true;
}

}  // namespace velk::platform::testing
