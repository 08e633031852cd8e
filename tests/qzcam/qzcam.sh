#!/usr/bin/env bash
# qzcam under Wine: every line of `qzcam status` in the states it describes, and `qzcam check`
# against a running qzfeed, against no writer and against a camera that is not registered.
#
#   qzcam.sh SCENARIO NAME=VALUE...    SCENARIO: status, companion or check
# Values (ctest passes them): QZ_QZCAM, QZ_DLL (the camera of the same bitness), QZ_QZFEED,
# QZ_TEST_WRITER, QZ_WORK (a scratch folder); in the 64-bit tree also QZ_PEER_DLL and QZ_PEER_QZCAM
# (the 32-bit tree's), for the states with both registry views. WINEPREFIX, QZ_WINE and the rest
# of the Wine environment come from ctest.
#
# Each scenario leaves the camera unregistered and the counter key gone, as it found them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
scenario=${1:?usage: qzcam.sh SCENARIO NAME=VALUE...}
shift
for assignment in "$@"; do
  case $assignment in
    QZ_*=*) export "${assignment?}" ;;
    *) echo "qzcam.sh: unexpected argument $assignment" >&2; exit 2 ;;
  esac
done
: "${WINEPREFIX:?}" "${QZ_QZCAM:?}" "${QZ_DLL:?}" "${QZ_WORK:?}"
export WINEDEBUG=${WINEDEBUG:--all} WINEARCH=${WINEARCH:-win32}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
. "$repo/tools/wine-loader.sh"
wine_loader_first "$QZ_WORK" "${QZ_WINE:-wine}"
[ -f "$WINEPREFIX/system.reg" ] || "$repo/tools/wine-prefix.sh" up
work=$QZ_WORK/$scenario
rm -rf "$work"
mkdir -p "$work"

readonly clsid='{3BC04284-8A92-4527-9FC1-377B236E9233}'
readonly counter='HKCU\software\VANTORIX\OrvenakJimaku'
bits=64
[ "$(od -An -tx2 -j$(($(od -An -tu4 -j60 -N4 "$QZ_DLL" | tr -d ' ') + 4)) -N2 "$QZ_DLL" |
  tr -d ' ')" = 014c ] && bits=32
other=$((96 - bits))

fail() {
  echo "FAIL: $*" >&2
  [ -z "${out:-}" ] || printf 'last output:\n%s\n' "$out" >&2
  exit 1
}
step() { echo "--- $*"; }

QZCAM=$QZ_QZCAM
# qzcam.exe (or $QZCAM) with ARGS: its output in $out, its exit code in $rc.
qzcam() {
  rc=0
  timeout -k 5 120 wine "$QZCAM" "$@" </dev/null >"$work/out.txt" 2>/dev/null || rc=$?
  out=$(tr -d '\r' <"$work/out.txt")
}
# The output has a line matching the extended regular expression.
has() { grep -Eq -- "$1" <<<"$out" || fail "no line matching: $1"; }
expect_rc() { [ "$rc" = "$1" ] || fail "exit code $rc, expected $1"; }

# In a win64 prefix a 32-bit DLL goes through SysWOW64's regsvr32, into the 32-bit view.
regsvr32_for() {
  if [ -d "$WINEPREFIX/drive_c/windows/syswow64" ] && [ "$1" = 32 ]; then
    echo 'C:\windows\syswow64\regsvr32.exe'
  else
    echo regsvr32
  fi
}
dll_bits() { if [ "$1" = "$QZ_DLL" ]; then echo "$bits"; else echo "$other"; fi; }
register() {
  wine "$(regsvr32_for "$(dll_bits "$1")")" /s "$(winepath -w "$1")" </dev/null >/dev/null 2>&1 ||
    fail "regsvr32 $1 answered $?"
}
unregister() {
  wine "$(regsvr32_for "$(dll_bits "$1")")" /s /u "$(winepath -w "$1")" </dev/null >/dev/null 2>&1
}
unregister_all() {
  unregister "$QZ_DLL" || true
  if [ -n "${QZ_PEER_DLL:-}" ]; then unregister "$QZ_PEER_DLL" || true; fi
}
forget_counter() { wine reg delete "$counter" /f </dev/null >/dev/null 2>&1 || true; }

helper_pid=
stop_helper() {
  if [ -n "$helper_pid" ]; then
    kill "$helper_pid" 2>/dev/null || true
    wait "$helper_pid" 2>/dev/null || true
    helper_pid=
  fi
}
cleanup() {
  stop_helper
  unregister_all
  forget_counter
}
trap cleanup EXIT

# A helper program in the background (its output in the work folder), ended by stop_helper.
start_helper() {
  wine "$@" </dev/null >"$work/helper.txt" 2>&1 &
  helper_pid=$!
}
# Runs `qzcam status` until its companion line matches, for up to 30 s (a helper starting late
# under load).
status_until() {
  local i
  for i in $(seq 60); do
    qzcam status
    grep -Eq -- "$1" <<<"$out" && return 0
    sleep 0.5
  done
  fail "the companion line never matched: $1"
}

scenario_status() {
  local dll_win gone
  dll_win=$(winepath -w "$QZ_DLL")
  unregister_all
  forget_counter

  step "nothing registered"
  qzcam status
  expect_rc 2
  has "^qzcam [0-9.]+, $bits-bit: the Lingavox Subtitles camera for $bits-bit applications$"
  has "^filter, $bits-bit view: not registered$"
  if [ "$bits" = 32 ] && [ ! -d "$WINEPREFIX/drive_c/windows/syswow64" ]; then
    has "^filter, 64-bit view: none \\(this is 32-bit Windows\\)$"
  else
    has "^filter, $other-bit view: not registered$"
  fi
  has "^virtual camera: not possible here: mfsensorgroup.dll is absent \\(Windows 11 has it\\)$"
  has "^companion: none \\(no frame section"
  has "^cameras live: not counted \\(no key HKCU.software.VANTORIX.OrvenakJimaku; "

  step "registered in its own view: the path, the file and its version"
  register "$QZ_DLL"
  qzcam status
  expect_rc 3  # registered, but no companion
  has "^cameras live: not counted "  # the run before created no key
  has "^filter, $bits-bit view: registered, $(sed 's/[\\.]/\\&/g' <<<"$dll_win"), file present, version 1\\.0\\.0\\.0$"

  if [ -n "${QZ_PEER_DLL:-}" ]; then
    step "both views, each with its own DLL, and the 32-bit qzcam judging its own view"
    register "$QZ_PEER_DLL"
    qzcam status
    expect_rc 3
    has "^filter, 64-bit view: registered, .*, file present, version 1\\.0\\.0\\.0$"
    has "^filter, 32-bit view: registered, $(sed 's/[\\.]/\\&/g' <<<"$(winepath -w "$QZ_PEER_DLL")"), file present"
    step "only the 32-bit view"
    unregister "$QZ_DLL" || fail "regsvr32 /u answered $?"
    qzcam status
    expect_rc 2
    has "^filter, 64-bit view: not registered$"
    has "^filter, 32-bit view: registered, "
    QZCAM=${QZ_PEER_QZCAM:?} qzcam status
    expect_rc 3
    has "^qzcam [0-9.]+, 32-bit: "
    has "^filter, 32-bit view: registered, "
    has "^filter, 64-bit view: not registered$"
    unregister "$QZ_PEER_DLL" || true
    register "$QZ_DLL"
  fi

  step "half registered: the category entry without the server key"
  wine reg delete "HKCR\\CLSID\\$clsid" /f $([ "$bits" = 32 ] && [ -d "$WINEPREFIX/drive_c/windows/syswow64" ] && echo /reg:32) \
    </dev/null >/dev/null 2>&1 || fail "cannot delete the server key"
  qzcam status
  expect_rc 2
  has "^filter, $bits-bit view: half registered: the video input entry is there, the COM server key is not"
  register "$QZ_DLL"

  step "registered, but the file is gone"
  gone=$work/gone/QZCapture.dll
  mkdir -p "$(dirname "$gone")"
  cp "$QZ_DLL" "$gone"
  register "$gone"
  rm -f "$gone"
  qzcam status
  expect_rc 2
  has "^filter, $bits-bit view: registered, .*gone.QZCapture\\.dll, file missing$"
  register "$QZ_DLL"

  step "the usage counter"
  wine reg add "$counter" /f </dev/null >/dev/null 2>&1
  qzcam status
  has "^cameras live: 0 \\(no CameraStartup value yet\\)$"
  wine reg add "$counter" /v CameraStartup /t REG_DWORD /d 2 /f </dev/null >/dev/null 2>&1
  qzcam status
  has "^cameras live: 2$"
  wine reg add "$counter" /v CameraStartup /t REG_SZ /d two /f </dev/null >/dev/null 2>&1
  qzcam status
  has "^cameras live: unreadable \\(CameraStartup is not a 4-byte value"

  step "usage"
  qzcam status --verbose
  expect_rc 1
  qzcam
  expect_rc 1
  echo "qzcam status: every line in its states"
}

scenario_companion() {
  : "${QZ_QZFEED:?}" "${QZ_TEST_WRITER:?}"
  unregister_all
  register "$QZ_DLL"

  step "no writer"
  qzcam status
  expect_rc 3
  has "^companion: none \\(no frame section"

  step "qzfeed writing"
  start_helper "$QZ_QZFEED" pattern --size 640x360 --rate 15 --duration 60 --quiet
  status_until "^companion: writing"
  expect_rc 0
  has "^companion: writing, 640x360, last frame [0-9]+ ms ago, [0-9]+ new frames in 1000 ms$"
  ago=$(sed -n 's/^companion: writing, .*, last frame \([0-9]*\) ms ago.*/\1/p' <<<"$out")
  [ "$ago" -lt 1000 ] || fail "the last frame was $ago ms ago"
  stop_helper

  step "a writer that stopped writing: one frame, the next due in 30 s"
  start_helper "$QZ_TEST_WRITER" serve --size 320x240 --stamp 4242 --interval 30000 --duration 40
  status_until "^companion: (stale|writing)"
  # The first look may still see the first frame arrive; the frame after it is 30 s away.
  grep -q "^companion: stale" <<<"$out" || qzcam status
  expect_rc 3
  has "^companion: stale, 320x240, no new frame for more than 1000 ms \\(stamp 4242 ms\\)$"
  stop_helper

  step "a writer holding the mutex"
  start_helper "$QZ_TEST_WRITER" hold 20000
  status_until "^companion: stuck"
  expect_rc 3
  has "^companion: stuck: the frame mutex was held for the whole 1000 ms watch"
  stop_helper
  echo "qzcam status: the companion's states"
}

scenario_check() {
  : "${QZ_QZFEED:?}"
  unregister_all

  step "not registered: a clear line, non-zero"
  qzcam check --seconds 1
  expect_rc 2
  has "^camera: not found: Lingavox Subtitles is not among the video input devices of $bits-bit applications"

  step "registered, no writer: black samples only"
  register "$QZ_DLL"
  qzcam check --seconds 2
  expect_rc 3
  has "^camera: Lingavox Subtitles, $bits-bit, created through the system device enumerator$"
  has "^format: 1980x1080 RGB24, 15\\.00 frames per second asked$"
  has "^stream: [1-9][0-9]* samples in [0-9.]+ s, [0-9.]+ per second$"
  has "^samples: 0 with a picture, [1-9][0-9]* black$"
  has "^result: no picture arrived: every sample was black"

  step "qzfeed with the age code: pictures, and how old they were"
  start_helper "$QZ_QZFEED" pattern --age-code --duration 60 --quiet
  status_until "^companion: writing"
  qzcam check --seconds 3
  expect_rc 0
  has "^samples: [1-9][0-9]* with a picture, [0-9]+ black$"
  has "^picture age: median [0-9]+ ms, worst [0-9]+ ms, best -?[0-9]+ ms, over [1-9][0-9]* of [0-9]+ pictures$"
  median=$(sed -n 's/^picture age: median \([0-9]*\) ms.*/\1/p' <<<"$out")
  # A picture is shown within a frame interval or two of being drawn; a second is a broken
  # path (the check is generous for loaded machines, not a speed goal).
  [ "$median" -lt 1000 ] || fail "median picture age $median ms"
  has "^result: pictures arrived$"
  stop_helper

  step "usage"
  qzcam check --seconds 0
  expect_rc 1
  echo "qzcam check: pictures, black, and no camera"
}

case $scenario in
  status) scenario_status ;;
  companion) scenario_companion ;;
  check) scenario_check ;;
  *) echo "qzcam.sh: unknown scenario $scenario" >&2; exit 2 ;;
esac
