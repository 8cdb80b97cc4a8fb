#!/usr/bin/env bash
# Builds the Windows programs with MinGW for x86_64 and i686, each in a folder
# of its own under <work dir>: the whole program when a Qt kit for MinGW is
# there (qt5-mingw-<arch>.tar.xz in <kit dir>), the Qt-free core otherwise.
# With the kit it also installs the program into <arch>/install and packs
# the zip; x86_64 builds the test programs that run under Wine as well.
# Usage: cross_build.sh <source dir> <work dir> <kit dir> <host imagegen> <ping site id> <ping tool host>
# Exit 77 (skipped) only when the MinGW compilers are missing.
set -u

src=${1:?source dir}
work=${2:?work dir}
kits=${3:?kit dir}
imagegen=${4:?host imagegen}
ping_site=${5:?ping site id}
ping_tool=${6:?ping tool host}
jobs=${TARVEX_JOBS:-2}

missing=()
for tool in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix i686-w64-mingw32-windres \
    x86_64-w64-mingw32-windres; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "SKIPPED: not installed: ${missing[*]} (scripts/packages.txt lists the packages)"
    exit 77
fi

mkdir -p "$work" || exit 1
now_ms() { echo $(($(date +%s%N) / 1000000)); }
elapsed() { echo $(($(now_ms) - $1)); }

# The port of the loopback listener that stands in for the analytics counter
# in this build (the counter's host is a build-time setting). Kept while it is
# free; outside the ephemeral range, so a port picked by the system for some
# other connection does not take it between this build and the test.
port_free() {
    python3 - "$1" <<'EOF'
import socket, sys
s = socket.socket()
# As the test's listener binds it: a port with connections of an earlier run
# still in TIME_WAIT is free for it.
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
EOF
}
port=$(cat "$work/ping-port" 2>/dev/null)
if [ -z "$port" ] || ! port_free "$port"; then
    for _ in $(seq 1 50); do
        port=$((20000 + RANDOM % 12000))
        port_free "$port" && break
    done
    echo "$port" >"$work/ping-port"
fi

# Unpacks the kit of one architecture once per build folder: again only when
# the archive changed. Prints the kit's prefix, or nothing without a kit.
unpack_kit() {
    local arch=$1
    local archive="$kits/qt5-mingw-$arch.tar.xz"
    local dest="$work/kit-$arch"
    [ -f "$archive" ] || return 0
    local stamp
    stamp="$(realpath "$archive") $(stat -c '%s %Y' "$archive")"
    if [ "$(cat "$dest/stamp" 2>/dev/null)" != "$stamp" ]; then
        rm -rf "$dest"
        mkdir -p "$dest"
        tar -C "$dest" -xJf "$archive" || {
            echo "FAILED: unpacking $archive" >&2
            return 1
        }
        echo "$stamp" >"$dest/stamp"
        echo "Qt kit for $arch: unpacked $(realpath "$archive") (sha256 $(sha256sum "$archive" | cut -d' ' -f1))" >&2
    else
        echo "Qt kit for $arch: $(realpath "$archive"), unpacked before into $dest" >&2
    fi
    echo "$dest/prefix"
}

status=0
for arch in x86_64 i686; do
    dir="$work/$arch"
    t0=$(now_ms)
    kit=$(unpack_kit "$arch") || exit 1
    args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw-$arch.cmake")
    if [ -n "$kit" ]; then
        core=OFF
        args+=(-DCMAKE_PREFIX_PATH="$kit" -DTARVEX_WINDOWS_CORE_ONLY:BOOL=OFF -DTARVEX_HOST_IMAGEGEN="$imagegen"
            -DTARVEX_PING_COUNTER_HOST="127.0.0.1:$port" -DTARVEX_PING_SITE_ID="$ping_site"
            -DTARVEX_PING_TOOL_HOST="$ping_tool" -DTARVEX_BUILD_TESTS=ON -DTARVEX_BENCH=OFF)
        echo "$kit" >"$work/kit-$arch.used"
    else
        core=ON
        args+=(-DTARVEX_WINDOWS_CORE_ONLY:BOOL=ON)
        rm -f "$work/kit-$arch.used"
        echo "Qt kit for $arch: none in $kits; building the Qt-free core only"
    fi
    # A folder configured for the other kind of build starts afresh.
    if [ -f "$dir/CMakeCache.txt" ] && ! grep -q "^TARVEX_WINDOWS_CORE_ONLY:BOOL=$core\$" "$dir/CMakeCache.txt"; then
        rm -rf "$dir"
    fi
    cmake -S "$src" -B "$dir" -G Ninja "${args[@]}" >"$work/configure-$arch.log" 2>&1 || {
        cat "$work/configure-$arch.log"
        echo "FAILED: configuring the $arch cross build"
        exit 1
    }
    # i686 programs cannot run here: only the program itself and the library
    # the x86_64 test program maps as a 32-bit image.
    targets=()
    if [ "$arch" = i686 ]; then
        targets=(--target tarvex_exports)
        [ "$core" = OFF ] && targets+=(--target tarvex --target mingw_runtime)
    fi
    cmake --build "$dir" -j "$jobs" "${targets[@]}" >"$work/build-$arch.log" 2>&1 || {
        cat "$work/build-$arch.log"
        echo "FAILED: building the $arch cross build"
        exit 1
    }
    if grep -q 'warning:' "$work/build-$arch.log"; then
        grep 'warning:' "$work/build-$arch.log"
        echo "FAILED: the $arch cross build has warnings"
        status=1
    fi
    if [ "$core" = OFF ]; then
        rm -rf "$dir/install"
        cmake --install "$dir" --prefix "$dir/install" >"$work/install-$arch.log" 2>&1 || {
            cat "$work/install-$arch.log"
            echo "FAILED: installing the $arch build"
            exit 1
        }
        (cd "$dir" && cpack -G ZIP) >"$work/cpack-$arch.log" 2>&1 || {
            cat "$work/cpack-$arch.log"
            echo "FAILED: packing the $arch build"
            exit 1
        }
        zip=$(ls -t "$dir"/tarvex-*.zip | head -n 1)
        echo "built $arch in $(elapsed "$t0") ms: $(ls "$dir/install" | tr '\n' ' ')"
        echo "packed $zip ($(stat -c %s "$zip") bytes)"
    else
        echo "built the $arch core in $(elapsed "$t0") ms"
    fi
done
exit $status
