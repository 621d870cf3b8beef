#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Ferrik, an rsync daemon and tar|nc over a delayed path between two network namespaces.
# See bench/README.md.
#
#   bench/latency.sh [PATH/TO/ferrik-cli]
#
# Needs root. Makes two namespaces, each with a tap device on a vde_switch hub, joined by a
# wirefilter that delays one direction by the round trip; 10.77.0.1 and 10.77.0.2 exist only
# there. Everything it made is removed at the end.
# Environment: RTTS ("0 1 10 50" ms), REPEAT (1), SETS ("small big"; also "one": one 4 KiB
# file as the item itself), SMALL (1000 files of 4 KiB), BIG_MIB (256), TIMEOUT (300 s per
# run), BENCH_DIR (/tmp), KEEP=1 keeps data and logs. Ferrik's lines also give the time at
# which the sending end exited; the wall time is until both have. CODE=1: Ferrik's ends share
# a code.
set -uo pipefail
# No end of a benchmark announces itself beyond the machine.
export FERRIK_NO_ANNOUNCE=1

RTTS=${RTTS:-0 1 10 50}
REPEAT=${REPEAT:-1}
SETS=${SETS:-small big}
SMALL=${SMALL:-1000}
BIG_MIB=${BIG_MIB:-256}
TIMEOUT=${TIMEOUT:-300}
BENCH_DIR=${BENCH_DIR:-/tmp}
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/common.sh
source "$REPO/bench/common.sh"

die() { echo "latency: $*" >&2; exit 1; }
note() { echo "latency: $*" >&2; }
case "${1:-}" in
-h | --help) sed -n '3,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
[[ $# -le 1 ]] || die "usage: bench/latency.sh [PATH/TO/ferrik-cli]"
[[ $(id -u) -eq 0 ]] || die "needs root (network namespaces)"
[[ $REPEAT =~ ^[1-9][0-9]*$ ]] || die "REPEAT must be a positive integer"
for r in $RTTS; do [[ $r =~ ^[0-9]+$ ]] || die "RTTS are whole milliseconds"; done

need_pkgs=()
command -v vde_switch >/dev/null && command -v wirefilter >/dev/null || need_pkgs+=(vde2)
command -v rsync >/dev/null || need_pkgs+=(rsync)
[[ -x /bin/nc.openbsd ]] || need_pkgs+=(netcat-openbsd)
command -v ip >/dev/null || need_pkgs+=(iproute2)
if [[ $# -eq 0 ]]; then
    command -v cmake >/dev/null || need_pkgs+=(cmake)
    command -v c++ >/dev/null || need_pkgs+=(g++)
fi
if ((${#need_pkgs[@]})); then
    note "installing ${need_pkgs[*]}"
    apt-get update -qq >/dev/null &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_pkgs[@]}" >/dev/null ||
        die "could not install ${need_pkgs[*]}"
fi
NC=/bin/nc.openbsd

ferrik_cli "$@"
HAS_PLAIN=0
"$FERRIK" --help 2>&1 | grep -q -- --plain && HAS_PLAIN=1

# ---------------------------------------------------------------- namespaces and cleanup

WORK=$(mktemp -d "$BENCH_DIR/ferrik-latency.XXXXXX") || die "mktemp failed"
NS_A=ferrik-bench-a-$$ # the sending side, 10.77.0.1
NS_B=ferrik-bench-b-$$ # the receiving side, 10.77.0.2
PEER=10.77.0.2
PIDS=()
PATH_PIDS=()
cleanup() {
    local p
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    stop_path
    ip netns del "$NS_A" 2>/dev/null
    ip netns del "$NS_B" 2>/dev/null
    [[ ${KEEP:-0} == 1 ]] && note "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

stop_path() {
    local f
    for f in "$WORK"/*.pid; do
        [[ -f $f ]] && kill "$(cat "$f")" 2>/dev/null
        rm -f "$f"
    done
    sleep 0.2
}

ip netns add "$NS_A" || die "cannot make network namespace $NS_A"
ip netns add "$NS_B" || die "cannot make network namespace $NS_B"
ip -n "$NS_A" link set lo up
ip -n "$NS_B" link set lo up

# The hubs and their taps live for the whole run; only the wire between them is remade for
# each round trip. A tap goes with its switch, so each switch runs inside its namespace.
ip netns exec "$NS_A" vde_switch --hub -s "$WORK/hub-a" -t tap-a --daemon -p "$WORK/hub-a.pid" ||
    die "vde_switch failed"
ip netns exec "$NS_B" vde_switch --hub -s "$WORK/hub-b" -t tap-b --daemon -p "$WORK/hub-b.pid" ||
    die "vde_switch failed"
for _ in $(seq 100); do
    ip -n "$NS_A" link show tap-a >/dev/null 2>&1 && ip -n "$NS_B" link show tap-b >/dev/null 2>&1 && break
    sleep 0.05
done
ip -n "$NS_A" addr add 10.77.0.1/24 dev tap-a && ip -n "$NS_A" link set tap-a up &&
    ip -n "$NS_B" addr add 10.77.0.2/24 dev tap-b && ip -n "$NS_B" link set tap-b up ||
    die "cannot set up the taps"

wire() { # rtt_ms: the whole round trip on the way from A to B
    [[ -f $WORK/wire.pid ]] && kill "$(cat "$WORK/wire.pid")" 2>/dev/null && rm -f "$WORK/wire.pid"
    sleep 0.2
    local delay=()
    (($1 > 0)) && delay=(-d "LR$1")
    wirefilter -v "$WORK/hub-a:$WORK/hub-b" "${delay[@]}" -N --daemon --pidfile "$WORK/wire.pid" ||
        die "wirefilter failed"
}

A() { ip netns exec "$NS_A" "$@"; }
B() { ip netns exec "$NS_B" "$@"; }

# The round trip as a TCP connect sees it: the best of five.
measure_rtt() { # port
    A perl -MIO::Socket::INET -MTime::HiRes=time -e '
        my $best = 1e9;
        for (1 .. 5) {
            my $t = time;
            my $s = IO::Socket::INET->new(PeerAddr => $ARGV[0], Timeout => 5) or next;
            my $d = time - $t; $best = $d if $d < $best; close $s;
        }
        printf "%.1f", $best * 1000;' "$PEER:$1"
}

# The listening end is in the receiving namespace: its sockets are seen only from there.
wait_listening() { # port pid
    for _ in $(seq 500); do
        [[ -n $(B ss -Htln "sport = :$1") ]] && return 0
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.01
    done
    return 1
}

# ---------------------------------------------------------------- data

SRC=$WORK/src DST=$WORK/dst LOGS=$WORK/logs
mkdir -p "$SRC/small" "$DST" "$LOGS"
echo "7KQM-2XWD-9TPA" >"$WORK/code"
declare -A ITEM=([small]=small [big]=big.bin [one]=one.bin) LABEL FILES BYTES
LABEL[small]="$SMALL x 4 KiB"
LABEL[big]="$BIG_MIB MiB file"
LABEL[one]="one 4 KiB file"
head -c 4096 /dev/urandom >"$SRC/one.bin" || die "cannot write data"
head -c $((SMALL * 4096)) /dev/urandom | split -b 4096 -d -a 5 - "$SRC/small/f" || die "cannot write data"
head -c $((BIG_MIB << 20)) /dev/urandom >"$SRC/big.bin" || die "cannot write data"
for set in small big one; do
    FILES[$set]=$(find "$SRC/${ITEM[$set]}" -type f | wc -l)
    BYTES[$set]=$(find "$SRC/${ITEM[$set]}" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
done
sync
cat "$SRC/big.bin" "$SRC"/small/* >/dev/null

# ---------------------------------------------------------------- servers in B

RSYNC_PORT=8730
cat >"$WORK/rsyncd.conf" <<EOF
use chroot = no
pid file = $WORK/rsyncd.run
log file = $LOGS/rsyncd.log
[bench]
path = $DST
read only = false
uid = 0
gid = 0
EOF
ip netns exec "$NS_B" rsync --daemon --no-detach --address="$PEER" --port="$RSYNC_PORT" --config="$WORK/rsyncd.conf" \
    </dev/null >"$LOGS/rsyncd.out" 2>&1 &
PIDS+=("$!")
wait_listening "$RSYNC_PORT" "$!" || die "rsync daemon did not start"

NEXT_PORT=20000
fresh_dst() { rm -rf "$DST"; mkdir "$DST"; sync; }
now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

run_ferrik() { # set [--plain]
    local port=$((NEXT_PORT++)) gpid t0 src grc extra=("${@:2}")
    [[ ${CODE:-0} == 1 ]] && extra+=(--code-file "$WORK/code")
    timeout -k 5 "$TIMEOUT" ip netns exec "$NS_B" "$FERRIK" get "${extra[@]}" -p "$port" -f "$DST" \
        </dev/null >"$LOGS/ferrik-get.out" 2>&1 &
    gpid=$!
    PIDS+=("$gpid")
    wait_listening "$port" "$gpid" || return 1
    t0=$(now)
    timeout -k 5 "$TIMEOUT" ip netns exec "$NS_A" "$FERRIK" send "${extra[@]}" -c "$PEER" -p "$port" \
        -f "$SRC" "${ITEM[$1]}" </dev/null >"$LOGS/ferrik-send.out" 2>&1
    src=$?
    SEND_WALL=$(elapsed "$t0" "$(now)")
    wait "$gpid"
    grc=$?
    WALL=$(elapsed "$t0" "$(now)")
    ((src == 0 && grc == 0)) || { note "ferrik-cli exit status: send $src, get $grc"; return 1; }
}
run_plain() { run_ferrik "$1" --plain; }

run_rsync() {
    local t0 rc
    t0=$(now)
    timeout -k 5 "$TIMEOUT" ip netns exec "$NS_A" rsync -a "$SRC/${ITEM[$1]}" \
        "rsync://$PEER:$RSYNC_PORT/bench/" </dev/null >"$LOGS/rsync.out" 2>&1
    rc=$?
    WALL=$(elapsed "$t0" "$(now)")
    ((rc == 0)) || { note "rsync exit status $rc"; return 1; }
}

run_tarnc() {
    local port=$((NEXT_PORT++)) rpid t0 rc rrc
    timeout -k 5 "$TIMEOUT" ip netns exec "$NS_B" bash -c \
        "set -o pipefail; '$NC' -l -n -d -s $PEER -p $port | tar -C '$DST' -xf -" \
        </dev/null >"$LOGS/tarnc-recv.out" 2>&1 &
    rpid=$!
    PIDS+=("$rpid")
    wait_listening "$port" "$rpid" || return 1
    t0=$(now)
    tar -C "$SRC" -cf - "${ITEM[$1]}" 2>"$LOGS/tarnc-send.out" |
        timeout -k 5 "$TIMEOUT" ip netns exec "$NS_A" "$NC" -N -n "$PEER" "$port" >>"$LOGS/tarnc-send.out" 2>&1
    rc=$?
    wait "$rpid"
    rrc=$?
    WALL=$(elapsed "$t0" "$(now)")
    ((rc == 0 && rrc == 0)) || { note "tar|nc exit status: send $rc, receive $rrc"; return 1; }
}

check_dst() { # set
    local files bytes
    files=$(find "$DST" -type f | wc -l)
    bytes=$(find "$DST" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
    [[ $files == "${FILES[$1]}" && $bytes == "${BYTES[$1]}" ]] ||
        { note "destination holds $files files, $bytes bytes"; return 1; }
    diff -rq "$SRC/${ITEM[$1]}" "$DST/${ITEM[$1]}" >&2 || { note "destination differs"; return 1; }
}

# ---------------------------------------------------------------- the runs

TOOLS="ferrik rsync tarnc"
((HAS_PLAIN)) && TOOLS+=" plain"
declare -A NAME=([ferrik]=ferrik-cli [plain]="ferrik --plain" [rsync]="rsync -a" [tarnc]="tar|nc")
declare -A BEST MEASURED
failures=0
for rtt in $RTTS; do
    wire "$rtt"
    MEASURED[$rtt]=$(measure_rtt "$RSYNC_PORT")
    note "round trip $rtt ms (TCP connect: ${MEASURED[$rtt]} ms)"
    for ((rep = 1; rep <= REPEAT; rep++)); do
        for set in $SETS; do
            for tool in $TOOLS; do
                fresh_dst
                if "run_$tool" "$set" && check_dst "$set"; then
                    ends=""
                    [[ $tool == ferrik || $tool == plain ]] && ends="  (sending end $SEND_WALL s)"
                    printf 'rtt %3s ms  %-14s %-14s %9s s%s\n' "$rtt" "${NAME[$tool]}" "${LABEL[$set]}" "$WALL" "$ends"
                    if [[ -z ${BEST[$rtt,$set,$tool]:-} ]] ||
                        awk -v a="$WALL" -v b="${BEST[$rtt,$set,$tool]}" 'BEGIN { exit !(a < b) }'; then
                        BEST[$rtt,$set,$tool]=$WALL
                    fi
                else
                    printf 'rtt %3s ms  %-14s %-14s FAILED (logs: %s)\n' "$rtt" "${NAME[$tool]}" "${LABEL[$set]}" "$LOGS"
                    BEST[$rtt,$set,$tool]=FAILED
                    failures=$((failures + 1))
                    KEEP=1
                fi
            done
        done
    done
done
fresh_dst

echo
echo "Wall seconds, best of $REPEAT, between two network namespaces (rtt: the wire's delay;"
echo "in brackets the round trip a TCP connect measured). x = rsync's time / Ferrik's."
((HAS_PLAIN)) || echo "ferrik --plain: not measured, this ferrik-cli has no --plain"
for set in $SETS; do
    printf '%-14s %-16s' "${LABEL[$set]}" rtt
    for tool in $TOOLS; do printf ' %14s' "${NAME[$tool]}"; done
    printf ' %8s\n' x
    for rtt in $RTTS; do
        printf '%-14s %-16s' "" "$rtt ms [${MEASURED[$rtt]}]"
        for tool in $TOOLS; do printf ' %14s' "${BEST[$rtt,$set,$tool]:--}"; done
        awk -v f="${BEST[$rtt,$set,ferrik]:-}" -v r="${BEST[$rtt,$set,rsync]:-}" \
            'BEGIN { if (f + 0 > 0 && r + 0 > 0) printf " %8.2f\n", r / f; else print "        -" }'
    done
done
((failures == 0)) || { note "$failures run(s) failed; logs kept in $LOGS"; exit 1; }
