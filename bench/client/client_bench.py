#!/usr/bin/env python3
"""The client's figures beside the same page in Chromium's app mode, in one run.

    client_bench.py BUILD_DIR [--runs N]

Both show the page that the build wrote into BUILD_DIR/client/ui/dist (the program carries the
same files in its asset table), in windows of the same size at the same place on one Xvfb display,
one program at a time:

* ours: the program kivo-vpn-windows-client (WebKitGTK) with its real bridge and core, and the
  webview's own processes (WebKitWebProcess, WebKitNetworkProcess);
* Chromium: Debian's chromium --app=<page> with a new profile, all its processes. It has no
  native end, so the bench serves the page on loopback with one script added before the page's
  own (standin_bridge.js), which installs window.kivoBridge and passes every call to a
  kivo-client-bridge behind the server: the same calls on the same 3 s poll, the same answers.

Each start has new, empty state, configuration and cache folders and no tunnel service.

Memory: the sum of PSS (proportional set size, from /proc/PID/smaps_rollup) over every process
of the program's tree (and any process whose command line names the run's own folder), so that
libraries and memory shared between them count once in all; RSS summed is printed beside it,
which counts shared pages once per process. Taken when the page has painted completely ("at
start") and again 30 s after that, after 10 of the page's polls. The Chromium figure leaves out
the server and the kivo-client-bridge behind it; a browser-engine shell needs such a native part
as well, so leaving it out favours Chromium.

First paint: from the program's start (just before it is spawned) to the first frame on the
display that shows the page, found by paint_probe from the screen alone (no hook in the program):
the first grab in which half of the page's pixels have the colour they settle on. Also printed:
when the window first shows anything (blank or not) and when the page is complete (99 % of its
pixels settled). What each program shows at the end of the watch is held against Chromium's
page: unless 90 % of it is alike, the program did not show the page and gets no first paint.
Chromium's own Paint Timing entries are printed beside its screen figure, as a check of the
method (the two have agreed within a few milliseconds).

Where the time to the first paint goes: the program, run with KIVO_TIMING_MARKS, writes marks
of its start (the window host entered after the client's start-up, the display opened, the
window shown, the page committed and loaded, the page's first call and its first answer) on the
same monotonic clock; Chromium's stand-in bridge reports the page's Navigation Timing and its
first call and answer. Each is printed as the median time after the program's start, beside the
screen's "window" and "first paint".

Sizes: the page's script and style sheet as built, and compressed with Debian's brotli at its
highest quality.

Timings stretch with the machine's load, which is printed. Exits with 1 when a goal is missed:
memory at most half of Chromium's, first paint at most 0.6 of Chromium's.
"""

import array
import http.server
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1024 * 1024
WINDOW = (1180, 760)  # the program's main window, from its fixed configuration
SCREEN = "1280x800x24"
WATCH_SECONDS = 15.0
POLLING_SECONDS = 30.0
MEMORY_GOAL = 0.5
PAINT_GOAL = 0.6
# The start's steps, in the order they happen; the program writes all, Chromium those of the page.
MARKS = ("host", "display", "window", "page-committed", "page-loaded", "first-call", "first-answer")
SHOWN_ALIKE = 0.9  # what a client shows counts as the page when this much of it is as in Chromium
HERE = os.path.dirname(os.path.abspath(__file__))


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---- processes and their memory ---------------------------------------------------------------

def all_processes():
    """pid -> (parent pid, name, command line)"""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        found[int(entry)] = (parent, name, cmdline)
    return found


def process_tree(root, marker):
    """The root, its descendants, and any process whose command line names the run's own folder
    (a helper that detached from the tree)."""
    procs = all_processes()
    tree = {root} if root in procs else set()
    grew = True
    while grew:
        grew = False
        for pid, (parent, _, cmdline) in procs.items():
            if pid not in tree and (parent in tree or marker in cmdline):
                tree.add(pid)
                grew = True
    return {pid: procs[pid][1] for pid in tree}


def memory_of(tree):
    """(PSS bytes, RSS bytes, {name: count}) summed over the processes."""
    pss = rss = 0
    names = {}
    for pid, name in tree.items():
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1]) * 1024
                    elif line.startswith("Rss:"):
                        rss += int(line.split()[1]) * 1024
        except OSError:
            continue
        names[name] = names.get(name, 0) + 1
    return pss, rss, names


def end_tree(proc, marker):
    tree = process_tree(proc.pid, marker)
    for pid in tree:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass
    for pid in process_tree(proc.pid, marker) | tree.keys():
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass


# ---- the display ------------------------------------------------------------------------------

def start_xvfb(work):
    read, write = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-screen", "0", SCREEN, "-br", "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "xvfb.log"), "w"))
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        raise SystemExit("Xvfb did not start: " + open(os.path.join(work, "xvfb.log")).read())
    return xvfb, ":" + number


# ---- kivo-client-bridge behind the page server --------------------------------------------------

class Bridge:
    def __init__(self, program, env):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.lock = threading.Condition()
        self.answers = {}
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            answer = json.loads(line)
            with self.lock:
                self.answers[answer.get("id")] = answer
                self.lock.notify_all()

    def call(self, body):
        request = json.loads(body)
        with self.lock:
            call_id = self.next_id
            self.next_id += 1
        line = json.dumps({"id": call_id, "cmd": request.get("cmd"), "args": request.get("args", {})})
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        with self.lock:
            self.lock.wait_for(lambda: call_id in self.answers or self.proc.poll() is not None, 60)
            answer = self.answers.pop(call_id, {"err": "kivo-client-bridge gave no answer"})
        answer.pop("id", None)
        return json.dumps(answer).encode()

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class PageServer:
    """Serves the built page on loopback, with the stand-in bridge before the page's own script."""

    def __init__(self, dist):
        self.dist = dist
        self.bridge = None
        self.paints = []
        with open(os.path.join(HERE, "standin_bridge.js"), "rb") as f:
            self.standin = f.read()
        with open(os.path.join(dist, "index.html"), "rb") as f:
            page = f.read()
        if b"<head>" not in page:
            raise SystemExit("the built index.html has no <head>")
        self.index = page.replace(b"<head>", b'<head><script src="/__bench/bridge.js"></script>', 1)
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *_):
                pass

            def send(self, status, kind, body):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                path = self.path.split("?")[0]
                if path in ("/", "/index.html"):
                    return self.send(200, "text/html; charset=utf-8", server.index)
                if path == "/__bench/bridge.js":
                    return self.send(200, "text/javascript", server.standin)
                kinds = {".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml",
                         ".png": "image/png", ".woff2": "font/woff2", ".ico": "image/x-icon"}
                file = os.path.normpath(os.path.join(server.dist, path.lstrip("/")))
                if file.startswith(server.dist + os.sep) and os.path.isfile(file):
                    with open(file, "rb") as f:
                        body = f.read()
                    return self.send(200, kinds.get(os.path.splitext(file)[1], "application/octet-stream"), body)
                self.send(404, "text/plain", b"not found")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.path == "/__bench/invoke" and server.bridge:
                    return self.send(200, "application/json", server.bridge.call(body))
                if self.path == "/__bench/paint":
                    server.paints.append(json.loads(body))
                    return self.send(204, "text/plain", b"")
                self.send(404, "text/plain", b"not found")

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.address = f"http://127.0.0.1:{self.httpd.server_address[1]}/"


# ---- one run of either client -------------------------------------------------------------------

class Engine:
    def __init__(self, name, build, server):
        self.name = name
        self.build = build
        self.server = server

    def start(self, run_dir, env):
        out = open(os.path.join(run_dir, "out.txt"), "w")
        if self.name == "ours":
            env["KIVO_TIMING_MARKS"] = "1"
            command = [os.path.join(self.build, "client/shell/kivo-vpn-windows-client")]
        else:
            self.server.paints.clear()
            self.server.bridge = Bridge(os.path.join(self.build, "client/bridge/kivo-client-bridge"), env)
            command = [
                "chromium", f"--app={self.server.address}",
                f"--user-data-dir={os.path.join(run_dir, 'profile')}",
                f"--window-size={WINDOW[0]},{WINDOW[1]}", "--window-position=0,0",
                "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-quic",
                "--password-store=basic", "--noerrdialogs",
                # Keeps the bar that warns of --no-sandbox off the page.
                "--test-type",
            ]
            if os.geteuid() == 0:
                command.append("--no-sandbox")
        started_wall = time.time()
        started = time.monotonic()
        proc = subprocess.Popen(command, env=env, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)
        return proc, started, started_wall

    def stop(self, proc, marker):
        end_tree(proc, marker)
        if self.server.bridge:
            self.server.bridge.close()
            self.server.bridge = None


def run_once(engine, probe, work, display, keep_polling):
    run_dir = tempfile.mkdtemp(prefix=f"{engine.name}-", dir=work)
    for sub in ("config", "data", "cache", "pipe", "runtime"):
        os.makedirs(os.path.join(run_dir, sub))
    os.chmod(os.path.join(run_dir, "runtime"), 0o700)
    env = dict(os.environ)
    env.update({
        "DISPLAY": display, "HOME": run_dir,
        "XDG_CONFIG_HOME": os.path.join(run_dir, "config"),
        "XDG_DATA_HOME": os.path.join(run_dir, "data"),
        "XDG_CACHE_HOME": os.path.join(run_dir, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(run_dir, "runtime"),
        "KIVO_PIPE_DIR": os.path.join(run_dir, "pipe"),
    })
    for name in ("WAYLAND_DISPLAY", "KIVO_TUNNEL_SERVICE_PATH", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(name, None)

    settled_file = os.path.join(work, f"{engine.name}.settled")
    watcher = subprocess.Popen([probe, str(WATCH_SECONDS), settled_file], stdout=subprocess.PIPE,
                               text=True, env=env)
    if watcher.stdout.readline().strip() != "ready":
        raise SystemExit("paint_probe did not start")
    proc, started, started_wall = engine.start(run_dir, env)
    samples = []
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            samples.append((time.monotonic(), memory_of(process_tree(proc.pid, run_dir))))
            stop.wait(0.2)

    sampler = threading.Thread(target=sample)
    sampler.start()
    fields = watcher.stdout.readline().split()
    watcher.wait()
    stop.set()
    sampler.join()
    result = dict(zip(fields[0::2], fields[1::2]))
    if result.get("first_paint", "none") == "none":
        engine.stop(proc, run_dir)
        raise SystemExit(f"{engine.name}: the page never showed on the display (see {run_dir}/out.txt)")
    first, complete = float(result["first_paint"]), float(result["complete"])
    figures = {"paint_ms": (first - started) * 1e3, "complete_ms": (complete - started) * 1e3,
               "window_ms": (float(result["window"]) - started) * 1e3,
               "interval_ms": float(result["interval_ms"])}
    with open(settled_file, "rb") as f:
        figures["settled"] = array.array("I", f.read())
    if engine.name == "chromium":
        # The engine delivers its entries to the page's observer when it gets to them.
        give_up = time.monotonic() + 5
        while len(engine.server.paints) < 6 and time.monotonic() < give_up:
            time.sleep(0.05)
        for entry in engine.server.paints:
            figures.setdefault(entry.get("name"), entry["at"] - started_wall * 1e3)
    else:
        with open(os.path.join(run_dir, "out.txt")) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[0] == "kivo-mark":
                    figures.setdefault(parts[1], (float(parts[2]) - started) * 1e3)
    if keep_polling:
        at_start = next((m for t, m in samples if t >= complete), samples[-1][1])
        time.sleep(max(0.0, complete + POLLING_SECONDS - time.monotonic()))
        figures["start"] = at_start
        figures["polled"] = memory_of(process_tree(proc.pid, run_dir))
    engine.stop(proc, run_dir)
    shutil.rmtree(run_dir, ignore_errors=True)
    return figures


# ---- the page's sizes -------------------------------------------------------------------------

def page_sizes(dist):
    lines = []
    assets = os.path.join(dist, "assets")
    for name in sorted(os.listdir(assets)):
        if not name.endswith((".js", ".css")):
            continue
        path = os.path.join(assets, name)
        packed = subprocess.run(["brotli", "-c", "-q", "11", path], check=True,
                                stdout=subprocess.PIPE).stdout
        kind = "script" if name.endswith(".js") else "style sheet"
        lines.append(f"  {kind} {name}: {os.path.getsize(path)} B raw, {len(packed)} B Brotli (q 11)")
    return lines


def alike(a, b):
    """The share of the screen's samples where either shows something (not the empty display's
    black) that have the same colour in both, give or take what text smoothing changes."""
    shown = same = 0
    for p, q in zip(a, b):
        if p & 0xFFFFFF or q & 0xFFFFFF:
            shown += 1
            same += all(abs(((p >> s) & 0xFF) - ((q >> s) & 0xFF)) <= 24 for s in (0, 8, 16))
    return same / shown if shown else 0.0


def describe(memory):
    pss, rss, names = memory
    parts = ", ".join(f"{n} x{c}" if c > 1 else n for n, c in sorted(names.items()))
    return f"{pss / MIB:.1f} MiB PSS ({rss / MIB:.1f} MiB RSS) in {sum(names.values())} processes: {parts}"


def main():
    args = sys.argv[1:]
    if not args:
        raise SystemExit(__doc__)
    build = os.path.abspath(args[0])
    runs = int(args[args.index("--runs") + 1]) if "--runs" in args else 3
    dist = os.path.join(build, "client/ui/dist")
    probe = os.path.join(build, "bench/client/paint_probe")
    for needed in (probe, os.path.join(build, "client/shell/kivo-vpn-windows-client"),
                   os.path.join(build, "client/bridge/kivo-client-bridge"), os.path.join(dist, "index.html")):
        if not os.path.exists(needed):
            raise SystemExit(f"not built: {needed}")
    if not shutil.which("chromium"):
        raise SystemExit("chromium is not installed (scripts/dev setup installs it)")

    print(f"the page: {dist}")
    for line in page_sizes(dist):
        print(line)
    sys.stdout.flush()

    work = tempfile.mkdtemp(prefix="kivo-client-bench-")
    xvfb, display = start_xvfb(work)
    server = PageServer(dist)
    engines = [Engine("ours", build, server), Engine("chromium", build, server)]
    results = {e.name: [] for e in engines}
    load_before = os.getloadavg()[0]
    try:
        for i in range(runs):
            for engine in engines:
                log(f"{engine.name}: run {i + 1} of {runs}")
                results[engine.name].append(run_once(engine, probe, work, display, keep_polling=i == 0))
    finally:
        server.httpd.shutdown()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)

    print(f"machine: {os.cpu_count()} cores, load average {load_before:.1f} before the runs and "
          f"{os.getloadavg()[0]:.1f} after (times stretch with the load)")
    ours, chromium = results["ours"][0], results["chromium"][0]
    labels = {"ours": "ours (kivo-vpn-windows-client, WebKitGTK)",
              "chromium": "Chromium --app, new profile"}
    print("what each showed at the end of its watch, against Chromium's page (share of pixels alike):")
    shown = {"chromium": True}
    for name in ("ours",):
        share = alike(results[name][0]["settled"], chromium["settled"])
        shown[name] = share >= SHOWN_ALIKE
        print(f"  {labels[name]}: {share * 100:.0f} %"
              + ("" if shown[name] else " -- it does NOT show the page"))

    print(f"memory, all the client's processes, after {POLLING_SECONDS:.0f} s of the page's 3 s polling:")
    for name in ("ours", "chromium"):
        print(f"  {labels[name]}: {describe(results[name][0]['polled'])}")
    ratio = ours["polled"][0] / chromium["polled"][0]
    memory_met = ratio <= MEMORY_GOAL
    print(f"  ours / Chromium (PSS): {ratio:.2f}; "
          f"goal at most {MEMORY_GOAL:.2f}: {'met' if memory_met else 'NOT met'}")
    print(f"memory at start (page painted), ours alone: {describe(ours['start'])}")
    print(f"  (at the same point: Chromium {chromium['start'][0] / MIB:.1f} MiB PSS)")

    interval = statistics.median(r["interval_ms"] for v in results.values() for r in v)
    print(f"process start to the page's first paint, seen on the screen (a grab every {interval:.1f} ms):")
    medians = {}
    for name in ("ours", "chromium"):
        paints = [r["paint_ms"] for r in results[name]]
        completes = [r["complete_ms"] for r in results[name]]
        windows = [r["window_ms"] for r in results[name]]
        median = statistics.median(paints)
        medians[name] = median
        if not shown[name]:
            print(f"  {labels[name]}: the page was not on the screen at the end of the watch, so no "
                  f"first paint; window on the screen {statistics.median(windows):.0f} ms")
            continue
        print(f"  {labels[name]}, median of {len(paints)}: first paint {median:.0f} ms "
              f"(min {min(paints):.0f}, max {max(paints):.0f}); page complete "
              f"{statistics.median(completes):.0f} ms; window on the screen {statistics.median(windows):.0f} ms")
    for entry in ("first-paint", "first-contentful-paint"):
        times = [r[entry] for r in results["chromium"] if entry in r]
        if times:
            print(f"  Chromium's own Paint Timing {entry} (its timeOrigin + startTime): median "
                  f"{statistics.median(times):.0f} ms after its start")
    paint_ratio = medians["ours"] / medians["chromium"]
    paint_met = shown["ours"] and paint_ratio <= PAINT_GOAL
    print(f"  ours / Chromium (first paint, medians): {paint_ratio:.2f}; goal at most "
          f"{PAINT_GOAL:.2f}: {'met' if paint_met else 'NOT met'}")
    print("where the time to the first paint goes (medians, ms after the program's start; "
          "marks of the program itself, the screen's in brackets):")
    for name in ("ours", "chromium"):
        steps = []
        for step in MARKS:
            times = [r[step] for r in results[name] if step in r]
            if times:
                steps.append(f"{step} {statistics.median(times):.0f}")
        if name == "chromium":
            steps.insert(0, f"[window {statistics.median(r['window_ms'] for r in results[name]):.0f}]")
        else:
            steps.insert(3, f"[window {statistics.median(r['window_ms'] for r in results[name]):.0f}]")
        steps.append(f"[first paint {medians[name]:.0f}]")
        print(f"  {labels[name]}: " + ", ".join(steps))
    return 0 if memory_met and paint_met else 1


if __name__ == "__main__":
    sys.exit(main())
