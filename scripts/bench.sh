#!/usr/bin/env bash
# Builds and runs benchmarks in a Release build (build-bench/), from the repository root.
#   scripts/bench.sh NAME...   runs bench_NAME
#   scripts/bench.sh           runs every bench_* target
# Each benchmark prints its figures and ends with RESULT lines; those are repeated at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BENCH_BUILD_DIR:-build-bench}

if [ $# -gt 0 ]; then
  targets=()
  for name in "$@"; do targets+=("bench_${name#bench_}"); done
else
  mapfile -t targets < <(sed -n 's/^ *add_executable( *\(bench_[A-Za-z0-9_]*\).*/\1/p' bench/CMakeLists.txt)
  if [ ${#targets[@]} -eq 0 ]; then
    echo "没有找到基准测试。" >&2
    exit 1
  fi
fi

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$BUILD_DIR" --target "${targets[@]}" -j "${JOBS:-2}"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
for target in "${targets[@]}"; do
  echo "== $target"
  if ! "$BUILD_DIR/bin/$target" | tee -a "$log"; then
    echo "$target 运行失败。" >&2
    status=1
  fi
done

echo
grep '^RESULT ' "$log" || true
exit $status
