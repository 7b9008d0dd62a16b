// The technician toolbox: a fixed catalogue of sampling tools run by id (no
// free-form shell), a read-only file viewer and the texts beside them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/records/results.h"
#include "velk/base/json/codec.h"
#include "velk/base/json/value.h"

namespace velk::maintenance {

struct ToolboxTool {
  std::string id;
  std::string name;
  std::string description;
  bool needsAdmin = false;
  std::uint64_t sampleSecs = 0;
  bool operator==(const ToolboxTool&) const = default;
};

struct ToolRunResult {
  std::string id;
  bool ok = false;
  std::string text;
  std::string command;
  std::string note;
  bool operator==(const ToolRunResult&) const = default;
};

struct FileView {
  std::string path;
  std::string kind;  // rejected, missing, too-large, json, json-raw, hex, text, error
  std::string text;
  bool ok = false;
  bool operator==(const FileView&) const = default;
};

// The six tools, in catalogue order.
std::vector<ToolboxTool> toolbox_catalogue();

// Runs the tool `id` names, exactly as the catalogue fixes it. Blocking.
ToolRunResult toolbox_run_tool(std::string_view id);

// The answer when the worker gave no result.
ToolRunResult failed_tool_run(std::string_view id, std::string_view why);

ActionResult toolbox_sysdiagnose_answer();
std::string_view toolbox_policy_text();

// The view of one file; reads at most one file and never more than the
// viewer's limit + 1 bytes of it.
FileView view_file(std::string_view path);

// Whether the viewer reads `path` as JSON: its extension, lower-cased, is json.
bool json_named(std::string_view path);

// The kind and text for a file's bytes; `as_json` when its extension is
// json. Used by view_file once the bytes are read.
FileView view_of_bytes(std::string_view path, std::string_view bytes, bool as_json);

// `text` when it has at most `limit` bytes; otherwise its first `limit`
// bytes, moved back to the start of a character cut in two, and
// "…\n\n(truncated)".
std::string truncate_text(std::string_view text, std::size_t limit);

// Rows of 16 bytes of the first 4,096: offset, bytes in hexadecimal, bytes
// as characters; then the truncation line when there were more.
std::string hex_dump(std::string_view bytes);

// Two-space indented, members in their given order.
std::string pretty_json(const json::Value& value);

}  // namespace velk::maintenance

template <>
struct velk::json::RecordShape<velk::maintenance::ToolboxTool> {
  using T = velk::maintenance::ToolboxTool;
  static constexpr std::string_view name = "ToolboxTool";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("name", &T::name), field("description", &T::description),
                 field("needsAdmin", &T::needsAdmin), field("sampleSecs", &T::sampleSecs)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::ToolRunResult> {
  using T = velk::maintenance::ToolRunResult;
  static constexpr std::string_view name = "ToolRunResult";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("ok", &T::ok), field("text", &T::text),
                                            field("command", &T::command), field("note", &T::note)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::FileView> {
  using T = velk::maintenance::FileView;
  static constexpr std::string_view name = "FileView";
  static constexpr auto fields =
      std::tuple{field("path", &T::path), field("kind", &T::kind), field("text", &T::text), field("ok", &T::ok)};
};
