#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build (make fuzz) for SECONDS each, one after the other, and prints
# one line per target: executions (and their mean rate), coverage (edges), features, corpus size, and findings.
#
# Usage: run.sh BUILD_DIR [SECONDS]
# The seed corpus test/fuzz/corpus/<target>/ is read, never written; new inputs go to BUILD_DIR/corpus/<target>/.
# The fuzzer runs in fork mode and keeps going past a crash, a timeout or running out of memory; each such
# input is written to BUILD_DIR/findings/<target>/ (crash-*, timeout-*, oom-*), where it stays until
# someone turns it into a corpus file and a fix. The full output is in BUILD_DIR/fuzz-logs/<target>.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [SECONDS]}" && pwd)
seconds=${2:-60}

shopt -s nullglob
targets=("$build"/test/fuzz/fuzz-*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "run.sh: no fuzz targets in $build/test/fuzz" >&2
  exit 1
fi

printf '%-16s %12s %10s %8s %8s %6s  %s\n' target executions exec/s cov ft corpus findings
total_findings=0
for exe in "${targets[@]}"; do
  name=${exe##*/fuzz-}
  work="$build/corpus/$name"
  findings="$build/findings/$name"
  log="$build/fuzz-logs/$name.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  before=$(find "$findings" -type f | wc -l)
  # -timeout: one input running longer than 10 s is a finding (a hang); -max_len covers a few frames of
  # the largest size and the longer configuration documents.
  "$exe" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" "$root/test/fuzz/corpus/$name" >"$log" 2>&1 || true
  after=$(find "$findings" -type f | wc -l)
  new=$((after - before))
  total_findings=$((total_findings + new))
  # Fork mode's progress lines: "#EXECS: cov: C ft: F corp: N exec/s E oom/timeout/crash: a/b/c time: ..."
  last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 || true)
  execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  corp=$(sed -nE 's/.* corp: ([0-9]+).*/\1/p' <<<"$last")
  took=$(sed -nE 's/.* time: ([0-9]+)s.*/\1/p' <<<"$last")
  rate=""
  [ -n "$execs" ] && [ -n "$took" ] && [ "$took" -gt 0 ] && rate=$((execs / took))
  kinds=$(sed -nE 's/.* oom\/timeout\/crash: ([0-9]+\/[0-9]+\/[0-9]+).*/\1/p' <<<"$last")
  detail="$new new"
  [ -n "$kinds" ] && detail="$detail (oom/timeout/crash $kinds)"
  [ "$new" -gt 0 ] && detail="$detail in $findings"
  printf '%-16s %12s %10s %8s %8s %6s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$detail"
done
echo "findings: $total_findings new; logs in $build/fuzz-logs/"
