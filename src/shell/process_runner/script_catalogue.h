// The catalogue of the PowerShell scripts the product can send to Windows
// PowerShell. Each module that owns scripts lists them in a table of its own
// (`..._scripts()` beside the scripts), naming each script, the command it
// answers and the named arguments it takes, each with a sample value, so that
// the test tools can list every script, write it as the runner would send it,
// parse it with PowerShell and run it against mocked Windows answers.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "shell/process_runner/powershell_runner.h"

namespace velk {

// How a script reaches PowerShell: through the runner's envelope and
// -EncodedCommand, or as the text of a -Command argument of its own.
enum class ScriptForm { Runner, CommandLine };

struct ProductScript {
  std::string name;             // unique, "area.what"
  std::string text;             // the script as the module sends it
  std::string serves;           // the command (or commands) whose answer it feeds
  std::vector<ScriptArg> args;  // the named arguments, each with a sample value
  ScriptForm form = ScriptForm::Runner;
  std::string source;           // the source file whose table lists it
};

using ScriptTable = std::vector<ProductScript>;

// One entry of a module's table; `source` is the file that calls this.
inline ProductScript product_script(std::string_view name, std::string_view text, std::string_view serves,
                                    std::vector<ScriptArg> args = {}, ScriptForm form = ScriptForm::Runner,
                                    std::source_location at = std::source_location::current()) {
  return ProductScript{std::string(name), std::string(text), std::string(serves), std::move(args), form,
                       at.file_name()};
}

// The full text PowerShell receives: the runner's full script for the
// runner form (arguments substituted), the text itself for a command line.
Result<std::string> product_script_sent_text(const ProductScript& script);

}  // namespace velk
