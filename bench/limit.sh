#!/usr/bin/env bash
# Rate limit: the bytes that arrive in each second of a 20 MiB file at 2000 KiB/s, with the
# limit at the sending end and then at the receiving end; and the time 20 files of 1 KiB
# take at 100 KiB/s. On 127.0.0.1; prints figures, asserts nothing.
#   bench/limit.sh [path/to/ferrik-cli]
set -euo pipefail
cli=${1:-$(dirname "$0")/../build/cli/ferrik-cli}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/ferrik-limit-XXXXXX")
trap 'rm -rf "$work"' EXIT
port=${PORT:-47311}
mkdir -p "$work/src/small" "$work/dst"
head -c $((20 << 20)) /dev/urandom >"$work/src/big"
for i in $(seq 1 20); do head -c 1024 /dev/urandom >"$work/src/small/f$i"; done

# $1: which end is limited (send|get); $2: KiB/s; $3: item
run() {
  local limited=$1 limit=$2 item=$3 send_limit=0 get_limit=0
  [[ $limited == send ]] && send_limit=$limit || get_limit=$limit
  rm -rf "$work/dst" && mkdir "$work/dst"
  "$cli" get -p "$port" -f "$work/dst" -l "$get_limit" >/dev/null 2>&1 &
  local get_pid=$!
  sleep 0.3
  local start
  start=$(date +%s.%N)
  "$cli" send -c 127.0.0.1 -p "$port" -f "$work/src" -l "$send_limit" "$item" >/dev/null 2>&1 &
  local send_pid=$!
  if [[ $item == big ]]; then
    local last=0 second=0 size
    while kill -0 "$get_pid" 2>/dev/null; do
      sleep 1
      size=$(stat -c %s "$work/dst/big" 2>/dev/null || echo 0)
      second=$((second + 1))
      printf '  second %2d: %7.1f KiB/s\n' "$second" "$(echo "($size - $last) / 1024" | bc -l)"
      last=$size
    done
  fi
  wait "$send_pid" "$get_pid"
  printf '  %s limited to %s KiB/s, %s: %.2f s in all\n' "$limited" "$limit" "$item" \
    "$(echo "$(date +%s.%N) - $start" | bc -l)"
}

echo "== 20 MiB at 2000 KiB/s, limit at the sending end (nominal 10.24 s)"
run send 2000 big
echo "== 20 MiB at 2000 KiB/s, limit at the receiving end"
run get 2000 big
echo "== 20 files of 1 KiB at 100 KiB/s, limit at the sending end"
run send 100 small
echo "== the same, limit at the receiving end"
run get 100 small
