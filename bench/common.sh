# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the benchmarks: the ferrik-cli to measure, and ports on 127.0.0.1. The script
# that sources it defines die and note, and REPO (the checkout).

# ferrik_cli [PATH]: sets FERRIK to PATH, or to a Release build of it in build-bench.
ferrik_cli() {
    if [[ $# -eq 1 ]]; then
        FERRIK=$(realpath "$1") || die "no such file: $1"
    else
        note "building ferrik-cli (Release) in build-bench"
        local build_log
        build_log=$(mktemp) || die "mktemp failed"
        if ! { cmake -S "$REPO" -B "$REPO/build-bench" -DCMAKE_BUILD_TYPE=Release \
            -DFERRIK_BUILD_APP=OFF -DFERRIK_BUILD_TESTS=OFF &&
            cmake --build "$REPO/build-bench" --target ferrik-cli -j"$(nproc)"; } >"$build_log" 2>&1; then
            cat "$build_log" >&2
            rm -f "$build_log"
            die "build failed"
        fi
        rm -f "$build_log"
        FERRIK=$REPO/build-bench/cli/ferrik-cli
    fi
    [[ -x $FERRIK ]] || die "not executable: $FERRIK"
}

# A port outside the ephemeral range, so no outgoing connection of this run can take it,
# and with no socket on it in any state (a TIME_WAIT from a previous run counts).
read -r eph_lo eph_hi </proc/sys/net/ipv4/ip_local_port_range
if ((eph_hi < 64000)); then
    port_lo=$((eph_hi + 1)) port_hi=65535
else
    port_lo=20000 port_hi=$((eph_lo - 1))
fi
LAST_PORT=$((port_lo + RANDOM % 500))
free_port() {
    local tries p
    for ((tries = 0; tries < 500; tries++)); do
        p=$((LAST_PORT + 1))
        ((p > port_hi)) && p=$port_lo
        LAST_PORT=$p
        if [[ -z $(ss -Htan "( sport = :$p or dport = :$p )") ]]; then
            echo "$p"
            return 0
        fi
    done
    return 1
}

# wait_listening PORT PID: until PORT listens, or PID is gone (then non-zero).
wait_listening() {
    local i
    for ((i = 0; i < 500; i++)); do
        [[ -n $(ss -Htln "sport = :$1") ]] && return 0
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.01
    done
    return 1
}
