/*
 * Tests mutexes and events that separate processes find by name. The fixture points
 * XDG_RUNTIME_DIR at a temporary folder, so the names cannot meet those of a running program, and
 * forked children inherit that setting. A child reports through its exit code, because a test
 * assertion failing there would not reach the parent. Events have an owner that creates them and
 * others that open them, and the later tests check what each side sees when the other sets, resets
 * or goes away.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "velk/platform/named_objects.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The backslash after Local is part of the name and cannot stay as it is in a file name; the first
// test below shows how it is mapped.
constexpr const char* kMutex = "Local\\VELK.Movara.SingleInstance";
constexpr const char* kReveal = "Local\\VELK.Movara.Reveal";
constexpr const char* kAck = "Local\\VELK.Movara.RevealAck";

class NamedObjectsTest : public ::testing::Test {
 protected:
  // This must run before the first call to named_objects() in a test, as the objects are looked
  // for below this folder.
  void SetUp() override { env_.set("XDG_RUNTIME_DIR", root_.string()); }
  // Runs `body` in a child process and returns its exit code.
  template <class Body>
  static int in_child(Body body) {
    // _exit leaves without running destructors or exit handlers. With a normal exit the child
    // could flush the test output a second time or tidy up things that belong to the parent.
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 100 stands for a child killed by a signal, and is a value the bodies do not return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }
  velk::testing::TempDir dir_{"/tmp"};  // short: the objects' Unix sockets live below it
  // Initialised from dir_, so it has to be declared after it. env_ comes last and is therefore
  // destroyed before the folder.
  const fs::path root_ = dir_.path();
  velk::testing::ScopedEnv env_;
};

TEST(NamedObjectFileName, MapsEveryUnsafeByteOneToOne) {
  // An escaped byte becomes an underscore and two upper-case hex digits; the backslash is 5C. Dots
  // stay as they are.
  EXPECT_EQ(named_object_file_name("Local\\VELK.Movara.Reveal"), "Local_5CVELK.Movara.Reveal");
  // With the slashes escaped, the two dots are ordinary characters inside one file name and cannot
  // lead out of the folder.
  EXPECT_EQ(named_object_file_name("a/../b"), "a_2F.._2Fb");
  // "_" itself is escaped, so "Local\X" and "Local_X" stay apart.
  EXPECT_EQ(named_object_file_name("Local_X"), "Local_5FX");
  // The length is given explicitly, since a string built from the bare literal would end at the
  // NUL.
  EXPECT_EQ(named_object_file_name(std::string("a\0b", 3)), "a_00b");
  EXPECT_EQ(named_object_file_name("\xC3\xA9"), "_C3_A9");
}

TEST_F(NamedObjectsTest, SecondProcessSeesTheMutexAsExisting) {
  NamedMutexResult first = named_objects().create_mutex(kMutex);
  ASSERT_TRUE(first.handle) << first.error;
  EXPECT_FALSE(first.already_exists);
  // first.handle is still held here. The child returns 0 when it finds the mutex taken.
  EXPECT_EQ(in_child([] { return named_objects().create_mutex(kMutex).already_exists ? 0 : 1; }), 0);
  // Once the holder lets go, the next start is a first instance again.
  first.handle.reset();
  // The sense of the exit code is turned round: 0 now means that the child did not find an
  // existing mutex.
  EXPECT_EQ(in_child([] { return named_objects().create_mutex(kMutex).already_exists ? 1 : 0; }), 0);
}

TEST_F(NamedObjectsTest, MutexIsReleasedWhenItsProcessDies) {
  // The child takes the mutex and dies without letting go.
  EXPECT_EQ(in_child([] {
              auto r = named_objects().create_mutex(kMutex);
              if (!r.handle || r.already_exists) return 1;
              // Giving up ownership keeps the destructor of r from closing the handle, so only the
              // end of the process can free the mutex.
              r.handle.release();  // never closed by hand
              return 0;
            }),
            0);
  NamedMutexResult after = named_objects().create_mutex(kMutex);
  ASSERT_TRUE(after.handle);
  EXPECT_FALSE(after.already_exists);
}

TEST_F(NamedObjectsTest, RevealRoundTripBetweenTwoProcesses) {
  // The pipe carries one byte that tells the child when to begin.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // The second instance is forked before this process starts any thread, and
  // waits until the listener is up.
  pid_t pid = ::fork();
  // Exit codes 10 to 14 name the step that failed, as the child has no other way to say so.
  if (pid == 0) {
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(10);
    NamedEventResult reveal = named_objects().open_event(kReveal);
    if (!reveal.event) ::_exit(11);
    if (!reveal.event->set().ok()) ::_exit(12);
    reveal.event.reset();
    NamedEventResult ack = named_objects().open_event(kAck);
    if (!ack.event) ::_exit(13);
    ::_exit(ack.event->wait(3000ms) == WaitOutcome::Signalled ? 0 : 14);
  }
  // Both events exist before the byte is written, so the child's open calls do not race with their
  // creation.
  NamedEventResult reveal = named_objects().create_event(kReveal, EventReset::Automatic);
  NamedEventResult ack = named_objects().create_event(kAck, EventReset::Manual);
  ASSERT_TRUE(reveal.event) << reveal.error;
  ASSERT_TRUE(ack.event) << ack.error;
  // A plain int is enough: the listener writes it and this thread reads it after the join.
  int signals = 0;
  std::thread listener([&] {
    if (reveal.event->wait(10s) != WaitOutcome::Signalled) return;
    ++signals;
    (void)ack.event->reset();
    (void)ack.event->set();
    // The acknowledgement stays set for half a second because the child opens it only after its
    // own signal, and may come late. A manual event keeps its state for a wait that begins in that
    // time.
    std::this_thread::sleep_for(500ms);
    (void)ack.event->reset();
  });
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  listener.join();
  ::close(go[0]);
  ::close(go[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(signals, 1);
}

TEST_F(NamedObjectsTest, OpenFailsAtOnceWithoutAListener) {
  auto start = std::chrono::steady_clock::now();
  // No owner has existed yet, so there is nothing to connect to. The time check at the end shows
  // that neither failure waits for a listener to appear.
  EXPECT_FALSE(named_objects().open_event(kReveal).event);
  {
    // An owner that has gone leaves a dead socket behind; opening still fails.
    auto owned = named_objects().create_event(kReveal, EventReset::Automatic);
    ASSERT_TRUE(owned.event);
  }
  EXPECT_FALSE(named_objects().open_event(kReveal).event);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(NamedObjectsTest, ResetKindsAndTimeOutsOverTheSocket) {
  auto manual = named_objects().create_event(kAck, EventReset::Manual);
  auto automatic = named_objects().create_event(kReveal, EventReset::Automatic);
  ASSERT_TRUE(manual.event && automatic.event);
  auto manual_remote = named_objects().open_event(kAck);
  auto auto_remote = named_objects().open_event(kReveal);
  ASSERT_TRUE(manual_remote.event && auto_remote.event);

  // A new event starts unset.
  EXPECT_EQ(manual_remote.event->wait(50ms), WaitOutcome::TimedOut);
  ASSERT_TRUE(manual.event->set().ok());
  EXPECT_EQ(manual_remote.event->wait(50ms), WaitOutcome::Signalled);
  EXPECT_EQ(manual_remote.event->wait(50ms), WaitOutcome::Signalled);  // stays set
  // Set and reset work from both ends: the owner set this event above, the remote side clears it
  // here, and the owner sees the change.
  ASSERT_TRUE(manual_remote.event->reset().ok());
  EXPECT_EQ(manual.event->wait(50ms), WaitOutcome::TimedOut);

  ASSERT_TRUE(auto_remote.event->set().ok());
  EXPECT_EQ(automatic.event->wait(1s), WaitOutcome::Signalled);
  EXPECT_EQ(automatic.event->wait(50ms), WaitOutcome::TimedOut);  // consumed

  // Creating an existing event uses it.
  auto again = named_objects().create_event(kReveal, EventReset::Automatic);
  ASSERT_TRUE(again.event);
  // The signal goes in through the second object and comes out of the first, so both stand for one
  // event.
  ASSERT_TRUE(again.event->set().ok());
  EXPECT_EQ(automatic.event->wait(1s), WaitOutcome::Signalled);

  // A remote wait ends as failed when the owner goes away.
  std::thread closer([&] {
    // The pause lets the wait below begin first, so that the owner disappears in the middle of it.
    std::this_thread::sleep_for(100ms);
    automatic.event.reset();
  });
  // The wait must not run out its five seconds, and must end although "again" is still alive: what
  // counts is the object that created the event.
  EXPECT_EQ(auto_remote.event->wait(5s), WaitOutcome::Failed);
  closer.join();
}

TEST_F(NamedObjectsTest, RefusesAFolderOthersCanReach) {
  fs::create_directory(root_ / "velk");
  ::chmod((root_ / "velk").c_str(), 0777);
  NamedMutexResult open_folder = named_objects().create_mutex(kMutex);
  EXPECT_FALSE(open_folder.handle);
  EXPECT_NE(open_folder.error.find("open to other users"), std::string::npos);

  // fs::remove throws on a folder with something in it, so this also shows that the refused call
  // left nothing behind.
  fs::remove(root_ / "velk");
  fs::create_directory(root_ / "elsewhere");
  ::chmod((root_ / "elsewhere").c_str(), 0700);
  // The target is private with mode 0700, so what gets refused is the link itself.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "velk");
  EXPECT_FALSE(named_objects().create_event(kReveal, EventReset::Automatic).event);
}

}  // namespace
}  // namespace velk::platform
