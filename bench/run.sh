#!/usr/bin/env bash
# Runs every benchmark of a build directory and writes bench/RESULTS.md: the
# machine, then each benchmark's section with the command that produced it.
# A benchmark that fails (not one that misses a goal) fails the run, and
# RESULTS.md is left as it was.
# Usage: bash bench/run.sh build/release
set -euo pipefail
build=${1:?usage: bench/run.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What was measured, taken before the runs so that a commit made meanwhile
# is not claimed.
rev=$(git -C "$here" rev-parse --short HEAD)
if git -C "$here" diff --quiet HEAD -- src tools; then
  tree="src/ and tools/ as in commit $rev"
else
  tree="src/ or tools/ changed from commit $rev"
fi

# primitive_bench counts system calls with strace (valgrind is a test dependency).
command -v strace > /dev/null || apt-get install -y strace > /dev/null
"$build/bench/copy_bench" --size-mib 1024 --rounds 12 --out "$work/copy.md"
"$build/bench/clone_bench" --size-mib 1024 --rounds 24 --small-count 200 --out "$work/clone.md"
"$build/bench/session_memory" --sessions 1000 --clones 32 --out "$work/session.md"
"$build/bench/primitive_bench" --rounds 20 --calls 1000 --clone-calls 200 --count-calls 200 \
  --sessions 256 --out "$work/primitive.md"
"$build/bench/scale_bench" --rounds 5 --millis 500 --out "$work/scale.md"
"$build/bench/clone_modes_bench" --size-mib 1024 --rounds 6 --out "$work/modes.md"
# 4 GiB crosses the kernel's dirty-page limits: more rounds, read with the IQR
# (bench/LIMITS.md).
"$build/bench/clone_modes_bench" --size-mib 4096 --rounds 5 --out "$work/modes4.md"
"$build/bench/sparse_clone_bench" --size-mib 4096 --data-mib 64 --extents 64 --rounds 10 \
  --out "$work/sparse.md"
# Three sides take turns in all six orders: rounds in multiples of six.
"$build/bench/cross_site_bench" --size-mib 1024 --rounds 12 --sparse-mib 4096 --data-mib 64 \
  --extents 64 --sparse-rounds 10 --out "$work/cross.md"

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
mem=$(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)
fs=$(df -T /tmp | awk 'NR == 2 { print $2 " on " $1 }')
{
  echo "# Benchmark results"
  echo
  echo "Written by \`make bench\` (\`bash bench/run.sh $build\`) on $(date -u '+%Y-%m-%d %H:%M UTC')."
  echo "Every figure is a ratio against a baseline measured in the same run, or a"
  echo "median with its spread; single times are not comparable across runs here."
  echo
  echo "Machine: $cpu, $(nproc) CPUs, $mem, Linux $(uname -r); /tmp is $fs."
  echo "Build: $build ($tree), $(g++ --version | head -1)."
  echo
  cat "$work/copy.md"
  echo
  cat "$work/clone.md"
  echo
  cat "$work/session.md"
  echo
  cat "$work/primitive.md"
  echo
  cat "$work/scale.md"
  echo
  cat "$work/sparse.md"
  echo
  cat "$work/modes.md"
  echo
  cat "$work/modes4.md"
  echo
  cat "$work/cross.md"
  echo
  cat "$here/LIMITS.md"
} > "$work/RESULTS.md"
mv "$work/RESULTS.md" "$here/RESULTS.md"
