#!/usr/bin/env bash
# Builds the fuzz targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs them side by side for a bounded time,
# each on a working corpus grown from its checked-in seeds. A crash, a
# sanitizer report, a broken invariant, a leak or a hang fails the run; the
# script then prints the finding, the input that reproduces it and the
# commands that replay it.
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#   SECONDS_PER_TARGET  default 60; the targets run at the same time
#   TARGET              request, reference_data, record_reader (default all)
# The build goes to build-fuzz, or to $ORVANE_FUZZ_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
if [ $# -gt 0 ]; then shift; fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(request reference_data record_reader)
fi
dir=${ORVANE_FUZZ_BUILD_DIR:-build-fuzz}

# Inputs larger than the record reader's 4096-byte chunk reach its refills.
declare -A max_len=([request]=16384 [reference_data]=16384 [record_reader]=20000)
declare -A dictionary=([request]=fuzz/request.dict
                       [reference_data]=fuzz/reference_data.dict)

cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_FUZZ=ON \
  -DORVANE_BUILD_BENCH=OFF -DORVANE_SANITIZE=address,undefined >/dev/null
build_targets=()
for target in "${targets[@]}"; do
  if [ -z "${max_len[$target]:-}" ]; then
    echo "fuzz: no target named $target" >&2
    exit 2
  fi
  build_targets+=("orvane_${target}_fuzzer")
done
mkdir -p "$dir"
if ! cmake --build "$dir" -j "$(nproc)" --target "${build_targets[@]}" \
    >"$dir/fuzz-build.log" 2>&1; then
  tail -n 40 "$dir/fuzz-build.log" >&2
  exit 1
fi

export UBSAN_OPTIONS=print_stacktrace=1
export ASAN_OPTIONS=print_legend=0
declare -A pids
for target in "${targets[@]}"; do
  work="$dir/fuzz-work/$target"
  mkdir -p "$work/corpus" "$work/artifacts"
  rm -f "$work/artifacts/"*
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048
           -max_len="${max_len[$target]}" -print_final_stats=1
           -artifact_prefix="$work/artifacts/")
  if [ -n "${dictionary[$target]:-}" ]; then
    options+=(-dict="${dictionary[$target]}")
  fi
  # New inputs go to the first folder; the checked-in seeds are only read.
  "$dir/fuzz/orvane_${target}_fuzzer" "${options[@]}" \
    "$work/corpus" "fuzz/corpus/$target" >"$work/log" 2>&1 &
  pids[$target]=$!
done

failed=0
for target in "${targets[@]}"; do
  work="$dir/fuzz-work/$target"
  status=0
  wait "${pids[$target]}" || status=$?
  stat() { sed -n "s/^stat::$1: *//p" "$work/log" | tail -n 1; }
  last=$(grep -E '^#[0-9]+' "$work/log" | tail -n 1 || true)
  coverage=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corpus=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  seed=$(sed -n 's/.*Seed: \([0-9]*\).*/\1/p' "$work/log" | head -n 1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $target: clean; $(stat number_of_executed_units) runs in" \
      "${seconds} s ($(stat average_exec_per_sec)/s), coverage $coverage" \
      "edges, $features features, corpus $corpus inputs" \
      "($(stat new_units_added) new), peak RSS $(stat peak_rss_mb) MB," \
      "seed $seed"
    continue
  fi
  failed=1
  echo "fuzz: $target: FAILED (exit status $status, seed $seed); from $work/log:" >&2
  # From the first report on: the broken check or the sanitizer's finding
  # with its stack.
  first=$(grep -n -m 1 -E 'check failed|ERROR:|runtime error|deadly signal' \
    "$work/log" | cut -d: -f1 || true)
  tail -n "+${first:-1}" "$work/log" | head -n 50 >&2
  for artifact in "$work/artifacts/"*; do
    [ -e "$artifact" ] || continue
    echo "fuzz: $target: reproducer $artifact ($(wc -c <"$artifact") bytes):" >&2
    od -A d -c "$artifact" | head -n 40 >&2
    echo "fuzz: as base64 (decode with base64 -d > FILE):" >&2
    base64 -w 0 "$artifact" >&2
    echo >&2
    echo "fuzz: replay it with: $dir/fuzz/orvane_${target}_fuzzer $artifact" >&2
    echo "fuzz:   or, in any build: <build>/fuzz/orvane_${target}_fuzzer_replay $artifact" >&2
  done
done
exit $failed
