#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the main program.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
bash scripts/build.sh build
if [ -x build/chat/Parlet2 ]; then
  exec build/chat/Parlet2 "$@"
fi
echo "Everything is built in build/; Parlet2 is not part of the build yet."
