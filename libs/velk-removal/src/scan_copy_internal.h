// Inside the removal library: the decrypted copy a scan reads.
#pragma once

#include <filesystem>

#include "velk/removal/seal.h"

namespace velk::removal {

// Opens the sealed file `sealed` (bound as a file of an item of `anchor`)
// into `target`, a file made here exclusively and owner-only, piece by piece.
// The copy is only read and then removed, so it is never flushed to the
// disk; until its tag is checked it holds unverified plaintext, and it is
// removed when opening fails at any step.
WriteStatus open_sealed_scratch(const std::filesystem::path& sealed, const std::filesystem::path& target,
                                const std::filesystem::path& anchor);

}  // namespace velk::removal
