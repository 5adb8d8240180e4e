#!/usr/bin/env bash
# The agent's main job, locally: builds, starts a stand-in platform on loopback (mosquitto,
# rabbitmq-server and a signed discovery service), runs the daemon in a sandbox agent directory
# (build/demo/agent), which keeps a worker running against the platform; sends the worker a
# command task, kills the worker once to show the daemon bringing it back, shows both logs and
# what reached the brokers (the command's report and the restart report among it), and stops
# everything after DEMO_SECONDS (default 15) more.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target agent local_platform

demo="$PWD/build/demo"
[ -n "$demo" ] && rm -rf "$demo"
mkdir -p "$demo/agent/config" "$demo/platform"
cp build/src/agent "$demo/agent/agent"

echo "== starting the local platform"
build/tests/local_platform "$demo/platform" >"$demo/platform/out.txt" 2>&1 &
platform=$!
cleanup() { kill "$platform" 2>/dev/null || true; wait "$platform" 2>/dev/null || true; }
trap cleanup EXIT
for _ in $(seq 1 300); do [ -f "$demo/platform/platform.yaml" ] && break; sleep 0.2; done
[ -f "$demo/platform/platform.yaml" ] || { cat "$demo/platform/out.txt"; exit 1; }
cat "$demo/platform/out.txt"
# shellcheck disable=SC1091
. "$demo/platform/platform.env"

# The sandbox's configuration key, and its files encrypted with it.
cd "$demo/agent"
key=$(openssl rand -hex 8)
printf '%s\n' "$key" >config.key
chmod 600 config.key
keyhex=$(printf '%s' "$key" | od -An -tx1 | tr -d ' \n')
encrypt() { openssl enc -aes-128-cfb -K "$keyhex" -iv "$keyhex" -nopad -out "config/$1"; }
{ cat <<'YAML'
platform: saas
snFile: .deviceID
pluginDir: agent-plugin
businessDir: agent-third
sock:
  agent: agent.sock
  agentDeamon: agentDeamon.sock
YAML
  cat "$demo/platform/platform.yaml"; } | encrypt prod.yaml
encrypt vendor.yaml <<'YAML'
info:
  mode: x86
  vendor: DEMO
  pipe: small
  organization: ORG1
  deploy: deploy
YAML

echo "== watching every MQTT topic"
mosquitto_sub -h localhost -p "$MQTT_PORT" --cafile "$CA" -u agent -P "$MQTT_PASS" -t '#' -v >mqtt.txt 2>&1 &
sub=$!
sleep 1
echo "== starting the daemon in $demo/agent; it starts the worker"
./agent -D prod >/dev/null 2>daemon.stderr &
pid=$!
sleep 5
# The platform's side: a command task for this box, over MQTT; its report comes back.
sn=$(cat .deviceID)
echo "== sending a command task to $sn"
mosquitto_pub -h localhost -p "$MQTT_PORT" --cafile "$CA" -u agent -P "$MQTT_PASS" -q 1 -t "$sn/publish/demo-1" \
  -m '{"tag":"demo","sn":"'"$sn"'","scriptType":"command","signal":"run","taskId":"demo-task-1","needReport":1,"scriptAddr":"uname -sr"}'
sleep 3
worker=$(grep -o 'Process PID [0-9]*' agentDaemon.log | tail -1 | awk '{print $3}')
echo "== killing the worker ($worker); the daemon starts another"
kill -KILL "$worker" 2>/dev/null || true
sleep "${DEMO_SECONDS:-15}"
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" && echo "== the daemon ended with status 0" || echo "== the daemon ended with status $?"
kill "$sub" 2>/dev/null || true
echo "== agentDaemon.log"
cat agentDaemon.log
echo "== agent.log"
cat agent.log
[ -s daemon.stderr ] && { echo "== standard error"; cat daemon.stderr; }
echo "== received over MQTT"
cut -c1-160 mqtt.txt
echo "== serial number: $(cat .deviceID)"
