#!/usr/bin/env bash
# usage: session_e2e.sh <veyra-server (Linux)> <veyra-connect.exe> <stand-in iphlpapi.dll>
#                       <stand-in route.exe> <Wine's iphlpapi.dll> <work dir>
#
# The Windows program users get, `veyra-connect.exe --headless`, through a whole session
# under Wine against the Linux reference server: handshake, adapter bring-up with address,
# MTU, link status and DNS servers, gateway discovery, the route plan, CONNECTED, and on
# Ctrl+C the route reset and the adapter's removal.
#
# What runs for real: the program, Winsock, the session, Wine's IP Helper for everything
# it has (adapter list, routing table). Stand-ins, in the test prefix only: wintun.dll
# (the program's own test build of it, held in this build), iphlpapi.dll for the functions
# Wine lacks and for questions about the stand-in adapter (the rest goes to Wine's), and
# route.exe (Wine has none), each recording what the program asked for.
#
# The test runs in a network namespace of its own (root), with a default route through
# 192.0.2.1 on a veth pair, so that the gateway the program finds is known. Without root
# or veth it is skipped (exit 77).
#
# Everything Wine writes goes to files: a wineserver that lingers must not hold our pipes.
set -u
if [ -z "${VEYRA_E2E_IN_NETNS:-}" ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "SKIP: a network namespace of its own needs root (unshare -n failed)"
    exit 77
  fi
  exec env VEYRA_E2E_IN_NETNS=1 unshare -n bash "$0" "$@"
fi

server_bin=$1
client_exe=$2
standin_iphlpapi=$3
standin_route=$4
wine_iphlpapi=$5
work=$6

if [ ! -x "$server_bin" ]; then
  echo "FAIL: the Linux reference server is not built: $server_bin" >&2
  echo "      build it first: cmake --build --preset linux --target veyra-server" >&2
  echo "      (or point the cache variable VEYRA_LINUX_SERVER at one)" >&2
  exit 1
fi

gateway=192.0.2.1
ip link set lo up || exit 1
if ! ip link add veyra-gw0 type veth peer name veyra-gw1 2>/dev/null; then
  echo "SKIP: no veth devices here for the namespace's default route"
  exit 77
fi
ip addr add 192.0.2.10/24 dev veyra-gw0 && ip link set veyra-gw1 up && ip link set veyra-gw0 up &&
  ip route add default via "$gateway" dev veyra-gw0 || exit 1

rm -rf "$work"
mkdir -p "$work/localappdata"
server_log=$work/server.log
iphlpapi_log=$work/iphlpapi-standin.log
route_log=$work/route-standin.log
wintun_report=$work/wintun-standin-report.txt

# The test's own prefix, kept between runs (making one takes half a minute); its
# wineserver and driver host must be this namespace's, so none may be left running.
export WINEPREFIX=${work}-prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;iphlpapi=n"
wineserver -k 2>/dev/null
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >"$work/wineboot.log" 2>&1 </dev/null
  wineserver -w
fi
sys32=$WINEPREFIX/drive_c/windows/system32
cp "$wine_iphlpapi" "$sys32/veyra-wine-iphlpapi.dll" &&
  cp "$standin_iphlpapi" "$sys32/iphlpapi.dll" &&
  cp "$standin_route" "$sys32/route.exe" || exit 1

winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

server_pid=
client_pid=
cleanup() {
  [ -n "$client_pid" ] && kill -KILL "$client_pid" 2>/dev/null
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  wineserver -k 2>/dev/null
}
trap cleanup EXIT

"$server_bin" --no-tun --listen 127.0.0.1:0 --version-port 0 >"$server_log" 2>&1 </dev/null &
server_pid=$!
port=
for _ in $(seq 200); do
  port=$(sed -n 's/.*\[SERVER\] Listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$server_log")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "FAIL: veyra-server did not start listening" >&2
  cat "$server_log" >&2
  exit 1
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# "LEVEL message" of every log line, without time and source position.
messages() { sed -n 's/^\[[^]]*\] \[\([A-Z]*\)\] \[[^]]*\] \(.*\)$/\1 \2/p' "$1" | tr -d '\r'; }
has() { grep -qxF -- "$2" <<<"$1"; }
# Waits (bounded) until the file has a line matching the extended pattern.
wait_for() {
  local file=$1 pattern=$2 seconds=$3
  for _ in $(seq $((seconds * 10))); do
    tr -d '\r' <"$file" 2>/dev/null | grep -qE -- "$pattern" && return 0
    [ -n "$client_pid" ] && ! kill -0 "$client_pid" 2>/dev/null && break
    sleep 0.1
  done
  tr -d '\r' <"$file" 2>/dev/null | grep -qE -- "$pattern"
}

# One run of the program; its log goes to $work/client-<n>.log.
start_client() {
  client_log=$work/client-$1.log
  VEYRA_WINTUN_STANDIN_REPORT=$(winpath "$wintun_report") \
    VEYRA_IPHLPAPI_STANDIN_LOG=$(winpath "$iphlpapi_log") \
    VEYRA_ROUTE_STANDIN_LOG=$(winpath "$route_log") \
    LOCALAPPDATA=$(winpath "$work/localappdata") \
    wine "$client_exe" --headless --server "127.0.0.1:$port" >"$client_log" 2>&1 </dev/null &
  client_pid=$!
}

start=$(date +%s)
start_client 1
if ! wait_for "$client_log" '\[HEADLESS\] State: CONNECTED$' 120; then
  fail "the program did not reach CONNECTED"
fi
connected_after=$(($(date +%s) - start))
client_msgs=$(messages "$client_log")
ip_addr=$(sed -n 's/^INFO \[CLIENT\] IP Assigned: \(.*\)$/\1/p' <<<"$client_msgs" | head -n1)
[ "$ip_addr" = 10.8.0.2 ] || fail "the assigned address is '$ip_addr', not 10.8.0.2"
has "$client_msgs" "INFO [TUNNEL-WIN] Discovered default gateway: $gateway" ||
  fail "the discovered gateway is not the namespace's default route via $gateway"

# What the program asked of IP Helper, in order.
want_iphlpapi="CreateUnicastIpAddressEntry VeyraConnect address=10.8.0.2/24
SetIfEntry VeyraConnect mtu=1350 admin=down
SetIpInterfaceEntry VeyraConnect family=2 mtu=1350
SetIfEntry VeyraConnect mtu=1350 admin=up
SetInterfaceDnsSettings VeyraConnect nameservers=8.8.8.8,1.1.1.1 flags=0x2"
got_iphlpapi=$(tr -d '\r' <"$iphlpapi_log" 2>/dev/null)
[ "$got_iphlpapi" = "$want_iphlpapi" ] ||
  fail "IP Helper calls differ; want:
$want_iphlpapi
got:
$got_iphlpapi"

# The route plan while connected, as route.exe received it.
want_routes="route delete 127.0.0.1
route add 127.0.0.1 mask 255.255.255.255 $gateway metric 5
route add 10.8.0.0 mask 255.255.255.0 10.8.0.2 metric 5"
got_routes=$(tr -d '\r' <"$route_log" 2>/dev/null)
[ "$got_routes" = "$want_routes" ] || fail "route plan differs; want:
$want_routes
got:
$got_routes"

# Ctrl+C: the program closes the session, resets the routes and removes the adapter.
kill -INT "$client_pid" 2>/dev/null
for _ in $(seq 300); do
  kill -0 "$client_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$client_pid" 2>/dev/null; then
  fail "the program did not end within 30 s of Ctrl+C"
  kill -KILL "$client_pid" 2>/dev/null
fi
wait "$client_pid"
client_rc=$?
client_pid=
client_msgs=$(messages "$client_log")
[ "$client_rc" -eq 0 ] || fail "veyra-connect.exe exited with $client_rc after Ctrl+C, not 0"
[ "$(grep '^INFO \[HEADLESS\] State: ' <<<"$client_msgs" | tail -n1)" = \
  "INFO [HEADLESS] State: DISCONNECTED" ] || fail "the last state is not DISCONNECTED"
want_routes="$want_routes
route delete 10.8.0.0 mask 255.255.255.0
route delete 127.0.0.1"
got_routes=$(tr -d '\r' <"$route_log" 2>/dev/null)
[ "$got_routes" = "$want_routes" ] || fail "routes after disconnect differ; want:
$want_routes
got:
$got_routes"
report_line=$(tr -d '\r' <"$wintun_report" 2>/dev/null)
[ "$report_line" = "adapters=0 created=1 misuse=0" ] ||
  fail "stand-in wintun report is '$report_line', not 'adapters=0 created=1 misuse=0'"
if grep -qiE 'unhandled exception|terminate called|assertion failed|wine: ' "$client_log"; then
  fail "the client log shows a crash"
fi
kill -0 "$server_pid" 2>/dev/null || fail "veyra-server was not running after the client ended"

echo "--- client log (connected after $connected_after s, exit $client_rc)"
cat "$client_log"
echo "--- IP Helper stand-in"
cat "$iphlpapi_log"
echo "--- route.exe stand-in"
cat "$route_log"
if [ "$failures" -ne 0 ]; then
  echo "--- server log" >&2
  cat "$server_log" >&2
  exit 1
fi
echo "ok: CONNECTED under Wine in $connected_after s; address, MTU, link, DNS and routes as" \
  "planned; Ctrl+C reset the routes and removed the adapter"
