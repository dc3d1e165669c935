#!/usr/bin/env bash
# The version check tests' cloud backend: PostgreSQL and a Parse Server on
# 127.0.0.1, on ports picked at start.
#
#   backend.sh start STATE_DIR   installs the npm packages when the lock file
#                                changed, starts both, writes STATE_DIR/backend.env
#                                (http, https, ca, masterKey) once it answers
#   backend.sh stop STATE_DIR    stops both and removes the database
#   backend.sh install STATE_DIR only the npm packages (for a later start
#                                with no network)
#
# Both stop by themselves after $KESTRANE_CLOUD_LIFETIME seconds (default 1800)
# in case nobody runs stop. Works as root (PostgreSQL then runs as postgres)
# and as an ordinary user.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
action=${1:?usage: backend.sh start|stop STATE_DIR}
state=${2:?usage: backend.sh start|stop STATE_DIR}
lifetime=${KESTRANE_CLOUD_LIFETIME:-1800}

as_db_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

stop() {
  [ -d "$state" ] || return 0
  if [ -f "$state/watchdog.pid" ]; then
    local watchdog
    watchdog=$(cat "$state/watchdog.pid")
    [ "$watchdog" = "$$" ] || kill -- "-$watchdog" 2>/dev/null || true
    rm -f "$state/watchdog.pid"
  fi
  if [ -f "$state/server.pid" ]; then
    kill "$(cat "$state/server.pid")" 2>/dev/null || true
    rm -f "$state/server.pid"
  fi
  if [ -f "$state/pgdir" ]; then
    local pg
    pg=$(cat "$state/pgdir")
    if [ -f "$pg/data/postmaster.pid" ]; then
      as_db_owner "$(pg_bin)/pg_ctl" -D "$pg/data" -m immediate -w -t 30 stop </dev/null >/dev/null 2>&1 || true
    fi
    rm -rf "$pg"
    rm -f "$state/pgdir"
  fi
  rm -f "$state/backend.env"
}

pg_bin() {
  local dir
  dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -n "$dir" ] || { echo "backend: no PostgreSQL under /usr/lib/postgresql (run scripts/bootstrap.sh)" >&2; return 1; }
  echo "$dir"
}

install_packages() {
  # One install at a time, and only when the lock file changed since the last.
  exec 9>"$here/.npm-install.lock"
  flock 9
  if ! cmp -s "$here/package-lock.json" "$here/node_modules/.kestrane-installed-lock"; then
    echo "backend: npm ci"
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/package-lock.json" "$here/node_modules/.kestrane-installed-lock"
  fi
  flock -u 9
}

start_database() {
  local bin=$1 port
  pg=$(mktemp -d /tmp/kestrane-cloud-pg.XXXXXX)
  echo "$pg" >"$state/pgdir"
  # initdb refuses root; the data must be reachable by its owner.
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$pg"; fi
  chmod 700 "$pg"
  as_db_owner "$bin/initdb" -D "$pg/data" -A trust -U postgres -E UTF8 --no-sync </dev/null >"$state/initdb.log" 2>&1 ||
    { cat "$state/initdb.log" >&2; return 1; }
  for attempt in 1 2 3; do
    port=$(free_port)
    as_db_owner "$bin/pg_ctl" -D "$pg/data" -l "$pg/postgres.log" -w -t 60 \
      -o "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories=$pg -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
      start </dev/null >/dev/null 2>&1 || true
    # Whichever attempt's server runs says its port itself: a start that
    # pg_ctl called failed may have come up after all, and a later attempt
    # then only finds that one running, on the earlier port.
    if as_db_owner "$bin/pg_ctl" -D "$pg/data" status </dev/null >/dev/null 2>&1; then
      pg_port=$(sed -n 4p "$pg/data/postmaster.pid")
      for _ in $(seq 1 600); do
        "$bin/pg_isready" -q -h 127.0.0.1 -p "$pg_port" -t 1 </dev/null && return 0
        sleep 0.1
      done
      break
    fi
  done
  cat "$pg/postgres.log" >&2 || true
  return 1
}

start() {
  local node_version bin pg pg_port master started
  node_version=$(node -p 'process.versions.node' 2>/dev/null) || { echo "backend: node not found" >&2; exit 1; }
  node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' ||
    { echo "backend: parse-server needs Node.js 20.19 or later, found $node_version" >&2; exit 1; }

  stop
  mkdir -p "$state"
  state=$(cd "$state" && pwd)
  started=$(date +%s)
  install_packages

  bin=$(pg_bin)
  start_database "$bin"
  as_db_owner "$bin/createdb" -h 127.0.0.1 -p "$pg_port" -U postgres kestrane </dev/null

  # A test CA for the https endpoint; the tests trust it through SSL_CERT_FILE.
  local ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$state/server.ext"
  openssl req -x509 -days 2 $ec -keyout "$state/ca.key" -out "$state/ca.pem" -subj "/CN=Kestrane cloud test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req $ec -keyout "$state/server.key" -out "$state/server.csr" -subj /CN=127.0.0.1 2>/dev/null
  openssl x509 -req -days 2 -in "$state/server.csr" -CA "$state/ca.pem" -CAkey "$state/ca.key" -CAcreateserial \
    -extfile "$state/server.ext" -out "$state/server.pem" 2>/dev/null

  master=$(openssl rand -hex 20)
  rm -f "$state/ready"
  mkdir -p "$state/logs"
  # parse-server opens its log files when loaded, in the current directory
  # unless told otherwise.
  cd "$state"
  PARSE_SERVER_LOGS_FOLDER="$state/logs" setsid node "$here/server.js" --database "postgres://postgres@127.0.0.1:$pg_port/kestrane" \
    --cert "$state/server.pem" --key "$state/server.key" --master-key "$master" --logs "$state/logs" \
    --ready "$state/ready" --lifetime "$lifetime" </dev/null >"$state/server.log" 2>&1 &
  echo $! >"$state/server.pid"
  setsid bash "$0" watchdog "$state" </dev/null >/dev/null 2>&1 &
  echo $! >"$state/watchdog.pid"

  for _ in $(seq 1 600); do
    [ -f "$state/ready" ] && break
    kill -0 "$(cat "$state/server.pid")" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -f "$state/ready" ]; then
    echo "backend: Parse Server did not start" >&2
    cat "$state/server.log" >&2
    stop
    exit 1
  fi
  { grep -E '^(http|https)=' "$state/ready"; echo "ca=$state/ca.pem"; echo "masterKey=$master"; } >"$state/backend.env"
  echo "backend: up in $(( $(date +%s) - started )) s"
  cat "$state/backend.env" | grep -v masterKey
}

case "$action" in
  start) start ;;
  stop) stop ;;
  install) install_packages ;;
  watchdog) sleep "$lifetime"; stop ;;
  *) echo "backend: unknown action $action" >&2; exit 2 ;;
esac
