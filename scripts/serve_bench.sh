#!/usr/bin/env bash
# Measures `orvane serve` with wrk on generated national-scale spells, and
# `orvane group` on the same spells and threads, in one run so that the
# figures share the machine's load (printed before and after):
#   1. orvane group --threads 1 and --threads N: CS_Process in process,
#      through the same fetch;
#   2. POST /v1/group, one spell a request, on C connections: requests per
#      second and latency percentiles;
#   3. POST /v1/group as application/x-ndjson, B spells a request, on C
#      connections, and the whole file as one stream (curl): spells per
#      second against group's.
#
# Usage: scripts/serve_bench.sh [BUILD_DIR]
#   BUILD_DIR  a Release build tree (default: build; configured and built
#              as needed)
# Environment:
#   THREADS      --threads of both serve and group (default: the core
#                count, at most 8)
#   CONNECTIONS  wrk connections (default 64)
#   DURATION     seconds of each wrk run (default 10)
#   COUNT        generated spells (default 100000)
#   BATCH        spells in each NDJSON request (default 1000)
#   SHAPE        rare (default) or general, as orvane_bench_generate takes
#   WORK_DIR     where the data goes (default BUILD_DIR/serve-bench)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
cores=$(nproc)
threads=${THREADS:-$((cores < 8 ? cores : 8))}
connections=${CONNECTIONS:-64}
duration=${DURATION:-10}
count=${COUNT:-100000}
batch=${BATCH:-1000}
shape=${SHAPE:-rare}
work=${WORK_DIR:-$build/serve-bench}

for tool in wrk curl; do
  if ! command -v "$tool" >/dev/null; then
    echo "serve_bench.sh: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 2
  fi
done

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 4 --target orvane orvane_bench_generate >/dev/null
mkdir -p "$work"
spells="$work/spells-$shape-$count.jsonl"
reference="$work/reference-$shape"
if [[ ! -s $spells ]]; then
  "$build/bench/orvane_bench_generate" --reference "$reference" --shape "$shape" \
    --spells "$spells" --count "$count"
fi

load() { echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $cores cores ($1)"; }
seconds() { date +%s.%N; }
rate() { python3 -c "print('%.0f' % ($1 / ($3 - $2)))"; }

load "before"
# Each run twice: the machine is shared, and the second run finds the
# files in the page cache as the service does.
for t in 1 "$threads" "$threads"; do
  start=$(seconds)
  "$build/orvane" group --reference "$reference" --threads "$t" --quiet \
    --input "$spells" --output /dev/null
  end=$(seconds)
  echo "orvane group --threads $t: $(rate "$count" "$start" "$end") spells/s"
done

log="$work/serve.log"
"$build/orvane" serve --reference "$reference" --listen 127.0.0.1:0 \
  --threads "$threads" --max-connections 1024 --max-queued 1024 2>"$log" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 1 600); do
  grep -q "serving sha256" "$log" && break
  sleep 0.1
done
port=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$log" | head -1 | cut -d: -f2)
url="http://127.0.0.1:$port"

cat >"$work/single.lua" <<'LUA'
local lines = {}
for line in io.lines(os.getenv("SPELLS")) do
  lines[#lines + 1] = line
  if #lines >= 20000 then break end
end
local at = 0
request = function()
  at = at % #lines + 1
  return wrk.format("POST", "/v1/group",
                    {["Content-Type"] = "application/json"}, lines[at])
end
LUA
cat >"$work/ndjson.lua" <<'LUA'
local bodies, lines = {}, {}
local size = tonumber(os.getenv("BATCH"))
for line in io.lines(os.getenv("SPELLS")) do
  lines[#lines + 1] = line
  if #lines == size then
    bodies[#bodies + 1] = table.concat(lines, "\n") .. "\n"
    lines = {}
    if #bodies >= 40 then break end
  end
end
local at = 0
request = function()
  at = at % #bodies + 1
  return wrk.format("POST", "/v1/group",
                    {["Content-Type"] = "application/x-ndjson"}, bodies[at])
end
LUA

wrk_threads=$((threads < 4 ? threads : 4))
echo "== single requests: wrk -t$wrk_threads -c$connections -d${duration}s"
SPELLS=$spells wrk -t"$wrk_threads" -c"$connections" -d"${duration}s" --latency \
  -s "$work/single.lua" "$url" | tee "$work/single.txt"
echo "== NDJSON, $batch spells a request: wrk -t$wrk_threads -c$connections -d${duration}s"
SPELLS=$spells BATCH=$batch wrk -t"$wrk_threads" -c"$connections" -d"${duration}s" \
  --latency --timeout 60s -s "$work/ndjson.lua" "$url" | tee "$work/ndjson.txt"
requests=$(awk '/^Requests\/sec/ {print $2}' "$work/ndjson.txt")
echo "NDJSON on $connections connections: $(python3 -c "print('%.0f' % ($requests * $batch))") spells/s"
for _ in 1 2; do
  start=$(seconds)
  curl -sS --fail -H 'Content-Type: application/x-ndjson' --data-binary "@$spells" \
    "$url/v1/group" -o /dev/null
  end=$(seconds)
  echo "NDJSON, the whole file as one stream (curl): $(rate "$count" "$start" "$end") spells/s"
done
# curl reads the answers 16 KiB at a time: a client that sends from one
# thread and reads megabytes at a time from another shows the service's own
# rate.
cat >"$work/stream.py" <<'PY'
import socket, sys, threading, time
port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
data = open(path, "rb").read()
for _ in range(2):
    s = socket.create_connection(("127.0.0.1", port))
    head = b"POST /v1/group HTTP/1.1\r\nContent-Type: application/x-ndjson\r\nContent-Length: %d\r\n\r\n"
    start = time.time()
    sender = threading.Thread(target=s.sendall, args=(head % len(data) + data,))
    sender.start()
    while not s.recv(4 << 20).endswith(b"\r\n0\r\n\r\n"):
        pass
    sender.join()
    print("NDJSON, the whole file as one stream (socket): %.0f spells/s" % (count / (time.time() - start)))
    s.close()
PY
python3 "$work/stream.py" "$port" "$spells" "$count"
load "after"
answered=$(grep -cE '^orvane serve: (GET|POST) ' "$log" || true)
refused=$(grep -E '^orvane serve: (GET|POST) ' "$log" | grep -cv ' 200 ' || true)
echo "requests answered: $answered, of which not 200: $refused"
