#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test (unit and integration), then
# builds the unit tests once more under AddressSanitizer with UndefinedBehaviorSanitizer, and
# those of the packages that run threads under ThreadSanitizer, and runs them again; any
# sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

# The agent stops processes by name (plugins, old workers). Tests run in a PID namespace of
# their own so that can only ever reach processes the tests started, never the box's own;
# bash as its first process reaps the orphans tests leave behind.
in_namespace() {
  if unshare --pid --fork --mount-proc --kill-child true 2>/dev/null; then
    unshare --pid --fork --mount-proc --kill-child \
      env AGENT_TEST_OWN_PID_NAMESPACE=1 bash -c '"$@"; exit $?' tests "$@"
  else
    echo "note: no PID namespace here; the test of stopping plugins by name is skipped, and workers the tests stop still stop processes named like plugins on this box" >&2
    "$@"
  fi
}

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
cmake --build build --target package >/dev/null  # agent_<version>_<arch>.deb, which a test installs
in_namespace ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600

unit_tests=(log_test utils_test boot_test db_test publish_test report_test msgq_test worker_test daemon_test
  resolver_service_test)
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" \
  -DAGENT_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$jobs" --target "${unit_tests[@]}"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  in_namespace ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs" --timeout 600

# The ARM boxes: both packages, each executable's command modes under qemu-user-static, and the
# arm64 build's unit tests of the packages that need no broker, under the same emulator.
scripts/install-cross-deps.sh arm64
scripts/install-cross-deps.sh armhf
in_namespace scripts/cross-build.sh arm64 --test
scripts/cross-build.sh armhf

threaded_tests=(utils_test msgq_test publish_test report_test worker_test daemon_test resolver_service_test)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" -DAGENT_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs" --target "${threaded_tests[@]}"
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/scripts/tsan.supp" in_namespace ctest --test-dir build-tsan -L unit --output-on-failure -j"$jobs" --timeout 600
