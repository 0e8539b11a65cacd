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

With --memory: what score-only align() keeps per problem beyond its
arguments, as one 300-letter protein query against --targets counts of
100-500-letter targets (local affine, integer costs) at 1, 2, 4 and all
cores: the call's peak over the resident set just before it, in bytes a
problem, and the growth between the smallest and largest count a problem
added (the part that does not follow the threads). Each figure runs in a
fresh interpreter, after one align() of ten pairs on the same batch.

With --fills: align() under fill "interpair" (lane groups) against fill
"striped" (every pair alone), on --pairs pairs of 50-150 letters (where
lanes are admitted) and --long-pairs pairs of 500-5,000 (all singles), with
real-valued costs (and on --pairs pairs of 15-35 letters, whose lane tables
all fit the budgets), plus the fraction of pairs admitted to lanes and the
padding efficiency (cells needed over cells computed by the lane calls).
"""
import json
import os
import statistics
import subprocess
import sys
import textwrap
import time

from bench_common import argument_parser

CHILD = textwrap.dedent(
    """
    import json, sys, time
    import numpy as np
    import ulmora_ext as u

    PROTEIN = "ACDEFGHIKLMNPQRSTVWY"
    route, grad_mode, threads, pairs, double, seed = sys.argv[1:7]
    threads, pairs, double, seed = int(threads), int(pairs), double == "1", int(seed)
    lo, hi, fill = (int(sys.argv[7]), int(sys.argv[8]), sys.argv[9]) if len(sys.argv) > 9 else (50, 300, None)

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

    a, b = corpus(pairs, lo, hi, seed)
    m = np.full((20, 20), -1.0)
    np.fill_diagonal(m, 2.0)
    p = u.AlignParams(u.SubstMatrix(m, PROTEIN), 3.0, 1.0, 3.0, 1.0)
    if fill is not None:
        # Real-valued costs: no tie structure the kernels could profit from.
        rng = np.random.default_rng(seed + 1)
        m = rng.normal(-0.5, 1.0, size=(20, 20))
        np.fill_diagonal(m, 2.0 + rng.random(20))
        p = u.AlignParams(u.SubstMatrix(m, PROTEIN), 2.7, 0.6, 2.9, 0.55)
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
    if route == "memory":
        # The corpus of the --memory rows: one query against `pairs` targets.
        rng = np.random.default_rng(seed)
        letters = np.frombuffer(PROTEIN.encode(), dtype=np.uint8)
        q = letters[rng.integers(0, 20, size=300)].tobytes().decode()
        a = [q] * pairs
        ends = np.cumsum(rng.integers(100, 501, size=pairs))
        text = letters[rng.integers(0, 20, size=int(ends[-1]))].tobytes().decode()
        b = [text[e - k:e] for e, k in zip(ends.tolist(), np.diff(ends, prepend=0).tolist())]
        m = np.full((20, 20), -1.0)
        np.fill_diagonal(m, 4.0)
        p = u.AlignParams(u.SubstMatrix(m, PROTEIN), 10.0, 1.0, 10.0, 1.0)
        batch = cls(threads, gap_model="affine", mode="local", grad_mode="none")
        batch.align(a[:10], b[:10], p)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status("VmRSS")
        scores = batch.align(a, b, p).scores
        print(json.dumps({"grown": status("VmHWM") - before, "checksum": float(np.sum(scores))}))
        sys.exit(0)
    batch = cls(threads, grad_mode=grad_mode)
    if fill is not None:
        batch.fill = fill
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    t0 = time.perf_counter()
    if route == "align":
        scores = batch.align(a, b, p).scores
        if fill is not None:
            lens = [(len(x), len(y)) for x, y in zip(a, b)]
    else:
        batch.add_many(a, b, p)
        batch.score_and_grad()
        scores = batch.scores()
    seconds = time.perf_counter() - t0
    out = {"seconds": seconds, "hwm": status("VmHWM"), "call_peak": status("VmHWM") - before,
           "checksum": float(np.sum(scores))}
    if fill is not None:
        out["lens"] = lens
    print(json.dumps(out))
    """
)


def child(*args):
    out = subprocess.run([sys.executable, "-c", CHILD, *map(str, args)], capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout)


# Lanes per kernel call at the process's level, as the lane-group pass
# reads them from the kernel table (none/hard: the element type's; soft:
# double lanes), and the bytes per cell its admission counts (affine).
LANES = {"sse2": (4, 2), "avx2": (8, 4), "avx512": (16, 8)}


def lane_plan(lens, grad_mode, double, level):
    """Admission and group cut of the lane-group pass (affine global, pointer
    traceback for double, HirschbergPmax at hb_cutoff 512 for float): the
    fraction of pairs admitted to lanes and the padding efficiency, the DP
    cells the members need over the cells their kernel calls compute."""
    w_f32, w_f64 = LANES[level]
    w_fill = w_f64 if double else w_f32
    w = w_f64 if grad_mode == "soft" else w_fill
    table = (24 if double else 12)
    cand = []
    for i, (la, lb) in enumerate(lens):
        if la == 0 or lb == 0:
            continue
        if grad_mode != "soft" and not double and la > 512:
            continue
        if w_fill * (la + 1) * (lb + 1) * table > 1310720:
            continue
        if grad_mode == "soft" and w_f64 * (la + 1) * (lb + 1) * 40 > 524288:
            continue
        cand.append(i)
    cand.sort(key=lambda i: (lens[i][1], lens[i][0], i))
    need = run = 0
    k = 0
    while k < len(cand):
        first = lens[cand[k]][1]
        e = k + 1
        while e < len(cand) and e - k < w and 4 * lens[cand[e]][1] <= 5 * first + 16:
            e += 1
        ga = max(lens[cand[j]][0] for j in range(k, e))
        gb = max(lens[cand[j]][1] for j in range(k, e))
        need += sum((lens[cand[j]][0] + 1) * (lens[cand[j]][1] + 1) for j in range(k, e))
        run += w * (ga + 1) * (gb + 1)
        k = e
    return len(cand) / max(1, len(lens)), (need / run if run else float("nan"))


def fills(args, cores):
    """fill "interpair" (lane groups) against "striped" (every pair alone)."""
    level = [x for x in ("avx512", "avx2", "sse2") if x in __import__("ulmora_ext").available_isa_levels()][0]
    print(f"fill interpair vs striped, {'SeqPairBatchDouble' if args.double else 'SeqPairBatch'}, "
          f"affine global, real-valued costs, level {level}")
    print("(grad_mode none takes the lanes only where the level has a score-only lane kernel; "
          "without one both fills run the same per-problem pass)")
    print(f"{'workload':14} {'grad_mode':9} {'threads':>7} {'striped/s':>10} {'inter/s':>10} "
          f"{'speed-up':>8} {'admitted':>8} {'padding':>8}")
    # "fits": lengths whose lane tables all fit the budgets (every pair in
    # lanes, soft included), to show the lane kernels themselves.
    for name, pairs, lo, hi in (("short", args.pairs, 50, 150), ("fits", args.pairs, 15, 35),
                                ("long", args.long_pairs, 500, 5000)):
        for mode in args.modes.split(","):
            for threads in (1, cores):
                runs = {}
                for fill in ("striped", "interpair"):
                    best = None
                    for _ in range(args.repeat):
                        r = child("align", mode, threads, pairs, int(args.double), 7, lo, hi, fill)
                        if best is None or r["seconds"] < best["seconds"]:
                            best = r
                    runs[fill] = best
                admitted, padding = lane_plan(runs["interpair"]["lens"], mode, args.double, level)
                ratio = runs["striped"]["seconds"] / runs["interpair"]["seconds"]
                print(f"{name + f' {lo}-{hi}':14} {mode:9} {threads:7d} "
                      f"{pairs / runs['striped']['seconds']:10.0f} "
                      f"{pairs / runs['interpair']['seconds']:10.0f} {ratio:8.2f} "
                      f"{admitted:8.3f} {padding:8.3f}")


def memory(args, cores):
    """Score-only align()'s memory a problem beyond its arguments."""
    counts = sorted(int(x) for x in args.targets.split(","))
    print(f"score-only align() memory, {'SeqPairBatchDouble' if args.double else 'SeqPairBatch'}: "
          "one 300-letter query against N targets of 100-500 letters, local affine")
    print("(bytes a problem: the call's peak over the resident set before it, divided by N; "
          "added: the growth from the smallest to the largest N, a problem)")
    print(f"{'threads':>7} " + " ".join(f"{'N=' + str(n):>10}" for n in counts) + f" {'added':>8}")
    for threads in sorted({1, 2, 4, cores}):
        grown = [child("memory", "none", threads, n, int(args.double), 5)["grown"] for n in counts]
        added = (grown[-1] - grown[0]) / (counts[-1] - counts[0]) if len(counts) > 1 else float("nan")
        print(f"{threads:7d} " + " ".join(f"{g / n:10.1f}" for g, n in zip(grown, counts)) + f" {added:8.1f}")


def main():
    ap = argument_parser()
    ap.add_argument("--pairs", type=int, default=100000)
    ap.add_argument("--double", action="store_true")
    ap.add_argument("--repeat", type=int, default=1, help="runs per figure; the best is kept")
    ap.add_argument("--modes", default="none,hard,soft")
    ap.add_argument("--fills", action="store_true",
                    help="only fill interpair against striped (short and long workloads)")
    ap.add_argument("--long-pairs", type=int, default=1000)
    ap.add_argument("--memory", action="store_true",
                    help="only score-only align()'s memory a problem (one query against --targets)")
    ap.add_argument("--targets", default="50000,100000,200000,400000")
    args = ap.parse_args()
    cores = os.cpu_count()
    if args.memory:
        print(f"load average before: {os.getloadavg()}")
        memory(args, cores)
        print(f"load average after: {os.getloadavg()}")
        return
    if args.fills:
        print(f"load average before: {os.getloadavg()}")
        fills(args, cores)
        print(f"load average after: {os.getloadavg()}")
        return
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
