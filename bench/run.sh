#!/usr/bin/env bash
# Runs the agent's file benchmarks side by side with the reference tools on the same files
# and prints wall-time ratios (agent / reference, best of RUNS) and peak resident memory.
#   bench/run.sh            RUNS=5 SIZE_MB=1024 by default
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${RUNS:-5}
SIZE_MB=${SIZE_MB:-1024}

scripts/install-deps.sh
command -v /usr/bin/time >/dev/null && command -v nginx >/dev/null || {
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq time nginx-light >/dev/null
}
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target agent cipher_bench >/dev/null

work=$(mktemp -d /tmp/agent-bench-XXXXXX)
[ -n "$work" ] && trap 'kill $(cat "$work/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
agent_dir="$work/agent"
mkdir -p "$agent_dir" "$work/ref" "$work/www"
cp build-bench/src/agent "$agent_dir/agent"
agent="$agent_dir/agent"

echo "== preparing files in $work"
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"
mkdir -p "$work/tree/small"
for i in $(seq 1 3000); do head -c $((RANDOM % 4096 + 1)) /dev/urandom >"$work/tree/small/f$i.txt"; done
head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/tree/large.bin"
(cd "$work/tree" && zip -qr -1 "$work/archive.zip" .)

# Serve the big file from loopback.
port=$(( (RANDOM % 20000) + 30000 ))
cat >"$work/nginx.conf" <<CONF
daemon on; user root; pid $work/nginx.pid; error_log $work/nginx.err; worker_processes 1;
events {}
http { access_log off; sendfile on;
  server { listen 127.0.0.1:$port; root $work/www; } }
CONF
nginx -c "$work/nginx.conf" -p "$work"
sleep 0.5

# once <command...>: wall seconds and peak RSS (KiB) of one run, into $t and $m.
once() {
  /usr/bin/time -f "%e %M" -o "$work/t" "$@" >/dev/null 2>&1 || { echo "failed: $*"; exit 1; }
  read -r t m <"$work/t"
}
# pair <name> <agent command> <reference command>: runs the two alternately RUNS times, so
# that drift on the machine hits both, and reports the best times and the peak RSS.
pair() {
  local name=$1 agent_cmd=$2 ref_cmd=$3 at="" ar=0 rt="" rr=0
  for _ in $(seq 1 "$RUNS"); do
    once bash -c "$agent_cmd"
    if [ -z "$at" ] || awk "BEGIN{exit !($t < $at)}"; then at=$t; fi
    if [ "$m" -gt "$ar" ]; then ar=$m; fi
    once bash -c "$ref_cmd"
    if [ -z "$rt" ] || awk "BEGIN{exit !($t < $rt)}"; then rt=$t; fi
    if [ "$m" -gt "$rr" ]; then rr=$m; fi
  done
  awk -v n="$name" -v at="$at" -v ar="$ar" -v rt="$rt" -v rr="$rr" 'BEGIN{
    r = (rt > 0) ? at / rt : 0;
    printf "%-34s agent %6.2fs %6.1f MB | reference %6.2fs %6.1f MB | ratio %.3f\n", n, at, ar/1024, rt, rr/1024, r }'
}

echo "== results (best of $RUNS, peak RSS of the process: shared libraries included)"
pair "md5sum ${SIZE_MB} MiB" "'$agent' -md5sum '$work/www/big.bin'" "md5sum '$work/www/big.bin'"
pair "unzip 3000 small + 256 MiB" \
  "cd '$agent_dir' && rm -rf small large.bin && ./agent -unzip '$work/archive.zip'" \
  "cd '$work/ref' && rm -rf small large.bin && unzip -qo '$work/archive.zip'"
pair "wget ${SIZE_MB} MiB over loopback" \
  "cd '$agent_dir' && ./agent -wget http://127.0.0.1:$port/big.bin" \
  "curl -s -o '$work/ref/big.bin' http://127.0.0.1:$port/big.bin"
cmp -s "$agent_dir/big.bin" "$work/www/big.bin" && cmp -s "$work/ref/big.bin" "$work/www/big.bin" \
  && echo "   (both downloads complete)" || echo "   DOWNLOAD INCOMPLETE"
key=0123456789abcdef
keyhex=$(printf '%s' "$key" | od -An -tx1 | tr -d ' \n')
pair "cipher encrypt ${SIZE_MB} MiB" \
  "AGENT_CONFIG_KEY=$key build-bench/bench/cipher_bench enc '$work/www/big.bin' '$work/enc.agent'" \
  "openssl enc -aes-128-cfb -K $keyhex -iv $keyhex -nopad -in '$work/www/big.bin' -out '$work/enc.ref'"
cmp -s "$work/enc.agent" "$work/enc.ref" && echo "   (outputs identical)" || echo "   OUTPUTS DIFFER"
