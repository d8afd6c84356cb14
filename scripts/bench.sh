#!/usr/bin/env bash
# Builds the benchmark programs in a Release tree, runs them on the
# generated benchmark data sets (the rare and the general shape, and the
# general tables at two and four times the rules), keeps their JSON output
# and prints the figures the performance targets are stated in, for every
# data set, with the plot of scaling and table growth.
#
# Usage: scripts/bench.sh [BUILD_DIR] [-- extra Google Benchmark flags]
#   BUILD_DIR  default build-bench; results go to BUILD_DIR/bench-results
# Environment:
#   JOBS       parallel build jobs (default: the core count)
# Examples: scripts/bench.sh build-bench -- --benchmark_repetitions=5
#           scripts/bench.sh build-bench -- --benchmark_filter=general
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-bench
if [[ $# -gt 0 && $1 != "--" ]]; then
  build=$1
  shift
fi
[[ $# -gt 0 && $1 == "--" ]] && shift
results="$build/bench-results"
jobs=${JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "bench.sh: JOBS must be a positive number, not '$jobs'" >&2
  exit 2
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" --target orvane_process_bench \
  orvane_prepare_bench orvane_scaling_bench >/dev/null
mkdir -p "$results"

for program in process prepare scaling; do
  echo "== orvane_${program}_bench" >&2
  "$build/bench/orvane_${program}_bench" --benchmark_out="$results/$program.json" \
    --benchmark_out_format=json "$@" >&2
done
python3 bench/report.py "$results" "$results/scaling.svg"
