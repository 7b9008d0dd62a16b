#!/usr/bin/env bash
# Builds the release benchmarks when they are missing or out of date, runs
# each with its defaults (the content scan also on one thread) and prints one
# table: our side, the standard tool beside it in the same run, their ratio
# (and, beside the yara command line, the ratio of processor times, which a
# busy machine does not blur), the target and our peak memory. Every
# benchmark still prints its own lines; they are kept in the log folder.
#
#   bench/run-all.sh [-n RUNS]   RUNS runs of every benchmark (default 1); the
#                                table then shows the median of each figure
#   bench/run-all.sh --growth [-n RUNS]
#                                instead: the engine vault and the quarantine
#                                batch at 1,000, 4,000 and 8,000 files of
#                                16 KiB, the time per file at each size and the
#                                ratio of the largest size's to the smallest's
#                                (target: at most 1.25, i.e. cost linear in
#                                the number of files)
#   VELK_BENCH_BUILD_DIR         build folder (default: <repo>/build-bench)
#   VELK_BENCH_JOBS              build jobs (default 4)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${VELK_BENCH_BUILD_DIR:-$here/build-bench}"
runs=1
growth=0
args=()
for a in "$@"; do
  if [ "$a" = "--growth" ]; then growth=1; else args+=("$a"); fi
done
set -- "${args[@]+"${args[@]}"}"
while getopts "n:" opt; do
  case "$opt" in
    n) runs="$OPTARG" ;;
    *) echo "usage: bench/run-all.sh [--growth] [-n RUNS]" >&2; exit 2 ;;
  esac
done
case "$runs" in
  '' | *[!0-9]* | 0) echo "run-all: RUNS must be a positive number" >&2; exit 2 ;;
esac

targets=(bench_scan_modes bench_yara_scan bench_engine_scan bench_engine_vault bench_full_scan bench_realtime
         bench_quarantine_batch bench_mosk_protect bench_threat_deep bench_findings_projection bench_cleanup_scan
         bench_file_preserve bench_capped_dir_size bench_declutter_scan bench_fp_harness bench_quarantine_restore
         bench_vault_move bench_archive_scan)
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build" -j "${VELK_BENCH_JOBS:-4}" "${targets[@]}" >/dev/null

logs=$(mktemp -d "${TMPDIR:-/tmp}/velk-bench-XXXXXX")
figures="$logs/figures"
: >"$figures"

# record NAME VALUE: one figure of one run.
record() { [ -n "$2" ] && echo "$1 $2" >>"$figures"; return 0; }
# The first number after the text $2 on the first line of the log $1 that
# holds it.
after() { grep -F -- "$2" "$1" | head -n1 | awk -v key="$2" '{ i = index($0, key); s = substr($0, i + length(key)); if (match(s, /[0-9]+(\.[0-9]+)?/)) print substr(s, RSTART, RLENGTH) }'; }
# The seconds of the yara command line in the log $1.
yara_seconds() { sed -n 's/^yara -r -p [0-9]* *: \([0-9.]*\) s.*/\1/p' "$1" | head -n1; }
# "OURS/YARA": the hit counts of the line holding $2 and of the yara line.
hit_pair() {
  local ours theirs
  ours=$(grep -F -- "$2" "$1" | head -n1 | sed -n 's/.* hits \([0-9]*\).*/\1/p')
  theirs=$(grep '^yara -r -p' "$1" | head -n1 | sed -n 's/.* hits \([0-9]*\).*/\1/p')
  echo "${ours:-?}/${theirs:-?}"
}

run_one() {
  local name=$1 log=$2
  shift 2
  echo "== $name (run $run of $runs)" >&2
  "$@" >"$log" 2>&1 || echo "run-all: $name exited with an error (see $log)" >&2
}

# The median of a figure over the runs, or "-" when no run gave it.
median() {
  grep "^$1 " "$figures" | awk '{print $2}' | sort -g | awk '
    { v[NR] = $1 }
    END {
      if (NR == 0) { print "-"; exit }
      if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2
    }'
}
# Every value a figure took, once each.
values() {
  local v
  v=$(grep "^$1 " "$figures" | awk '{print $2}' | sort -u | paste -sd, -)
  echo "${v:--}"
}
mib() { local k; k=$(median "$1"); [ "$k" = "-" ] && echo "-" || awk -v k="$k" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

# The time per file of one growth run: SECONDS / FILES, in milliseconds.
per_file_ms() { [ -n "$1" ] && awk -v s="$1" -v n="$2" 'BEGIN { printf "%.3f", s * 1000 / n }'; }

if [ "$growth" = 1 ]; then
  sizes=(1000 4000 8000)
  for run in $(seq 1 "$runs"); do
    for n in "${sizes[@]}"; do
      log="$logs/engine_vault-$n.$run.log"
      run_one "engine_vault, $n files" "$log" "$build/bench/engine_vault/bench_engine_vault" "$n" 16 0
      record "gv$n" "$(per_file_ms "$(after "$log" " MB in ")" "$n")"
      record "gv$n.cp" "$(after "$log" "ratio vault/cp:")"
      log="$logs/quarantine_batch-$n.$run.log"
      run_one "quarantine_batch, $n files" "$log" "$build/bench/quarantine_batch/bench_quarantine_batch" "$n" 16
      record "gq$n" "$(per_file_ms "$(after "$log" "batch move of the files:")" "$n")"
      record "gq$n.cp" "$(after "$log" "ratio files / cp:")"
    done
  done
  growth_ratio() {
    local small large
    small=$(median "$1${sizes[0]}")
    large=$(median "$1${sizes[${#sizes[@]} - 1]}")
    if [ "$small" = "-" ] || [ "$large" = "-" ]; then echo "-"; else awk -v a="$large" -v b="$small" 'BEGIN { printf "%.2f", a / b }'; fi
  }
  echo
  echo "Growth, $runs run(s) each$([ "$runs" -gt 1 ] && echo ", medians"): ms per file of 16 KiB; logs in $logs"
  printf '%-18s %-12s %-12s %-12s %-16s %s\n' "benchmark" "1,000" "4,000" "8,000" "8,000 / 1,000" "target"
  printf '%-18s %-12s %-12s %-12s %-16s %s\n' "engine_vault" "$(median gv1000)" "$(median gv4000)" "$(median gv8000)" \
    "$(growth_ratio gv)" "<= 1.25"
  printf '%-18s %-12s %-12s %-12s %-16s %s\n' "quarantine_batch" "$(median gq1000)" "$(median gq4000)" "$(median gq8000)" \
    "$(growth_ratio gq)" "<= 1.25"
  printf '%-18s %-12s %-12s %-12s\n' "  vault / cp" "$(median gv1000.cp)" "$(median gv4000.cp)" "$(median gv8000.cp)"
  printf '%-18s %-12s %-12s %-12s\n' "  batch / cp" "$(median gq1000.cp)" "$(median gq4000.cp)" "$(median gq8000.cp)"
  exit 0
fi

for run in $(seq 1 "$runs"); do
  log="$logs/scan_modes.$run.log"
  run_one "scan_modes" "$log" "$build/bench/scan_modes/bench_scan_modes"
  record sm.ours "$(after "$log" "velk extensive sweep:")"
  record sm.tool "$(yara_seconds "$log")"
  record sm.ratio "$(after "$log" "ratio velk/yara (time):")"
  record sm.rss "$(after "$log" "peak RSS:")"
  record sm.cpu "$(after "$log" ", ratio")"
  record sm.hits "$(hit_pair "$log" "velk extensive sweep:")"

  for threads in 8 1; do
    log="$logs/yara_scan-$threads.$run.log"
    if [ "$threads" = 8 ]; then
      run_one "yara_scan" "$log" "$build/bench/yara_scan/bench_yara_scan"
    else
      run_one "yara_scan, one thread" "$log" "$build/bench/yara_scan/bench_yara_scan" 2000 64 1
    fi
    record "ys$threads.ours" "$(after "$log" "velk scan_content :")"
    record "ys$threads.tool" "$(yara_seconds "$log")"
    record "ys$threads.ratio" "$(after "$log" "ratio velk/yara (time):")"
    record "ys$threads.rss" "$(after "$log" "peak RSS:")"
    record "ys$threads.cpu" "$(after "$log" ", ratio")"
    record "ys$threads.hits" "$(hit_pair "$log" "velk scan_content :")"
  done

  log="$logs/engine_scan.$run.log"
  run_one "engine_scan" "$log" "$build/bench/engine_scan/bench_engine_scan"
  record es.first "$(grep -F "first scan :" "$log" | awk '{print $(NF-3)}')"
  record es.cached "$(grep -F "cached scan:" "$log" | awk '{print $(NF-1)}')"
  record es.sha "$(grep -F "sha256sum  :" "$log" | awk '{print $(NF-1)}')"
  record es.ratio "$(after "$log" "first/sha256sum speed")"
  record es.cratio "$(after "$log" "cached/first speed")"
  record es.rss "$(after "$log" "peak RSS after corpus:")"
  record es.prev "$(grep -F "first scan :" "$log" | sed -n 's/.*(\([0-9]*\) preventions).*/\1/p')"
  record es.huge "$(after "$log" "256 MiB file: scan")"
  record es.hugesha "$(after "$log" "), sha256sum")"
  record es.hugerss "$(after "$log" "; peak RSS")"
  huge_s=$(after "$log" "256 MiB file: scan")
  huge_sha=$(after "$log" "), sha256sum")
  [ -n "$huge_s" ] && [ -n "$huge_sha" ] && record es.hugeratio "$(awk -v a="$huge_s" -v b="$huge_sha" 'BEGIN { printf "%.2f", b / a }')"

  log="$logs/engine_vault.$run.log"
  run_one "engine_vault" "$log" "$build/bench/engine_vault/bench_engine_vault"
  record ev.ours "$(after "$log" " MB in ")"
  record ev.tool "$(after "$log" "cp -r + sync + rm -r:")"
  record ev.ratio "$(after "$log" "ratio vault/cp:")"
  record ev.cpu "$(grep -F "processor: vault" "$log" | head -n1 | sed -n 's/.*, ratio \([0-9.]*\).*/\1/p')"
  record ev.rss "$(after "$log" "peak RSS:")"
  record ev.failed "$(grep -F "vault stall:" "$log" | sed -n 's/.*, \([0-9]*\) failed.*/\1/p')"

  log="$logs/realtime.$run.log"
  run_one "realtime" "$log" "$build/bench/realtime/bench_realtime"
  record rt.median "$(after "$log" "delay close->check: median")"
  record rt.p99 "$(after "$log" " ms, p99")"
  record rt.ratio "$(after "$log" " ms, ratio")"
  record rt.idle "$(after "$log" "idle processor:")"
  record rt.rss "$(after "$log" "peak RSS:")"

  log="$logs/fp_harness.$run.log"
  run_one "fp_harness" "$log" "$build/bench/fp_harness/bench_fp_harness"
  record fh.ours "$(after "$log" "velk fp harness walk:")"
  record fh.tool "$(yara_seconds "$log")"
  record fh.ratio "$(after "$log" "ratio harness/yara -p 1 (time):")"
  record fh.cpu "$(after "$log" ", ratio")"
  record fh.rss "$(after "$log" "peak RSS:")"
  record fh.equal "$(sed -n 's/^hit sets equal: \([a-z]*\).*/\1/p' "$log" | head -n1)"

  log="$logs/full_scan.$run.log"
  run_one "full_scan" "$log" "$build/bench/full_scan/bench_full_scan"
  record fs.ours "$(after "$log" "velk full scan walk :")"
  record fs.yara "$(after "$log" "yara -r -p 1        :")"
  record fs.sha "$(after "$log" "sha256sum           :")"
  record fs.ratio "$(after "$log" "(time):")"
  record fs.rss "$(after "$log" "peak RSS:")"

  log="$logs/quarantine_batch.$run.log"
  run_one "quarantine_batch" "$log" "$build/bench/quarantine_batch/bench_quarantine_batch"
  record qb.ours "$(after "$log" "batch move of the files:")"
  record qb.tool "$(after "$log" "cp -r + sync:")"
  record qb.ratio "$(after "$log" "ratio files / cp:")"
  record qb.folder "$(after "$log" "folder / cp:")"

  log="$logs/quarantine_restore.$run.log"
  run_one "quarantine_restore" "$log" "$build/bench/quarantine_restore/bench_quarantine_restore"
  record qr.ours "$(after "$log" "confirmed restore (rescan, open, move, verify):")"
  record qr.first "$(after "$log" "first request (rescan, asks to confirm):")"
  record qr.tool "$(after "$log" "cp -r + sha256sum:")"
  record qr.ratio "$(after "$log" "ratio restore / (cp + sha256sum):")"
  record qr.both "$(after "$log" "; with the first request:")"
  record qr.rss "$(after "$log" "KiB before the restore, ")"

  log="$logs/vault_move.$run.log"
  run_one "vault_move" "$log" "$build/bench/vault_move/bench_vault_move"
  record vm.small "$(after "$log" "vault move in:")"
  record vm.sratio "$(after "$log" "ratio move in / cp:")"
  record vm.big "$(grep -F "vault move in:" "$log" | sed -n 2p | awk '{print $4}')"
  record vm.bigcp "$(grep -F "cp + sync:" "$log" | grep -v -- "-r" | head -n1 | awk '{print $4}')"
  record vm.bratio "$(grep -F "ratio move in / cp:" "$log" | sed -n 2p | awk '{print $6}')"
  record vm.rss "$(after "$log" "peak resident memory:")"

  log="$logs/archive_scan.$run.log"
  run_one "archive_scan" "$log" "$build/bench/archive_scan/bench_archive_scan"
  record az.ours "$(after "$log" "velk zip            :")"
  record az.tool "$(after "$log" "unzip -q + yara -r  :")"
  record az.ratio "$(after "$log" "ratio velk/(unzip+yara) (time):")"
  record az.cpu "$(grep -F "processor time zip:" "$log" | sed -n 's/.*, ratio \([0-9.]*\).*/\1/p')"
  record at.ours "$(after "$log" "velk tar.gz         :")"
  record at.tool "$(after "$log" "tar -xzf + yara -r  :")"
  record at.ratio "$(after "$log" "ratio velk/(tar+yara) (time):")"
  record at.cpu "$(grep -F "processor time tar.gz:" "$log" | sed -n 's/.*, ratio \([0-9.]*\).*/\1/p')"

  log="$logs/mosk_protect.$run.log"
  run_one "mosk_protect" "$log" "$build/bench/mosk_protect/bench_mosk_protect"
  record mp.ours "$(after "$log" "protect_write     :")"
  record mp.tool "$(after "$log" "cp -r + sha256sum :")"
  record mp.ratio "$(after "$log" "ratio protect_write / tools:")"
  record mp.copies "$(grep -F "protect_write     :" "$log" | sed -n 's/.*, \([0-9]*\) copies.*/\1/p')"

  log="$logs/threat_deep.$run.log"
  run_one "threat_deep" "$log" "$build/bench/threat_deep/bench_threat_deep"
  record td.ours "$(after "$log" "deep check, no pauses :")"
  record td.paced "$(after "$log" "deep check, pauses    :")"
  record td.tool "$(after "$log" "yara -r + sha256sum   :")"
  record td.ratio "$(after "$log" "ratio check/tools without pauses:")"
  record td.pratio "$(after "$log" "ratio check/tools with pauses:")"
  record td.hits "$(grep -F "deep check, no pauses :" "$log" | sed -n 's/.* hits \([0-9]*\).*/\1/p')"

  log="$logs/findings_projection.$run.log"
  run_one "findings_projection" "$log" "$build/bench/findings_projection/bench_findings_projection"
  record fp.sng "$(after "$log" "project_sng + JSON   :")"
  record fp.report "$(after "$log" "advisory report + JSON:")"
  record fp.jq "$(after "$log" "jq -s group_by        :")"
  record fp.ratio "$(after "$log" "report/jq:")"
  record fp.rss "$(after "$log" "peak RSS:")"

  log="$logs/cleanup_scan.$run.log"
  run_one "cleanup_scan" "$log" "$build/bench/cleanup_scan/bench_cleanup_scan"
  record cs.ours "$(after "$log" "cleanup_catalogue_windows:")"
  record cs.du "$(after "$log" "du -s (same folders):")"
  record cs.ratio "$(after "$log" "ratio catalogue/du:")"
  record cs.find "$(after "$log" "catalogue/find:")"
  record cs.rss "$(after "$log" "peak RSS:")"
  log="$logs/declutter_scan.$run.log"
  run_one "declutter_scan" "$log" "$build/bench/declutter_scan/bench_declutter_scan"
  record ds.tree "$(after "$log" "build_folder_tree (home):")"
  record ds.ours "$(after "$log" "declutter_worker (home):")"
  record ds.du "$(after "$log" "du -s (home):")"
  record ds.fdupes "$(after "$log" "fdupes -r (three folders):")"
  record ds.ratio "$(after "$log" "ratio tree/du:")"
  record ds.fratio "$(after "$log" "worker/fdupes:")"
  record ds.rss "$(after "$log" "peak RSS:")"
  log="$logs/file_preserve.$run.log"
  run_one "file_preserve" "$log" "$build/bench/file_preserve/bench_file_preserve"
  record pf.ours "$(after "$log" "engine walk+copy+verify+record:")"
  record pf.tool "$(after "$log" "cp -r + sha256sum x2 + sync  :")"
  record pf.ratio "$(after "$log" "ratio engine/tools:")"
  record pf.rss "$(after "$log" "KiB before the 40 MiB files, ")"
  record pf.rsssmall "$(after "$log" "peak RSS:")"

  log="$logs/capped_dir_size.$run.log"
  run_one "capped_dir_size" "$log" "$build/bench/capped_dir_size/bench_capped_dir_size"
  record cd.ours "$(after "$log" "warm capped_dir_size:")"
  record cd.du "$(after "$log" "warm du -sb:")"
  record cd.ratio "$(after "$log" "warm ratio capped/du:")"
  record cd.cold "$(after "$log" "cold ratio capped/du:")"
  record cd.rss "$(after "$log" "peak RSS:")"
done

row() { printf '%-26s %-14s %-28s %-13s %-10s %-9s %-10s %s\n' "$@"; }
echo
echo "Benchmarks, $runs run(s) each$([ "$runs" -gt 1 ] && echo ", medians"); logs in $logs"
row "benchmark" "ours" "standard tool" "ratio" "cpu ratio" "target" "peak RSS" "check"
row "scan_modes (8 threads)" "$(median sm.ours) s" "yara -r -p 8: $(median sm.tool) s" "$(median sm.ratio) time" "$(median sm.cpu)" "<= 0.60" "$(mib sm.rss)" "hits $(values sm.hits)"
row "yara_scan (8 threads)" "$(median ys8.ours) s" "yara -r -p 8: $(median ys8.tool) s" "$(median ys8.ratio) time" "$(median ys8.cpu)" "<= 0.50" "$(mib ys8.rss)" "hits $(values ys8.hits)"
row "yara_scan (1 thread)" "$(median ys1.ours) s" "yara -r -p 1: $(median ys1.tool) s" "$(median ys1.ratio) time" "$(median ys1.cpu)" "<= 0.50" "$(mib ys1.rss)" "hits $(values ys1.hits)"
row "engine_scan first scan" "$(median es.first) MB/s" "sha256sum: $(median es.sha) MB/s" "$(median es.ratio) speed" "-" ">= 1.50" "$(mib es.rss)" "preventions $(values es.prev)"
row "engine_scan cached scan" "$(median es.cached) MB/s" "first scan: $(median es.first) MB/s" "$(median es.cratio) speed" "-" "> 100" "-" "-"
row "engine_scan 256 MiB file" "$(median es.huge) s" "sha256sum: $(median es.hugesha) s" "$(median es.hugeratio) speed" "-" "flat RSS" "$(mib es.hugerss)" "after corpus $(mib es.rss)"
row "engine_vault" "$(median ev.ours) s" "cp + sync + rm: $(median ev.tool) s" "$(median ev.ratio) time" "$(median ev.cpu)" "<= 2.00" "$(mib ev.rss)" "failed $(values ev.failed)"
row "realtime (2,000 writes)" "p99 $(median rt.p99) ms" "yara -r -p 1" "-" "$(median rt.ratio)" "<= 1.50" "$(mib rt.rss)" "median $(median rt.median) ms, idle $(median rt.idle) %"
row "full_scan (20,000 files)" "$(median fs.ours) s" "yara $(median fs.yara) s + sha256sum $(median fs.sha) s" "$(median fs.ratio) time" "-" "<= 1.50" "$(mib fs.rss)" "-"
row "quarantine_batch (1,000)" "$(median qb.ours) s" "cp -r + sync: $(median qb.tool) s" "$(median qb.ratio) time" "-" "<= 5.00" "-" "folder $(median qb.folder)"
row "quarantine_restore (1,000)" "$(median qr.ours) s" "cp -r + sha256sum: $(median qr.tool) s" "$(median qr.ratio) time" "-" "<= 3.00" "$(mib qr.rss)" "with first request $(median qr.both)"
row "vault_move (1 GiB file)" "$(median vm.big) s" "cp + sync: $(median vm.bigcp) s" "$(median vm.bratio) time" "-" "<= 3.00" "$(median vm.rss) MiB" "1,000 files $(median vm.sratio)"
row "archive_scan zip" "$(median az.ours) s" "unzip + yara -r: $(median az.tool) s" "$(median az.ratio) time" "$(median az.cpu)" "<= 0.50" "-" "-"
row "archive_scan tar.gz" "$(median at.ours) s" "tar -xzf + yara -r: $(median at.tool) s" "$(median at.ratio) time" "$(median at.cpu)" "<= 0.60" "-" "-"
row "mosk_protect (2,000)" "$(median mp.ours) s" "cp -r + sha256sum: $(median mp.tool) s" "$(median mp.ratio) time" "-" "<= 1.00" "-" "copies $(values mp.copies)"
row "threat_deep (600)" "$(median td.ours) s" "yara -r + sha256sum: $(median td.tool) s" "$(median td.ratio) time" "-" "<= 1.50" "-" "hits $(values td.hits), pauses $(median td.pratio)"
row "cleanup_scan (1,000,000)" "$(median cs.ours) s" "du -s: $(median cs.du) s" "$(median cs.ratio) time" "-" "<= 2.00" "$(mib cs.rss)" "vs find $(median cs.find)"
row "findings_projection (100,000)" "$(median fp.report) s" "jq -s group_by: $(median fp.jq) s" "$(median fp.ratio) time" "-" "<= 1.00" "$(mib fp.rss)" "projection $(median fp.sng) s"
row "capped_dir_size (200,000)" "$(median cd.ours) s" "du -sb: $(median cd.du) s" "$(median cd.ratio) time" "-" "<= 2.00" "$(mib cd.rss)" "cold $(median cd.cold)"
row "declutter_scan (200,000)" "$(median ds.ours) s" "du -s: $(median ds.du) s, fdupes -r: $(median ds.fdupes) s" "$(median ds.ratio) tree/du" "-" "<= 2.00" "$(mib ds.rss)" "worker/fdupes $(median ds.fratio) (<= 1)"
row "file_preserve (1,402)" "$(median pf.ours) s" "cp -r + sha256sum x2 + sync: $(median pf.tool) s" "$(median pf.ratio) time" "-" "<= 1.50" "$(mib pf.rss)" "before 40 MiB files $(mib pf.rsssmall)"
row "fp_harness (/usr/bin, /usr/lib)" "$(median fh.ours) s" "yara -r -p 1: $(median fh.tool) s" "$(median fh.ratio) time" "$(median fh.cpu)" "<= 1.50" "$(mib fh.rss)" "same hits $(values fh.equal)"
