#!/usr/bin/env bash
# qzfeed into the camera under Wine, one scenario per call:
#
#   qzfeed_e2e.sh SCENARIO NAME=VALUE...
#
# Scenarios: raw (frames piped in, each captured frame checked pixel for pixel), image (a PNG
# and a BMP, lossless, checked the same way; a JPEG decoded), srt (subtitles over a picture: the
# frames between cues are the picture exactly, those of a cue differ only in the subtitle band),
# bad-input (each refusal: its exit
# code and its one line). Values (ctest passes them): QZ_DLL, QZ_QZFEED, QZ_RAW_PATTERN,
# QZ_COMPARE_FRAMES, QZ_ARCH, QZ_FFMPEG_DIR, QZ_WORK. The Wine environment (QZ_WINE among it) comes
# from ctest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
scenario=${1:?usage: qzfeed_e2e.sh SCENARIO NAME=VALUE...}
shift
for assignment in "$@"; do
  case $assignment in
    QZ_*=*) export "${assignment?}" ;;
    *) echo "qzfeed_e2e: unexpected argument $assignment" >&2; exit 2 ;;
  esac
done
: "${WINEPREFIX:?}" "${QZ_DLL:?}" "${QZ_QZFEED:?}" "${QZ_WORK:?}"
export WINEDEBUG=${WINEDEBUG:--all} WINEARCH=${WINEARCH:-win32} LC_ALL=C.UTF-8
. "$repo/tools/wine-loader.sh"
wine_loader_first "$QZ_WORK" "${QZ_WINE:-wine}"
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
[ -f "$WINEPREFIX/system.reg" ] || "$repo/tools/wine-prefix.sh" up

readonly camera="Lingavox Subtitles"
work=$QZ_WORK/$scenario
rm -rf "$work"
mkdir -p "$work"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "--- $*"; }
win() { winepath -w "$1"; }

feeder_pid=
registered=0
cleanup() {
  if [ -n "$feeder_pid" ]; then
    kill "$feeder_pid" 2>/dev/null || true
    wait "$feeder_pid" 2>/dev/null || true
  fi
  if [ "$registered" = 1 ]; then
    wine regsvr32 /s /u "$(win "$QZ_DLL")" </dev/null >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT
register() {
  wine regsvr32 /s "$(win "$QZ_DLL")" </dev/null >/dev/null 2>&1 || fail "regsvr32 answered $?"
  registered=1
}
ffmpeg_exe() {
  "$repo/tools/fetch-ffmpeg.sh" "${QZ_FFMPEG_DIR:?}" >/dev/null || fail "could not fetch ffmpeg"
  echo "$QZ_FFMPEG_DIR/ffmpeg.exe"
}
stop_feeder() {
  kill "$feeder_pid" 2>/dev/null || true
  wait "$feeder_pid" 2>/dev/null || true
  feeder_pid=
}

# capture NAME OUTPUT_SIZE FRAMES: FRAMES frames from the camera at OUTPUT_SIZE (empty: the
# camera's default), as packed top-down bgr24, into $work/NAME.raw.
capture() {
  local name=$1 size=$2 frames=$3 ffmpeg size_args=() rc=0
  ffmpeg=$(ffmpeg_exe)
  [ -n "$size" ] && size_args=(-video_size "$size")
  timeout -k 5 120 wine "$ffmpeg" -hide_banner -nostdin -f dshow -rtbufsize 200M \
    "${size_args[@]}" -i video="$camera" -frames:v "$frames" -vsync passthrough \
    -f rawvideo -pix_fmt bgr24 -y "$(win "$work/$name.raw")" </dev/null \
    >"$work/$name.ffmpeg.log" 2>&1 || rc=$?
  [ "$rc" = 0 ] || { tr -d '\r' <"$work/$name.ffmpeg.log"; fail "ffmpeg answered $rc"; }
}

# check NAME OUTPUT SOURCE FIRST_SEED LAST_SEED MIN_PATTERN_FRAMES
check() {
  local name=$1
  shift
  "${QZ_COMPARE_FRAMES:?}" "$work/$name.raw" "$@" >"$work/$name.check.log" ||
    { cat "$work/$name.check.log"; fail "$name: the captured frames are not what was fed"; }
  tail -n 1 "$work/$name.check.log"
  rm -f "$work/$name.raw"
}

# The pattern of one seed as a packed top-down bgr24 frame, then as a picture file.
picture_of_seed() {
  local size=$1 seed=$2 file=$3 ffmpeg
  ffmpeg=$(ffmpeg_exe)
  "${QZ_RAW_PATTERN:?}" "$size" "$seed" 1 >"$work/seed.raw"
  wine "$ffmpeg" -hide_banner -nostdin -loglevel error -f rawvideo -pix_fmt bgr24 -s "$size" \
    -i "$(win "$work/seed.raw")" -frames:v 1 -y "$(win "$file")" </dev/null >/dev/null 2>&1 ||
    fail "ffmpeg could not make $file"
}

scenario_raw() {
  register
  # Two ways in: the default bgr24 (what ffmpeg's rawvideo bgr24 gives) and rgb24; an odd source
  # size and scale, so that a row or byte out of place shows in every row.
  local order size seed
  for order in bgr24 rgb24; do
    if [ "$order" = bgr24 ]; then size=640x480 seed=5000; else size=1980x1080 seed=7000; fi
    step "raw $order 333x250, seeds from $seed, captured at $size"
    # 60 s of frames at 15 a second: more than the capture needs; the feeder is ended after it.
    "$QZ_RAW_PATTERN" 333x250 "$seed" 900 "$order" |
      wine "$QZ_QZFEED" raw 333x250 "$order" --rate 15 >"$work/feeder-$order.log" 2>&1 &
    feeder_pid=$!
    sleep 1
    capture "raw-$order" "$size" 8
    stop_feeder
    check "raw-$order" "$size" 333x250 "$seed" $((seed + 900)) 4
  done
  echo "PASS"
}

scenario_image() {
  register
  local kind
  for kind in png bmp; do
    step "image $kind 333x250 of seed 9100, captured at 640x480"
    picture_of_seed 333x250 9100 "$work/card.$kind"
    wine "$QZ_QZFEED" image "$(win "$work/card.$kind")" --rate 15 --duration 60 \
      >"$work/feeder-$kind.log" 2>&1 &
    feeder_pid=$!
    sleep 1
    capture "image-$kind" 640x480 6
    stop_feeder
    check "image-$kind" 640x480 333x250 9100 9100 3
  done
  step "image jpeg: decoded and written once"
  picture_of_seed 333x250 9100 "$work/card.jpg"
  local out
  out=$(wine "$QZ_QZFEED" image "$(win "$work/card.jpg")" --once 2>&1 </dev/null | tr -d '\r') ||
    fail "qzfeed image card.jpg: $out"
  grep -q 'image .*333x250, 1 frames sent' <<<"$out" || fail "unexpected status: $out"
  echo "PASS"
}

scenario_srt() {
  register
  # Half a second of a line, half a second without, for 40 seconds; the background is the
  # pattern of one seed at the picture's own size, so that a frame between cues is that pattern.
  local k srt=$work/blink.srt
  : >"$srt"
  for k in $(seq 0 39); do
    printf '%d\r\n00:00:%02d,000 --> 00:00:%02d,500\r\nLine %d\r\n\r\n' $((k + 1)) "$k" "$k" \
      $((k + 1)) >>"$srt"
  done
  picture_of_seed 320x240 9300 "$work/background.png"
  step "srt over the pattern of seed 9300, 320x240, captured at 640x480"
  wine "$QZ_QZFEED" srt "$(win "$srt")" --background "$(win "$work/background.png")" \
    --size 320x240 --rate 15 >"$work/feeder.log" 2>&1 &
  feeder_pid=$!
  sleep 1
  capture srt 640x480 45
  stop_feeder
  # compare_frames answers 1 for the cue frames, which are not the pattern: its lines are read.
  "$QZ_COMPARE_FRAMES" "$work/srt.raw" 640x480 320x240 9300 9300 0 >"$work/srt.check.log" || true
  rm -f "$work/srt.raw"
  local between cue other
  between=$(grep -c ': pattern seed 9300$' "$work/srt.check.log" || true)
  # A cue's frame: the picture exactly down to the subtitle band (which starts below 60 % of the
  # height), different from there on.
  cue=$(awk '/WRONG/ { for (i = 1; i <= NF; ++i) if ($i == "y") y = $(i + 1);
                        if (y + 0 >= 288) ++n } END { print n + 0 }' "$work/srt.check.log")
  other=$(awk '/WRONG/ { for (i = 1; i <= NF; ++i) if ($i == "y") y = $(i + 1);
                          if (y + 0 < 288) ++n } END { print n + 0 }' "$work/srt.check.log")
  echo "$between frames between cues, $cue frames of a cue, $other others"
  [ "$other" = 0 ] || { cat "$work/srt.check.log"; fail "frames that are neither"; }
  [ "$between" -ge 3 ] && [ "$cue" -ge 3 ] ||
    { cat "$work/srt.check.log"; fail "the capture does not show both cues and the gaps"; }
  echo "PASS"
}

scenario_bad_input() {
  local ffmpeg
  ffmpeg=$(ffmpeg_exe)
  echo "just text" >"$work/not-an-image.png"
  printf '1\n00:00:00,000 --> 00:00:01,000\nfine\n\n2\n00:00:02,000 -> 00:00:03,000\nbad\n' \
    >"$work/bad.srt"
  # A picture above what the section holds: 3000 x 2000 is 6000000 pixels.
  wine "$ffmpeg" -hide_banner -nostdin -loglevel error -f lavfi -i color=c=red:s=3000x2000 \
    -frames:v 1 -y "$(win "$work/huge.png")" </dev/null >/dev/null 2>&1 ||
    fail "ffmpeg could not make huge.png"
  printf 'x%.0s' $(seq 1 50) >"$work/50-bytes"
  : >"$work/empty"

  # args | standard input | exit code | the line it must print
  local cases=(
    "image missing.png|empty|1|cannot open 'missing.png': no such file"
    "image $(win "$work/not-an-image.png")|empty|1|is not an image that can be decoded"
    "image $(win "$work")|empty|1|is a folder, not an image"
    "image $(win "$work/huge.png")|empty|1|3000x2000 (6000000 pixels) is larger than the camera's frame section holds: at most 3999994 pixels"
    "srt missing.srt|empty|1|cannot open 'missing.srt': no such file"
    "srt $(win "$work/bad.srt")|empty|1|bad.srt line 6: expected a time line"
    "text x --background missing.png|empty|1|--background: cannot open 'missing.png'"
    "raw 4x4|50-bytes|1|standard input ended 2 bytes into frame 2 (a 4x4 frame is 48 bytes); that partial frame was not written"
    "raw 4x4|empty|0|raw bgr24 4x4, 0 frames sent"
    "raw 3840x2160|empty|2|3840x2160 (8294400 pixels) is larger than the camera's frame section holds: at most 3999994 pixels"
    "raw 640x0|empty|2|raw: '640x0' is not a frame size WxH"
    "webcam|empty|2|unknown source 'webcam'"
    "pattern --rate 0|empty|2|--rate: '0' is not a rate from 0.1 to 120"
  )
  local c args input want says out rc failed=0
  for c in "${cases[@]}"; do
    IFS='|' read -r args input want says <<<"$c"
    rc=0
    # Refusals without the status line: their one line is all they print.
    [ "$want" = 0 ] || args="$args --quiet"
    # shellcheck disable=SC2086 # the arguments are words
    out=$(timeout -k 5 60 wine "$QZ_QZFEED" $args <"$work/$input" 2>&1 | tr -d '\r') || rc=$?
    out=$(grep -v '^ALSA lib' <<<"$out" || true)
    if [ "$rc" != "$want" ] || ! grep -qF -- "$says" <<<"$out" ||
      { [ "$want" != 0 ] && [ "$(wc -l <<<"$out")" != 1 ]; }; then
      echo "WRONG: qzfeed $args: exit $rc (want $want), said: $out"
      failed=1
    else
      echo "ok: qzfeed $args -> $rc: $out"
    fi
  done
  [ "$failed" = 0 ] || fail "qzfeed answered bad input wrongly"
  echo "PASS"
}

case $scenario in
  raw) scenario_raw ;;
  image) scenario_image ;;
  srt) scenario_srt ;;
  bad-input) scenario_bad_input ;;
  *) echo "qzfeed_e2e: unknown scenario $scenario" >&2; exit 2 ;;
esac
