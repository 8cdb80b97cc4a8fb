#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
#
# With a display ($DISPLAY set) the program simply runs there until its window
# is closed. Without one it runs on a private virtual X server: the script
# waits for the window, saves a screenshot, prints where, and then stops the
# program and the server again (pass --keep to leave both running; the script
# then prints their process IDs and the display to use).
set -euo pipefail

# shellcheck source=scripts/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

keep=0
for arg in "$@"; do
    case "${arg}" in
    --keep) keep=1 ;;
    *)
        echo "usage: scripts/run.sh [--keep]" >&2
        exit 2
        ;;
    esac
done

bash "${root}/scripts/setup.sh"

builddir="${TARVEX_BUILD_DIR:-${root}/build}"
configure "${builddir}"
build "${builddir}" tarvex
program="${builddir}/bin/tarvex"

if [[ -n "${DISPLAY:-}" ]]; then
    exec "${program}"
fi

title='TCP端口查看工具  v1.0'
workdir="$(mktemp -d "${TMPDIR:-/tmp}/tarvex-run.XXXXXX")"
xvfb_pid=""
app_pid=""

stop_all() {
    if [[ -n "${app_pid}" ]] && kill -0 "${app_pid}" 2>/dev/null; then
        kill "${app_pid}" 2>/dev/null || true
        wait "${app_pid}" 2>/dev/null || true
    fi
    if [[ -n "${xvfb_pid}" ]] && kill -0 "${xvfb_pid}" 2>/dev/null; then
        kill "${xvfb_pid}" 2>/dev/null || true
        wait "${xvfb_pid}" 2>/dev/null || true
    fi
}
if [[ ${keep} -eq 0 ]]; then
    trap stop_all EXIT
fi

# Let the server pick a free display number and tell us which.
: >"${workdir}/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"${workdir}/display" >"${workdir}/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 1 100); do
    display="$(tr -dc '0-9' <"${workdir}/display")"
    [[ -n "${display}" ]] && break
    kill -0 "${xvfb_pid}" 2>/dev/null || break
    sleep 0.1
done
if [[ -z "${display}" ]]; then
    echo "run: the virtual X server did not start (see ${workdir}/xvfb.log)" >&2
    exit 1
fi
export DISPLAY=":${display}"

"${program}" >"${workdir}/tarvex.log" 2>&1 &
app_pid=$!

window=""
for _ in $(seq 1 150); do
    window="$(xdotool search --name "${title}" 2>/dev/null | head -n1 || true)"
    [[ -n "${window}" ]] && break
    if ! kill -0 "${app_pid}" 2>/dev/null; then
        echo "run: the program ended before its window appeared (see ${workdir}/tarvex.log)" >&2
        exit 1
    fi
    sleep 0.2
done
if [[ -z "${window}" ]]; then
    echo "run: no window titled '${title}' within 30 s" >&2
    exit 1
fi

# Give the first table refresh a moment to arrive before the picture.
sleep 4
shot="${workdir}/screenshot.png"
import -window root "${shot}"
echo "run: screenshot saved to ${shot}"

if [[ ${keep} -eq 1 ]]; then
    echo "run: still running on DISPLAY=${DISPLAY}: program PID ${app_pid}, X server PID ${xvfb_pid}"
    echo "run: stop them with: kill ${app_pid} ${xvfb_pid}"
else
    echo "run: stopping the program and the virtual X server"
fi
