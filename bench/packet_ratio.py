#!/usr/bin/python3
"""Runs lyr_bench_packet and prints the engine's per-packet cost divided by the bare AEAD's.

Usage: /usr/bin/python3 bench/packet_ratio.py [--bench PATH] [--repetitions N] [--min-time S]
           [--markdown OUT] [--json OUT]

The benchmarks run with repetitions in random interleaving (the engine and the baseline take
turns, so a busy machine slows both alike) and the medians of the repetitions are compared:
engine_send ÷ openssl_seal and engine_recv ÷ openssl_open, per IP packet size and content.
"""

import argparse
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
NAME = re.compile(r"^(?P<bench>[a-z_]+)(/(?P<variant>plain|finger|nolz4))?/size:(?P<size>\d+)"
                  r"/random:(?P<random>\d)")


def run_bench(path, repetitions, min_time):
    out = subprocess.run(
        [path, "--benchmark_format=json", "--benchmark_repetitions=%d" % repetitions,
         "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true",
         "--benchmark_min_time=%s" % min_time],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=1800, check=True)
    return json.loads(out.stdout)


def medians(report):
    """{(bench, variant, size, random): row} of the median aggregates."""
    out = {}
    for b in report["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        m = NAME.match(b["run_name"])
        if not m:
            continue
        key = (m["bench"], m["variant"] or "", int(m["size"]), int(m["random"]))
        out[key] = b
    return out


def ns(row):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[row["time_unit"]]
    return row["cpu_time"] * scale


def table(rows):
    lines = ["| path | variant | IP size | content | engine ns/pkt | baseline ns/pkt | ratio "
             "| engine allocs/pkt | wire bytes |", "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append("| %s | %s | %d | %s | %.0f | %.0f | %.2f | %.2f | %d |" % (
            r["path"], r["variant"], r["size"], r["content"], r["engine_ns"], r["baseline_ns"],
            r["ratio"], r["allocs_per_pkt"], r["wire_bytes"]))
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bench", default=os.path.join(HERE, "..", "build", "release", "bench",
                                                        "lyr_bench_packet"))
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--min-time", default="0.2")
    parser.add_argument("--markdown")
    parser.add_argument("--json")
    args = parser.parse_args()

    report = run_bench(args.bench, args.repetitions, args.min_time)
    med = medians(report)
    rows = []
    for (bench, variant, size, random), row in sorted(med.items()):
        if not bench.startswith("engine_"):
            continue
        baseline = med.get(("openssl_seal" if bench == "engine_send" else "openssl_open", "",
                            size, random))
        if baseline is None:
            continue
        rows.append({
            "path": "send" if bench == "engine_send" else "receive",
            "variant": variant,
            "size": size,
            "content": "random" if random else "compressible",
            "engine_ns": ns(row),
            "baseline_ns": ns(baseline),
            "ratio": ns(row) / ns(baseline),
            "allocs_per_pkt": row.get("allocs_per_pkt", float("nan")),
            "wire_bytes": int(row.get("wire_bytes", 0)),
        })
    rows.sort(key=lambda r: (r["path"] != "send", r["variant"], r["size"], r["content"]))
    text = table(rows)
    ctx = report.get("context", {})
    text += "\n%d repetitions (medians, random interleaving), %s CPUs, load %s; OpenSSL " \
            "allocations counted: %s.\n" % (args.repetitions, ctx.get("num_cpus"),
                                            ctx.get("load_avg"),
                                            ctx.get("openssl_allocations_counted"))
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"context": ctx, "rows": rows}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
