#!/usr/bin/env bash
# Runs the command-line host `orvane group` on generated national-scale
# spells with --threads 1 and --threads N, for 100,000 and 1,000,000 spells
# by default, and reports spells per second and peak resident memory (from
# /usr/bin/time -v). Peak memory must not grow with the input: the sizes are
# compared. It also sets the host's single-thread cost per spell against the
# library's own (orvane_process_bench, same data set, same spells), to show
# the host's overhead, sets each N-thread run against the library's own
# N-thread time on the same spells (orvane_bench_library_rate: every line in
# memory, CS_Process on N threads, the best of three rounds; target at most
# 1.3 x its time), and projects each N-thread run to a national year of 17.2
# million spells (target: under 10 s). Each size runs as JSON lines and as a
# CSV extract of the same spells (one row an episode, bench/spells_to_csv.py,
# answered as CSV).
#
# Usage: scripts/host_scale.sh [BUILD_DIR]
#   BUILD_DIR  a Release build tree (default: build-bench; configured and
#              built as needed)
# Environment:
#   SHAPE          the data set: rare (default) or general
#   TABLE_SCALE    multiply the general tables' rules and trigger keys
#                  (default 1; the library's own figure exists for 1, 2, 4)
#   THREADS        the N of --threads N (default: the core count, at most 8)
#   SIZES          spell counts to run (default: "100000 1000000"; the
#                  national year is SIZES=17200000, about 15 GB of spells
#                  and 5 GB of answers)
#   ONE_THREAD_MAX the largest size also run on one thread (default 1000000)
#   FORMATS        the inputs to run: "jsonl csv" (default), "jsonl" or "csv"
#   JOBS           parallel build jobs (default: the core count)
#   WORK_DIR       where the data and the answers go (default:
#                  BUILD_DIR/host-scale, and BUILD_DIR/host-scale-SHAPE-xSCALE
#                  for other data sets)
# Example: SHAPE=general SIZES="100000 17200000" scripts/host_scale.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
cores=$(nproc)
threads=${THREADS:-$((cores < 8 ? cores : 8))}
sizes=${SIZES:-"100000 1000000"}
shape=${SHAPE:-rare}
scale=${TABLE_SCALE:-1}
one_thread_max=${ONE_THREAD_MAX:-1000000}
formats=${FORMATS:-"jsonl csv"}
jobs=${JOBS:-$cores}
national_year=17200000

if [[ ! -x /usr/bin/time ]]; then
  echo "host_scale.sh: /usr/bin/time is needed (Debian package: time)" >&2
  exit 1
fi
if ! [[ $threads =~ ^[1-9][0-9]*$ ]]; then
  echo "host_scale.sh: THREADS must be a positive number, not '$threads'" >&2
  exit 2
fi
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "host_scale.sh: JOBS must be a positive number, not '$jobs'" >&2
  exit 2
fi
if ! [[ $one_thread_max =~ ^[0-9]+$ ]]; then
  echo "host_scale.sh: ONE_THREAD_MAX must be a number, not '$one_thread_max'" >&2
  exit 2
fi
if [[ $shape != rare && $shape != general ]]; then
  echo "host_scale.sh: SHAPE must be rare or general, not '$shape'" >&2
  exit 2
fi
# The generator accepts scales 1 to 16.
if ! [[ $scale =~ ^([1-9]|1[0-6])$ ]]; then
  echo "host_scale.sh: TABLE_SCALE must be a number from 1 to 16, not '$scale'" >&2
  exit 2
fi
for format in $formats; do
  if [[ $format != jsonl && $format != csv ]]; then
    echo "host_scale.sh: FORMATS must hold jsonl or csv, not '$format'" >&2
    exit 2
  fi
done
for size in $sizes; do
  if ! [[ $size =~ ^[1-9][0-9]*$ ]]; then
    echo "host_scale.sh: SIZES must hold positive numbers, not '$size'" >&2
    exit 2
  fi
done
if [[ $shape == rare && $scale == 1 ]]; then
  work=${WORK_DIR:-$build/host-scale}
else
  work=${WORK_DIR:-$build/host-scale-$shape-x$scale}
fi
# The benchmark data set with the same tables and spells, if there is one.
case "$shape-$scale" in
  rare-1) bench_shape=rare ;;
  general-1) bench_shape=general ;;
  general-2 | general-4) bench_shape=general-x$scale ;;
  *) bench_shape= ;;
esac

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" --target orvane orvane_bench_generate \
  orvane_process_bench orvane_bench_library_rate >/dev/null

largest=$(tr ' ' '\n' <<<"$sizes" | sort -n | tail -1)
mkdir -p "$work"
spells="$work/spells-$largest.jsonl"
# Same seeds and mix as the benchmarks, so the first spells are the ones
# they time.
if [[ ! -s $spells || $(wc -l <"$spells") -ne $largest ]]; then
  # About 850 bytes a request and up to 450 an answer; the answers of each
  # run replace the last.
  needed=$((largest * 1300))
  available=$(df --output=avail -B1 "$work" | tail -1)
  if ((available < needed)); then
    echo "host_scale.sh: $largest spells need about $((needed >> 30)) GiB in $work;" \
      "$((available >> 30)) GiB are free" >&2
    exit 1
  fi
  echo "generating $largest $shape spells (table scale $scale) and the reference" \
    "data in $work ..." >&2
  "$build/bench/orvane_bench_generate" --reference "$work/reference/" \
    --shape "$shape" --table-scale "$scale" --spells "$spells" --count "$largest"
fi

# The library's own cost per spell, in the same session and on the same
# spells, for the overhead figure.
library_ns=
if [[ -n $bench_shape ]]; then
  benchmark="BM_ProcessLibrary/$bench_shape/nac:0"
  "$build/bench/orvane_process_bench" --benchmark_filter="^$benchmark\$" \
    --benchmark_min_time=2 --benchmark_format=json >"$work/library.json" 2>/dev/null
  library_ns=$(python3 -c '
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
print(next(r["real_time"] for r in runs if r["name"] == sys.argv[2]))
' "$work/library.json" "$benchmark")
fi


printf '%-10s %-6s %-8s %10s %12s %14s %10s\n' spells input threads seconds spells/s \
  us/spell peak_MB
results="$work/host-scale.tsv"
library_runs="$work/library-rate.tsv"
: >"$results"
: >"$library_runs"
for size in $sizes; do
  input="$work/spells-$size.jsonl"
  [[ $size == "$largest" ]] || head -n "$size" "$spells" >"$input"
  runs=("$threads")
  if ((size <= one_thread_max)) && [[ $threads != 1 ]]; then runs=(1 "$threads"); fi
  # The library alone on the same spells (as JSON lines), on N threads; it
  # holds them all in memory, so only up to ONE_THREAD_MAX.
  if ((size <= one_thread_max)); then
    "$build/bench/orvane_bench_library_rate" --reference "$work/reference/" \
      --spells "$input" --threads "$threads" --rounds 3 |
      awk -v size="$size" -v t="$threads" \
        '{ for (i = 1; i < NF; ++i) if ($i == "best_seconds") print size, t, $(i + 1) }' \
        >>"$library_runs"
  fi
  for format in $formats; do
    from=$input
    options=()
    if [[ $format == csv ]]; then
      from="$work/spells-$size.csv"
      if [[ ! -s $from || $from -ot $input ]]; then
        python3 bench/spells_to_csv.py "$input" >"$from"
      fi
      # The generator's columns include some the mode does not read.
      options=(--mode APC --accept-header-mismatch)
    fi
    for t in "${runs[@]}"; do
      log="$work/time-$size-$format-$t.txt"
      answers="$work/answers.$format"
      # Exit code 1 is a data problem: the generated spells without an
      # identifier share the empty CSV key, which comes back.
      status=0
      /usr/bin/time -v "$build/orvane" group --reference "$work/reference/" \
        "${options[@]}" --input "$from" --output "$answers" --threads "$t" \
        --quiet 2>"$log" || status=$?
      if ((status > 1)) || [[ $status == 1 && $format != csv ]]; then
        echo "host_scale.sh: orvane group failed; see $log" >&2
        exit 1
      fi
      read -r seconds peak < <(python3 -c '
import re, sys
text = open(sys.argv[1]).read()
wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", text).group(1)
parts = [float(p) for p in wall.split(":")]
seconds = sum(p * 60 ** i for i, p in enumerate(reversed(parts)))
peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
print(seconds, peak)
' "$log")
      # One answer line a spell, or a row an input row (and the header).
      lines=$(wc -l <"$answers")
      expected=$size
      [[ $format == csv ]] && expected=$(wc -l <"$from")
      if [[ $lines -ne $expected ]]; then
        echo "host_scale.sh: $lines answer lines for $expected input lines" >&2
        exit 1
      fi
      python3 -c '
import sys
size, fmt, t, seconds, peak = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
print(f"{size:<10} {fmt:<6} {t:<8} {seconds:10.2f} {size / seconds:12.0f} {seconds / size * 1e6:14.2f} {peak / 1024:10.1f}")
' "$size" "$format" "$t" "$seconds" "$peak" | tee -a "$results"
    done
    rm -f "$answers"
  done
  [[ $size == "$largest" ]] || rm -f "$input" "$work/spells-$size.csv"
done

python3 - "$results" "$library_ns" "$cores" "$shape" "$scale" "$threads" \
  "$national_year" "$library_runs" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'EOF'
import sys
rows = [line.split() for line in open(sys.argv[1])]
library_us = float(sys.argv[2]) / 1000 if sys.argv[2] else None
cores, shape, scale, threads, year = sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], int(sys.argv[7])
library_seconds = {(size, t): float(s) for size, t, s in
                   (line.split() for line in open(sys.argv[8]))}
print(f"\ndata set: {shape}, table scale {scale}; cores (nproc): {cores}; "
      f"load average at the end: {sys.argv[9]}")
if library_us is None:
    print("no benchmark has these tables, so no host overhead figure")
else:
    print(f"library alone (orvane_process_bench, 1 thread): {library_us:.2f} us/spell")
for (size, t), s in sorted(library_seconds.items()):
    print(f"library alone (orvane_bench_library_rate, {t} threads) on {int(size):,} "
          f"spells: {s:.2f} s")
for size, fmt, t, seconds, rate, us, peak in rows:
    if t == "1" and library_us is not None:
        print(f"host overhead at {size} spells, {fmt}, 1 thread: "
              f"{float(us) / library_us:.2f} x the library's cost per spell")
    if t == threads and (size, t) in library_seconds:
        ratio = float(seconds) / library_seconds[(size, t)]
        verdict = "met" if ratio <= 1.3 else "NOT met"
        print(f"host at {size} spells, {fmt}, {t} threads: {ratio:.2f} x the library's "
              f"own {t}-thread time (target at most 1.3: {verdict})")
for size, fmt, t, seconds, rate, us, peak in rows:
    if t == threads:
        projected = year / float(rate)
        verdict = "met" if projected < 10 else "NOT met"
        print(f"{year:,} spells ({fmt}) on {t} threads at the rate of {int(size):,}: "
              f"{projected:.1f} s (target under 10 s: {verdict})")
peaks = {}
for size, fmt, t, seconds, rate, us, peak in rows:
    peaks.setdefault((fmt, t), []).append((int(size), float(peak)))
for (fmt, t), values in sorted(peaks.items()):
    values.sort()
    if len(values) > 1:
        print(f"peak memory, {fmt}, {t} thread(s): {values[0][1]:.1f} MB at {values[0][0]} spells, "
              f"{values[-1][1]:.1f} MB at {values[-1][0]} spells "
              f"({values[-1][1] / values[0][1]:.2f} x)")
EOF
