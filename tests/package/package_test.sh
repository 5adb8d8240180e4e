#!/usr/bin/env bash
# The Debian package as an image builder and a box meet it: its control fields and contents
# (no secret in it), the systemd unit as systemd reads it, and install, upgrade, removal and
# purge into a scratch root, which must keep the box's configuration, key, serial number and
# store and replace only the executable.
#   package_test.sh <agent_<version>_<arch>.deb> <version> <arch>
set -euo pipefail
deb=$1 version=$2 arch=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$deb" ] || fail "$deb is missing: build it with 'cmake --build <build dir> --target package'"
work=$(mktemp -d /tmp/agent-package-XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = agent ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version), the build says $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is $(field Architecture), not $arch"
for lib in libssl3 libmosquitto1 librabbitmq4 libsqlite3-0 libcpp-httplib0.11; do
  field Depends | grep -qw "$lib" || fail "Depends lacks $lib: $(field Depends)"
done
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "Maintainer or Description is empty"

echo "== contents"
contents=$(dpkg-deb -c "$deb" | awk '{print $1, $6}')
for entry in "-rwxr-xr-x ./opt/agent/agent" "drwx------ ./opt/agent/config/" \
  "-rw-r--r-- ./lib/systemd/system/agent.service"; do
  grep -qxF -- "$entry" <<<"$contents" || fail "no '$entry' in the package:"$'\n'"$contents"
done
# The box's own files never come with the package.
if grep -E 'config\.key|\.ya?ml$|\.deviceID|\.pem$|\.db$' <<<"$contents"; then fail "the package carries a secret or the box's state"; fi
dpkg-deb -I "$deb" postinst prerm postrm >/dev/null || fail "a maintainer script is missing"

echo "== the unit as systemd reads it"
unitroot="$work/unitroot"
mkdir -p "$unitroot/lib/systemd"
cp -r /lib/systemd/system "$unitroot/lib/systemd/"  # the targets the unit refers to
dpkg-deb -x "$deb" "$unitroot"
verify=$(systemd-analyze verify --man=no --root="$unitroot" agent.service 2>&1) || fail "systemd-analyze: $verify"
[ -z "$verify" ] || fail "systemd-analyze: $verify"

echo "== install, upgrade, removal and purge into a scratch root"
box="$work/box"
admin="$box/var/lib/dpkg"
mkdir -p "$admin/updates" "$admin/info"
: >"$admin/status"
dpkg_box() { dpkg --instdir="$box" --admindir="$admin" --force-script-chrootless --force-depends --force-architecture "$@" >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg $*"; }; }
dpkg_box -i "$deb"
agent_dir="$box/opt/agent"
[ -x "$agent_dir/agent" ] || fail "no executable after install"
[ -d "$agent_dir/config" ] && [ -d "$agent_dir/backup" ] || fail "the agent directories were not made"
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
  "$agent_dir/agent" -v | grep -qxF "agent.x86 VERSION: $version" || fail "the installed agent says $("$agent_dir/agent" -v)"
fi

# The box's own state, as an installation and a running agent leave it.
printf 'encrypted main file\n' >"$agent_dir/config/prod.yaml"
printf 'encrypted identity\n' >"$agent_dir/config/vendor.yaml"
printf '0123456789abcdef\n' >"$agent_dir/config.key"
printf 'SNPACKAGE1' >"$box/opt/.deviceID"
printf 'store pages' >"$agent_dir/agent.db"
printf 'log line\n' >"$agent_dir/agent.log"
state() { cat "$agent_dir/config/prod.yaml" "$agent_dir/config/vendor.yaml" "$agent_dir/config.key" "$box/opt/.deviceID" "$agent_dir/agent.db"; }
before=$(state)

# An upgrade: the same package under a later version, with a marked executable.
next="${version%.*}.$((${version##*.} + 1))"
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $next/" "$work/next/DEBIAN/control"
printf '\n# upgraded\n' >>"$work/next/opt/agent/agent"
dpkg-deb --root-owner-group -b "$work/next" "$work/agent_${next}_$arch.deb" >/dev/null
dpkg_box -i "$work/agent_${next}_$arch.deb"
grep -q "# upgraded" "$agent_dir/agent" || fail "the upgrade did not replace the executable"
[ "$(state)" = "$before" ] || fail "the upgrade changed the box's configuration, key, serial or store"
grep -q "^Version: $next" <(dpkg-query --admindir="$admin" -s agent) || fail "dpkg does not record $next"

dpkg_box -r agent
[ ! -e "$agent_dir/agent" ] || fail "the executable is still there after removal"
[ "$(state)" = "$before" ] || fail "removal changed the box's configuration, key, serial or store"

dpkg_box -P agent
[ "$(state)" = "$before" ] || fail "purge changed the box's configuration, key, serial or store"
[ ! -e "$agent_dir/agent.log" ] || fail "purge kept the logs"
echo "package test passed"
