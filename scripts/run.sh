#!/usr/bin/env bash
# Sets up a fresh machine and runs the whole system in the foreground:
# installs the Debian packages, builds, starts a private Firebird server and
# the three programs in application mode under run/, and stops everything on
# Ctrl-C, SIGTERM or SIGHUP, or when one of the programs ends.
#
# One run.sh at a time per run directory; the system is not started when a
# port it listens on is taken already (another system on this host), and is
# running only once each program listens on its ports.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUN=${SBC_RUN_DIR:-$ROOT/run}

# The run directory is this run.sh's for as long as it runs: it holds the
# lock on run.lock (the kernel lets go of it however run.sh ends). Nothing
# it starts inherits the descriptor ({LOCK_FD}>&-), or a process left behind
# would keep the directory held. A second run.sh touches nothing there.
mkdir -p "$RUN"
exec {LOCK_FD}>>"$RUN/run.lock"
if ! flock -n "$LOCK_FD"; then
  holder=""
  for _ in $(seq 1 20); do
    holder=$(cat "$RUN/run.lock" 2>/dev/null || true)
    [ -z "$holder" ] || break
    sleep 0.1
  done
  echo "run.sh: $RUN is in use by the run.sh of PID ${holder:-(unknown)}; not started" >&2
  exit 1
fi
echo "$$" >"$RUN/run.lock"

bash "$ROOT/scripts/install-deps.sh" {LOCK_FD}>&-
mkdir -p "$RUN/bin"

# The database controller's ports, as the configuration written below gives
# them.
SBCP1_PORT=23232
SBCP3_PORT=23231

# The value of KEY in SECTION of the INI file FILE (empty when missing).
ini_get() {
  [ -f "$1" ] || return 0
  awk -v section="[$2]" -v key="$3" '
    /^[[:space:]]*\[/ { gsub(/[[:space:]]/, ""); in_section = ($0 == section); next }
    in_section {
      i = index($0, "=")
      if (i == 0) next
      k = substr($0, 1, i - 1); gsub(/^[[:space:]]+|[[:space:]]+$/, "", k)
      if (k != key) next
      v = substr($0, i + 1); gsub(/^[[:space:]]+|[[:space:]]+$/, "", v)
      if (v ~ /^".*"$/) v = substr(v, 2, length(v) - 2)
      print v; exit
    }' "$1"
}

# "PROTO ADDRESS PORT WHAT" for each fixed port the programs listen on: the
# database controller's SBCP1 (127.0.0.1; its SBCP3 only when its file names
# other database segments, and the file run.sh writes names none) and the
# media relay's SBCP2 (MAIN/SBCP2Port, read the way the relay reads it; not
# a number, or 0: 45160).
fixed_ports() {
  local p2
  p2=$(ini_get "$RUN/bin/zln-sbc-media.conf" MAIN SBCP2Port)
  if [[ "$p2" =~ ^[0-9]+$ ]]; then p2=$((10#$p2 & 0xFFFF)); else p2=0; fi
  [ "$p2" != 0 ] || p2=45160
  echo "tcp 127.0.0.1 $SBCP1_PORT SBCP1 of zln-sbc-db"
  echo "tcp 0.0.0.0 $p2 SBCP2 of zln-sbc-media"
}

# "NAME (PID N)" for each process with a PROTO socket on PORT, as ss shows
# them (only processes this user may see); nothing when none is seen.
port_users() {
  local opts=-Htanp
  [ "$1" = udp ] && opts=-Huanp
  { ss "$opts" "sport = :$2" 2>/dev/null || true; } \
    | { grep -oE '\("[^"]*",pid=[0-9]+' || true; } \
    | sed -E 's/^\("([^"]*)",pid=([0-9]+)$/\1 (PID \2)/' \
    | sort -u | paste -sd, - | sed 's/,/, /g'
}

# True when every socket on TCP PORT is a closed connection that only the
# kernel still holds (TIME-WAIT for 60 s, or a close under way): it clears
# by itself. Called when no process is seen holding the port.
closed_connections_only() {
  local states
  states=$(ss -Htan "sport = :$1" 2>/dev/null | awk '{ print $1 }' | sort -u) || return 1
  [ -n "$states" ] || return 1
  ! grep -qvxE 'TIME-WAIT|FIN-WAIT-1|FIN-WAIT-2|CLOSING|LAST-ACK' <<<"$states"
}

# Each "PROTO ADDRESS PORT WHAT" line of the input whose port a program
# could not take now because a socket of this host holds it. A port is tried
# the way the programs take it: TCP listens with SO_REUSEADDR (Qt's
# servers), a UDP socket binds without it. Any other failure (an address not
# of this host) is left for the program to report.
ports_taken() {
  python3 -c '
import errno, ipaddress, socket, sys
seen = set()
for line in sys.stdin:
    f = line.split(None, 3)
    if len(f) < 4 or (f[0], f[1], f[2]) in seen:
        continue
    seen.add((f[0], f[1], f[2]))
    proto, addr, port = f[0], f[1], int(f[2])
    try:
        ip = ipaddress.ip_address(addr)
    except ValueError:
        continue
    family = socket.AF_INET6 if ip.version == 6 else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM if proto == "tcp" else socket.SOCK_DGRAM)
    try:
        if family == socket.AF_INET6 and ip.is_unspecified:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        if proto == "tcp":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((addr, port))
        if proto == "tcp":
            s.listen(1)
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            print(line.strip())
    finally:
        s.close()
' {LOCK_FD}>&-
}

# What holds PROTO PORT, for a line of run.sh: "in use by NAME (PID N)",
# "held only by closed connections (TIME-WAIT, no process)" or "in use".
port_holder() {
  local who
  who=$(port_users "$1" "$2")
  if [ -n "$who" ]; then
    echo "in use by $who"
  elif [ "$1" = tcp ] && closed_connections_only "$2"; then
    echo "held only by closed connections (TIME-WAIT, no process)"
  else
    echo "in use"
  fi
}

# How long a port held only by closed connections may hold the start: a
# closed TCP connection stays in TIME-WAIT for 60 s on Linux.
CLOSED_WAIT_S=70

# Says, for each of the "PROTO ADDRESS PORT WHAT" lines (the argument) whose
# port is taken, what holds it. A port that a process holds (or that is in
# use with no holder visible) means another system: false at once, said in
# a line. A port held only by closed connections clears by itself: said
# once, and waited for up to CLOSED_WAIT_S (false then); with --no-wait such
# a port counts as free (it is checked again, and waited for, later).
#   ports_free [--no-wait] LINES
ports_free() {
  local wait=1
  if [ "$1" = --no-wait ]; then wait=0; shift; fi
  local lines=$1 busy proto addr port what holder refused closed c start=$SECONDS said=""
  while :; do
    busy=$(ports_taken <<<"$lines")
    refused=0
    closed=()
    while read -r proto addr port what; do
      [ -n "$proto" ] || continue
      holder=$(port_holder "$proto" "$port")
      case $holder in
        "held only by closed"*) closed+=("$proto port $port ($what, $addr:$port)") ;;
        *) echo "run.sh: $proto port $port ($what, $addr:$port) is $holder" >&2
           refused=1 ;;
      esac
    done <<<"$busy"
    if [ "$refused" = 1 ]; then
      echo "run.sh: another system may run on this host; not started" >&2
      return 1
    fi
    if [ "${#closed[@]}" = 0 ] || [ "$wait" = 0 ]; then
      [ -z "$said" ] || echo "run.sh: the ports are free after $((SECONDS - start)) s" >&2
      return 0
    fi
    if [ -z "$said" ]; then
      for c in "${closed[@]}"; do
        echo "run.sh: $c is held only by closed connections (TIME-WAIT, no process);" \
             "waiting up to $CLOSED_WAIT_S s for it to be free" >&2
      done
      said=1
    elif [ $((SECONDS - start)) -ge "$CLOSED_WAIT_S" ]; then
      for c in "${closed[@]}"; do
        echo "run.sh: $c is still held by closed connections after $CLOSED_WAIT_S s; not started" >&2
      done
      return 1
    fi
    sleep 0.5
  done
}

# Ports of the local port range (net.ipv4.ip_local_port_range), from which
# the host's outgoing connections take their ports at random, are reserved
# (net.ipv4.ip_local_reserved_ports, keeping what is reserved already) for
# as long as the host runs, so that no connection takes a port that one of
# the programs listens on, holding it for as long as it is open and for 60 s
# after it closed. Each line of the argument is "PROTO ADDRESS PORT WHAT";
# what is reserved, or could not be, is said in one line.
reserve_ports() {
  local sys=/proc/sys/net/ipv4 low high reserved proto addr port what add=() names=() r
  read -r low high 2>/dev/null <"$sys/ip_local_port_range" || return 0
  reserved=$(cat "$sys/ip_local_reserved_ports" 2>/dev/null) || return 0
  while read -r proto addr port what; do
    [[ "$port" =~ ^[0-9]+$ ]] || continue
    [ "$port" -ge "$low" ] && [ "$port" -le "$high" ] || continue
    for r in ${reserved//,/ } "${add[@]}"; do
      if [ "${r%-*}" -le "$port" ] && [ "$port" -le "${r#*-}" ]; then continue 2; fi
    done
    add+=("$port")
    names+=("$port ($what)")
  done <<<"$1"
  [ "${#add[@]}" -gt 0 ] || return 0
  local value listed
  value=$(IFS=,; echo "${reserved:+$reserved,}${add[*]}")
  listed=$(IFS=,; echo "${names[*]}" | sed 's/,/, /g')
  if (printf '%s\n' "$value" >"$sys/ip_local_reserved_ports") 2>/dev/null; then
    echo "run.sh: reserved port $listed against outgoing connections until the host restarts" \
         "(net.ipv4.ip_local_reserved_ports = $value; see README)" >&2
  else
    echo "run.sh: port $listed lies in the local port range $low-$high, where outgoing connections" \
         "take their ports, and could not be reserved (net.ipv4.ip_local_reserved_ports; see README)" >&2
  fi
}

# The demo SIP transport (scripts/provision.sql writes it on every run):
# with the fixed ports, reserved and checked before anything is built or
# started; a port held only by closed connections is waited for after the
# build.
DEMO_TRANSPORT="udp 0.0.0.0 5060 SIP transport of zln-sbc-server"
reserve_ports "$(fixed_ports; echo "$DEMO_TRANSPORT")"
ports_free --no-wait "$(fixed_ports; echo "$DEMO_TRANSPORT")" || exit 1

bash "$ROOT/scripts/build.sh" {LOCK_FD}>&-

# Runs a command with every stop request ignored (SIGINT, SIGTERM, SIGHUP):
# Ctrl-C and a hang-up reach the whole process group, and the Firebird
# server's start or stop must not end half done (a server started and not
# yet recorded, or one still running). run.sh's own trap takes the request
# once the command is done.
uninterrupted() {
  ( trap '' INT TERM HUP; exec "$@" )
}

PIDS=()
NAMES=()
# A step of the start that run.sh waits for in the background (the SIP
# transports read from the database, the demo rows, the OPTIONS probe), so
# that a stop request is handled at once, also while the database does not
# answer; the stop ends it.
STEP_PID=""
# Runs a step of the start (a command or a function) that way; its status.
# With -o FILE its output goes there (the step's, not the stop's, which
# runs in this shell).
#   run_step [-o FILE] COMMAND...
run_step() {
  if [ "$1" = -o ]; then
    local out=$2
    shift 2
    "$@" >"$out" {LOCK_FD}>&- &
  else
    "$@" {LOCK_FD}>&- &
  fi
  STEP_PID=$!
  local rc=0
  wait "$STEP_PID" || rc=$?
  STEP_PID=""
  return "$rc"
}
STOPPING=0
HURRIED=0
# Stops what this run.sh started, once: the programs (the last started
# first), each given 10 s after SIGINT before SIGKILL, then the private
# Firebird server. A stop request that arrives meanwhile (see on_signal)
# can hurry it, never cut it short.
stop_system() {
  [ "$STOPPING" = 0 ] || return 0
  STOPPING=1
  set +e
  # A reader of our output that is gone (a pipe's reader ended by the same
  # Ctrl-C) must not end the stop either.
  trap '' PIPE
  [ -z "$STEP_PID" ] || kill -TERM "$STEP_PID" 2>/dev/null
  rm -f "$RUN"/sip-transports.*
  local i pid
  for ((i=${#PIDS[@]}-1; i>=0; i--)); do
    pid=${PIDS[$i]}
    if [ "$HURRIED" = 0 ]; then
      kill -INT "$pid" 2>/dev/null
      ended_within "$pid" 10 hurried || kill -KILL "$pid" 2>/dev/null
    else
      kill -KILL "$pid" 2>/dev/null
    fi
    ended_within "$pid" 5
  done
  if [ -x "$ROOT/scripts/firebird.sh" ] && [ -f "$RUN/firebird/server.pid" ]; then
    uninterrupted "$ROOT/scripts/firebird.sh" stop "$RUN/firebird" {LOCK_FD}>&-
  fi
}

# True once PID has ended; false after S seconds, or (with "hurried") as
# soon as the stop is hurried.
#   ended_within PID S [hurried]
ended_within() {
  local pid=$1 now end
  now=${EPOCHREALTIME//[!0-9]/}
  end=$((now + $2 * 1000000))
  while kill -0 "$pid" 2>/dev/null; do
    [ "${3:-}" != hurried ] || [ "$HURRIED" = 0 ] || return 1
    now=${EPOCHREALTIME//[!0-9]/}
    [ "$now" -lt "$end" ] || return 1
    sleep 0.05
  done
}

# The first stop request (Ctrl-C, SIGTERM, SIGHUP) stops the system, and
# run.sh ends with STATUS. One that arrives while a stop is under way (it
# re-enters here, also from within this handler) never ends run.sh before
# that stop is done: Ctrl-C or SIGTERM hurries it (the programs still running
# get SIGKILL at once; the Firebird server is stopped after them all the
# same), SIGHUP changes nothing. The status stays the first cause's.
on_signal() {
  local status=$1 hurries=$2
  if [ "$STOPPING" = 0 ]; then
    stop_system
    exit "$status"
  fi
  [ "$hurries" = 1 ] || return 0
  local i left=()
  for i in "${!PIDS[@]}"; do
    if kill -0 "${PIDS[$i]}" 2>/dev/null; then
      kill -KILL "${PIDS[$i]}" 2>/dev/null
      left+=("${NAMES[$i]}")
    fi
  done
  if [ "$HURRIED" = 0 ] && [ "${#left[@]}" -gt 0 ]; then
    echo "run.sh: stopping at once: SIGKILL to ${left[*]}; the Firebird server is stopped next" >&2
  fi
  HURRIED=1
}
on_exit() {
  local status=$?
  stop_system
  exit "$status"
}
# A copy started in the background without job control ignores SIGINT from
# its start (a shell cannot trap a signal ignored on entry): stop that one
# with SIGTERM.
trap on_exit EXIT
trap 'on_signal 130 1' INT
trap 'on_signal 143 1' TERM
trap 'on_signal 129 0' HUP

if [ -x "$ROOT/scripts/firebird.sh" ]; then
  # A server whose run.sh did not finish its stop (the lock is ours now, so
  # no run.sh uses it) is stopped first.
  if [ -f "$RUN/firebird/server.pid" ]; then
    said=$(uninterrupted "$ROOT/scripts/firebird.sh" stop "$RUN/firebird" {LOCK_FD}>&-) || true
    case $said in
      *"firebird.sh: stopped PID "*)
        echo "run.sh: stopped the Firebird server (PID ${said##*stopped PID }) that an earlier run.sh" \
             "left running in $RUN/firebird" ;;
    esac
  fi
  # The server's port is none that the programs listen on.
  SBC_FB_AVOID_PORTS=$(fixed_ports | awk '$1 == "tcp" { print $3 }' | paste -sd' ') \
    uninterrupted "$ROOT/scripts/firebird.sh" start "$RUN/firebird" {LOCK_FD}>&-
  # shellcheck disable=SC1091
  . "$RUN/firebird/env"
fi

# The database controller's configuration: its registrar database lives in
# the private server's data directory (restored there on the first run) and
# it logs in with the private server's credentials. The file holds the
# password: owner-only.
ini_value() {
  local v=${1//\\/\\\\}
  v=${v//\"/\\\"}
  printf '"%s"' "$v"
}
if [ -n "${SBC_FB_DATA:-}" ]; then
  (
    umask 077
    cat >"$RUN/bin/zln-sbc-db.conf" <<EOF
[MAIN]
LogLevel=9
LogAddress=0.0.0.0:0
SBCP1Port=$SBCP1_PORT
SBCP3Port=$SBCP3_PORT
SegmentName=DEFAULT

[DB]
Host=127.0.0.1
File=$(ini_value "$SBC_FB_DATA/registrar.fdb")
Login=$(ini_value "$SBC_FB_USER")
Password=$(ini_value "$SBC_FB_PASSWORD")
Active=true
EOF
  )
  chmod 0600 "$RUN/bin/zln-sbc-db.conf"
fi

# The signalling server's own default level writes no log at all. A first
# run gives it a level at which every registration, call, refusal and
# database event is written to its log file (threshold 7, bit 3: local file);
# an existing file is left as it is.
if [ ! -f "$RUN/bin/zln-sbc-server.conf" ]; then
  cat >"$RUN/bin/zln-sbc-server.conf" <<EOF
[MAIN]
LogLevel=15
LogAddress=0.0.0.0:0

[SBCP1]
Port=$SBCP1_PORT
EOF
fi

# The rows of GET_SIP_TRANSPORTS, one "PROTOCOL IP PORT IS_IP_V6" line each
# ("<null>" for a null, "-" for an empty text); nothing without a database.
# The password reaches isql through a pipe, never a file.
sip_transport_rows() {
  [ -n "${SBC_FB_DATA:-}" ] || return 0
  # The segment is the controller's SegmentName above.
  printf "set list on;\nselect PROTOCOL, IP, PORT, IS_IP_V6 from GET_SIP_TRANSPORTS('DEFAULT');\n" \
    | isql-fb -q -user "$SBC_FB_USER" -fetch_password <(printf '%s' "$SBC_FB_PASSWORD") \
        "127.0.0.1:$SBC_FB_DATA/registrar.fdb" 2>/dev/null \
    | awk '
        function field(name) { return (name in row && row[name] != "") ? row[name] : "-" }
        $1 ~ /^(PROTOCOL|IP|PORT|IS_IP_V6)$/ { row[$1] = $2 }
        $1 == "IS_IP_V6" {
          print field("PROTOCOL"), field("IP"), field("PORT"), field("IS_IP_V6")
          delete row
        }' || true
}

# SIP_ROWS: sip_transport_rows, read as a step of the start (a database
# that does not answer holds the start there, not a stop request).
read_sip_rows() {
  local out
  out=$(mktemp -p "$RUN" sip-transports.XXXXXX)
  run_step -o "$out" sip_transport_rows || true
  SIP_ROWS=$(cat "$out")
  rm -f "$out"
}

# "udp ADDRESS PORT" for each SIP transport the signalling server binds: the
# UDP rows of GET_SIP_TRANSPORTS taken the way it takes them (no address:
# the any-address; no port: 5060); no row at all: 0.0.0.0:5060.
sip_binds() {
  local proto ip port v6 rows=0
  while read -r proto ip port v6; do
    [ -n "$proto" ] || continue
    rows=1
    case "${proto,,}" in udp|-|"<null>") ;; *) continue ;; esac
    case "$ip" in
      "<null>") ip=0.0.0.0 ;;
      -) if [ "$v6" = 1 ]; then ip=::; else ip=0.0.0.0; fi ;;
    esac
    if [[ "$port" =~ ^[0-9]+$ ]]; then port=$((10#$port & 0xFFFF)); else port=0; fi
    [ "$port" != 0 ] || port=5060
    echo "udp $ip $port"
  done <<<"$SIP_ROWS"
  [ "$rows" = 1 ] || echo "udp 0.0.0.0 5060"
}

# "HOST PORT" to reach the signalling server's first SIP transport, an
# any-address reached through loopback.
first_transport() {
  local proto ip port
  read -r proto ip port < <(sip_binds) || true
  case "$ip" in
    0.0.0.0|"") ip=127.0.0.1 ;;
    ::) ip=::1 ;;
  esac
  echo "$ip ${port:-5060}"
}

# Each SIP transport the server will bind, as "PROTO ADDRESS PORT WHAT".
server_ports() {
  sip_binds | sed 's/$/ SIP transport of zln-sbc-server/'
}

# Those, and the demo transport that provisioning writes.
sip_ports() {
  server_ports
  echo "$DEMO_TRANSPORT"
}

# The SIP transports can be known only now, from the database; the private
# Firebird server, started already, is stopped by the EXIT trap. Every port
# is checked again, now waiting for those held only by closed connections.
read_sip_rows
ALL_PORTS=$(fixed_ports; sip_ports)
reserve_ports "$ALL_PORTS"
run_step ports_free "$ALL_PORTS" || exit 1

# "PROTO ADDRESS PORT WHAT" for each port that the program NAME listens on.
program_ports() {
  case $1 in
    zln-sbc-server) server_ports ;;
    *) fixed_ports | { grep " of $1\$" || true; } ;;
  esac
}

# True when PROTO PORT is bound (TCP: listened on) by the process PID.
holds_port() {
  local opts=-Hltnp
  [ "$1" = udp ] && opts=-Huanp
  [[ "$(ss "$opts" "sport = :$2" 2>/dev/null)" == *"pid=$3,"* ]]
}

# Waits up to S seconds until each program started listens on each of its
# ports with its own PID; then says, for each port a program does not hold,
# what holds it instead, and is false.
#   programs_listen S
programs_listen() {
  local end=$((SECONDS + $1)) i pid name proto addr port what missing
  while :; do
    missing=()
    for i in "${!PIDS[@]}"; do
      pid=${PIDS[$i]}
      name=${NAMES[$i]}
      while read -r proto addr port what; do
        [ -n "$proto" ] || continue
        holds_port "$proto" "$port" "$pid" || missing+=("$i $proto $addr $port ${what% of "$name"}")
      done < <(program_ports "$name")
    done
    [ "${#missing[@]}" -gt 0 ] || return 0
    [ "$SECONDS" -lt "$end" ] || break
    sleep 0.1
  done
  local m holder
  for m in "${missing[@]}"; do
    read -r i proto addr port what <<<"$m"
    if ! kill -0 "${PIDS[$i]}" 2>/dev/null; then
      holder="the program has ended"
    elif [ -n "$(ports_taken <<<"$proto $addr $port -")" ]; then
      holder="the port is $(port_holder "$proto" "$port")"
    else
      holder="the port is free now"
    fi
    echo "run.sh: ${NAMES[$i]} (PID ${PIDS[$i]}) does not listen on $proto port $port ($what, $addr:$port):" \
         "$holder (see $RUN/bin/Logs)" >&2
  done
  return 1
}

# Sends OPTIONS to HOST:PORT over UDP until one is answered (exit 0), the
# process SERVER_PID ends (exit 2) or WAIT_S seconds pass (exit 1).
#   wait_for_sip_answer HOST PORT SERVER_PID WAIT_S
wait_for_sip_answer() {
  python3 - "$@" <<'PY'
import os, socket, sys, time, uuid
host, port, server_pid, wait_s = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
v6 = ":" in host
tag = uuid.uuid4().hex
s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.connect((host, port))
except OSError as e:
    print("run.sh: %s" % e, file=sys.stderr)
    sys.exit(1)
local_host, local_port = s.getsockname()[:2]
via = ("[%s]:%d" if v6 else "%s:%d") % (local_host, local_port)
target = ("[%s]:%d" if v6 else "%s:%d") % (host, port)
deadline = time.monotonic() + wait_s
attempt = 0
while time.monotonic() < deadline:
    try:
        os.kill(server_pid, 0)
    except ProcessLookupError:
        sys.exit(2)
    attempt += 1
    call_id = "run-sh-%s-%d" % (tag, attempt)
    request = ("OPTIONS sip:%s SIP/2.0\r\n"
               "Via: SIP/2.0/UDP %s;branch=z9hG4bK%s%d;rport\r\n"
               "Max-Forwards: 70\r\n"
               "From: <sip:run-sh@%s>;tag=%s\r\n"
               "To: <sip:%s>\r\n"
               "Call-ID: %s\r\n"
               "CSeq: 1 OPTIONS\r\n"
               "Content-Length: 0\r\n\r\n") % (target, via, tag[:16], attempt, via, tag[:8], target, call_id)
    answer_by = min(deadline, time.monotonic() + 0.25)
    try:
        s.send(request.encode())
        while True:
            s.settimeout(max(0.01, answer_by - time.monotonic()))
            data = s.recv(65535)
            # Any answer of ours, to this attempt or an earlier one.
            if data.startswith(b"SIP/2.0 ") and ("Call-ID: run-sh-%s-" % tag).encode() in data:
                sys.exit(0)
    except socket.timeout:
        pass
    except OSError:
        # Nothing bound there yet (ICMP port unreachable).
        time.sleep(max(0.0, answer_by - time.monotonic()))
sys.exit(1)
PY
}

SERVER_PID=""
for prog in zln-sbc-db zln-sbc-media zln-sbc-server; do
  bin=$(find "${SBC_BUILD_DIR:-$ROOT/build}/Sbc" -type f -name "$prog" -perm -u+x | head -n1)
  [ -n "$bin" ] || continue
  cp -f "$bin" "$RUN/bin/$prog"
  "$RUN/bin/$prog" --run {LOCK_FD}>&- &
  PIDS+=($!)
  NAMES+=("$prog")
  [ "$prog" != zln-sbc-server ] || SERVER_PID=$!
  sleep 1
  # The demo rows go in once the database controller has created the
  # database, before the signalling server reads its transports.
  if [ "$prog" = zln-sbc-db ] && [ -n "${SBC_FB_DATA:-}" ]; then
    run_step "$ROOT/scripts/provision.sh" "$SBC_FB_DATA/registrar.fdb" \
      || echo "run.sh: demo rows not written" >&2
  fi
done
# Running means the signalling server answers SIP, too: whoever waits for
# the line below can use the system at once.
if [ -n "$SERVER_PID" ]; then
  read_sip_rows
  read -r SIP_HOST SIP_PORT < <(first_transport)
  rc=0
  run_step wait_for_sip_answer "$SIP_HOST" "$SIP_PORT" "$SERVER_PID" 60 || rc=$?
  case $rc in
    0) ;;
    2) echo "run.sh: zln-sbc-server has ended (see $RUN/bin/Logs)" >&2
       exit 1 ;;
    *) echo "run.sh: zln-sbc-server does not answer OPTIONS on udp $SIP_HOST:$SIP_PORT within 60 s" \
            "(see $RUN/bin/Logs)" >&2
       # What it could not take, when that is why.
       run_step programs_listen 0 || true
       exit 1 ;;
  esac
fi
# Running means each program listens where it should, by its own PID: a
# port taken since the check (another process, or the answer above coming
# from one) is named, and the system stopped.
run_step programs_listen 5 || exit 1
echo "system running; press Ctrl-C to stop"

# While the system runs, the first of the programs to end stops the others
# and its Firebird server (the EXIT trap), and run.sh ends with status 1.
# A program that ended already is found by kill -0 and its status taken by
# wait PID; between that check and wait -n only builtins run, so the shell
# still holds, for wait -n, any program that ends meanwhile.
if [ "${#PIDS[@]}" -eq 0 ]; then
  echo "run.sh: no program was started" >&2
  exit 1
fi
ENDED=""
rc=0
for pid in "${PIDS[@]}"; do
  if ! kill -0 "$pid" 2>/dev/null; then
    ENDED=$pid
    wait "$pid" || rc=$?
    break
  fi
done
if [ -z "$ENDED" ]; then
  # A trapped signal (Ctrl-C, SIGTERM, SIGHUP) ends the wait and runs its
  # trap.
  wait -n -p ENDED "${PIDS[@]}" || rc=$?
fi
name=unknown
rest=()
restnames=()
for i in "${!PIDS[@]}"; do
  if [ "${PIDS[$i]}" = "$ENDED" ]; then
    name=${NAMES[$i]}
  else
    rest+=("${PIDS[$i]}")
    restnames+=("${NAMES[$i]}")
  fi
done
# The ended program's PID is not signalled again by the stop.
PIDS=("${rest[@]}")
NAMES=("${restnames[@]}")
if [ "$rc" -gt 128 ]; then
  how="by signal $(kill -l $((rc - 128)) 2>/dev/null || echo $((rc - 128)))"
else
  how="with exit code $rc"
fi
echo "run.sh: $name has ended $how; stopping the system (see $RUN/bin/Logs)" >&2
exit 1
