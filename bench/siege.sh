#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How long a listening end with a code takes to let the right peer in while strangers keep
# connecting to it. See bench/README.md.
#
#   bench/siege.sh [PATH/TO/ferrik-cli]
#
# On 127.0.0.1 alone, with bash's own /dev/tcp as the strangers: silent ones hold their
# connection until the listening end closes it, noisy ones send 300 random bytes; each
# connects again at once. Environment: STRANGERS ("1 10 100"), KINDS ("silent noisy"),
# REPEAT (3), TIMEOUT (90 s per run), BENCH_DIR (/tmp), KEEP=1 keeps the logs.
set -uo pipefail

STRANGERS=${STRANGERS:-1 10 100}
KINDS=${KINDS:-silent noisy}
REPEAT=${REPEAT:-3}
TIMEOUT=${TIMEOUT:-90}
BENCH_DIR=${BENCH_DIR:-/tmp}
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/common.sh
source "$REPO/bench/common.sh"

die() { echo "siege: $*" >&2; exit 1; }
note() { echo "siege: $*" >&2; }
case "${1:-}" in
-h | --help) sed -n '3,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
[[ $# -le 1 ]] || die "usage: bench/siege.sh [PATH/TO/ferrik-cli]"
[[ $REPEAT =~ ^[1-9][0-9]*$ ]] || die "REPEAT must be a positive integer"
for n in $STRANGERS; do [[ $n =~ ^[0-9]+$ ]] || die "STRANGERS are whole numbers"; done
for k in $KINDS; do [[ $k == silent || $k == noisy ]] || die "KINDS are silent and noisy"; done

ferrik_cli "$@"

WORK=$(mktemp -d "$BENCH_DIR/ferrik-siege.XXXXXX") || die "cannot make a directory in $BENCH_DIR"
LISTENER=
STRANGER_PIDS=()
cleanup() {
    for pid in "${STRANGER_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    [[ -n $LISTENER ]] && kill "$LISTENER" 2>/dev/null
    wait 2>/dev/null
    if [[ ${KEEP:-0} == 1 ]]; then note "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$FERRIK" new-code >"$WORK/code" || die "new-code failed"
mkdir -p "$WORK/src"
head -c 1048576 /dev/urandom >"$WORK/src/one.bin"

# Without ss, which this script does not ask for: a port that refuses a connection.
free_port() {
    local port
    for _ in $(seq 50); do
        port=$((20000 + RANDOM % 40000))
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
    done
    die "no free port"
}

# One stranger: connects, says nothing or noise, waits for the close, and again.
stranger() {
    local port=$1 kind=$2
    while :; do
        if exec 3<>"/dev/tcp/127.0.0.1/$port"; then
            [[ $kind == noisy ]] && head -c 300 /dev/urandom >&3 2>/dev/null
            cat <&3 >/dev/null 2>&1
            exec 3<&- 3>&-
        else
            sleep 0.05
        fi
    done 2>/dev/null
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# One run: the listening end, the strangers, then the right peer, timed from its start to its
# end. Prints the milliseconds, or "failed".
run_one() {
    local n=$1 kind=$2 log=$3 port start end
    port=$(free_port)
    rm -rf "$WORK/dst" && mkdir -p "$WORK/dst"
    "$FERRIK" get -p "$port" -f "$WORK/dst" --code-file "$WORK/code" \
        >"$log.get.out" 2>"$log.get.err" &
    LISTENER=$!
    for _ in $(seq 100); do
        grep -q "Waiting for connexion" "$log.get.err" 2>/dev/null && break
        sleep 0.05
    done
    STRANGER_PIDS=()
    for _ in $(seq "$n"); do
        stranger "$port" "$kind" &
        STRANGER_PIDS+=($!)
    done
    # Long enough for every stranger to be there and the silent ones to hold their places.
    sleep 2
    start=$(now_ms)
    timeout "$TIMEOUT" "$FERRIK" send -c 127.0.0.1 -p "$port" -f "$WORK/src" \
        --code-file "$WORK/code" one.bin >"$log.send.out" 2>"$log.send.err"
    local status=$?
    end=$(now_ms)
    for pid in "${STRANGER_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    wait "${STRANGER_PIDS[@]}" 2>/dev/null
    STRANGER_PIDS=()
    # A listening end that never let the right peer in waits on: it is no result.
    [[ $status -eq 0 ]] || kill "$LISTENER" 2>/dev/null
    wait "$LISTENER" 2>/dev/null
    local get_status=$?
    LISTENER=
    if [[ $status -ne 0 || $get_status -ne 0 ]] || ! cmp -s "$WORK/src/one.bin" "$WORK/dst/one.bin"
    then
        echo failed
        return
    fi
    echo $((end - start))
}

printf '%-10s %-7s %10s %10s %10s\n' strangers kind "best s" "median s" refused
for n in $STRANGERS; do
    for kind in $KINDS; do
        times=()
        refused=0
        for r in $(seq "$REPEAT"); do
            log="$WORK/$n-$kind-$r"
            ms=$(run_one "$n" "$kind" "$log")
            echo "run $n $kind $r: $ms ms" >>"$WORK/runs"
            [[ $ms == failed ]] && { times=(failed); break; }
            times+=("$ms")
            refused=$((refused + $(grep -c "^ERROR: Refused the connection" "$log.get.err")))
        done
        if [[ ${times[0]} == failed ]]; then
            printf '%-10s %-7s %10s\n' "$n" "$kind" failed
            continue
        fi
        mapfile -t sorted < <(printf '%s\n' "${times[@]}" | sort -n)
        best=${sorted[0]}
        median=${sorted[$((${#sorted[@]} / 2))]}
        awk -v n="$n" -v k="$kind" -v b="$best" -v m="$median" -v r=$((refused / REPEAT)) \
            'BEGIN { printf "%-10s %-7s %10.3f %10.3f %10d\n", n, k, b / 1000, m / 1000, r }'
    done
done
