#!/usr/bin/env bash
# A cross-built executable answers its command modes under the emulator: the version, and a
# sum that matches md5sum's.
#   command_modes_test.sh <emulator> <agent> <version>
set -euo pipefail
emulator=$1 agent=$2 version=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/agent-emulated-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$agent" "$work/agent-emulated-$$"
cd "$work"
said=$($emulator "./agent-emulated-$$" -v)
[ "$said" = "agent.x86 VERSION: $version" ] || fail "-v said: $said"
head -c 100000 /dev/urandom >sample.bin
sum=$($emulator "./agent-emulated-$$" -md5sum sample.bin | head -1)
[ "$sum" = "$(md5sum sample.bin | cut -d' ' -f1)" ] || fail "-md5sum said $sum"
echo "command modes answer under $emulator"
