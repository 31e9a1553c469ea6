#!/usr/bin/env bash
# Installs what is missing, builds only what it runs (optimised, in build-run/),
# starts the virtual controllers and two Parlet2 windows on two of their pipes.
# Without a display the two windows run offscreen through a scripted session
# that saves a picture of each.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-run --target Parlet2 virtual-controllers parlet2-session

run=$(mktemp -d /tmp/parlet2-run-XXXXXX)
mkdir -p "$run/a" "$run/b"
export PARLET_PIPE_DIR="$run/pipe" PARLET_MUTEX_DIR="$run/mutex"
# Qt wants a private runtime folder and says so at every window's start
# when there is none.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$run/runtime"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
fi
build-run/tools/virtual-controllers --pipes 2 >"$run/controllers.txt" 2>&1 &
controllers=$!
trap 'kill "$controllers" 2>/dev/null || true; wait "$controllers" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q '^ready' "$run/controllers.txt" && break
  kill -0 "$controllers" 2>/dev/null || { cat "$run/controllers.txt"; exit 1; }
  sleep 0.1
done
grep -q '^ready' "$run/controllers.txt" || { echo "the virtual controllers did not start"; exit 1; }

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Two Parlet2 windows: in the first choose H4 and pipe\\qnt0, in the second H4 and"
  echo "pipe\\qnt1. Make one Slave; in the other choose Master, Inquire, pick the device"
  echo "and Connect; then type in the chat list or send a file. Received files go to"
  echo "$run/a and $run/b."
  (cd "$run/a" && exec "$OLDPWD/build-run/chat/Parlet2") &
  first=$!
  (cd "$run/b" && exec "$OLDPWD/build-run/chat/Parlet2") &
  second=$!
  wait "$first" "$second" || true
else
  echo "No display: the two windows run offscreen through a scripted session."
  QT_QPA_PLATFORM=offscreen build-run/chat/parlet2-session "$PWD/build-run/chat/Parlet2" \
    'pipe\qnt0' 'pipe\qnt1' "$run"
fi
