#!/usr/bin/env bash
# Installs what VELK needs, builds everything with clang 16, AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors, and runs every test.
# Prints how long each stage took (wall clock, and the processor time of
# everything it ran); the compiles go through the machine's compiler cache
# (cmake/VelkCompilerCache.cmake).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${VELK_TEST_BUILD_DIR:-$here/build-test}"

# cpu_now: sets cpu to the processor time so far of this script's finished
# children, in seconds (`times` runs in this shell: a subshell's are zero).
cpu_file=$(mktemp)
cpu_now() {
  times >"$cpu_file"
  cpu=$(awk 'NR == 2 {
    t = 0
    for (i = 1; i <= 2; i++) { gsub(/,/, ".", $i); split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
    printf "%d", t
  }' "$cpu_file")
}
stage_times=()
exec 3>&1
# stage NAME COMMAND...: runs COMMAND and notes its time, passed or failed
# (printed on the script's own output, whatever the command's is sent to).
stage() {
  local name=$1 start=$SECONDS cpu cpu_start wall status=0
  shift
  cpu_now
  cpu_start=$cpu
  "$@" 3>&- || status=$?
  cpu_now
  wall=$((SECONDS - start)) cpu=$((cpu - cpu_start))
  stage_times+=("$(printf '%-10s %3dm%02ds  (processor %dm%02ds)' "$name" \
    $((wall / 60)) $((wall % 60)) $((cpu / 60)) $((cpu % 60)))")
  echo "test.sh: ${stage_times[-1]}" >&3
  return "$status"
}
started=$SECONDS
report() {
  local status=$? wall=$((SECONDS - started))
  if ((${#stage_times[@]})); then
    echo "test.sh: time per stage"
    printf '  %s\n' "${stage_times[@]}"
    printf '  %-10s %3dm%02ds\n' total $((wall / 60)) $((wall % 60))
  fi
  rm -f "$cpu_file"
  exit "$status"
}
trap report EXIT

stage set-up bash "$here/scripts/setup.sh"
bash "$here/scripts/powershell-tools.sh" pwsh >/dev/null ||
  echo "test.sh: the PowerShell test tools are not installed (no dotnet): the PowerShell script tests are skipped"
# No operating-system header or call above platform/.
stage seams bash "$here/scripts/check-seams.sh"
# clang 16 compiles the sanitized tree in about 60 % of g++'s time and lld links
# it several times faster; g++ still builds the release programs
# (scripts/run.sh).
stage configure cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVELK_SANITIZE=ON -DVELK_WERROR=ON >/dev/null
# The Windows build of the whole tree (its test, velk_windows_programs_under_wine,
# runs its programs under wine): beside this build where there are cores for
# both, at a lower priority with as many jobs as cores, so that it takes what
# the Linux build leaves idle and every core once that build is done; after it
# otherwise.
windows_build() {
  VELK_WINDOWS_BUILD_DIR="$build/windows" VELK_WINDOWS_JOBS="$1" VELK_WINDOWS_DEPS_JOBS="$1" \
    nice -n 10 bash "$here/scripts/windows-build.sh" \
    >"$build/windows-build.log" 2>&1 || { tail -40 "$build/windows-build.log"; return 1; }
}
mkdir -p "$build"
# With fewer cores the Linux build takes them all, so the Windows build waits
# for it and then runs beside the tests, which mostly wait on programs, pages
# and timers (on two cores they keep about half of the processor busy); only
# the test of the Windows programs waits for it.
windows_beside_tests=0
if [ "$(nproc)" -ge 4 ]; then
  windows_build "$(nproc)" &
  windows_pid=$!
  stage build cmake --build "$build" || { wait "$windows_pid"; exit 1; }
  stage windows wait "$windows_pid"
else
  stage build cmake --build "$build"
  windows_build "$(nproc)" &
  windows_pid=$!
  windows_beside_tests=1
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build"
# The tests may add nothing to the product's folders of the real profile
# (each test's folders lie in a temporary tree, testing/fixture): what is
# there is noted before the run and compared after it.
bash "$here/scripts/profile-guard.sh" record "$build/profile-before.txt"
tests_status=0
windows_programs='^velk_windows_programs_under_wine$'
if ((windows_beside_tests)); then
  stage tests ctest --output-on-failure -j "$(nproc)" --timeout 600 -E "$windows_programs" || tests_status=$?
  stage windows wait "$windows_pid" || tests_status=1
  stage wine ctest --output-on-failure --timeout 2400 -R "$windows_programs" || tests_status=$?
else
  stage tests ctest --output-on-failure -j "$(nproc)" --timeout 600 || tests_status=$?
fi
stage profile bash "$here/scripts/profile-guard.sh" check "$build/profile-before.txt"
exit "$tests_status"
