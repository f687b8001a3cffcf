#!/bin/sh
# The server's Debian package: built with cpack, installed with dpkg -i into a throw-away
# root, its files and unit checked, and the installed server started by hand with the
# unit's command line and options file.
# usage: server_package_test.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/veyra-server_*.deb) || fail "no veyra-server package in $work/out"
[ "$(dpkg-deb -f "$deb" Package)" = veyra-server ] || fail "package name"

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-not-root --force-bad-path --force-depends \
  --log="$work/dpkg.log" -i "$deb" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -i"; }
dpkg --root="$root" -s veyra-server | grep -q '^Status: install ok installed' ||
  fail "not installed"

bin=$root/usr/sbin/veyra-server
unit=$root/usr/lib/systemd/system/veyra-server.service
defaults=$root/etc/default/veyra-server
[ -x "$bin" ] || fail "no executable at /usr/sbin/veyra-server"
[ -f "$unit" ] || fail "no unit at /usr/lib/systemd/system/veyra-server.service"
[ -f "$defaults" ] || fail "no /etc/default/veyra-server"
grep -qx '/etc/default/veyra-server' "$root/var/lib/dpkg/info/veyra-server.conffiles" ||
  fail "the options file is not a conffile"

want() { grep -qx "$1" "$unit" || fail "unit lacks: $1"; }
want 'DynamicUser=yes'
want 'User=veyra-server'
want 'AmbientCapabilities=CAP_NET_ADMIN'
want 'CapabilityBoundingSet=CAP_NET_ADMIN'
want 'Restart=on-failure'
want 'EnvironmentFile=-/etc/default/veyra-server'

# The unit itself (the throw-away root has none of the system's targets to check
# its dependencies against).
if command -v systemd-analyze >/dev/null 2>&1; then
  systemd-analyze verify --root="$root" --recursive-errors=no /usr/lib/systemd/system/veyra-server.service \
    >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
else
  echo "systemd-analyze not found: unit not verified"
fi

# The unit's command line with the options file's values, as systemd would run it; the
# test adds what lets it run unprivileged on loopback (later options win).
exec_line=$(sed -n 's/^ExecStart=//p' "$unit")
opts=$(. "$defaults"; printf '%s' "$VEYRA_SERVER_OPTS")
cmd=$(printf '%s' "$exec_line" | sed "s|\\\$VEYRA_SERVER_OPTS|$opts|; s|^/usr/sbin/|$root/usr/sbin/|")
# shellcheck disable=SC2086
$cmd --listen 127.0.0.1:0 --version-port 0 --no-tun >"$work/server.log" 2>&1 &
pid=$!
i=0
until grep -q 'Listening on 127.0.0.1:' "$work/server.log"; do
  i=$((i + 1))
  if [ $i -gt 200 ] || ! kill -0 $pid 2>/dev/null; then
    cat "$work/server.log"; kill $pid 2>/dev/null || true; fail "installed server did not start"
  fi
  sleep 0.1
done
kill -TERM $pid
wait $pid || { cat "$work/server.log"; fail "installed server did not stop cleanly"; }
grep -q 'Stopped.' "$work/server.log" || fail "no clean shutdown"
echo "ok: $(basename "$deb")"
