#!/usr/bin/env bash
# Builds the per-user Windows installer build/windows/packages/orvel-<version>-x64.msi from
# build/windows/apps/orvel/orvel.exe with wixl (packaging/windows/orvel.wxs), then checks it:
# msiinfo (the tables, the file and its size, the folder, the PATH entry, the version, no
# elevation), msiextract (the packed file is the built one) and, where wine is installed, a
# silent install into a throwaway wine prefix: `orvel --version` found through the user's PATH,
# then an uninstall that takes the program and the PATH entry away again.
#
# wixl (msitools 0.101) knows no <Environment> element, so the Environment table and its two
# standard actions are added afterwards with msibuild.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${ORVEL_WINDOWS_BUILD_DIR:-build/windows}")
exe=$build/apps/orvel/orvel.exe
[ -f "$exe" ] || { echo "windows-msi: no $exe (cmake --build --preset windows first)" >&2; exit 1; }
for tool in wixl msibuild msiinfo msiextract; do
  command -v "$tool" >/dev/null || {
    echo "windows-msi: $tool is missing (scripts/install-deps-windows.sh installs it)" >&2
    exit 1
  }
done

version=$(sed -n 's/^project(orvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "windows-msi: no version in CMakeLists.txt" >&2; exit 1; }
out_dir=$build/packages
msi=$out_dir/orvel-$version-x64.msi
stage=$build/msi-stage
rm -rf "$stage"
mkdir -p "$stage" "$out_dir"
# wixl looks a File's Source up beside the .wxs.
cp packaging/windows/orvel.wxs "$stage/"
cp "$exe" "$stage/orvel.exe"

fail() {
  echo "windows-msi: $*" >&2
  exit 1
}

(cd "$stage" && wixl --arch x64 --define "Version=$version" --output "$msi" orvel.wxs)
# The user's PATH, not the machine's ("=-": set on install, taken away on uninstall), with the
# folder after what is there ("[~];").
printf 'Environment\tName\tValue\tComponent_\ns72\tl255\tL255\ts72\nEnvironment\tEnvironment\n%s\n' \
  $'UserPath\t=-PATH\t[~];[INSTALLDIR]\tOrvelExe' >"$stage/Environment.idt"
msibuild "$msi" -i "$stage/Environment.idt" \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('RemoveEnvironmentStrings', 3300)" \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('WriteEnvironmentStrings', 5200)"

# --- what the package holds ---
tables=$(msiinfo tables "$msi")
for t in File Component Directory Environment Registry RemoveFile Upgrade InstallExecuteSequence; do
  grep -qx "$t" <<<"$tables" || fail "table $t is missing"
done
row() { msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4; }
size=$(stat -c %s "$exe")
row File | grep -qP "^OrvelExeFile\tOrvelExe\torvel\.exe\t$size\t" || fail "File row: $(row File)"
row Directory | grep -qP '^INSTALLDIR\tUserPrograms\tOrvel$' || fail "Directory: $(row Directory)"
row Directory | grep -qP '^UserPrograms\tLocalAppDataFolder\tPrograms$' || fail "Directory: $(row Directory)"
row Environment | grep -qFx $'UserPath\t=-PATH\t[~];[INSTALLDIR]\tOrvelExe' || fail "Environment: $(row Environment)"
for action in WriteEnvironmentStrings RemoveEnvironmentStrings; do
  row InstallExecuteSequence | grep -qP "^$action\t" || fail "$action is not sequenced"
done
row Property | grep -qFx "ProductVersion	$version" || fail "ProductVersion: $(row Property)"
# Per user: no ALLUSERS, and the summary's source flags carry "no elevation needed" (8).
! row Property | grep -q '^ALLUSERS' || fail "ALLUSERS is set: a per-machine install"
source_flags=$(msiinfo suminfo "$msi" | sed -n 's/^Source: \([0-9]*\).*/\1/p')
(((source_flags & 8) != 0)) || fail "the package asks for elevation (source flags $source_flags)"
rm -rf "$stage/extract"
msiextract --directory "$stage/extract" "$msi" >/dev/null
packed=$(find "$stage/extract" -name orvel.exe)
cmp -s "$packed" "$exe" || fail "the packed orvel.exe differs from $exe"
echo "windows-msi: $msi checked with msiinfo and msiextract ($(stat -c %s "$msi") bytes)"

# --- installed under wine, per user ---
if ! command -v wine >/dev/null; then
  echo "windows-msi: wine is not installed; install check skipped"
  exit 0
fi
export WINEPREFIX=$build/msi-prefix WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
timeout 120 wineboot --init >/dev/null 2>&1
wineserver -p &
trap 'wineserver -k 2>/dev/null || true' EXIT
user_dir=$WINEPREFIX/drive_c/users/$(id -un)
# A PATH of the user's own that must survive the install and the uninstall.
timeout 60 wine reg add 'HKCU\Environment' /v PATH /t REG_SZ /d 'C:\tools' /f >/dev/null
timeout 120 wine msiexec /i "$(winepath -w "$msi")" /qn || fail "msiexec /i failed"
cmp -s "$user_dir/AppData/Local/Programs/Orvel/orvel.exe" "$exe" ||
  fail "orvel.exe is not in %LocalAppData%\\Programs\\Orvel"
path_value=$(timeout 60 wine reg query 'HKCU\Environment' /v PATH | tr -d '\r' | sed -n 's/.*REG_SZ *//p')
[[ "$path_value" == 'C:\tools;'*'\AppData\Local\Programs\Orvel\' ]] || fail "user PATH after install: $path_value"
# A new process sees the user's PATH and finds the program by name.
found=$(timeout 60 wine cmd /C 'orvel --version' | tr -d '\r')
[[ "$found" == "orvel $version "* ]] || fail "orvel --version through PATH printed: $found"
timeout 120 wine msiexec /x "$(winepath -w "$msi")" /qn || fail "msiexec /x failed"
[ ! -e "$user_dir/AppData/Local/Programs/Orvel" ] || fail "the install folder is left after uninstall"
path_value=$(timeout 60 wine reg query 'HKCU\Environment' /v PATH | tr -d '\r' | sed -n 's/.*REG_SZ *//p')
[[ "$path_value" == 'C:\tools'* && "$path_value" != *Orvel* ]] || fail "user PATH after uninstall: $path_value"
echo "windows-msi: installed per user under wine (orvel on PATH: $found), then uninstalled"
