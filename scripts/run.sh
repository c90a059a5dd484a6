#!/usr/bin/env bash
# Sets up a fresh machine and runs the whole system in the foreground:
# installs the Debian packages, builds, starts a private Firebird server and
# the three programs in application mode under run/, and stops everything on
# Ctrl-C or SIGTERM.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
bash "$ROOT/scripts/install-deps.sh"
bash "$ROOT/scripts/build.sh"
RUN=${SBC_RUN_DIR:-$ROOT/run}
mkdir -p "$RUN/bin"

PIDS=()
CLEANED=0
cleanup() {
  [ "$CLEANED" = 0 ] || return 0
  CLEANED=1
  for ((i=${#PIDS[@]}-1; i>=0; i--)); do
    kill -INT "${PIDS[$i]}" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "${PIDS[$i]}" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "${PIDS[$i]}" 2>/dev/null || true
  done
  if [ -x "$ROOT/scripts/firebird.sh" ] && [ -f "$RUN/firebird/server.pid" ]; then
    "$ROOT/scripts/firebird.sh" stop "$RUN/firebird" || true
  fi
}
# Ctrl-C (SIGINT) or SIGTERM stops everything. A copy started in the
# background without job control ignores SIGINT from its start (a shell cannot
# trap a signal ignored on entry): stop that one with SIGTERM.
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

if [ -x "$ROOT/scripts/firebird.sh" ]; then
  "$ROOT/scripts/firebird.sh" start "$RUN/firebird"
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

for prog in zln-sbc-db zln-sbc-media zln-sbc-server; do
  bin=$(find "${SBC_BUILD_DIR:-$ROOT/build}/Sbc" -type f -name "$prog" -perm -u+x | head -n1)
  [ -n "$bin" ] || continue
  cp -f "$bin" "$RUN/bin/$prog"
  "$RUN/bin/$prog" --run &
  PIDS+=($!)
  sleep 1
  # The demo rows go in once the database controller has created the
  # database, before the signalling server reads its transports.
  if [ "$prog" = zln-sbc-db ] && [ -n "${SBC_FB_DATA:-}" ]; then
    "$ROOT/scripts/provision.sh" "$SBC_FB_DATA/registrar.fdb" || echo "run.sh: demo rows not written" >&2
  fi
done
echo "system running; press Ctrl-C to stop"
wait
