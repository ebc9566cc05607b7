#!/usr/bin/env bash
# Control server throughput and tail latency against nginx on loopback.
# POST "/control" kind "emit" over HTTP/1.1 (wrk) and HTTP/2 prior knowledge
# (h2load), each run side by side with nginx answering a fixed small JSON to
# the same POST (the floor). Prints figures and ratios; no pass/fail.
#
#   bench/control/run.sh [build-dir]     (default: build)
# Environment: DURATION (wrk seconds, 5), CONNS (32), THREADS (2),
#              H2_REQUESTS (200000), H2_STREAMS (10)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
serve=$build/tests/dovrin-control-serve
[ -x "$serve" ] || { echo "missing $serve: build first (cmake --build --preset release)" >&2; exit 1; }
for tool in wrk h2load nginx; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

duration=${DURATION:-5}
conns=${CONNS:-32}
threads=${THREADS:-2}
h2_requests=${H2_REQUESTS:-200000}
h2_streams=${H2_STREAMS:-10}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {  # a loopback port where nothing answers
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# --- the control server, as the program runs it ----------------------------
mkdir -p "$work/home"
HOME=$work/home "$serve" >/dev/null 2>"$work/serve.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/home/.dovrin/runtime/pontal-app.token" ] && break; sleep 0.05; done
port=$(cat "$work/home/.dovrin/runtime/pontal-app.port")
token=$(cat "$work/home/.dovrin/runtime/pontal-app.token")
body="{\"token\":\"$token\",\"kind\":\"emit\",\"target\":\"bench\",\"args\":{\"n\":1}}"
printf '%s' "$body" > "$work/body.json"
reply=$(curl -s -H 'Content-Type: application/json' --data-binary @"$work/body.json" "http://127.0.0.1:$port/control")
[ "$reply" = '{"ok":true}' ] || { echo "control server did not answer: $reply" >&2; exit 1; }

# --- nginx: the same POST answered with a fixed JSON -----------------------
ng1=$(free_port); ng2=$(free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx; uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$ng1;
    listen 127.0.0.1:$ng2 http2;
    location = /control { default_type application/json; return 200 '{"ok":true}'; }
  }
}
CONF
"$nginx_bin" -c "$work/nginx.conf" -p "$work/nginx" 2>"$work/nginx.err"
for _ in $(seq 100); do [ -s "$work/nginx.pid" ] && break; sleep 0.05; done

# --- HTTP/1.1 with wrk ------------------------------------------------------
cat > "$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '$body'
LUA
wrk_run() {  # url -> "rps p99_ms"
  wrk -t"$threads" -c"$conns" -d"${duration}s" --latency -s "$work/post.lua" "$1" > "$work/wrk.out"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' "$work/wrk.out")
  echo "$rps $p99"
}

# --- HTTP/2 with h2load -----------------------------------------------------
h2_run() {  # url -> "rps p99_ms"
  rm -f "$work/h2.log"
  h2load -n "$h2_requests" -c "$conns" -t "$threads" -m "$h2_streams" \
    -d "$work/body.json" -H 'content-type: application/json' --log-file="$work/h2.log" "$1" > "$work/h2.out"
  local rps p99
  rps=$(awk '/^finished in/ {print $4}' "$work/h2.out")
  p99=$(cut -f3 "$work/h2.log" | sort -n | awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.3f", a[i]/1000}')
  local failed
  failed=$(awk '/^requests:/ {print $10}' "$work/h2.out")
  [ "${failed:-0}" = 0 ] || echo "h2load: $failed failed requests on $1" >&2
  echo "$rps $p99"
}

read -r h1_rps h1_p99 <<<"$(wrk_run "http://127.0.0.1:$port/control")"
read -r n1_rps n1_p99 <<<"$(wrk_run "http://127.0.0.1:$ng1/control")"
read -r h2_rps h2_p99 <<<"$(h2_run "http://127.0.0.1:$port/control")"
read -r n2_rps n2_p99 <<<"$(h2_run "http://127.0.0.1:$ng2/control")"

echo "control server vs nginx on loopback, POST /control kind \"emit\" ($conns connections, $threads client threads)"
printf '%-26s %14s %12s\n' "" "requests/s" "p99 ms"
printf '%-26s %14.0f %12.3f\n' "HTTP/1.1 control (wrk)" "$h1_rps" "$h1_p99"
printf '%-26s %14.0f %12.3f\n' "HTTP/1.1 nginx (wrk)" "$n1_rps" "$n1_p99"
printf '%-26s %14.0f %12.3f\n' "HTTP/2 control (h2load)" "$h2_rps" "$h2_p99"
printf '%-26s %14.0f %12.3f\n' "HTTP/2 nginx (h2load)" "$n2_rps" "$n2_p99"
awk -v a="$h1_rps" -v b="$n1_rps" -v c="$h1_p99" -v d="$n1_p99" \
  'BEGIN {printf "HTTP/1.1 ratio control/nginx: throughput %.2f, p99 %.2f\n", a/b, c/d}'
awk -v a="$h2_rps" -v b="$n2_rps" -v c="$h2_p99" -v d="$n2_p99" \
  'BEGIN {printf "HTTP/2   ratio control/nginx: throughput %.2f, p99 %.2f\n", a/b, c/d}'
