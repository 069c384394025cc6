#!/usr/bin/env python3
"""The window as a user feels it: CPU of the whole process tree, memory against two floors, and time to screen.

    python3 bench/window/window.py [--build-dir build/default] [--rate 50] [--depth 10] [--rows 15]
                                   [--checkpoints 60] [--warmup 10] [--transport quic|ws] [--feed relay-sim|synthetic]

Starts a private Xvfb and the relay simulator on 127.0.0.1 (--rate messages a second, --rows book rows a side,
so more rows than --depth levels put several exchanges on a level), then runs, one after the other so they share
no pages:
  blank:  bin/ladderview-window-floor, the same shell and WebKit settings showing about:blank;
  page:   bin/ladderview with no symbol: the page itself, loaded, with no session behind it;
  viewer: bin/ladderview streaming the symbol at --depth (or bin/ladderview-synthetic with --feed synthetic).
The floors run until the first checkpoint, the viewer until the last. At each checkpoint (seconds after the
window appeared) RSS, PSS and USS are read from /proc/PID/smaps_rollup for the program and every process below
it (WebKit's web and network processes) and summed; CPU is the tree's CPU time from the end of the warm-up to
the checkpoint, as a share of one core. The viewer runs with LADDERVIEW_TIME_TO_SCREEN, so the shell writes how
long each book update took from its message's arrival to the page having handled it; the median and 99th
percentile of those after the warm-up are printed too. Prints Markdown tables for bench/RESULTS.md.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def descendants(root):
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                text = f.read()
        except OSError:
            continue
        ppid = int(text[text.rfind(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def measure(root):
    """Per process and summed: kB of RSS, PSS, USS, and CPU seconds."""
    ticks = os.sysconf("SC_CLK_TCK")
    rows = []
    for pid in descendants(root):
        try:
            fields = {}
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 3 and parts[-1] == "kB":
                        fields[parts[0].rstrip(":")] = int(parts[1])
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        after = stat[stat.rfind(")") + 2:].split()
        cpu = (int(after[11]) + int(after[12])) / ticks
        uss = fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)
        rows.append({"pid": pid, "name": comm, "rss": fields.get("Rss", 0), "pss": fields.get("Pss", 0),
                     "uss": uss, "cpu": cpu})
    total = {k: sum(r[k] for r in rows) for k in ("rss", "pss", "uss", "cpu")}
    return rows, total


def wait_for_window(display, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        out = subprocess.run(["xwininfo", "-display", display, "-root", "-children"], capture_output=True,
                             text=True).stdout
        if "Ladderview" in out or '"ladderview' in out:
            return True
        time.sleep(0.2)
    return False


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def run_measured(label, argv, env, checkpoints, warmup, display, log_path, trace=None, perf=None):
    """[(checkpoint, per-process rows, totals, CPU share since the warm-up)] for one program, and how many bytes
    the trace file held at the end of the warm-up."""
    with open(log_path, "w") as log:
        proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        if not wait_for_window(display):
            raise SystemExit(f"{label}: no window appeared; see {log_path}")
        start = time.monotonic()
        time.sleep(warmup)
        rows0, total0 = measure(proc.pid)
        cpu0 = total0["cpu"]
        cpu0_of = {r["pid"]: r["cpu"] for r in rows0}
        recorder = None
        if perf:
            # Call graphs of the program and its web process over the measured time.
            pids = ",".join(str(r["pid"]) for r in rows0 if r["name"] in ("ladderview", "WebKitWebProces"))
            recorder = subprocess.Popen(["perf", "record", "-q", "-F", "499", "-g", "-p", pids, "-o", perf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        trace_start = os.path.getsize(trace) if trace and os.path.exists(trace) else 0
        t0 = time.monotonic()
        out = []
        for at in checkpoints:
            time.sleep(max(0.0, start + at - time.monotonic()))
            if proc.poll() is not None:
                raise SystemExit(f"{label}: exited early with {proc.returncode}; see {log_path}")
            rows, total = measure(proc.pid)
            elapsed = time.monotonic() - t0
            for r in rows:
                r["share"] = (r["cpu"] - cpu0_of.get(r["pid"], 0)) / elapsed
            out.append((at, rows, total, (total["cpu"] - cpu0) / elapsed))
        if recorder:
            recorder.send_signal(signal.SIGINT)
            recorder.wait()
        return out, trace_start
    finally:
        stop(proc)


def percentile(samples, fraction):
    """samples: sorted [(value, weight)]; the smallest value with at least fraction of the weight at or below."""
    total = sum(w for _, w in samples)
    seen = 0
    for value, weight in samples:
        seen += weight
        if seen >= fraction * total:
            return value
    return float("nan")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(here, "..", "..", "build", "default"))
    parser.add_argument("--rate", type=int, default=50, help="simulator messages per second")
    parser.add_argument("--rows", type=int, default=15, help="simulator book rows per side")
    parser.add_argument("--depth", type=int, default=10, help="display depth of the viewer")
    parser.add_argument("--checkpoints", default="60", help="comma-separated seconds after the window appeared")
    parser.add_argument("--warmup", type=float, default=10)
    parser.add_argument("--transport", choices=["quic", "ws"], default="quic")
    parser.add_argument("--feed", choices=["relay-sim", "synthetic"], default="relay-sim")
    parser.add_argument("--no-floors", action="store_true", help="measure the viewer only")
    parser.add_argument("--symbol", default="ABAT")
    parser.add_argument("--perf", metavar="FILE", help="record the viewer with perf into FILE (perf report -i FILE)")
    args = parser.parse_args()
    checkpoints = sorted(float(c) for c in args.checkpoints.split(","))
    if checkpoints[0] <= args.warmup:
        raise SystemExit("the first checkpoint must come after the warm-up")
    bin_dir = os.path.join(os.path.abspath(args.build_dir), "bin")
    for program in ("ladderview-window-floor", "ladderview", "ladderview-relay-sim"):
        if not os.path.exists(os.path.join(bin_dir, program)):
            raise SystemExit(f"{program} is not built in {bin_dir}")

    work = tempfile.mkdtemp(prefix="ladderview-window-")
    trace = os.path.join(work, "time-to-screen.txt")
    xvfb = sim = None
    results = {}
    try:
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                                 "-nolisten", "tcp"], pass_fds=[write_end], stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as r:
            display = ":" + r.readline().strip()

        env = dict(os.environ)
        for name in ("WAYLAND_DISPLAY", "WEBKIT_INSPECTOR_SERVER", "LADDERVIEW_AUTOMATION", "LADDERVIEW_LOG",
                     "LADDERVIEW_TIME_TO_SCREEN"):
            env.pop(name, None)
        env.update({"DISPLAY": display, "HOME": work, "XDG_CONFIG_HOME": os.path.join(work, "config"),
                    "XDG_RUNTIME_DIR": work, "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent",
                    "NO_COLOR": "1"})

        key = "window-bench"
        listen = ["--quic", "127.0.0.1:0"] if args.transport == "quic" else ["--ws", "127.0.0.1:0"]
        sim = subprocess.Popen([os.path.join(bin_dir, "ladderview-relay-sim"), *listen, "--api-key", key,
                                "--rate", str(args.rate), "--rows", str(args.rows)],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        bound = json.loads(sim.stdout.readline())
        if "ca" in bound:
            env["LADDERVIEW_EXTRA_CA"] = bound["ca"]
        if args.transport == "quic":
            connection = ["--quic-url", "quic://" + bound["quic"]]
        else:
            connection = ["--protocol", "ws", "--remote", "ws://" + bound["ws"] + "/api/ws/l2"]
        page = [os.path.join(bin_dir, "ladderview"), *connection, "--api-key", key]
        viewer = [*page, "--depth", str(args.depth), args.symbol]
        if args.feed == "synthetic":
            viewer = [os.path.join(bin_dir, "ladderview-synthetic"), args.symbol]

        runs = [] if args.no_floors else [("blank", [os.path.join(bin_dir, "ladderview-window-floor")]),
                                          ("page", page)]
        for label, argv in runs:
            results[label], _ = run_measured(label, argv, env, checkpoints[:1], args.warmup, display,
                                             os.path.join(work, label + ".log"))
        viewer_env = dict(env, LADDERVIEW_TIME_TO_SCREEN=trace)
        results["viewer"], trace_start = run_measured("viewer", viewer, viewer_env, checkpoints, args.warmup,
                                                      display, os.path.join(work, "viewer.log"), trace,
                                                      os.path.abspath(args.perf) if args.perf else None)
        with open(os.path.join(work, "viewer.log")) as f:
            viewer_log = f.read()
        samples = []
        if os.path.exists(trace):
            # Only what was shown after the warm-up: the first publishes carry the snapshot and the first drawing.
            with open(trace) as f:
                f.seek(trace_start)
                samples = sorted((int(ms), int(n)) for ms, n in (line.split() for line in f if line.strip()))
    finally:
        for proc in (sim, xvfb):
            if proc:
                stop(proc)
        shutil.rmtree(work, ignore_errors=True)

    mib = lambda kb: f"{kb / 1024:.1f} MiB"
    print(f"{args.feed} over {args.transport}, {args.rate} msg/s, {args.rows} rows a side, depth {args.depth}; "
          f"CPU from {args.warmup:g} s after the window appeared; load average {os.getloadavg()[0]:.2f}\n")
    print("| run | at | process | RSS | PSS | USS | CPU % of a core |")
    print("|---|---|---|---|---|---|---|")
    for label, points in results.items():
        for at, rows, total, share in points:
            for r in rows:
                print(f"| {label} | {at:g} s | {r['name']} | {mib(r['rss'])} | {mib(r['pss'])} | {mib(r['uss'])} "
                      f"| {100 * r['share']:.1f} |")
            print(f"| {label} | {at:g} s | **sum** | {mib(total['rss'])} | {mib(total['pss'])} "
                  f"| {mib(total['uss'])} | {100 * share:.1f} |")
    first = results["viewer"][0][2]
    for label in ("blank", "page"):
        if label in results:
            floor = results[label][0][2]
            print(f"\nviewer / {label} at {checkpoints[0]:g} s: PSS {first['pss'] / floor['pss']:.3f}, "
                  f"RSS {first['rss'] / floor['rss']:.3f}, USS {first['uss'] / floor['uss']:.3f}")
    if len(checkpoints) > 1:
        last = results["viewer"][-1][2]
        print(f"viewer PSS growth {checkpoints[0]:g} s -> {checkpoints[-1]:g} s: "
              f"{100 * (last['pss'] / first['pss'] - 1):+.1f} %")
    if samples:
        count = sum(n for _, n in samples)
        print(f"\ntime to screen over {count} book updates: median {percentile(samples, 0.5)} ms, "
              f"p99 {percentile(samples, 0.99)} ms, max {samples[-1][0]} ms")
    else:
        print("\ntime to screen: no samples (was the viewer streaming?)")
    print("\nviewer log, last lines:\n" + "\n".join(viewer_log.splitlines()[-5:]))


if __name__ == "__main__":
    sys.exit(main())
