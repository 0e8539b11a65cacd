"""Schedules of the full-DP batch pass on a skewed batch (many short pairs and
a few long ones): schedule "dynamic" against "sorted" (with and without a
reserve), and the score-only pass of grad_mode "none" against the hard pass.

Each configuration runs in a fresh child process, so that its peak RSS
(ru_maxrss) is its own: the child builds the batch, notes its RSS, runs one
untimed warm-up pass and then `--repeat` timed passes, and reports the best
wall time, the peak RSS and the peak minus the RSS after add_many (the
pass's own high-water mark, DP buffers of every worker). Sorted runs use
profile=True and report the spread of the workers' finish_s (max - min) and
the largest finish_s; a small spread means the threads ended together.

Every configuration uses fill "striped" (the sorted schedule applies when
the fill is not "interpair"), affine global alignment, protein, float.

    python bench/bench_schedule.py [--short 4000] [--long 6] [--threads 4] [--repeat 3]
                                   [--traceback auto|pointers]
"""
import argparse
import json
import os
import random
import resource
import subprocess
import sys
import time

import numpy as np

from bench_common import argument_parser

PROTEIN = "ACDEFGHIKLMNPQRSTVWY"


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def corpus(short, long_count, seed=5):
    """short pairs of 50 to 300 letters and long_count pairs of 5,000 to
    10,000, the long ones spread through the insertion order."""
    rng = random.Random(seed)

    def pair(n):
        a = "".join(rng.choice(PROTEIN) for _ in range(n))
        b = []
        for c in a:
            r = rng.random()
            if r < 0.03:
                continue
            if r < 0.06:
                b.append(rng.choice(PROTEIN))
            b.append(rng.choice(PROTEIN) if r < 0.3 else c)
        return a, "".join(b)

    pairs = [pair(rng.randint(50, 300)) for _ in range(short)]
    for k in range(long_count):
        pairs.insert((k * 997 + 13) % len(pairs), pair(rng.randint(5000, 10000)))
    return [a for a, _ in pairs], [b for _, b in pairs]


def child(cfg):
    import ulmora_ext as u
    a, b = corpus(cfg["short"], cfg["long"])
    rng = np.random.default_rng(1)
    m = rng.normal(-1.0, 1.0, size=(20, 20))
    m[np.diag_indices(20)] = rng.uniform(4.0, 6.0, size=20)
    p = u.AlignParams(u.SubstMatrix(m, PROTEIN), 10.0, 1.0, 10.0, 1.0)
    batch = u.SeqPairBatch(cfg["threads"], cfg["traceback"], gap_model="affine",
                           mode="global", grad_mode=cfg["grad_mode"])
    batch.fill = "striped"
    batch.schedule = cfg["schedule"]
    batch.reserve_frac = cfg["reserve_frac"]
    batch.profile = cfg["schedule"] == "sorted"
    batch.add_many(a, b, p)
    base = rss_kib()
    batch.score_and_grad()
    best = float("inf")
    for _ in range(cfg["repeat"]):
        t0 = time.perf_counter()
        batch.score_and_grad()
        best = min(best, time.perf_counter() - t0)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    out = {"seconds": best, "peak_mib": peak / 1024, "pass_mib": (peak - base) / 1024,
           "cells": float(sum((len(x) + 1) * (len(y) + 1) for x, y in zip(a, b)))}
    prof = batch.schedule_profile()
    if prof:
        fin = [r["finish_s"] for r in prof]
        out["finish_spread_s"] = max(fin) - min(fin)
        out["finish_max_s"] = max(fin)
        out["tasks"] = [r["chunk_tasks"] + r["reserve_tasks"] for r in prof]
    print(json.dumps(out))


def main():
    ap = argument_parser()
    ap.add_argument("--short", type=int, default=4000)
    ap.add_argument("--long", type=int, default=6)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--traceback", default="auto",
                    help='"auto" (Hirschberg for long pairs) or "pointers" (full pointer planes)')
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(json.loads(args.child))
        return
    print(f"load average before: {os.getloadavg()}")
    print(f"batch: {args.short} pairs of 50-300 and {args.long} of 5,000-10,000 letters "
          f"(protein, affine global, float, fill striped, traceback {args.traceback}), "
          f"n_threads {args.threads}, "
          f"best of {args.repeat}")
    runs = [("hard", "dynamic", 0.0), ("hard", "sorted", 0.0), ("hard", "sorted", 0.2),
            ("none", "dynamic", 0.0)]
    print(f"{'grad_mode':>9} {'schedule':>8} {'reserve':>7} {'seconds':>8} {'GCUPS':>6} "
          f"{'peak MiB':>9} {'pass MiB':>9} {'finish spread s':>15} {'finish max s':>12}")
    for grad_mode, schedule, frac in runs:
        cfg = dict(short=args.short, long=args.long, threads=args.threads, repeat=args.repeat,
                   grad_mode=grad_mode, schedule=schedule, reserve_frac=frac,
                   traceback=args.traceback)
        res = subprocess.run([sys.executable, os.path.abspath(__file__), "--child",
                              json.dumps(cfg)], capture_output=True, text=True, check=True)
        r = json.loads(res.stdout.strip().splitlines()[-1])
        spread = f"{r['finish_spread_s']:.3f}" if "finish_spread_s" in r else "-"
        fmax = f"{r['finish_max_s']:.3f}" if "finish_max_s" in r else "-"
        label = "(score-only)" if grad_mode == "none" else ""
        print(f"{grad_mode:>9} {schedule:>8} {frac:>7.2f} {r['seconds']:>8.3f} "
              f"{r['cells'] / r['seconds'] / 1e9:>6.2f} {r['peak_mib']:>9.1f} "
              f"{r['pass_mib']:>9.1f} {spread:>15} {fmax:>12} {label}")
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
