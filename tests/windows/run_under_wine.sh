#!/usr/bin/env bash
# Builds the Qt-free Windows core for i686 and x86_64 with MinGW, then runs
# the x86_64 test program under 64-bit Wine in a fresh, headless prefix.
# Usage: run_under_wine.sh <source dir> <work dir>
# Exit 77 (skipped) only when the MinGW compilers or wine64 are missing.
set -u

src=${1:?source dir}
work=${2:?work dir}
jobs=2

missing=()
for tool in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix i686-w64-mingw32-windres \
    x86_64-w64-mingw32-windres; do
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

mkdir -p "$work" || exit 1
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

elapsed() { echo $(($(date +%s%N) / 1000000 - $1)); }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

for arch in i686 x86_64; do
    dir="$work/$arch"
    t0=$(now_ms)
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        cmake -S "$src" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw-$arch.cmake" \
            -DTARVEX_WINDOWS_CORE_ONLY=ON >"$work/configure-$arch.log" 2>&1 || {
            cat "$work/configure-$arch.log"
            echo "FAILED: configuring the $arch cross build"
            exit 1
        }
    fi
    cmake --build "$dir" -j "$jobs" >"$work/build-$arch.log" 2>&1 || {
        cat "$work/build-$arch.log"
        echo "FAILED: building the $arch cross build"
        exit 1
    }
    if grep -q 'warning:' "$work/build-$arch.log"; then
        grep 'warning:' "$work/build-$arch.log"
        echo "FAILED: the $arch cross build has warnings"
        exit 1
    fi
    echo "built $arch in $(elapsed "$t0") ms"
done

bin="$work/x86_64/bin"
cp "$work/i686/bin/exports32.dll" "$bin/" || exit 1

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
