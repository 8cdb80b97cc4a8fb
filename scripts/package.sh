#!/usr/bin/env bash
# Builds the Debian package: a Release build for the prefix /usr with Debian's
# hardening flags and only the targets the package holds (no tests, no
# benchmarks), packed by CPack, which strips the binaries and takes the
# dependencies from dpkg-shlibdeps. The last line printed is the package's path.
#
#   scripts/package.sh [build folder]     default: build-package
#   TARVEX_JOBS                           compiler jobs (default 2)
set -euo pipefail

# shellcheck source=scripts/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

builddir="$(realpath -m "${1:-${root}/build-package}")"
for tool in cmake cpack dpkg-buildflags dpkg-shlibdeps gzip; do
    if ! command -v "${tool}" >/dev/null; then
        echo "package: ${tool} is missing (scripts/setup.sh installs it)" >&2
        exit 1
    fi
done

# Debian's flags, hardening included; without -g, as the binaries are stripped.
# The file prefix map they hold is taken from the working folder.
cd "${root}"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
export DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
cppflags="$(dpkg-buildflags --get CPPFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

TARVEX_BUILD_TYPE=Release configure "${builddir}" -DCMAKE_INSTALL_PREFIX=/usr \
    -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BENCH=OFF -DTARVEX_SANITIZE=OFF -DTARVEX_FUZZ=OFF \
    -DCMAKE_C_FLAGS="${cppflags} $(dpkg-buildflags --get CFLAGS)" \
    -DCMAKE_CXX_FLAGS="${cppflags} $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="${ldflags}" -DCMAKE_SHARED_LINKER_FLAGS="${ldflags}"
build "${builddir}"

rm -f "${builddir}"/*.deb
(cd "${builddir}" && cpack -G DEB)
shopt -s nullglob
debs=("${builddir}"/*.deb)
if [[ ${#debs[@]} -ne 1 ]]; then
    echo "package: expected one package in ${builddir}, found ${#debs[@]}" >&2
    exit 1
fi
echo "${debs[0]}"
