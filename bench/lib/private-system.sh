# shellcheck shell=bash
# A private system on loopback for the benchmark scripts: a Firebird server of
# its own (scripts/firebird.sh), the database controller and the signalling
# server, run from copies of the programs of a build tree in a run directory.
# Sourced by a script that runs under set -euo pipefail and sets ROOT (the
# source tree), BUILD (the build tree, or empty) and KEEP (1: keep the run
# directory) before it calls these functions.

# Picks build-rel, else build, below the source tree when BUILD is empty.
choose_build() {
  if [ -z "$BUILD" ]; then
    for d in "$ROOT/build-rel" "$ROOT/build"; do [ -d "$d/Sbc" ] && { BUILD=$d; break; }; done
  fi
  [ -n "$BUILD" ] && [ -d "$BUILD/Sbc" ] || { echo "no build tree (use --build)" >&2; exit 2; }
}

# Makes the run directory RUN (prefix $1) and stops all started there on exit:
# the programs in PIDS, last started first, then the Firebird server.
make_run_dir() {
  RUN=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
  mkdir -p "$RUN/bin"
  PIDS=()
  trap stop_system EXIT
  trap 'exit 130' INT TERM
}
stop_pid() { # SIGINT, up to 10 s to end, then SIGKILL
  kill -INT "$1" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
stop_system() {
  for ((i=${#PIDS[@]}-1; i>=0; i--)); do stop_pid "${PIDS[$i]}"; done
  [ -f "$RUN/firebird/server.pid" ] && bash "$ROOT/scripts/firebird.sh" stop "$RUN/firebird" >/dev/null || true
  if [ "$KEEP" = 1 ]; then echo "run directory kept: $RUN"; else rm -rf "$RUN"; fi
}

free_port() { # $1: tcp or udp
  python3 -c "import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1]=='udp' else socket.SOCK_STREAM); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])" "$1"
}
program() { # copies the built program $1 into the run directory
  local bin
  bin=$(find "$BUILD/Sbc" -type f -name "$1" -perm -u+x | head -n1)
  [ -n "$bin" ] || { echo "$1 not built in $BUILD" >&2; exit 2; }
  cp -f "$bin" "$RUN/bin/$1"
}
isql() { # isql-fb on the registrar database with the statements on stdin
  isql-fb -q -bail -user "$SBC_FB_USER" -password "$SBC_FB_PASSWORD" "127.0.0.1:$DB_FILE" "$@"
}

# Starts the Firebird server and the database controller, and waits until the
# controller has made the registrar database. Sets the SBC_FB_* of the
# Firebird server, DB_FILE, SBCP1_PORT, SBCP3_PORT and SIP_PORT (the
# signalling server's, free yet).
start_database() {
  bash "$ROOT/scripts/firebird.sh" start "$RUN/firebird" >/dev/null
  # shellcheck disable=SC1091
  . "$RUN/firebird/env"
  DB_FILE=$SBC_FB_DATA/registrar.fdb
  SBCP1_PORT=$(free_port tcp)
  SBCP3_PORT=$(free_port tcp)
  SIP_PORT=$(free_port udp)
  program zln-sbc-db
  program zln-sbc-server
  (
    umask 077
    cat >"$RUN/bin/zln-sbc-db.conf" <<CONF
[MAIN]
LogLevel=0
LogAddress=0.0.0.0:0
SBCP1Port=$SBCP1_PORT
SBCP3Port=$SBCP3_PORT
SegmentName=DEFAULT

[DB]
Host=127.0.0.1
File=$DB_FILE
Login=$SBC_FB_USER
Password=$SBC_FB_PASSWORD
Active=true
CONF
  )
  "$RUN/bin/zln-sbc-db" --run >"$RUN/zln-sbc-db.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 300); do
    if [ -f "$DB_FILE" ] && echo "select 1 from rdb\$database;" | isql >/dev/null 2>&1; then break; fi
    sleep 0.1
  done
  echo "select 1 from rdb\$database;" | isql >/dev/null || { echo "registrar database not ready" >&2; exit 1; }
}

# The statements for the signalling server's transport and the accounts
# u0001..u$1 with the plain passwords pw0001..; no COMMIT.
account_rows() {
  echo "INSERT INTO TB_SIP_IP_TRANSPORTS (ID, PROTOCOL, IP, PORT, NAME) VALUES (1, 'udp', '127.0.0.1', $SIP_PORT, 'bench');"
  for i in $(seq 1 "$1"); do
    printf "INSERT INTO TB_SIP_ACCOUNTS (ID, ACCOUNTTYPEID, NAME, SECRET, SECRET_MODE, CALLLIMIT) VALUES (%d, 1, 'u%04d', 'pw%04d', 1, 0);\n" $((1000 + i)) "$i" "$i"
  done
}

write_server_conf() { # $1: log level
  cat >"$RUN/bin/zln-sbc-server.conf" <<CONF
[MAIN]
LogLevel=$1
LogAddress=0.0.0.0:0

[SBCP1]
Port=$SBCP1_PORT
CONF
}

# Whether the signalling server answers an OPTIONS on SIP_PORT within 0.25 s.
# (A listing of the host's sockets may miss it while other programs open and
# close thousands of them.)
answers_options() {
  python3 - "$SIP_PORT" <<'PY'
import socket, sys, uuid
port = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.settimeout(0.25)
me = s.getsockname()[1]
tag = uuid.uuid4().hex[:12]
msg = ("OPTIONS sip:127.0.0.1:%d SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK%s\r\n"
       "Max-Forwards: 70\r\nFrom: <sip:probe@127.0.0.1>;tag=%s\r\nTo: <sip:probe@127.0.0.1>\r\n"
       "Call-ID: %s\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n") % (port, me, tag, tag, tag)
s.sendto(msg.encode(), ("127.0.0.1", port))
try:
    sys.exit(0 if s.recv(65535).startswith(b"SIP/2.0 ") else 1)
except OSError:
    sys.exit(1)
PY
}

# Starts the signalling server with its output in $1, put after the command
# $2... if any, and waits until it answers on SIP_PORT. Sets SRV_PID.
start_server_program() {
  local out=$1
  shift
  "$@" "$RUN/bin/zln-sbc-server" --run >"$out" 2>&1 &
  SRV_PID=$!
  PIDS+=("$SRV_PID")
  for _ in $(seq 1 120); do
    if answers_options; then return 0; fi
    kill -0 "$SRV_PID" 2>/dev/null || { cat "$out" >&2; echo "server exited" >&2; exit 1; }
  done
  echo "server does not answer on $SIP_PORT" >&2
  exit 1
}
