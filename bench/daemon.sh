#!/usr/bin/env bash
# The daemon's own memory once its worker runs, side by side with the smallest supervisor one
# could write instead (a shell loop that starts the same worker again when it ends): Pss and
# private pages of each supervisor process (VmRSS counts shared libraries in full).
#   bench/daemon.sh        SETTLE=5 (seconds before reading)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target agent >/dev/null

work=$(mktemp -d /tmp/agent-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT

# A sandbox whose worker needs no platform (MQTT off, AMQP with nowhere to go).
sandbox() {
  local dir=$1 name=$2
  mkdir -p "$dir/config"
  cp build-bench/src/agent "$dir/$name"
  local key keyhex
  key=$(openssl rand -hex 8)
  keyhex=$(printf '%s' "$key" | od -An -tx1 | tr -d ' \n')
  printf '%s\n' "$key" >"$dir/config.key"
  printf 'snFile: .deviceID\nsock: {agent: agent.sock, agentDeamon: agentDeamon.sock}\nmqtt: {status: disable}\ndiscovery: {saas: "https://127.0.0.1:1"}\n' |
    openssl enc -aes-128-cfb -K "$keyhex" -iv "$keyhex" -nopad -out "$dir/config/prod.yaml"
  printf 'info: {mode: x86, vendor: BENCH, pipe: small, organization: ORG1}\n' |
    openssl enc -aes-128-cfb -K "$keyhex" -iv "$keyhex" -nopad -out "$dir/config/vendor.yaml"
}

# "<Pss kB> <private kB>" of a process.
memory() { awk '/^Pss:/{pss=$2} /^Private_(Clean|Dirty):/{p+=$2} END{print pss, p}' "/proc/$1/smaps_rollup"; }

sandbox "$work/d" agentbenchd
(cd "$work/d" && exec ./agentbenchd -D prod >/dev/null 2>&1) & pids+=($!)
daemon=${pids[-1]}

sandbox "$work/s" agentbenchs
(cd "$work/s" && exec bash -c 'while true; do ./agentbenchs -B prod >/dev/null 2>&1; sleep 1; done') & pids+=($!)
shell=${pids[-1]}

sleep "${SETTLE:-5}"
pgrep -f "agentbenchd -B prod" >/dev/null || { echo "the daemon's worker is not running"; cat "$work/d/agentDaemon.log"; exit 1; }
echo "== supervisor memory with its worker running"
read -r dpss dpriv < <(memory "$daemon")
read -r spss spriv < <(memory "$shell")
printf '%-24s Pss %6d kB   private %6d kB\n' "agent -D (daemon)" "$dpss" "$dpriv" "bash loop (reference)" "$spss" "$spriv"
awk -v a="$dpss" -v b="$spss" -v c="$dpriv" -v d="$spriv" \
  'BEGIN{printf "ratio daemon/reference: Pss %.2f, private %.2f (target: private under 2048 kB: %s)\n", a/b, c/d, (c<2048?"met":"NOT met")}'
echo "== daemon threads: $(ls /proc/$daemon/task | wc -l) ($(cat /proc/$daemon/task/*/comm | tr '\n' ' '))"
