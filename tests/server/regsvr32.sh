#!/usr/bin/env bash
# Registration the way users do it: Wine's regsvr32 and regsvr32 /u against the built DLL,
# with the entries read back through Wine's reg.exe (the registry reaches user.reg and
# system.reg only when the wineserver ends, so the files are no witness).
#
#   regsvr32.sh PATH-TO-QZCapture.dll
# No `set -e`: many commands here are expected to fail (the clean start, the probes of keys that
# must be gone, the last /u); every real failure goes through fail(), which also removes what was
# registered before it exits.
set -uo pipefail
dll=${1:?usage: regsvr32.sh QZCapture.dll}
: "${WINEPREFIX:?}"
readonly clsid='{3BC04284-8A92-4527-9FC1-377B236E9233}'
readonly server="HKCR\\CLSID\\$clsid"
readonly entry="HKCR\\CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\$clsid"
windll=$(winepath -w "$dll")
# The loader of the DLL's bitness (ctest passes it): in a win64 prefix wine64, whose regsvr32 and
# reg are the 64-bit ones.
wine() { "${QZ_WINE:-wine}" "$@"; }

fail() {
  echo "FAIL: $*" >&2
  wine regsvr32 /s /u "$windll" </dev/null >/dev/null 2>&1
  exit 1
}
w() { wine "$@" </dev/null 2>/dev/null | tr -d '\r'; }
# The data of one value ("" for the default), or nothing when the key or value is missing.
value() {
  local flag=(/v "$2")
  [ -n "$2" ] || flag=(/ve)
  w reg query "$1" "${flag[@]}" | awk -F'    ' 'NF >= 4 && $3 ~ /^REG_/ { print $4 }'
}
exists() { wine reg query "$1" </dev/null >/dev/null 2>&1; }

wine regsvr32 /s /u "$windll" </dev/null >/dev/null 2>&1  # a clean start; may well fail

wine regsvr32 /s "$windll" </dev/null >/dev/null 2>&1 || fail "regsvr32 answered $?"
[ "$(value "$server" "")" = "Lingavox Subtitles" ] || fail "server key name: '$(value "$server" "")'"
[ "$(value "$server\\InprocServer32" "")" = "$windll" ] ||
  fail "InprocServer32: '$(value "$server\\InprocServer32" "")'"
[ "$(value "$server\\InprocServer32" ThreadingModel)" = "Both" ] || fail "ThreadingModel"
[ "$(value "$entry" FriendlyName)" = "Lingavox Subtitles" ] || fail "category entry's name"
[ "$(value "$entry" CLSID)" = "$clsid" ] || fail "category entry's CLSID"

wine regsvr32 /s "$windll" </dev/null >/dev/null 2>&1 || fail "second regsvr32 answered $?"
wine regsvr32 /s /u "$windll" </dev/null >/dev/null 2>&1 || fail "regsvr32 /u answered $?"
exists "$entry" && fail "the category entry stayed after one regsvr32 /u"
exists "$server" && fail "the server key stayed after one regsvr32 /u"

# Nothing of ours left: a second /u has nothing to do and succeeds.
wine regsvr32 /s /u "$windll" </dev/null >/dev/null 2>&1 || fail "a second regsvr32 /u answered $?"

# Half removed, the way a user or an interrupted uninstall leaves it: the category entry deleted
# by hand. /u still removes the server key and succeeds.
wine regsvr32 /s "$windll" </dev/null >/dev/null 2>&1 || fail "regsvr32 answered $?"
w reg delete "$entry" /f >/dev/null || fail "could not delete the category entry"
wine regsvr32 /s /u "$windll" </dev/null >/dev/null 2>&1 ||
  fail "regsvr32 /u without the category entry answered $?"
exists "$server" && fail "the server key stayed when the category entry was already gone"
echo "regsvr32 and regsvr32 /u: entries written and removed"
