#!/usr/bin/env bash
# Cross-builds the agent and its Debian package for an ARM architecture with Debian's cross
# compiler (scripts/install-cross-deps.sh installs it), into build-<arch>/. With --test it
# also builds the unit tests of the packages that need no broker and runs them, and the
# executable's command modes, under qemu-user-static.
#   scripts/cross-build.sh arm64|armhf [--test]
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: cross-build.sh arm64|armhf [--test]}
run_tests=${2:-}
scripts/install-cross-deps.sh "$arch"
jobs=$(nproc)
dir="build-$arch"

cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-$arch.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j"$jobs" --target agent
cmake --build "$dir" --target package >/dev/null
version=$(sed -n 's/^project(agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
echo "made $dir/agent_${version}_$arch.deb"
# The executable answers as a box would run it.
emulator=$(sed -n 's/^set(CMAKE_CROSSCOMPILING_EMULATOR \(.*\))$/\1/p' "cmake/toolchain-$arch.cmake")
bash tests/package/command_modes_test.sh "$emulator" "$dir/src/agent" "$version"

if [ "$run_tests" = "--test" ]; then
  # The unit tests the build defines when cross-compiling (those needing no broker); ctest runs
  # each binary through the toolchain's emulator.
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 900
fi
