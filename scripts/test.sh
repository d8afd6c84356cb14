#!/usr/bin/env bash
# Checks that every C and C++ source is formatted with the project's
# .clang-format, then builds and runs the whole test suite: a
# warnings-as-errors release build with the Python package's tests on it,
# the Debian packages built and checked (scripts/package.sh), then the same
# suite under AddressSanitizer and UndefinedBehaviorSanitizer, then the
# concurrency tests under ThreadSanitizer, a clang build (built, not run
# again), the fuzz targets for a bounded time, and valgrind's memcheck over
# the command-line host.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# The system interpreter, which Debian's pandas and dask serve: the Python
# tests run under it, and the compiled helper is built for it.
python=/usr/bin/python3

echo "== formatting (clang-format --dry-run --Werror on every tracked source)"
unformatted=()
while IFS= read -r -d '' file; do
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    unformatted+=("$file")
  fi
done < <(git ls-files -z '*.c' '*.cc' '*.h')
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "test: not formatted as .clang-format says: ${unformatted[*]}" >&2
  echo "test: fix with: clang-format -i ${unformatted[*]}" >&2
  exit 1
fi

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DORVANE_WERROR=ON -DPython3_EXECUTABLE="$python" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== release build"
run_suite build -DCMAKE_BUILD_TYPE=Release

echo "== python package, on the release module (the system interpreter)"
ORVANE_BUILD="$PWD/build" ORVANE_REQUIRE_HELPER=1 \
  "$python" -m pytest -q -p no:cacheprovider python/tests
echo "== python package without its compiled helper"
ORVANE_BUILD="$PWD/build" ORVANE_NO_HELPER=1 \
  "$python" -m pytest -q -p no:cacheprovider python/tests

echo "== clang build with its default options (warnings as errors; built, not run)"
cmake -S . -B build-clang -DORVANE_WERROR=ON -DPython3_EXECUTABLE="$python" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-clang -j "$jobs"

echo "== Debian packages (built from a copy of the sources, checked, installed and removed)"
./scripts/package.sh build-deb

echo "== address and undefined behaviour sanitizers"
run_suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=address,undefined \
  -DORVANE_BUILD_BENCH=OFF

echo "== thread sanitizer (concurrent processing)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=thread \
  -DORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target orvane_examples_tests
ctest --test-dir build-tsan --output-on-failure -R Concurrent

echo "== fuzzing (60 s per target, the three side by side)"
./scripts/fuzz.sh 60

echo "== valgrind memcheck (the host grouping the examples, the reload cycle)"
./scripts/memcheck.sh
