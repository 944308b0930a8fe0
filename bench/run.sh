#!/usr/bin/env bash
# Runs the benchmarks of a build directory and writes bench/RESULTS.md.
# Usage: bash bench/run.sh build/release
set -euo pipefail
build=${1:?usage: bench/run.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
"$build/bench/copy_bench" --size-mib 1024 --rounds 8 --out "$here/RESULTS.md"
"$build/bench/session_memory" --appliance "$build/tools/appliance/nas-appliance" \
  --plugin "$build/src/libvendor_nas_plugin.so" --sessions 1000 --out "$here/RESULTS.md"
