#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The figures that Ferrik's speed targets are read from, in one go. See bench/README.md.
#
#   bench/targets.sh [PATH/TO/ferrik-cli]
#
# 10,000 x 1 KiB and 1 GiB on 127.0.0.1 against rsync and tar|nc (bench/run.sh), then the
# memory and descriptors of both ends for 100,000 files (bench/many.sh); both also with
# --plain at both ends where ferrik-cli has it. LATENCY=1 adds bench/latency.sh (root).
# REPEAT (5) goes to bench/run.sh.
set -euo pipefail
# No end of a benchmark announces itself beyond the machine.
export FERRIK_NO_ANNOUNCE=1
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
case "${1:-}" in
-h | --help) sed -n '3,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac

if [[ $# -ge 1 ]]; then
    CLI=$(realpath "$1")
else
    echo "targets: building ferrik-cli (Release) in build-bench" >&2
    cmake -S "$REPO" -B "$REPO/build-bench" -DCMAKE_BUILD_TYPE=Release \
        -DFERRIK_BUILD_APP=OFF -DFERRIK_BUILD_TESTS=OFF >/dev/null
    cmake --build "$REPO/build-bench" --target ferrik-cli -j"$(nproc)" >/dev/null
    CLI=$REPO/build-bench/cli/ferrik-cli
fi
tools="ferrik rsync tarnc cp"
plain=0
if "$CLI" --help 2>&1 | grep -q -- --plain; then
    tools+=" plain"
    plain=1
else
    echo "targets: this ferrik-cli has no --plain; the lock-step figures are left out" >&2
fi

echo "== 10,000 x 1 KiB and 1 GiB on 127.0.0.1"
SETS="tiny big" TOOLS=$tools REPEAT=${REPEAT:-5} "$HERE/run.sh" "$CLI"
echo
echo "== 100,000 files: memory and descriptors"
FILES=100000 "$HERE/many.sh" "$CLI"
if ((plain)); then
    echo
    echo "== 100,000 files, --plain at both ends"
    FILES=100000 PLAIN=1 "$HERE/many.sh" "$CLI"
fi
if [[ ${LATENCY:-0} == 1 ]]; then
    echo
    echo "== over a delayed path"
    "$HERE/latency.sh" "$CLI"
fi
