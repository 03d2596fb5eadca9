#!/usr/bin/env bash
# Builds the program and runs a parameter file (the main example by default) in run/, with the
# table folders in cache/: the physics tables are generated there on the first run and reused.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target vantorel
mkdir -p "$root/cache/tables" "$root/cache/density" "$root/run"
cp -n "$root"/data/density/N*.den "$root/cache/density/"
file=$(realpath "${1:-$root/examples/B20keV_Si100_tilt7.in}")
cd "$root/run"
export TABLES3DDIR="$root/cache/tables/" EDTDIR="$root/cache/density/"
exec "$root/build/src/vantorel" "$file" "${@:2}"
