#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Ferrik against the tools a user would pick instead, all on 127.0.0.1:
# an rsync daemon and a plain tar stream through netcat. See bench/README.md.
#
#   bench/run.sh [PATH/TO/ferrik-cli]
#
# Environment: REPEAT (3), QUICK_REPEAT (9: rounds of the sets of seconds, tiny, big, many), BENCH_DIR (/tmp), SETS ("tiny million big"; also "many": 200 x 5 MiB;
# "million" is 1,000,000 x 100 B), TOOLS ("cp tarnc rsync ferrik code"; also "plain": ferrik-cli
# --plain; "code" is ferrik-cli with a code at both ends), KEEP=1 keeps the data and logs,
# TIMEOUT (120 s per run), MEMORY ("10000 1000000": each end's peak memory at these numbers of
# files, by bench/memory.sh, as root; add 10000000 for ten million; "" for none).
set -uo pipefail
# No end of a benchmark announces itself beyond the machine.
export FERRIK_NO_ANNOUNCE=1

REPEAT=${REPEAT:-3}
QUICK_REPEAT=${QUICK_REPEAT:-9}
BENCH_DIR=${BENCH_DIR:-/tmp}
SETS=${SETS:-tiny million big}
TOOLS=${TOOLS:-cp tarnc rsync ferrik code}
MEMORY=${MEMORY-10000 1000000}
TIMEOUT=${TIMEOUT:-120}
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/common.sh
source "$REPO/bench/common.sh"

die() { echo "bench: $*" >&2; exit 1; }
note() { echo "bench: $*" >&2; }

case "${1:-}" in
-h | --help)
    sed -n '3,12p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
esac
[[ $# -le 1 ]] || die "usage: bench/run.sh [PATH/TO/ferrik-cli]"
[[ $REPEAT =~ ^[1-9][0-9]*$ ]] || die "REPEAT must be a positive integer"
[[ $QUICK_REPEAT =~ ^[1-9][0-9]*$ ]] || die "QUICK_REPEAT must be a positive integer"
for tool in $TOOLS; do
    [[ $tool =~ ^(ferrik|plain|code|rsync|tarnc|cp)$ ]] || die "unknown tool '$tool' (ferrik, plain, code, rsync, tarnc, cp)"
done

# ---------------------------------------------------------------- tools

need_pkgs=()
command -v rsync >/dev/null || need_pkgs+=(rsync)
[[ -x /bin/nc.openbsd ]] || need_pkgs+=(netcat-openbsd)
[[ -x /usr/bin/time ]] || need_pkgs+=(time)
command -v ss >/dev/null || need_pkgs+=(iproute2)
command -v timeout >/dev/null || need_pkgs+=(coreutils)
if [[ $# -eq 0 ]]; then
    command -v cmake >/dev/null || need_pkgs+=(cmake)
    command -v c++ >/dev/null || need_pkgs+=(g++)
    command -v make >/dev/null || need_pkgs+=(make)
fi
if ((${#need_pkgs[@]})); then
    note "installing ${need_pkgs[*]}"
    SUDO=()
    [[ $(id -u) -eq 0 ]] || SUDO=(sudo)
    "${SUDO[@]}" apt-get update -qq >/dev/null &&
        DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq "${need_pkgs[@]}" >/dev/null ||
        die "could not install ${need_pkgs[*]}"
fi
# The OpenBSD flavour by its own name: another netcat may be the default 'nc'.
NC=/bin/nc.openbsd
GNUTIME=/usr/bin/time

ferrik_cli "$@"

# ---------------------------------------------------------------- work area and cleanup

mkdir -p "$BENCH_DIR" || die "cannot create $BENCH_DIR"
avail_kib=$(df -Pk "$BENCH_DIR" | awk 'NR == 2 { print $4 }')
# A small file takes a block of 4 KiB at each end: the million take 8 GiB.
need_gib=4
[[ " $SETS " == *" million "* ]] && need_gib=12
((avail_kib > need_gib * 1024 * 1024)) || die "need $need_gib GiB free in $BENCH_DIR"
WORK=$(mktemp -d "$BENCH_DIR/ferrik-bench.XXXXXX") || die "mktemp failed"
SRC=$WORK/src
DST=$WORK/dst
LOGS=$WORK/logs
mkdir -p "$SRC" "$DST" "$LOGS"

PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null
    done
    wait 2>/dev/null
    [[ -n ${PREFAULT_DIR:-} ]] && rm -f "$PREFAULT_DIR/ferrik-bench-prefault.$$"
    if [[ ${KEEP:-0} == 1 ]]; then
        note "kept $WORK"
    else
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- data

declare -A ITEM FILES BYTES LABEL
ITEM[big]=big.bin LABEL[big]="1 GiB file"
ITEM[many]=many LABEL[many]="200 x 5 MiB"
ITEM[tiny]=tree LABEL[tiny]="10000 x 1 KiB"
ITEM[million]=million LABEL[million]="1000000 x 100 B"

note "generating data in $WORK"
for set in $SETS; do
    case $set in
    big)
        head -c 1073741824 /dev/urandom >"$SRC/big.bin" || die "cannot write data"
        ;;
    many)
        mkdir "$SRC/many"
        # Slices of random bytes; taken from the big file when it is there (faster).
        if [[ -f $SRC/big.bin ]]; then
            head -c 1048576000 "$SRC/big.bin"
        else
            head -c 1048576000 /dev/urandom
        fi | split -b 5242880 -d -a 3 - "$SRC/many/f" || die "cannot write data"
        ;;
    tiny)
        mkdir "$SRC/tree"
        for ((d = 0; d < 100; d++)); do
            sub=$(printf '%s/tree/d%02d' "$SRC" "$d")
            mkdir "$sub"
            head -c 102400 /dev/urandom | split -b 1024 -d -a 2 - "$sub/f" || die "cannot write data"
        done
        ;;
    million)
        mkdir "$SRC/million"
        for ((d = 0; d < 1000; d++)); do
            sub=$(printf '%s/million/d%03d' "$SRC" "$d")
            mkdir "$sub"
            head -c 100000 /dev/urandom | split -b 100 -d -a 3 - "$sub/f" || die "cannot write data"
        done
        ;;
    *) die "unknown set '$set' (big, many, tiny, million)" ;;
    esac
    FILES[$set]=$(find "$SRC/${ITEM[$set]}" -type f | wc -l)
    BYTES[$set]=$(find "$SRC/${ITEM[$set]}" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
done
# Written data out of the way, then every source byte read once: the runs start from a
# warm page cache and no writeback of the source competes with them.
sync
find "$SRC" -type f -exec cat {} + >/dev/null

# ---------------------------------------------------------------- rsync daemon

RSYNC_PORT=
if [[ " $TOOLS " == *" rsync "* ]]; then
    RSYNC_PORT=$(free_port) || die "no free port"
    cat >"$WORK/rsyncd.conf" <<EOF
use chroot = no
pid file = $WORK/rsyncd.pid
log file = $LOGS/rsyncd.log
[bench]
path = $DST
read only = false
uid = $(id -u)
gid = $(id -g)
EOF
    rsync --daemon --no-detach --address=127.0.0.1 --port="$RSYNC_PORT" \
        --config="$WORK/rsyncd.conf" </dev/null >"$LOGS/rsyncd.out" 2>&1 &
    PIDS+=("$!")
    wait_listening "$RSYNC_PORT" "$!" || die "rsync daemon did not start (see $LOGS)"
fi

# ---------------------------------------------------------------- one run of each tool

fresh_dst() {
    rm -rf "$DST"
    mkdir "$DST"
    # Flush what the removal left, so no writeback of an earlier run lands in this one.
    sync
}

# In a virtual machine that hands free memory back to its host, the first touch of such
# memory is several times slower (2 GiB into tmpfs: 4 s after a pause, 0.8 s right after
# another write). Whichever run came first after a pause would pay for it, so each run is
# preceded by a throw-away write of its size, and starts on memory that is really there.
PREFAULT_DIR=$WORK
[[ -d /dev/shm && -w /dev/shm ]] && PREFAULT_DIR=/dev/shm
prefault() { # bytes
    local scratch=$PREFAULT_DIR/ferrik-bench-prefault.$$
    head -c $(($1 + 134217728)) /dev/zero >"$scratch" 2>/dev/null
    rm -f "$scratch"
}

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# Each sets WALL (seconds) and RSS_SEND / RSS_RECV (KiB, or "-"); returns non-zero on failure.
run_ferrik() { # set [--plain]
    local item=${ITEM[$1]} port gpid t0 t1 src grc extra=("${@:2}")
    port=$(free_port) || return 1
    timeout -k 5 "$TIMEOUT" "$GNUTIME" -f %M -o "$LOGS/ferrik-get.rss" \
        "$FERRIK" get "${extra[@]}" -p "$port" -f "$DST" </dev/null >"$LOGS/ferrik-get.out" 2>"$LOGS/ferrik-get.err" &
    gpid=$!
    PIDS+=("$gpid")
    wait_listening "$port" "$gpid" || { kill "$gpid" 2>/dev/null; wait "$gpid"; return 1; }
    t0=$(now)
    timeout -k 5 "$TIMEOUT" "$GNUTIME" -f %M -o "$LOGS/ferrik-send.rss" \
        "$FERRIK" send "${extra[@]}" -c 127.0.0.1 -p "$port" -f "$SRC" "$item" \
        </dev/null >"$LOGS/ferrik-send.out" 2>"$LOGS/ferrik-send.err"
    src=$?
    wait "$gpid"
    grc=$?
    t1=$(now)
    WALL=$(elapsed "$t0" "$t1")
    RSS_SEND=$(tail -n 1 "$LOGS/ferrik-send.rss")
    RSS_RECV=$(tail -n 1 "$LOGS/ferrik-get.rss")
    ((src == 0 && grc == 0)) || { note "ferrik-cli exit status: send $src, get $grc"; return 1; }
}

# Both ends in the lock-step conversation only.
run_plain() { run_ferrik "$1" --plain; }

# Both ends with one code: the exchange of codes, then every byte in encrypted records.
run_code() {
    [[ -f $WORK/code ]] || "$FERRIK" new-code >"$WORK/code" || return 1
    run_ferrik "$1" --code-file "$WORK/code"
}

run_rsync() {
    local t0 t1 rc
    t0=$(now)
    timeout -k 5 "$TIMEOUT" "$GNUTIME" -f %M -o "$LOGS/rsync.rss" \
        rsync -a "$SRC/${ITEM[$1]}" "rsync://127.0.0.1:$RSYNC_PORT/bench/" \
        </dev/null >"$LOGS/rsync.out" 2>"$LOGS/rsync.err"
    rc=$?
    t1=$(now)
    WALL=$(elapsed "$t0" "$t1")
    RSS_SEND=$(tail -n 1 "$LOGS/rsync.rss")
    RSS_RECV=-
    ((rc == 0)) || { note "rsync exit status $rc"; return 1; }
}

run_tarnc() {
    local port rpid t0 t1 rc rrc
    port=$(free_port) || return 1
    timeout -k 5 "$TIMEOUT" bash -c \
        "set -o pipefail; '$NC' -l -n -d -s 127.0.0.1 -p $port | tar -C '$DST' -xf -" \
        </dev/null >"$LOGS/tarnc-recv.out" 2>&1 &
    rpid=$!
    PIDS+=("$rpid")
    wait_listening "$port" "$rpid" || { kill "$rpid" 2>/dev/null; wait "$rpid"; return 1; }
    t0=$(now)
    tar -C "$SRC" -cf - "${ITEM[$1]}" 2>"$LOGS/tarnc-send.out" |
        timeout -k 5 "$TIMEOUT" "$NC" -N -n 127.0.0.1 "$port" >>"$LOGS/tarnc-send.out" 2>&1
    rc=$?
    wait "$rpid"
    rrc=$?
    t1=$(now)
    WALL=$(elapsed "$t0" "$t1")
    RSS_SEND=- RSS_RECV=-
    ((rc == 0 && rrc == 0)) || { note "tar|nc exit status: send $rc, receive $rrc"; return 1; }
}

# A local copy on the same file system: what the disk alone allows.
run_cp() {
    local t0 t1 rc
    t0=$(now)
    timeout -k 5 "$TIMEOUT" cp -a "$SRC/${ITEM[$1]}" "$DST/" >"$LOGS/cp.out" 2>&1
    rc=$?
    t1=$(now)
    WALL=$(elapsed "$t0" "$t1")
    RSS_SEND=- RSS_RECV=-
    ((rc == 0)) || { note "cp exit status: $rc"; return 1; }
}

# The same number of regular files and bytes as the source; the first run of each tool
# and set also compares every byte.
check_dst() { # set full
    local set=$1 files bytes
    files=$(find "$DST" -type f | wc -l)
    bytes=$(find "$DST" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
    if [[ $files != "${FILES[$set]}" || $bytes != "${BYTES[$set]}" ]]; then
        note "destination holds $files files, $bytes bytes; expected ${FILES[$set]}, ${BYTES[$set]}"
        return 1
    fi
    if [[ $2 == full ]] && ! diff -rq "$SRC/${ITEM[$set]}" "$DST/${ITEM[$set]}" >&2; then
        note "destination differs from the source"
        return 1
    fi
}

# ---------------------------------------------------------------- the runs

declare -A WALLS ROUND MAXRSS_S MAXRSS_R FAILED ROUNDS
failures=0
# A set of seconds varies more from one moment to the next (the page cache, memory handed
# back to the host) than the tools differ: it gets more rounds, cheap beside the million.
rounds=0
for set in $SETS; do
    ROUNDS[$set]=$REPEAT
    [[ $set == million ]] || ((QUICK_REPEAT <= REPEAT)) || ROUNDS[$set]=$QUICK_REPEAT
    ((ROUNDS[$set] > rounds)) && rounds=${ROUNDS[$set]}
done
# Repetitions go round all tools and sets, so a slow spell of the machine hits them alike.
# The tools take turns at going first.
read -r -a tool_list <<<"$TOOLS"
for ((rep = 1; rep <= rounds; rep++)); do
    shift_by=$(((rep - 1) % ${#tool_list[@]}))
    order=("${tool_list[@]:shift_by}" "${tool_list[@]:0:shift_by}")
    for set in $SETS; do
        ((rep <= ROUNDS[$set])) || continue
        for tool in "${order[@]}"; do
            fresh_dst
            prefault "${BYTES[$set]}"
            WALL="" RSS_SEND=- RSS_RECV=-
            full=quick
            ((rep == 1)) && full=full
            if "run_$tool" "$set" && check_dst "$set" "$full"; then
                WALLS[$set,$tool]+="$WALL "
                ROUND[$set,$tool,$rep]=$WALL
                if [[ $RSS_SEND =~ ^[0-9]+$ ]] && ((RSS_SEND > ${MAXRSS_S[$set,$tool]:-0})); then
                    MAXRSS_S[$set,$tool]=$RSS_SEND
                fi
                if [[ $RSS_RECV =~ ^[0-9]+$ ]] && ((RSS_RECV > ${MAXRSS_R[$set,$tool]:-0})); then
                    MAXRSS_R[$set,$tool]=$RSS_RECV
                fi
                printf 'run %d  %-6s %-14s %8s s  rss send %s KiB, recv %s KiB\n' \
                    "$rep" "$tool" "${LABEL[$set]}" "$WALL" "$RSS_SEND" "$RSS_RECV"
            else
                FAILED[$set,$tool]=1
                failures=$((failures + 1))
                printf 'run %d  %-6s %-14s FAILED (logs: %s)\n' "$rep" "$tool" "${LABEL[$set]}" "$LOGS"
                KEEP=1
            fi
        done
    done
done
fresh_dst

# ---------------------------------------------------------------- the table

# The median, over the rounds that have both, of a tool's time over Ferrik's in the same
# round: the runs of a round follow each other, so a slow spell counts against both.
paired_of() { # set tool
    local rep list=
    for ((rep = 1; rep <= ROUNDS[$1]; rep++)); do
        [[ -n ${ROUND[$1,$2,$rep]:-} && -n ${ROUND[$1,ferrik,$rep]:-} ]] || continue
        list+=$(awk -v a="${ROUND[$1,$2,$rep]}" -v b="${ROUND[$1,ferrik,$rep]}" 'BEGIN { if (b > 0) printf "%.4f ", a / b }')
    done
    [[ -n $list ]] && median_of "$list"
}
best_of() { tr ' ' '\n' <<<"$1" | awk 'NF' | sort -g | head -n 1; }
median_of() { tr ' ' '\n' <<<"$1" | awk 'NF' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mib() { [[ $1 =~ ^[0-9]+$ ]] && awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }' || echo -; }

declare -A NAME=([ferrik]=ferrik-cli [plain]="--plain" [code]="code" [rsync]="rsync -a" [tarnc]="tar|nc" [cp]="cp -a")
echo
echo "Best of the rounds on 127.0.0.1 (median in brackets); warm page cache, empty destination."
echo "Rounds: $REPEAT of the million, $QUICK_REPEAT of the others. MB = 10^6 bytes of file content."
echo "x = peer's best time / Ferrik's best (above 1: Ferrik is faster); paired = the median, over"
echo "the rounds, of the peer's time / Ferrik's in the same round."
echo "Peak RSS in MiB, sending / receiving end (rsync: its client only)."
printf '%-14s %-10s %17s %8s %9s %7s %7s %15s\n' set tool "wall s" "MB/s" "files/s" "x" "paired" "peak RSS MiB"
for set in $SETS; do
    fbest=
    [[ -z ${FAILED[$set,ferrik]:-} && -n ${WALLS[$set,ferrik]:-} ]] && fbest=$(best_of "${WALLS[$set,ferrik]}")
    label=${LABEL[$set]}
    for tool in $TOOLS; do
        if [[ -n ${FAILED[$set,$tool]:-} || -z ${WALLS[$set,$tool]:-} ]]; then
            printf '%-14s %-10s %17s\n' "$label" "${NAME[$tool]}" FAILED
            label=
            continue
        fi
        best=$(best_of "${WALLS[$set,$tool]}")
        med=$(median_of "${WALLS[$set,$tool]}")
        awk -v label="$label" -v tool="${NAME[$tool]}" -v best="$best" -v med="$med" \
            -v bytes="${BYTES[$set]}" -v files="${FILES[$set]}" -v fbest="$fbest" \
            -v is_ferrik="$([[ $tool == ferrik ]] && echo 1 || echo 0)" \
            -v paired="$([[ $tool == ferrik ]] || paired_of "$set" "$tool")" \
            -v rss="$(mib "${MAXRSS_S[$set,$tool]:-}") / $(mib "${MAXRSS_R[$set,$tool]:-}")" \
            'BEGIN {
                t = best > 0 ? best : 0.001
                ratio = is_ferrik ? "-" : (fbest == "" ? "?" : sprintf("%.2f", best / fbest))
                pair = is_ferrik ? "-" : (paired == "" ? "?" : sprintf("%.2f", paired))
                printf "%-14s %-10s %7.3f [%7.3f] %8.1f %9s %7s %7s %15s\n",
                    label, tool, best, med, bytes / 1e6 / t, (files / t < 100 ? sprintf("%.1f", files / t) : sprintf("%.0f", files / t)), ratio, pair, rss
            }'
        label=
    done
done

# ---------------------------------------------------------------- memory against the number of files

if [[ -n ${MEMORY// /} ]]; then
    mem_tools=
    [[ " $TOOLS " == *" ferrik "* ]] && mem_tools+="ferrik "
    [[ " $TOOLS " == *" code "* ]] && mem_tools+="code"
    if [[ -z $mem_tools ]]; then
        note "no memory table: TOOLS has neither ferrik nor code"
    elif [[ $(id -u) -ne 0 ]]; then
        note "no memory table: it mounts file systems, which needs root (MEMORY= leaves it out)"
    else
        echo
        # Its data out of the way of the runs above, which are over.
        [[ ${KEEP:-0} == 1 ]] || rm -rf "$SRC"
        COUNTS=$MEMORY TOOLS=$mem_tools BENCH_DIR=$WORK "$REPO/bench/memory.sh" "$FERRIK" ||
            { note "the memory table failed"; failures=$((failures + 1)); }
    fi
fi
((failures == 0)) || { note "$failures run(s) failed; logs kept in $LOGS"; exit 1; }
