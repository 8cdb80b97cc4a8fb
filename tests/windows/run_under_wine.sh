#!/usr/bin/env bash
# Runs the x86_64 test program of the Qt-free Windows core (made by
# cross_build.sh in <work dir>) under 64-bit Wine in a fresh, headless prefix.
# Usage: run_under_wine.sh <work dir>
# Exit 77 (skipped) only when the MinGW compilers or wine64 are missing.
set -u

work=${1:?work dir}

missing=()
for tool in x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
wine64=
for candidate in /usr/lib/wine/wine64 "$(command -v wine64 2>/dev/null)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
        wine64=$candidate
        break
    fi
done
[ -n "$wine64" ] || missing+=(wine64)
wineserver=$(command -v wineserver 2>/dev/null || true)
[ -n "$wineserver" ] || missing+=(wineserver)
if [ ${#missing[@]} -gt 0 ]; then
    echo "SKIPPED: not installed: ${missing[*]} (scripts/packages.txt lists the packages)"
    exit 77
fi

bin="$work/x86_64/bin"
for file in "$bin/tarvex_wintest.exe" "$work/i686/bin/exports32.dll"; do
    if [ ! -f "$file" ]; then
        echo "FAILED: $file is missing; the windows_cross_build test makes it"
        exit 1
    fi
done
cp "$work/i686/bin/exports32.dll" "$bin/" || exit 1

now_ms() { echo $(($(date +%s%N) / 1000000)); }
elapsed() { echo $(($(now_ms) - $1)); }

prefix=$(mktemp -d "${TMPDIR:-/tmp}/tarvex-wine.XXXXXX")
export WINEPREFIX=$prefix
export WINEDEBUG=-all
export DISPLAY=
# No Mono or Gecko set-up dialogs in a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
    # Ends what runs in this prefix only (its own server and programs).
    timeout 30 "$wineserver" -k >/dev/null 2>&1
    timeout 30 "$wineserver" -w >/dev/null 2>&1
    rm -rf "$prefix"
}
trap cleanup EXIT

t0=$(now_ms)
timeout 180 "$wine64" wineboot --init >"$work/wineboot.log" 2>&1
rc=$?
if [ $rc -ne 0 ]; then
    cat "$work/wineboot.log"
    echo "FAILED: wineboot --init returned $rc"
    exit 1
fi
echo "fresh prefix in $(elapsed "$t0") ms"

t0=$(now_ms)
cd "$bin" || exit 1
timeout 600 "$wine64" ./tarvex_wintest.exe
rc=$?
echo "test program ran in $(elapsed "$t0") ms, exit code $rc"
[ $rc -eq 0 ] || exit 1
