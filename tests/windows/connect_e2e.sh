#!/usr/bin/env bash
# usage: connect_e2e.sh <veyra-server (Linux)> <veyra-connect.exe> <wine-run> <work dir>
#
# The Windows program end to end under Wine: `veyra-connect.exe --headless` against the
# Linux reference server on loopback. The handshake and the address assignment run for
# real over Winsock; the adapter bring-up runs on our stand-in wintun.dll until Wine's IP
# Helper lacks a function. Then every attempt must fail with the chained error text, the
# program must end with the connect-failed status, and the stand-in must hold no adapter.
#
# Everything Wine writes goes to files: a wineserver that lingers must not hold our pipes.
set -u
server_bin=$1
client_exe=$2
wine_run=$3
work=$4

if [ ! -x "$server_bin" ]; then
  echo "FAIL: the Linux reference server is not built: $server_bin" >&2
  echo "      build it first: cmake --build --preset linux --target veyra-server" >&2
  echo "      (or point the cache variable VEYRA_LINUX_SERVER at one)" >&2
  exit 1
fi

rm -rf "$work"
mkdir -p "$work/localappdata"
server_log=$work/server.log
client_log=$work/client.log
report=$work/standin-report.txt

winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=
  fi
}
trap stop_server EXIT

"$server_bin" --no-tun --listen 127.0.0.1:0 --version-port 0 >"$server_log" 2>&1 </dev/null &
server_pid=$!

# The server picks a free port and names it.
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

start=$(date +%s)
VEYRA_WINTUN_STANDIN_REPORT=$(winpath "$report") LOCALAPPDATA=$(winpath "$work/localappdata") \
  timeout -k 10 120 "$wine_run" "$client_exe" --headless --server "127.0.0.1:$port" \
  >"$client_log" 2>&1 </dev/null
client_rc=$?
elapsed=$(($(date +%s) - start))

server_alive=yes
kill -0 "$server_pid" 2>/dev/null || server_alive=no
stop_server

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# "LEVEL message" of every log line, without time and source position.
messages() { sed -n 's/^\[[^]]*\] \[\([A-Z]*\)\] \[[^]]*\] \(.*\)$/\1 \2/p' "$1" | tr -d '\r'; }
client_msgs=$(messages "$client_log")
server_msgs=$(messages "$server_log")
has() { grep -qxF -- "$2" <<<"$1"; }

# The build with the stand-in says so as it starts.
has "$client_msgs" "WARN This build holds the test stand-in of wintun.dll, not the Wintun \
driver's library: it creates no real network adapter." || fail "no stand-in notice at start-up"
has "$client_msgs" "INFO [CONNECTOR] Starting connection process to 127.0.0.1:$port" ||
  fail "the connector did not start towards 127.0.0.1:$port"

# Every handshake reached the server, which opened a session and gave it the address the
# client reports, in the same order.
client_ips=$(sed -n 's/^INFO \[CLIENT\] IP Assigned: \(.*\)$/\1/p' <<<"$client_msgs")
server_ips=$(sed -n 's/^INFO \[SERVER\] Session 127\.0\.0\.1:[0-9]* assigned \(.*\)$/\1/p' \
  <<<"$server_msgs")
sessions=$(grep -c '^INFO \[SERVER\] New session from 127\.0\.0\.1:[0-9]*$' <<<"$server_msgs")
[ "$(head -n1 <<<"$client_ips")" = 10.8.0.2 ] ||
  fail "the first assigned address is '$(head -n1 <<<"$client_ips")', not 10.8.0.2"
[ "$client_ips" = "$server_ips" ] ||
  fail "client addresses [$(echo $client_ips)] differ from the server's [$(echo $server_ips)]"
[ "$sessions" -eq "$(grep -c . <<<"$server_ips")" ] ||
  fail "the server opened $sessions sessions for $(grep -c . <<<"$server_ips") addresses"

# Each attempt got as far as the adapter and failed where Wine's IP Helper stops, with the
# whole chain of causes in the warning. Three attempts, then the connect gives up.
chain='interface create failed: failed to [A-Za-z ]+: failed to find procedure [A-Za-z0-9]+ in iphlpapi\.dll'
for n in 1 2 3; do
  grep -qxE -- "WARN \[CLIENT\] Connection attempt $n failed: $chain" <<<"$client_msgs" ||
    fail "attempt $n did not fail at the adapter bring-up with the chained IP Helper error"
done
[ "$(grep -c '^INFO \[CLIENT\] IP Assigned: ' <<<"$client_msgs")" -eq 3 ] ||
  fail "expected 3 assigned addresses, one per attempt"
has "$client_msgs" "ERROR [CONNECTOR] Client connection failed: failed to establish session, \
after 3 retries" || fail "no connector failure line"
has "$client_msgs" "ERROR [HEADLESS] Connection failed: failed to establish session, after 3 \
retries" || fail "no headless failure line"
[ "$(grep '^INFO \[HEADLESS\] State: ' <<<"$client_msgs" | tail -n1)" = \
  "INFO [HEADLESS] State: DISCONNECTED" ] || fail "the last state is not DISCONNECTED"

# Ended by itself with the connect-failed status (1), not killed and not crashed.
[ "$client_rc" -eq 1 ] || fail "veyra-connect.exe exited with $client_rc, not 1"
if grep -qiE 'unhandled exception|terminate called|assertion failed|wine: ' "$client_log"; then
  fail "the client log shows a crash"
fi

# The stand-in made one adapter per attempt and holds none now, with no misuse.
report_line=$(tr -d '\r' <"$report" 2>/dev/null)
[ "$report_line" = "adapters=0 created=3 misuse=0" ] ||
  fail "stand-in report is '$report_line', not 'adapters=0 created=3 misuse=0'"

[ "$server_alive" = yes ] || fail "veyra-server was not running after the client ended"

if [ "$failures" -ne 0 ]; then
  echo "--- client log (exit $client_rc, $elapsed s)" >&2
  cat "$client_log" >&2
  echo "--- server log" >&2
  cat "$server_log" >&2
  exit 1
fi
echo "ok: handshake, 3 sessions (${client_ips//$'\n'/, }), adapter bring-up failed under Wine \
as expected, exit 1, no adapter left; client ran $elapsed s"
echo "--- client log"
cat "$client_log"
echo "--- server log"
cat "$server_log"
