#!/usr/bin/env bash
# Sets the speed of `orvane compare` against that of `orvane group` on the
# same generated general spells with the same threads (target: at least
# half), against three new folders: the same folder; the same tables with
# every output code renamed (a third of the spells change, each in every
# service line); and the tables at 2 x the rules and trigger keys, where
# `group` is timed with those tables and with the old.
#
# By the clock: ROUNDS rounds for each thread count, each round running
# every command once, one after the other; for each pair the best time of
# each command, and the median of the rounds' own ratios (which a machine
# whose speed moves between rounds disturbs less). The load average before
# and after each thread count is printed with it. By instructions, which do
# not move with the machine's load: callgrind on the first CALLGRIND_COUNT
# spells, one thread, the loop over the spells only (preparing the folders
# and their fingerprints are not counted).
#
# Usage: scripts/compare_speed.sh [BUILD_DIR]
#   BUILD_DIR  a Release build tree (default: build-bench; configured and
#              built as needed)
# Environment:
#   COUNT            spells timed by the clock (default 200000)
#   THREADS          thread counts (default "1 4 8")
#   ROUNDS           rounds for each thread count (default 5)
#   CALLGRIND_COUNT  spells counted by callgrind (default 20000; 0 skips it,
#                    as does a machine without valgrind)
#   JOBS             parallel build jobs (default 4)
#   WORK_DIR         where the data goes (default BUILD_DIR/compare-speed)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
count=${COUNT:-200000}
thread_counts=${THREADS:-"1 4 8"}
rounds=${ROUNDS:-5}
counted=${CALLGRIND_COUNT:-20000}
jobs=${JOBS:-4}
work=${WORK_DIR:-$build/compare-speed}

for setting in "COUNT=$count" "ROUNDS=$rounds" "JOBS=$jobs"; do
  if ! [[ ${setting#*=} =~ ^[1-9][0-9]*$ ]]; then
    echo "compare_speed.sh: ${setting%%=*} must be a positive number, not '${setting#*=}'" >&2
    exit 2
  fi
done
if ! [[ $counted =~ ^[0-9]+$ ]]; then
  echo "compare_speed.sh: CALLGRIND_COUNT must be a number, not '$counted'" >&2
  exit 2
fi
for t in $thread_counts; do
  if ! [[ $t =~ ^[1-9][0-9]*$ ]]; then
    echo "compare_speed.sh: THREADS must hold positive numbers, not '$t'" >&2
    exit 2
  fi
done

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" --target orvane ProcessorOrvane_1819_x64 \
  orvane_bench_generate >/dev/null
orvane=$build/orvane

mkdir -p "$work"
spells=$work/spells-$count.jsonl
if [[ ! -s $spells || ! -d $work/old || ! -d $work/x2 ]]; then
  echo "generating $count general spells and the reference data in $work ..." >&2
  # The same seeds for both scales: the same spells, and the same lists
  # and codes under more rules.
  "$build/bench/orvane_bench_generate" --reference "$work/old/" --shape general \
    --spells "$spells" --count "$count" >/dev/null
  "$build/bench/orvane_bench_generate" --reference "$work/x2/" --shape general \
    --table-scale 2 >/dev/null
fi
if [[ ! -d $work/renamed ]]; then
  "$orvane" refdata decrypt "$work/old" "$work/plain" >/dev/null
  # Every output code gets an "R" before it.
  sed -i 's/^\([^,]*\),/\1,R/' "$work/plain/ServiceLineToOutputCode.csv"
  "$orvane" refdata encrypt "$work/plain" "$work/renamed" >/dev/null
  rm -rf "$work/plain"
fi

python3 - "$orvane" "$work" "$spells" "$rounds" "$counted" $thread_counts <<'EOF'
import os, shutil, statistics, subprocess, sys, time

orvane, work, spells, rounds, counted = sys.argv[1:6]
rounds, counted = int(rounds), int(counted)
threads = [int(t) for t in sys.argv[6:]]
old, renamed, x2 = (os.path.join(work, name) for name in ("old", "renamed", "x2"))
commands = {
    "group": ["group", "--reference", old],
    "group x2": ["group", "--reference", x2],
    "compare same": ["compare", "--reference", old, "--reference", old],
    "compare renamed": ["compare", "--reference", old, "--reference", renamed],
    "compare x2": ["compare", "--reference", old, "--reference", x2],
}
pairs = [("group", "compare same"), ("group", "compare renamed"),
         ("group x2", "compare x2"), ("group", "compare x2")]


def run(command, source, t, prefix=()):
    process = subprocess.run(list(prefix) + [orvane] + commands[command] + [
        "--input", source, "--output", os.devnull, "--threads", str(t), "--quiet"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if process.returncode != 0:
        sys.exit("compare_speed.sh: %s failed: %s" % (command, process.stderr.decode()))


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


print("by the clock, %s spells (group's time / compare's: best of %d, "
      "median of the rounds' ratios)" % (sum(1 for _ in open(spells)), rounds))
for t in threads:
    before = load()
    times = []
    for _ in range(rounds):
        row = {}
        for command in commands:
            start = time.perf_counter()
            run(command, spells, t)
            row[command] = time.perf_counter() - start
        times.append(row)
    print("  %d thread(s), load %s to %s" % (t, before, load()))
    for g, c in pairs:
        best = min(r[g] for r in times) / min(r[c] for r in times)
        median = statistics.median(r[g] / r[c] for r in times)
        print("    %-16s / %-16s %.3f  %.3f" % (g, c, best, median))

if counted == 0 or shutil.which("valgrind") is None:
    sys.exit(0)
sample = os.path.join(work, "spells-%d.jsonl" % counted)
with open(spells) as source, open(sample, "w") as target:
    for i, line in enumerate(source):
        if i == counted:
            break
        target.write(line)
spell_count = sum(1 for _ in open(sample))
counts = {}
for command in commands:
    out = os.path.join(work, "callgrind.out")
    run(command, sample, 1, ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                             "--toggle-collect=*GroupInput*"])
    with open(out) as f:
        counts[command] = next(int(line.split()[1]) for line in f if line.startswith("totals:"))
    os.remove(out)
print("by instructions (callgrind), %d spells, 1 thread, per spell:" % spell_count)
for command, total in counts.items():
    print("    %-16s %7.1fk" % (command, total / spell_count / 1000))
for g, c in pairs:
    print("    %-16s / %-16s %.3f" % (g, c, counts[g] / counts[c]))
EOF
