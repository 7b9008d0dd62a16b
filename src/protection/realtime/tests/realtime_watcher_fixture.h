// A watcher body over scripted change events and a clock the test moves:
// the detection fixture's rule folder ("velk-marker" matches), the user's
// home, runtime and quarantine folders inside the test folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fake_clock.h"
#include "fake_file_access_events.h"
#include "fake_file_watch.h"
#include "fake_notifications.h"
#include "fake_process_table.h"
#include "fake_system_activity.h"
#include "protection/realtime/realtime_watcher.h"
#include "scanning/av_criteria/testing/detection_doubles.h"

namespace velk::testing {

class RealtimeWatcherFixture : public DetectionFixture {
 protected:
  void SetUp() override {
    DetectionFixture::SetUp();
    env_.set("USERPROFILE", home().string());
    env_.set("HOME", home().string());
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(root());
  }
  void TearDown() override {
    body_.reset();
    DetectionFixture::TearDown();
  }

  std::filesystem::path home() const { return tmp_.path() / "home"; }
  std::filesystem::path root() const { return tmp_.path() / "w"; }

  RealtimeWatcherCallouts recording_callouts() {
    RealtimeWatcherCallouts c;
    c.report_change = [this](const std::filesystem::path& p, bool renamed) { reports_.emplace_back(p, renamed); };
    return c;
  }
  // The real call-outs without checks reported or the launch watcher: the
  // behaviour host's notes for the rollback.
  static RealtimeWatcherCallouts rollback_callouts() {
    RealtimeWatcherCallouts c = default_realtime_watcher_callouts();
    c.report_change = nullptr;
    c.launch_watcher = nullptr;
    return c;
  }
  // A started body over `roots`; the start text is kept.
  RealtimeWatcherBody& make_body(std::vector<std::filesystem::path> roots, bool full_mode = false) {
    return make_body(std::move(roots), full_mode, recording_callouts());
  }
  RealtimeWatcherBody& make_body(std::vector<std::filesystem::path> roots, bool full_mode,
                                 RealtimeWatcherCallouts callouts) {
    RealtimeWatcherArgs args{.roots = std::move(roots),
                             .full_mode = full_mode,
                             .stop = stop_,
                             .state = state_,
                             .dropped = dropped_};
    body_ = std::make_unique<RealtimeWatcherBody>(std::move(args), std::move(callouts));
    start_text_ = body_->start();
    return *body_;
  }
  void tick() { body_->tick(std::chrono::milliseconds(0)); }
  // Takes what arrived so far at the present time, then moves the clock.
  void advance(std::chrono::milliseconds d) {
    tick();
    clock_.advance(d);
    tick();
  }
  RealtimeState state() const { return state_->snapshot(); }
  void save(const std::filesystem::path& p, const std::string& text = "plain text") {
    write_file(p, text);
    watch_.emit(platform::FileChange::Modify, {p});
  }

  platform::testing::FakeFileWatch watch_;
  platform::ScopedOverride<platform::FileWatch> watch_override_{watch_};
  // No source names writers unless a test opens one.
  platform::testing::FakeFileAccessEvents access_ = [] {
    platform::testing::FakeFileAccessEvents a;
    a.openError = "fanotify_init: Operation not permitted";
    return a;
  }();
  platform::ScopedOverride<platform::FileAccessEvents> access_override_{access_};
  platform::testing::FakeClock clock_;
  platform::ScopedOverride<platform::Clock> clock_override_{clock_};
  platform::testing::FakeSystemActivity activity_;
  platform::ScopedOverride<platform::SystemActivity> activity_override_{activity_};
  platform::testing::FakeNotifications notifications_;
  platform::ScopedOverride<platform::Notifications> notifications_override_{notifications_};
  std::shared_ptr<RealtimeStopFlag> stop_ = std::make_shared<RealtimeStopFlag>(false);
  std::shared_ptr<SharedRealtimeState> state_ = std::make_shared<SharedRealtimeState>();
  std::shared_ptr<DroppedEventCounter> dropped_ = std::make_shared<DroppedEventCounter>(0);
  std::vector<std::pair<std::filesystem::path, bool>> reports_;
  std::unique_ptr<RealtimeWatcherBody> body_;
  std::string start_text_;
};

}  // namespace velk::testing
