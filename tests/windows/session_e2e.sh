#!/usr/bin/env bash
# usage: session_e2e.sh <veyra-server (Linux)> <veyra-connect (Linux)> <veyra-connect.exe>
#                       <stand-in iphlpapi.dll> <stand-in route.exe> <Wine's iphlpapi.dll>
#                       <work dir>
#
# The Windows program users get, `veyra-connect.exe --headless`, through whole sessions
# under Wine against the Linux reference server:
# 1. Handshake, adapter bring-up with address, MTU, link status and DNS servers, gateway
#    discovery, the route plan, CONNECTED.
# 2. Packets both ways with a Linux `veyra-connect --headless` (real TUN device) on the same
#    server: echo requests written into the Windows adapter reach the Linux client's kernel
#    and its replies come back out of the Windows adapter byte for byte; the Linux side's
#    `ping` of the Windows address is answered through the Windows adapter.
# 3. Ctrl+C: the route reset and the adapter's removal.
# 4. A run killed mid-session, then a new run: its bring-up first deletes the routes the
#    killed run left, then reaches CONNECTED again.
# Last line: "windows data path: sent=N received=N" (echo requests written into the Windows
# adapter, byte-exact replies read back out of it).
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
linux_client=$2
client_exe=$3
standin_iphlpapi=$4
standin_route=$5
wine_iphlpapi=$6
work=$7
here=$(cd "$(dirname "$0")" && pwd)
pings=20

if [ ! -x "$server_bin" ]; then
  echo "FAIL: the Linux reference server is not built: $server_bin" >&2
  echo "      build it first: cmake --build --preset linux --target veyra-server" >&2
  echo "      (or point the cache variable VEYRA_LINUX_SERVER at one)" >&2
  exit 1
fi
if [ ! -x "$linux_client" ]; then
  echo "FAIL: the Linux client is not built: $linux_client" >&2
  echo "      build it first: cmake --build --preset linux --target veyra-connect" >&2
  echo "      (or point the cache variable VEYRA_LINUX_CLIENT at one)" >&2
  exit 1
fi
if [ ! -c /dev/net/tun ]; then
  echo "SKIP: no /dev/net/tun for the Linux client's device"
  exit 77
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
linux_pid=
port_pid=
cleanup() {
  [ -n "$client_pid" ] && kill -KILL "$client_pid" 2>/dev/null
  [ -n "$linux_pid" ] && kill -KILL "$linux_pid" 2>/dev/null
  [ -n "$port_pid" ] && kill -KILL "$port_pid" 2>/dev/null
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
    VEYRA_WINTUN_STANDIN_PORT=127.0.0.1:$packet_port \
    LOCALAPPDATA=$(winpath "$work/localappdata") \
    wine "$client_exe" --headless --server "127.0.0.1:$port" >"$client_log" 2>&1 </dev/null &
  client_pid=$!
}

# The test's end of the Windows adapter (see packet_port.py).
packets=$work/packets.txt
python3 "$here/packet_port.py" "$work/packet-port" 10.8.0.2 10.8.0.3 "$pings" "$packets" \
  "$work/go" >"$work/packet-port.log" 2>&1 &
port_pid=$!
for _ in $(seq 100); do
  [ -s "$work/packet-port" ] && break
  sleep 0.1
done
packet_port=$(cat "$work/packet-port" 2>/dev/null)
if [ -z "$packet_port" ]; then
  echo "FAIL: the packet port did not start" >&2
  cat "$work/packet-port.log" >&2
  exit 1
fi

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
route delete 10.8.0.0 mask 255.255.255.0
route add 10.8.0.0 mask 255.255.255.0 10.8.0.2 metric 5"
got_routes=$(tr -d '\r' <"$route_log" 2>/dev/null)
[ "$got_routes" = "$want_routes" ] || fail "route plan differs; want:
$want_routes
got:
$got_routes"

# The Linux client on the same server, with its real TUN device in this namespace. It
# finds only `ip` on its PATH (no resolvectl reaching the machine's resolver).
mkdir -p "$work/bin"
ln -sf "$(command -v ip)" "$work/bin/ip"
linux_log=$work/linux-client.log
PATH=$work/bin "$linux_client" --headless --server "127.0.0.1:$port" >"$linux_log" 2>&1 \
  </dev/null &
linux_pid=$!
if wait_for "$linux_log" '\[HEADLESS\] State: CONNECTED$' 60 &&
  tr -d '\r' <"$linux_log" | grep -q 'IP Assigned: 10\.8\.0\.3$'; then
  # Windows to Linux: requests into the Windows adapter, replies back out of it.
  touch "$work/go"
  wait_for "$packets" '^sent=' $((pings * 12)) || fail "the packet port did not finish its pings"
  # Linux to Windows: the Linux kernel's own ping, answered through the Windows adapter.
  ping_out=$(ping -n -c "$pings" -i 0.1 -W 10 10.8.0.2 2>&1)
  ping_received=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' <<<"$ping_out")
  [ "${ping_received:-0}" -eq "$pings" ] ||
    fail "Linux ping of the Windows address: ${ping_received:-0} of $pings answered"
  if grep -qi 'wrong data\|corrupted' <<<"$ping_out"; then
    fail "Linux ping saw altered replies"
  fi
else
  fail "the Linux client did not reach CONNECTED with 10.8.0.3"
fi
kill -TERM "$linux_pid" 2>/dev/null
wait "$linux_pid" 2>/dev/null
linux_pid=
kill -TERM "$port_pid" 2>/dev/null
wait "$port_pid" 2>/dev/null
port_pid=
win_sent=$(sed -n 's/^sent=\([0-9]*\) .*/\1/p' "$packets" 2>/dev/null)
win_received=$(sed -n 's/^sent=[0-9]* received=\([0-9]*\)$/\1/p' "$packets" 2>/dev/null)
answered=$(sed -n 's/^answered=\([0-9]*\) .*/\1/p' "$packets" 2>/dev/null)
malformed=$(sed -n 's/^answered=[0-9]* malformed=\([0-9]*\)$/\1/p' "$packets" 2>/dev/null)
[ "${win_sent:-0}" -eq "$pings" ] && [ "${win_received:-0}" -eq "$pings" ] ||
  fail "Windows to Linux: ${win_received:-0} byte-exact replies to ${win_sent:-0} requests"
[ "${answered:-0}" -ge "$pings" ] ||
  fail "only ${answered:-0} echo requests came out of the Windows adapter for $pings pings"
[ "${malformed:-0}" -eq 0 ] || fail "$malformed malformed packets came out of the Windows adapter"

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

# A run killed mid-session leaves its routes; the next run's bring-up deletes each before
# adding it, and gets to CONNECTED.
run1_log=$client_log
start_client 2
wait_for "$client_log" '\[HEADLESS\] State: CONNECTED$' 120 || fail "run 2 did not reach CONNECTED"
kill -KILL "$client_pid" 2>/dev/null
wait "$client_pid" 2>/dev/null
client_pid=
routes_before=$(grep -c . "$route_log")
start_client 3
wait_for "$client_log" '\[HEADLESS\] State: CONNECTED$' 120 ||
  fail "run 3 did not reach CONNECTED after a killed run"
# The killed run's session holds its address until the server drops it, so this run's may
# be another one.
rerun_ip=$(messages "$client_log" | sed -n 's/^INFO \[CLIENT\] IP Assigned: \(.*\)$/\1/p' | tail -n1)
want_rerun="route delete 127.0.0.1
route add 127.0.0.1 mask 255.255.255.255 $gateway metric 5
route delete 10.8.0.0 mask 255.255.255.0
route add 10.8.0.0 mask 255.255.255.0 ${rerun_ip:-?} metric 5"
got_rerun=$(tail -n +"$((routes_before + 1))" "$route_log" | tr -d '\r')
[ "$got_rerun" = "$want_rerun" ] || fail "the bring-up after a killed run differs; want:
$want_rerun
got:
$got_rerun"
kill -INT "$client_pid" 2>/dev/null
for _ in $(seq 300); do
  kill -0 "$client_pid" 2>/dev/null || break
  sleep 0.1
done
wait "$client_pid" 2>/dev/null
rerun_rc=$?
client_pid=
[ "$rerun_rc" -eq 0 ] || fail "run 3 exited with $rerun_rc after Ctrl+C, not 0"
report_line=$(tr -d '\r' <"$wintun_report" 2>/dev/null)
[ "$report_line" = "adapters=0 created=1 misuse=0" ] ||
  fail "after run 3 the stand-in wintun report is '$report_line', not 'adapters=0 created=1 misuse=0'"
kill -0 "$server_pid" 2>/dev/null || fail "veyra-server was not running after the clients ended"

echo "--- Windows client log, run 1 (connected after $connected_after s, exit $client_rc)"
cat "$run1_log"
echo "--- IP Helper stand-in"
cat "$iphlpapi_log"
echo "--- route.exe stand-in"
cat "$route_log"
echo "--- Linux ping of the Windows address"
echo "${ping_out:-}"
if [ "$failures" -ne 0 ]; then
  for f in "$work"/client-2.log "$work"/client-3.log "$linux_log" "$server_log" \
    "$work/packet-port.log"; do
    echo "--- $f" >&2
    cat "$f" >&2
  done
  exit 1
fi
echo "windows data path: sent=${win_sent:-0} received=${win_received:-0}"
