#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The cost of what two Ferrik ends tell each other (digests, outcomes, modes, totals), on
# 127.0.0.1: one ferrik-cli against another, measured beside a build without it.
#
#   bench/extras.sh BASE_CLI NEW_CLI
#
# Both builds send a file of 1 GiB and a tree of 10,000 files of 1 KiB (100 folders) into
# an empty folder, REPEAT times each, taking turns; prints the median wall time of each,
# the ratio NEW/BASE, and both builds' peak memory (VmHWM) at the receiving/sending end. With
# CHECKSUM=1 the new build also runs with --checksum into a complete copy (every file
# compared by digest, none sent). Environment: REPEAT (5), SETS ("big.bin tiny"),
# BENCH_DIR (/tmp), KEEP=1.
set -euo pipefail
# No end of a benchmark announces itself beyond the machine.
export FERRIK_NO_ANNOUNCE=1

REPEAT=${REPEAT:-5}
BENCH_DIR=${BENCH_DIR:-/tmp}
die() { echo "extras: $*" >&2; exit 1; }
case "${1:-}" in
-h | --help | "") sed -n '3,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
[[ $# -eq 2 && -x $1 && -x $2 ]] || die "give two ferrik-cli binaries"
BASE=$(realpath "$1")
NEW=$(realpath "$2")

WORK=$(mktemp -d "$BENCH_DIR/ferrik-extras-XXXXXX")
cleanup() {
    [[ ${KEEP:-0} == 1 ]] && echo "extras: data kept in $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT

echo "extras: making the data in $WORK" >&2
mkdir -p "$WORK/src/tiny"
head -c $((1 << 30)) /dev/urandom >"$WORK/src/big.bin"
perl -e '
    my ($root) = @ARGV;
    open my $r, "<", "/dev/urandom" or die;
    for my $d (0 .. 99) {
        mkdir "$root/d$d";
        for my $f (0 .. 99) {
            read $r, my $bytes, 1024;
            open my $o, ">", "$root/d$d/f$f" or die;
            print $o $bytes;
            close $o;
        }
    }' "$WORK/src/tiny"
sync
cat "$WORK/src/big.bin" >/dev/null
find "$WORK/src/tiny" -type f -exec cat {} + >/dev/null

port=$((20000 + RANDOM % 20000))
# One transfer; prints "seconds receiver-peak-KiB sender-peak-KiB".
run() {
    local cli=$1 item=$2 dst=$3
    shift 3
    port=$((port + 1))
    "$cli" get -p "$port" -f "$dst" "$@" >"$WORK/get.log" 2>&1 &
    local get=$!
    for _ in $(seq 200); do
        ss -ltn 2>/dev/null | grep -q ":$port " && break
        sleep 0.01
    done
    local start end
    start=$(date +%s.%N)
    "$cli" send -c 127.0.0.1 -p "$port" -f "$WORK/src" "$item" "$@" >"$WORK/send.log" 2>&1 &
    local send=$!
    local get_peak=0 send_peak=0 v
    while kill -0 "$send" 2>/dev/null || kill -0 "$get" 2>/dev/null; do
        v=$(awk '/VmHWM/ {print $2}' /proc/$get/status 2>/dev/null || true)
        [[ -n $v && $v -gt $get_peak ]] && get_peak=$v
        v=$(awk '/VmHWM/ {print $2}' /proc/$send/status 2>/dev/null || true)
        [[ -n $v && $v -gt $send_peak ]] && send_peak=$v
        sleep 0.02
    done
    wait "$send" || die "sending end failed: $(tail -3 "$WORK/send.log")"
    wait "$get" || die "receiving end failed: $(tail -3 "$WORK/get.log")"
    end=$(date +%s.%N)
    echo "$(echo "$end - $start" | bc -l) $get_peak $send_peak"
}

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

for set in ${SETS:-big.bin tiny}; do
    : >"$WORK/base.times"
    : >"$WORK/new.times"
    : >"$WORK/new.peaks"
    : >"$WORK/base.peaks"
    for i in $(seq "$REPEAT"); do
        order="base new"
        ((i % 2 == 0)) && order="new base" # turns at going first
        for which in $order; do
            cli=$BASE
            [[ $which == new ]] && cli=$NEW
            rm -rf "$WORK/dst" && mkdir "$WORK/dst" && sync
            read -r s gp sp < <(run "$cli" "$set" "$WORK/dst")
            echo "$s" >>"$WORK/$which.times"
            [[ ${VERBOSE:-0} == 1 ]] && echo "extras: $set $which $s s" >&2
            echo "$gp $sp" >>"$WORK/$which.peaks"
        done
    done
    diff -r "$WORK/src/$set" "$WORK/dst/$set" >/dev/null || die "copy of $set differs"
    b=$(median <"$WORK/base.times")
    n=$(median <"$WORK/new.times")
    peaks() { awk '$1 > g {g = $1} $2 > s {s = $2} END {print g "/" s}' "$WORK/$1.peaks"; }
    printf '%-8s base %7.3f s   new %7.3f s   new/base %5.3f   peak KiB get/send base %s new %s\n' \
        "$set" "$b" "$n" "$(echo "$n / $b" | bc -l)" "$(peaks base)" "$(peaks new)"
    if [[ ${CHECKSUM:-0} == 1 ]]; then
        : >"$WORK/sum.times"
        for i in $(seq "$REPEAT"); do
            read -r s _ _ < <(run "$NEW" "$set" "$WORK/dst" --checksum)
            echo "$s" >>"$WORK/sum.times"
        done
        printf '%-8s --checksum into a complete copy: %7.3f s\n' "$set" "$(median <"$WORK/sum.times")"
    fi
done
