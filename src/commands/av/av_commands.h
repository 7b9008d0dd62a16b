// Engine file commands of the AV-service front.
#pragma once

#include <string>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "fleet/session_log/session_log.h"
#include "quarantine/av_vault/quarantined_file.h"
#include "scanning/av_service/file_evaluation.h"
#include "velk/base/result.h"

namespace velk::commands::av {

// The answers: the front's evaluation of a file and the vault record of a
// quarantined one.
using scanning::FileEvaluation;
using quarantine::QuarantinedFile;

// Moves a file the engine blocks into the engine vault (blocking task) and
// notes it in the session log.
velk::Result<QuarantinedFile> av_quarantine_file(dispatch::Arg<"path", std::string> path,
                                                 dispatch::State<"state", SessionLog> state);

}  // namespace velk::commands::av

namespace velk::commands {
void register_av_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
