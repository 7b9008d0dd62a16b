// Standard input that is a file is no console, and no line is read from it
// as if typed.
#include <gtest/gtest.h>

#include <filesystem>

#include "velk/platform/console_input.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"
#include "win_test_support.h"

namespace velk::platform {
namespace {

TEST(WinConsoleInput, AFileAsStandardInputIsNoConsole) {
  velk::testing::TempDir dir;
  const std::filesystem::path answers = dir.path() / "answers.txt";
  ASSERT_TRUE(velk::testing::write_file(answers, "yes\r\n"));
  HANDLE file = ::CreateFileW(answers.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE saved = ::GetStdHandle(STD_INPUT_HANDLE);
  ASSERT_TRUE(::SetStdHandle(STD_INPUT_HANDLE, file));
  ConsoleInput& console = host_instance<ConsoleInput>();
  EXPECT_FALSE(console.stdin_is_terminal());
  EXPECT_EQ(console.read_line(kMaxConsoleLineBytes), std::nullopt);
  // A hidden entry needs a console mode to switch the echo off.
  EXPECT_EQ(console.read_hidden_line(kMaxConsoleLineBytes, {}), std::nullopt);
  ::SetStdHandle(STD_INPUT_HANDLE, saved);
  ::CloseHandle(file);
}

}  // namespace
}  // namespace velk::platform
