// The product's command table against the full list of the program's
// commands (generated from lib/commands.table): every row must be a listed
// name with its listed owner, execution kind and arguments. Names not yet
// registered are the commands still to come; they are never registered as
// stubs.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/command_table.h"
#include "lib/commands_table.h"
#include "lib/composition.h"

namespace velk::dispatch {
using namespace std::string_view_literals;
using app::command_table;
namespace {

using K = ExecKind;
using app::command_list::kAllCommands;
using app::command_list::Listed;
using app::command_list::ListedArgument;

// The line of commands.table for `name`, or nullptr.
const Listed* listed_as(std::string_view name) {
  for (const Listed& c : kAllCommands)
    if (c.name == name) return &c;
  return nullptr;
}

TEST(CommandTable, ListedCommandsAreWellFormed) {
  std::set<std::string_view> names;
  std::size_t async = 0;
  for (const Listed& c : kAllCommands) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    async += c.kind == K::Async;
  }
  EXPECT_EQ(names.size(), 348u);
  EXPECT_EQ(async, 79u);
}

TEST(CommandTable, EveryRowIsListedWithItsOwnerAndKind) {
  const CommandTable& table = command_table();
  std::set<std::string_view> present;
  for (const CommandRow& row : table.rows()) {
    present.insert(row.name);
    const Listed* listed = listed_as(row.name);
    ASSERT_NE(listed, nullptr) << "not a command of the program: " << row.name;
    EXPECT_EQ(row.owner, listed->owner) << row.name;
    EXPECT_EQ(row.kind, listed->kind) << row.name;
    EXPECT_TRUE(static_cast<bool>(row.handler)) << row.name;
  }
  // The start-up, platform and reset commands are always there.
  for (std::string_view own : {"main_ready", "platform_host", "ostel_reset_run"})
    EXPECT_TRUE(present.contains(own)) << own;
}

TEST(CommandTable, EveryRowDeclaresTheArgumentsItsLineStates) {
  for (const CommandRow& row : command_table().rows()) {
    SCOPED_TRACE(row.name);
    const Listed* listed = listed_as(row.name);
    ASSERT_NE(listed, nullptr);
    ASSERT_TRUE(listed->arguments_stated) << "commands.table gives no arguments for a registered command";
    std::vector<ParamInfo> expected;
    for (const ListedArgument& a : listed->arguments)
      expected.push_back({std::string(a.key), a.required, std::string(a.type)});
    EXPECT_EQ(row.params, expected);
  }
}

TEST(CommandTable, LookupIsExactOverTheWholeName) {
  const CommandTable& table = command_table();
  ASSERT_NE(table.find("main_ready"), nullptr);
  const std::string_view near_names[] = {"main_Ready", "Main_ready", "main_ready ", " main_ready",
                                         "main-ready", "main_read", "main_readyy", "main_ready\0"sv,
                                         "", "plugin:main_ready"};
  for (std::string_view near : near_names)
    EXPECT_EQ(table.find(near), nullptr) << '[' << near << ']';
}

void noop() {}

TEST(CommandTable, RegisteringANameTwiceIsRefused) {
  CommandTable t;
  t.sync("probe_once", Subsystem::CommandDispatch, &noop);
  EXPECT_THROW(t.async("probe_once", Subsystem::CommandDispatch, &noop), std::logic_error);
  EXPECT_EQ(t.rows().size(), 1u);
}

}  // namespace
}  // namespace velk::dispatch
