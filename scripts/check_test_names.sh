#!/usr/bin/env bash
# scripts/check_test_names.sh BUILD_DIR: fails when a test registered in
# BUILD_DIR is named by the printed bytes of its parameter ("12-byte object
# <...>") or has a name longer than 160 characters.
set -euo pipefail
names=$(ctest --test-dir "$1" -N | sed -n 's/^ *Test *#[0-9]*: //p')
[ -n "$names" ] || { echo "no tests registered in $1"; exit 1; }
bad=$(printf '%s\n' "$names" | awk 'length($0) > 160 || /-byte object </' || true)
if [ -n "$bad" ]; then
  echo "Tests named by their parameter's bytes or too long; give the cases names:"
  printf '%s\n' "$bad"
  exit 1
fi
echo "$(printf '%s\n' "$names" | wc -l) test names checked"
