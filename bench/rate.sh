#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How well ferrik-cli's rate limit holds, on 127.0.0.1. See bench/README.md.
#
#   bench/rate.sh [PATH/TO/ferrik-cli]
#
# Sends one file of BIG_MIB at LIMIT KiB/s, limited once at the sending and once at the
# receiving end, and prints what arrived in each second (the destination's size sampled
# every SAMPLE seconds), the total time against the nominal one and the busiest second
# against 1.3 x the limit; then SMALL files of 1 KiB at SMALL_LIMIT KiB/s, total time.
# Environment: LIMIT (2000), BIG_MIB (20), SMALL (20), SMALL_LIMIT (100), SAMPLE (0.1),
# TIMEOUT (120 s per run), BENCH_DIR (/tmp), KEEP=1 keeps the data and logs.
set -uo pipefail
# No end of a benchmark announces itself beyond the machine.
export FERRIK_NO_ANNOUNCE=1

LIMIT=${LIMIT:-2000}
BIG_MIB=${BIG_MIB:-20}
SMALL=${SMALL:-20}
SMALL_LIMIT=${SMALL_LIMIT:-100}
SAMPLE=${SAMPLE:-0.1}
TIMEOUT=${TIMEOUT:-120}
BENCH_DIR=${BENCH_DIR:-/tmp}
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/common.sh
source "$REPO/bench/common.sh"

die() { echo "rate: $*" >&2; exit 1; }
note() { echo "rate: $*" >&2; }
case "${1:-}" in
-h | --help) sed -n '3,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
[[ $# -le 1 ]] || die "usage: bench/rate.sh [PATH/TO/ferrik-cli]"
[[ $LIMIT =~ ^[1-9][0-9]*$ && $BIG_MIB =~ ^[1-9][0-9]*$ && $SMALL =~ ^[1-9][0-9]*$ &&
    $SMALL_LIMIT =~ ^[1-9][0-9]*$ ]] || die "LIMIT, BIG_MIB, SMALL and SMALL_LIMIT are positive integers"
command -v ss >/dev/null || die "needs ss (iproute2)"

ferrik_cli "$@"
CLI=$FERRIK

WORK=$(mktemp -d "$BENCH_DIR/ferrik-rate.XXXXXX") || die "mktemp failed"
PIDS=()
cleanup() {
    local p
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    [[ ${KEEP:-0} == 1 ]] && echo "rate: kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$WORK/src/small"
head -c $((BIG_MIB << 20)) /dev/urandom >"$WORK/src/big.bin" || die "cannot write data"
for ((i = 0; i < SMALL; i++)); do
    head -c 1024 /dev/urandom >"$WORK/src/small/f$i"
done

# transfer NAME ITEM GET_LIMIT SEND_LIMIT WATCHED: one transfer into a fresh folder; the
# size of WATCHED (under the destination) goes to $WORK/NAME.samples as "seconds bytes".
# Sets SECONDS_TAKEN.
transfer() {
    local name=$1 item=$2 glimit=$3 slimit=$4 watched=$5
    local dst=$WORK/dst-$name port gpid spid t0 now size grc src
    mkdir -p "$dst"
    port=$(free_port) || die "no free port"
    timeout -k 5 "$TIMEOUT" "$CLI" get -p "$port" -f "$dst" -l "$glimit" \
        </dev/null >"$WORK/$name-get.out" 2>"$WORK/$name-get.err" &
    gpid=$!
    PIDS+=("$gpid")
    wait_listening "$port" "$gpid" || die "$name: the receiving end did not listen"
    t0=$EPOCHREALTIME
    timeout -k 5 "$TIMEOUT" "$CLI" send -c 127.0.0.1 -p "$port" -f "$WORK/src" -l "$slimit" "$item" \
        </dev/null >"$WORK/$name-send.out" 2>"$WORK/$name-send.err" &
    spid=$!
    PIDS+=("$spid")
    : >"$WORK/$name.samples"
    while kill -0 "$spid" 2>/dev/null || kill -0 "$gpid" 2>/dev/null; do
        now=$EPOCHREALTIME
        size=$(stat -c %s "$dst/$watched" 2>/dev/null || echo 0)
        awk -v a="$t0" -v b="$now" -v s="$size" 'BEGIN { printf "%.3f %d\n", b - a, s }' \
            >>"$WORK/$name.samples"
        sleep "$SAMPLE"
    done
    wait "$spid"
    src=$?
    wait "$gpid"
    grc=$?
    SECONDS_TAKEN=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
    ((src == 0 && grc == 0)) || die "$name: exit statuses send $src, get $grc (logs in $WORK; KEEP=1 keeps them)"
    cmp -s "$WORK/src/$watched" "$dst/$watched" 2>/dev/null || [[ -d $WORK/src/$watched ]] ||
        die "$name: the copy differs"
}

# The bytes that arrived in each whole second, from the last sample at or before each mark.
per_second() { # samples
    awk -v limit="$LIMIT" '
        { t[NR] = $1; s[NR] = $2 }
        END {
            last = 0; sec = 1; max = 0; line = ""
            for (i = 1; i <= NR; i++) {
                while (t[i] >= sec) {
                    kib = (prev - last) / 1024
                    line = line sprintf(" %5.0f", kib)
                    if (kib > max) max = kib
                    last = prev; sec++
                }
                prev = s[i]
            }
            if (prev > last) {
                kib = (prev - last) / 1024
                line = line sprintf(" %5.0f", kib)
                if (kib > max) max = kib
            }
            printf "  KiB per second:%s\n", line
            printf "  busiest second %.0f KiB = %.2f x the limit (target: at most 1.3)\n", max, max / limit
        }' "$1"
}

nominal=$(awk -v m="$BIG_MIB" -v l="$LIMIT" 'BEGIN { printf "%.2f", m * 1024 / l }')
echo "ferrik-cli rate limit on 127.0.0.1: $BIG_MIB MiB at $LIMIT KiB/s (nominal $nominal s)"
for side in send get; do
    if [[ $side == send ]]; then
        transfer "big-$side" big.bin 0 "$LIMIT" big.bin
    else
        transfer "big-$side" big.bin "$LIMIT" 0 big.bin
    fi
    echo "limited at the $side end ($( [[ $side == send ]] && echo "send -l $LIMIT" || echo "get -l $LIMIT")):"
    awk -v t="$SECONDS_TAKEN" -v n="$nominal" \
        'BEGIN { printf "  total %.2f s = %.2f x nominal (target: within 15 %%)\n", t, t / n }'
    per_second "$WORK/big-$side.samples"
done

echo "$SMALL files of 1 KiB at $SMALL_LIMIT KiB/s (nominal $(awk -v n="$SMALL" -v l="$SMALL_LIMIT" 'BEGIN { printf "%.2f", n / l }') s):"
transfer small-send small 0 "$SMALL_LIMIT" small
echo "  limited at the send end: total $SECONDS_TAKEN s"
transfer small-get small "$SMALL_LIMIT" 0 small
echo "  limited at the get end:  total $SECONDS_TAKEN s"
