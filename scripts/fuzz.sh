#!/usr/bin/env bash
# Builds every fuzz target with clang's libFuzzer (plus AddressSanitizer and
# UBSan) in its own build folder and runs each for a bounded time on a copy of
# its seed corpus, so the repository's seeds are never changed by a run.
# Exits non-zero when any target finds a crash, a hang, a leak or runs out of
# memory. What it finds is copied into the target's seed folder as a
# regression seed (printed here too), so it is kept and rerun.
#
#   FUZZ_SECONDS          seconds per target (default 60)
#   FUZZ_BUDGET_SECONDS   wall-clock cap for all targets together (default 240);
#                         each target's time shrinks to fit it
#   FUZZ_BUILD_DIR        build folder (default build-fuzz)
#   FUZZ_KEEP_FINDINGS=0  do not copy findings into the seed folders
#   TARVEX_JOBS           targets fuzzed at once and compiler jobs (default 2)
set -euo pipefail

# shellcheck source=scripts/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

started=$SECONDS
stamp() { echo "fuzz: $* (after $((SECONDS - started)) s)"; }

builddir="${FUZZ_BUILD_DIR:-${root}/build-fuzz}"
budget="${FUZZ_BUDGET_SECONDS:-240}"
keep_findings="${FUZZ_KEEP_FINDINGS:-1}"

for tool in clang clang++ python3; do
    if ! command -v "${tool}" >/dev/null; then
        echo "fuzz: ${tool} is missing (scripts/setup.sh installs it)" >&2
        exit 1
    fi
done

# Coverage instrumentation for every library the targets link, not only for
# the targets' own files: without it the fuzzer is blind inside the parsers.
TARVEX_BUILD_TYPE="${TARVEX_BUILD_TYPE:-RelWithDebInfo}" configure "${builddir}" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
    -DTARVEX_FUZZ=ON -DTARVEX_SANITIZE=ON -DTARVEX_BUILD_TESTS=ON -DTARVEX_BENCH=OFF >/dev/null

mapfile -t targets < <(python3 "${root}/tests/fuzz/fuzz_targets.py" "${builddir}" "${root}")
if [[ ${#targets[@]} -eq 0 ]]; then
    echo "fuzz: no fuzz targets are registered; nothing to do" >&2
    exit 1
fi
names=()
for line in "${targets[@]}"; do
    IFS=$'\t' read -r -a fields <<<"${line}"
    names+=("${fields[0]}")
done
build "${builddir}" "${names[@]}"
stamp "built ${#names[@]} targets: ${names[*]}"

per_target="${FUZZ_SECONDS:-60}"
# Rounds of ${jobs} targets at once must fit the budget.
rounds=$(((${#names[@]} + jobs - 1) / jobs))
if ((rounds * per_target > budget)); then
    per_target=$((budget / rounds))
    ((per_target >= 5)) || per_target=5
    echo "fuzz: ${per_target} s per target to stay within ${budget} s"
fi

workdir="$(mktemp -d "${TMPDIR:-/tmp}/tarvex-fuzz.XXXXXX")"
trap 'rm -rf "${workdir}"' EXIT
findings="${builddir}/fuzz-findings"
mkdir -p "${findings}"

# run_target <line>: one target on a fresh copy of its seeds. Writes its log
# and findings into ${workdir}/<name>.
run_target() {
    local fields name program seeds out
    IFS=$'\t' read -r -a fields <<<"$1"
    name="${fields[0]}"
    program="${fields[1]}"
    seeds=("${fields[@]:2}")
    out="${workdir}/${name}"
    mkdir -p "${out}/corpus" "${out}/artifacts"
    local s
    for s in "${seeds[@]}"; do
        cp -r "${s}/." "${out}/corpus/"
    done
    # A single input may take 10 s at most; the whole run ends at the time
    # limit, and the outer timeout only guards against a stuck runner.
    timeout -k 10 $((per_target + 60)) "${program}" "${out}/corpus" \
        -max_total_time="${per_target}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="${out}/artifacts/" >"${out}/log" 2>&1
}

pids=()
lines=()
status=0
wait_one() {
    local pid="${pids[0]}" line="${lines[0]}"
    pids=("${pids[@]:1}")
    lines=("${lines[@]:1}")
    local fields name
    IFS=$'\t' read -r -a fields <<<"${line}"
    name="${fields[0]}"
    if wait "${pid}"; then
        stamp "${name}: $(grep -E '^stat::number_of_executed_units' "${workdir}/${name}/log" | awk '{print $2}') runs, nothing found"
    else
        status=1
        stamp "${name}: FAILED"
        tail -n 40 "${workdir}/${name}/log"
        report_findings "${line}"
    fi
}

report_findings() {
    local fields name seeds found f base
    IFS=$'\t' read -r -a fields <<<"$1"
    name="${fields[0]}"
    seeds=("${fields[@]:2}")
    mkdir -p "${findings}/${name}"
    shopt -s nullglob
    found=("${workdir}/${name}/artifacts/"*)
    shopt -u nullglob
    for f in "${found[@]}"; do
        base="$(basename "${f}")"
        cp "${f}" "${findings}/${name}/${base}"
        echo "fuzz: ${name}: input ${findings}/${name}/${base} ($(stat -c %s "${f}") bytes):"
        od -A x -t x1z -v "${f}" | head -n 16
        if [[ "${keep_findings}" == 1 && ${#seeds[@]} -gt 0 ]]; then
            cp "${f}" "${seeds[0]}/regression-${base}"
            echo "fuzz: ${name}: kept as regression seed ${seeds[0]#"${root}"/}/regression-${base}"
        fi
    done
}

for line in "${targets[@]}"; do
    if ((${#pids[@]} >= jobs)); then
        wait_one
    fi
    run_target "${line}" &
    pids+=($!)
    lines+=("${line}")
done
while ((${#pids[@]} > 0)); do
    wait_one
done

if ((status != 0)); then
    stamp "findings are in ${findings}"
    exit 1
fi
stamp "all ${#names[@]} targets ran ${per_target} s each without a finding"
