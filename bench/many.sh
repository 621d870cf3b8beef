#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Many files and a deep chain, with both ends' descriptors and memory watched on 127.0.0.1.
#
#   bench/many.sh [PATH/TO/ferrik-cli]
#
# Sends a tree of FILES small files (in folders of 1000) and a chain of DEPTH nested
# directories (a file at each level) from one ferrik-cli to another, samples
# /proc/PID/fd and VmRSS/VmHWM of both every SAMPLE seconds, checks the copy, and prints
# the figures at a quarter, half and three quarters of each run and the peaks. The
# chain's deepest level holds a file of BOTTOM_MIB, so that the samples see that level.
# Environment: FILES (100000), DEPTH (300), BOTTOM_MIB (256), SAMPLE (0.02),
# BENCH_DIR (/tmp), KEEP=1 keeps the data, PLAIN=1 runs both ends with --plain.
set -euo pipefail
# No end of a benchmark announces itself beyond the machine.
export FERRIK_NO_ANNOUNCE=1

FILES=${FILES:-100000}
DEPTH=${DEPTH:-300}
BOTTOM_MIB=${BOTTOM_MIB:-256}
SAMPLE=${SAMPLE:-0.02}
BENCH_DIR=${BENCH_DIR:-/tmp}
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

die() { echo "many: $*" >&2; exit 1; }
case "${1:-}" in
-h | --help) sed -n '3,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
[[ $FILES =~ ^[1-9][0-9]*$ && $DEPTH =~ ^[1-9][0-9]*$ && $BOTTOM_MIB =~ ^[0-9]+$ ]] ||
    die "FILES and DEPTH are positive integers, BOTTOM_MIB a count"

if [[ $# -ge 1 ]]; then
    CLI=$(realpath "$1")
else
    echo "many: building ferrik-cli (Release) in build-bench-many" >&2
    cmake -S "$REPO" -B "$REPO/build-bench-many" -DCMAKE_BUILD_TYPE=Release \
        -DFERRIK_BUILD_APP=OFF -DFERRIK_BUILD_TESTS=OFF >/dev/null
    cmake --build "$REPO/build-bench-many" --target ferrik-cli -j"$(nproc)" >/dev/null
    CLI=$REPO/build-bench-many/cli/ferrik-cli
fi
[[ -x $CLI ]] || die "not executable: $CLI"
EXTRA=()
if [[ ${PLAIN:-0} == 1 ]]; then
    "$CLI" --help 2>&1 | grep -q -- --plain || die "this ferrik-cli has no --plain"
    EXTRA=(--plain)
fi

WORK=$(mktemp -d "$BENCH_DIR/ferrik-many-XXXXXX")
cleanup() {
    for p in ${PIDS:-}; do kill "$p" 2>/dev/null || true; done
    [[ ${KEEP:-0} == 1 ]] && echo "many: data kept in $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT

# Perl is part of every Debian system and makes 100,000 files in seconds.
echo "many: making $FILES files and a chain of $DEPTH directories in $WORK" >&2
perl -e '
    my ($root, $files, $depth, $bottom) = @ARGV;
    mkdir "$root/src"; mkdir "$root/src/many"; mkdir "$root/src/chain";
    for my $i (0 .. $files - 1) {
        my $dir = sprintf "%s/src/many/d%03d", $root, int($i / 1000);
        mkdir $dir unless -d $dir;
        open my $f, ">", "$dir/f$i" or die "$dir/f$i: $!";
        print $f "x" x (1 + ($i * 37) % 200);
        close $f;
        utime 1600000000 + $i, 1600000000 + $i, "$dir/f$i";
    }
    chdir "$root/src/chain" or die;
    for my $level (0 .. $depth - 1) {
        open my $f, ">", "f$level" or die; print $f "level $level\n"; close $f;
        utime 1500000000 + $level, 1500000000 + $level, "f$level";
        mkdir "level-$level" or die; chdir "level-$level" or die;
    }
    open my $f, ">", "bottom.bin" or die;
    my $block = join "", map { chr(($_ * 131) % 256) } 0 .. 1048575;
    print $f $block for 1 .. $bottom;
    close $f;
' "$WORK" "$FILES" "$DEPTH" "$BOTTOM_MIB"

free_port() {
    perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0)->sockport'
}
listening() { # port: a LISTEN entry in /proc/net/tcp or tcp6 (a socket of both families)
    local hex
    hex=$(printf ':%04X' "$1")
    awk -v p="$hex" '$4 == "0A" && index($2, p) { found = 1 } END { exit !found }' /proc/net/tcp /proc/net/tcp6
}

# sample PID: "fds rss_kib hwm_kib", or nothing once the process is gone
sample() {
    local pid=$1 fds rss=0 hwm=0 key value rest
    [[ -d /proc/$pid/fd ]] || return 0
    fds=(/proc/"$pid"/fd/*)
    while read -r key value rest; do
        case $key in
        VmRSS:) rss=$value ;;
        VmHWM:) hwm=$value ;;
        esac
    done <"/proc/$pid/status" 2>/dev/null || return 0
    # A process on its way out shows no memory any more; that is no sample.
    ((rss > 0 && hwm > 0)) && echo "${#fds[@]} $rss $hwm"
    return 0
}

run_set() { # name item
    local name=$1 item=$2 port get send start end g s
    local dst=$WORK/dst-$name samples=$WORK/samples-$name
    mkdir -p "$dst"
    port=$(free_port)
    "$CLI" get "${EXTRA[@]}" -p "$port" -f "$dst" >"$WORK/$name-get.out" 2>"$WORK/$name-get.err" &
    get=$!
    for _ in $(seq 400); do listening "$port" && break; sleep 0.01; done
    start=$(date +%s.%N)
    "$CLI" send "${EXTRA[@]}" -c 127.0.0.1 -p "$port" -f "$WORK/src" "$item" >"$WORK/$name-send.out" 2>"$WORK/$name-send.err" &
    send=$!
    PIDS="$get $send"
    : >"$samples"
    while kill -0 "$get" 2>/dev/null || kill -0 "$send" 2>/dev/null; do
        g=$(sample "$get") s=$(sample "$send")
        [[ -n $g && -n $s ]] && echo "$g | $s" >>"$samples"
        sleep "$SAMPLE"
    done
    local get_status=0 send_status=0
    wait "$get" || get_status=$?
    wait "$send" || send_status=$?
    end=$(date +%s.%N)
    PIDS=
    [[ $get_status == 0 && $send_status == 0 ]] ||
        die "$name: exit statuses $get_status (get) and $send_status (send); logs in $WORK"

    # The copy: same files, sizes, bytes and modification times (whole seconds travel).
    listing() { (cd "$1" && find . ! -type d -printf '%y %P %s %T@\n' | sed 's/\.[0-9]*$//' | sort); }
    listing "$WORK/src/$item" >"$WORK/want-$name"
    listing "$dst/$item" >"$WORK/have-$name"
    cmp -s "$WORK/want-$name" "$WORK/have-$name" || die "$name: sizes or times differ"
    diff -r "$WORK/src/$item" "$dst/$item" >/dev/null || die "$name: contents differ"

    local lines
    lines=$(grep -c . "$samples" || true)
    echo
    printf '%s: %s entries in %.1f s, %s samples; copy checked\n' "$name" \
        "$(wc -l <"$WORK/want-$name")" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$lines"
    printf '  %-10s %-30s %-30s\n' "" "receiver fds/RSS KiB/HWM KiB" "sender fds/RSS KiB/HWM KiB"
    for q in 1 2 3; do
        local at=$((lines * q / 4 + 1))
        local row
        row=$(sed -n "${at}p" "$samples")
        printf '  %-10s %-30s %-30s\n' "at $((q * 25))%" "${row%% |*}" "${row##*| }"
    done
    awk -F'|' '
        { split($1, g, " "); split($2, s, " ")
          if (g[1] > gf) gf = g[1]; if (g[3] > gh) gh = g[3]
          if (s[1] > sf) sf = s[1]; if (s[3] > sh) sh = s[3] }
        END { printf "  %-10s %-30s %-30s\n", "peak", gf " fds, HWM " gh " KiB", sf " fds, HWM " sh " KiB" }
    ' "$samples"
}

run_set many many
run_set chain chain
