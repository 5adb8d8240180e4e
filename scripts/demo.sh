#!/usr/bin/env bash
# Builds the agent and runs a worker in a sandbox agent directory (build/demo/agent) with a
# local configuration, shows its log, and stops it after DEMO_SECONDS (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target agent

demo="$PWD/build/demo/agent"
[ -n "$demo" ] && rm -rf "$demo"
mkdir -p "$demo/config"
cp build/src/agent "$demo/agent"

# The configuration key of this sandbox, and its files encrypted with it.
key=$(openssl rand -hex 8)
printf '%s\n' "$key" >"$demo/config.key"
chmod 600 "$demo/config.key"
keyhex=$(printf '%s' "$key" | od -An -tx1 | tr -d ' \n')
encrypt() { openssl enc -aes-128-cfb -K "$keyhex" -iv "$keyhex" -nopad -out "$demo/config/$1"; }
encrypt prod.yaml <<'YAML'
platform: saas
snFile: .deviceID
pluginDir: agent-plugin
businessDir: agent-third
sock:
  agent: agent.sock
  agentDeamon: agentDeamon.sock
YAML
encrypt vendor.yaml <<'YAML'
info:
  mode: x86
  vendor: DEMO
  pipe: small
  organization: ORG1
  deploy: deploy
YAML

echo "== starting the worker in $demo"
cd "$demo"
./agent -B prod >/dev/null 2>worker.stderr &
pid=$!
sleep "${DEMO_SECONDS:-10}"
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" || true
echo "== agent.log"
cat agent.log
[ -s worker.stderr ] && { echo "== standard error"; cat worker.stderr; }
echo "== serial number: $(cat .deviceID)"
