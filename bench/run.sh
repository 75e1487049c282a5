#!/usr/bin/env bash
# Runs every benchmark and prints its figures; a benchmark never fails the build.
# The development install builds the C++ benchmarks in release mode beside the module.
set -uo pipefail
cd "$(dirname "$0")/.."
echo "cores: $(nproc)"
scripts/install.sh --no-deps || { echo "(the library and module could not be built)"; exit 1; }
for exe in build/test/bench/bench_*; do
  [[ -x "$exe" ]] || continue
  echo "== $(basename "$exe")"
  "$exe" || echo "(benchmark $(basename "$exe") failed)"
done
# The Python benchmarks time the module as the current sources build it.
for script in bench/python/bench_*.py; do
  [[ -f "$script" ]] || continue
  echo "== $(basename "$script")"
  .venv/bin/python "$script" || echo "(benchmark $(basename "$script") failed)"
done
