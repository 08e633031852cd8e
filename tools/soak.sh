#!/usr/bin/env bash
# The soak: streams from the camera at 1980 x 1080 for MINUTES (default 10) in a private Wine
# prefix while test writers change sizes and stamps at random, sometimes hold the mutex for
# seconds and sometimes end holding it. Prints a line a minute (samples, failures, worst Stop,
# handles, committed memory) and exits non-zero if anything failed. Not part of tools/test.sh.
#
#   tools/soak.sh [MINUTES]
#
# Environment: QZ_BUILD_DIR, the build folder (default build/i686, the mingw-i686 preset; any
# other configured build folder is built as it is). The soak's own Wine prefix lives inside it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
minutes=${1:-10}
[[ $minutes =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "soak: MINUTES must be a number" >&2; exit 2; }
build=${QZ_BUILD_DIR:-build/i686}
case $build in /*) ;; *) build=$repo/$build ;; esac

tools/bootstrap.sh
if [ "$build" = "$repo/build/i686" ]; then
  [ -f "$build/CMakeCache.txt" ] || cmake --preset mingw-i686 >/dev/null
  cmake --build --preset mingw-i686 --target qz_campaign qz_test_writer
else
  cmake --build "$build" --target qz_campaign qz_test_writer
fi

export WINEPREFIX=$build/soak-prefix
export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= WINEARCH=${WINEARCH:-win32}
tools/wine-prefix.sh up
trap 'tools/wine-prefix.sh down' EXIT
# Line by line, so that the report of each minute shows when it is made, also in a log file.
wine "$build/tests/campaigns/qz_campaign.exe" --soak "$minutes" \
  "$build/tools/test_writer/qz_test_writer.exe" </dev/null | stdbuf -oL tr -d '\r'
exit "${PIPESTATUS[0]}"
