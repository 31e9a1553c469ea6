#!/usr/bin/env bash
# scripts/readme_check.sh BUILD_DIR DOC.md...: runs the shell blocks of the
# README and the docs as a reader pastes them. Every ```sh block is marked on
# the line before it: "<!-- quick-start -->" blocks are run, "<!-- not-run:
# REASON -->" blocks are not (they build, need a display, or run until
# Ctrl-C); an unmarked block fails the check. Each run block gets a fresh
# shell of its own, started in a private temporary folder in which "build" is
# BUILD_DIR, as the top of the clone; the pipes, mutexes, USB devices, modules
# and temporary files of the blocks live in that folder too, so the check
# touches nothing of anyone else's. A block fails the check when it fails,
# runs longer than 2 minutes, or leaves anything it started running.
set -euo pipefail
build=$(realpath "$1")
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/readme-check.XXXXXX")
pid=
cleanup() {
  # What a failed block left running (a controllers tool) goes with it.
  [ -z "$pid" ] || kill -TERM -- "-$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

ln -s "$build" "$dir/build"
mkdir -p "$dir/blocks"
status=0
n=0
for doc in "$@"; do
  doc=$(realpath "$doc")
  # One file per run block; an unmarked block is reported by its line.
  awk -v out="$dir/blocks" -v doc="$doc" -v first="$n" '
    /^<!-- quick-start -->$/ { mark = "run"; next }
    /^<!-- not-run: .+ -->$/ { mark = "skip"; next }
    !inside && /^```sh$/ {
      inside = 1
      if (mark == "") { printf "%s:%d: a shell block says neither quick-start nor not-run: WHY\n", doc, NR; bad = 1 }
      if (mark == "run") { n++; file = sprintf("%s/%03d.sh", out, first + n); printf "# %s:%d\n", doc, NR > file }
      mark = ""
      next
    }
    inside && /^```$/ { inside = 0; file = ""; next }
    inside && file != "" { print > file; next }
    !inside && !/^$/ { mark = "" }
    END { exit bad }
  ' "$doc" || status=1
  n=$(find "$dir/blocks" -name '*.sh' | wc -l)
done
[ "$n" -gt 0 ] || {
  echo "no shell block is marked <!-- quick-start -->"
  exit 1
}

mkdir -p "$dir/tmp" "$dir/pipe" "$dir/mutex" "$dir/usb" "$dir/module" "$dir/config"
export TMPDIR="$dir/tmp" PARLET_PIPE_DIR="$dir/pipe" PARLET_MUTEX_DIR="$dir/mutex" \
  PARLET_USB_DIR="$dir/usb" PARLET_MODULE_DIR="$dir/module" XDG_CONFIG_HOME="$dir/config" \
  PARLET_AUDIO=none
# The processes of group $1 that have not ended.
alive() {
  local p
  for p in $(pgrep -g "$1" || true); do
    [[ $(ps -o stat= -p "$p" 2>/dev/null || echo Z) == Z* ]] || echo "$p"
  done
}
for block in "$dir"/blocks/*.sh; do
  where=$(head -1 "$block")
  echo "== quick-start block ${where#\# }"
  cd "$dir"
  # timeout makes its own process group: whatever is still in it after the
  # block has ended, the block left running.
  result=0
  timeout -k 5 120 bash -euo pipefail "$block" </dev/null &
  pid=$!
  wait "$pid" || result=$?
  # A process told to end may take a moment to go; a zombie has gone.
  for _ in $(seq 50); do
    left=$(alive "$pid" | paste -sd,)
    [ -n "$left" ] || break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    echo "the block at ${where#\# } left running:"
    ps -o pid=,args= -p "$left" || true
    kill -TERM -- "-$pid" 2>/dev/null || true
    [ "$result" -ne 0 ] || result=1
  fi
  pid=
  if [ "$result" -ne 0 ]; then
    echo "the block at ${where#\# } failed with status $result; it was:"
    tail -n +2 "$block" | cat -n
    status=$result
  fi
done
exit "$status"
