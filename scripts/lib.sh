# shellcheck shell=bash
# Shared helpers of the scripts in this folder; sourced, never run.

# runuser and useradd live in the sbin folders, which a root shell's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin

# The PostgreSQL server programs; the server clusters of this project always use these.
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}

log() { printf '%s: %s\n' "${0##*/}" "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

# is_root: whether the script runs with uid 0.
is_root() { [[ $(id -u) -eq 0 ]]; }

# as_pg CMD...: runs CMD as the `postgres` system user when we are root (initdb and pg_ctl
# refuse to run as root), otherwise as the current user.
as_pg() {
  if is_root; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# as_pg_prefix: the command prefix as_pg uses, as words for a generated command line.
as_pg_prefix() {
  if is_root; then
    printf '%s -u postgres -- ' "$(command -v runuser)"
  fi
}

# require_pg_server: fails unless the PostgreSQL server programs are installed; as root it
# also makes sure the `postgres` system user exists.
require_pg_server() {
  local tool
  for tool in initdb pg_ctl postgres psql; do
    [[ -x $PG_BIN/$tool ]] || die "$PG_BIN/$tool not found; run scripts/install-deps"
  done
  if is_root; then
    command -v runuser >/dev/null || die "runuser not found; run scripts/install-deps"
    if ! id -u postgres >/dev/null 2>&1; then
      useradd --system --user-group --home-dir /var/lib/postgresql --no-create-home \
        --shell /usr/sbin/nologin postgres || die "could not create the postgres system user"
    fi
  fi
}

# pg_can_reach DIR: whether the user that runs the server can reach files inside DIR.
pg_can_reach() {
  as_pg test -x "$1" 2>/dev/null
}

# give_to_pg PATH...: hands PATH over to the server's user when we are root.
give_to_pg() {
  if is_root; then
    chown postgres:postgres "$@"
  fi
}

# psql_q CONNINFO ARGS...: psql without ~/.psqlrc, quiet, stopping at the first error.
psql_q() {
  local conninfo=$1
  shift
  "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -d "$conninfo" "$@"
}

# port_is_free PORT: whether nothing listens on PORT of the loopback address.
port_is_free() {
  local port=$1
  if command -v ss >/dev/null; then
    [[ -z $(ss -Hltn "sport = :$port" 2>/dev/null) ]] || return 1
  fi
  # Connecting succeeds only when something listens there.
  ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
}

# free_port: prints a random free TCP port from 20000 up to the kernel's range for the local
# ports of outgoing connections (32768 by default): a free port inside that range may be taken
# by any process's next connect before the server meant for it binds it.
free_port() {
  local port tries low=32768 high
  if read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null && ((low > 21000)); then
    :
  else
    low=60001
  fi
  for ((tries = 0; tries < 100; tries++)); do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % (low - 20000)))
    if port_is_free "$port"; then
      printf '%s\n' "$port"
      return 0
    fi
  done
  die "found no free TCP port in 20000-$((low - 1))"
}

# random_hex BYTES: prints BYTES random bytes from the kernel as lower-case hexadecimal.
random_hex() {
  od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'
}

# pg_write_conf DATADIR PORT [EXTRA...]: writes the settings of a cluster of ours into
# DATADIR/quorvia.conf and includes it from postgresql.conf. The cluster listens on the
# loopback address only and opens no Unix socket: clients connect over TCP, and nothing of
# ours competes with a system cluster for /var/run/postgresql.
pg_write_conf() {
  local datadir=$1 port=$2
  shift 2
  {
    printf '%s\n' "# Written by scripts/lib.sh; rewritten when the cluster is set up."
    printf "listen_addresses = '127.0.0.1'\n"
    printf 'port = %s\n' "$port"
    printf "unix_socket_directories = ''\n"
    local line
    for line in "$@"; do
      printf '%s\n' "$line"
    done
  } >"$datadir/quorvia.conf"
  give_to_pg "$datadir/quorvia.conf"
  if ! grep -q "^include_if_exists = 'quorvia.conf'" "$datadir/postgresql.conf"; then
    printf "\ninclude_if_exists = 'quorvia.conf'\n" >>"$datadir/postgresql.conf"
  fi
}

# pg_conf_port DATADIR: prints the port that DATADIR/quorvia.conf sets.
pg_conf_port() {
  sed -n 's/^port = \([0-9][0-9]*\)$/\1/p' "$1/quorvia.conf" 2>/dev/null
}

# pg_init DATADIR LOGFILE: creates a fresh cluster in DATADIR (which must not exist) whose
# superuser `postgres` is trusted on the loopback address.
pg_init() {
  local datadir=$1 logfile=$2
  mkdir -p "$datadir"
  chmod 0700 "$datadir"
  give_to_pg "$datadir"
  if ! as_pg "$PG_BIN/initdb" -D "$datadir" -U postgres --auth=trust -E UTF8 \
    --locale=C.UTF-8 --no-sync >"$logfile" 2>&1; then
    cat "$logfile" >&2
    die "initdb failed for $datadir"
  fi
}

# pg_start DATADIR LOGFILE: starts the cluster and waits until it accepts connections.
pg_start() {
  local datadir=$1 logfile=$2
  touch "$logfile"
  give_to_pg "$logfile"
  if ! as_pg "$PG_BIN/pg_ctl" -D "$datadir" -l "$logfile" -w -t 60 start >/dev/null 2>&1; then
    log "the PostgreSQL server did not start; its log ($logfile):"
    tail -n 50 "$logfile" >&2
    return 1
  fi
}

# pg_running DATADIR: whether a server runs on DATADIR.
pg_running() {
  [[ -f $1/postmaster.pid ]] && as_pg "$PG_BIN/pg_ctl" -D "$1" status >/dev/null 2>&1
}

# process_alive PID NAME: whether PID is a live (not zombie) process whose command is NAME.
# Checking the name keeps a recycled pid from a stale pid file out of harm's way.
process_alive() {
  local pid=$1 name=$2 stat
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [[ $(cat "/proc/$pid/comm" 2>/dev/null) == "$name" ]] || return 1
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  # The state follows the parenthesised command name; Z is a zombie, X a dead process.
  stat=${stat##*) }
  [[ ${stat:0:1} != [ZX] ]]
}

# pg_stop DATADIR MODE: stops the server of DATADIR if one runs; never fails.
pg_stop() {
  local datadir=$1 mode=$2 pid
  [[ -f $datadir/postmaster.pid ]] || return 0
  pid=$(head -n 1 "$datadir/postmaster.pid" 2>/dev/null || true)
  as_pg "$PG_BIN/pg_ctl" -D "$datadir" -m "$mode" -w -t 30 stop >/dev/null 2>&1 || true
  # A server that ignored the request (or a stale pid file naming a live server) is ended
  # for good, but only if that pid really is a postgres process.
  if process_alive "$pid" postgres; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
}
