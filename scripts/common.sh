# shellcheck shell=bash
# Shared by run.sh and test.sh: where the sources are and how a build folder
# is configured and built. Sourced, not run.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The machine may be shared; keep the compiler count modest unless asked.
jobs="${TARVEX_JOBS:-2}"

# configure <build dir> [extra cmake arguments...]
configure() {
    local dir="$1"
    shift
    # A folder made earlier by another generator cannot be reused by Ninja.
    if [[ -f "${dir}/CMakeCache.txt" ]] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "${dir}/CMakeCache.txt"; then
        echo "build: ${dir} was configured with another generator; configuring it afresh"
        rm -rf "${dir}/CMakeCache.txt" "${dir}/CMakeFiles"
    fi
    cmake -S "${root}" -B "${dir}" -G Ninja -DCMAKE_BUILD_TYPE="${TARVEX_BUILD_TYPE:-Debug}" "$@"
}

# build <build dir> [targets...]
build() {
    local dir="$1"
    shift
    local targets=()
    local t
    for t in "$@"; do
        targets+=(--target "${t}")
    done
    cmake --build "${dir}" -j "${jobs}" "${targets[@]}"
}
