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
# shellcheck source=SCRIPTDIR/../lib/private-system.sh
. "$HERE/../lib/private-system.sh"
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
choose_build

make_run_dir first-challenge
start_database
{ account_rows "$ACCOUNTS"; echo "COMMIT;"; } | isql >/dev/null

write_server_conf 0
start_server_program "$RUN/zln-sbc-server.out"
sleep 1
python3 "$HERE/probe.py" "$SIP_PORT" u "$ACCOUNTS" "$SAMPLES"
