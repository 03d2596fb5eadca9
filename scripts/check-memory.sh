#!/usr/bin/env bash
# Runs the dose-step example (4 x 300 ions in a 200 x 200 Å implantation window) and checks that
# the peak resident memory of the run stays under a bound (MB, default 80): the results must not
# keep per-ion data that grows with the window.
# Usage: scripts/check-memory.sh [binary] [bound-MB]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binary=$(realpath "${1:-$root/build/src/vantorel}")
bound=${2:-80}
mkdir -p "$root/cache/tables" "$root/cache/density" "$root/run/memory"
cp -n "$root"/data/density/N*.den "$root/cache/density/"
cd "$root/run/memory"
cp "$root/examples/P20keV_Si100_dose_steps.in" memory.in
export TABLES3DDIR="$root/cache/tables/" EDTDIR="$root/cache/density/"
/usr/bin/time -f "%M" -o rss.txt env -u DISPLAY "$binary" memory.in >memory.out 2>memory.err
peak=$(( $(tail -n 1 rss.txt) / 1024 ))
echo "peak resident memory: ${peak} MB (bound ${bound} MB)"
if (( peak >= bound )); then
  echo "memory bound exceeded" >&2
  exit 1
fi
