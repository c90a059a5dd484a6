#!/usr/bin/env bash
# Whole-system signalling benchmark: starts a private Firebird server, the
# database controller and the signalling server on loopback, provisions
# accounts, and drives sipp through three scenarios:
#   options   OPTIONS answered 200
#   register  REGISTER with digest authentication (401, REGISTER, 200)
#   invite    INVITE with digest authentication, redirected with 302
# For each scenario it searches the highest call rate that holds for the
# whole hold time with no failed call and no retransmission, and prints for
# that rate the CPU per request of the signalling server (and of its SIP
# thread alone: the main thread, apart from the database client's thread)
# and of the database server, the context switches per request of both
# (every thread, voluntary and not: each wake-up counts), the answered calls
# per second, the stored-procedure calls per second and the server's memory.
#
# Usage: server-flow.sh [options]
#   --build DIR        build tree with the programs (default: $SBC_BUILD_DIR,
#                      else build-rel, else build, below the source tree)
#   --hold S           seconds each rate must hold (default 30)
#   --scenarios LIST   which scenarios, comma-separated (default options,register,invite)
#   --start-rate R     first rate tried (default 200 calls/s)
#   --max-rate R       highest rate tried (default 40000)
#   --rate R           measure R alone, no search (a fresh system per rate, so that
#                      an overloaded rate leaves nothing behind for the next one)
#   --users N          accounts used round robin (default 1000)
#   --expires S        expiry asked for by the registrations (default 60)
#   --soak MIN         afterwards run register and invite together at half their
#                      rates for MIN minutes and print the server's memory (default 0: no)
#   --soak-rates R,I   soak at R REGISTER/s and I INVITE/s instead
#   --options-under R  instead of the search: OPTIONS at 200/s for the hold time
#                      while REGISTER runs at R/s; prints the OPTIONS round trip
#                      (p50, p99, max) and how many got no answer
#   --flood N,R        instead of the search: N REGISTERs at R/s whose challenges
#                      are never answered; prints how many got an answer, the
#                      drops on the server's socket, its CPU, and how long a
#                      registration started 3 s into the flood took
#   --goodput LIST     instead of the search: for each OPTIONS rate of the
#                      comma-separated list, a fresh server flooded for the hold
#                      time by sip-flood (bench/sip-flood: retransmits like a SIP
#                      client); prints the steady goodput (first final answers
#                      per second), the drops on the server's socket and the
#                      server's CPU per answer
#   --timer-f S        sip-flood gives a request up after S seconds (default 8)
#   --overload R       instead of the search: each scenario at R calls/s (the
#                      rate it holds), 1.5 R and 2 R, a fresh server per rate;
#                      prints each rate and its goodput (answered calls per
#                      second) as a share of R
#   --keep             keep the run directory (logs, sipp statistics)
# Environment: SERVER_WRAPPER, a command put before the signalling server
# (e.g. "valgrind --tool=callgrind --instr-atstart=no" to count its
# instructions per request; the rates must then be low); SERVER_MEASURE_START
# and SERVER_MEASURE_STOP, commands run with the server's pid as argument
# right before and right after each measured rate (e.g. "callgrind_control
# -i on" and "callgrind_control -i off" with --instr-atstart=no, so that only
# the measured calls are counted). SIP_FLOOD: the sip-flood program (default:
# the one in the build tree).
# Build in Release without sanitizers for meaningful figures:
#   cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DSBC_SANITIZE=OFF && cmake --build build-rel
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=${SBC_SOURCE_DIR:-$(cd "$HERE/../.." && pwd)}
# shellcheck source=SCRIPTDIR/../lib/private-system.sh
. "$HERE/../lib/private-system.sh"
BUILD=${SBC_BUILD_DIR:-}
HOLD=30
SCENARIOS=options,register,invite
START_RATE=200
MAX_RATE=40000
USERS=1000
EXPIRES=60
SOAK=0
KEEP=0
ONCE=0
SOAK_RATES=
OPTIONS_UNDER=
FLOOD=
GOODPUT=
OVERLOAD=
TIMER_F=8
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --hold) HOLD=$2; shift 2 ;;
    --scenarios) SCENARIOS=$2; shift 2 ;;
    --start-rate) START_RATE=$2; shift 2 ;;
    --max-rate) MAX_RATE=$2; shift 2 ;;
    --rate) START_RATE=$2; MAX_RATE=$2; ONCE=1; shift 2 ;;
    --users) USERS=$2; shift 2 ;;
    --expires) EXPIRES=$2; shift 2 ;;
    --soak) SOAK=$2; shift 2 ;;
    --soak-rates) SOAK_RATES=$2; shift 2 ;;
    --options-under) OPTIONS_UNDER=$2; shift 2 ;;
    --flood) FLOOD=$2; shift 2 ;;
    --goodput) GOODPUT=$2; shift 2 ;;
    --overload) OVERLOAD=$2; shift 2 ;;
    --timer-f) TIMER_F=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    *) sed -n '2,58p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
choose_build
if [ -n "$GOODPUT" ]; then
  SIP_FLOOD=${SIP_FLOOD:-$(find "$BUILD/bench" -type f -name sip-flood -perm -u+x 2>/dev/null | head -n1)}
  [ -n "$SIP_FLOOD" ] && [ -x "$SIP_FLOOD" ] || { echo "sip-flood not built (set SIP_FLOOD)" >&2; exit 2; }
else
  command -v sipp >/dev/null || { echo "sipp not found (package sip-tester)" >&2; exit 2; }
fi

make_run_dir server-flow
SIPP_PID=""
cleanup() {
  [ -n "$SIPP_PID" ] && kill -KILL "$SIPP_PID" 2>/dev/null || true
  stop_system
}
trap cleanup EXIT

cpu_us() { # utime+stime of a process (or with $2, of its thread $2) in microseconds
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) * 1000000 / hz }' \
    "/proc/$1${2:+/task/$2}/stat"
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
ctx_switches() { # voluntary + involuntary context switches of every thread of a process
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}
# --- the database ---------------------------------------------------------
start_database

# One transport (the signalling server's socket), the callers u0001.. with
# plain passwords, and the callee of the INVITE scenario.
{
  account_rows "$USERS"
  echo "INSERT INTO TB_SIP_ACCOUNTS (ID, ACCOUNTTYPEID, NAME, SECRET, SECRET_MODE, CALLLIMIT) VALUES (999, 1, 'callee', 'calleepw', 1, 0);"
  echo "COMMIT;"
} | isql >/dev/null
{
  echo "SEQUENTIAL"
  # The credentials go in as a whole keyword: sipp does not expand fields
  # inside [authentication ...].
  for i in $(seq 1 "$USERS"); do
    printf "u%04d;[authentication username=u%04d password=pw%04d];callee;%d\n" "$i" "$i" "$i" "$EXPIRES"
  done
} >"$RUN/users.csv"

# --- the signalling server --------------------------------------------------
SRV_PID=""
start_server() { # $1: log level
  write_server_conf "$1"
  # shellcheck disable=SC2086
  start_server_program "$RUN/zln-sbc-server-$1.out" ${SERVER_WRAPPER:-}
  # The server ended every session at its start: the callee registers now
  # (an authorised registration on a port where nothing answers).
  echo "INSERT INTO TB_ACTIVE_SESSIONS (ID, IS_INCOMING, CID, SES_TYPE, SES_ACC_ID, TR_ID, ASTATUS, FSTATUS, OWNER_USER, FROM_HOST, FROM_PORT, EXPIRE, CREATE_TIME, UPDATE_TIME) VALUES (GEN_ID(ACTIVE_SESSION_GEN, 1), 1, 'callee-reg', 3, 999, 1, 2, 2, 'callee', '127.0.0.1', 9, 86400, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP); COMMIT;" | isql >/dev/null
}
stop_server() { stop_pid "$SRV_PID"; }

scenario_file() {
  case "$1" in
    options) echo "$HERE/options.xml" ;;
    register) echo "$HERE/register.xml" ;;
    invite) echo "$HERE/invite302.xml" ;;
    flood) echo "$HERE/register_flood.xml" ;;
    *) echo "unknown scenario $1" >&2; exit 2 ;;
  esac
}

# Runs sipp: $1 scenario, $2 rate, $3 calls, $4 tag. Prints
# "successful failed retransmissions elapsed_s".
run_sipp() {
  local scn=$1 rate=$2 calls=$3 tag=$4 port stat
  port=$(free_port udp)
  stat="$RUN/$tag.csv"
  rm -f "$stat"
  sipp "127.0.0.1:$SIP_PORT" -sf "$(scenario_file "$scn")" -inf "$RUN/users.csv" \
    -i 127.0.0.1 -p "$port" -r "$rate" -rp 1000 -m "$calls" -l $((rate * 10 + 100)) \
    -buff_size 4194304 -recv_timeout 10000 -timeout $((calls / rate + 60))s -timeout_error \
    -trace_stat -stf "$stat" -fd 1 -nostdin ${SIPP_EXTRA:-} >"$RUN/$tag.sipp.out" 2>&1 &
  SIPP_PID=$!
  wait "$SIPP_PID" || true
  SIPP_PID=""
  awk -F';' 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
             { last = $0 }
             END { n = split(last, f, ";");
                   e = f[col["ElapsedTime(C)"]]; split(e, hms, ":");
                   printf "%d %d %d %.1f\n", f[col["SuccessfulCall(C)"]], f[col["FailedCall(C)"]],
                          f[col["Retransmissions(C)"]], hms[1] * 3600 + hms[2] * 60 + hms[3] }' "$stat"
}

# Procedure calls per request of each scenario, counted once at log level 3
# written to the log file too (8 + 3; the lines also reach standard error):
# the "Call DB" lines of the engine.
declare -A CALLS_PER_REQ
calibrate() {
  start_server 11
  local scn n=200 before after res
  for scn in ${SCENARIOS//,/ }; do
    before=$(grep -c "Call DB:" "$RUN/zln-sbc-server-11.out" || true)
    res=$(run_sipp "$scn" 50 "$n" "calibrate-$scn")
    sleep 1
    after=$(grep -c "Call DB:" "$RUN/zln-sbc-server-11.out" || true)
    set -- $res
    if [ "$1" -gt 0 ]; then
      CALLS_PER_REQ[$scn]=$(awk -v a="$after" -v b="$before" -v n="$1" 'BEGIN { printf "%.2f", (a - b) / n }')
    else
      CALLS_PER_REQ[$scn]=0
      echo "calibration of $scn: no successful call ($res); see $RUN/calibrate-$scn.sipp.out" >&2
    fi
  done
  stop_server
}

declare -A BEST
measure() { # $1 scenario, $2 rate: one hold at that rate; sets OK and FIG
  local scn=$1 rate=$2 calls s0 f0 r0 s1 f1 m0 m1 res
  calls=$((rate * HOLD))
  [ -n "${SERVER_MEASURE_START:-}" ] && ${SERVER_MEASURE_START} "$SRV_PID" >/dev/null
  s0=$(cpu_us "$SRV_PID"); f0=$(cpu_us "$(cat "$RUN/firebird/server.pid")"); r0=$(rss_kb "$SRV_PID")
  m0=$(cpu_us "$SRV_PID" "$SRV_PID")
  c0=$(ctx_switches "$SRV_PID"); g0=$(ctx_switches "$(cat "$RUN/firebird/server.pid")")
  res=$(run_sipp "$scn" "$rate" "$calls" "$scn-$rate")
  s1=$(cpu_us "$SRV_PID"); f1=$(cpu_us "$(cat "$RUN/firebird/server.pid")")
  m1=$(cpu_us "$SRV_PID" "$SRV_PID")
  c1=$(ctx_switches "$SRV_PID"); g1=$(ctx_switches "$(cat "$RUN/firebird/server.pid")")
  [ -n "${SERVER_MEASURE_STOP:-}" ] && ${SERVER_MEASURE_STOP} "$SRV_PID" >/dev/null
  set -- $res
  OK=0
  if [ "$1" -eq "$calls" ] && [ "$2" -eq 0 ] && [ "$3" -eq 0 ] \
     && awk -v e="$4" -v h="$HOLD" 'BEGIN { exit !(e <= h * 1.1 + 2) }'; then OK=1; fi
  FIG=$(awk -v scn="$scn" -v rate="$rate" -v ok="$1" -v fail="$2" -v retr="$3" -v el="$4" \
            -v s="$((s1 - s0))" -v m="$((m1 - m0))" -v f="$((f1 - f0))" -v r0="$r0" -v r1="$(rss_kb "$SRV_PID")" \
            -v cpr="${CALLS_PER_REQ[$scn]:-0}" -v cs="$((c1 - c0))" -v gs="$((g1 - g0))" \
            'BEGIN { n = ok > 0 ? ok : 1;
                     printf "%-8s %6d/s: %7d ok %5d failed %5d retrans in %5.1fs (%6.0f ok/s) | server %6.1f us/req (SIP thread %6.1f), database %7.1f us/req | context switches/req server %.1f, database %.1f | %7.0f proc calls/s | RSS %d -> %d kB",
                            scn, rate, ok, fail, retr, el, ok / (el > 0 ? el : 1), s / n, m / n, f / n,
                            cs / n, gs / n, cpr * ok / (el > 0 ? el : 1), r0, r1 }')
  echo "  $FIG $([ "$OK" = 1 ] && echo held || echo FAILED)"
  GOOD=$(awk -v ok="$1" -v el="$4" 'BEGIN { printf "%.0f", ok / (el > 0 ? el : 1) }')
}

overload() { # $1: the held rate
  local held=$1 scn mult rate
  echo "overload: each scenario at ${held}/s, 1.5x and 2x for ${HOLD}s, a fresh server per rate:"
  for scn in ${SCENARIOS//,/ }; do
    for mult in 1 1.5 2; do
      rate=$(awk -v r="$held" -v m="$mult" 'BEGIN { printf "%d", r * m }')
      start_server 0
      measure "$scn" "$rate"
      stop_server
      awk -v scn="$scn" -v m="$mult" -v g="$GOOD" -v h="$held" \
          'BEGIN { printf "  %s at %sx: goodput %d/s = %.2f of %d/s\n", scn, m, g, g / h, h }'
      sleep 2
    done
  done
}

search() { # $1 scenario
  local scn=$1 lo=0 hi=0 rate=$START_RATE i
  for i in $(seq 1 12); do
    measure "$scn" "$rate"
    if [ "$ONCE" = 1 ]; then
      [ "$OK" = 1 ] && { lo=$rate; BEST[$scn]=$FIG; }
      break
    fi
    if [ "$OK" = 1 ]; then
      lo=$rate; BEST[$scn]=$FIG
      if [ "$hi" = 0 ]; then rate=$((rate * 2)); [ "$rate" -gt "$MAX_RATE" ] && rate=$MAX_RATE
      else rate=$(((lo + hi) / 2)); fi
      [ "$lo" -ge "$MAX_RATE" ] && break
    else
      hi=$rate; rate=$(((lo + hi) / 2))
      [ "$rate" -lt 10 ] && break
    fi
    # Within 5 % (or 10 calls/s) of the limit: done.
    if [ "$hi" != 0 ] && [ $((hi - lo)) -le $(( lo / 20 > 10 ? lo / 20 : 10 )) ]; then break; fi
    sleep 2 # let the server settle (registrations expire, queues drain)
  done
  LIMIT[$scn]=$lo
}

# Drops counted on the server's SIP socket (ss -m: "d" of skmem).
socket_drops() {
  ss -uanm "sport = :$SIP_PORT" 2>/dev/null | grep -o 'd[0-9]*)' | tr -dc '0-9\n' | head -n1
}

options_under() { # $1: REGISTER rate
  local rate=$1 orate=200 port res
  echo "OPTIONS at ${orate}/s for ${HOLD}s while REGISTER runs at ${rate}/s:"
  ( run_sipp register "$rate" $((rate * (HOLD + 2))) under-register >"$RUN/under-register.res" ) &
  local reg=$!
  sleep 1
  port=$(free_port udp)
  ( cd "$RUN" && sipp "127.0.0.1:$SIP_PORT" -sf "$HERE/options.xml" -i 127.0.0.1 -p "$port" \
      -r "$orate" -m $((orate * HOLD)) -l 2000 -recv_timeout 5000 -timeout $((HOLD + 60))s \
      -trace_rtt -rtt_freq 1 -trace_stat -stf "$RUN/under-options.csv" -fd 1 -nostdin \
      >"$RUN/under-options.sipp.out" 2>&1 ) || true
  wait "$reg" || true
  res=$(awk -F';' 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next } { last = $0 }
                   END { n = split(last, f, ";"); printf "%d ok %d failed", f[col["SuccessfulCall(C)"]],
                         f[col["FailedCall(C)"]] }' "$RUN/under-options.csv")
  # One line per answered OPTIONS: date;response time in ms;rtd number.
  cat "$RUN"/options_*_rtt.csv 2>/dev/null | awk -F';' '$2 ~ /^[0-9.]+$/ { print $2 }' | sort -g >"$RUN/rtt.sorted"
  awk -v res="$res" '{ v[NR] = $1 } END {
         if (NR == 0) { print "  no round trip recorded (" res ")"; exit }
         p50 = v[int(NR * 0.50) > 0 ? int(NR * 0.50) : 1]; p99 = v[int(NR * 0.99) > 0 ? int(NR * 0.99) : 1];
         printf "  OPTIONS %s | round trip p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", res, p50, p99, v[NR] }' \
      "$RUN/rtt.sorted"
  echo "  REGISTER (ok failed retrans seconds): $(cat "$RUN/under-register.res")"
}

flood() { # $1: N,R
  local n=${1%,*} rate=${1#*,} d0 d1 s0 s1 t0 t1 t2 legit
  echo "flood: $n REGISTERs at ${rate}/s, challenges not answered:"
  d0=$(socket_drops); s0=$(cpu_us "$SRV_PID"); t0=$(date +%s.%N)
  ( SIPP_EXTRA="-nr" run_sipp flood "$rate" "$n" flood >"$RUN/flood.res" ) &
  local fl=$!
  sleep 3
  t1=$(date +%s.%N)
  legit=$(run_sipp register 1 1 flood-legit)
  t2=$(date +%s.%N)
  wait "$fl" || true
  s1=$(cpu_us "$SRV_PID"); d1=$(socket_drops)
  set -- $(cat "$RUN/flood.res")
  awk -v ok="$1" -v fail="$2" -v el="$4" -v n="$n" -v d="$(( ${d1:-0} - ${d0:-0} ))" -v s="$((s1 - s0))" \
      -v lt="$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')" -v legit="$legit" 'BEGIN {
        printf "  answered %d of %d (%d without answer) in %.1fs | drops on the server socket %d | server CPU %.0f %% of a core\n",
               ok, n, fail, el, d, s / 10000 / (el > 0 ? el : 1);
        split(legit, l, " ");
        printf "  registration 3 s into the flood: %s in %.2f s\n", (l[1] == 1 ? "succeeded" : "FAILED"), lt }'
}

goodput() { # $1: comma-separated OPTIONS rates
  local rate s0 s1 d0 d1 out
  echo "goodput: OPTIONS flood for ${HOLD}s per rate (timer F ${TIMER_F}s), a fresh server per rate:"
  for rate in ${1//,/ }; do
    start_server 0
    [ -n "${SERVER_MEASURE_START:-}" ] && ${SERVER_MEASURE_START} "$SRV_PID" >/dev/null
    d0=$(socket_drops); s0=$(cpu_us "$SRV_PID")
    "$SIP_FLOOD" --port "$SIP_PORT" --rate "$rate" --seconds "$HOLD" --timer-f "$TIMER_F" \
      >"$RUN/goodput-$rate.out" 2>&1 || true
    s1=$(cpu_us "$SRV_PID"); d1=$(socket_drops)
    [ -n "${SERVER_MEASURE_STOP:-}" ] && ${SERVER_MEASURE_STOP} "$SRV_PID" >/dev/null
    out=$(grep '^offered' "$RUN/goodput-$rate.out" || echo "offered $rate/s: sip-flood failed")
    awk -v o="$out" -v d="$(( ${d1:-0} - ${d0:-0} ))" -v s="$((s1 - s0))" 'BEGIN {
          n = 0; if (match(o, /answered [0-9]+/)) n = substr(o, RSTART + 9, RLENGTH - 9) + 0;
          printf "  %s | socket drops %d | server CPU %.1f us per answer\n", o, d, s / (n > 0 ? n : 1) }'
    stop_server
    sleep 1
  done
}

echo "server-flow: hold ${HOLD}s, scenarios $SCENARIOS, $USERS accounts, run directory $RUN"
if [ -n "$GOODPUT" ]; then
  goodput "$GOODPUT"
  exit 0
fi
if [ -n "$OPTIONS_UNDER$FLOOD" ]; then
  start_server 0
  [ -n "$OPTIONS_UNDER" ] && options_under "$OPTIONS_UNDER"
  [ -n "$FLOOD" ] && flood "$FLOOD"
  exit 0
fi
calibrate
for scn in ${SCENARIOS//,/ }; do
  echo "procedure calls per $scn request: ${CALLS_PER_REQ[$scn]}"
done
if [ -n "$OVERLOAD" ]; then
  overload "$OVERLOAD"
  exit 0
fi
start_server 0
declare -A LIMIT
for scn in ${SCENARIOS//,/ }; do
  echo "searching $scn:"
  search "$scn"
done
echo
echo "highest rate held for ${HOLD}s with no failed call and no retransmission:"
for scn in ${SCENARIOS//,/ }; do
  echo "  ${BEST[$scn]:-$scn: none held}"
done

if [ "$SOAK" != 0 ]; then
  echo
  rr=$(( ${LIMIT[register]:-0} / 2 )); ir=$(( ${LIMIT[invite]:-0} / 2 ))
  if [ -n "$SOAK_RATES" ]; then rr=${SOAK_RATES%,*}; ir=${SOAK_RATES#*,}; fi
  echo "soak: register at $rr/s and invite at $ir/s together for $SOAK min (RSS of the server every 30 s)"
  [ "$rr" -ge 1 ] && [ "$ir" -ge 1 ] || { echo "  no rates to soak at"; exit 0; }
  secs=$((SOAK * 60))
  ( run_sipp register "$rr" $((rr * secs)) soak-register >"$RUN/soak-register.res" ) &
  SOAK1=$!
  ( run_sipp invite "$ir" $((ir * secs)) soak-invite >"$RUN/soak-invite.res" ) &
  SOAK2=$!
  for t in $(seq 0 30 "$secs"); do
    echo "  t=${t}s RSS $(rss_kb "$SRV_PID") kB"
    sleep 30
  done
  wait "$SOAK1" "$SOAK2" || true
  echo "  register: $(cat "$RUN/soak-register.res") (ok failed retrans seconds)"
  echo "  invite:   $(cat "$RUN/soak-invite.res")"
fi
