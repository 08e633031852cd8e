#!/usr/bin/env bash
# up:   create the private prefix on first use and start a persistent wineserver for it
# down: end that prefix's wineserver (and only that one)
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the private prefix}"
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=${WINEARCH:-win32}
# The loader: wine64 in a win64 prefix, so that Wine's own programs are the 64-bit ones.
wine=${QZ_WINE:-wine}

case "${1:-}" in
  up)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      mkdir -p "$(dirname "$WINEPREFIX")"
      "$wine" wineboot.exe -i </dev/null >/dev/null 2>&1
      wineserver -w
    fi
    # The server outlives this script: it must not keep a pipe of the caller (ctest waits for EOF).
    wineserver -p </dev/null >/dev/null 2>&1 || true  # already running: fine
    # Wine's background services must not inherit a pipe of ours, or a later
    # `wine x.exe | filter` waits for them to end.
    "$wine" wineboot.exe </dev/null >/dev/null 2>&1
    ;;
  down)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 up|down" >&2
    exit 2
    ;;
esac
