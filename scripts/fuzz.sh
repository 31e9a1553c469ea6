#!/usr/bin/env bash
# scripts/fuzz.sh SECONDS: builds the libFuzzer targets with clang in
# build-fuzz and runs each of them (every executable named *_fuzz) for
# SECONDS, one per core at a time; any crash, sanitizer report, leak or time-out fails the script.
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPARLET_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzzers

mapfile -t targets < <(find "$build" -type f -name '*_fuzz' -perm -u+x | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets found"
  exit 1
fi

# One fuzzer per core at a time; each still gets its full SECONDS.
run_one() {
  local target=$1 name corpus artifacts log
  name=$(basename "$target")
  corpus=$build/corpus/$name
  artifacts=$build/artifacts/$name
  log=$build/$name.log
  mkdir -p "$corpus" "$artifacts"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $name found a problem; the input is in $artifacts"
    touch "$build/failed"
    return 1
  fi
  echo "fuzz: $name for ${seconds}s: $(grep -E '^stat::number_of_executed_units' "$log" | tr -s ' ')"
}

slots=$(nproc)
rm -f "$build/failed"
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do
    wait -n || true
  done
  run_one "$target" &
done
wait
if [ -e "$build/failed" ]; then
  echo "fuzz: a target found a problem"
  exit 1
fi
echo "fuzz: ${#targets[@]} target(s) clean"
