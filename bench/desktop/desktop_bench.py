#!/usr/bin/python3
"""The desktop program as a user meets it: start-up time, cost at rest and memory (root).

The program runs on a private desktop (Xvfb, openbox, a session bus) in a client namespace of the
end-to-end lab (tests/e2e/program_lab.py): the test config server, the fake relay server with its
service catalog and one peer engine (lyr-probe), all on a bridge with no route out.

Start-up (`--runs` starts of each program, alternating when a baseline is given; one unmeasured
start first warms the caches a returning user has): the program is started plainly, as from a
launcher, and watched from the X server (tests/e2e/screen_paint.py): its window viewable, its web
process spawned, and the first page painted (the window's area on the screen no longer blank).
Times are from the process's own start (its start time in /proc).

At rest: the program is driven through WebKitWebDriver across first start and connect; on each
page, disconnected (node selector, settings) and connected (connection details, node selector,
service centre, settings), it is left alone for `--settle-seconds`, then for `--idle-seconds`
during which the CPU time of the program and its web processes (every thread's scheduler count)
is taken, as a percentage of one core (the X server's share apart); then the memory (resident
and proportional) of the same processes.

With `--baseline OTHER_PROGRAM` both run in the same session, turn about, and the table gives
program / baseline. No figure is asserted: the run fails only when the program cannot be
driven. `--smoke` is the short run of scripts/test.sh (one start, two pages, two seconds each).

Usage: desktop_bench.py --program PATH/tessaline --probe PATH/lyr-probe [--baseline PATH]
           [--runs 5] [--idle-seconds 60] [--idle-runs 1] [--settle-seconds 10]
           [--states connected/connected,...|none] [--env NAME=VALUE ...]
           [--perf FOLDER] [--markdown OUT] [--json OUT] [--smoke]
"""

import argparse
import glob
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import program_pages as pages  # noqa: E402
import screen_paint  # noqa: E402
from netns_lab import CheckFailed  # noqa: E402
from program_lab import LAB_SERVERS, ProgramLab, copy_logs  # noqa: E402
from webdriver_client import WebDriverError  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
DEVICE_NAME = "bench-device"
PEER_NAME = "bench-peer"
SERVER_NAME = LAB_SERVERS[0]["server_name"]
# (state, menu item, text the page shows); the first disconnected page is where first start ends.
DISCONNECTED_PAGES = [("node-selector", "节点选择", "请选择接入节点"), ("settings", "设置", "界面主题")]
CONNECTED_PAGES = [("connected", "连接详情", "已连接至："),
                   ("node-selector", "节点选择", "请选择接入节点"),
                   ("service-center", "服务中心", "Lab files"), ("settings", "设置", "界面主题")]
ALL_STATES = ["disconnected/" + p[0] for p in DISCONNECTED_PAGES] + \
    ["connected/" + p[0] for p in CONNECTED_PAGES]
# Toasts (3 s), the page's first requests and the engine's first measurements end, and the web
# process's collectors run once, before a measurement.
SETTLE_SECONDS = 10.0


class Failed(AssertionError):
    pass


# ---- processes -------------------------------------------------------------------------------

def _stat(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    fields = text.rsplit(")", 1)[1].split()
    return {"comm": text[text.index("(") + 1:text.rindex(")")], "ppid": int(fields[1]),
            "start": int(fields[19]) / CLK_TCK}


def process_tree(root):
    """{pid: stat} of `root` and every descendant."""
    stats = {}
    for path in glob.glob("/proc/[0-9]*"):
        pid = int(path[6:])
        st = _stat(pid)
        if st:
            stats[pid] = st
    tree, i = [root], 0
    while i < len(tree):
        tree += [pid for pid, st in stats.items() if st["ppid"] == tree[i]]
        i += 1
    return {pid: stats[pid] for pid in tree if pid in stats}


def per_thread(pids, name, read):
    """{(pid, thread id): read(text of /proc/PID/task/TID/NAME)} of every thread of `pids`."""
    out = {}
    for pid in pids:
        for path in glob.glob("/proc/%d/task/*/%s" % (pid, name)):
            try:
                with open(path) as f:
                    out[(pid, int(path.split("/")[4]))] = read(f.read())
            except (OSError, ValueError, IndexError, StopIteration):
                pass
    return out


def cpu_seconds(pids):
    """{(pid, thread id): seconds on a CPU} of every thread of `pids`, from the scheduler's own
    nanosecond count (the per-process tick count is too coarse for a few per mille)."""
    return per_thread(pids, "schedstat", lambda text: int(text.split()[0]) / 1e9)


def wakeups(pids):
    """{(pid, thread id): times the thread went to sleep of its own accord}: each is a wake-up."""
    return per_thread(pids, "status", lambda text: next(
        int(line.split()[1]) for line in text.splitlines()
        if line.startswith("voluntary_ctxt_switches:")))


def memory_mib(pids):
    """(resident, proportional) MiB of `pids` together."""
    rss = pss = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss / 1024, pss / 1024


def boot_clock():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


# ---- start-up --------------------------------------------------------------------------------

def home_env(folder):
    """The environment that gives a program its own home (settings, caches, logs) in `folder`."""
    return {"HOME": folder, "XDG_DATA_HOME": os.path.join(folder, "data"),
            "XDG_CONFIG_HOME": os.path.join(folder, "config"),
            "XDG_CACHE_HOME": os.path.join(folder, "cache"),
            "VEK_CLIENT_LOG_DIR": os.path.join(folder, "logs")}


def measure_start(plab, screen, program, key, home, timeout=60):
    """One plain start of `program` with its home in `home` -> {window, web_process, painted}
    in seconds from the process's start; the program is ended afterwards."""
    instance = plab.start_program(key, program, extra_env=home_env(home), driven=False)
    proc = instance.program_process
    try:
        pid = proc.pid
        started = _stat(pid)["start"]
        deadline = boot_clock() + timeout
        found = {}
        area = None
        while "painted" not in found:
            now = boot_clock()
            if now >= deadline or not proc.alive():
                raise Failed("%s: no page on the screen %.0fs after the start (found %s)" % (
                    program, timeout, sorted(found)))
            if area is None:
                area = screen.window_of(pid)
                if area is not None:
                    found["window"] = now - started
            else:
                picture = screen.grab(area)
                if picture is not None and not picture.blank():
                    found["painted"] = now - started
            if "web_process" not in found:
                web = [st for st in process_tree(pid).values()
                       if st["comm"].startswith("WebKitWebProces")]
                if web:
                    found["web_process"] = min(st["start"] for st in web) - started
            time.sleep(0.005)
        return found
    finally:
        plab.lab.stop(proc)
        del plab.instances[key]


# ---- at rest ---------------------------------------------------------------------------------

def program_pids(instance):
    return sorted(process_tree(instance.program_process.pid))


def thread_name(pid, tid):
    try:
        with open("/proc/%d/task/%d/comm" % (pid, tid)) as f:
            return f.read().strip()
    except OSError:
        return str(tid)


def start_profiler(pids, folder, label):
    """`perf record` of `pids` (every thread, with call chains) into FOLDER/LABEL.data."""
    os.makedirs(folder, exist_ok=True)
    out = os.path.join(folder, label.replace("/", "-") + ".data")
    return subprocess.Popen(["perf", "record", "-q", "-g", "-F", "997", "-o", out, "-p",
                             ",".join(str(p) for p in pids)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def stop_profiler(profiler):
    profiler.send_signal(signal.SIGINT)
    try:
        profiler.wait(30)
    except subprocess.TimeoutExpired:
        profiler.kill()
        profiler.wait()


def measure_idle(plab, instance, seconds, profile=None, label=""):
    """CPU % of one core of the program and its web processes over `seconds` at rest, the X
    server's apart, then their memory. With `profile` (a folder) the same span is recorded by
    perf."""
    pids = program_pids(instance)
    xvfb = plab.desktop.xvfb.pid
    profiler = start_profiler(pids, profile, label) if profile else None
    woke_before = wakeups(pids)
    before, x_before, t0 = cpu_seconds(pids), cpu_seconds([xvfb]), time.monotonic()
    try:
        time.sleep(seconds)
    finally:
        if profiler:
            stop_profiler(profiler)
    pids_after = program_pids(instance)
    after, x_after, wall = cpu_seconds(pids_after), cpu_seconds([xvfb]), time.monotonic() - t0
    woke_after = wakeups(pids_after)
    # A thread that ended meanwhile is not counted; a new one counts from its start.
    used = {task: after[task] - before.get(task, 0.0) for task in after}
    x_used = sum(x_after.values()) - sum(x_before.get(t, 0.0) for t in x_after)
    rss, pss = memory_mib(pids_after)
    by_process, by_thread, wakes_by_thread = {}, {}, {}
    for (pid, tid), seconds in used.items():
        name = (_stat(pid) or {}).get("comm", str(pid))
        by_process[name] = by_process.get(name, 0.0) + 100 * seconds / wall
        thread = name + "/" + thread_name(pid, tid)
        by_thread[thread] = by_thread.get(thread, 0.0) + 100 * seconds / wall
        woke = woke_after.get((pid, tid), 0) - woke_before.get((pid, tid), 0)
        wakes_by_thread[thread] = wakes_by_thread.get(thread, 0.0) + woke / wall
    return {"cpu": 100 * sum(used.values()) / wall, "x_cpu": 100 * x_used / wall, "rss": rss,
            "pss": pss, "processes": len(pids_after), "by_process": by_process,
            "by_thread": by_thread, "wakeups": sum(wakes_by_thread.values()),
            "wakeups_by_thread": wakes_by_thread}


def open_page(instance, item, text):
    instance.wd.click_text(item)
    pages.wait_page(instance.wd, text, timeout=30)


def idle_walk(plab, program, key, seconds, wanted, settle, profile=None):
    """First start, the disconnected pages, connect, the connected pages -> {state: figures} of
    the states in `wanted`."""
    instance = plab.start_program(key, program)
    try:
        instance.wd.wait_for(lambda d: d.page_text(), 30, "the page")
        shots = os.path.join(plab.tmpdir, "shots-" + key)
        # The machine is bound after the first walk: later walks go straight to the servers.
        first = instance.wd.wait_for(lambda d: next(
            (t for t in ("请输入设备名", "请选择接入节点") if t in (d.page_text() or "")), None),
            40, "the register page or the server list")
        if first == "请输入设备名":
            pages.first_start(plab, instance, DEVICE_NAME, shots, [SERVER_NAME])
        results = {}

        def measure_pages(connection, page_list, first):
            for name, item, text in page_list:
                state = connection + "/" + name
                if state not in wanted:
                    continue
                if name != first:
                    open_page(instance, item, text)
                time.sleep(settle)
                results[state] = measure_idle(plab, instance, seconds, profile, state)

        measure_pages("disconnected", DISCONNECTED_PAGES, "node-selector")
        if not any(state.startswith("connected/") for state in wanted):
            return results
        open_page(instance, "节点选择", "请选择接入节点")
        pages.connect(plab, instance, SERVER_NAME, shots)
        pages.peer_with_latency(instance.wd)
        measure_pages("connected", CONNECTED_PAGES, "connected")
        return results
    finally:
        instance.quit_driver()
        if instance.program_process:
            plab.lab.stop(instance.program_process)
        if instance.driver:
            plab.lab.stop(instance.driver)
        del plab.instances[key]


# ---- report ----------------------------------------------------------------------------------

def median(values):
    return statistics.median(values) if values else None


def fmt(value, digits=2):
    return "-" if value is None else "%.*f" % (digits, value)


def ratio(a, b):
    return None if a is None or not b else a / b


def table(results, names):
    """Markdown rows: each figure's median per program, and program / baseline."""
    lines = []
    head = ["figure"] + names + (["ratio"] if len(names) == 2 else [])
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "---|" * len(head))
    figures = [("start: window viewable (s)", "start", "window", 3),
               ("start: web process spawned (s)", "start", "web_process", 3),
               ("start: first page painted (s)", "start", "painted", 3)]
    states = []
    for name in names:
        for state in results[name]["idle"]:
            if state not in states:
                states.append(state)
    for state in states:
        figures += [("%s: CPU %% of a core" % state, state, "cpu", 2),
                    ("%s: X server CPU %%" % state, state, "x_cpu", 2),
                    ("%s: RSS MiB" % state, state, "rss", 0),
                    ("%s: PSS MiB" % state, state, "pss", 0)]
    for label, group, key, digits in figures:
        row = [label]
        meds = []
        for name in names:
            runs = results[name]["start"] if group == "start" else \
                results[name]["idle"].get(group, [])
            values = [r[key] for r in runs if key in r]
            meds.append(median(values))
            spread = " (%s)" % " ".join(fmt(v, digits) for v in values) if len(values) > 1 else ""
            row.append(fmt(meds[-1], digits) + spread)
        if len(names) == 2:
            row.append(fmt(ratio(meds[0], meds[1]), 2))
        lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# ---- main ------------------------------------------------------------------------------------

def interrupt(*_):
    raise KeyboardInterrupt()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--probe", required=True, help="lyr-probe, the peer engine")
    parser.add_argument("--baseline", help="another build of the program to compare with")
    parser.add_argument("--runs", type=int, default=5, help="measured starts of each program")
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--idle-runs", type=int, default=1)
    parser.add_argument("--settle-seconds", type=float, default=SETTLE_SECONDS,
                        help="wait on a page before its measurement at rest")
    parser.add_argument("--states", help="comma-separated states at rest to measure, or none "
                        "(default all: %s)" % ",".join(ALL_STATES))
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="extra environment of the program (both programs)")
    parser.add_argument("--smoke", action="store_true",
                        help="one start, two pages at rest for two seconds: checks it runs")
    parser.add_argument("--perf", metavar="FOLDER", help="record each measurement at rest with "
                        "perf into FOLDER/PROGRAM/STATE.data (the figures then include perf's "
                        "own cost)")
    parser.add_argument("--logs", metavar="FOLDER",
                        help="where the servers' and programs' logs go when the run fails")
    parser.add_argument("--markdown")
    parser.add_argument("--json")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("desktop_bench needs root (network namespaces, TUN devices)", file=sys.stderr)
        return 77
    wanted = ALL_STATES if not args.states else \
        [] if args.states == "none" else args.states.split(",")
    if args.smoke:
        args.runs, args.idle_seconds, args.idle_runs, args.baseline = 1, 2, 1, None
        args.settle_seconds = 1
        wanted = ["disconnected/node-selector", "connected/connected"]
    unknown = set(wanted) - set(ALL_STATES)
    if unknown:
        parser.error("unknown states %s" % ", ".join(sorted(unknown)))
    programs = {"program": os.path.abspath(args.program)}
    if args.baseline:
        programs["baseline"] = os.path.abspath(args.baseline)
    names = list(programs)
    extra_env = dict(item.split("=", 1) for item in args.env)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupt)

    tmp = tempfile.mkdtemp(prefix="tessaline-bench-")
    plab = None
    results = {name: {"start": [], "idle": {}} for name in names}
    loads = [load_average()]
    try:
        # The relay ends by itself after its lifetime: give it the whole run with room (a start
        # takes up to a minute, a walk connects and settles on each page).
        walk_seconds = len(wanted) * (args.idle_seconds + args.settle_seconds + 30) + 180
        lifetime = 600 + len(names) * ((args.runs + 1) * 60 + args.idle_runs * walk_seconds)
        plab = ProgramLab(tmp, prefix="tdb", relay_lifetime=lifetime)
        plab.start_peer(args.probe, PEER_NAME)
        if extra_env:
            _with_env(plab, extra_env)
        screen = plab.desktop.screen()
        # Start-up: each program keeps its own home (a returning user's caches), warmed once.
        order = list(names)
        warm_up = 0 if args.smoke or args.runs == 0 else 1
        for run in range(args.runs + warm_up):
            for name in order:
                figures = measure_start(plab, screen, programs[name], "a",
                                        os.path.join(tmp, "start-home-" + name))
                if run >= warm_up:
                    results[name]["start"].append(figures)
                print("start %s run %d: %s" % (name, run, ", ".join(
                    "%s %.3fs" % kv for kv in sorted(figures.items()))), flush=True)
            order.reverse()
        loads.append(load_average())
        for run in range(args.idle_runs if wanted else 0):
            for name in order:
                walk = idle_walk(plab, programs[name], "a", args.idle_seconds, wanted,
                                 args.settle_seconds,
                                 os.path.join(args.perf, name) if args.perf else None)
                for state, figures in walk.items():
                    results[name]["idle"].setdefault(state, []).append(figures)
                    print("at rest %s %s: CPU %.2f %% (%s; X %.2f %%), RSS %.0f MiB, PSS %.0f "
                          "MiB" % (name, state, figures["cpu"], ", ".join(
                              "%s %.2f" % kv for kv in sorted(figures["by_process"].items())),
                              figures["x_cpu"], figures["rss"], figures["pss"]), flush=True)
                    busiest = sorted(figures["by_thread"].items(), key=lambda kv: -kv[1])[:8]
                    print("    threads: " + ", ".join("%s %.2f" % kv for kv in busiest),
                          flush=True)
                    woken = sorted(figures["wakeups_by_thread"].items(),
                                   key=lambda kv: -kv[1])[:8]
                    print("    wake-ups a second: %.1f (%s)" % (figures["wakeups"], ", ".join(
                        "%s %.1f" % kv for kv in woken)), flush=True)
            order.reverse()
        loads.append(load_average())
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    except (Failed, CheckFailed, WebDriverError, screen_paint.NotPainted, OSError) as err:
        print("desktop_bench failed: %s" % err, file=sys.stderr)
        if plab and args.logs:
            copy_logs(plab, args.logs)
            print("logs in %s" % args.logs, file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if plab:
            plab.close()
        shutil.rmtree(tmp, ignore_errors=True)

    text = table(results, names)
    footer = ("%d measured starts per program, at rest %.0f s per page (%d run%s); %d CPUs; "
              "load average %s at the start, %s after the starts, %s at the end." % (
                  len(results[names[0]]["start"]), args.idle_seconds, args.idle_runs,
                  "" if args.idle_runs == 1 else "s", os.cpu_count(), *loads))
    print()
    print(text)
    print()
    print(footer)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n\n" + footer + "\n")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": results, "loads": loads, "programs": programs}, f, indent=1)
    return 0


def _with_env(plab, env):
    """Every program the lab starts gets `env` too."""
    start = plab.start_program

    def start_program(key, program, machine_id=None, extra_env=None, driven=True):
        return start(key, program, machine_id, dict(env, **(extra_env or {})), driven)
    plab.start_program = start_program


if __name__ == "__main__":
    sys.exit(main())
