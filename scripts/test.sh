#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test (unit and integration).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

run_tests=(ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600)
# The agent stops processes by name (plugins, old workers). Tests run in a PID namespace of
# their own so that can only ever reach processes the tests started, never the box's own;
# bash as its first process reaps the orphans tests leave behind.
if unshare --pid --fork --mount-proc --kill-child true 2>/dev/null; then
  exec unshare --pid --fork --mount-proc --kill-child \
    env AGENT_TEST_OWN_PID_NAMESPACE=1 bash -c '"$@"; exit $?' tests "${run_tests[@]}"
fi
echo "note: no PID namespace here; the test of stopping plugins by name is skipped, and workers the tests stop still stop processes named like plugins on this box" >&2
exec "${run_tests[@]}"
