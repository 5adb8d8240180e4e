#!/usr/bin/env bash
# The worker at rest and under load, this build side by side with an earlier one (BASE, a git
# revision) on the same stand-in platform and machine:
#  - start-up: time from exec to the initial report at the broker (median of STARTS starts);
#  - idle: wake-ups per second (context switches summed over /proc/<pid>/task/*/status) and
#    CPU over IDLE seconds of a connected worker;
#  - bursts: N command tasks sent as fast as the broker takes them over one connection, once
#    over MQTT and once over AMQP: time until every report has arrived, worker and child CPU
#    per task, peak threads, anonymous memory before and AFTER seconds after it;
#  - steady: STEADY seconds at RATE tasks per second over MQTT, growth of Pss and anonymous
#    memory (skipped when STEADY is 0).
#   bench/load.sh        BASE=27fc586 N=500 IDLE=60 AFTER=60 STARTS=5 STEADY=600 RATE=10
set -euo pipefail
cd "$(dirname "$0")/.."
BASE=${BASE:-27fc586}
N=${N:-500}
IDLE=${IDLE:-60}
AFTER=${AFTER:-60}
STARTS=${STARTS:-5}
STEADY=${STEADY:-600}
RATE=${RATE:-10}
scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target agent local_platform task_burst >/dev/null

work=$(mktemp -d /tmp/agent-load-XXXXXX)
platform=""
cleanup() {
  pkill -f "agent-load-(base|new) -B" 2>/dev/null || true
  [ -n "$platform" ] && { kill "$platform" 2>/dev/null || true; wait "$platform" 2>/dev/null || true; }
  git worktree remove --force "$work/base-src" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ONLY=new measures this build alone.
if [ "${ONLY:-}" != new ]; then
echo "== building $BASE beside this build"
git worktree add -q --detach "$work/base-src" "$BASE"
rm -rf build-bench-base  # its cache names the last run's worktree
cmake -S "$work/base-src" -B build-bench-base -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench-base -j"$(nproc)" --target agent >/dev/null
fi

build-bench/tests/local_platform "$work/platform" >"$work/platform.out" 2>&1 &
platform=$!
for _ in $(seq 1 300); do [ -f "$work/platform/platform.yaml" ] && break; sleep 0.2; done
set -a
# shellcheck disable=SC1091
. "$work/platform/platform.env"
set +a
# shellcheck source=bench/worker_sandbox.sh
. bench/worker_sandbox.sh
mqtt() { echo -h localhost -p "$MQTT_PORT" --cafile "$CA" -u agent -P "$MQTT_PASS"; }
burst=build-bench/bench/task_burst

# ticks <pid>: CPU of the worker and of its reaped children, in clock ticks.
ticks() { awk '{print $14+$15, $16+$17}' "/proc/$1/stat"; }
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s+=$2} END {print s}'; }
anon_kib() { awk '/^Anonymous:/ {print $2}' "/proc/$1/smaps_rollup"; }
pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
now() { date +%s.%N; }
hz=$(getconf CLK_TCK)

# start <label>: starts the worker of the sandbox; its pid in $pid.
start() {
  (cd "$work/$1" && "./agent-load-$1" -B prod >/dev/null 2>&1 &)
  pid=""
  for _ in $(seq 1 100); do pid=$(pgrep -f "agent-load-$1 -B prod" | head -1) && [ -n "$pid" ] && break; sleep 0.05; done
}
stop() { kill "$pid" 2>/dev/null || true; while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done; }

# startup <label>: median seconds from exec to the initial report reaching the broker.
startup() {
  local times=()
  for _ in $(seq 1 "$STARTS"); do
    mosquitto_sub $(mqtt) -q 1 -C 1 -W 60 -t agent_report_init_v1 >/dev/null & local sub=$!
    sleep 0.5
    local t0 t1; t0=$(now)
    start "$1"
    wait "$sub"; t1=$(now)
    stop
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{t[NR]=$1} END {print t[int((NR+1)/2)]}'
}

# tasks <label> <transport> <count> <rate> <prefix>: sends the tasks and waits for every report;
# prints seconds, worker and child CPU ms per task, peak threads.
tasks() {
  local label=$1 transport=$2 count=$3 rate=$4 prefix=$5 dir="$work/$1"
  mosquitto_sub $(mqtt) -q 1 -C "$count" -W $((count / 5 + 600)) -t agent_publish_command_report_v1 >/dev/null & local sub=$!
  sleep 0.5
  ( while kill -0 "$pid" 2>/dev/null; do awk '/^Threads:/ {print $2}' "/proc/$pid/status"; sleep 0.05; done ) >"$dir/threads" & local sampler=$!
  local w0 w1 x0 x1 t0 t1
  read -r w0 x0 < <(ticks "$pid"); t0=$(now)
  "$burst" "$transport" "LOAD$label" "$count" "$rate" "$prefix"
  wait "$sub"; t1=$(now)
  read -r w1 x1 < <(ticks "$pid")
  kill "$sampler" 2>/dev/null || true
  awk -v n="$count" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v w0="$w0" -v w1="$w1" -v x0="$x0" -v x1="$x1" \
    -v peak="$(sort -n "$dir/threads" | tail -1)" \
    'BEGIN{ printf "%.1fs, worker %.2f ms/task, children %.2f ms/task, peak %d threads", t1-t0, 1000*(w1-w0)/hz/n, 1000*(x1-x0)/hz/n, peak }'
}

# run <label> <executable>: one worker of that build through every measure; prints its lines.
run() {
  local label=$1 exe=$2 dir="$work/$1"
  worker_sandbox "$dir" "$exe" "agent-load-$label" "$work/platform/platform.yaml"
  printf 'LOAD%s\n' "$label" >"$dir/.deviceID"
  echo "$label start-up: $(startup "$label")s to the initial report (median of $STARTS)"

  start "$label"
  # At rest once the synchronisation wait ended and the minute after it passed.
  for _ in $(seq 1 300); do grep -q "Startup SyncData" "$dir/agent.log" 2>/dev/null && break; sleep 1; done
  sleep 65
  local s0 s1 c0 c1
  s0=$(switches "$pid"); read -r c0 _ < <(ticks "$pid")
  sleep "$IDLE"
  s1=$(switches "$pid"); read -r c1 _ < <(ticks "$pid")
  awk -v l="$label" -v idle="$IDLE" -v s0="$s0" -v s1="$s1" -v c0="$c0" -v c1="$c1" -v hz="$hz" \
    'BEGIN{ printf "%s idle: %.2f wake-ups/s, CPU %.3f%%\n", l, (s1-s0)/idle, 100*(c1-c0)/hz/idle }'

  for transport in mqtt amqp; do
    local before after line
    before=$(anon_kib "$pid")
    line=$(tasks "$label" "$transport" "$N" 0 "burst-$transport")
    sleep "$AFTER"
    after=$(anon_kib "$pid")
    echo "$label burst of $N over $transport: $line | anon before $before KiB, ${AFTER}s after $after KiB ($((after - before)))"
  done

  if [ "$STEADY" -gt 0 ]; then
    local p0 a0 p1 a1 ph ah line
    p0=$(pss_kib "$pid"); a0=$(anon_kib "$pid")
    # Halfway, once caches have filled: the second half's growth is the flow's own.
    ( sleep $((STEADY / 2)); pss_kib "$pid"; anon_kib "$pid" ) >"$dir/half" &
    line=$(tasks "$label" mqtt $((STEADY * RATE)) "$RATE" steady)
    p1=$(pss_kib "$pid"); a1=$(anon_kib "$pid")
    { read -r ph; read -r ah; } <"$dir/half"
    echo "$label steady ${STEADY}s at $RATE/s ($((STEADY * RATE)) tasks): $line | Pss $p0 -> $ph -> $p1 KiB, anon $a0 -> $ah -> $a1 KiB;" \
      "second half $((a1 - ah)) KiB anon, $(( (a1 - ah) * 10000 / (STEADY * RATE / 2) )) KiB per 10,000 tasks"
  fi
  stop
}

echo "== start-up, idle ${IDLE}s, bursts of $N over MQTT and AMQP, steady ${STEADY}s at $RATE/s; memory ${AFTER}s after each"
[ "${ONLY:-}" = new ] || run base build-bench-base/src/agent
run new build-bench/src/agent
