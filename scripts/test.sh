#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a plain
# debug build (build/) and one with AddressSanitizer and UBSan (build-asan/).
# Exits non-zero as soon as any step fails.
#
#   TARVEX_BUILD_DIR, TARVEX_ASAN_BUILD_DIR   other build folders
#   TARVEX_JOBS                               compiler and test jobs (default 2)
#   TARVEX_SKIP_SANITIZE=1                    only the plain build
set -euo pipefail

# shellcheck source=scripts/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

started=$SECONDS
stamp() { echo "test: $* (after $((SECONDS - started)) s)"; }

bash "${root}/scripts/setup.sh"

run_suite() {
    local dir="$1"
    shift
    configure "${dir}" -DTARVEX_BUILD_TESTS=ON "$@"
    build "${dir}"
    stamp "built ${dir}"
    ctest --test-dir "${dir}" --output-on-failure -j "${jobs}"
    stamp "tests passed in ${dir}"
}

run_suite "${TARVEX_BUILD_DIR:-${root}/build}" -DTARVEX_SANITIZE=OFF

if [[ "${TARVEX_SKIP_SANITIZE:-0}" != 1 ]]; then
    # Leaks in the test programs count as failures too.
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
    export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=${root}/scripts/lsan.supp}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    run_suite "${TARVEX_ASAN_BUILD_DIR:-${root}/build-asan}" -DTARVEX_SANITIZE=ON
fi

# ---- Fuzz hook -------------------------------------------------------------
# The fuzz targets bring their own runner. When it exists it is run here, with
# the same contract: exit non-zero on any finding.
for runner in "${root}/tests/fuzz/run.sh" "${root}/scripts/fuzz.sh"; do
    if [[ -f "${runner}" ]]; then
        bash "${runner}"
        stamp "fuzz runner ${runner#"${root}"/} passed"
    fi
done
# ----------------------------------------------------------------------------

stamp "all tests passed"
