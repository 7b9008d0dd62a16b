// The task workers under tasks that hang: the runtime keeps serving, and a
// command past its deadline is answered with a clear error while its worker
// is given up.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "dispatch/call.h"
#include "dispatch/command_table.h"
#include "dispatch/runtime.h"
#include "velk/base/json/value.h"

namespace velk::dispatch {
namespace {

using namespace std::chrono_literals;

// Tasks that hang until the test lets them go.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST(AsyncRuntimeUnderHungTasks, HungTasksDoNotStarveTheOthers) {
  AsyncRuntime rt(2, 8, RuntimeLimits{.stall_after = 50ms, .max_workers = 64});
  Gate gate;
  for (int i = 0; i < 40; ++i) rt.spawn([f = gate.opened] { f.wait(); });
  std::promise<int> answered;
  rt.spawn([&] { answered.set_value(7); });
  auto done = answered.get_future();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "a quick task waited behind the hung ones";
  EXPECT_EQ(done.get(), 7);
  EXPECT_LE(rt.census().threads, 64u);
  gate.open.set_value();
  // Once they return, the extra workers step down to the two that serve.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (rt.census().threads > 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rt.census().threads, 2u);
}

TEST(AsyncRuntimeUnderHungTasks, AtTheCapTasksWaitForAWorker) {
  AsyncRuntime rt(1, 8, RuntimeLimits{.stall_after = 20ms, .max_workers = 3});
  Gate gate;
  for (int i = 0; i < 3; ++i) rt.spawn([f = gate.opened] { f.wait(); });
  std::promise<void> ran;
  rt.spawn([&] { ran.set_value(); });
  auto done = ran.get_future();
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(rt.census().threads, 3u);
  gate.open.set_value();
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
}

int g_hang_calls = 0;
std::shared_future<void> g_hang_until;

int hang_command() {
  ++g_hang_calls;
  g_hang_until.wait();
  return 1;
}
int quick_command() { return 2; }

TEST(AsyncRuntimeUnderHungTasks, ACommandPastItsDeadlineIsAnsweredAndTheTableKeepsServing) {
  Gate gate;
  g_hang_until = gate.opened;
  g_hang_calls = 0;
  {
    AsyncRuntime rt(1, 8, RuntimeLimits{.stall_after = 20ms, .max_workers = 16});
    CommandTable t(&rt);
    t.async("hang_command", Subsystem::CommandDispatch, &hang_command, 1s);
    t.async("quick_command", Subsystem::CommandDispatch, &quick_command);
    auto [reply, answer] = Reply::with_future();
    ASSERT_TRUE(t.dispatch(Call{"hang_command", json::Value::object(), "main", nullptr, std::move(reply)}));
    auto [reply2, answer2] = Reply::with_future();
    ASSERT_TRUE(t.dispatch(Call{"quick_command", json::Value::object(), "main", nullptr, std::move(reply2)}));
    ASSERT_EQ(answer2.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer2.get(), (Answer{Answer::Kind::Resolved, "2"}));
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer.get(),
              (Answer{Answer::Kind::Rejected, R"("command hang_command did not finish within 1 second and was given up")"}));
    EXPECT_EQ(rt.census().given_up, 1u);
    // The runtime ends without waiting for the worker it gave up.
  }
  gate.open.set_value();  // the given-up body returns; its late answer is dropped
  EXPECT_EQ(g_hang_calls, 1);
  EXPECT_EQ(overdue_command_text("x", std::chrono::minutes(30)),
            "command x did not finish within 30 minutes and was given up");
  EXPECT_EQ(overdue_command_text("x", 90s), "command x did not finish within 90 seconds and was given up");
}

}  // namespace
}  // namespace velk::dispatch
