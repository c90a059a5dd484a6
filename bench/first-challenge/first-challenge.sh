#!/usr/bin/env bash
# Does the first challenge tell a known account from an unknown one by its
# time? Starts a private Firebird server, the database controller and the
# signalling server on loopback, provisions accounts (plain passwords), and
# sends first REGISTER and INVITE requests (new Call-ID, no credentials),
# known and unknown accounts interleaved; prints the median time to the 401
# of each (probe.py).
#
# Usage: first-challenge.sh [--build DIR] [--samples N] [--accounts N] [--keep]
#   --build DIR    build tree with the programs (default: $SBC_BUILD_DIR,
#                  else build-rel, else build, below the source tree)
#   --samples N    requests of each kind (default 24)
#   --accounts N   known accounts (default 100)
# Build in Release without sanitizers for meaningful figures:
#   cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DSBC_SANITIZE=OFF && cmake --build build-rel
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=${SBC_SOURCE_DIR:-$(cd "$HERE/../.." && pwd)}
BUILD=${SBC_BUILD_DIR:-}
SAMPLES=24
ACCOUNTS=100
KEEP=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --samples) SAMPLES=$2; shift 2 ;;
    --accounts) ACCOUNTS=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    *) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
if [ -z "$BUILD" ]; then
  for d in "$ROOT/build-rel" "$ROOT/build"; do [ -d "$d/Sbc" ] && { BUILD=$d; break; }; done
fi
[ -n "$BUILD" ] && [ -d "$BUILD/Sbc" ] || { echo "no build tree (use --build)" >&2; exit 2; }

RUN=$(mktemp -d "${TMPDIR:-/tmp}/first-challenge-XXXXXX")
mkdir -p "$RUN/bin"
PIDS=()
cleanup() {
  for ((i=${#PIDS[@]}-1; i>=0; i--)); do
    kill -INT "${PIDS[$i]}" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "${PIDS[$i]}" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "${PIDS[$i]}" 2>/dev/null || true
    wait "${PIDS[$i]}" 2>/dev/null || true
  done
  [ -f "$RUN/firebird/server.pid" ] && bash "$ROOT/scripts/firebird.sh" stop "$RUN/firebird" >/dev/null || true
  if [ "$KEEP" = 1 ]; then echo "run directory kept: $RUN"; else rm -rf "$RUN"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { # $1: tcp or udp
  python3 -c "import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1]=='udp' else socket.SOCK_STREAM); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])" "$1"
}
program() {
  local bin
  bin=$(find "$BUILD/Sbc" -type f -name "$1" -perm -u+x | head -n1)
  [ -n "$bin" ] || { echo "$1 not built in $BUILD" >&2; exit 2; }
  cp -f "$bin" "$RUN/bin/$1"
}
isql() { isql-fb -q -bail -user "$SBC_FB_USER" -password "$SBC_FB_PASSWORD" "127.0.0.1:$DB_FILE" "$@"; }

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
  cat >"$RUN/bin/zln-sbc-server.conf" <<CONF
[MAIN]
LogLevel=0
LogAddress=0.0.0.0:0

[SBCP1]
Port=$SBCP1_PORT
CONF
)
"$RUN/bin/zln-sbc-db" --run >"$RUN/zln-sbc-db.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 300); do
  if [ -f "$DB_FILE" ] && echo "select 1 from rdb\$database;" | isql >/dev/null 2>&1; then break; fi
  sleep 0.1
done
echo "select 1 from rdb\$database;" | isql >/dev/null || { echo "registrar database not ready" >&2; exit 1; }
{
  echo "INSERT INTO TB_SIP_IP_TRANSPORTS (ID, PROTOCOL, IP, PORT, NAME) VALUES (1, 'udp', '127.0.0.1', $SIP_PORT, 'bench');"
  for i in $(seq 1 "$ACCOUNTS"); do
    printf "INSERT INTO TB_SIP_ACCOUNTS (ID, ACCOUNTTYPEID, NAME, SECRET, SECRET_MODE, CALLLIMIT) VALUES (%d, 1, 'u%04d', 'pw%04d', 1, 0);\n" $((1000 + i)) "$i" "$i"
  done
  echo "COMMIT;"
} | isql >/dev/null

"$RUN/bin/zln-sbc-server" --run >"$RUN/zln-sbc-server.out" 2>&1 &
SRV_PID=$!
PIDS+=("$SRV_PID")
for _ in $(seq 1 300); do
  if ss -lun | grep -q "127.0.0.1:$SIP_PORT "; then break; fi
  kill -0 "$SRV_PID" 2>/dev/null || { cat "$RUN/zln-sbc-server.out" >&2; echo "server exited" >&2; exit 1; }
  sleep 0.1
done
ss -lun | grep -q "127.0.0.1:$SIP_PORT " || { echo "server does not listen on $SIP_PORT" >&2; exit 1; }
sleep 1
python3 "$HERE/probe.py" "$SIP_PORT" u "$ACCOUNTS" "$SAMPLES"
