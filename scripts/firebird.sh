#!/usr/bin/env bash
# Private Firebird 3 server for the run and test scripts.
#
#   firebird.sh start DIR [PORT]   set up DIR and start a server on 127.0.0.1:PORT
#                                  (a free port is picked when PORT is not given,
#                                  none of SBC_FB_AVOID_PORTS: the TCP ports,
#                                  blank-separated, that the caller's own
#                                  programs will listen on)
#   firebird.sh stop DIR           stop the server started in DIR (by its PID)
#
# Everything the server needs lives below DIR: its configuration root
# (firebird.conf, databases.conf, plugins.conf, firebird.msg), its own security
# database, lock and temporary directories, and a "data" directory for
# database files. The system's own Firebird (configuration, security database,
# port 3050, lock directory) is never used or touched.
#
# The SYSDBA password is taken from SBC_FB_PASSWORD, default "quillmoss" (the
# database controller's default DB/Password). It is never put on a command
# line, and neither the server nor the tools started here inherit it in their
# environment.
#
# After a successful start:
#   DIR/server.pid   PID of the server process (written as soon as it runs;
#                    "stop" stops a server that a start cut short left there)
#   DIR/env          shell-sourcable, mode 0600:
#                    FIREBIRD, FIREBIRD_LOCK, FIREBIRD_TMP (clients that inherit
#                    these reach this server through "127.0.0.1:<file>"),
#                    SBC_FB_DIR, SBC_FB_DATA, SBC_FB_PORT, SBC_FB_USER,
#                    SBC_FB_PASSWORD
#   DIR/server.out   the server's standard output and error
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true

FB_SERVER=${SBC_FB_SERVER_BIN:-/usr/sbin/firebird}
FB_LIBDIR=/usr/lib/x86_64-linux-gnu/firebird/3.0
FB_ETC=/etc/firebird/3.0
SECURITY_SQL=/usr/share/firebird/3.0/security.sql

die() { echo "firebird.sh: $*" >&2; exit 1; }

usage() {
  echo "usage: firebird.sh start DIR [PORT] | stop DIR" >&2
  exit 2
}

# 'text' with every ' written as '\'' (what the env file's readers expect).
shell_quote() {
  local q=\'\\\'\'
  printf "'%s'" "${1//\'/$q}"
}

# Fails unless DIR is written without blanks or quotes (the env file and the
# server's configuration take it as it is).
plain_dir() {
  case "$1" in
    *[[:space:]\'\"]*) die "DIR must not contain blanks or quotes: '$1'" ;;
  esac
}

# DIR as its physical path (no symbolic link on the way): a directory named
# through another path, or through a link taken away since, is the same one.
abs_dir() {
  mkdir -p "$1"
  (cd "$1" && pwd -P)
}

# True when PID is alive and is the server started in DIR (a physical
# path): it runs the Firebird server binary with DIR as its configuration
# root, compared as physical paths too (a server started before the roots
# were written that way may hold a path through a link). A PID that an
# earlier server left in server.pid and another process has taken since
# (after a reboot, the system's own Firebird server) is not ours.
is_our_server() {
  local pid=$1 dir=$2
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  local exe root
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null || true)
  [ "${exe% (deleted)}" = "$(readlink -f "$FB_SERVER")" ] || return 1
  root=$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | sed -n 's/^FIREBIRD=//p' | head -n1) || return 1
  [ -n "$root" ] || return 1
  [ "$root" = "$dir" ] || [ "$(realpath -m -- "$root")" = "$dir" ]
}

free_port() {
  python3 - ${SBC_FB_AVOID_PORTS:-} <<'EOF'
# Below the kernel's ephemeral range (32768-60999 by default), where
# outgoing connections take their ports: one of them could take a port
# picked there before the server binds it. A port the caller's programs
# listen on later is free now, but not this server's to take.
import random, socket, sys
avoid = {int(p) for p in sys.argv[1:] if p.isdigit()}
for attempt in range(200):
    port = random.randrange(20000, 32000)
    if port in avoid:
        continue
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", port))
        print(port)
        break
    except OSError:
        pass
    finally:
        s.close()
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1])
    s.close()
EOF
}

# True when a TCP socket listens on 127.0.0.1:PORT. On a host whose only
# IPv4 address is loopback's (an IPv6-only host or container) the server's
# resolver hands it 127.0.0.1 as the IPv4-mapped IPv6 address and it listens
# on [::ffff:127.0.0.1]:PORT, which IPv4 clients reach all the same.
listening_on() {
  ss -Hltn "sport = :$1" 2>/dev/null \
    | grep -Eq "(^|[[:space:]])(127\.0\.0\.1|\[::ffff:127\.0\.0\.1\]):$1[[:space:]]"
}

find_msg_file() {
  local f
  for f in "$FB_LIBDIR/firebird.msg" /usr/share/firebird/3.0/firebird.msg; do
    [ -f "$f" ] && { echo "$f"; return 0; }
  done
  return 1
}

write_config() {
  local dir=$1 port=$2
  cat >"$dir/firebird.conf" <<EOF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $dir/security3.fdb
UdfAccess = None
# Old record versions are removed by the statement that meets them, within its
# own transaction, instead of by a background thread that writes the same
# pages again: about a third fewer page writes per session procedure call.
GCPolicy = cooperative
EOF
  printf 'security.db = %s/security3.fdb\n{\n\tRemoteAccess = false\n}\n' "$dir" >"$dir/databases.conf"
}

setup_security_db() {
  local dir=$1 password=$2
  rm -f "$dir/security3.fdb"
  echo "create database '$dir/security3.fdb';" | isql-fb -q >"$dir/setup.log" 2>&1 \
    || { cat "$dir/setup.log" >&2; die "cannot create the security database"; }
  isql-fb -q -user SYSDBA -i "$SECURITY_SQL" "$dir/security3.fdb" >>"$dir/setup.log" 2>&1 \
    || { cat "$dir/setup.log" >&2; die "cannot initialise the security database"; }
  # The password goes through stdin, never through the command line.
  local quoted=${password//\'/\'\'}
  printf "create or alter user SYSDBA password '%s';\ncommit;\n" "$quoted" \
    | isql-fb -q -user SYSDBA "$dir/security3.fdb" >>"$dir/setup.log" 2>&1 \
    || { cat "$dir/setup.log" >&2; die "cannot set the SYSDBA password"; }
}

# Starts the server on PORT; prints its PID. Returns 1 when it does not
# listen within 10 s (the process is stopped then). The server is recorded
# in server.pid the moment it runs, so that "stop" finds it whenever this
# script is cut short.
launch() {
  local dir=$1 port=$2
  write_config "$dir" "$port"
  # setsid: the server leaves the caller's process group and terminal;
  # no descriptor of the caller stays open in it.
  setsid "$FB_SERVER" </dev/null >"$dir/server.out" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/server.pid"
  local i
  for i in $(seq 1 500); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || true
      rm -f "$dir/server.pid"
      return 1
    fi
    if listening_on "$port"; then
      echo "$pid"
      return 0
    fi
    sleep 0.02
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$dir/server.pid"
  return 1
}

cmd_start() {
  local dir port_arg=${2:-}
  [ -n "${1:-}" ] || usage
  plain_dir "$1"
  dir=$(abs_dir "$1")
  plain_dir "$dir"
  if [ -f "$dir/server.pid" ] && is_our_server "$(cat "$dir/server.pid")" "$dir"; then
    die "a server already runs in $dir (PID $(cat "$dir/server.pid"))"
  fi
  rm -f "$dir/server.pid" "$dir/env"
  if [ -n "$port_arg" ]; then
    [[ "$port_arg" =~ ^[0-9]+$ ]] && [ "$port_arg" -ge 1 ] && [ "$port_arg" -le 65535 ] \
      || die "bad port '$port_arg'"
  fi
  command -v isql-fb >/dev/null || die "isql-fb not found (package firebird3.0-utils)"
  [ -x "$FB_SERVER" ] || die "$FB_SERVER not found (package firebird3.0-server)"

  local password=${SBC_FB_PASSWORD:-quillmoss}
  # From here on the password lives only in this shell's variable.
  unset SBC_FB_PASSWORD ISC_USER ISC_PASSWORD
  mkdir -p "$dir/lock" "$dir/tmp" "$dir/data"
  chmod 0700 "$dir/lock"
  local msg
  msg=$(find_msg_file) || die "firebird.msg not found"
  cp -f "$msg" "$dir/firebird.msg"
  cp -f "$FB_ETC/plugins.conf" "$dir/plugins.conf"
  [ -f "$FB_ETC/fbintl.conf" ] && cp -f "$FB_ETC/fbintl.conf" "$dir/fbintl.conf"

  export FIREBIRD="$dir" FIREBIRD_LOCK="$dir/lock" FIREBIRD_TMP="$dir/tmp"
  write_config "$dir" 0
  setup_security_db "$dir" "$password"

  local pid="" port attempt
  for attempt in 1 2 3 4 5; do
    port=${port_arg:-$(free_port)}
    if pid=$(launch "$dir" "$port"); then
      break
    fi
    pid=""
    [ -z "$port_arg" ] || break
  done
  if [ -z "$pid" ]; then
    cat "$dir/server.out" >&2 || true
    die "the server did not start (port ${port_arg:-auto})"
  fi

  umask 077
  {
    echo "export FIREBIRD=$(shell_quote "$dir")"
    echo "export FIREBIRD_LOCK=$(shell_quote "$dir/lock")"
    echo "export FIREBIRD_TMP=$(shell_quote "$dir/tmp")"
    echo "export SBC_FB_DIR=$(shell_quote "$dir")"
    echo "export SBC_FB_DATA=$(shell_quote "$dir/data")"
    echo "export SBC_FB_PORT=$(shell_quote "$port")"
    echo "export SBC_FB_USER=$(shell_quote SYSDBA)"
    echo "export SBC_FB_PASSWORD=$(shell_quote "$password")"
  } >"$dir/env"
  echo "firebird.sh: private server PID $pid on 127.0.0.1:$port (root $dir)"
}

cmd_stop() {
  [ -n "${1:-}" ] || usage
  local dir=$1
  [ -f "$dir/server.pid" ] || { echo "firebird.sh: no server in $dir"; return 0; }
  dir=$(cd "$dir" && pwd -P)
  local pid
  pid=$(cat "$dir/server.pid")
  if is_our_server "$pid" "$dir"; then
    kill -TERM "$pid" 2>/dev/null || true
    local i
    for i in $(seq 1 250); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.02
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
      for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
    fi
    echo "firebird.sh: stopped PID $pid"
  else
    echo "firebird.sh: PID $pid in $dir is not running"
  fi
  rm -f "$dir/server.pid"
}

case "${1:-}" in
  start) shift; cmd_start "$@" ;;
  stop)  shift; cmd_stop "$@" ;;
  *) usage ;;
esac
