#!/usr/bin/env bash
# Sets the machine up, builds everything, and groups the bundled example
# spells against the bundled sample reference data with the command-line host.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >&2
cmake --build build -j "$(nproc)" --target orvane ProcessorOrvane_1819_x64 orvane_sampledata >&2
# errors.jsonl holds deliberately malformed lines, which orvane reports
# (exit status 1) and answers with {}; only a worse status is a failure.
worst=0
for input in examples/*.jsonl; do
  case "$input" in *.expected.jsonl) continue ;; esac
  echo "== $input" >&2
  status=0
  ./build/orvane group --reference build/sampledata/ --input "$input" || status=$?
  if [ "$status" -gt "$worst" ]; then worst=$status; fi
done
if [ "$worst" -gt 1 ]; then exit "$worst"; fi
