#!/usr/bin/env bash
# Makes the release packages for Windows users, in dist/:
#   QZCapture-<version>-x64.msi  64-bit Windows: both DLLs (each registered in its own registry
#                                view), the 64-bit qzfeed.exe, and when the trees build qzcam.exe
#                                the 64-bit one and a 32-bit one beside the 32-bit DLL; with
#                                qzcam, the optional feature VirtualCamera (the Windows 11
#                                virtual camera and its relay at every logon)
#   QZCapture-<version>-x86.msi  32-bit Windows: the 32-bit DLL, qzfeed.exe (and qzcam.exe)
#   QZCapture-<version>-win.zip  the portable form: x86/QZCapture.dll x64/QZCapture.dll
#                                install.cmd uninstall.cmd README.txt LICENSE.txt
# each with a .sha256 file beside it (sha256sum's format). The version is the top-level project
# version, the one the DLLs' version resources carry; the script checks that both DLLs carry it
# and are of the bitness their folder says.
#
#   tools/package.sh [--no-build] [--sign FILE.pfx [--timestamp URL]]
#
# Without --no-build it first builds the camera and its programs in both Windows trees (the
# mingw-i686 and mingw-x86_64 presets). --sign signs every DLL and EXE before it goes into a
# package and each MSI last (Authenticode, SHA-256), with the certificate and key of FILE.pfx; its
# password comes from the environment variable QZ_SIGN_PASSWORD and reaches osslsigncode through a
# file descriptor, never a command line. --timestamp adds an RFC 3161 timestamp from URL.
#
# The installers carry the registration in their own Registry table, so that Windows Installer
# writes, repairs, rolls back and removes it. Its rows are what each DLL's own DllRegisterServer
# writes: qzregdump registers the staged DLL in the tree's own Wine prefix, prints every value and
# unregisters it again; the DLL's path becomes the installed file's.
#
# Environment: QZ_I686_BUILD_DIR and QZ_X86_64_BUILD_DIR (default build/i686 and build/x86_64),
# QZ_DIST (default dist/). For the package tests only: QZ_MSI_VERSION gives the installers another
# product version (an older release to upgrade from), QZ_MSI_FAILING_STEP=1 adds a deferred step
# that fails after the files and the registration are written (a rollback to watch),
# QZ_MSI_VCAM_MIN_BUILD lowers the Windows build the virtual camera's actions need (22000), and
# QZ_PACKAGES picks what to make (default "zip x64 x86"; "x86" alone needs only the 32-bit tree).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
usage() {
  echo "usage: tools/package.sh [--no-build] [--sign FILE.pfx [--timestamp URL]]" >&2
  exit 2
}
build=1 pfx="" timestamp=""
while [ $# -gt 0 ]; do
  case $1 in
    --no-build) build=0 ;;
    --sign) [ $# -ge 2 ] || usage; pfx=$2; shift ;;
    --timestamp) [ $# -ge 2 ] || usage; timestamp=$2; shift ;;
    *) usage ;;
  esac
  shift
done
[ -z "$timestamp" ] || [ -n "$pfx" ] || usage
abs() { case $1 in /*) echo "$1" ;; *) echo "$repo/$1" ;; esac; }
tree32=$(abs "${QZ_I686_BUILD_DIR:-build/i686}")
tree64=$(abs "${QZ_X86_64_BUILD_DIR:-build/x86_64}")
dist=$(abs "${QZ_DIST:-dist}")
[ -z "$pfx" ] || pfx=$(abs "$pfx")

fail() { echo "package: $*" >&2; exit 1; }
packages=" ${QZ_PACKAGES:-zip x64 x86} "
want() { [[ $packages == *" $1 "* ]]; }
# The 64-bit tree is needed for the zip and the x64 installer.
need64=0
if want zip || want x64; then need64=1; fi
if [ -n "$pfx" ]; then
  [ -f "$pfx" ] || fail "no certificate file $pfx"
  [ -n "${QZ_SIGN_PASSWORD+set}" ] || fail "--sign needs the certificate's password in QZ_SIGN_PASSWORD"
fi

# The programs that go into the installers beside the DLL; qzcam only once the trees build it.
programs=(qzfeed)
[ -f tools/qzcam/CMakeLists.txt ] && programs+=(qzcam)
if [ "$build" = 1 ]; then
  tools/bootstrap.sh
  presets=(mingw-i686)
  [ "$need64" = 0 ] || presets+=(mingw-x86_64)
  for preset in "${presets[@]}"; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target QZCapture qzregdump "${programs[@]}"
  done
fi
for tool in wixl msibuild msiinfo; do
  command -v "$tool" >/dev/null || fail "$tool is missing (Debian: apt-get install wixl msitools)"
done
[ -z "$pfx" ] || command -v osslsigncode >/dev/null || fail "osslsigncode is missing"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree32/CMakeCache.txt" 2>/dev/null || true)
[ -n "$version" ] || fail "$tree32 is not a configured build tree"
[ "$need64" = 0 ] ||
  [ "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree64/CMakeCache.txt" 2>/dev/null)" = "$version" ] ||
  fail "$tree64 is not a configured build tree of version $version"
msi_version=${QZ_MSI_VERSION:-$version}

# The machine field of a PE image's file header.
pe_machine() {
  local pe
  pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  od -An -tx2 -j$((pe + 4)) -N2 "$1" | tr -d ' '
}
check_pe() {
  local file=$1 machine=$2
  [ -f "$file" ] || fail "$file is missing; build it first (or run without --no-build)"
  [ "$(pe_machine "$file")" = "$machine" ] || fail "$file is not the expected bitness"
}
check_dll() {
  check_pe "$1" "$2"
  # The version resource's strings are UTF-16; FileVersion must be this version.
  strings -el "$1" | grep -A1 -x FileVersion | grep -qx "$version.0" ||
    fail "$1 does not carry version $version.0"
}
dll32=$tree32/server/QZCapture.dll
dll64=$tree64/server/QZCapture.dll
check_dll "$dll32" 014c
[ "$need64" = 0 ] || check_dll "$dll64" 8664
for p in "${programs[@]}"; do
  check_pe "$tree32/tools/$p/$p.exe" 014c
  [ "$need64" = 0 ] || check_pe "$tree64/tools/$p/$p.exe" 8664
done

mkdir -p "$dist"
stage=$(mktemp -d "$dist/.stage.XXXXXX")
# A package that failed half way is not left for anyone to take.
trap 'rm -rf "$stage" "$dist"/*.part' EXIT
mkdir -p "$stage/x86" "$stage/x64"
# The trees build with debug information; users get the same code without it.
i686-w64-mingw32-strip --strip-debug -o "$stage/x86/QZCapture.dll" "$dll32"
[ "$need64" = 0 ] || x86_64-w64-mingw32-strip --strip-debug -o "$stage/x64/QZCapture.dll" "$dll64"
for p in "${programs[@]}"; do
  i686-w64-mingw32-strip --strip-debug -o "$stage/x86/$p.exe" "$tree32/tools/$p/$p.exe"
  [ "$need64" = 0 ] ||
    x86_64-w64-mingw32-strip --strip-debug -o "$stage/x64/$p.exe" "$tree64/tools/$p/$p.exe"
done
# cmd.exe wants CRLF (labels and goto misbehave without); Notepad is happier with it too.
crlf() { sed 's/\r$//; s/$/\r/' "$1" >"$2"; }
crlf packaging/install.cmd "$stage/install.cmd"
crlf packaging/uninstall.cmd "$stage/uninstall.cmd"
crlf packaging/README.txt "$stage/README.txt"
crlf LICENSE.txt "$stage/LICENSE.txt"

# `sign FILE`: replaces FILE by its signed copy. The password goes through a pipe that only
# osslsigncode reads; the command line names /dev/fd/N.
sign() {
  local args=(-pkcs12 "$pfx" -h sha256 -n "Lingavox Subtitles" -in "$1" -out "$1.signed")
  [ -z "$timestamp" ] || args+=(-ts "$timestamp")
  osslsigncode sign "${args[@]}" -readpass <(printf %s "$QZ_SIGN_PASSWORD") >"$stage/sign.log" 2>&1 ||
    { cat "$stage/sign.log" >&2; fail "signing $(basename "$1") failed"; }
  mv "$1.signed" "$1"
}
if [ -n "$pfx" ]; then
  for f in "$stage"/x86/*.dll "$stage"/x86/*.exe "$stage"/x64/*.dll "$stage"/x64/*.exe; do
    [ ! -f "$f" ] || sign "$f"
  done
  echo "package: signed the DLLs and programs with $(basename "$pfx")${timestamp:+, timestamped by $timestamp}"
else
  echo "package: UNSIGNED build: no --sign certificate given, so the DLLs, programs and installers carry no signature"
fi

echo "package: programs in the installers beside the camera: ${programs[*]/%/.exe}"
checksum() { (cd "$dist" && sha256sum "$1" >"$1.sha256"); }

zipname=QZCapture-$version-win
zip=$dist/$zipname.zip
if want zip; then
  rm -f "$zip" "$zip.sha256"
  (cd "$stage" && cmake -E tar cf "$zip.part" --format=zip \
    x86/QZCapture.dll x64/QZCapture.dll install.cmd uninstall.cmd README.txt LICENSE.txt)
  mv "$zip.part" "$zip"
  checksum "$zipname.zip"
fi

# `registration_rows BITS`: what the staged DLL of that bitness registers, as qzregdump prints it,
# in its tree's own prefix (win32 for the 32-bit tree, win64 for the 64-bit one).
registration_rows() {
  local tree loader dll
  if [ "$1" = 32 ]; then tree=$tree32 loader=wine; else tree=$tree64 loader=wine64; fi
  # The loader the tree's tests use: a caller's PATH may put another `wine` first.
  loader=$(sed -n 's/^QZ_WINE_LOADER:FILEPATH=//p' "$tree/CMakeCache.txt" | grep . || echo "$loader")
  dll=$stage/x$([ "$1" = 32 ] && echo 86 || echo 64)/QZCapture.dll
  check_pe "$tree/tools/regdump/qzregdump.exe" "$([ "$1" = 32 ] && echo 014c || echo 8664)"
  WINEPREFIX=$tree/wineprefix WINEARCH=$([ "$1" = 32 ] && echo win32 || echo win64) \
    WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= \
    timeout -k 5 120 "$loader" "$tree/tools/regdump/qzregdump.exe" register \
    "$(winepath_of "$dll")" </dev/null 2>"$stage/regdump$1.log" | tr -d '\r' ||
    { cat "$stage/regdump$1.log" >&2; fail "qzregdump could not read the $1-bit registration"; }
}
# Wine's Z: drive is the Unix root.
winepath_of() { printf 'Z:%s' "$1" | tr / '\\'; }
rows=$(registration_rows 32)
[ -n "$rows" ] || fail "the 32-bit DLL registered nothing"
printf '%s\n' "$rows" >"$stage/registration32.txt"
if want x64; then
  rows=$(registration_rows 64)
  [ -n "$rows" ] || fail "the 64-bit DLL registered nothing"
  printf '%s\n' "$rows" >"$stage/registration64.txt"
fi

# `registry_xml ROWS-FILE DLL-WINDOWS-PATH FILE-ID ID-PREFIX`: wixl RegistryValue elements for the
# rows; the DLL's build-time path becomes the installed file's ([#FILE-ID]). Binary values are
# listed in $stage/binary.txt (Id TAB hex) for the patch that wixl 0.101 needs.
registry_xml() {
  # The path reaches awk through the environment: -v would read its backslashes as escapes.
  QZ_DLL_PATH=$2 awk -F'\t' -v file="$3" -v prefix="$4" -v binary="$stage/binary.txt" '
    BEGIN { dll = ENVIRON["QZ_DLL_PATH"] }
    function xml(s) { gsub(/&/, "\\&amp;", s); gsub(/</, "\\&lt;", s); gsub(/>/, "\\&gt;", s);
                      gsub(/"/, "\\&quot;", s); return s }
    # Registry values are formatted text: brackets are escaped, a leading # doubled.
    function formatted(s) { gsub(/\[/, "\001", s); gsub(/\]/, "[\\]]", s); gsub(/\001/, "[\\[]", s);
                            sub(/^#/, "##", s); return s }
    NF != 5 { print "package: bad registration row: " $0 > "/dev/stderr"; exit 1 }
    {
      id = prefix "_" NR
      name = $3 == "" ? "" : " Name=\"" xml($3) "\""
      if ($4 == "sz") {
        value = tolower($5) == tolower(dll) ? "[#" file "]" : formatted($5)
        if (value ~ /^\[#/) used = 1
        type = "string"
      } else if ($4 == "binary") {
        value = $5; type = "binary"; print id "\t" $5 >> binary
      } else if ($4 == "dword") {
        value = $5; type = "integer"
      } else {
        print "package: the registration holds a key without values: " $2 > "/dev/stderr"; exit 1
      }
      printf "          <RegistryValue Id=\"%s\" Root=\"%s\" Key=\"%s\"%s Type=\"%s\" Value=\"%s\"/>\n",
             id, $1, xml($2), name, type, xml(value)
    }
    END { if (!used) { print "package: no value names the DLL " dll > "/dev/stderr"; exit 1 } }
  ' "$1"
}

# One fixed UpgradeCode for both installers: on 64-bit Windows the x64 one replaces the x86 one
# and the other way round, instead of two products owning the same 32-bit registration.
readonly upgrade_code=5E0C7A1D-3F0B-4C1E-9C8A-7B2D6E41A0F3
# One component per DLL with its registration, one per program; `components` collects their ids.
# `file_elements ARCH BITS [PROGRAM...]`: the programs (default all of them) of that bitness.
file_elements() {
  local arch=$1 bits=$2 p
  shift 2
  [ $# -gt 0 ] || set -- "${programs[@]}"
  for p in "$@"; do
    components+=("${p}_$arch")
    printf '        <Component Id="%s_%s" Guid="%s" Win64="%s">\n' "$p" "$arch" \
      "$(component_guid "$p" "$arch")" "$([ "$bits" = 64 ] && echo yes || echo no)"
    printf '          <File Id="%s_%s" Name="%s.exe" Source="%s/%s.exe" KeyPath="yes"/>\n' \
      "$p" "$arch" "$p" "$arch" "$p"
    printf '        </Component>\n'
  done
}
# Component GUIDs stay the same from release to release: the same file in the same folder is the
# same component. Derived from the component's name, so a new program gets its own.
component_guid() {
  local h
  h=$(printf 'QZCapture component %s %s' "$1" "$2" | sha256sum | cut -c1-32 | tr a-f A-F)
  printf '%s-%s-4%s-8%s-%s' "${h:0:8}" "${h:8:4}" "${h:13:3}" "${h:17:3}" "${h:20:12}"
}
dll_component() {  # ARCH BITS ROWS-FILE
  local arch=$1 bits=$2
  components+=("camera_$arch")
  printf '        <Component Id="camera_%s" Guid="%s" Win64="%s">\n' "$arch" \
    "$(component_guid camera "$arch")" "$([ "$bits" = 64 ] && echo yes || echo no)"
  printf '          <File Id="camera_%s" Name="QZCapture.dll" Source="%s/QZCapture.dll" KeyPath="yes"/>\n' \
    "$arch" "$arch"
  registry_xml "$3" "$(winepath_of "$stage/$arch/QZCapture.dll")" "camera_$arch" "reg_$arch"
  printf '        </Component>\n'
}

docs_component() {  # ARCH BITS
  components+=(docs)
  printf '        <Component Id="docs" Guid="%s" Win64="%s">\n' "$(component_guid docs "$1")" \
    "$([ "$2" = 64 ] && echo yes || echo no)"
  printf '          <File Id="README.txt" Name="README.txt" Source="README.txt" KeyPath="yes"/>\n'
  printf '          <File Id="LICENSE.txt" Name="LICENSE.txt" Source="LICENSE.txt"/>\n'
  printf '        </Component>\n'
}

# The Windows 11 virtual camera, an optional feature of the x64 package only: no Windows 11 is
# 32-bit, and Frame Server, a 64-bit service, loads only the 64-bit DLL's media source (which the
# 64-bit component's Registry rows register). Its component holds the relay's Run entry, so that
# Windows Installer writes, repairs, rolls back and removes it with the rest; its actions run the
# installed 64-bit qzcam.exe. QZ_MSI_VCAM_MIN_BUILD (tests only) lowers the Windows build they need.
vcam=0
[[ " ${programs[*]} " != *" qzcam "* ]] || vcam=1
readonly vcam_min_build=${QZ_MSI_VCAM_MIN_BUILD:-22000}
readonly run_key='Software\Microsoft\Windows\CurrentVersion\Run'
readonly relay_value='Lingavox Subtitles relay'
# Remove runs while qzcam.exe is still there (after InstallInitialize 1500, before
# RemoveRegistryValues 2600 and RemoveFiles 3500); install once the files and the media source's
# machine registration are written (after WriteRegistryValues 5000), before InstallFinalize 6600.
readonly vcam_remove_seq=1550 vcam_install_seq=6550
relay_component() {
  printf '        <Component Id="relay_run" Guid="%s" Win64="yes">\n' "$(component_guid relay_run x64)"
  printf '          <RegistryValue Id="relay_run" Root="HKLM" Key="%s" Name="%s" Type="string" Value="&quot;[#qzcam_x64]&quot; relay" KeyPath="yes"/>\n' \
    "$run_key" "$relay_value"
  printf '        </Component>\n'
}
virtual_camera_feature() {
  # Level 1000 is above the default INSTALLLEVEL (1): installed only when selected (ADDLOCAL, or
  # a feature tree). A child of Camera that also holds Camera's components: Wine's msiexec
  # installs nothing of a parent for ADDLOCAL=VirtualCamera alone, and the relay and the
  # virtual camera need the DLL and qzcam.exe.
  cat <<EOF
      <Feature Id="VirtualCamera" Title="Windows 11 virtual camera" Level="1000"
               Description="Registers the camera with Windows 11 for Media Foundation applications and starts its relay at every logon.">
EOF
  printf '        <ComponentRef Id="%s"/>\n' "${components[@]}" relay_run
  echo '      </Feature>'
}
# Windows Installer's own VersionNT and WindowsBuild are documented up to Windows 8 and reported
# to stay at Windows 8.1's 603 and 9600 on later Windows, so the build is read where Windows keeps it (a string such as "22631"; a condition
# compares it as the integer it is). Remove runs when the feature goes and was there: installed
# locally (3) or, as Wine's msiexec reports a feature whose key path is a registry value, 4.
virtual_camera_actions() {
  local when="QZ_WINDOWS_BUILD &gt;= $vcam_min_build"
  cat <<EOF
    <Property Id="QZ_WINDOWS_BUILD">
      <RegistrySearch Id="WindowsBuildNumber" Root="HKLM" Key="SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"
                      Name="CurrentBuildNumber" Type="raw" Win64="yes"/>
    </Property>
    <Property Id="QZ_RELAY_RUN">
      <RegistrySearch Id="RelayRunEntry" Root="HKLM" Key="$run_key" Name="$relay_value" Type="raw" Win64="yes"/>
    </Property>
    <CustomAction Id="VirtualCameraInstall" FileKey="qzcam_x64" ExeCommand="mf install --all-users"
                  Execute="deferred" Impersonate="no" Return="ignore"/>
    <CustomAction Id="VirtualCameraRemove" FileKey="qzcam_x64" ExeCommand="mf remove --all-users"
                  Execute="deferred" Impersonate="no" Return="ignore"/>
    <CustomAction Id="VirtualCameraRollback" FileKey="qzcam_x64" ExeCommand="mf remove --all-users"
                  Execute="rollback" Impersonate="no" Return="ignore"/>
    <InstallExecuteSequence>
      <Custom Action="VirtualCameraRollback" Sequence="$((vcam_install_seq - 1))">&amp;VirtualCamera = 3 AND $when</Custom>
      <Custom Action="VirtualCameraRemove" Sequence="$vcam_remove_seq">&amp;VirtualCamera = 2 AND !VirtualCamera &gt;= 3 AND $when</Custom>
      <Custom Action="VirtualCameraInstall" Sequence="$vcam_install_seq">&amp;VirtualCamera = 3 AND $when</Custom>
    </InstallExecuteSequence>
EOF
}

# `msi ARCH`: writes $dist/QZCapture-<version>-ARCH.msi.
msi() {
  local arch=$1 wxs=$stage/QZCapture-$1.wxs
  : >"$stage/binary.txt"
  components=()
  {
    cat <<EOF
<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Lingavox Subtitles" Language="1033" Version="$msi_version"
           Manufacturer="VANTORIX" UpgradeCode="$upgrade_code">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"
             Description="Lingavox Subtitles virtual camera $msi_version ($arch)"/>
    <MajorUpgrade DowngradeErrorMessage="A newer version of Lingavox Subtitles is already installed."/>
    <Media Id="1" Cabinet="camera.cab" EmbedCab="yes"/>
    <Property Id="ARPNOMODIFY" Value="1"/>
EOF
    if [ "$arch" = x64 ]; then
      cat <<EOF
    <Condition Message="This package is for 64-bit Windows; on 32-bit Windows install the x86 package.">VersionNT64</Condition>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="Lingavox Subtitles">
EOF
      dll_component x64 64 "$stage/registration64.txt"
      file_elements x64 64
      docs_component x64 64
      [ "$vcam" = 0 ] || relay_component
      cat <<EOF
        </Directory>
      </Directory>
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR32" Name="Lingavox Subtitles">
EOF
      dll_component x86 32 "$stage/registration32.txt"
      # qzcam checks the camera the way an application of its own bitness sees it: the 32-bit
      # one goes beside the 32-bit DLL, for 32-bit applications.
      [[ " ${programs[*]} " != *" qzcam "* ]] || file_elements x86 32 qzcam
    else
      cat <<EOF
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="Lingavox Subtitles">
EOF
      dll_component x86 32 "$stage/registration32.txt"
      file_elements x86 32
      docs_component x86 32
    fi
    cat <<EOF
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Camera" Title="Lingavox Subtitles camera" Level="1">
EOF
    printf '      <ComponentRef Id="%s"/>\n' "${components[@]}"
    [ "$arch" != x64 ] || [ "$vcam" = 0 ] || virtual_camera_feature
    echo '    </Feature>'
    [ "$arch" != x64 ] || [ "$vcam" = 0 ] || virtual_camera_actions
    if [ "${QZ_MSI_FAILING_STEP:-}" = 1 ]; then
      cat <<EOF
    <CustomAction Id="TestFailingStep" FileKey="qzfeed_$arch" ExeCommand="--no-such-option"
                  Execute="deferred" Impersonate="no" Return="check"/>
    <InstallExecuteSequence>
      <Custom Action="TestFailingStep" Sequence="6590">NOT Installed</Custom>
    </InstallExecuteSequence>
EOF
    fi
    echo '  </Product>'
    echo '</Wix>'
  } >"$wxs"
}

build_msi() {
  local arch=$1 out=$dist/QZCapture-$msi_version-$1.msi
  msi "$arch"
  rm -f "$out" "$out.sha256"
  (cd "$stage" && wixl -a "$arch" -o "$out.part" "QZCapture-$arch.wxs") 2>"$stage/wixl.log" ||
    { cat "$stage/wixl.log" >&2; fail "wixl failed for the $arch package"; }
  # wixl 0.101 exits 0 after it has dropped attributes or actions it does not know.
  if grep -E 'no property named|CRITICAL' "$stage/wixl.log" >&2; then
    fail "wixl left something out of the $arch package (above)"
  fi
  patch_msi "$out.part" "$arch"
  [ -z "$pfx" ] || sign "$out.part"
  mv "$out.part" "$out"
  checksum "$(basename "$out")"
  echo "$out"
  echo "$out.sha256"
}

# What wixl 0.101 gets wrong, mended in the built package; each patch is checked by reading back.
patch_msi() {
  local pkg=$1 arch=$2 id hex rows
  # Binary values: wixl writes the plain hex, which msiexec installs as REG_SZ; "#x" makes them
  # REG_BINARY.
  while IFS=$'\t' read -r id hex; do
    [ -n "$id" ] || continue
    msibuild "$pkg" -q "UPDATE \`Registry\` SET \`Value\` = '#x$hex' WHERE \`Registry\` = '$id'"
  done <"$stage/binary.txt"
  rows=$(msiinfo export "$pkg" Registry | tr -d '\r')
  while IFS=$'\t' read -r id hex; do
    [ -n "$id" ] || continue
    printf '%s\n' "$rows" | awk -F'\t' -v id="$id" -v v="#x$hex" '$1 == id && $5 == v { ok = 1 } END { exit !ok }' ||
      fail "the binary value $id is not REG_BINARY in $(basename "$pkg")"
  done <"$stage/binary.txt"
  # A rebuilt package of the same version must replace the installed one, not install beside
  # it: the upgrade row includes its maximum (VersionMaxInclusive 512 + MigrateFeatures 1).
  local upgrade
  upgrade=$(msiinfo export "$pkg" Upgrade | tr -d '\r' | awk -F'\t' -v v="$msi_version" 'NR > 3 && $3 == v')
  [ "$(printf '%s\n' "$upgrade" | grep -c .)" = 1 ] || fail "no single upgrade row up to $msi_version"
  local code min max lang attrs remove prop columns=() values=() i
  # Tabs are white space to read, which would merge the empty columns: split on \037 instead.
  IFS=$'\037' read -r code min max lang attrs remove prop <<<"$(printf '%s\n' "$upgrade" | tr '\t' '\037')"
  msibuild "$pkg" -q "DELETE FROM \`Upgrade\` WHERE \`UpgradeCode\` = '$code' AND \`VersionMax\` = '$max' AND \`Attributes\` = $attrs"
  # msibuild takes no NULL in an INSERT: empty columns are left out of it.
  local names=(UpgradeCode VersionMin VersionMax Language Attributes Remove ActionProperty)
  local row=("$code" "$min" "$max" "$lang" 513 "$remove" "$prop")
  for i in "${!names[@]}"; do
    [ -n "${row[$i]}" ] || continue
    columns+=("\`${names[$i]}\`")
    if [ "${names[$i]}" = Attributes ]; then values+=("${row[$i]}"); else values+=("'${row[$i]}'"); fi
  done
  msibuild "$pkg" -q "INSERT INTO \`Upgrade\` ($(IFS=,; echo "${columns[*]}")) VALUES ($(IFS=,; echo "${values[*]}"))"
  msiinfo export "$pkg" Upgrade | tr -d '\r' | awk -F'\t' -v v="$msi_version" 'NR > 3 && $3 == v && $5 == 513 { ok = 1 } END { exit !ok }' ||
    fail "the upgrade row of $(basename "$pkg") does not include its own version"
  # Custom actions in the sequence make wixl move RemoveExistingProducts after InstallFinalize
  # (6601), where the older version would be removed after the new files went in; it belongs
  # right after InstallValidate, as in a package without actions.
  msibuild "$pkg" -q "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 1401 WHERE \`Action\` = 'RemoveExistingProducts'"
  if [ "$arch" = x64 ] && [ "$vcam" = 1 ]; then
    # wixl 0.101 drops Execute="rollback" and writes an immediate action (2130), which would run
    # the remove before anything is installed: deferred + rollback (3154 + 256) makes it the
    # install's undo.
    msibuild "$pkg" -q "UPDATE \`CustomAction\` SET \`Type\` = 3410 WHERE \`Action\` = 'VirtualCameraRollback'"
    # An upgrade keeps the feature where an older version had it: its Run entry, found by
    # AppSearch before costing, lowers the feature's level to the default (Wine's msiexec
    # migrated no feature state from the older product). wixl 0.101 knows no Feature Condition.
    msibuild "$pkg" -q "CREATE TABLE \`Condition\` (\`Feature_\` CHAR(38) NOT NULL, \`Level\` SHORT NOT NULL, \`Condition\` CHAR(255) PRIMARY KEY \`Feature_\`, \`Level\`)"
    msibuild "$pkg" -q "INSERT INTO \`Condition\` (\`Feature_\`, \`Level\`, \`Condition\`) VALUES ('VirtualCamera', 1, 'QZ_RELAY_RUN')"
    check_virtual_camera "$pkg"
  fi
  if [ "${QZ_MSI_FAILING_STEP:-}" = 1 ]; then
    # Deferred, not impersonated, from an installed file: 18 + 1024 + 2048.
    msiinfo export "$pkg" CustomAction | tr -d '\r' | grep -q $'^TestFailingStep\t3090\t' ||
      fail "the failing step is not a deferred action of an installed file"
  fi
}

# The virtual camera's actions as wixl wrote them and the rollback patch made them: deferred, not
# impersonated, the installed qzcam.exe, failures ignored (18 + 64 + 1024 + 2048; the rollback
# + 256), at their places with their conditions, and
# the Windows build read by AppSearch before anything is decided.
check_virtual_camera() {
  local pkg=$1 actions sequence name
  actions=$(msiinfo export "$pkg" CustomAction | tr -d '\r')
  sequence=$(msiinfo export "$pkg" InstallExecuteSequence | tr -d '\r')
  for name in "VirtualCameraInstall install 3154" "VirtualCameraRemove remove 3154" "VirtualCameraRollback remove 3410"; do
    set -- $name
    printf '%s\n' "$actions" | awk -F'\t' -v a="$1" -v t="mf $2 --all-users" -v type="$3" \
      '$1 == a && $2 == type && $3 == "qzcam_x64" && $4 == t { ok = 1 } END { exit !ok }' ||
      { printf '%s\n' "$actions" >&2; fail "wixl did not keep $1 as a deferred, not impersonated action of qzcam.exe"; }
  done
  printf '%s\n' "$sequence" | grep -qxF "VirtualCameraInstall"$'\t'"&VirtualCamera = 3 AND QZ_WINDOWS_BUILD >= $vcam_min_build"$'\t'"$vcam_install_seq" ||
    { printf '%s\n' "$sequence" >&2; fail "VirtualCameraInstall is not in the sequence at $vcam_install_seq with its condition"; }
  printf '%s\n' "$sequence" | grep -qxF "VirtualCameraRollback"$'\t'"&VirtualCamera = 3 AND QZ_WINDOWS_BUILD >= $vcam_min_build"$'\t'"$((vcam_install_seq - 1))" ||
    { printf '%s\n' "$sequence" >&2; fail "VirtualCameraRollback is not in the sequence right before VirtualCameraInstall"; }
  printf '%s\n' "$sequence" | grep -qxF "VirtualCameraRemove"$'\t'"&VirtualCamera = 2 AND !VirtualCamera >= 3 AND QZ_WINDOWS_BUILD >= $vcam_min_build"$'\t'"$vcam_remove_seq" ||
    fail "VirtualCameraRemove is not in the sequence at $vcam_remove_seq with its condition"
  printf '%s\n' "$sequence" | awk -F'\t' '$1 == "AppSearch" && $3 < 1500 { ok = 1 } END { exit !ok }' ||
    fail "no AppSearch before InstallInitialize reads the Windows build"
  msiinfo export "$pkg" Condition | tr -d '\r' | grep -qx $'VirtualCamera\t1\tQZ_RELAY_RUN' ||
    fail "no Condition row keeps the feature of an older version"
  printf '%s\n' "$sequence" | grep -qx $'RemoveExistingProducts\t\t1401' ||
    { printf "%s\n" "$sequence" >&2; fail "RemoveExistingProducts moved from 1401"; }
}

[ -z "$pfx" ] || echo "package: the installers are signed last, after every table patch"
! want x64 || build_msi x64
! want x86 || build_msi x86
if want zip; then
  echo "$zip"
  echo "$zip.sha256"
fi
