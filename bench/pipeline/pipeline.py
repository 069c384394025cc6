#!/usr/bin/env python3
"""CPU of the whole feed pipeline, as a user's script would run it.

    python3 bench/pipeline/pipeline.py [--build-dir build/default] [--seconds 10] [--rates 2000,20000,blast]
                                       [--transports ws,quic] [--record off|on|both|alternate] [--phase S]
                                       [--repeat N] [--pin]
                                       [--profile perf|strace --profile-dir DIR]

For each transport and rate, one after the other: starts bin/ladderview-relay-sim on 127.0.0.1 (--rate R, or
--blast), then bin/ladderview-headless connected to it over that transport (JSON lines in and out), asks it for
ABAT at depth 10, lets it settle for two seconds and then watches it for --seconds. The figures come from the
headless program's own reports and from /proc: messages per second reaching the book (the growth of the book's
update count in "depth-update"), and the process's CPU (user + system, all threads) per second of wall time and
per million messages. Prints a Markdown table for bench/RESULTS.md, with the load average before and after.

For ws, the same run also streams the same rate into bin/floor_ws (built with the benchmarks target): one thread,
blocking reads, the frame reader, the decoder and the book, nothing else. Its CPU per million book updates is
the floor the table's ratio column compares with.

With --record on, the headless program records the session (set_recording, into a temporary data folder); with
--record both, each transport and rate runs without and then with recording, one after the other, and the table
gives the CPU recording added, and each recording run the share of the program's CPU that the recorder's own
task used over the whole session (its "Recording ended" log line against /proc, from the same run). --repeat N
runs every case N times (with --record both, off and on alternate) and adds a table of medians.

Separate runs of one binary differ by up to a factor of two on a shared machine, more than recording costs. With
--record alternate, each transport and rate is one session that turns recording on and off every --phase seconds
(default 5) for --seconds, starting with off, and sums CPU and messages over the phases of each kind: both halves
see the same machine, so a slow spell lands on both. CPU here is the scheduler's on-CPU time of every thread
(/proc/PID/task/*/schedstat, in nanoseconds), read once the program has answered set_recording (recording is
stopped only after its last block is written, so that work counts as recording; each "on" phase also pays for
starting and ending a file, which is why phases should not be short). The table gives, for each, CPU per million
messages off and on, what recording added, the share of a core off and on, and the recorder task's share of the
CPU of the "on" phases.

--pin keeps the simulator on the first CPU and the headless program on the second, so that the two do not take
turns on one core while the other idles.

With --profile, the measured window also runs `perf record --call-graph dwarf` (or `strace -c -f`) on the headless
program and leaves one file per transport and rate in --profile-dir (the CPU figures then include the profiler's
cost).
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

API_KEY = "bench-pipeline-key"
SETTLE_SECONDS = 2.0


def cpu_ns(pid):
    """On-CPU nanoseconds of every thread of the process, from the scheduler's own accounting."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended
    return total


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    fields = text[text.rfind(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


PIN = {"sim": None, "viewer": None}  # CPU sets, with --pin


def pinned(which):
    cpus = PIN[which]
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None


class Simulator:
    def __init__(self, bin_dir, rate):
        args = [os.path.join(bin_dir, "ladderview-relay-sim"), "--quic", "127.0.0.1:0", "--ws", "127.0.0.1:0",
                "--api-key", API_KEY]
        args += ["--blast"] if rate == "blast" else ["--rate", str(rate)]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     preexec_fn=pinned("sim"))
        ready = json.loads(self.proc.stdout.readline())
        self.quic, self.ws, self.ca = ready["quic"], ready["ws"], ready["ca"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Headless:
    """The headless program; its book's update count is followed from its depth-update events."""

    def __init__(self, bin_dir, sim, transport, home, record=False):
        args = [os.path.join(bin_dir, "ladderview-headless"), "--api-key", API_KEY]
        if transport == "quic":
            args += ["--protocol", "quic", "--quic-url", "quic://" + sim.quic]
        else:
            args += ["--protocol", "ws", "--remote", sim.ws]  # the ready line gives the whole URL
        env = dict(os.environ)
        env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"), "XDG_RUNTIME_DIR": home,
                    "XDG_DATA_HOME": os.path.join(home, "data"), "LADDERVIEW_EXTRA_CA": sim.ca, "NO_COLOR": "1"})
        for name in ("DBUS_SESSION_BUS_ADDRESS", "LADDERVIEW_LOG"):
            env.pop(name, None)
        self.log_path = os.path.join(home, "headless.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True, env=env, preexec_fn=pinned("viewer"))
        self.update_count = 0
        self.replies = {}
        self.lock = threading.Condition()
        threading.Thread(target=self._follow, daemon=True).start()
        if record:
            self.proc.stdin.write(json.dumps({"id": 0, "cmd": "set_recording", "args": {"enabled": True}}) + "\n")
        self.proc.stdin.write(json.dumps({"id": 1, "cmd": "connect",
                                          "args": {"symbol": "abat", "depth": 10}}) + "\n")
        self.proc.stdin.flush()

    def _follow(self):
        for line in self.proc.stdout:
            if line.startswith('{"id"'):
                with self.lock:
                    reply = json.loads(line)
                    self.replies[reply["id"]] = reply
                    self.lock.notify_all()
                continue
            if '"depth-update"' not in line:
                continue
            try:
                count = json.loads(line)["payload"]["update_count"]
            except (ValueError, KeyError, TypeError):
                continue
            with self.lock:
                self.update_count = count

    def command(self, id, cmd, args, timeout=30):
        """Sends a command and waits for its answer; a refusal ends the benchmark rather than skew its figures."""
        self.proc.stdin.write(json.dumps({"id": id, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        with self.lock:
            if not self.lock.wait_for(lambda: id in self.replies, timeout):
                raise RuntimeError(f"no answer to {cmd}")
            reply = self.replies.pop(id)
        if "error" in reply:
            raise RuntimeError(f"{cmd} refused: {reply['error']}")
        return reply["ok"]

    def updates(self):
        with self.lock:
            return self.update_count

    def stop(self):
        """Ends the program; returns its CPU seconds over the whole session (read just before the end)."""
        total = cpu_seconds(self.proc.pid)
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        return total

    def recorder_cpu(self):
        """The recorder tasks' own CPU seconds, from their "Recording ended" lines; None without one."""
        total = None
        with open(self.log_path) as f:
            for line in f:
                m = re.search(r"Recording ended: .* \((\d+) events written with (\d+) ms of the recorder's CPU", line)
                if m:
                    total = (total or 0) + int(m.group(2)) / 1000
        return total
        return None


def start_profiler(kind, pid, out):
    if kind == "perf":
        # The program is built without frame pointers: only DWARF unwinding gives whole call chains.
        args = ["perf", "record", "--call-graph", "dwarf,16384", "-F", "1999", "-q", "-o", out + ".perf.data",
                "-p", str(pid)]
    else:
        args = ["strace", "-c", "-f", "-o", out + ".strace.txt", "-p", str(pid)]
    return subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop_profiler(proc):
    if proc is None:
        return
    proc.send_signal(2)
    proc.wait(timeout=60)


def run_one(bin_dir, transport, rate, seconds, profile=None, profile_dir=None, record=False):
    sim = Simulator(bin_dir, rate)
    recorded = 0
    with tempfile.TemporaryDirectory(prefix="lv-pipeline-") as home:
        os.makedirs(os.path.join(home, "config"), exist_ok=True)
        viewer = Headless(bin_dir, sim, transport, home, record)
        try:
            time.sleep(SETTLE_SECONDS)
            profiler = None
            if profile:
                name = os.path.join(profile_dir, f"{transport}-{rate}")
                profiler = start_profiler(profile, viewer.proc.pid, name)
            start_wall, start_cpu, start_updates = time.monotonic(), cpu_seconds(viewer.proc.pid), viewer.updates()
            time.sleep(seconds)
            wall = time.monotonic() - start_wall
            cpu = cpu_seconds(viewer.proc.pid) - start_cpu
            updates = viewer.updates() - start_updates
            stop_profiler(profiler)
        finally:
            session_cpu = viewer.stop()
            sim.stop()
        recorder_cpu = viewer.recorder_cpu() if record else None
        folder = os.path.join(home, "data", "ladderview", "recordings")
        if record and os.path.isdir(folder):
            recorded = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))
    rate_in = updates / wall
    return {
        "transport": transport,
        "rate": rate,
        "record": record,
        "recorded_bytes": recorded,
        "messages_per_second": rate_in,
        "cpu_share": cpu / wall,
        "cpu_per_million": cpu / updates * 1e6 if updates else float("nan"),
        # The recorder task's share of the program's CPU over the whole session, both taken in the same run.
        "recorder_share": recorder_cpu / session_cpu if recorder_cpu is not None and session_cpu else None,
    }


def run_alternating(bin_dir, transport, rate, seconds, phase):
    sim = Simulator(bin_dir, rate)
    totals = {False: [0, 0, 0.0], True: [0, 0, 0.0]}  # CPU ns, messages, wall seconds
    with tempfile.TemporaryDirectory(prefix="lv-pipeline-") as home:
        os.makedirs(os.path.join(home, "config"), exist_ok=True)
        viewer = Headless(bin_dir, sim, transport, home)
        try:
            time.sleep(SETTLE_SECONDS)
            record = False
            wall, cpu, updates = time.monotonic(), cpu_ns(viewer.proc.pid), viewer.updates()
            for n in range(max(2, round(seconds / phase))):
                time.sleep(phase)
                viewer.command(100 + n, "set_recording", {"enabled": not record})
                now_wall, now_cpu, now_updates = time.monotonic(), cpu_ns(viewer.proc.pid), viewer.updates()
                t = totals[record]
                t[0] += now_cpu - cpu
                t[1] += now_updates - updates
                t[2] += now_wall - wall
                wall, cpu, updates = now_wall, now_cpu, now_updates
                record = not record
        finally:
            viewer.stop()
            sim.stop()
        recorder_cpu = viewer.recorder_cpu()
    (off_cpu, off_n, off_wall), (on_cpu, on_n, on_wall) = totals[False], totals[True]
    return {
        "transport": transport,
        "rate": rate,
        "off_per_million": off_cpu / 1e9 / off_n * 1e6 if off_n else float("nan"),
        "on_per_million": on_cpu / 1e9 / on_n * 1e6 if on_n else float("nan"),
        "off_share": off_cpu / 1e9 / off_wall,
        "on_share": on_cpu / 1e9 / on_wall,
        "messages_per_second": (off_n + on_n) / (off_wall + on_wall),
        "recorder_share": recorder_cpu / (on_cpu / 1e9) if recorder_cpu is not None and on_cpu else None,
    }


def print_alternating(rows):
    print("| transport | stream | messages/s into the book | CPU per million, recording off | on | added "
          "| share of a core, off | on | added | recorder task, share of the on CPU |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    groups = {}
    for r in rows:
        groups.setdefault((r["transport"], r["rate"]), []).append(r)
    for (t, rate), runs in groups.items():
        stream = "--blast" if rate == "blast" else f"{rate:,} msg/s"
        for r in runs + ([] if len(runs) == 1 else [None]):
            if r is None:  # the medians of the runs above
                keys = ("messages_per_second", "off_per_million", "on_per_million", "off_share", "on_share")
                r = {k: statistics.median(x[k] for x in runs) for k in keys}
                shares = [x["recorder_share"] for x in runs if x["recorder_share"] is not None]
                r["recorder_share"] = statistics.median(shares) if shares else None
                label = f"**median of {len(runs)}**"
                added = [x["on_per_million"] / x["off_per_million"] - 1 for x in runs]
                points = [x["on_share"] - x["off_share"] for x in runs]
                added, points = statistics.median(added), statistics.median(points)
            else:
                label = stream
                added = r["on_per_million"] / r["off_per_million"] - 1
                points = r["on_share"] - r["off_share"]
            task = f"{100 * r['recorder_share']:.1f} %" if r["recorder_share"] is not None else "-"
            print(f"| {t} | {label} | {r['messages_per_second']:,.0f} | {r['off_per_million']:.2f} s "
                  f"| {r['on_per_million']:.2f} s | {100 * added:+.1f} % | {100 * r['off_share']:.2f} % "
                  f"| {100 * r['on_share']:.2f} % | {100 * points:+.2f} points | {task} |")


def run_floor(bin_dir, rate, seconds):
    floor = os.path.join(bin_dir, "floor_ws")
    if not os.access(floor, os.X_OK):
        return None
    sim = Simulator(bin_dir, rate)
    try:
        out = subprocess.run([floor, f"{sim.ws}?api_key={API_KEY}", str(seconds)], capture_output=True, text=True,
                             timeout=seconds + 30).stdout
        result = json.loads(out)
    finally:
        sim.stop()
    if not result["updates"]:
        return None
    return result["cpu"] / result["updates"] * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build/default")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rates", default="2000,20000,blast")
    parser.add_argument("--transports", default="ws,quic")
    parser.add_argument("--record", choices=["off", "on", "both", "alternate"], default="off")
    parser.add_argument("--phase", type=float, default=5.0)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--pin", action="store_true")
    parser.add_argument("--profile", choices=["perf", "strace"])
    parser.add_argument("--profile-dir", default=".")
    options = parser.parse_args()
    bin_dir = os.path.join(options.build_dir, "bin")
    if options.profile:
        os.makedirs(options.profile_dir, exist_ok=True)  # perf fails without a word when it cannot write there
    for program in ("ladderview-relay-sim", "ladderview-headless"):
        if not os.access(os.path.join(bin_dir, program), os.X_OK):
            sys.exit(f"pipeline: {program} is not built in {bin_dir}")
    rates = [r if r == "blast" else int(r) for r in options.rates.split(",")]
    if options.pin:
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            sys.exit("pipeline: --pin needs two CPUs")
        PIN["sim"], PIN["viewer"] = {cpus[0]}, {cpus[1]}

    load_before = os.getloadavg()[0]
    if options.record == "alternate":
        rows = [run_alternating(bin_dir, t, r, options.seconds, options.phase)
                for t in options.transports.split(",") for r in rates for _ in range(options.repeat)]
        load_after = os.getloadavg()[0]
        print(f"load average (1 min): {load_before:.2f} before, {load_after:.2f} after; {options.seconds:g} s each, "
              f"recording turned on and off every {options.phase:g} s\n")
        print_alternating(rows)
        return
    rows = []
    for t in options.transports.split(","):
        for r in rates:
            for _ in range(options.repeat):
                for record in {"off": [False], "on": [True], "both": [False, True]}[options.record]:
                    row = run_one(bin_dir, t, r, options.seconds, options.profile, options.profile_dir, record)
                    floor_wanted = t == "ws" and not options.profile and not record and options.repeat == 1
                    row["floor"] = run_floor(bin_dir, r, options.seconds) if floor_wanted else None
                    rows.append(row)
    load_after = os.getloadavg()[0]

    print(f"load average (1 min): {load_before:.2f} before, {load_after:.2f} after; {options.seconds:g} s each\n")
    print("| transport | stream | messages/s into the book | CPU, share of a core | CPU per million messages "
          "| floor receiver, CPU per million | ratio to the floor |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        stream = "--blast" if r["rate"] == "blast" else f"{r['rate']:,} msg/s"
        if r["record"]:
            stream += f", recording ({r['recorded_bytes'] / 1e6:.1f} MB"
            if r["recorder_share"] is not None:
                stream += f"; its task {100 * r['recorder_share']:.1f} % of the CPU"
            stream += ")"
        floor = f"{r['floor']:.2f} s | {r['cpu_per_million'] / r['floor']:.1f}x" if r["floor"] else "- | -"
        print(f"| {r['transport']} | {stream} | {r['messages_per_second']:,.0f} | {100 * r['cpu_share']:.1f} % "
              f"| {r['cpu_per_million']:.2f} s | {floor} |")


    if options.record == "both":
        print("\n| transport | stream | CPU per million, recording off | on | added |")
        print("|---|---|---|---|---|")
        for off, on in zip(rows[0::2], rows[1::2]):
            stream = "--blast" if off["rate"] == "blast" else f"{off['rate']:,} msg/s"
            added = on["cpu_per_million"] / off["cpu_per_million"] - 1
            print(f"| {off['transport']} | {stream} | {off['cpu_per_million']:.2f} s | {on['cpu_per_million']:.2f} s "
                  f"| {100 * added:+.1f} % |")

    if options.repeat > 1:
        print(f"\nMedians of {options.repeat} runs:\n")
        print("| transport | stream | recording | CPU per million messages | runs |")
        print("|---|---|---|---|---|")
        groups = {}
        for r in rows:
            groups.setdefault((r["transport"], r["rate"], r["record"]), []).append(r["cpu_per_million"])
        for (t, rate, record), values in groups.items():
            stream = "--blast" if rate == "blast" else f"{rate:,} msg/s"
            runs = ", ".join(f"{v:.2f}" for v in values)
            print(f"| {t} | {stream} | {'on' if record else 'off'} | {statistics.median(values):.2f} s | {runs} |")


if __name__ == "__main__":
    main()
