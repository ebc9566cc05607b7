#!/usr/bin/env python3
"""Control server against nginx and h2o on loopback; see run.sh for the knobs.

Every server runs pinned to SERVER_CPUS, the load clients to CLIENT_CPUS. The
loads run in interleaved rounds (each round visits every server, in a rotated
order) and the table shows medians. CPU per request is the server's own
utime+stime (all its threads and processes) over the run, divided by the
requests the client completed. The control test harness's event sink thread
is counted apart, on a line of its own.
"""
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def env_int(name, default):
    return int(os.environ.get(name, default))


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return sorted(cpus)


SERVE = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_CPUS = os.environ.get("SERVER_CPUS", "0-3")
CLIENT_CPUS = os.environ.get("CLIENT_CPUS", "4-7")
WORKERS = len(cpu_list(SERVER_CPUS))
ROUNDS = max(3, env_int("ROUNDS", 5))
MEM_ROUNDS = max(1, env_int("MEM_ROUNDS", 3))
DURATION = env_int("DURATION", 5)
WRK_THREADS = env_int("WRK_THREADS", 4)
WRK_CONNS = env_int("WRK_CONNS", 64)
H2_THREADS = env_int("H2_THREADS", 4)
H2_CONNS = env_int("H2_CONNS", 16)
H2_STREAMS = [int(m) for m in os.environ.get("H2_STREAMS", "10 100").split()]
IDLE_COUNTS = [int(n) for n in os.environ.get("IDLE_COUNTS", "1000 10000").split()]
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
H2O = shutil.which("h2o") or "/usr/bin/h2o"
REPLY = b'{"ok":true}'

work = tempfile.mkdtemp(prefix="control-bench-")
running = []  # every server process started, for the clean-up
clients = []  # load clients under way, likewise


def run_client(argv, duration):
    """Runs a load client to its end (bounded by its duration) and gives its output."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    clients.append(proc)
    try:
        out, _ = proc.communicate(timeout=duration + 60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        clients.remove(proc)
    return out


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pinned(cpus, argv):
    return ["taskset", "-c", cpus] + argv


# --- processes and /proc -----------------------------------------------------

def process_tree(root):
    """The root and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                rest = f.read().rpartition(")")[2].split()
        except OSError:
            continue
        children.setdefault(int(rest[1]), []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


# The control test harness's own thread that turns emitted events into output
# lines: the desktop program has its own emitter, so this is not the server's.
SINK_THREAD = "event-sink"


def cpu_seconds(root):
    """The server's CPU seconds (every process in the tree, less the harness's
    event sink thread) and the event sink's, as a pair."""
    total, sink = 0, 0
    for pid in process_tree(root):
        try:
            with open(f"/proc/{pid}/stat") as f:
                rest = f.read().rpartition(")")[2].split()
            total += int(rest[11]) + int(rest[12])  # utime, stime, ended threads included
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tasks:
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    if f.read().strip() != SINK_THREAD:
                        continue
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    rest = f.read().rpartition(")")[2].split()
            except OSError:
                continue
            sink += int(rest[11]) + int(rest[12])
    return (total - sink) / CLK_TCK, sink / CLK_TCK


def rss_kb(root):
    total = 0
    for pid in process_tree(root):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def open_fds(root):
    total = 0
    for pid in process_tree(root):
        try:
            total += len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            pass
    return total


def thread_names(pid):
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


# --- the servers ---------------------------------------------------------------

class Server:
    def __init__(self, kind, proc, h1_port, h2_port):
        self.kind, self.proc, self.h1_port, self.h2_port = kind, proc, h1_port, h2_port

    def url(self, proto):
        return f"http://127.0.0.1:{self.h1_port if proto == 'h1' else self.h2_port}/control"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                for pid in process_tree(self.proc.pid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
                self.proc.wait(5)
        running.remove(self)


def answers(port, body, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("POST", "/control", body, {"Content-Type": "application/json"})
            r = c.getresponse()
            got = r.read()
            c.close()
            if r.status == 200 and got == REPLY:
                return True
            raise SystemExit(f"port {port} answered {r.status} {got!r}")
        except OSError:
            time.sleep(0.05)
    return False


seq = 0


def start(kind, body_for):
    """Starts one server of the kind; gives the Server once it answers."""
    global seq
    seq += 1
    d = os.path.join(work, f"{kind}-{seq}")
    os.makedirs(d)
    err = open(os.path.join(d, "stderr"), "wb")
    if kind == "control":
        home = os.path.join(d, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home)
        proc = subprocess.Popen(pinned(SERVER_CPUS, [SERVE]), env=env, stdout=subprocess.DEVNULL, stderr=err)
        runtime = os.path.join(home, ".dovrin", "runtime")
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(runtime, "pontal-app.token")) or \
                os.path.getsize(os.path.join(runtime, "pontal-app.token")) < 64:
            if time.monotonic() > deadline or proc.poll() is not None:
                proc.kill()
                raise SystemExit(f"control server did not start (see {d}/stderr)")
            time.sleep(0.02)
        with open(os.path.join(runtime, "pontal-app.port")) as f:
            port = int(f.read())
        with open(os.path.join(runtime, "pontal-app.token")) as f:
            token = f.read()
        server = Server(kind, proc, port, port)
        server.token = token
    elif kind == "nginx":
        h1, h2 = free_port(), free_port()
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(workers=WORKERS, dir=d, h1=h1, h2=h2,
                                      nofile=NOFILE, conns=NOFILE - 16))
        proc = subprocess.Popen(pinned(SERVER_CPUS, [NGINX, "-c", conf, "-p", d + "/", "-e", d + "/error.log"]),
                                stdout=subprocess.DEVNULL, stderr=err)
        server = Server(kind, proc, h1, h2)
        server.token = ""
    else:
        port = free_port()
        conf = os.path.join(d, "h2o.conf")
        with open(conf, "w") as f:
            f.write(H2O_CONF.format(workers=WORKERS, dir=d, port=port, conns=NOFILE - 64))
        proc = subprocess.Popen(pinned(SERVER_CPUS, [H2O, "-c", conf]), stdout=subprocess.DEVNULL, stderr=err)
        server = Server(kind, proc, port, port)
        server.token = ""
    running.append(server)
    if not answers(server.h1_port, body_for(server)):
        raise SystemExit(f"{kind} did not answer (see {d})")
    return server


_, NOFILE = resource.getrlimit(resource.RLIMIT_NOFILE)

# Same request and reply as the control server: POST /control answered 200
# with {"ok":true} as application/json, persistent connections without a
# request cap, idle time-outs long enough for the idle-connection test.
NGINX_CONF = """
daemon off;
master_process on;
user root;
worker_processes {workers};
worker_rlimit_nofile {nofile};
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections {conns}; }}
http {{
  access_log off;
  server_tokens off;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_header_timeout 300s;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy; fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi; scgi_temp_path {dir}/scgi;
  server {{
    listen 127.0.0.1:{h1};
    listen 127.0.0.1:{h2} http2;
    location = /control {{ default_type application/json; return 200 '{{"ok":true}}'; }}
    location / {{ return 404; }}
  }}
}}
"""

H2O_CONF = """
user: root
num-threads: {workers}
max-connections: {conns}
send-server-name: OFF
access-log: /dev/null
error-log: {dir}/error.log
pid-file: {dir}/h2o.pid
http1-request-timeout: 300
http2-idle-timeout: 300
listen:
  host: 127.0.0.1
  port: {port}
hosts:
  default:
    paths:
      /control:
        mruby.handler: |
          Proc.new do |env|
            if env["REQUEST_METHOD"] == "POST"
              [200, {{"content-type" => "application/json"}}, ['{{"ok":true}}']]
            else
              [405, {{"allow" => "POST"}}, []]
            end
          end
"""


# --- the loads -----------------------------------------------------------------

def to_ms(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def run_wrk(server, body, duration):
    lua = os.path.join(work, f"post-{server.kind}-{server.proc.pid}.lua")
    with open(lua, "w") as f:
        f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\n'
                f"wrk.body = {json.dumps(body)}\n")
    argv = pinned(CLIENT_CPUS, ["wrk", f"-t{WRK_THREADS}", f"-c{WRK_CONNS}", f"-d{duration}s", "--latency",
                                "-s", lua, server.url("h1")])
    before, sink_before = cpu_seconds(server.proc.pid)
    out = run_client(argv, duration)
    after, sink_after = cpu_seconds(server.proc.pid)
    cpu, sink = after - before, sink_after - sink_before
    done = int(re.search(r"(\d+) requests in", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    if bad or errors:
        log(f"  wrk on {server.kind}: {bad.group(0) if bad else ''} {errors.group(0) if errors else ''}")
    lat = dict(re.findall(r"^\s+(50|99)%\s+(\S+)$", out, re.M))
    return {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            "p50": to_ms(lat["50"]), "p99": to_ms(lat["99"]),
            "cpu_us": cpu * 1e6 / done if done else float("nan"),
            "sink_us": sink * 1e6 / done if done else float("nan"), "done": done}


def run_h2load(server, body_file, streams, duration):
    log_file = os.path.join(work, "h2load.log")
    argv = pinned(CLIENT_CPUS, ["h2load", "-c", str(H2_CONNS), "-m", str(streams), "-t", str(H2_THREADS),
                                "-D", str(duration), "-d", body_file, "-H", "content-type: application/json",
                                "--log-file", log_file, server.url("h2")])
    before, sink_before = cpu_seconds(server.proc.pid)
    out = run_client(argv, duration)
    after, sink_after = cpu_seconds(server.proc.pid)
    cpu, sink = after - before, sink_after - sink_before
    m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                  r"(\d+) errored, (\d+) timeout", out)
    done, failed = int(m.group(3)), int(m.group(5)) + int(m.group(6)) + int(m.group(7))
    codes = re.search(r"status codes: (\d+) 2xx", out)
    if failed or not codes or int(codes.group(1)) < int(m.group(4)):
        log(f"  h2load on {server.kind} -m{streams}: {failed} failed; {out.strip().splitlines()[-12:]}")
    rps = float(re.search(r"finished in [\d.]+\w*, ([\d.]+) req/s", out).group(1))
    times = []
    with open(log_file) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[1].startswith("2"):
                times.append(int(parts[2]))
    os.remove(log_file)
    times.sort()

    def pct(p):
        return times[min(len(times) - 1, int(len(times) * p))] / 1000.0 if times else float("nan")
    return {"rps": rps, "p50": pct(0.50), "p99": pct(0.99),
            "cpu_us": cpu * 1e6 / done if done else float("nan"),
            "sink_us": sink * 1e6 / done if done else float("nan"), "done": done}


# --- idle connections ----------------------------------------------------------

def idle_memory(kind, proto, count, body_for, body_file):
    """Fresh server: RSS growth per idle connection and RSS left after they close."""
    server = start(kind, body_for)
    try:
        time.sleep(0.5)
        fds0, rss0 = open_fds(server.proc.pid), rss_kb(server.proc.pid)
        with open(body_file, "w") as f:
            f.write(body_for(server))
        client = subprocess.Popen(
            pinned(CLIENT_CPUS, [sys.executable, "-B", os.path.join(HERE, "idle_conns.py"),
                                 str(server.h1_port if proto == "h1" else server.h2_port), proto, str(count),
                                 body_file]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        clients.append(client)
        try:
            line = client.stdout.readline()
            if not line.startswith("ready"):
                raise SystemExit(f"idle client against {kind} {proto} failed")
            time.sleep(1.0)
            rss1 = rss_kb(server.proc.pid)
            client.stdin.write("close\n")
            client.stdin.flush()
            client.stdout.readline()
            client.wait(30)
        finally:
            if client.poll() is None:
                client.kill()
                client.wait()
            clients.remove(client)
        deadline = time.monotonic() + 15
        while open_fds(server.proc.pid) > fds0 + 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(1.0)
        rss2 = rss_kb(server.proc.pid)
        return {"per_conn_kb": (rss1 - rss0) / count, "after_close_mb": (rss2 - rss0) / 1024.0,
                "start_mb": rss0 / 1024.0}
    finally:
        server.stop()


# --- the table -----------------------------------------------------------------

def med(values):
    values = [v for v in values if v == v]
    return statistics.median(values) if values else float("nan")


def fmt(value, unit):
    if value != value:
        return "n/a"
    if unit == "rps":
        return f"{value / 1000:.0f}k" if value >= 10000 else f"{value:.0f}"
    if unit == "us":
        return f"{value:.1f} µs"
    if unit == "ms":
        return f"{value:.2f} ms"
    if unit == "kb":
        return f"{value:.2f} KB"
    if unit == "mb":
        return f"{value:+.1f} MB"
    return f"{value:g}"


def main():
    os.sched_setaffinity(0, cpu_list(CLIENT_CPUS))
    if os.environ.get("NICE"):
        # Servers and clients inherit it: on a shared machine a negative value
        # keeps other work from setting the figures.
        os.setpriority(os.PRIO_PROCESS, 0, int(os.environ["NICE"]))
    body_file = os.path.join(work, "body.json")

    def body_for(server):
        return json.dumps({"token": server.token, "kind": "emit", "target": "bench", "args": {"n": 1}},
                          separators=(",", ":"))

    kinds = ["control", "nginx", "h2o"]
    load_avg_start = os.getloadavg()
    log(f"servers on CPUs {SERVER_CPUS} ({WORKERS} workers for nginx and h2o), clients on CPUs {CLIENT_CPUS}; "
        f"{ROUNDS} rounds of {DURATION} s per load")
    servers = {k: start(k, body_for) for k in kinds}
    workers = {k: WORKERS for k in kinds}
    # The runtime names its worker threads; the blocking pool's are not counted.
    names = thread_names(servers["control"].proc.pid)
    workers["control"] = names.count("dovrin-runtime")
    control_threads = len(names)

    loads = [("h1", None)] + [("h2", m) for m in H2_STREAMS]
    results = {(k, load): [] for k in kinds for load in loads}
    bodies = {}
    for k, s in servers.items():
        bodies[k] = os.path.join(work, f"body-{k}.json")
        with open(bodies[k], "w") as f:
            f.write(body_for(s))

    def run(k, load, duration=DURATION):
        proto, m = load
        if proto == "h1":
            return run_wrk(servers[k], body_for(servers[k]), duration)
        return run_h2load(servers[k], bodies[k], m, duration)

    # A short warm-up so that no server meets its first load in a measured run.
    for k in kinds:
        for load in loads:
            run(k, load, 1)

    for r in range(ROUNDS):
        order = kinds[r % 3:] + kinds[:r % 3]
        for load in loads:
            for k in order:
                res = run(k, load)
                results[(k, load)].append(res)
                log(f"round {r + 1}/{ROUNDS} {load[0]}{'' if load[1] is None else ' -m' + str(load[1])} {k:8s}"
                    f" {res['rps']:10.0f} req/s  p50 {res['p50']:7.2f} ms  p99 {res['p99']:7.2f} ms"
                    f"  cpu {res['cpu_us']:6.1f} µs/req")
    for s in list(servers.values()):
        s.stop()

    idle = {}
    for r in range(MEM_ROUNDS):
        order = kinds[r % 3:] + kinds[:r % 3]
        for proto in ("h1", "h2"):
            for n in IDLE_COUNTS:
                for k in order:
                    res = idle_memory(k, proto, n, body_for, body_file)
                    idle.setdefault((k, proto, n), []).append(res)
                    log(f"idle round {r + 1}/{MEM_ROUNDS} {proto} {n:6d} {k:8s} {res['per_conn_kb']:7.2f} KB/conn"
                        f"  after close {res['after_close_mb']:+7.1f} MB (start {res['start_mb']:.1f} MB)")

    rows = []  # (label, {kind: value}, unit, ratio range, goal text, met)

    def load_row(label, load, key, unit, goal=None):
        values = {k: med([x[key] for x in results[(k, load)]]) for k in kinds}
        per_round = [c[key] / n[key] for c, n in zip(results[("control", load)], results[("nginx", load)])
                     if n[key]]
        ratio = values["control"] / values["nginx"] if values["nginx"] else float("nan")
        spread = f"{min(per_round):.2f}–{max(per_round):.2f}" if per_round else ""
        met = ""
        if goal:
            text, test = goal
            met = "yes" if test(ratio) else "NO"
        else:
            text = ""
        rows.append((label, values, unit, f"{ratio:.2f}×", spread, text, met))

    def sink_row(name, load):
        # Only the control harness has one; its CPU is not in the line above.
        values = {k: float("nan") for k in kinds}
        values["control"] = med([x["sink_us"] for x in results[("control", load)]])
        rows.append((f"{name}: harness event sink CPU per request, not counted above", values, "us", "", "", "", ""))

    h1 = ("h1", None)
    t = f"wrk -t{WRK_THREADS} -c{WRK_CONNS}"
    load_row(f"HTTP/1.1 {t}: req/s", h1, "rps", "rps", ("≥ 0.5× nginx", lambda x: x >= 0.5))
    load_row("HTTP/1.1: server CPU per request", h1, "cpu_us", "us", ("≤ 2× nginx", lambda x: x <= 2.0))
    sink_row("HTTP/1.1", h1)
    load_row("HTTP/1.1: p50", h1, "p50", "ms")
    load_row("HTTP/1.1: p99", h1, "p99", "ms", None)
    rows[-1] = rows[-1][:5] + ("no worse than before", "")
    for m in H2_STREAMS:
        load = ("h2", m)
        name = f"h2c -c{H2_CONNS} -m{m}"
        load_row(f"{name}: req/s", load, "rps", "rps", ("≥ 1.0× nginx", lambda x: x >= 1.0))
        load_row(f"{name}: server CPU per request", load, "cpu_us", "us")
        sink_row(name, load)
        load_row(f"{name}: p50", load, "p50", "ms")
        if m == max(H2_STREAMS):
            load_row(f"{name}: p99", load, "p99", "ms", ("≤ 1.5× nginx", lambda x: x <= 1.5))
        else:
            load_row(f"{name}: p99", load, "p99", "ms")

    for proto, pname in (("h1", "HTTP/1.1"), ("h2", "h2")):
        for n in IDLE_COUNTS:
            values = {k: med([x["per_conn_kb"] for x in idle[(k, proto, n)]]) for k in kinds}
            ratio = values["control"] / values["nginx"] if values["nginx"] > 0 else float("nan")
            rows.append((f"idle {pname}, {n} connections: RSS per connection", values, "kb", f"{ratio:.1f}×", "",
                         "≤ 4 KB", "yes" if values["control"] <= 4.0 else "NO"))
        n = max(IDLE_COUNTS)
        values = {k: med([x["after_close_mb"] for x in idle[(k, proto, n)]]) for k in kinds}
        rows.append((f"idle {pname}: RSS after {n} closed, vs start", values, "mb", "", "", "≤ +20 MB",
                     "yes" if values["control"] <= 20.0 else "NO"))
    rows.append(("worker threads", workers, "n", "", "", f"= CPUs in the mask ({WORKERS})",
                 "yes" if workers["control"] == WORKERS else "NO"))

    load_avg_end = os.getloadavg()
    head = ("", "control", "nginx", "h2o", "control ÷ nginx", "per round", "goal", "met")
    table = [head] + [(label, fmt(v["control"], unit), fmt(v["nginx"], unit), fmt(v["h2o"], unit), ratio, spread,
                       goal, met) for label, v, unit, ratio, spread, goal, met in rows]
    widths = [max(len(r[i]) for r in table) for i in range(len(head))]
    print()
    print(f"Control server vs nginx {subprocess.run([NGINX, '-v'], capture_output=True, text=True).stderr.split('/')[-1].strip()}"
          f" and h2o (mruby handler), POST /control kind \"emit\", loopback.")
    print(f"Servers on CPUs {SERVER_CPUS}, load clients on CPUs {CLIENT_CPUS}; nginx and h2o with {WORKERS} workers, "
          f"control with {workers['control']} runtime workers ({control_threads} threads).")
    print(f"Medians of {ROUNDS} interleaved rounds of {DURATION} s per load; idle memory: medians of {MEM_ROUNDS} "
          f"fresh starts. Load average {load_avg_start[0]:.1f} at start, {load_avg_end[0]:.1f} at end "
          f"({os.cpu_count()} CPUs){', nice ' + os.environ['NICE'] if os.environ.get('NICE') else ''}. "
          "'per round' = range of the per-round control÷nginx ratio.")
    print()
    for i, r in enumerate(table):
        print("| " + " | ".join(c.ljust(widths[j]) for j, c in enumerate(r)) + " |")
        if i == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    raw = os.environ.get("BENCH_RAW")
    if raw:
        with open(raw, "w") as f:
            json.dump({"loads": {f"{k} {p} {m}": v for (k, (p, m)), v in results.items()},
                       "idle": {f"{k} {p} {n}": v for (k, p, n), v in idle.items()}}, f, indent=1)


def cleanup(*_):
    for c in list(clients):
        if c.poll() is None:
            c.kill()
            c.wait()
    for s in list(running):
        try:
            s.stop()
        except Exception:
            pass
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(130))
    try:
        main()
    finally:
        cleanup()
