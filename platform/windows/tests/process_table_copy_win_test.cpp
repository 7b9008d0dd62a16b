// The process table, copies, entry kinds and the fault seam on Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "velk/platform/file_ops.h"
#include "velk/platform/file_security.h"
#include "velk/platform/process_table.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"
#include "win_test_support.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

// Starts real child processes to check the process table, then covers file copies, entry kinds and
// injected file faults in temporary folders. A child sleeps only briefly, so questions about it as
// a running process come right after its start. Its process handle is kept until the end, which
// stops the system from giving the id to another process meanwhile. The fault tests install a
// double for the duration of a block, and file operations ask it before they act.
TEST(WinProcessTable, RunningUntilTheProcessEnds) {
  ProcessTable& table = host_instance<ProcessTable>();
  EXPECT_TRUE(table.is_running(::GetCurrentProcessId()));
  // Id 0 belongs to the system's idle process, yet it must not count as running.
  EXPECT_FALSE(table.is_running(0));

  std::wstring line = L"\"" + wintest::child_program().wstring() + L"\" sleep 300";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  win::Handle process(pi.hProcess), thread(pi.hThread);
  EXPECT_TRUE(table.is_running(pi.dwProcessId));
  ASSERT_EQ(::WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
  // The id stays taken while this handle is open, yet the process has ended.
  EXPECT_FALSE(table.is_running(pi.dwProcessId));
}

TEST(WinProcessTable, LooksUpAndListsAChildWithItsDetails) {
  ProcessTable& table = host_instance<ProcessTable>();
  // The sleep has to outlast the look-up and the snapshot below; the test ends the child itself
  // afterwards.
  std::wstring line = L"\"" + wintest::child_program().wstring() + L"\" sleep 300";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  win::Handle process(pi.hProcess), thread(pi.hThread);
  const auto e = table.look_up(pi.dwProcessId);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->parent_pid, ::GetCurrentProcessId());
  EXPECT_EQ(e->name, wintest::child_program().filename().string());
  ASSERT_TRUE(e->image_path.has_value());
  EXPECT_TRUE(e->image_path->ends_with(e->name));
  EXPECT_TRUE(e->start_time.has_value());
  // The owner is a security identifier in text form, which starts with its revision, "S-1-".
  EXPECT_TRUE(e->owner.has_value() && e->owner->starts_with("S-1-"));
  // Wine may not tell the command line of another process; when it does, it is split.
  if (e->arguments) {
    // The program path, "sleep" and "300": the quotes round the path are gone after splitting.
    ASSERT_EQ(e->arguments->size(), 3u);
    EXPECT_EQ((*e->arguments)[1], "sleep");
  }
  const auto all = table.snapshot();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const ProcessEntry& p) { return p.pid == pi.dwProcessId; }));
  EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                          [&](const ProcessEntry& p) { return p.pid == ::GetCurrentProcessId(); }));
  ::TerminateProcess(process.get(), 0);
  // TerminateProcess only starts the ending and returns, so the table may be asked again only
  // after this wait.
  ASSERT_EQ(::WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
  EXPECT_FALSE(table.look_up(pi.dwProcessId).has_value());
}

TEST(WinCopyFile, CopiesAndNeverReplaces) {
  velk::testing::TempDir dir;
  const fs::path a = dir / L"a", b = dir / L"b \u00e9";
  const std::string bytes(200000, 'q');
  ASSERT_TRUE(velk::testing::write_file(a, bytes));
  const std::error_code ec = copy_to_new_file(a, b);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(velk::testing::read_file(b), bytes);
  ASSERT_TRUE(velk::testing::write_file(dir / L"c", "kept"));
  // Comparing with std::errc goes through the equivalent condition, so a Windows error code
  // matches as well as a generic one.
  EXPECT_EQ(copy_to_new_file(a, dir / L"c"), std::errc::file_exists);
  EXPECT_EQ(velk::testing::read_file(dir / L"c"), "kept");
  EXPECT_EQ(copy_to_new_file(dir / L"missing", dir / L"d"), std::errc::no_such_file_or_directory);
}

TEST(WinEntryKind, FilesFoldersAndMissingPaths) {
  velk::testing::TempDir dir;
  ASSERT_TRUE(velk::testing::write_file(dir / L"f", "x"));
  // Other is none of the expected answers, so a first call that leaves it untouched is noticed.
  EntryKind kind = EntryKind::Other;
  ASSERT_FALSE(entry_kind(dir / L"f", kind));
  EXPECT_EQ(kind, EntryKind::Regular);
  ASSERT_FALSE(entry_kind(dir.path(), kind));
  EXPECT_EQ(kind, EntryKind::Folder);
  ASSERT_FALSE(entry_kind(dir / L"missing", kind));
  EXPECT_EQ(kind, EntryKind::Missing);
  // Here the parent folder is absent too, for which Windows has a different error (path not found,
  // not file not found). Both must come out as Missing with no error.
  ASSERT_FALSE(entry_kind(dir / L"missing" / L"below", kind));
  EXPECT_EQ(kind, EntryKind::Missing);
}

// A seam double that fails every operation of one kind.
class FailKind : public FileOpFaults {
 public:
  explicit FailKind(FileOp op) : op_(op) {}
  // An empty code lets the operation go ahead. For the chosen kind it returns io_error, which the
  // caller must hand back without touching the disk.
  std::error_code before(FileOp op, const fs::path&) override {
    if (op != op_) return {};
    ++hits;
    return std::make_error_code(std::errc::io_error);
  }
  // Counts refusals, which shows that an operation really asked the seam and did not fail for
  // another reason.
  int hits = 0;

 private:
  FileOp op_;
};

TEST(WinFileFaults, TheSeamMakesEachKindFailUntouched) {
  velk::testing::TempDir dir;
  ASSERT_TRUE(velk::testing::write_file(dir / L"a", "x"));
  {
    // Declared before the override so that it is destroyed after it; the override must not outlive
    // the double it refers to.
    FailKind renames(FileOp::Rename);
    ScopedOverride<FileOpFaults> use(renames);
    EXPECT_EQ(rename_no_replace(dir / L"a", dir / L"b"), std::errc::io_error);
    EXPECT_EQ(replace_file(dir / L"a", dir / L"b"), std::errc::io_error);
    EXPECT_TRUE(fs::exists(dir / L"a"));
    // Replacing a file counts as a rename too, so the two calls make 2 hits.
    EXPECT_EQ(renames.hits, 2);
  }
  {
    FailKind copies(FileOp::Copy);
    ScopedOverride<FileOpFaults> use(copies);
    EXPECT_EQ(copy_to_new_file(dir / L"a", dir / L"b"), std::errc::io_error);
    EXPECT_FALSE(fs::exists(dir / L"b"));
  }
  {
    FailKind changes(FileOp::ModeChange);
    ScopedOverride<FileOpFaults> use(changes);
    // The text is a valid access list, so the refusal comes from the seam, as the hit count
    // confirms.
    EXPECT_FALSE(host_instance<FileSecurity>().apply_dacl_sddl(dir / L"a", "D:P(A;;FA;;;OW)", true).ok());
    EXPECT_EQ(changes.hits, 1);
  }
  // No override is left at this point, so the same rename that failed above now succeeds; false
  // means no error.
  EXPECT_FALSE(rename_no_replace(dir / L"a", dir / L"b"));
  EXPECT_EQ(host_instance<FileSecurity>().form(), AccessForm::Descriptors);
  // Access is expressed as descriptors here, so there is no mode to give for a new item.
  EXPECT_FALSE(host_instance<FileSecurity>().new_item_mode(dir.path(), false).ok());
}

}  // namespace
}  // namespace velk::platform
