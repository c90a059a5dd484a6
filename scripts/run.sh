#!/usr/bin/env bash
# Sets up a fresh machine and runs the whole system in the foreground:
# installs the Debian packages, builds, starts a private Firebird server and
# the three programs in application mode under run/, and stops everything on
# Ctrl-C or SIGTERM, or when one of the programs ends.
#
# One run.sh at a time per run directory.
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
bash "$ROOT/scripts/build.sh" {LOCK_FD}>&-
mkdir -p "$RUN/bin"

PIDS=()
NAMES=()
PROBE_PID=""
CLEANED=0
cleanup() {
  [ "$CLEANED" = 0 ] || return 0
  CLEANED=1
  [ -z "$PROBE_PID" ] || kill -TERM "$PROBE_PID" 2>/dev/null || true
  for ((i=${#PIDS[@]}-1; i>=0; i--)); do
    kill -INT "${PIDS[$i]}" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "${PIDS[$i]}" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "${PIDS[$i]}" 2>/dev/null || true
  done
  if [ -x "$ROOT/scripts/firebird.sh" ] && [ -f "$RUN/firebird/server.pid" ]; then
    "$ROOT/scripts/firebird.sh" stop "$RUN/firebird" {LOCK_FD}>&- || true
  fi
}
# Ctrl-C (SIGINT) or SIGTERM stops everything. A copy started in the
# background without job control ignores SIGINT from its start (a shell cannot
# trap a signal ignored on entry): stop that one with SIGTERM.
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

if [ -x "$ROOT/scripts/firebird.sh" ]; then
  # A server whose run.sh did not finish its stop (the lock is ours now, so
  # no run.sh uses it) is stopped first.
  if [ -f "$RUN/firebird/server.pid" ]; then
    said=$("$ROOT/scripts/firebird.sh" stop "$RUN/firebird" {LOCK_FD}>&-) || true
    case $said in
      *"firebird.sh: stopped PID "*)
        echo "run.sh: stopped the Firebird server (PID ${said##*stopped PID }) that an earlier run.sh" \
             "left running in $RUN/firebird" ;;
    esac
  fi
  "$ROOT/scripts/firebird.sh" start "$RUN/firebird" {LOCK_FD}>&-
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
SBCP1Port=23232
SBCP3Port=23231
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
Port=23232
EOF
fi

# "HOST PORT" to reach the signalling server's first SIP transport: the
# first row of GET_SIP_TRANSPORTS taken the way the server binds it (no
# address: the any-address; no port: 5060; no row: 0.0.0.0:5060), an
# any-address reached through loopback.
first_transport() {
  local ip="" port="" v6="" rows="" pw
  if [ -n "${SBC_FB_DATA:-}" ]; then
    pw=$(mktemp)
    chmod 600 "$pw"
    printf '%s' "$SBC_FB_PASSWORD" >"$pw"
    # The segment is the controller's SegmentName above.
    rows=$(printf "set list on;\nselect first 1 IP, PORT, IS_IP_V6 from GET_SIP_TRANSPORTS('DEFAULT');\n" \
      | isql-fb -q -user "$SBC_FB_USER" -fetch_password "$pw" "127.0.0.1:$SBC_FB_DATA/registrar.fdb" \
          2>/dev/null {LOCK_FD}>&-) \
      || rows=""
    rm -f "$pw"
  fi
  ip=0.0.0.0
  if grep -q '^IP ' <<<"$rows"; then
    ip=$(awk '$1 == "IP" { print $2 }' <<<"$rows")
    port=$(awk '$1 == "PORT" { print $2 }' <<<"$rows")
    v6=$(awk '$1 == "IS_IP_V6" { print $2 }' <<<"$rows")
    if [ "$ip" = "<null>" ]; then
      ip=0.0.0.0
    elif [ -z "$ip" ]; then
      if [ "$v6" = 1 ]; then ip=::; else ip=0.0.0.0; fi
    fi
  fi
  [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -gt 0 ] && [ "$port" -le 65535 ] || port=5060
  case "$ip" in
    0.0.0.0) ip=127.0.0.1 ;;
    ::) ip=::1 ;;
  esac
  echo "$ip $port"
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
    "$ROOT/scripts/provision.sh" "$SBC_FB_DATA/registrar.fdb" {LOCK_FD}>&- \
      || echo "run.sh: demo rows not written" >&2
  fi
done
# Running means the signalling server answers SIP: whoever waits for the
# line below can use the system at once.
if [ -n "$SERVER_PID" ]; then
  read -r SIP_HOST SIP_PORT < <(first_transport)
  # In the background: a signal to this shell is handled at once, not
  # after the wait.
  wait_for_sip_answer "$SIP_HOST" "$SIP_PORT" "$SERVER_PID" 60 {LOCK_FD}>&- &
  PROBE_PID=$!
  rc=0
  wait "$PROBE_PID" || rc=$?
  PROBE_PID=""
  case $rc in
    0) ;;
    2) echo "run.sh: zln-sbc-server has ended (see $RUN/bin/Logs)" >&2
       exit 1 ;;
    *) echo "run.sh: zln-sbc-server does not answer OPTIONS on udp $SIP_HOST:$SIP_PORT within 60 s" \
            "(see $RUN/bin/Logs)" >&2
       exit 1 ;;
  esac
fi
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
  # A trapped signal (Ctrl-C, SIGTERM) ends the wait and runs its trap.
  wait -n -p ENDED "${PIDS[@]}" || rc=$?
fi
name=unknown
rest=()
for i in "${!PIDS[@]}"; do
  if [ "${PIDS[$i]}" = "$ENDED" ]; then
    name=${NAMES[$i]}
  else
    rest+=("${PIDS[$i]}")
  fi
done
# The ended program's PID is not signalled again by the stop.
PIDS=("${rest[@]}")
if [ "$rc" -gt 128 ]; then
  how="by signal $(kill -l $((rc - 128)) 2>/dev/null || echo $((rc - 128)))"
else
  how="with exit code $rc"
fi
echo "run.sh: $name has ended $how; stopping the system (see $RUN/bin/Logs)" >&2
exit 1
