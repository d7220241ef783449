#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz preset for a fixed time on its
# committed seed corpus, one after another, and prints each target's
# executions and coverage. New inputs go to a scratch folder, so the
# committed corpus stays as it is; a crash, leak, hang or failed check ends
# the script with the input saved under build-fuzz/artifacts/.
#
# Usage: tools/fuzz.sh [seconds-per-target] [target...]
#   tools/fuzz.sh 30          the test command's short run
#   tools/fuzz.sh 600         the longer run, 10 minutes per target
# Set KESTRUNE_FUZZ_KEEP=DIR to keep the grown corpora in DIR/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(link_fuzz detect_fuzz frame_reader_fuzz control_fuzz session_fuzz)

# The largest input worth trying per target: a few lobby messages, one
# request pipeline, one file.
declare -A maxLen=([link_fuzz]=4096 [detect_fuzz]=4096 [frame_reader_fuzz]=8192
                   [control_fuzz]=4096 [session_fuzz]=16384)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

artifacts="$PWD/build-fuzz/artifacts"
mkdir -p "$artifacts"
scratch=${KESTRUNE_FUZZ_KEEP:-$(mktemp -d)}
printf '%-18s %10s %8s %8s %8s\n' target executions exec/s cov ft
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t"
  log="$scratch/$t.log"
  if ! "build-fuzz/fuzz/$t" -max_total_time="$seconds" -max_len="${maxLen[$t]}" -timeout=10 \
       -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$scratch/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "tools/fuzz.sh: $t failed; the input is under $artifacts/" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  printf '%-18s %10s %8s %8s %8s\n' "$t" "$runs" "$rate" "$cov" "$ft"
done
[[ -n ${KESTRUNE_FUZZ_KEEP:-} ]] || rm -rf "$scratch"
