#!/usr/bin/env bash
# scripts/check_testing_includes.sh SOURCE_DIR: fails when a production source
# includes a header from a testing/ folder. Doubles and rigs live in testing/
# so that no program or library is built on them; tests (*_test.cpp),
# benchmarks (*_bench.cpp), fuzz targets (*_fuzz.cpp) and testing/ itself may
# include them. Build trees in SOURCE_DIR (a CMakeCache.txt) are skipped.
set -euo pipefail
# Programs that are themselves test tools, built on the doubles on purpose:
#   virtual-controllers' H5 chip end plays the controller's side of H5, the
#   same stack the H5 tests pair with the host's;
#   parlet2-session drives two windows through a session for ./run.sh with
#   the driver the end-to-end test uses.
allowed=(
  tools/h5_chip_end.cpp
  chat/ui/parlet2_session_main.cpp
)
cd "${1:?usage: check_testing_includes.sh SOURCE_DIR}"
dirs=()
for d in */; do
  [ -f "${d}CMakeLists.txt" ] && [ ! -f "${d}CMakeCache.txt" ] && dirs+=("${d%/}")
done
[ ${#dirs[@]} -gt 0 ] || { echo "no source folders under $1"; exit 1; }
mapfile -t files < <(find "${dirs[@]}" -type d -name testing -prune -o -type f \
  \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' \) \
  ! -name '*_test.cpp' ! -name '*_bench.cpp' ! -name '*_fuzz.cpp' -print | sort |
  grep -vxF -f <(printf '%s\n' "${allowed[@]}"))
[ ${#files[@]} -gt 0 ] || { echo "no production sources under $1"; exit 1; }
bad=$(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]*/)?testing/' \
  "${files[@]}" || true)
if [ -n "$bad" ]; then
  echo "Production sources including test support from a testing/ folder:"
  printf '%s\n' "$bad"
  exit 1
fi
echo "${#files[@]} production sources checked"
