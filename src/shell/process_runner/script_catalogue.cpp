/*
 * Turns a catalogue entry into sent text; a command line ignores its args.
 */
#include "shell/process_runner/script_catalogue.h"

namespace velk {

Result<std::string> product_script_sent_text(const ProductScript& script) {
  if (script.form == ScriptForm::CommandLine) return script.text;
  return powershell_full_script(script.text, script.args);
}

}  // namespace velk
