#!/usr/bin/env python3
"""Memory of the whole window program while it streams, against an empty window as the floor.

    python3 bench/window/memory.py [--build-dir build/default] [--seconds 60] [--feed relay-sim|synthetic]

Starts a private Xvfb, then, one after the other so they share no pages:
  floor:  bin/ladderview-window-floor, the same shell and WebKit settings showing about:blank;
  viewer: bin/ladderview streaming ABAT from bin/ladderview-relay-sim on 127.0.0.1 (or, with --feed synthetic,
          bin/ladderview-synthetic, the same program with a made-up market in place of the relay).
Each runs for --seconds; then RSS, PSS and USS (private pages) are read from /proc/PID/smaps_rollup for the
program and every process below it (WebKit's web and network processes), and summed. CPU seconds of the tree
show that the viewer was busy streaming. Prints a Markdown table for bench/RESULTS.md.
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


def run_measured(label, argv, env, seconds, display, log_path):
    with open(log_path, "w") as log:
        proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        if not wait_for_window(display):
            raise SystemExit(f"{label}: no window appeared; see {log_path}")
        time.sleep(seconds)
        if proc.poll() is not None:
            raise SystemExit(f"{label}: exited early with {proc.returncode}; see {log_path}")
        return measure(proc.pid)
    finally:
        stop(proc)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(here, "..", "..", "build", "default"))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--feed", choices=["relay-sim", "synthetic"], default="relay-sim")
    parser.add_argument("--symbol", default="ABAT")
    args = parser.parse_args()
    bin_dir = os.path.join(os.path.abspath(args.build_dir), "bin")
    for program in ("ladderview-window-floor", "ladderview" if args.feed == "relay-sim" else "ladderview-synthetic"):
        if not os.path.exists(os.path.join(bin_dir, program)):
            raise SystemExit(f"{program} is not built in {bin_dir}")

    work = tempfile.mkdtemp(prefix="ladderview-memory-")
    xvfb = sim = None
    try:
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                                 "-nolisten", "tcp"], pass_fds=[write_end], stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as r:
            display = ":" + r.readline().strip()

        env = dict(os.environ)
        for name in ("WAYLAND_DISPLAY", "WEBKIT_INSPECTOR_SERVER", "LADDERVIEW_AUTOMATION", "LADDERVIEW_LOG"):
            env.pop(name, None)
        env.update({"DISPLAY": display, "HOME": work, "XDG_CONFIG_HOME": os.path.join(work, "config"),
                    "XDG_RUNTIME_DIR": work, "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent",
                    "NO_COLOR": "1"})

        viewer = [os.path.join(bin_dir, "ladderview-synthetic"), args.symbol]
        if args.feed == "relay-sim":
            key = "memory-bench"
            sim = subprocess.Popen([os.path.join(bin_dir, "ladderview-relay-sim"), "--quic", "127.0.0.1:0",
                                    "--api-key", key], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            bound = json.loads(sim.stdout.readline())
            env["LADDERVIEW_EXTRA_CA"] = bound["ca"]
            viewer = [os.path.join(bin_dir, "ladderview"), "--quic-url", "quic://" + bound["quic"], "--api-key", key,
                      args.symbol]

        floor_rows, floor = run_measured("floor", [os.path.join(bin_dir, "ladderview-window-floor")], env,
                                         args.seconds, display, os.path.join(work, "floor.log"))
        view_rows, view = run_measured("viewer", viewer, env, args.seconds, display, os.path.join(work, "viewer.log"))
        with open(os.path.join(work, "viewer.log")) as f:
            viewer_log = f.read()
    finally:
        for proc in (sim, xvfb):
            if proc:
                stop(proc)
        shutil.rmtree(work, ignore_errors=True)

    mib = lambda kb: f"{kb / 1024:.1f} MiB"
    print(f"After {args.seconds:g} s each; feed: {args.feed}; symbol {args.symbol}\n")
    print("| run | process | RSS | PSS | USS | CPU s |")
    print("|---|---|---|---|---|---|")
    for label, rows, total in (("floor", floor_rows, floor), ("viewer", view_rows, view)):
        for r in rows:
            print(f"| {label} | {r['name']} | {mib(r['rss'])} | {mib(r['pss'])} | {mib(r['uss'])} | {r['cpu']:.2f} |")
        print(f"| {label} | **sum** | {mib(total['rss'])} | {mib(total['pss'])} | {mib(total['uss'])} "
              f"| {total['cpu']:.2f} |")
    print(f"\nviewer / floor: RSS {view['rss'] / floor['rss']:.3f}, PSS {view['pss'] / floor['pss']:.3f}, "
          f"USS {view['uss'] / floor['uss']:.3f} (target: within 1.15)")
    print("\nviewer log, last lines:\n" + "\n".join(viewer_log.splitlines()[-5:]))


if __name__ == "__main__":
    sys.exit(main())
