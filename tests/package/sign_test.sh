#!/usr/bin/env bash
# Signed packages: tools/package.sh --sign with a throwaway self-signed code-signing certificate.
# Every DLL and EXE in every package, and each installer itself, must carry a valid signature
# by it; a changed byte must break it; the password must never reach a command line or the
# output.
#
#   sign_test.sh NAME=VALUE...
#
# Values (ctest passes them): QZ_I686_BUILD_DIR, QZ_X86_64_BUILD_DIR (built trees), QZ_WORK (a
# scratch folder). The Wine environment comes from ctest (package.sh reads the registration in
# the trees' prefixes).
#
# What only Windows can show: a certificate from a CA that Windows trusts, SmartScreen's
# reputation of it, and a timestamp server's answer (none is reachable here).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
for assignment in "$@"; do
  case $assignment in
    QZ_*=*) export "${assignment?}" ;;
    *) echo "sign_test: unexpected argument $assignment" >&2; exit 2 ;;
  esac
done
: "${QZ_WORK:?}" "${QZ_I686_BUILD_DIR:?}" "${QZ_X86_64_BUILD_DIR:?}"
work=$QZ_WORK/sign
rm -rf "$work"
mkdir -p "$work/bin"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "--- $*"; }

step "a throwaway self-signed code-signing certificate"
# A password with a space and shell characters: it must arrive whole and never on a command line.
export QZ_SIGN_PASSWORD='thr0waway pass;$word'
openssl req -x509 -newkey rsa:3072 -sha256 -days 2 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -subj "/CN=QZCapture test signer" -addext extendedKeyUsage=codeSigning \
  >/dev/null 2>&1 || fail "openssl req failed"
openssl pkcs12 -export -out "$work/test.pfx" -inkey "$work/key.pem" -in "$work/cert.pem" \
  -passout env:QZ_SIGN_PASSWORD || fail "openssl pkcs12 failed"

# osslsigncode on PATH records each command line before it runs the real one.
real=$(command -v osslsigncode) || fail "osslsigncode is missing"
cat >"$work/bin/osslsigncode" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/argv.log"
exec "$real" "\$@"
EOF
chmod +x "$work/bin/osslsigncode"
package() {  # DIST ARGS...: tools/package.sh --no-build into $work/DIST, its output in DIST.log
  local dist=$1
  shift
  PATH=$work/bin:$PATH QZ_DIST=$work/$dist "$repo/tools/package.sh" --no-build "$@" \
    >"$work/$dist.log" 2>&1
}

step "tools/package.sh --sign signs every DLL and EXE, then each installer"
package signed --sign "$work/test.pfx" || { cat "$work/signed.log"; fail "the signed build failed"; }
grep -q 'signed the DLLs and programs' "$work/signed.log" || fail "the output does not say it signed"
if grep -q UNSIGNED "$work/signed.log"; then fail "a signed build calls itself unsigned"; fi
if grep -rqF "$QZ_SIGN_PASSWORD" "$work/argv.log" "$work/signed.log"; then
  fail "the password reached a command line or the output"
fi
grep -q -- '-readpass /dev/fd/' "$work/argv.log" || fail "the password did not go through a file descriptor"
grep -q -- '-h sha256' "$work/argv.log" || fail "not signed with SHA-256"

verify() { osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >"$work/verify.log" 2>&1; }
mkdir -p "$work/files"
checked=0
for msi in "$work"/signed/QZCapture-*.msi; do
  verify "$msi" || { cat "$work/verify.log"; fail "$(basename "$msi") carries no valid signature"; }
  dir=$work/files/$(basename "$msi" .msi)
  mkdir -p "$dir"
  (cd "$dir" && msiextract "$msi" >/dev/null) || fail "msiextract $(basename "$msi") failed"
  checked=$((checked + 1))
done
mkdir -p "$work/files/zip"
(cd "$work/files/zip" && cmake -E tar xf "$work"/signed/QZCapture-*-win.zip)
pe_files=$(find "$work/files" -iname '*.dll' -o -iname '*.exe' | sort)
[ "$(grep -c . <<<"$pe_files")" -ge 7 ] || fail "too few DLLs and EXEs in the packages: $pe_files"
while IFS= read -r f; do
  verify "$f" || { cat "$work/verify.log"; fail "${f#"$work"/files/} carries no valid signature"; }
  checked=$((checked + 1))
done <<<"$pe_files"
echo "    $checked files verified against the test certificate"

step "a changed byte breaks the signature"
for f in "$(ls "$work"/signed/QZCapture-*-x64.msi)" "$(grep -m1 -i 'x64.*QZCapture.dll$' <<<"$pe_files")"; do
  cp "$f" "$work/changed"
  size=$(stat -c %s "$work/changed")
  # The byte in the middle: inside the code of a DLL, inside a stream of an installer.
  byte=$(od -An -tu1 -j$((size / 2)) -N1 "$work/changed" | tr -d ' ')
  printf "\\$(printf '%03o' $(((byte + 1) % 256)))" |
    dd of="$work/changed" bs=1 seek=$((size / 2)) conv=notrunc status=none
  if verify "$work/changed"; then fail "$(basename "$f") still verifies with a changed byte"; fi
done

step "a wrong password stops the build"
if QZ_SIGN_PASSWORD=wrong package wrong --sign "$work/test.pfx"; then
  fail "the build succeeded with a wrong password"
fi
grep -q 'signing .* failed' "$work/wrong.log" || fail "no message for the failed signature"

step "--timestamp reaches osslsigncode; an unreachable server stops the build"
: >"$work/argv.log"
if package stamped --sign "$work/test.pfx" --timestamp http://127.0.0.1:9/; then
  fail "the build succeeded without its timestamp"
fi
grep -q -- '-ts http://127.0.0.1:9/' "$work/argv.log" || fail "the timestamp server was not passed on"

step "an unsigned build says so"
package unsigned || { cat "$work/unsigned.log"; fail "the unsigned build failed"; }
grep -q 'UNSIGNED build' "$work/unsigned.log" || fail "the unsigned build does not say so"
if osslsigncode verify -in "$(ls "$work"/unsigned/QZCapture-*-x86.msi)" >/dev/null 2>&1; then
  fail "the unsigned installer carries a signature"
fi
rm -rf "$work"
echo "PASS"
