#!/usr/bin/env bash
# The script catalogue is whole: every product source that writes PowerShell
# lists its scripts in a table, and every raw PowerShell text is in one.
#   tests/powershell/catalogue-check.sh VELK_POWERSHELL_SCRIPTS
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
tool=${1:?usage: catalogue-check.sh VELK_POWERSHELL_SCRIPTS}
# The product's sources; tests, test doubles and fuzz harnesses write canned
# answers, not scripts. The PowerShell runner itself is the envelope.
mapfile -d '' files < <(find "$here/src" -type f \( -name '*.cpp' -o -name '*.h' \) \
  -not -path '*/tests/*' -not -path '*/testing/*' -not -path '*/fuzz/*' \
  -not -path '*/shell/process_runner/powershell_runner.*' -print0 | sort -z)
exec "$tool" check-sources "$here/src" "${files[@]}"
