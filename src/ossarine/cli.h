// The command line of velk-ossarine: enrol, status and sign, answered in
// KEY=VALUE lines. Status lines go to `out`; prompts, results and the usage
// text to `err`.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "ossarine/signing.h"

namespace velk::ossarine {

inline constexpr const char* kOssarineUsage =
    "Usage:\n"
    "  velk-ossarine enrol-updater-signing-password [--replace]\n"
    "  velk-ossarine status-updater-signing-password\n"
    "  velk-ossarine sign-updater --key-path <path> --artefact <path> [--artefact <path> ...]\n";

// `args` without the program name; returns the exit code.
int ossarine_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  const SignerSetup& setup = default_signer_setup());

}  // namespace velk::ossarine
