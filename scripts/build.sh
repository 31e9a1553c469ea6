#!/usr/bin/env bash
# scripts/build.sh DIR [cmake options...] [--target T]: configures and builds
# one tree, or only target T of it.
set -euo pipefail
dir=$1
shift
options=()
target=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--target" ]; then
    target=(--target "$2")
    shift 2
  else
    options+=("$1")
    shift
  fi
done
cmake -S "$(dirname "$0")/.." -B "$dir" -G Ninja "${options[@]}" >/dev/null
cmake --build "$dir" "${target[@]}"
