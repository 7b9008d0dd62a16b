/*
 * Exercises the host services for folders, clock, random bytes, process identity and disk space,
 * then the file operations, against the real system in temporary folders. The services are reached
 * through accessor functions, which a ScopedOverride can redirect to a double for a block. File
 * operations that return an error code are false on success, so ASSERT_FALSE around one means it
 * worked; opened files and folders carry ok() and error instead. Environment variables, time zone
 * and umask belong to the whole process, so tests that change them depend on scoped guards or
 * TearDown to put them back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>

#include <velk/platform/build_target.h>
#include <velk/platform/clock.h>
#include <velk/platform/file_ops.h>
#include <velk/platform/folders.h>
#include <velk/platform/process_identity.h>
#include <velk/platform/random.h>

#include "fake_clock.h"
#include "fake_folders.h"
#include "fault_injector.h"
#include "fake_process_identity.h"
#include "fake_random.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using velk::testing::mode_of;
using velk::testing::read_file;
using velk::testing::ScopedEnv;
using velk::testing::TempDir;
using velk::testing::write_file;

TEST(HostFolders, WindowsVariableWinsThenXdgThenHome) {
  // One row for a folder, in the order in which the sources are asked: Windows variable, XDG
  // variable, then the fallback.
  struct Case {
    KnownFolder which;
    const char* windows_var;
    const char* xdg_var;      // nullptr: none
    const char* home_suffix;  // fallback below $HOME, or an absolute default
  };
  const Case cases[] = {
      {KnownFolder::LocalAppData, "LOCALAPPDATA", "XDG_DATA_HOME", ".local/share"},
      {KnownFolder::AppData, "APPDATA", "XDG_CONFIG_HOME", ".config"},
      {KnownFolder::UserProfile, "USERPROFILE", nullptr, ""},
      {KnownFolder::ProgramData, "ProgramData", nullptr, "/var/opt"},
  };
  ScopedEnv home("HOME", "/home/someone");
  // ProgramData has a second spelling in capitals. It is cleared so that a value from outside
  // cannot stand in for the default.
  ScopedEnv pd_upper("PROGRAMDATA", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windows_var);
    {
      ScopedEnv win(c.windows_var, "/w/root");
      EXPECT_EQ(folders().get(c.which), fs::path("/w/root"));
    }
    // From here to the end of the round the Windows variable is unset, so the lower-ranking
    // sources get their turn.
    ScopedEnv win(c.windows_var, std::nullopt);
    if (c.xdg_var != nullptr) {
      {
        ScopedEnv xdg(c.xdg_var, "/x/dg");
        EXPECT_EQ(folders().get(c.which), fs::path("/x/dg"));
      }
      // A relative value would move with the working folder: ignored.
      ScopedEnv xdg(c.xdg_var, "relative/dir");
      EXPECT_EQ(folders().get(c.which), fs::path("/home/someone") / c.home_suffix);
    } else if (c.home_suffix[0] == '/') {
      // An absolute default does not depend on HOME.
      EXPECT_EQ(folders().get(c.which), fs::path(c.home_suffix));
    } else {
      // Compared directly, because appending an empty suffix with / would leave a trailing slash,
      // and the two paths would then not be equal.
      EXPECT_EQ(folders().get(c.which), fs::path("/home/someone"));
    }
  }
}

TEST(HostFolders, DownloadsAndDesktopAreTheXdgUserFolders) {
  TempDir config;
  ScopedEnv env;
  env.set("HOME", "/home/someone");
  // The user-dirs.dirs file is looked for in this folder, so the file of whoever runs the test
  // plays no part.
  env.set("XDG_CONFIG_HOME", config.path().string());
  env.unset("XDG_DOWNLOAD_DIR");
  env.unset("XDG_DESKTOP_DIR");
  // No user-dirs.dirs: the defaults below the home folder.
  EXPECT_EQ(folders().get(KnownFolder::Downloads), fs::path("/home/someone/Downloads"));
  EXPECT_EQ(folders().get(KnownFolder::Desktop), fs::path("/home/someone/Desktop"));
  // $HOME inside a value is expanded. The last line has a key that merely begins like
  // XDG_DOWNLOAD_DIR; taking it would give /elsewhere.
  write_file(config.path() / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\n"
             "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
             "XDG_DOWNLOAD_DIR=\"/data/someone/dl\"\n"
             "XDG_DOWNLOAD_DIRX=\"/elsewhere\"\n");
  EXPECT_EQ(folders().get(KnownFolder::Downloads), fs::path("/data/someone/dl"));
  EXPECT_EQ(folders().get(KnownFolder::Desktop), fs::path("/home/someone/Schreibtisch"));
  // The variable wins; a relative one is ignored.
  env.set("XDG_DOWNLOAD_DIR", "/v/dl");
  // Ignoring the relative value leads one step down, to the folder named in the file, not straight
  // to the built-in default.
  env.set("XDG_DESKTOP_DIR", "rel/desk");
  EXPECT_EQ(folders().get(KnownFolder::Downloads), fs::path("/v/dl"));
  EXPECT_EQ(folders().get(KnownFolder::Desktop), fs::path("/home/someone/Schreibtisch"));
  // A "disabled" folder (the home folder itself), "/" or a folder holding the
  // home folder would open far more than one folder: the default stands.
  env.unset("XDG_DESKTOP_DIR");
  // The spellings cover the root, the home folder with and without a slash, its parent, and a path
  // that is the home folder once the dots are resolved. The file still names /data/someone/dl, so
  // that is the answer.
  for (const char* value : {"/", "/home/someone", "/home/someone/", "/home", "/home/someone/x/.."}) {
    env.set("XDG_DOWNLOAD_DIR", value);
    EXPECT_EQ(folders().get(KnownFolder::Downloads), fs::path("/data/someone/dl")) << value;
  }
  // The same rule holds for values from the file: both name the home folder, so the built-in
  // defaults apply.
  write_file(config.path() / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/\"\nXDG_DOWNLOAD_DIR=\"$HOME\"\n");
  env.unset("XDG_DOWNLOAD_DIR");
  EXPECT_EQ(folders().get(KnownFolder::Downloads), fs::path("/home/someone/Downloads"));
  EXPECT_EQ(folders().get(KnownFolder::Desktop), fs::path("/home/someone/Desktop"));
  // A FIFO with no writer in its place reads as nothing at once, and lines
  // past the first 64 KiB are not read.
  fs::remove(config.path() / "user-dirs.dirs");
  // An ordinary open for reading would block here until a writer came, and the test would hang.
  ASSERT_EQ(::mkfifo((config.path() / "user-dirs.dirs").c_str(), 0600), 0);
  EXPECT_EQ(folders().get(KnownFolder::Downloads), fs::path("/home/someone/Downloads"));
  fs::remove(config.path() / "user-dirs.dirs");
  // 64 KiB are 65,536 bytes, so after 70,000 filler characters the download line lies beyond the
  // limit and its default applies, while the desktop line is still read.
  write_file(config.path() / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"/early/desk\"\n" + std::string(70000, '#') +
                                                   "\nXDG_DOWNLOAD_DIR=\"/late/dl\"\n");
  EXPECT_EQ(folders().get(KnownFolder::Desktop), fs::path("/early/desk"));
  EXPECT_EQ(folders().get(KnownFolder::Downloads), fs::path("/home/someone/Downloads"));
}

TEST(HostFolders, TempFallsBackThroughTmpAndTmpdir) {
  ScopedEnv temp("TEMP", std::nullopt);
  ScopedEnv tmp("TMP", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", std::nullopt);
  EXPECT_EQ(folders().get(KnownFolder::Temp), fs::path("/tmp"));
  {
    // The variables are added from the weakest to the strongest, and each new one takes over while
    // the earlier ones stay set: TMPDIR, then TMP, then TEMP.
    ScopedEnv d("TMPDIR", "/t/dir");
    EXPECT_EQ(folders().get(KnownFolder::Temp), fs::path("/t/dir"));
    ScopedEnv t("TMP", "/t/tmp");
    EXPECT_EQ(folders().get(KnownFolder::Temp), fs::path("/t/tmp"));
    ScopedEnv e("TEMP", "/t/temp");
    EXPECT_EQ(folders().get(KnownFolder::Temp), fs::path("/t/temp"));
  }
}

TEST(HostFolders, UserTempIsTheRuntimeFolderElseAPerUserFolderInTemp) {
  ScopedEnv temp("TEMP", "/t/temp");
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
    EXPECT_EQ(folders().get(KnownFolder::UserTemp), fs::path("/run/user/4242"));
  }
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  // The shared temporary folder serves several users, so the effective user id in the name keeps
  // their folders apart; user 1000 gets velk-1000.
  EXPECT_EQ(folders().get(KnownFolder::UserTemp), fs::path("/t/temp") / ("velk-" + std::to_string(::geteuid())));
}

TEST(HostFileOps, PrivateFolderProblem) {
  TempDir tmp;
  const fs::path mine = tmp.path() / "mine";
  ASSERT_FALSE(make_private_dir(mine));
  // An empty text means that there is no problem.
  EXPECT_EQ(private_folder_problem(mine), "");
  ::chmod(mine.c_str(), 0755);  // others may read and enter, not write
  EXPECT_EQ(private_folder_problem(mine), "");
  // Write access for the group, for others, and for everybody with the sticky bit: the sticky bit
  // does not make a shared folder acceptable.
  for (mode_t open_mode : {0770, 0703, 01777}) {
    ::chmod(mine.c_str(), open_mode);
    EXPECT_EQ(private_folder_problem(mine), mine.string() + " can be written by other users") << open_mode;
  }
  ::chmod(mine.c_str(), 0700);
  write_file(tmp.path() / "file", "x");
  EXPECT_EQ(private_folder_problem(tmp.path() / "file"), (tmp.path() / "file").string() + " is not a folder");
  // The target would pass by itself. The link is judged as what it is, since it could be pointed
  // elsewhere later.
  fs::create_symlink(mine, tmp.path() / "link");
  EXPECT_EQ(private_folder_problem(tmp.path() / "link"), (tmp.path() / "link").string() + " is not a folder");
  // Just the beginning is compared; the rest comes from the system's own error text.
  EXPECT_EQ(private_folder_problem(tmp.path() / "missing").rfind((tmp.path() / "missing").string() + ": ", 0), 0u);
  // A folder of another user: the system's own root folder.
  if (::geteuid() != 0) {
    // Skipped for root, to whom this folder belongs.
    EXPECT_EQ(private_folder_problem("/"), "/ belongs to another user");
  }
}

TEST(HostFolders, SystemListsNameTheCoreLocations) {
  auto has = [](const std::vector<fs::path>& v, const char* p) {
    return std::find(v.begin(), v.end(), fs::path(p)) != v.end();
  };
  const auto sys = folders().system_locations();
  for (const char* p : {"/", "/bin", "/boot", "/dev", "/etc", "/lib", "/lib64", "/proc", "/sbin", "/sys", "/usr",
                        "/var/lib"}) {
    EXPECT_TRUE(has(sys, p)) << p;
  }
  // The machine-wide data folder must not be a place the guards refuse.
  ScopedEnv pd("ProgramData", std::nullopt);
  ScopedEnv pd_upper("PROGRAMDATA", std::nullopt);
  // With both variables cleared this checks the default, /var/opt. It passes because the list
  // names /var/lib and not /var as an exact entry. The temporary path behind c_str() lives until
  // the end of the statement.
  EXPECT_FALSE(has(sys, folders().get(KnownFolder::ProgramData).c_str()));
  const auto progs = folders().system_program_folders();
  for (const char* p : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) EXPECT_TRUE(has(progs, p)) << p;
}

TEST(HostClock, UtcOffsetFollowsTheLocalZone) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  {
    ScopedEnv tz("TZ", "UTC");
    // The C library keeps the zone it read last, so tzset has to follow a change of TZ.
    tzset();
    EXPECT_EQ(clock().utc_offset_seconds(t), 0);
  }
  {
    // POSIX TZ: "XYZ-5:30" is five and a half hours east.
    ScopedEnv tz("TZ", "XYZ-5:30");
    tzset();
    // POSIX counts the offset westwards, which is why -5:30 means east. The result is 18,000 +
    // 1,800 = 19,800 seconds.
    EXPECT_EQ(clock().utc_offset_seconds(t), 5 * 3600 + 1800);
  }
  // TZ has its former value again at this point, and the library has to be told, or later tests
  // would run in the made-up zone.
  tzset();
  const auto a = clock().monotonic_now();
  EXPECT_LE(a, clock().monotonic_now());
}

TEST(HostRandom, FillsLargeBuffersWithVaryingBytes) {
  std::vector<std::uint8_t> a(100'000), b(100'000);
  ASSERT_TRUE(random().fill(a));
  ASSERT_TRUE(random().fill(b));
  EXPECT_NE(a, b);
  std::array<int, 256> seen{};
  // 100,000 bytes give each of the 256 values about 390 chances, so a missing value points to a
  // generator that is not random, not to bad luck.
  for (auto x : a) seen[x]++;
  for (int n : seen) EXPECT_GT(n, 0);
}

TEST(HostProcessIdentity, AnswersThisProcess) {
  EXPECT_EQ(process_identity().pid(), static_cast<std::uint32_t>(getpid()));
  // The identifier is built from the real user id, so user 1000 has S-1-22-1-1000.
  EXPECT_EQ(process_identity().user_sid(), "S-1-22-1-" + std::to_string(getuid()));
  EXPECT_FALSE(process_identity().user_name().empty());
  const auto exe = process_identity().executable_path();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_TRUE(fs::exists(exe));
}

TEST(BuildTarget, NamesThisMachine) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(build_target().os, "linux");
  EXPECT_EQ(build_target().arch, u.machine);
}

TEST(Doubles, OverridesNestAndScriptTheirAnswers) {
  // The doubles live outside the block, so they outlast their overrides and their addresses can
  // still be compared afterwards.
  testing::FakeClock outer_clock;
  testing::FakeRandom rnd(7);
  testing::FakeFolders fake_folders("/fake");
  {
    ScopedOverride<Clock> o1(outer_clock);
    ScopedOverride<Random> o2(rnd);
    ScopedOverride<Folders> o3(fake_folders);
    testing::FakeClock inner(std::chrono::system_clock::time_point(std::chrono::seconds(5)));
    {
      ScopedOverride<Clock> nested(inner);
      EXPECT_EQ(clock().wall_now(), inner.wall_now());
    }
    // The end of the nested override brings back the outer one, not the host's clock.
    EXPECT_EQ(&clock(), &outer_clock);

    outer_clock.set_auto_advance(std::chrono::seconds(1));
    const auto t0 = clock().wall_now();
    // A reading moves the fake time on by one second after it is taken, so two readings in a row
    // differ by exactly that.
    EXPECT_EQ(clock().wall_now() - t0, std::chrono::seconds(1));

    std::array<std::uint8_t, 3> b{};
    rnd.queue_bytes({0xaa});
    ASSERT_TRUE(random().fill(b));
    // Queued bytes are handed out first; then the generator counts up from its seed, 7.
    EXPECT_EQ(b, (std::array<std::uint8_t, 3>{0xaa, 7, 8}));
    // A counted failure is used up by one call, while set_failing below lasts until it is switched
    // off.
    rnd.fail_next(1);
    EXPECT_FALSE(random().fill(b));
    EXPECT_TRUE(random().fill(b));
    rnd.set_failing(true);
    EXPECT_FALSE(random().fill(b));
    // Four fills were asked for since the start, two of which failed: failed calls count too.
    EXPECT_EQ(rnd.calls(), 4);

    EXPECT_EQ(folders().get(KnownFolder::LocalAppData), fs::path("/fake/LocalAppData"));
    fake_folders.set(KnownFolder::Temp, "/else");
    EXPECT_EQ(folders().get(KnownFolder::Temp), fs::path("/else"));
  }
  // Both accessors are back at the host's own objects.
  EXPECT_NE(&clock(), &outer_clock);
  EXPECT_NE(&random(), &rnd);
}

class FileOps : public ::testing::Test {
 protected:
  // A fixed umask makes the expected modes independent of the shell that started the test.
  // TearDown also runs after a fatal failure, so the old value is restored then too.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FileOps, CreateExclusiveIsOwnerOnlyAndRefusesExistingNamesAndLinks) {
  const auto p = dir_ / "key";
  // The mode applies from the moment of creation, so there is no time in which others could open
  // the file.
  OpenedFile f = create_exclusive(p, 0600);
  ASSERT_TRUE(f.ok()) << f.error.message();
  ASSERT_FALSE(write_all(f.fd.get(), std::string_view("secret")));
  EXPECT_EQ(mode_of(p), 0600u);

  OpenedFile again = create_exclusive(p, 0600);
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.error, std::errc::file_exists);

  // A planted link (even a dangling one) is never followed.
  const auto link = dir_ / "planted";
  // The link's target does not exist. An open that followed it would create "victim", which is why
  // its absence is checked as well.
  fs::create_symlink(dir_ / "victim", link);
  EXPECT_FALSE(create_exclusive(link, 0600).ok());
  EXPECT_FALSE(fs::exists(dir_ / "victim"));
}

TEST_F(FileOps, MakePrivateDirCreatesEveryMissingLevel0700AndLeavesExistingOnes) {
  const auto deep = dir_ / "a/b/c";
  fs::create_directory(dir_ / "a");
  fs::permissions(dir_ / "a", fs::perms(0755));
  ::umask(077 | 0200);  // even a hostile umask cannot make the new folders other than 0700
  // The umask is now 0277, which would turn a plain 0700 into 0500 and leave the owner unable to
  // create the next level. So the mode has to be put right on a/b before c is made. The existing
  // folder "a" keeps its 0755.
  ASSERT_FALSE(make_private_dir(deep));
  EXPECT_EQ(mode_of(dir_ / "a"), 0755u);
  EXPECT_EQ(mode_of(dir_ / "a/b"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  // A folder that is already there counts as success.
  EXPECT_FALSE(make_private_dir(deep));  // already there

  write_file(dir_ / "file", "x");
  // A file is refused both as the last part of the path and as a step on the way.
  EXPECT_EQ(make_private_dir(dir_ / "file"), std::errc::not_a_directory);
  EXPECT_EQ(make_private_dir(dir_ / "file/sub"), std::errc::not_a_directory);
}

TEST_F(FileOps, ReplaceFileSwapsContentAndReportsAMissingSource) {
  const auto target = dir_ / "state.json";
  write_file(target, "old");
  const auto tmp = dir_ / "state.json.tmp";
  write_file(tmp, "new");
  ASSERT_FALSE(replace_file(tmp, target));
  EXPECT_EQ(read_file(target), "new");
  // The new content was moved, not copied, so the temporary name is gone.
  EXPECT_FALSE(fs::exists(tmp));
  // The source no longer exists. The failure must leave the target as it was, which the next line
  // checks.
  EXPECT_EQ(replace_file(tmp, target), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(target), "new");
}

TEST_F(FileOps, AppendReadAndStat) {
  const auto p = dir_ / "log";
  // Mode 0 means that a missing file is not created; with a mode such as 0600 it is.
  EXPECT_EQ(open_for_append(p, 0).error, std::errc::no_such_file_or_directory);
  {
    OpenedFile f = open_for_append(p, 0600);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(write_all(f.fd.get(), std::string_view("one\n")));
  }
  {
    // Opened again by mode 0, as the file exists now. The text must land behind the first line.
    OpenedFile f = open_for_append(p, 0);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(write_all(f.fd.get(), std::string_view("two\n")));
  }
  OpenedFile r = open_for_read(p);
  ASSERT_TRUE(r.ok());
  FileInfo info;
  ASSERT_FALSE(stat_fd(r.fd.get(), info));
  EXPECT_TRUE(info.regular);
  // Two lines of four bytes: nothing was overwritten by the second open.
  EXPECT_EQ(info.size, 8u);
  EXPECT_EQ(info.mode, 0600u);
  std::array<std::uint8_t, 16> buf{};
  std::error_code ec;
  EXPECT_EQ(read_some(r.fd.get(), buf, ec), 8);
  // A result of 0 is the end of the file, not an error.
  EXPECT_EQ(read_some(r.fd.get(), buf, ec), 0);
  EXPECT_FALSE(remove_file(p));
  // Removing what is not there is a success, so callers need not check first.
  EXPECT_FALSE(remove_file(p));  // already gone
}

TEST_F(FileOps, TheSequentialHintChangesNoRead) {
  const auto p = dir_ / "data";
  ASSERT_TRUE(write_file(p, "0123456789"));
  OpenedFile r = open_for_read(p);
  ASSERT_TRUE(r.ok());
  advise_sequential(r.fd.get());
  advise_sequential(-1);  // no descriptor: ignored
  std::array<std::uint8_t, 16> buf{};
  std::error_code ec;
  // Ten bytes less an offset of 2 leave 8, although the buffer has room for 16.
  ASSERT_EQ(read_at(r.fd.get(), buf, 2, ec), 8);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 8), "23456789");
  // The positioned read did not move the file position, so an ordinary read still starts at the
  // first byte.
  EXPECT_EQ(read_some(r.fd.get(), buf, ec), 10);
}

TEST_F(FileOps, ReadAtOverwriteAndStatByPath) {
  const auto p = dir_ / "data";
  ASSERT_TRUE(write_file(p, "0123456789"));
  OpenedFile r = open_for_read(p, ReadWait::NoWait);
  ASSERT_TRUE(r.ok());
  std::array<std::uint8_t, 4> buf{};
  std::error_code ec;
  ASSERT_EQ(read_at(r.fd.get(), buf, 3, ec), 4);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "3456");
  // Two bytes are left from offset 8: a short count is normal near the end, and callers must use
  // the count and not the buffer size.
  EXPECT_EQ(read_at(r.fd.get(), buf, 8, ec), 2);
  // Reading exactly at the end gives 0 with the error code clear, which the next line makes sure
  // of.
  EXPECT_EQ(read_at(r.fd.get(), buf, 10, ec), 0);
  EXPECT_FALSE(ec);
  EXPECT_EQ(read_some(r.fd.get(), buf, ec), 4);  // the position never moved
  EXPECT_EQ(buf[0], '0');

  {
    OpenedFile w = open_for_overwrite(p);
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE(write_all(w.fd.get(), std::string_view("ab")));
  }
  // Two bytes were replaced at the start and the other eight kept. A writer of shorter content
  // would have to cut the file itself.
  EXPECT_EQ(read_file(p), "ab23456789");  // not truncated
  fs::create_symlink(p, dir_ / "link");
  EXPECT_FALSE(open_for_overwrite(dir_ / "link").ok());  // a link is not followed
  EXPECT_EQ(open_for_overwrite(dir_ / "missing").error, std::errc::no_such_file_or_directory);

  FileInfo info;
  ASSERT_FALSE(stat_path(dir_ / "link", info));  // but stat follows it
  EXPECT_TRUE(info.regular);
  EXPECT_EQ(info.size, 10u);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The time here is in whole seconds; the fraction is dropped.
  EXPECT_EQ(info.mtime, st.st_mtim.tv_sec);
  ASSERT_FALSE(stat_path(dir_.path(), info));
  // A folder is not an error for stat_path, so callers that need a file must look at the regular
  // field.
  EXPECT_FALSE(info.regular);
  EXPECT_EQ(stat_path(dir_ / "missing", info), std::errc::no_such_file_or_directory);
}

TEST_F(FileOps, NoWaitOpensAFifoWithoutAWriter) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A waiting open would hang here until some process opened the other end.
  OpenedFile r = open_for_read(fifo, ReadWait::NoWait);
  ASSERT_TRUE(r.ok()) << r.error.message();
  std::array<std::uint8_t, 4> buf{};
  std::error_code ec;
  // With no writer the read reports the end of the data at once.
  EXPECT_EQ(read_some(r.fd.get(), buf, ec), 0);
  FileInfo info;
  ASSERT_FALSE(stat_fd(r.fd.get(), info));
  EXPECT_FALSE(info.regular);
}

// Only a regular file is opened for reading; what is judged is the open
// handle, and a FIFO without a writer never holds the open.
TEST_F(FileOps, RegularOpensRefuseFifosFoldersAndOnRequestLinks) {
  const auto file = dir_ / "file", fifo = dir_ / "fifo", link = dir_ / "link";
  ASSERT_TRUE(write_file(file, "text"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(file, link);
  // One path, how a link at its end is treated, and the error expected; an empty error code means
  // that the open succeeds.
  struct Case {
    fs::path path;
    LinkAtPath link;
    std::error_code error;
  };
  // The same link is accepted or refused by the second column alone. The FIFO and the folder are
  // refused with different errors, so a caller can tell them apart.
  const std::vector<Case> cases = {
      {file, LinkAtPath::Refuse, {}},
      {link, LinkAtPath::Follow, {}},
      {link, LinkAtPath::Refuse, std::make_error_code(std::errc::too_many_symbolic_link_levels)},
      {fifo, LinkAtPath::Follow, std::make_error_code(std::errc::invalid_argument)},
      {dir_.path(), LinkAtPath::Follow, std::make_error_code(std::errc::is_a_directory)},
      {dir_ / "missing", LinkAtPath::Follow, std::make_error_code(std::errc::no_such_file_or_directory)},
  };
  for (const Case& c : cases) {
    OpenedFile f = open_regular_for_read(c.path, c.link);
    EXPECT_EQ(f.error, c.error) << c.path;
    EXPECT_EQ(f.ok(), !c.error) << c.path;
  }
  OpenedFile f = open_regular_for_read(file);
  ASSERT_TRUE(f.ok());
  std::array<std::uint8_t, 8> buf{};
  std::error_code ec;
  EXPECT_EQ(read_some(f.fd.get(), buf, ec), 4);
  FileInfo info;
  ASSERT_FALSE(stat_fd(f.fd.get(), info));
  EXPECT_EQ(info.links, 1u);
  // A hard link is a second name for the same file, so the count rises when asked through the old
  // name too.
  ASSERT_FALSE(link_file(file, dir_ / "second"));
  ASSERT_FALSE(stat_path(file, info));
  EXPECT_EQ(info.links, 2u);
}

TEST_F(FileOps, LinksAndRenamesNeverReplace) {
  const auto a = dir_ / "a", b = dir_ / "b", c = dir_ / "c";
  ASSERT_TRUE(write_file(a, "first"));
  ASSERT_TRUE(write_file(b, "second"));
  ASSERT_FALSE(link_file(a, c));
  EXPECT_EQ(read_file(c), "first");
  // The existing name is left alone, even though it is itself a link to another file.
  EXPECT_EQ(link_file(b, c), std::errc::file_exists);
  EXPECT_EQ(link_file(dir_ / "missing", dir_ / "d"), std::errc::no_such_file_or_directory);

  // The refused rename keeps both files: "a" still has its content, and "b" is moved successfully
  // two lines further on.
  EXPECT_EQ(rename_no_replace(b, a), std::errc::file_exists);
  EXPECT_EQ(read_file(a), "first");
  ASSERT_FALSE(rename_no_replace(b, dir_ / "d"));
  EXPECT_EQ(read_file(dir_ / "d"), "second");
  EXPECT_FALSE(fs::exists(b));
}

TEST_F(FileOps, AnchoredFoldersAreOpenedWithoutFollowingLinks) {
  fs::create_directories(dir_ / "a/b");
  ASSERT_TRUE(write_file(dir_ / "a/b/f", "payload"));
  fs::create_symlink(dir_ / "a", dir_ / "l");
  // The temporary folder may itself lie below a link, and a path with a link anywhere in it would
  // be refused. The canonical path removes that chance.
  const fs::path real = fs::canonical(dir_.path());

  OpenedDir b = open_dir_nofollow(real / "a/b");
  ASSERT_TRUE(b.ok()) << b.error.message();
  EXPECT_EQ(b.dir.path(), real / "a/b");
  fs::path named;
  // The path is asked from the open descriptor, so it does not depend on the text used to open the
  // folder.
  ASSERT_FALSE(real_path_of(b.dir.fd(), named));
  EXPECT_EQ(named, real / "a/b");

  struct Case {
    fs::path path;
    std::errc error;
  };
  // Links are refused in the middle of a path as well as at its end. A relative path and one with
  // dots are refused as arguments, although both name a folder that could exist.
  const Case refused[] = {
      {real / "l/b", std::errc::too_many_symbolic_link_levels},  // a link on the way
      {real / "l", std::errc::too_many_symbolic_link_levels},    // a link at the end
      {real / "a/b/f", std::errc::not_a_directory},
      {real / "a/missing/x", std::errc::no_such_file_or_directory},
      {"a/b", std::errc::invalid_argument},
      {real / "a/../a/b", std::errc::invalid_argument},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path.string());
    OpenedDir d = open_dir_nofollow(c.path);
    EXPECT_FALSE(d.ok());
    EXPECT_EQ(d.error, c.error);
  }
  // Creating missing levels does not loosen the rule: "l" leads to "a", so following it would have
  // left a/new behind.
  EXPECT_EQ(open_dir_nofollow(real / "l/new", MissingDirs::Create).error, std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(fs::exists(real / "a/new"));
  // Two levels are missing, and the slash at the end is accepted.
  OpenedDir made = open_dir_nofollow(real / "a/new/deeper/", MissingDirs::Create);
  ASSERT_TRUE(made.ok()) << made.error.message();
  EXPECT_TRUE(fs::is_directory(real / "a/new/deeper"));
  EXPECT_EQ(mode_of(real / "a/new/deeper"), 0755u);  // 0777 less the umask
  ASSERT_TRUE(open_dir_nofollow("/").ok());
}

TEST_F(FileOps, AnchoredTreesAreListedAndRemovedWithoutFollowingLinks) {
  fs::create_directories(dir_ / "tree/sub/deeper");
  fs::create_directories(dir_ / "target/inner");
  ASSERT_TRUE(write_file(dir_ / "tree/f", "12345"));
  ASSERT_TRUE(write_file(dir_ / "tree/sub/deeper/g", "x"));
  ASSERT_TRUE(write_file(dir_ / "target/inner/keep", "kept"));
  // Links to a folder outside the tree stand at the top and one level below, so both depths show
  // whether a walk leaves the tree.
  fs::create_directory_symlink(dir_ / "target", dir_ / "tree/link");
  fs::create_directory_symlink(dir_ / "target", dir_ / "tree/sub/link");
  const fs::path real = fs::canonical(dir_.path());
  OpenedDir tree = open_dir_nofollow(real / "tree");
  ASSERT_TRUE(tree.ok());

  std::vector<ListedEntry> entries;
  ASSERT_FALSE(list_dir_at(tree.dir, entries));
  // A folder listing has no promised order, so the entries are compared as a map.
  std::map<std::string, std::pair<EntryKind, std::uint64_t>> seen;
  for (const ListedEntry& e : entries) seen[e.name.string()] = {e.kind, e.size};
  // Links are listed as links, not as the folder they lead to. Size is given for the regular file
  // and is 0 for the others, and the entries for the folder itself and its parent are left out.
  const std::map<std::string, std::pair<EntryKind, std::uint64_t>> want = {
      {"f", {EntryKind::Regular, 5}}, {"sub", {EntryKind::Folder, 0}}, {"link", {EntryKind::Link, 0}}};
  EXPECT_EQ(seen, want);

  EXPECT_EQ(open_dir_at_nofollow(tree.dir, "link").error, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(open_dir_at_nofollow(tree.dir, "f").error, std::errc::not_a_directory);
  // The name must be a single entry of the held folder, so a path with a slash in it is refused
  // before anything is opened.
  EXPECT_EQ(open_dir_at_nofollow(tree.dir, "../target").error, std::errc::invalid_argument);
  OpenedDir sub = open_dir_at_nofollow(tree.dir, "sub");
  ASSERT_TRUE(sub.ok()) << sub.error.message();
  EXPECT_EQ(sub.dir.path(), real / "tree/sub");
  EXPECT_EQ(remove_dir_at(tree.dir, "sub"), std::errc::directory_not_empty);
  // remove_dir_at judges the link itself, which is not a folder, so the folder behind it is not
  // touched.
  EXPECT_EQ(remove_dir_at(tree.dir, "link"), std::errc::not_a_directory);
  EXPECT_FALSE(remove_dir_at(tree.dir, "gone"));

  // A link is removed as itself, at the top and below; its target stays whole.
  ASSERT_FALSE(remove_tree_at(tree.dir, "link"));
  // This walk meets the nested link and a folder with a file in it, so it has to go down into one
  // and not into the other.
  ASSERT_FALSE(remove_tree_at(tree.dir, "sub"));
  ASSERT_FALSE(remove_tree_at(tree.dir, "f"));
  ASSERT_FALSE(remove_tree_at(tree.dir, "gone"));
  EXPECT_TRUE(fs::is_empty(real / "tree"));
  EXPECT_EQ(read_file(real / "target/inner/keep"), "kept");

  // A refused removal below stops the walk with that error; the rest stays.
  fs::create_directories(real / "tree/a");
  ASSERT_TRUE(write_file(real / "tree/a/f", "x"));
  testing::FaultInjector faults;
  // The first removal during the walk is made to fail. That is the file inside "a", as a folder
  // can be removed only once it is empty.
  faults.fail_nth(FileOp::Remove, 1, std::make_error_code(std::errc::permission_denied));
  {
    // The fault is in force for this block only.
    ScopedOverride<FileOpFaults> use(faults);
    EXPECT_EQ(remove_tree_at(tree.dir, "a"), std::errc::permission_denied);
  }
  EXPECT_TRUE(fs::exists(real / "tree/a/f"));
}

TEST_F(FileOps, OperationsRelativeToAnAnchoredFolderStayInIt) {
  fs::create_directories(dir_ / "work");
  fs::create_directories(dir_ / "elsewhere");
  ASSERT_TRUE(write_file(dir_ / "work/f", "mine"));
  ASSERT_TRUE(write_file(dir_ / "elsewhere/f", "theirs"));
  const fs::path real = fs::canonical(dir_.path());
  OpenedDir work = open_dir_nofollow(real / "work");
  ASSERT_TRUE(work.ok());

  OpenedFile f = open_at_for_read(work.dir, "f");
  ASSERT_TRUE(f.ok()) << f.error.message();
  FileId id;
  ASSERT_FALSE(file_id_of(f.fd.get(), id));
  struct stat st {};
  ASSERT_EQ(::stat((real / "work/f").c_str(), &st), 0);
  // Device and inode number together identify a file, whatever name it is reached by. The
  // comparison with stat shows that both are filled in.
  EXPECT_EQ(id, (FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}));
  // By path, links followed: a link to the folder names the folder itself.
  FileId by_path, folder, through_link;
  ASSERT_FALSE(file_id_of_path(real / "work/f", by_path));
  EXPECT_EQ(by_path, id);
  ASSERT_FALSE(file_id_of(work.dir.fd(), folder));
  fs::create_symlink(real / "work", real / "work-link");
  // Both ids are equal because the link is followed here, unlike in the calls that take an open
  // folder.
  ASSERT_FALSE(file_id_of_path(real / "work-link", through_link));
  EXPECT_EQ(through_link, folder);
  EXPECT_FALSE(folder == id);
  EXPECT_EQ(file_id_of_path(real / "missing", by_path), std::errc::no_such_file_or_directory);
  fs::remove(real / "work-link");
  fs::path named;
  ASSERT_FALSE(real_path_of(f.fd.get(), named));
  EXPECT_EQ(named, real / "work/f");

  fs::create_symlink(real / "elsewhere/f", real / "work/lf");
  // The target is a readable file, so the refusal is due to the link alone.
  EXPECT_EQ(open_at_for_read(work.dir, "lf").error, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(open_at_for_read(work.dir, "../elsewhere/f").error, std::errc::invalid_argument);
  ASSERT_EQ(::mkfifo((real / "work/fifo").c_str(), 0600), 0);
  EXPECT_TRUE(open_at_for_read(work.dir, "fifo").ok());  // a FIFO never blocks the open

  // The folder swapped for a link to another one: what is held stays the real folder.
  fs::rename(real / "work", real / "work-moved");
  // From here on the path "work" leads to "elsewhere", while work.dir still holds the folder now
  // called work-moved. Code that went back to the path would show itself by touching the wrong
  // folder.
  fs::create_symlink(real / "elsewhere", real / "work");
  OpenedFile created = create_exclusive_at(work.dir, "new", 0600);
  ASSERT_TRUE(created.ok()) << created.error.message();
  EXPECT_TRUE(fs::exists(real / "work-moved/new"));
  EXPECT_FALSE(fs::exists(real / "elsewhere/new"));
  EXPECT_EQ(create_exclusive_at(work.dir, "new", 0600).error, std::errc::file_exists);
  // The link occupies the name, so exclusive creation reports it as existing instead of writing to
  // its target.
  EXPECT_EQ(create_exclusive_at(work.dir, "lf", 0600).error, std::errc::file_exists);  // a link is never followed
  EXPECT_EQ(read_file(real / "elsewhere/f"), "theirs");
  ASSERT_FALSE(sync_dir(work.dir));

  // Removal only of the file that was opened.
  FileId other;
  {
    OpenedFile n = open_at_for_read(work.dir, "new");
    ASSERT_TRUE(n.ok());
    // The id is taken from the open file and stays usable after the file has been closed.
    ASSERT_FALSE(file_id_of(n.fd.get(), other));
  }
  // The name "f" exists but belongs to another file than the given id, so the removal is called
  // off and the file stays.
  EXPECT_EQ(remove_at_if_same(work.dir, "f", other), std::errc::operation_canceled);
  // id is that of "f", while this entry is a link with an id of its own.
  EXPECT_EQ(remove_at_if_same(work.dir, "lf", id), std::errc::operation_canceled);  // the link, not its target
  EXPECT_EQ(read_file(real / "work-moved/f"), "mine");
  ASSERT_FALSE(remove_at_if_same(work.dir, "f", id));
  EXPECT_FALSE(fs::exists(real / "work-moved/f"));
  EXPECT_EQ(read_file(real / "elsewhere/f"), "theirs");
  // A missing file is an error here, unlike in remove_at below: the caller expected one particular
  // file.
  EXPECT_EQ(remove_at_if_same(work.dir, "f", id), std::errc::no_such_file_or_directory);

  // Renames that never replace, and plain removal of a link itself.
  ASSERT_TRUE(write_file(real / "work-moved/taken", "taken"));
  EXPECT_EQ(rename_at_no_replace(work.dir, "new", "taken"), std::errc::file_exists);
  EXPECT_EQ(read_file(real / "work-moved/taken"), "taken");
  ASSERT_FALSE(rename_at_no_replace(work.dir, "new", "renamed"));
  EXPECT_TRUE(fs::exists(real / "work-moved/renamed"));
  // The link goes and the file it names keeps its content.
  ASSERT_FALSE(remove_at(work.dir, "lf"));
  EXPECT_FALSE(fs::is_symlink(real / "work-moved/lf"));
  EXPECT_EQ(read_file(real / "elsewhere/f"), "theirs");
  EXPECT_FALSE(remove_at(work.dir, "lf"));  // already gone
}

TEST_F(FileOps, PrivateFoldersMadeRelativeToAHandleStayInItAndKeepTheTimesTheyAreGiven) {
  fs::create_directories(dir_ / "work");
  fs::create_directories(dir_ / "elsewhere");
  ASSERT_TRUE(write_file(dir_ / "work/file", "x"));
  const fs::path real = fs::canonical(dir_.path());
  OpenedDir work = open_dir_nofollow(real / "work");
  ASSERT_TRUE(work.ok());

  const mode_t old_mask = ::umask(022);
  OpenedDir made = make_private_dir_at(work.dir, "made");
  ::umask(old_mask);
  ASSERT_TRUE(made.ok()) << made.error.message();
  EXPECT_EQ(made.dir.path(), real / "work/made");
  // The new folder is 0700.
  EXPECT_EQ(mode_of(real / "work/made"), 0700u);
  ::chmod((real / "work/made").c_str(), 0750);
  // Reusing a folder does not tighten its mode, as the 0750 on the next line shows. A caller that
  // needs a folder of its own has to pass ExistingDir::Refuse.
  EXPECT_TRUE(make_private_dir_at(work.dir, "made").ok()) << "an existing folder is used as it is";
  EXPECT_EQ(mode_of(real / "work/made"), 0750u);
  EXPECT_EQ(make_private_dir_at(work.dir, "made", ExistingDir::Refuse).error, std::errc::file_exists);
  EXPECT_EQ(make_private_dir_at(work.dir, "file").error, std::errc::not_a_directory);
  EXPECT_EQ(make_private_dir_at(work.dir, "../x").error, std::errc::invalid_argument);
  fs::create_directory_symlink(real / "elsewhere", real / "work/link");
  EXPECT_EQ(make_private_dir_at(work.dir, "link").error, std::errc::too_many_symbolic_link_levels);
  // With Refuse, having the name taken is enough, so the answer is "exists" and not the link error
  // from the line above.
  EXPECT_EQ(make_private_dir_at(work.dir, "link", ExistingDir::Refuse).error, std::errc::file_exists);

  // 2001-09-09T01:46:40.1234567Z, kept to the 100 ns on a file and on a folder.
  const std::int64_t when = 1'000'000'000LL * kTicksPerSecond + 1'234'567;
  OpenedFile f = create_exclusive_at(made.dir, "copy", 0600);
  ASSERT_TRUE(f.ok());
  ASSERT_FALSE(write_all(f.fd.get(), std::string_view("bytes")));
  // One tick is 100 ns. The time is set after the bytes are written, since a later write would
  // replace it with the present.
  ASSERT_FALSE(set_modified_ticks(f.fd.get(), when));
  std::int64_t read_back = 0;
  ASSERT_FALSE(modified_ticks_of(f.fd.get(), read_back));
  EXPECT_EQ(read_back, when);
  f.fd.reset();
  // Half a second before 1970 is stored as second -1 plus 500,000,000 ns, because the nanoseconds
  // cannot be negative, so a reader has to round down and not towards zero. The folder is stamped
  // after the file was created in it, as adding an entry changes a folder's time.
  ASSERT_FALSE(set_modified_ticks(made.dir.fd(), -kTicksPerSecond / 2));  // before 1970
  ASSERT_FALSE(modified_ticks_of_entry(real / "work/made", read_back));
  EXPECT_EQ(read_back, -kTicksPerSecond / 2);
  ASSERT_FALSE(modified_ticks_of_entry(real / "work/made/copy", read_back));
  EXPECT_EQ(read_back, when);
  struct stat st {};
  ASSERT_EQ(::stat((real / "work/made/copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
  // 1,234,567 ticks of 100 ns are 123,456,700 ns, so nothing is lost on the way to the disk.
  EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'700);
  EXPECT_EQ(modified_ticks_of_entry(real / "missing", read_back), std::errc::no_such_file_or_directory);
  OpenedDir elsewhere = open_dir_nofollow(real / "elsewhere");
  ASSERT_TRUE(elsewhere.ok());
  // The link's target gets the very time that is checked for, so following the link below would
  // show as an equal value.
  ASSERT_FALSE(set_modified_ticks(elsewhere.dir.fd(), when));
  ASSERT_FALSE(modified_ticks_of_entry(real / "work/link", read_back));
  EXPECT_NE(read_back, when) << "the link itself, not what it names";

  // The folder swapped for a link: what is made lands in the folder opened.
  fs::rename(real / "work/made", real / "moved");
  fs::create_directory_symlink(real / "elsewhere", real / "work/made");
  // made.dir holds the folder now called "moved"; its old path leads to "elsewhere".
  OpenedDir later = make_private_dir_at(made.dir, "later");
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(fs::is_directory(real / "moved/later"));
  EXPECT_FALSE(fs::exists(real / "elsewhere/later"));
}

TEST(HostFileSpace, AnswersTheVolumeOfAFolder) {
  TempDir dir;
  std::uint64_t free = 0;
  ASSERT_FALSE(file_space().free_bytes(dir.path(), free));
  EXPECT_GT(free, 0u);
  // A path that does not exist gives an error and is not answered with the space of its parent's
  // volume.
  EXPECT_EQ(file_space().free_bytes(dir / "missing", free), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace velk::platform
