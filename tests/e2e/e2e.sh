#!/usr/bin/env bash
# Real clients against the camera under Wine, one scenario per call:
#
#   e2e.sh SCENARIO NAME=VALUE...
#
# Scenarios: registration, capture-graph, ffmpeg-list-devices, ffmpeg-list-options,
# ffmpeg-capture (with SIZE=WxH for -video_size, none for the camera's default); and, in a win64
# prefix with both builds, channel-layout, side-by-side and two-clients.
# Values (ctest passes them): QZ_ARCH (i686 or x86_64: the bitness of QZ_DLL and of the clients),
# QZ_DLL, QZ_FFMPEG_DIR, QZ_TEST_WRITER, QZ_COMPARE_FRAMES, QZ_CAPTURE_CLIENT, QZ_WORK (a scratch
# folder); for the scenarios across bitnesses also QZ_CHANNEL_PROBE and the 32-bit build's
# QZ_PEER_DLL, QZ_PEER_TEST_WRITER, QZ_PEER_CAPTURE_CLIENT, QZ_PEER_CHANNEL_PROBE and
# QZ_PEER_FFMPEG_DIR. WINEPREFIX, QZ_WINE (the loader) and the rest of the Wine environment come
# from ctest.
#
# Each scenario registers the camera itself and unregisters it on the way out, so the prefix is
# left as it was found whatever the order of the tests. They must not run side by side (ctest's
# resource lock sees to that): the kernel-object names and the registry are the prefix's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
scenario=${1:?usage: e2e.sh SCENARIO NAME=VALUE...}
shift
for assignment in "$@"; do
  case $assignment in
    QZ_*=*) export "${assignment?}" ;;
    SIZE=*) export "${assignment?}" ;;
    *) echo "e2e: unexpected argument $assignment" >&2; exit 2 ;;
  esac
done
: "${WINEPREFIX:?}" "${QZ_DLL:?}" "${QZ_WORK:?}"
export WINEDEBUG=${WINEDEBUG:--all} WINEARCH=${WINEARCH:-win32}
. "$repo/tools/wine-loader.sh"
wine_loader_first "$QZ_WORK" "${QZ_WINE:-wine}"
# Unix file names as UTF-8 whatever the caller's locale; Wine's ANSI code page is then 1252.
export LC_ALL=C.UTF-8
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
[ -f "$WINEPREFIX/system.reg" ] || "$repo/tools/wine-prefix.sh" up

readonly camera="Lingavox Subtitles"
# The video input device category.
readonly category='{860BB310-5D01-11D0-BD3B-00A0C911CE86}'
work=$QZ_WORK/$scenario${SIZE:+-$SIZE}
rm -rf "$work"
mkdir -p "$work"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "--- $*"; }

# wine without our stdin, CRLF made plain, Wine's own audio chatter dropped. A client that hangs
# is ended after two minutes, well inside ctest's limit, so that the cleanup below still runs.
w() { timeout -k 5 120 wine "$@" </dev/null 2> >(grep -v '^ALSA lib' >&2) | tr -d '\r'; }

# The bitness of a PE image, 32 or 64, from the machine field of its file header.
pe_bits() {
  local pe machine
  pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  machine=$(od -An -tx2 -j$((pe + 4)) -N2 "$1" | tr -d ' ')
  case $machine in
    014c) echo 32 ;;
    8664) echo 64 ;;
    *) fail "$1 is not an i686 or x86_64 image" ;;
  esac
}
# In a win64 prefix a 32-bit DLL is registered by SysWOW64's regsvr32 into the 32-bit registry
# view, where 32-bit clients look; everything else is the prefix's own view.
wow64() { [ -d "$WINEPREFIX/drive_c/windows/syswow64" ] && [ "$(pe_bits "$1")" = 32 ]; }
regsvr32_for() {
  if wow64 "$1"; then echo 'C:\windows\syswow64\regsvr32.exe'; else echo regsvr32; fi
}
# The view that the reg queries below look in: QZ_DLL's.
view=()
if wow64 "$QZ_DLL"; then view=(/reg:32); fi

# registered=1: this script registered the camera and unregisters it on the way out. A camera
# that was registered before the script began stays registered.
registered=0
register() {
  local dll=${1:-$QZ_DLL}
  [ "$registered" = 1 ] || [ -n "$(category_entry)" ] || registered=1
  wine "$(regsvr32_for "$dll")" /s "$(winepath -w "$dll")" </dev/null >/dev/null 2>&1 ||
    fail "regsvr32 $dll answered $?"
}
unregister() {
  local dll=${1:-$QZ_DLL} rc=0
  wine "$(regsvr32_for "$dll")" /s /u "$(winepath -w "$dll")" </dev/null >/dev/null 2>&1 || rc=$?
  registered=0
  return $rc
}
writer_pid=
restore=
also_unregister=()
cleanup() {
  if [ -n "$writer_pid" ]; then
    kill "$writer_pid" 2>/dev/null || true
    wait "$writer_pid" 2>/dev/null || true
  fi
  if [ "$registered" = 1 ]; then unregister || true; fi
  if [ -n "$restore" ] && [ -f "$restore" ]; then register "$restore" || true; fi
  local dll
  for dll in "${also_unregister[@]}"; do unregister "$dll" || true; done
}
trap cleanup EXIT

# The key under HKCR\CLSID\{category}\Instance whose FriendlyName is the camera's: the CLSID the
# mapper filed it under. Empty when the camera is not in the category.
category_entry() {
  w reg query "HKCR\\CLSID\\$category\\Instance" /s "${view[@]}" 2>/dev/null | awk -v name="$camera" '
    /^HKEY_/ { key = $0 }
    $1 == "FriendlyName" && $2 == "REG_SZ" {
      value = $0; sub(/^[ \t]*FriendlyName[ \t]+REG_SZ[ \t]+/, "", value)
      if (value == name) { n = split(key, parts, "\\"); print parts[n] }
    }' || true
}

# `reg query` of one value: prints its data, fails when the key or value is missing.
reg_value() {
  local key=$1 name=$2 out
  if [ "$name" = "" ]; then
    out=$(w reg query "$key" /ve "${view[@]}" 2>/dev/null) || return 1
  else
    out=$(w reg query "$key" /v "$name" "${view[@]}" 2>/dev/null) || return 1
  fi
  printf '%s\n' "$out" | sed -n 's/^[ \t]*\([^ \t].*\)[ \t]\{1,\}REG_[A-Z_]*[ \t]\{1,\}\(.*\)$/\2/p' | head -n 1
}

# The default value of a key, exactly: `reg query` prints through the console's code page, which
# cannot spell every path, while `reg export` writes UTF-16.
reg_default_exact() {
  local file=$work/export.reg
  rm -f "$file"
  wine reg export "$1" "$(winepath -w "$file")" /y "${view[@]}" </dev/null >/dev/null 2>&1 || return 1
  iconv -f UTF-16 -t UTF-8 "$file" | tr -d '\r' | sed -n 's/^@="\(.*\)"$/\1/p' | sed 's/\\\\/\\/g'
}

ffmpeg_exe() {
  local dir=${QZ_FFMPEG_DIR:?}
  "$repo/tools/fetch-ffmpeg.sh" --arch "${QZ_ARCH:-i686}" "$dir" >/dev/null || fail "could not fetch ffmpeg"
  echo "$dir/ffmpeg.exe"
}

scenario_registration() {
  # This scenario needs a prefix without the camera. One registered before is put back at the end.
  local before
  before=$(category_entry)
  if [ -n "$before" ]; then
    local found
    found=$(reg_value "HKCR\\CLSID\\$before\\InprocServer32" "" || true)
    step "registered before the test from '$found': removed now, put back at the end"
    unregister || fail "regsvr32 /u answered $?"
    [ -z "$(category_entry)" ] || fail "regsvr32 /u left the category entry"
    restore=$(winepath -u "$found" 2>/dev/null || true)
  fi

  step "regsvr32 files the COM server and the category entry"
  register
  local clsid
  clsid=$(category_entry)
  [ -n "$clsid" ] || fail "no entry named \"$camera\" in the video input category"
  [ "$(wc -l <<<"$clsid")" = 1 ] || fail "the camera is in the category more than once: $clsid"
  echo "category entry $clsid"
  [[ $clsid =~ ^\{[0-9A-F]{8}-([0-9A-F]{4}-){3}[0-9A-F]{12}\}$ ]] ||
    fail "the entry is not filed under an upper-case CLSID: $clsid"
  [ "$(reg_value "HKCR\\CLSID\\$category\\Instance\\$clsid" CLSID)" = "$clsid" ] ||
    fail "the category entry's CLSID value differs from its key"
  [ "$(reg_value "HKCR\\CLSID\\$clsid" "")" = "$camera" ] || fail "server key's name"
  local server="HKCR\\CLSID\\$clsid\\InprocServer32" path
  path=$(reg_value "$server" "") || fail "no InprocServer32"
  [ "$path" = "$(winepath -w "$QZ_DLL")" ] || fail "InprocServer32 is '$path'"
  [ "$(reg_value "$server" ThreadingModel)" = "Both" ] || fail "ThreadingModel is not Both"

  step "registering twice keeps one entry; unregistering once removes everything"
  register
  [ "$(category_entry)" = "$clsid" ] || fail "a second registration changed the category"
  unregister || fail "regsvr32 /u answered $?"
  [ -z "$(category_entry)" ] || fail "the category entry stayed after regsvr32 /u"
  if w reg query "HKCR\\CLSID\\$clsid" "${view[@]}" >/dev/null 2>&1; then
    fail "the server key stayed after regsvr32 /u"
  fi

  # The server key records the module's path in wide characters: a folder whose name the ANSI
  # code page cannot spell must still give a path from which COM loads the camera.
  step "registered from a folder that the ANSI code page cannot spell"
  local folder dll
  folder="$WINEPREFIX/drive_c/QZ test $(printf '\xe5\xad\x97\xe5\xb9\x95') $(printf '\xce\xa9')"
  mkdir -p "$folder"
  dll="$folder/QZCapture.dll"
  cp "$QZ_DLL" "$dll"
  register "$dll"
  path=$(reg_default_exact "$server") || fail "no InprocServer32"
  [ "$path" = "$(winepath -w "$dll")" ] || fail "InprocServer32 is '$path'"
  if [ -n "${QZ_CAPTURE_CLIENT:-}" ]; then
    w "$QZ_CAPTURE_CLIENT" --gtest_filter='*ListsTheCamera*:*Streams*' --gtest_brief=1 ||
      fail "the camera registered from '$path' did not load and stream"
  fi
  unregister "$dll" || fail "regsvr32 /u answered $?"
  [ -z "$(category_entry)" ] || fail "the category entry stayed after regsvr32 /u"
  rm -rf "$folder"
  echo "PASS"
}

# Our capture-graph client through each route (capture category, preview category, the pin)
# while the test writer serves its pattern; the first frames of every run are checked natively.
scenario_capture_graph() {
  local source=700x300 seed=2000
  : "${QZ_TEST_WRITER:?}" "${QZ_COMPARE_FRAMES:?}"
  register
  step "writer serves $source from seed $seed"
  wine "$QZ_TEST_WRITER" serve --size "$source" --seed "$seed" --vary --interval 33 \
    --duration 100 </dev/null >"$work/writer.log" 2>&1 &
  writer_pid=$!
  QZ_DUMP_DIR=$(winepath -w "$work") w "$QZ_CAPTURE_CLIENT" || fail "the capture graph client failed"
  kill "$writer_pid" 2>/dev/null || true
  wait "$writer_pid" 2>/dev/null || true
  writer_pid=
  local raw count=0
  for raw in "$work"/*.raw; do
    [ -f "$raw" ] || continue
    step "$(basename "$raw"): every frame checked against the native mapping"
    "$QZ_COMPARE_FRAMES" "$raw" 1980x1080 "$source" "$seed" $((seed + 10000)) 3 | tail -n 1 ||
      fail "$(basename "$raw"): the frames are not the letterboxed pattern"
    count=$((count + 1))
  done
  [ "$count" = 6 ] || fail "expected 6 captures (3 routes, 2 runs each), found $count"
  rm -f "$work"/*.raw
  echo "PASS"
}

scenario_ffmpeg_list_devices() {
  local ffmpeg out
  ffmpeg=$(ffmpeg_exe)
  register
  out=$(w "$ffmpeg" -hide_banner -list_devices true -f dshow -i dummy 2>&1 || true)
  printf '%s\n' "$out" | grep -F 'dshow' || true
  grep -qF "\"$camera\"" <<<"$out" || fail "ffmpeg does not list \"$camera\""
  echo "PASS"
}

scenario_ffmpeg_list_options() {
  local ffmpeg out
  ffmpeg=$(ffmpeg_exe)
  register
  out=$(w "$ffmpeg" -hide_banner -list_options true -f dshow -i video="$camera" 2>&1 || true)
  printf '%s\n' "$out" | grep -F 'dshow' || true
  local sizes want
  sizes=$(grep -o 'max s=[0-9]*x[0-9]*' <<<"$out" | sed 's/max s=//' | sort -u | tr '\n' ' ')
  want="1024x768 1280x720 1980x1080 640x480 800x600 "
  [ "$sizes" = "$want" ] || fail "ffmpeg lists the sizes '$sizes', not '$want'"
  [ "$(grep -c 'max s=' <<<"$out")" = 5 ] || fail "not exactly five capabilities"
  grep -q 'Pin "Output"' <<<"$out" || fail "the pin is not listed as \"Output\""
  echo "PASS"
}

# Captures frames while the test writer serves its pattern, each frame with the next seed, and
# checks every captured frame natively: the initial black frame, or the letterboxed pattern of
# one of the seeds, pixel for pixel.
scenario_ffmpeg_capture() {
  local ffmpeg source seed=1000 frames=8 output size_args=()
  : "${QZ_TEST_WRITER:?}" "${QZ_COMPARE_FRAMES:?}"
  ffmpeg=$(ffmpeg_exe)
  if [ -n "${SIZE:-}" ]; then
    output=$SIZE
    size_args=(-video_size "$SIZE")
    source=333x250  # an odd scale: the truncation of the mapping shows in every row
  else
    output=1980x1080
    source=700x300  # wider than 16:9: borders above and below, an odd scale
  fi
  register
  step "writer serves $source from seed $seed"
  wine "$QZ_TEST_WRITER" serve --size "$source" --seed "$seed" --vary --interval 33 \
    --duration 60 </dev/null >"$work/writer.log" 2>&1 &
  writer_pid=$!

  step "ffmpeg captures $frames frames ${SIZE:+at $SIZE}"
  local raw="$work/capture.raw"
  local rc=0
  w "$ffmpeg" -hide_banner -nostdin -f dshow -rtbufsize 200M "${size_args[@]}" \
    -i video="$camera" -frames:v "$frames" -vsync passthrough -f rawvideo -pix_fmt bgr24 \
    -y "$(winepath -w "$raw")" \
    >"$work/ffmpeg.log" 2>&1 || rc=$?
  grep -E 'Stream #|frame=' "$work/ffmpeg.log" | tr '\r' '\n' | tail -n 3 || true
  [ "$rc" = 0 ] || { cat "$work/ffmpeg.log"; fail "ffmpeg answered $rc"; }
  grep -q "bgr24, $output" "$work/ffmpeg.log" || fail "ffmpeg did not open the stream at $output"
  kill "$writer_pid" 2>/dev/null || true
  wait "$writer_pid" 2>/dev/null || true
  writer_pid=

  step "every frame checked against the native mapping"
  "$QZ_COMPARE_FRAMES" "$raw" "$output" "$source" "$seed" $((seed + 3000)) $((frames / 2)) ||
    fail "the captured frames are not the letterboxed pattern"
  rm -f "$raw"
  echo "PASS"
}

# ---- Both bitnesses in one win64 prefix: the 64-bit build's camera and clients (QZ_DLL, ...)
# beside the 32-bit build's (QZ_PEER_...).

need_peer() {
  [ -d "$WINEPREFIX/drive_c/windows/syswow64" ] || fail "this scenario needs a win64 prefix"
  local f
  for f in "$QZ_PEER_DLL" "$QZ_PEER_TEST_WRITER" "$QZ_PEER_CAPTURE_CLIENT" "$@"; do
    [ -f "$f" ] || fail "$f is missing: build the mingw-i686 preset first"
  done
  [ "$(pe_bits "$QZ_DLL")" = 64 ] && [ "$(pe_bits "$QZ_PEER_DLL")" = 32 ] ||
    fail "QZ_DLL must be the 64-bit camera and QZ_PEER_DLL the 32-bit one"
}

# The camera as the registry view of one bitness has it: `expect_registered BITS DLL` checks the
# server key and the category entry; `expect_unregistered BITS` checks both are gone.
view_of() { if [ "$1" = 32 ]; then echo /reg:32; fi; }
expect_registered() {
  local bits=$1 dll=$2 view clsid
  read -ra view <<<"$(view_of "$bits")"
  clsid=$(category_entry)
  [ -n "$clsid" ] || fail "the $bits-bit view has no \"$camera\" in the video input category"
  [ "$(reg_value "HKCR\\CLSID\\$clsid\\InprocServer32" "")" = "$(winepath -w "$dll")" ] ||
    fail "the $bits-bit view's InprocServer32 is not $dll"
  [ "$(reg_value "HKCR\\CLSID\\$clsid\\InprocServer32" ThreadingModel)" = Both ] ||
    fail "the $bits-bit view's ThreadingModel is not Both"
  echo "$bits-bit view: $clsid from $(winepath -w "$dll")"
}
expect_unregistered() {
  local view
  read -ra view <<<"$(view_of "$1")"
  [ -z "$(category_entry)" ] || fail "the $1-bit view still has the category entry"
  if w reg query "HKCR\\CLSID\\{3BC04284-8A92-4527-9FC1-377B236E9233}" "${view[@]}" \
    >/dev/null 2>&1; then
    fail "the $1-bit view still has the server key"
  fi
}

# A client of each bitness: ffmpeg lists the camera (or must not), and our capture graph client
# creates the camera from its own view's DLL and streams from it.
expect_listed() {
  local ffmpeg=$1 want=$2 out
  out=$(w "$ffmpeg" -hide_banner -list_devices true -f dshow -i dummy 2>&1 || true)
  if grep -qF "\"$camera\"" <<<"$out"; then
    [ "$want" = yes ] || fail "$ffmpeg still lists \"$camera\""
  else
    [ "$want" = no ] || fail "$ffmpeg does not list \"$camera\""
  fi
}
expect_streams() {
  w "$1" --gtest_filter='*ListsTheCamera*:*Streams*' --gtest_brief=1 >"$work/client.log" 2>&1 ||
    { cat "$work/client.log"; fail "$1 did not create and stream the camera"; }
}

# A writer of one bitness stores a frame with a 64-bit stamp that uses its high half; the camera's
# reader of the other bitness, in its own process, must see the same header and pixels.
scenario_channel_layout() {
  : "${QZ_TEST_WRITER:?}" "${QZ_CHANNEL_PROBE:?}" "${QZ_PEER_CHANNEL_PROBE:?}"
  need_peer "$QZ_PEER_CHANNEL_PROBE" "$QZ_CHANNEL_PROBE"
  local stamp=81985529216486895  # 0x0123456789ABCDEF
  local pair writer probe
  for pair in "$QZ_PEER_TEST_WRITER $QZ_CHANNEL_PROBE" "$QZ_TEST_WRITER $QZ_PEER_CHANNEL_PROBE"; do
    read -r writer probe <<<"$pair"
    step "$(pe_bits "$writer")-bit writer, $(pe_bits "$probe")-bit camera reader"
    local log=$work/probe.log
    : >"$log"
    wine "$probe" 333x250 77 "$stamp" </dev/null >"$log" 2>&1 &
    writer_pid=$!
    local i
    for ((i = 0; i < 300; ++i)); do
      grep -q '^ready' "$log" && break
      sleep 0.1
    done
    grep -q '^ready' "$log" || { cat "$log"; fail "the reader did not open the channel"; }
    w "$writer" write --size 333x250 --seed 77 --stamp "$stamp" || fail "the writer failed"
    local rc=0
    wait "$writer_pid" || rc=$?
    writer_pid=
    tr -d '\r' <"$log"
    [ "$rc" = 0 ] || fail "the reader saw another frame than the writer stored"
  done
  echo "PASS"
}

# Registering, re-registering and unregistering one bitness leaves the other registered and
# working: each registry view keeps its own DLL, and each bitness's clients find their own.
scenario_side_by_side() {
  need_peer
  local dll64=$QZ_DLL dll32=$QZ_PEER_DLL ffmpeg64 ffmpeg32
  ffmpeg64=$(ffmpeg_exe)
  ffmpeg32=$(QZ_ARCH=i686 QZ_FFMPEG_DIR=${QZ_PEER_FFMPEG_DIR:?} ffmpeg_exe)
  also_unregister=("$dll32" "$dll64")
  unregister "$dll32" || true
  unregister "$dll64" || true

  step "each DLL registers with its own regsvr32 into its own view"
  register "$dll32"
  register "$dll64"
  expect_registered 32 "$dll32"
  expect_registered 64 "$dll64"
  step "clients of both bitnesses list the camera and create their own DLL"
  expect_listed "$ffmpeg32" yes
  expect_listed "$ffmpeg64" yes
  expect_streams "$QZ_PEER_CAPTURE_CLIENT"
  expect_streams "$QZ_CAPTURE_CLIENT"

  step "registering the 32-bit DLL again leaves the 64-bit one as it was"
  register "$dll32"
  expect_registered 32 "$dll32"
  expect_registered 64 "$dll64"
  step "unregistering the 32-bit DLL leaves the 64-bit one registered and working"
  unregister "$dll32" || fail "regsvr32 /u of the 32-bit DLL answered $?"
  expect_unregistered 32
  expect_registered 64 "$dll64"
  expect_listed "$ffmpeg32" no
  expect_listed "$ffmpeg64" yes
  expect_streams "$QZ_CAPTURE_CLIENT"

  step "the other way round: the 64-bit DLL again, re-registered, then unregistered"
  register "$dll32"
  register "$dll64"
  expect_registered 32 "$dll32"
  unregister "$dll64" || fail "regsvr32 /u of the 64-bit DLL answered $?"
  expect_unregistered 64
  expect_registered 32 "$dll32"
  expect_listed "$ffmpeg64" no
  expect_listed "$ffmpeg32" yes
  expect_streams "$QZ_PEER_CAPTURE_CLIENT"

  unregister "$dll32" || fail "regsvr32 /u of the 32-bit DLL answered $?"
  expect_unregistered 32
  expect_unregistered 64
  also_unregister=()
  echo "PASS"
}

# One writer, two cameras in two processes of different bitness, each client at its own size: the
# writer's event wakes only one reader per frame, and still each capture must be the pattern.
# Every camera re-initialises the section to black when it opens, so the writer starts only once
# both clients have opened theirs; until then both capture the initial black frame.
scenario_two_clients() {
  : "${QZ_COMPARE_FRAMES:?}"
  need_peer
  local dll64=$QZ_DLL dll32=$QZ_PEER_DLL ffmpeg64 ffmpeg32 source=333x250 seed=5000 frames=90
  ffmpeg64=$(ffmpeg_exe)
  ffmpeg32=$(QZ_ARCH=i686 QZ_FFMPEG_DIR=${QZ_PEER_FFMPEG_DIR:?} ffmpeg_exe)
  also_unregister=("$dll32" "$dll64")
  register "$dll32"
  register "$dll64"

  step "the 32-bit ffmpeg at 640x480 and the 64-bit one at 1024x768, at the same time"
  local pids=() bits size ffmpeg
  for bits in 32 64; do
    if [ "$bits" = 32 ]; then size=640x480 ffmpeg=$ffmpeg32; else size=1024x768 ffmpeg=$ffmpeg64; fi
    timeout -k 5 120 wine "$ffmpeg" -hide_banner -nostdin -f dshow -rtbufsize 200M \
      -video_size "$size" -i video="$camera" -frames:v "$frames" -vsync passthrough \
      -f rawvideo -pix_fmt bgr24 -y "$(winepath -w "$work/capture$bits.raw")" </dev/null \
      >"$work/ffmpeg$bits.log" 2>&1 &
    pids+=($!)
  done
  local i
  for ((i = 0; i < 600; ++i)); do
    grep -q '^Input #0' "$work/ffmpeg32.log" && grep -q '^Input #0' "$work/ffmpeg64.log" && break
    sleep 0.1
  done

  step "a 32-bit writer serves $source from seed $seed"
  wine "$QZ_PEER_TEST_WRITER" serve --size "$source" --seed "$seed" --vary --interval 33 \
    --duration 90 </dev/null >"$work/writer.log" 2>&1 &
  writer_pid=$!
  local rc32=0 rc64=0
  wait "${pids[0]}" || rc32=$?
  wait "${pids[1]}" || rc64=$?
  kill "$writer_pid" 2>/dev/null || true
  wait "$writer_pid" 2>/dev/null || true
  writer_pid=
  [ "$rc32" = 0 ] || { tr -d '\r' <"$work/ffmpeg32.log"; fail "the 32-bit ffmpeg answered $rc32"; }
  [ "$rc64" = 0 ] || { tr -d '\r' <"$work/ffmpeg64.log"; fail "the 64-bit ffmpeg answered $rc64"; }
  grep -q "bgr24, 640x480" "$work/ffmpeg32.log" || fail "the 32-bit ffmpeg did not open 640x480"
  grep -q "bgr24, 1024x768" "$work/ffmpeg64.log" || fail "the 64-bit ffmpeg did not open 1024x768"

  step "both captures checked against the native mapping"
  local result
  for bits in 32 64; do
    if [ "$bits" = 32 ]; then size=640x480; else size=1024x768; fi
    result=$("$QZ_COMPARE_FRAMES" "$work/capture$bits.raw" "$size" "$source" "$seed" \
      $((seed + 5000)) 8) || { echo "$result"; fail "the $bits-bit client's frames are not the pattern"; }
    echo "$bits-bit client: $(tail -n 1 <<<"$result")"
  done
  rm -f "$work"/capture*.raw
  echo "PASS"
}

case $scenario in
  registration) scenario_registration ;;
  capture-graph) scenario_capture_graph ;;
  ffmpeg-list-devices) scenario_ffmpeg_list_devices ;;
  ffmpeg-list-options) scenario_ffmpeg_list_options ;;
  ffmpeg-capture) scenario_ffmpeg_capture ;;
  channel-layout) scenario_channel_layout ;;
  side-by-side) scenario_side_by_side ;;
  two-clients) scenario_two_clients ;;
  *) echo "e2e: unknown scenario $scenario" >&2; exit 2 ;;
esac
