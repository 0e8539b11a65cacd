"""Streamed align() against the stored route (add_many + score_and_grad) on
the same protein pairs: pairs per second and peak resident memory, for
grad_mode "none", "hard" and "soft", at 1 thread and all cores; and the
per-call latency of align() on 1, 10 and 100 pairs.

Every throughput figure runs in a fresh interpreter: the corpus (related
pairs of 50-300 letters, B being A with about 25% substitutions and 3%
insertions and deletions) is built, then one timed call of the route. The
stored route's time covers add_many and score_and_grad together, since that
is what a caller who only wants the scores and the summed gradient pays.
Peak RSS is the process's VmHWM after the call; "call peak" is how much the
call raised it above the resident set just before it (the peak is restarted
through /proc/self/clear_refs). Other work on the machine lowers every
figure; the load average is printed before and after.

    python bench/bench_align.py [--pairs 100000] [--double] [--repeat 1]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap
import time

CHILD = textwrap.dedent(
    """
    import json, sys, time
    import numpy as np
    import ulmora_ext as u

    PROTEIN = "ACDEFGHIKLMNPQRSTVWY"
    route, grad_mode, threads, pairs, double, seed = sys.argv[1:7]
    threads, pairs, double, seed = int(threads), int(pairs), double == "1", int(seed)

    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key):
                return int(line.split()[1]) * 1024

    def corpus(n, lo, hi, seed):
        rng = np.random.default_rng(seed)
        letters = np.frombuffer(PROTEIN.encode(), dtype=np.uint8)
        a, b = [], []
        for length in rng.integers(lo, hi + 1, size=n):
            x = letters[rng.integers(0, 20, size=length)]
            r = rng.random(length)
            y = np.where(r < 0.25, letters[rng.integers(0, 20, size=length)], x)
            y = y[r >= 0.03]
            ins = np.flatnonzero(rng.random(len(y)) < 0.03)
            y = np.insert(y, ins, letters[rng.integers(0, 20, size=len(ins))])
            a.append(x.tobytes().decode())
            b.append(y.tobytes().decode())
        return a, b

    a, b = corpus(pairs, 50, 300, seed)
    m = np.full((20, 20), -1.0)
    np.fill_diagonal(m, 2.0)
    p = u.AlignParams(u.SubstMatrix(m, PROTEIN), 3.0, 1.0, 3.0, 1.0)
    cls = u.SeqPairBatchDouble if double else u.SeqPairBatch
    if route == "latency":
        batch = cls(threads, grad_mode=grad_mode)
        out = {}
        for n in (1, 10, 100):
            batch.align(a[:n], b[:n], p)
            reps = max(5, 2000 // n)
            times = []
            for k in range(reps):
                t0 = time.perf_counter()
                batch.align(a[:n], b[:n], p)
                times.append(time.perf_counter() - t0)
            out[n] = sorted(times)[len(times) // 2]
        print(json.dumps(out))
        sys.exit(0)
    batch = cls(threads, grad_mode=grad_mode)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    t0 = time.perf_counter()
    if route == "align":
        scores = batch.align(a, b, p).scores
    else:
        batch.add_many(a, b, p)
        batch.score_and_grad()
        scores = batch.scores()
    seconds = time.perf_counter() - t0
    print(json.dumps({"seconds": seconds, "hwm": status("VmHWM"),
                      "call_peak": status("VmHWM") - before, "checksum": float(np.sum(scores))}))
    """
)


def child(*args):
    out = subprocess.run([sys.executable, "-c", CHILD, *map(str, args)], capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pairs", type=int, default=100000)
    ap.add_argument("--double", action="store_true")
    ap.add_argument("--repeat", type=int, default=1, help="runs per figure; the best is kept")
    ap.add_argument("--modes", default="none,hard,soft")
    args = ap.parse_args()
    cores = os.cpu_count()
    print(f"load average before: {os.getloadavg()}")
    print(f"{args.pairs} protein pairs of 50-300 letters, "
          f"{'SeqPairBatchDouble' if args.double else 'SeqPairBatch'}, affine global")
    print(f"{'grad_mode':9} {'threads':>7} {'route':>7} {'pairs/s':>10} {'peak MiB':>9} "
          f"{'call MiB':>9} {'align/stored':>12}")
    for mode in args.modes.split(","):
        for threads in (1, cores):
            runs = {}
            for route in ("stored", "align"):
                best = None
                for _ in range(args.repeat):
                    r = child(route, mode, threads, args.pairs, int(args.double), 5)
                    if best is None or r["seconds"] < best["seconds"]:
                        best = r
                runs[route] = best
            if runs["stored"]["checksum"] != runs["align"]["checksum"]:
                print(f"  scores differ: {runs['stored']['checksum']} vs {runs['align']['checksum']}")
            ratio = runs["stored"]["seconds"] / runs["align"]["seconds"]
            for route in ("stored", "align"):
                r = runs[route]
                print(f"{mode:9} {threads:7d} {route:>7} {args.pairs / r['seconds']:10.0f} "
                      f"{r['hwm'] / 2**20:9.1f} {r['call_peak'] / 2**20:9.1f} "
                      f"{(f'{ratio:.3f}' if route == 'align' else ''):>12}")
    print("align() latency per call (median), all cores:")
    for mode in args.modes.split(","):
        lat = child("latency", mode, cores, 100, int(args.double), 5)
        print(f"  {mode:5} " + "  ".join(f"{n} pairs {float(t) * 1e3:8.3f} ms" for n, t in lat.items()))
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
