"""Time and peak memory of the banded batch pass, SeqPairBatch.banded_grad(),
against the bandwidth, on a few long related pairs.

Each row runs in a fresh Python process: it builds the batch, runs the full
score_and_grad() once for the guides (untimed), resets the process's peak
resident set (/proc/self/clear_refs, where the kernel allows it), then times
banded_grad(bandwidth), best of --repeat calls ("sys s": the kernel time of
that call, mostly page faults of fresh DP buffers). "peak MiB" is the resident high-water mark of that
banded calls alone (VmHWM after the reset); "after full MiB" the high-water
mark of the process up to and including the full pass, for comparison.
"full" is a band of max(len_b) columns, which covers every row: the banded
pass over the whole table. The score_and_grad row times the full-DP pass
of the same batch (peak measured the same way).

Cells counts (len_a + 1) * min(2 * bandwidth + 1, len_b + 1) per pair, the
band the longest-first schedule sorts by.

    python bench/bench_banded.py [--pairs 3] [--min-len 5000] [--max-len 8000]
        [--bands 8,32,128,full] [--modes hard,soft] [--threads 1] [--repeat 3] [--double]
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


def make_corpus(pairs, lo, hi, seed=5):
    """DNA pairs: B is A with about 12% substitutions and 2% insertions and
    deletions each, so the best alignment wanders off the diagonal."""
    rng = random.Random(seed)

    def mutate(s):
        out = []
        for c in s:
            r = rng.random()
            if r < 0.02:
                continue
            if r < 0.04:
                out.append(rng.choice("ACGT"))
            out.append(rng.choice("ACGT") if r < 0.16 else c)
        return "".join(out)

    a = ["".join(rng.choice("ACGT") for _ in range(rng.randint(lo, hi))) for _ in range(pairs)]
    return a, [mutate(x) for x in a]


def params(u):
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    return u.AlignParams(u.SubstMatrix(m, "ACGT"), 3.0, 1.0, 3.0, 1.0)


def read_hwm_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def reset_hwm():
    """True when the kernel reset the high-water mark to the current RSS."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def child(args):
    import ulmora_ext as u

    cls = u.SeqPairBatchDouble if args.double else u.SeqPairBatch
    seqs_a, seqs_b = make_corpus(args.pairs, args.min_len, args.max_len)
    batch = cls(args.threads, gap_model="affine", mode="global", grad_mode=args.mode)
    batch.add_many(seqs_a, seqs_b, params(u))
    batch.score_and_grad()
    after_full = read_hwm_kib()
    reset = reset_hwm()
    if args.band == "score_and_grad":
        run = batch.score_and_grad
        cells = sum((len(x) + 1) * (len(y) + 1) for x, y in zip(seqs_a, seqs_b))
    else:
        bw = max(len(y) for y in seqs_b) if args.band == "full" else int(args.band)
        run = lambda: batch.banded_grad(bw)  # noqa: E731
        cells = sum((len(x) + 1) * min(2 * bw + 1, len(y) + 1) for x, y in zip(seqs_a, seqs_b))
    best, best_sys = float("inf"), 0.0
    for _ in range(args.repeat):
        s0 = resource.getrusage(resource.RUSAGE_SELF).ru_stime
        t0 = time.perf_counter()
        total = run()
        seconds = time.perf_counter() - t0
        if seconds < best:
            best = seconds
            best_sys = resource.getrusage(resource.RUSAGE_SELF).ru_stime - s0
    print(json.dumps({"seconds": best, "sys_seconds": best_sys, "peak_kib": read_hwm_kib(),
                      "after_full_kib": after_full, "reset": reset, "cells": cells,
                      "total": total}))


def main():
    ap = argument_parser()
    ap.add_argument("--pairs", type=int, default=3)
    ap.add_argument("--min-len", type=int, default=5000)
    ap.add_argument("--max-len", type=int, default=8000)
    ap.add_argument("--bands", default="8,32,128,full")
    ap.add_argument("--modes", default="hard,soft")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--double", action="store_true")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--mode", help=argparse.SUPPRESS)
    ap.add_argument("--band", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return

    seqs_a, seqs_b = make_corpus(args.pairs, args.min_len, args.max_len)
    print(f"{args.pairs} affine global pairs, lengths "
          f"{', '.join(f'{len(x)}x{len(y)}' for x, y in zip(seqs_a, seqs_b))}; "
          f"{'double' if args.double else 'float'}; n_threads {args.threads}; "
          f"load average {os.getloadavg()[0]:.2f}")
    print(f"{'grad_mode':9} {'band':>14} {'seconds':>9} {'sys s':>7} {'Mcells':>9} {'GCUPS':>7} "
          f"{'peak MiB':>9} {'after full MiB':>15}")
    for mode in args.modes.split(","):
        for band in args.bands.split(",") + ["score_and_grad"]:
            cmd = [sys.executable, os.path.abspath(__file__), "--child", "--mode", mode,
                   "--band", band, "--pairs", str(args.pairs), "--min-len", str(args.min_len),
                   "--max-len", str(args.max_len), "--threads", str(args.threads), "--repeat", str(args.repeat)]
            if args.double:
                cmd.append("--double")
            r = json.loads(subprocess.run(cmd, capture_output=True, text=True,
                                          check=True).stdout.splitlines()[-1])
            peak = r["peak_kib"] / 1024.0
            print(f"{mode:9} {band:>14} {r['seconds']:9.3f} {r['sys_seconds']:7.3f} "
                  f"{r['cells'] / 1e6:9.3f} "
                  f"{r['cells'] / r['seconds'] / 1e9:7.3f} {peak:9.1f}"
                  f"{'' if r['reset'] else '*'} {r['after_full_kib'] / 1024.0:14.1f}",
                  flush=True)
    print(f"load average {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
