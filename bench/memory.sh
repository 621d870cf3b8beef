#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Peak memory of each end against the number of files, on 127.0.0.1. See bench/README.md.
#
#   bench/memory.sh [PATH/TO/ferrik-cli]
#
# For each count of COUNTS small files of SIZE bytes (folders of 1,000), sends the tree from one
# ferrik-cli to another, without a code and with one, and prints each end's peak resident set
# (VmHWM, from /usr/bin/time). Source and destination are ext4 file systems in sparse files
# under BENCH_DIR, with small files stored in their inodes, made for the run and removed.
# Needs root (mount). Environment: COUNTS ("10000 1000000 10000000"), SIZE (100),
# TOOLS ("ferrik code"), BENCH_DIR (/tmp), TIMEOUT (1800 s per run), THREADS (8, for making files),
# INTO ("empty"; "folders": the destination holds the tree's folders, empty, before each run).
set -uo pipefail
# No end of a benchmark announces itself beyond the machine.
export FERRIK_NO_ANNOUNCE=1

COUNTS=${COUNTS:-10000 1000000 10000000}
SIZE=${SIZE:-100}
TOOLS=${TOOLS:-ferrik code}
BENCH_DIR=${BENCH_DIR:-/tmp}
TIMEOUT=${TIMEOUT:-1800}
THREADS=${THREADS:-8}
INTO=${INTO:-empty}
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/common.sh
source "$REPO/bench/common.sh"

die() { echo "memory: $*" >&2; exit 1; }
note() { echo "memory: $*" >&2; }

case "${1:-}" in
-h | --help)
    sed -n '3,12p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
esac
[[ $# -le 1 ]] || die "usage: bench/memory.sh [PATH/TO/ferrik-cli]"
[[ $(id -u) -eq 0 ]] || die "needs root: it mounts the file systems that hold the files"
for n in $COUNTS; do
    [[ $n =~ ^[1-9][0-9]*$ ]] && ((n <= 100000000)) || die "COUNTS are whole numbers up to 100000000: '$n'"
done
[[ $SIZE =~ ^[0-9]+$ ]] && ((SIZE <= 2048)) || die "SIZE is a number of bytes up to 2048"
[[ $INTO =~ ^(empty|folders)$ ]] || die "INTO is empty or folders"
for tool in $TOOLS; do
    [[ $tool =~ ^(ferrik|code)$ ]] || die "unknown tool '$tool' (ferrik, code)"
done

need_pkgs=()
command -v mkfs.ext4 >/dev/null || need_pkgs+=(e2fsprogs)
command -v losetup >/dev/null || need_pkgs+=(mount)
[[ -x /usr/bin/time ]] || need_pkgs+=(time)
command -v ss >/dev/null || need_pkgs+=(iproute2)
command -v c++ >/dev/null || need_pkgs+=(g++)
if [[ $# -eq 0 ]]; then
    command -v cmake >/dev/null || need_pkgs+=(cmake)
    command -v make >/dev/null || need_pkgs+=(make)
fi
if ((${#need_pkgs[@]})); then
    note "installing ${need_pkgs[*]}"
    apt-get update -qq >/dev/null &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_pkgs[@]}" >/dev/null ||
        die "could not install ${need_pkgs[*]}"
fi
GNUTIME=/usr/bin/time

ferrik_cli "$@"

mkdir -p "$BENCH_DIR" || die "cannot create $BENCH_DIR"
WORK=$(mktemp -d "$BENCH_DIR/ferrik-memory.XXXXXX") || die "mktemp failed"
LOGS=$WORK/logs
mkdir -p "$LOGS" "$WORK/src" "$WORK/dst"
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null
    done
    wait 2>/dev/null
    mountpoint -q "$WORK/src" && umount "$WORK/src"
    mountpoint -q "$WORK/dst" && umount "$WORK/dst"
    if [[ ${KEEP:-0} == 1 ]]; then
        rm -f "$WORK"/*.img
        note "kept $LOGS"
    else
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

c++ -O2 -pthread -o "$WORK/make_files" "$REPO/bench/make_files.cpp" || die "cannot build make_files"

# ext4 without a journal, 256-byte inodes with the data of a small file inside them, inode
# tables written lazily and never in the background: ten million files take about 6 GB of
# the sparse file, not 40 GB of blocks.
make_fs() { # image mountpoint inodes
    local bytes=$(($3 * 256 * 2 + 1073741824))
    rm -f "$1"
    truncate -s "$bytes" "$1" || return 1
    mkfs.ext4 -q -F -b 4096 -I 256 -N "$3" -O inline_data,^has_journal \
        -E lazy_itable_init=1,lazy_journal_init=1 "$1" || return 1
    mount -o loop,noatime,noinit_itable "$1" "$2"
}
drop_fs() { # image mountpoint
    mountpoint -q "$2" && umount "$2"
    rm -f "$1"
}
used_inodes() { df -Pi "$1" | awk 'NR == 2 { print $3 }'; }

"$FERRIK" new-code >"$WORK/code" || die "ferrik-cli new-code failed"

# Sets WALL, RSS_SEND and RSS_RECV (KiB); non-zero on failure.
run_one() { # tool
    local port gpid src grc t0 extra=()
    [[ $1 == code ]] && extra=(--code-file "$WORK/code")
    port=$(free_port) || return 1
    timeout -k 5 "$TIMEOUT" "$GNUTIME" -f %M -o "$LOGS/get.rss" \
        "$FERRIK" get "${extra[@]}" -p "$port" -f "$WORK/dst" </dev/null >"$LOGS/get.out" 2>"$LOGS/get.err" &
    gpid=$!
    PIDS+=("$gpid")
    wait_listening "$port" "$gpid" || { kill "$gpid" 2>/dev/null; wait "$gpid"; return 1; }
    t0=$EPOCHREALTIME
    timeout -k 5 "$TIMEOUT" "$GNUTIME" -f %M -o "$LOGS/send.rss" \
        "$FERRIK" send "${extra[@]}" -c 127.0.0.1 -p "$port" -f "$WORK/src" tree \
        </dev/null >"$LOGS/send.out" 2>"$LOGS/send.err"
    src=$?
    wait "$gpid"
    grc=$?
    WALL=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
    RSS_SEND=$(tail -n 1 "$LOGS/send.rss")
    RSS_RECV=$(tail -n 1 "$LOGS/get.rss")
    ((src == 0 && grc == 0)) || { note "exit status: send $src, get $grc (logs: $LOGS)"; return 1; }
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
declare -A NAME=([ferrik]=ferrik-cli [code]="with a code")
ROWS=()
failures=0
start=$SECONDS
for n in $COUNTS; do
    per=1000
    ((n < per)) && per=$n
    folders=$(((n + per - 1) / per))
    inodes=$((n + folders + 1024))
    make_fs "$WORK/src.img" "$WORK/src" "$inodes" || die "cannot make the source file system"
    note "making $n files of $SIZE B in $folders folders"
    t0=$SECONDS
    # The last folder takes what is left: exactly n files.
    "$WORK/make_files" "$WORK/src/tree" "$((n / per))" "$per" "$SIZE" "$THREADS" || die "cannot make the files"
    if ((n % per)); then
        "$WORK/make_files" "$WORK/src/tree-rest" 1 "$((n % per))" "$SIZE" 1 &&
            mv "$WORK/src/tree-rest/d00000" "$WORK/src/tree/d$(printf %05d "$((n / per))")" &&
            rmdir "$WORK/src/tree-rest" || die "cannot make the files"
    fi
    sync -f "$WORK/src/tree"
    note "made in $((SECONDS - t0)) s"
    want=$(used_inodes "$WORK/src")
    for tool in $TOOLS; do
        make_fs "$WORK/dst.img" "$WORK/dst" "$inodes" || die "cannot make the destination file system"
        if [[ $INTO == folders ]]; then
            "$WORK/make_files" "$WORK/dst/tree" "$folders" 0 0 "$THREADS" || die "cannot make the folders"
        fi
        WALL=- RSS_SEND=- RSS_RECV=-
        if run_one "$tool" && [[ $(used_inodes "$WORK/dst") == "$want" ]]; then
            ROWS+=("$(printf '%-11s %-12s %8s %12s %12s' "$n" "${NAME[$tool]}" "$WALL" \
                "$(mib "$RSS_SEND")" "$(mib "$RSS_RECV")")")
        else
            [[ $WALL == - ]] || note "destination holds $(used_inodes "$WORK/dst") inodes, expected $want"
            ROWS+=("$(printf '%-11s %-12s %8s' "$n" "${NAME[$tool]}" FAILED)")
            failures=$((failures + 1))
            KEEP=1
        fi
        note "${ROWS[-1]}"
        drop_fs "$WORK/dst.img" "$WORK/dst"
    done
    drop_fs "$WORK/src.img" "$WORK/src"
done

echo
echo "Peak memory (VmHWM) of each end, $SIZE-byte files in folders of 1,000, 127.0.0.1, ext4 in a loop file."
[[ $INTO == folders ]] && echo "Into the tree's folders, there before each run."
printf '%-11s %-12s %8s %12s %12s\n' files tool "wall s" "send MiB" "receive MiB"
printf '%s\n' "${ROWS[@]}"
echo "($((SECONDS - start)) s in all, making the files included)"
((failures == 0)) || { note "$failures run(s) failed; logs kept in $LOGS"; exit 1; }
