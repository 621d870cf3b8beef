#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One big file: `cp -a`, Ferrik with and without its digest (--plain), and the forms of
# bench/minimal_pair.cpp, taking turns on the same file system. See bench/README.md.
#
#   bench/floor.sh [PATH/TO/ferrik-cli]
#
# Environment: REPEAT (9 rounds), BENCH_DIR (/tmp), MIB (1024), MODES ("splice splice-digest
# recv recv-digest recv-inline"), KEEP=1 keeps the data.
set -uo pipefail
# No end of a benchmark announces itself beyond the machine.
export FERRIK_NO_ANNOUNCE=1

REPEAT=${REPEAT:-9}
BENCH_DIR=${BENCH_DIR:-/tmp}
MIB=${MIB:-1024}
MODES=${MODES:-splice splice-digest recv recv-digest recv-inline}
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/common.sh
source "$REPO/bench/common.sh"

die() { echo "floor: $*" >&2; exit 1; }
note() { echo "floor: $*" >&2; }
case "${1:-}" in
-h | --help) sed -n '3,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
[[ $# -le 1 ]] || die "usage: bench/floor.sh [PATH/TO/ferrik-cli]"
[[ $REPEAT =~ ^[1-9][0-9]*$ ]] || die "REPEAT must be a positive integer"
[[ $MIB =~ ^[1-9][0-9]*$ ]] || die "MIB must be a positive integer"
[[ -f /usr/include/xxhash.h ]] || die "needs libxxhash-dev (the engine's own build needs it too)"
ferrik_cli "$@"

WORK=$(mktemp -d "$BENCH_DIR/ferrik-floor.XXXXXX") || die "mktemp failed"
cleanup() { [[ ${KEEP:-0} == 1 ]] && note "kept $WORK" || rm -rf "$WORK"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
c++ -O2 -pthread -o "$WORK/minimal_pair" "$REPO/bench/minimal_pair.cpp" -lxxhash ||
    die "cannot build minimal_pair"
head -c $((MIB << 20)) /dev/urandom >"$WORK/big.bin" || die "cannot write data"
sync
cat "$WORK/big.bin" >/dev/null

now() { echo "$EPOCHREALTIME"; }
# Seconds of one run into an empty destination; the destination goes afterwards.
run_one() { # tool
    local t0 t1 port gpid ok=1
    rm -rf "$WORK/dst" && mkdir "$WORK/dst" && sync
    case $1 in
    cp)
        t0=$(now)
        cp -a "$WORK/big.bin" "$WORK/dst/" || ok=0
        t1=$(now)
        ;;
    ferrik | plain)
        local extra=()
        [[ $1 == plain ]] && extra=(--plain)
        port=$(free_port) || return 1
        "$FERRIK" get "${extra[@]}" -p "$port" -f "$WORK/dst" </dev/null >/dev/null 2>&1 &
        gpid=$!
        wait_listening "$port" "$gpid" || return 1
        t0=$(now)
        "$FERRIK" send "${extra[@]}" -c 127.0.0.1 -p "$port" -f "$WORK" big.bin \
            </dev/null >/dev/null 2>&1 || ok=0
        wait "$gpid" || ok=0
        t1=$(now)
        ;;
    *)
        t0=$(now)
        "$WORK/minimal_pair" "$1" "$WORK/big.bin" "$WORK/dst/big.bin" >/dev/null || ok=0
        t1=$(now)
        ;;
    esac
    cmp -s "$WORK/big.bin" "$WORK/dst/big.bin" || ok=0
    ((ok)) || { note "$1 failed"; return 1; }
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}

TOOLS="cp ferrik plain $MODES"
declare -A TIMES
for ((r = 1; r <= REPEAT; r++)); do
    for tool in $TOOLS; do
        s=$(run_one "$tool") || exit 1
        TIMES[$tool]+="$s "
    done
done
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
cp_median=$(median <<<"${TIMES[cp]}")
printf '%-15s %10s %10s %8s\n' "$MIB MiB" "median s" "least s" "x cp"
for tool in $TOOLS; do
    m=$(median <<<"${TIMES[$tool]}")
    l=$(tr ' ' '\n' <<<"${TIMES[$tool]}" | grep . | sort -n | head -1)
    printf '%-15s %10s %10s %8.2f\n' "$tool" "$m" "$l" "$(awk -v a="$m" -v b="$cp_median" 'BEGIN { print a / b }')"
done
