#!/usr/bin/env bash
# Control server against nginx and h2o on loopback, side by side and fair:
# every server pinned to the same CPUs with the same worker count, the load
# clients pinned to other CPUs, interleaved rounds, medians. The request is
# the cheapest one that goes the whole way: POST "/control" kind "emit"; the
# peers answer it with the same JSON reply (nginx "return", h2o through a
# small mruby handler).
#
# Loads: HTTP/1.1 (wrk), h2c prior knowledge (h2load) at two stream depths,
# and idle connections (RSS growth per connection at 1k and 10k connections,
# HTTP/1.1 and h2, and the RSS left once they are closed). Prints one table
# with the control server's figures, nginx's, h2o's, the ratios and the goals.
# Never run by CI; it installs its own peers when they are missing.
#
#   bench/control/run.sh [build-dir]     (default: build)
# Environment:
#   ROUNDS (5, at least 3)     interleaved rounds of the loads
#   DURATION (5)               seconds per load run
#   SERVER_CPUS (0-3)          CPUs of every server; nginx and h2o get one worker per CPU
#   CLIENT_CPUS (4-7)          CPUs of wrk, h2load and the idle-connection client
#   WRK_THREADS (4) WRK_CONNS (64)
#   H2_THREADS (4) H2_CONNS (16) H2_STREAMS ("10 100")
#   IDLE_COUNTS ("1000 10000") MEM_ROUNDS (3)
#   BENCH_RAW                  file to write every round's figures to (JSON)
#   NICE                       scheduling priority of servers and clients (e.g. -10 on a busy machine)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
serve=$build/tests/dovrin-control-serve
[ -x "$serve" ] || { echo "missing $serve: build first (cmake --build --preset release)" >&2; exit 1; }

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v h2load >/dev/null || missing+=(nghttp2-client)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
command -v h2o >/dev/null || missing+=(h2o)
command -v taskset >/dev/null || missing+=(util-linux)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}" >&2
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y "${missing[@]}" >&2 || { apt-get update >&2 && apt-get install -y "${missing[@]}" >&2; }
  else
    sudo apt-get install -y "${missing[@]}" >&2
  fi
fi
# Debian starts the packaged services on install where it can; this benchmark
# starts its own instances and needs nothing else.

# Room for 10k connections on each side.
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge 12000 ] || echo "warning: open-file limit $(ulimit -n) is too low for 10k idle connections" >&2

python=$(command -v /usr/bin/python3 || command -v python3)
# bench.py stops every server it started on exit, also on INT and TERM.
exec "$python" -B "$here/bench.py" "$serve"
