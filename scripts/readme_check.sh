#!/usr/bin/env bash
# scripts/readme_check.sh README BUILD_DIR: runs the shell blocks of README
# marked by a "<!-- quick-start -->" line before them, in order, as one
# script, from a private temporary folder in which "build" is BUILD_DIR. The
# pipes, mutexes, USB devices, modules and temporary files of the blocks live
# in that folder too, so the check touches nothing of anyone else's. Fails
# when a block fails or runs longer than 5 minutes.
set -euo pipefail
readme=$(realpath "$1")
build=$(realpath "$2")
dir=$(mktemp -d "${TMPDIR:-/tmp}/readme-check.XXXXXX")
pid=
cleanup() {
  # What a failed block left running (a controllers tool) goes with it.
  [ -z "$pid" ] || kill -TERM -- "-$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

ln -s "$build" "$dir/build"
awk '
  /^<!-- quick-start -->$/ { marked = 1; next }
  marked && /^```sh$/ { inside = 1; n++; printf "echo \"== quick-start block %d\"\n", n; next }
  inside && /^```$/ { inside = 0; marked = 0; next }
  inside { print }
' "$readme" >"$dir/quick-start.sh"
grep -q '^echo "== quick-start block' "$dir/quick-start.sh" || {
  echo "no block of $readme is marked <!-- quick-start -->"
  exit 1
}

mkdir -p "$dir/tmp" "$dir/pipe" "$dir/mutex" "$dir/usb" "$dir/module" "$dir/config"
export TMPDIR="$dir/tmp" PARLET_PIPE_DIR="$dir/pipe" PARLET_MUTEX_DIR="$dir/mutex" \
  PARLET_USB_DIR="$dir/usb" PARLET_MODULE_DIR="$dir/module" XDG_CONFIG_HOME="$dir/config" \
  PARLET_AUDIO=none
cd "$dir"
# timeout makes its own process group, so the cleanup reaches every process
# the blocks started.
status=0
timeout -k 5 300 bash -euo pipefail quick-start.sh </dev/null &
pid=$!
wait "$pid" || status=$?
if [ "$status" -ne 0 ]; then
  echo "README quick-start failed with status $status; the script was:"
  cat -n quick-start.sh
fi
exit "$status"
