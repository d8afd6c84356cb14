#!/usr/bin/env bash
# Runs valgrind's memcheck over the command-line host as it groups every
# example against the sample reference data, then over the reload cycle of
# the hardening tests. Fails on any memcheck error, on any definitely lost
# byte and on a crash; the host's exit status 1 (it reports the examples'
# malformed requests) is expected and only shown.
#
# Usage: scripts/memcheck.sh [BUILD_DIR]   (default build-memcheck)
# The build is a plain one: memcheck and the sanitizers do not mix.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-memcheck}
jobs=$(nproc)

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE= \
  -DORVANE_BUILD_BENCH=OFF -DORVANE_BUILD_FUZZ=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target orvane orvane_sampledata \
  orvane_hardening_tests >/dev/null

# A distinct status, so that a memcheck finding cannot pass for the host's.
readonly found=99
memcheck=(valgrind --tool=memcheck --quiet --error-exitcode=$found
  --leak-check=full --errors-for-leak-kinds=definite
  --show-leak-kinds=definite --track-origins=yes --num-callers=30)

failed=0
run() {
  local name=$1; shift
  local status=0
  "${memcheck[@]}" --log-file="$dir/memcheck-$name.log" "$@" \
    >"$dir/memcheck-$name.out" 2>&1 || status=$?
  if [ "$status" -eq "$found" ]; then
    echo "memcheck: $name: FAILED; $dir/memcheck-$name.log:" >&2
    cat "$dir/memcheck-$name.log" >&2
    failed=1
  elif [ "$status" -gt 1 ]; then
    echo "memcheck: $name: FAILED with exit status $status:" >&2
    tail -n 20 "$dir/memcheck-$name.out" >&2
    failed=1
  else
    echo "memcheck: $name: clean (exit status $status)"
  fi
}

for input in examples/*.jsonl; do
  case $input in *.expected.jsonl) continue ;; esac
  name=$(basename "$input" .jsonl)
  for threads in 1 4; do
    run "group-$name-threads$threads" "$dir/orvane" group --quiet \
      --reference "$dir/sampledata/" --input "$input" --output /dev/null \
      --threads "$threads"
  done
done
run schema "$dir/orvane" schema --compact --reference "$dir/sampledata/"
run reload "$dir/tests/orvane_hardening_tests" --gtest_filter='ReloadTest.*'

exit $failed
