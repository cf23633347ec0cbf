# shellcheck shell=bash
# Helpers of bench/run: core sets, the measuring tools and their output, statistics. Sourced
# after scripts/lib.sh, never run.

# cpu_list_expand LIST: the CPU numbers of a list such as "0-3,8,10-11", one per line.
cpu_list_expand() {
  local part from to
  local IFS=,
  for part in $1; do
    if [[ $part == *-* ]]; then
      from=${part%-*}
      to=${part#*-}
      seq "$from" "$to"
    elif [[ -n $part ]]; then
      printf '%s\n' "$part"
    fi
  done
}

# cpu_list_join CPU...: the CPUs as a list for taskset -c.
cpu_list_join() {
  local IFS=,
  printf '%s\n' "$*"
}

# allowed_cpus: the CPUs this process may run on, one per line.
allowed_cpus() {
  local list
  list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
  [[ -n $list ]] || list="0-$(($(nproc) - 1))"
  cpu_list_expand "$list"
}

# bench_port: a free TCP port below the kernel's range of ephemeral ports, so that none of the
# many client connections of a load holds it when a server wants to listen on it.
bench_port() {
  local low port tries
  low=$(awk '{ print $1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  ((low > 12000)) || low=60000
  for ((tries = 0; tries < 100; tries++)); do
    port=$((10000 + (RANDOM * 32768 + RANDOM) % (low - 10000)))
    if port_is_free "$port"; then
      printf '%s\n' "$port"
      return 0
    fi
  done
  die "found no free TCP port below $low"
}

# store_statement FILE NAME: the SQL text of the C++ constant NAME in FILE, written as
# `constexpr const char* NAME = "..." "...";`, the adjacent string literals joined.
store_statement() {
  local file=$1 name=$2 sql
  sql=$(awk -v name="$name" '
    !found && $0 ~ "constexpr const char\\* " name " =" { found = 1 }
    found {
      line = $0
      while (match(line, /"([^"\\]|\\.)*"/)) {
        text = text substr(line, RSTART + 1, RLENGTH - 2)
        line = substr(line, RSTART + RLENGTH)
      }
      if ($0 ~ /;[[:space:]]*$/) { print text; exit }
    }' "$file")
  [[ $sql =~ ^(SELECT|INSERT|UPDATE|DELETE)[[:space:]] ]] ||
    die "could not read the statement $name from $file"
  printf '%s\n' "$sql"
}

# to_ms VALUE: a wrk latency ("812.00us", "1.25ms", "1.02s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f\n", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f\n", v }
    else if (v ~ /m$/) { sub(/m$/, "", v); printf "%.3f\n", v * 60000 }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.3f\n", v * 1000 }
    else { print "nan" } }'
}

# wrk_parse FILE: "requests/s p99-ms" of a wrk --latency report; fails when the report shows
# failed requests (non-2xx replies, socket errors other than the closing of the test) or no
# requests at all.
wrk_parse() {
  local file=$1 rps p99 bad
  rps=$(sed -n 's/^Requests\/sec:[[:space:]]*//p' "$file")
  p99=$(awk '$1 == "99%" { print $2 }' "$file")
  bad=$(sed -n 's/^[[:space:]]*Non-2xx or 3xx responses:[[:space:]]*//p' "$file")
  if [[ -z $rps || -z $p99 ]]; then
    log "wrk gave no result:"
    cat "$file" >&2
    return 1
  fi
  if [[ -n $bad && $bad != 0 ]]; then
    log "wrk saw $bad replies that were not 2xx:"
    cat "$file" >&2
    return 1
  fi
  if grep -Eq 'Socket errors:.*(read|write|timeout) [1-9]' "$file"; then
    log "note: wrk reports socket errors: $(grep 'Socket errors' "$file")"
  fi
  printf '%s %s\n' "$rps" "$(to_ms "$p99")"
}

# pgbench_parse FILE: transactions/s of a pgbench report (without the connection time).
pgbench_parse() {
  local file=$1 tps failed
  tps=$(sed -n 's/^tps = \([0-9.]*\) (without initial connection time)$/\1/p' "$file")
  failed=$(sed -n 's/^number of failed transactions: \([0-9]*\).*/\1/p' "$file")
  if [[ -z $tps || (-n $failed && $failed != 0) ]]; then
    log "pgbench gave no clean result:"
    cat "$file" >&2
    return 1
  fi
  printf '%s\n' "$tps"
}

# stats VALUE...: "median min max" of the values.
stats() {
  printf '%s\n' "$@" | sort -g | awk '
    { v[NR] = $1 }
    END {
      if (NR == 0) { print "nan nan nan"; exit }
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      print m, v[1], v[NR]
    }'
}

# ratio A B: A / B with two decimals.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f\n", a / b; else print "nan" }'
}

# at_least A B: whether A >= B (decimal numbers).
at_least() {
  awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'
}

# below A B: whether A < B (decimal numbers).
below() {
  awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'
}

# fmt_rate MEDIAN MIN MAX: "12,345/s (12,001–12,500)".
fmt_rate() {
  awk -v m="$1" -v lo="$2" -v hi="$3" '
    function grouped(x,   s, r) {
      s = sprintf("%.0f", x); r = ""
      while (length(s) > 3) { r = "," substr(s, length(s) - 2) r; s = substr(s, 1, length(s) - 3) }
      return s r
    }
    BEGIN { printf "%s/s (%s–%s)\n", grouped(m), grouped(lo), grouped(hi) }'
}

# fmt_ms MEDIAN MIN MAX: "0.95 ms (0.90–1.02)".
fmt_ms() {
  awk -v m="$1" -v lo="$2" -v hi="$3" 'BEGIN { printf "%.2f ms (%.2f–%.2f)\n", m, lo, hi }'
}

# cpu_ticks PID...: the CPU time (user and system, all threads) the processes have used so far,
# with that of their children that ended and were waited for (PostgreSQL's backends of a
# pgbench run end with it), in clock ticks (getconf CLK_TCK); a process that is gone counts 0.
cpu_ticks() {
  local pid stat total=0 fields
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    # utime, stime, cutime and cstime are the 14th to 17th fields, the 12th to 15th after the
    # command name.
    read -r -a fields <<<"${stat##*) }"
    total=$((total + fields[11] + fields[12] + fields[13] + fields[14]))
  done
  printf '%s\n' "$total"
}

# wrk_requests FILE: the number of requests a wrk report counts.
wrk_requests() {
  awk '$2 == "requests" && $3 == "in" { print $1; exit }' "$1"
}

# per_request AMOUNT REQUESTS [SCALE]: AMOUNT * SCALE / REQUESTS with two decimals.
per_request() {
  awk -v a="$1" -v r="$2" -v s="${3:-1}" 'BEGIN { if (r > 0) printf "%.2f\n", a * s / r; else print "nan" }'
}

# malloc_total FILE: the allocations that bench/malloc_count.c counted so far in FILE.
malloc_total() {
  od -An -t u8 -v "$1" | awk '{ for (i = 1; i <= NF; i++) s += $i } END { printf "%.0f\n", s }'
}

# perf_syscalls FILE: the system calls in a `perf stat -x,` report of raw_syscalls:sys_enter.
perf_syscalls() {
  awk -F, '$3 == "raw_syscalls:sys_enter" && $1 ~ /^[0-9]+$/ { print $1; exit }' "$1"
}

# strace_syscalls FILE: the system calls in the total line of an `strace -c` summary.
strace_syscalls() {
  awk '$NF == "total" { print $4; exit }' "$1"
}

# fmt_num MEDIAN MIN MAX: "7.91 (7.50–8.20)".
fmt_num() {
  awk -v m="$1" -v lo="$2" -v hi="$3" 'BEGIN { printf "%.2f (%.2f–%.2f)\n", m, lo, hi }'
}

# read_waited_ticks: sets waited_ticks to the CPU time (user and system, all threads) of the
# children this shell has waited for so far, in clock ticks: cutime and cstime of
# /proc/BASHPID/stat. It forks nothing, so that it counts no process of its own.
read_waited_ticks() {
  local stat fields
  read -r stat <"/proc/$BASHPID/stat"
  # cutime and cstime are the 16th and 17th fields, the 14th and 15th after the command name.
  read -r -a fields <<<"${stat##*) }"
  # shellcheck disable=SC2034 # read by the caller
  waited_ticks=$((fields[13] + fields[14]))
}

# pgbench_transactions FILE: the transactions a pgbench report counts.
pgbench_transactions() {
  sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' "$1"
}
