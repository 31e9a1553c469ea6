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
  cat <<TEXT
Two Parlet2 windows open side by side, each with its chooser first.
  Left:  Transport type H4, Serial port pipe\qnt0, OK: "Parlet [h4|pipe\qnt0]"
  Right: Transport type H4, Serial port pipe\qnt1, OK: "Parlet [h4|pipe\qnt1]"
Wait for "Found Bluetooth Device." in each window's lower list, then:
  1. In "Parlet [h4|pipe\qnt0]" click Slave.
  2. In "Parlet [h4|pipe\qnt1]" click Master, then Inquire; when the inquiry
     is complete, click Connect. Both windows then show "Connected".
  3. Click into the chat list of either window and type; Enter ends a line.
     To send a file, click "..." in one window, pick a file and click Send.
Received files go to $run/a and $run/b. Close both windows to end.
TEXT
  # -geometry places the chooser; the main window opens where its chooser
  # stood.
  (cd "$run/a" && exec "$OLDPWD/build-run/chat/Parlet2" -geometry +20+40) &
  first=$!
  (cd "$run/b" && exec "$OLDPWD/build-run/chat/Parlet2" -geometry +720+40) &
  second=$!
  wait "$first" "$second" || true
else
  echo "No display: the two windows run offscreen through a scripted session."
  QT_QPA_PLATFORM=offscreen build-run/chat/parlet2-session "$PWD/build-run/chat/Parlet2" \
    'pipe\qnt0' 'pipe\qnt1' "$run"
fi
