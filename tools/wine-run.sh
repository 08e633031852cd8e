#!/usr/bin/env bash
# Runs one Windows program under Wine in $WINEPREFIX and exits with its exit code.
# Wine's own chatter goes to stderr with WINEDEBUG=-all mostly silenced; the program's
# CRLF line ends are made plain so test output reads as usual.
# No `set -e`: the program's exit code, failures included, is this script's answer; it must reach
# the caller unchanged through PIPESTATUS, not end the script at the pipeline.
set -uo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the private prefix}"
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=${WINEARCH:-win32}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$(dirname "$0")/wine-prefix.sh" up
fi
"${QZ_WINE:-wine}" "$@" </dev/null | tr -d '\r'
exit "${PIPESTATUS[0]}"
