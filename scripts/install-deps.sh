#!/usr/bin/env bash
# Installs every Debian 12 package the agent's build, tests and benchmarks need.
# Idempotent and quiet; run as root (or through sudo) on a fresh machine.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  libssl-dev openssl zlib1g-dev uuid-dev
  libyaml-cpp-dev nlohmann-json3-dev libfmt-dev
  libc-ares-dev libzip-dev zip unzip
  libsqlite3-dev sqlite3
  libmosquitto-dev librabbitmq-dev
  libcpp-httplib-dev libqrencode-dev libpng-dev zbar-tools
  libgtest-dev libgmock-dev
  mosquitto mosquitto-clients rabbitmq-server unbound
  procps python3 curl systemd
)

# Installed for this machine's architecture (a cross build may have put another one's there).
native=$(dpkg --print-architecture)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status} ${Architecture}\n' "$p" 2>/dev/null | grep -Eq "install ok installed ($native|all)$" ||
    missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
# Services from these packages (brokers, the resolver) need not run: tests start their own.
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Only the resolver's program is needed (the daemon runs its own copy out of the plugin
# directory); its system service, where systemd started one, must not answer the box's lookups.
if [[ " ${missing[*]} " == *" unbound "* ]] && command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
  $SUDO systemctl disable --now unbound >/dev/null 2>&1 || true
fi
