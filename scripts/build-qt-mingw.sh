#!/usr/bin/env bash
# Builds the Qt kit the Windows build needs, for a machine that has no
# prebuilt one: Qt 5 (qtbase) from Debian's own source package, cross-compiled
# with the MinGW-w64 -posix compilers, with Core, Gui, Widgets, Network, Test,
# the Windows platform plugin and the Vista style. The result is the archive
# qt5-mingw-<arch>.tar.xz, which unpacks to a relocatable prefix/ (CMake finds
# everything in it relative to itself); tests/windows takes it from the
# folder TARVEX_QT_MINGW_DIR names (by default ../shared/qt5-mingw).
#
#   scripts/build-qt-mingw.sh [x86_64|i686] [output folder]
#
# About 50 minutes on two cores per architecture. Needs root (or sudo) for the
# packages and, once, for enabling Debian's source archive in apt.
#   TARVEX_QT_WORK   work folder (default build-qt-mingw/ in the source tree)
#   TARVEX_JOBS      compiler jobs (default 2)
set -euo pipefail

# shellcheck source=scripts/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

arch="${1:-x86_64}"
case "${arch}" in
    x86_64) pkg_arch=x86-64 ;;
    i686) pkg_arch=i686 ;;
    *)
        echo "usage: $0 [x86_64|i686] [output folder]" >&2
        exit 2
        ;;
esac
work="$(realpath -m "${TARVEX_QT_WORK:-${root}/build-qt-mingw}")"
out="$(realpath -m "${2:-${work}/out}")"
triplet="${arch}-w64-mingw32"
prefix="${work}/${arch}/prefix"
started=$SECONDS
say() { echo "build-qt-mingw: $* (after $((SECONDS - started)) s)"; }

as_root=()
[[ "$(id -u)" -eq 0 ]] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive

# The compilers, and what unpacking a Debian source package takes.
needed=("g++-mingw-w64-${pkg_arch}-posix" "binutils-mingw-w64-${pkg_arch}" dpkg-dev perl python3 xz-utils)
missing=()
for pkg in "${needed[@]}"; do
    [[ "$(dpkg-query -W -f='${Status}' "${pkg}" 2>/dev/null || true)" == "install ok installed" ]] ||
        missing+=("${pkg}")
done
if [[ ${#missing[@]} -gt 0 ]]; then
    "${as_root[@]}" apt-get update
    "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Debian's source of qtbase, from the archive this machine already uses.
mkdir -p "${work}/src" "${out}"
source_dir() { find "${work}/src" -maxdepth 1 -type d -name 'qtbase-opensource-src-*' | sort | tail -n 1; }
if [[ -z "$(source_dir)" ]]; then
    if ! apt-get source --print-uris qtbase-opensource-src >/dev/null 2>&1; then
        say "enabling the source archive beside the binary one"
        for list in /etc/apt/sources.list.d/*.sources; do
            [[ -e "${list}" ]] || continue
            sed 's/^Types: deb$/Types: deb-src/' "${list}" |
                "${as_root[@]}" tee "/etc/apt/sources.list.d/tarvex-src-$(basename "${list}")" >/dev/null
        done
        if [[ -f /etc/apt/sources.list ]]; then
            grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
                "${as_root[@]}" tee /etc/apt/sources.list.d/tarvex-src.list >/dev/null || true
        fi
        "${as_root[@]}" apt-get update
    fi
    (cd "${work}/src" && apt-get source qtbase-opensource-src)
fi
src="$(source_dir)"
say "source ${src}"

# The -posix compilers under the plain names Qt's cross prefix expects,
# without changing the machine's defaults.
tools="${work}/${arch}/tools"
mkdir -p "${tools}"
for tool in /usr/bin/"${triplet}"-*; do
    ln -sf "${tool}" "${tools}/$(basename "${tool}")"
done
ln -sf "/usr/bin/${triplet}-gcc-posix" "${tools}/${triplet}-gcc"
ln -sf "/usr/bin/${triplet}-g++-posix" "${tools}/${triplet}-g++"
export PATH="${tools}:${PATH}"

# Only qtbase's libraries and plugins the program uses. Accessibility and
# tablet events need Windows parts Debian's source leaves out; OpenGL,
# Vulkan, D-Bus, OpenSSL, ICU, fontconfig and the SQL drivers are not used.
build="${work}/${arch}/build"
mkdir -p "${build}"
cd "${build}"
if [[ ! -f Makefile ]]; then
    say "configuring"
    "${src}/configure" -xplatform win32-g++ -device-option "CROSS_COMPILE=${tools}/${triplet}-" \
        -prefix "${prefix}" -release -shared -opensource -confirm-license -silent -no-pch \
        -nomake examples -nomake tests -no-opengl -no-feature-vulkan -no-dbus -no-openssl -no-icu \
        -no-fontconfig -no-feature-tabletevent -no-feature-accessibility \
        -no-sql-sqlite -no-sql-odbc -no-sql-psql -no-sql-mysql \
        -qt-zlib -qt-libpng -qt-libjpeg -qt-freetype -qt-pcre -qt-harfbuzz
fi
say "building the libraries"
./bin/qmake -o src/Makefile "${src}/src/src.pro"
make -C src -j "${jobs}" sub-widgets sub-network sub-winmain sub-testlib
plugins=(3rdparty/freetype platformsupport plugins/platforms/windows plugins/styles/windowsvista)
for part in "${plugins[@]}"; do
    say "building ${part}"
    mkdir -p "src/${part}"
    (cd "src/${part}" && "${build}/bin/qmake" -o Makefile "${src}/src/${part}/$(basename "${part}").pro" &&
        make -j "${jobs}")
done

say "installing into ${prefix}"
rm -rf "${prefix}"
make install_mkspecs install_syncqt >/dev/null
make sub-qmake-qmake-aux-pro-install_subtargets >/dev/null
for part in corelib gui widgets network testlib winmain tools/moc tools/rcc tools/uic platformsupport \
    plugins/platforms/windows plugins/styles/windowsvista; do
    make -C "src/${part}" install >/dev/null
done
# The compiler's run-time DLLs, which every program built with it needs too.
gcc_dir="$(dirname "$("${triplet}-g++-posix" -print-libgcc-file-name)")"
cp "${gcc_dir}"/libstdc++-6.dll "${gcc_dir}"/libgcc_s_*.dll "/usr/${triplet}/lib/libwinpthread-1.dll" \
    "${prefix}/bin/"

archive="${out}/qt5-mingw-${arch}.tar.xz"
tar -C "$(dirname "${prefix}")" -cJf "${archive}" prefix
say "packed ${archive} (sha256 $(sha256sum "${archive}" | cut -d' ' -f1))"
echo "Use it with: cmake -DTARVEX_QT_MINGW_DIR=${out} build   (then ctest -R windows)"
