#!/usr/bin/env bash
# The worker at rest and under a burst of command tasks, this build side by side with an
# earlier one (BASE, a git revision) on the same stand-in platform and machine:
#  - idle: wake-ups per second (context switches summed over /proc/<pid>/task/*/status) and
#    CPU over IDLE seconds of a connected worker;
#  - burst: N command tasks over MQTT, time until every report has arrived, worker CPU and
#    child CPU per task, peak threads, anonymous memory before and AFTER seconds after it.
#   bench/load.sh        BASE=27fc586 N=500 IDLE=60 AFTER=60
set -euo pipefail
cd "$(dirname "$0")/.."
BASE=${BASE:-27fc586}
N=${N:-500}
IDLE=${IDLE:-60}
AFTER=${AFTER:-60}
scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target agent local_platform >/dev/null

work=$(mktemp -d /tmp/agent-load-XXXXXX)
platform=""
cleanup() {
  pkill -f "agent-load-(base|new) -B" 2>/dev/null || true
  [ -n "$platform" ] && { kill "$platform" 2>/dev/null || true; wait "$platform" 2>/dev/null || true; }
  git worktree remove --force "$work/base-src" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== building $BASE beside this build"
git worktree add -q --detach "$work/base-src" "$BASE"
cmake -S "$work/base-src" -B build-bench-base -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench-base -j"$(nproc)" --target agent >/dev/null

build-bench/tests/local_platform "$work/platform" >"$work/platform.out" 2>&1 &
platform=$!
for _ in $(seq 1 300); do [ -f "$work/platform/platform.yaml" ] && break; sleep 0.2; done
# shellcheck disable=SC1091
. "$work/platform/platform.env"
# shellcheck source=bench/worker_sandbox.sh
. bench/worker_sandbox.sh
mqtt() { echo -h localhost -p "$MQTT_PORT" --cafile "$CA" -u agent -P "$MQTT_PASS"; }

# ticks <pid>: CPU of the worker and of its reaped children, in clock ticks.
ticks() { awk '{print $14+$15, $16+$17}' "/proc/$1/stat"; }
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s+=$2} END {print s}'; }
anon_kib() { awk '/^Anonymous:/ {print $2}' "/proc/$1/smaps_rollup"; }
hz=$(getconf CLK_TCK)

# run <label> <executable>: one worker of that build through idle and burst; prints a line.
run() {
  local label=$1 exe=$2 dir="$work/$1" sn="LOAD$1"
  worker_sandbox "$dir" "$exe" "agent-load-$label" "$work/platform/platform.yaml"
  printf '%s\n' "$sn" >"$dir/.deviceID"
  (cd "$dir" && "./agent-load-$label" -B prod >/dev/null 2>&1 &)
  local pid=""
  for _ in $(seq 1 100); do pid=$(pgrep -f "agent-load-$label -B prod" | head -1) && [ -n "$pid" ] && break; sleep 0.1; done
  # Start-up is over once the synchronisation wait ended and the version report went out.
  for _ in $(seq 1 300); do grep -q "Startup SyncData" "$dir/agent.log" 2>/dev/null && break; sleep 1; done
  sleep 65

  local s0 s1 c0 c1 w0 w1 x0 x1
  s0=$(switches "$pid"); read -r c0 _ < <(ticks "$pid")
  sleep "$IDLE"
  s1=$(switches "$pid"); read -r c1 _ < <(ticks "$pid")
  local idle_anon; idle_anon=$(anon_kib "$pid")

  # The burst: one message per task on a topic of its own (the topic is the message's key).
  mosquitto_sub $(mqtt) -q 1 -C "$N" -W 600 -t agent_publish_command_report_v1 >/dev/null & local sub=$!
  sleep 0.5
  local peak=0
  ( while kill -0 "$pid" 2>/dev/null; do awk '/^Threads:/ {print $2}' "/proc/$pid/status"; sleep 0.05; done ) >"$dir/threads" & local sampler=$!
  read -r w0 x0 < <(ticks "$pid")
  local t0 t1; t0=$(date +%s.%N)
  for i in $(seq 1 "$N"); do
    printf '{"tag":"cmd","sn":"%s","scriptType":"command","signal":"run","needReport":1,"taskId":"t%d","scriptAddr":"echo %d"}' "$sn" "$i" "$i" |
      mosquitto_pub $(mqtt) -q 1 -t "$sn/publish/load-$i" -s
  done
  wait "$sub"; t1=$(date +%s.%N)
  read -r w1 x1 < <(ticks "$pid")
  kill "$sampler" 2>/dev/null || true
  peak=$(sort -n "$dir/threads" | tail -1)
  sleep "$AFTER"
  local after_anon; after_anon=$(anon_kib "$pid")
  kill "$pid"
  awk -v l="$label" -v n="$N" -v hz="$hz" -v idle="$IDLE" -v s0="$s0" -v s1="$s1" -v c0="$c0" -v c1="$c1" \
    -v t0="$t0" -v t1="$t1" -v w0="$w0" -v w1="$w1" -v x0="$x0" -v x1="$x1" -v peak="$peak" \
    -v ia="$idle_anon" -v aa="$after_anon" 'BEGIN{
    printf "%-5s idle: %.2f wake-ups/s, CPU %.2f%% | burst of %d: %.1fs, worker %.2f ms/task, children %.2f ms/task, peak %d threads | anon idle %d KiB, %ds after %d KiB (%+d)\n",
      l, (s1-s0)/idle, 100*(c1-c0)/hz/idle, n, t1-t0, 1000*(w1-w0)/hz/n, 1000*(x1-x0)/hz/n, peak, ia, '"$AFTER"', aa, aa-ia }'
}

echo "== idle ${IDLE}s, then $N command tasks over MQTT, memory ${AFTER}s later"
run base build-bench-base/src/agent
run new build-bench/src/agent
