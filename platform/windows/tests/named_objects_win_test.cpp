// Named mutex and events, across two processes.
#include <gtest/gtest.h>

#include <thread>

#include "velk/platform/named_objects.h"
#include "velk/platform/process_launcher.h"
#include "win_test_support.h"

namespace velk::platform {
namespace {

using namespace std::chrono_literals;

std::string unique(const char* what) {
  return "Local\\VELK.Test." + std::string(what) + "." + std::to_string(::GetCurrentProcessId());
}

LaunchOutcome run_child(std::vector<std::string> args) {
  return host_instance<ProcessLauncher>().run({wintest::child_program_text(), std::move(args), 30, std::nullopt});
}

TEST(WinNamedObjects, SecondProcessSeesTheMutexAsAlreadyExisting) {
  NamedObjects& n = host_instance<NamedObjects>();
  const std::string name = unique("Mutex");
  {
    NamedMutexResult first = n.create_mutex(name);
    ASSERT_TRUE(first.handle) << first.error;
    EXPECT_FALSE(first.already_exists);
    const LaunchOutcome other = run_child({"mutex", name});
    ASSERT_FALSE(other.start_error) << *other.start_error;
    EXPECT_EQ(other.exit_code, 3);  // ERROR_ALREADY_EXISTS in the other process
  }
  // Released and closed: the next creator is the first again.
  const LaunchOutcome after = run_child({"mutex", name});
  EXPECT_EQ(after.exit_code, 0);
}

TEST(WinNamedObjects, RevealEventRoundTripWithAnotherProcess) {
  NamedObjects& n = host_instance<NamedObjects>();
  const std::string reveal_name = unique("Reveal"), ack_name = unique("RevealAck");
  NamedEventResult reveal = n.create_event(reveal_name, EventReset::Automatic);
  NamedEventResult ack = n.create_event(ack_name, EventReset::Automatic);
  ASSERT_TRUE(reveal.event && ack.event) << reveal.error << ack.error;
  // The second process sets the reveal event and waits for our answer.
  LaunchOutcome other;
  std::thread child([&] { other = run_child({"reveal", reveal_name, ack_name}); });
  EXPECT_EQ(reveal.event->wait(15000ms), WaitOutcome::Signalled);
  EXPECT_TRUE(ack.event->set().ok());
  child.join();
  ASSERT_FALSE(other.start_error);
  EXPECT_EQ(other.exit_code, 0);
  // The wait it ended reset the automatic event.
  EXPECT_EQ(reveal.event->wait(0ms), WaitOutcome::TimedOut);
}

TEST(WinNamedObjects, ResetKindsAndOpening) {
  NamedObjects& n = host_instance<NamedObjects>();
  const std::string name = unique("Manual");
  EXPECT_FALSE(n.open_event(name).event);  // nobody made it yet
  NamedEventResult manual = n.create_event(name, EventReset::Manual);
  ASSERT_TRUE(manual.event) << manual.error;
  NamedEventResult opened = n.open_event(name);
  ASSERT_TRUE(opened.event) << opened.error;
  // Creating it again gives the same event, still manual.
  NamedEventResult again = n.create_event(name, EventReset::Automatic);
  ASSERT_TRUE(again.event);
  ASSERT_TRUE(opened.event->set().ok());
  EXPECT_EQ(manual.event->wait(0ms), WaitOutcome::Signalled);
  EXPECT_EQ(again.event->wait(0ms), WaitOutcome::Signalled);  // manual: stays set
  ASSERT_TRUE(again.event->reset().ok());
  EXPECT_EQ(manual.event->wait(20ms), WaitOutcome::TimedOut);
}

}  // namespace
}  // namespace velk::platform
