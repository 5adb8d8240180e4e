#!/usr/bin/env bash
# Broker benchmarks on a stand-in platform on loopback:
#  - MQTT publish throughput: N messages handed to Publish on a connected session vs
#    `mosquitto_pub -l -q 1` (its own connect included) on the same broker, each timed until a
#    subscriber has received all N (best of RUNS, ratio agent/reference);
#  - the worker's resident memory once connected and idle.
#   bench/brokers.sh        N=20000 RUNS=3
set -euo pipefail
cd "$(dirname "$0")/.."
N=${N:-20000}
RUNS=${RUNS:-3}
scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target agent local_platform publish_bench >/dev/null

work=$(mktemp -d /tmp/agent-bench-XXXXXX)
build-bench/tests/local_platform "$work/platform" >"$work/platform.out" 2>&1 &
platform=$!
cleanup() { kill "$platform" 2>/dev/null || true; wait "$platform" 2>/dev/null || true; [ -n "$work" ] && rm -rf "$work"; }
trap cleanup EXIT
for _ in $(seq 1 300); do [ -f "$work/platform/platform.yaml" ] && break; sleep 0.2; done
# shellcheck disable=SC1091
. "$work/platform/platform.env"
sub() { mosquitto_sub -h localhost -p "$MQTT_PORT" --cafile "$CA" -u agent -P "$MQTT_PASS" -q 1 -C "$N" -t "$1" >/dev/null; }
now() { date +%s.%N; }

best_agent=""; best_ref=""
seq 0 $((N - 1)) | sed 's/^/bench message number /' >"$work/lines"
for _ in $(seq 1 "$RUNS"); do
  rm -f "$work/go" "$work/bench.err"; mkfifo "$work/go"
  build-bench/bench/publish_bench "$work/platform/platform.yaml" "$N" <"$work/go" 2>"$work/bench.err" & p=$!
  exec 3>"$work/go"
  until grep -q connected "$work/bench.err" 2>/dev/null; do sleep 0.1; done
  sub agent_bench_v1 & s=$!; sleep 0.5
  t0=$(now); echo go >&3
  wait "$s"; t1=$(now); exec 3>&-; kill "$p"; wait "$p" 2>/dev/null || true
  best_agent=$(awk -v a="$t0" -v b="$t1" -v best="$best_agent" 'BEGIN{t=b-a; if (best=="" || t<best) print t; else print best}')

  sub ref & s=$!; sleep 0.5
  t0=$(now)
  mosquitto_pub -h localhost -p "$MQTT_PORT" --cafile "$CA" -u agent -P "$MQTT_PASS" -q 1 -t ref -l <"$work/lines"
  wait "$s"; t1=$(now)
  best_ref=$(awk -v a="$t0" -v b="$t1" -v best="$best_ref" 'BEGIN{t=b-a; if (best=="" || t<best) print t; else print best}')
done
echo "== MQTT publish of $N messages (QoS 1, best of $RUNS, until a subscriber has them all)"
awk -v a="$best_agent" -v r="$best_ref" -v n="$N" 'BEGIN{
  printf "agent Publish %.2fs (%.0f msg/s) | mosquitto_pub -l %.2fs (%.0f msg/s) | time ratio %.3f\n", a, n/a, r, n/r, a/r }'

echo "== worker resident memory, connected and idle"
agent_dir="$work/agent"
# shellcheck source=bench/worker_sandbox.sh
. bench/worker_sandbox.sh
worker_sandbox "$agent_dir" build-bench/src/agent agent "$work/platform/platform.yaml"
(cd "$agent_dir" && ./agent -B prod >/dev/null 2>&1 &)
# Past start-up and its first synchronisation.
sleep "${IDLE_WAIT:-75}"
pid=$(pgrep -f "$agent_dir/agent -B prod" || pgrep -f "./agent -B prod" | head -1)
grep -E "VmRSS|RssAnon|RssFile|Threads" "/proc/$pid/status"
# Shared library pages count in full in VmRSS; Pss shares them out among the processes that
# map them (the daemon runs the same executable), Private_* is what this process alone holds.
grep -E "^(Pss|Private_Clean|Private_Dirty):" "/proc/$pid/smaps_rollup"
kill "$pid"
