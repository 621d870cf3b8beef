#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Ferrik between Linux and its Windows build under wine on 127.0.0.1, beside Linux to Linux.
# See bench/README.md.
#
#   bench/wine.sh LINUX_CLI WINDOWS_CLI
#
# Sends a file of BIG_MIB MiB and SMALL files of 1 KiB (100 to a folder) in each direction,
# REPEAT times each, and prints the wall time of each run (from starting the sending end until
# both ends have exited) and its median. Beside Linux > wine, the same bytes into a minimal
# Winsock receiver of our own under the same wine (bench/wine_minimal.cpp: nc into 1 MiB
# receives and WriteFile; tar | nc into one that creates each file), the floor of that path.
# Environment: BIG_MIB (1024), SMALL (10000), REPEAT (3), BENCH_DIR (/tmp), PAIRS ("l l,l w,w l",
# l: Linux, w: wine), MINIMAL (1), WINEPREFIX (the build's own, beside the .exe's folder).
set -uo pipefail
# No end of a benchmark announces itself beyond the machine.
export FERRIK_NO_ANNOUNCE=1

BIG_MIB=${BIG_MIB:-1024}
SMALL=${SMALL:-10000}
REPEAT=${REPEAT:-3}
BENCH_DIR=${BENCH_DIR:-/tmp}
PAIRS=${PAIRS:-l l,l w,w l}
MINIMAL=${MINIMAL:-1}
die() { echo "wine: $*" >&2; exit 1; }
[[ $# -eq 2 ]] || die "usage: bench/wine.sh LINUX_CLI WINDOWS_CLI"
linux=$(realpath "$1")
windows=$(realpath "$2")
export WINEPREFIX=${WINEPREFIX:-$(dirname "$windows")/../wineprefix} WINEDEBUG=-all
work=$(mktemp -d "$BENCH_DIR/ferrik-wine-XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/src/big" "$work/src/small"
head -c "$((BIG_MIB << 20))" /dev/urandom >"$work/src/big/file.bin"
python3 - "$work/src/small" "$SMALL" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, "d%d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%d" % i), "wb") as f:
        f.write(os.urandom(1024))
PY
sync

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
listening() {
    for _ in $(seq 600); do
        ss -ltn "sport = :$1" | grep -q LISTEN && return 0
        sleep 0.05
    done
    return 1
}
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# end KIND: the command line of a Linux ("l") or Windows ("w") end.
end() {
    if [[ $1 == w ]]; then echo wine "$windows"; else echo "$linux"; fi
}
folder() { if [[ $1 == w ]]; then winpath "$2"; else echo "$2"; fi; }

# run FROM TO SET: one transfer; prints its wall seconds.
run() {
    local from=$1 to=$2 set=$3 dst="$work/dst" p get start stop
    rm -rf "$dst" && mkdir -p "$dst" && sync
    p=$(port)
    $(end "$to") get -p "$p" -f "$(folder "$to" "$dst")" >/dev/null 2>&1 &
    get=$!
    listening "$p" || { kill "$get"; echo fail; return; }
    start=$(date +%s.%N)
    $(end "$from") send -c 127.0.0.1 -p "$p" -f "$(folder "$from" "$work/src")" "$set" >/dev/null 2>&1
    wait "$get"
    stop=$(date +%s.%N)
    diff -rq "$work/src/$set" "$dst/$set" >/dev/null || { echo fail; return; }
    echo "$stop - $start" | bc
}

# minimal SET: the same set into wine_minimal.exe; prints its wall seconds.
minimal() {
    local set=$1 dst="$work/dst" p get start stop
    rm -rf "$dst" && mkdir -p "$dst/big" && sync
    p=$(port)
    if [[ $set == big ]]; then
        wine "$work/wine_minimal.exe" stream "$p" "$(winpath "$dst/big/file.bin")" >/dev/null 2>&1 &
    else
        wine "$work/wine_minimal.exe" tar "$p" "$(winpath "$dst")" >/dev/null 2>&1 &
    fi
    get=$!
    listening "$p" || { kill "$get"; echo fail; return; }
    start=$(date +%s.%N)
    if [[ $set == big ]]; then
        nc -N 127.0.0.1 "$p" <"$work/src/big/file.bin"
    else
        tar -cf - -C "$work/src" small | nc -N 127.0.0.1 "$p"
    fi
    wait "$get"
    stop=$(date +%s.%N)
    diff -rq "$work/src/$set" "$dst/$set" >/dev/null || { echo fail; return; }
    echo "$stop - $start" | bc
}

row() { # NAME SET COMMAND...: REPEAT runs and their median
    local name=$1 set=$2 times=() median
    shift 2
    for _ in $(seq "$REPEAT"); do times+=("$("$@")"); done
    median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((REPEAT + 1) / 2))p")
    printf '%-16s %-8s %s  %s\n' "$name" "$set" "${times[*]}" "$median"
}

if [[ $MINIMAL == 1 ]]; then
    x86_64-w64-mingw32-g++ -O2 -static -o "$work/wine_minimal.exe" \
        "$(dirname "$0")/wine_minimal.cpp" -lws2_32 || die "cannot build wine_minimal.exe"
fi
printf '%-16s %-8s %s\n' "from > to" set "wall s (runs) median"
IFS=, read -ra pairs <<<"$PAIRS"
for pair in "${pairs[@]}"; do
    read -r from to <<<"$pair"
    name=$([[ $from == l ]] && echo Linux || echo wine)" > "$([[ $to == l ]] && echo Linux || echo wine)
    for set in big small; do
        row "$name" "$set" run "$from" "$to" "$set"
        if [[ $MINIMAL == 1 && $from == l && $to == w ]]; then
            row "  minimal" "$set" minimal "$set"
        fi
    done
done
