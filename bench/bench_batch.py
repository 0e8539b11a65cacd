"""Throughput of the full-DP batch pass, SeqPairBatch.score_and_grad(), in pairs
per second and GCUPS, for grad_mode "none", "hard" and "soft", float and
double, at n_threads 1, 2, 4 and all cores (the batch default), on one fixed
corpus of related protein pairs.

Each timed call is one score_and_grad() over the whole batch: every pair's DP,
its gradient row (hard, soft) and its guide, on n_threads workers. The
corpus is added once per batch, outside the timing. GCUPS counts m * n cells
per pair (one DP lattice; the soft pass's forward and backward sweeps and the
eager soft guide's Viterbi pass count once). The scaling ratio is
(time at 1 thread / time at p threads) / p; 1.0 is perfect.

The load average of the machine is printed before and after: other work on
the cores lowers the scaling figures, not the single-thread ones.

    python bench/bench_batch.py [--pairs 2000] [--min-len 100] [--max-len 1000] [--repeat 1]

A second table (--interpair-pairs 0 skips it; --only-interpair runs only it)
puts fill "interpair" against "striped" on a training-like corpus: 20,000
protein pairs of 40-80 letters (inside the lane-group budget at every
level), affine global, grad_mode "hard", float and double, with real-valued
costs (a BLOSUM62-like matrix plus small noise, as after a gradient step)
and with integer costs, at 1 thread and all cores; then banded_grad(8)
and the score-only pass (grad_mode "none") under both fills, the tail with a few long pairs mixed in (they run alone
after the groups), and on 80-200 letter pairs the hard pass at 1 thread
against parasail's traceback functions called per pair (the fastest one;
skipped without parasail). It also prints the share of pairs the plan
admits to lanes and the padding ratio (cells the lanes compute over the
cells of their own pairs), from the plan's rules at the running level.
Interpair groups need the level's interpair kernels; where a level has
none, every pair runs alone and the two fills time alike.
"""
import os
import random
import time

import numpy as np

import ulmora_ext as u

from bench_common import argument_parser

PROTEIN = "ACDEFGHIKLMNPQRSTVWY"


def make_corpus(pairs, lo, hi, seed=11):
    """Pairs of related sequences: B is A with about 25% substitutions and 3%
    insertions and deletions each, so alignments have real structure."""
    rng = random.Random(seed)

    def mutate(s):
        out = []
        for c in s:
            r = rng.random()
            if r < 0.03:
                continue
            if r < 0.06:
                out.append(rng.choice(PROTEIN))
            out.append(rng.choice(PROTEIN) if r < 0.28 else c)
        return "".join(out)

    a = ["".join(rng.choice(PROTEIN) for _ in range(rng.randint(lo, hi))) for _ in range(pairs)]
    return a, [mutate(x) for x in a]


def params():
    m = np.full((20, 20), -1.0)
    np.fill_diagonal(m, 2.0)
    return u.AlignParams(u.SubstMatrix(m, PROTEIN), 3.0, 1.0, 3.0, 1.0)


def best_time(cls, grad_mode, threads, seqs_a, seqs_b, p, repeat):
    batch = cls(threads, grad_mode=grad_mode)
    batch.add_many(seqs_a, seqs_b, p)
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        batch.score_and_grad()
        best = min(best, time.perf_counter() - t0)
    return best


# Lane counts (float, double) of the levels, for the plan figures.
LANES = {"sse2": (4, 2), "avx2": (8, 4), "avx512": (16, 8)}
TABLE_BUDGET = 1310720


def blosum_like(seed, noise):
    """A BLOSUM62-like matrix: symmetric, positive diagonal, mostly negative
    off it, plus small real noise (0 for integer costs)."""
    rng = np.random.default_rng(seed)
    base = rng.integers(-4, 2, size=(20, 20)).astype(float)
    base = np.triu(base) + np.triu(base, 1).T
    np.fill_diagonal(base, rng.integers(4, 12, size=20))
    if noise:
        base += rng.normal(0.0, noise, size=base.shape)
    return base


def protein_params(real):
    m = blosum_like(62, 0.05 if real else 0.0)
    gaps = (10.3, 0.97, 10.1, 1.02) if real else (10.0, 1.0, 10.0, 1.0)
    return u.AlignParams(u.SubstMatrix(m, PROTEIN), *gaps)


def plan_figures(seqs_a, seqs_b, lanes, bytes_per_cell):
    """Admitted share and padding ratio of the lane groups, by the plan's
    rules (budget, then groups of one level cut against the first B)."""
    admitted = [(len(b), len(a)) for a, b in zip(seqs_a, seqs_b)
                if (len(a) + 1) * (len(b) + 1) * lanes * bytes_per_cell <= TABLE_BUDGET]
    admitted.sort()
    lane_cells = own_cells = 0
    p = 0
    while p < len(admitted):
        q = p + 1
        while q < len(admitted) and q - p < lanes and 4 * admitted[q][0] <= 5 * admitted[p][0] + 16:
            q += 1
        members = admitted[p:q]
        rows = max(a for _, a in members) + 1
        cols = max(b for b, _ in members) + 1
        lane_cells += lanes * rows * cols
        own_cells += sum((a + 1) * (b + 1) for b, a in members)
        p = q
    share = len(admitted) / max(1, len(seqs_a))
    return share, (lane_cells / own_cells if own_cells else float("nan"))


def timed(batch, call, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        call(batch)
        best = min(best, time.perf_counter() - t0)
    return best


def fill_pair_times(cls, fill, threads, seqs_a, seqs_b, p, repeat, bandwidth=None, grad_mode="hard"):
    batch = cls(threads, gap_model="affine", mode="global", grad_mode=grad_mode)
    batch.fill = fill
    batch.add_many(seqs_a, seqs_b, p)
    batch.score_and_grad()  # warm: workspaces and the cached plan
    if bandwidth is None:
        return timed(batch, lambda b: b.score_and_grad(), repeat)
    return timed(batch, lambda b: b.banded_grad(bandwidth), repeat)


def interpair_table(args, cores):
    level = u.get_isa_level()
    seqs_a, seqs_b = make_corpus(args.interpair_pairs, 40, 80, seed=22)
    print()
    print(f"interpair vs striped: {args.interpair_pairs} protein pairs of 40-80 letters, affine "
          f"global, grad_mode hard (\"none\" for score only); ISA level {level}; best of {args.repeat}")
    if level in LANES:
        for name, w, bytes_per_cell in (("float", LANES[level][0], 12),
                                        ("double", LANES[level][1], 24)):
            share, pad = plan_figures(seqs_a, seqs_b, w, bytes_per_cell)
            print(f"  plan ({name}, W = {w}): admitted {share:.3f} of the pairs, "
                  f"padding ratio {pad:.3f}")
    print(f"{'class':<20} {'costs':<8} {'pass':<12} {'n_threads':>9} {'striped s':>10} "
          f"{'interpair s':>12} {'speed-up':>9} {'scaling':>8}")
    for cls in (u.SeqPairBatch, u.SeqPairBatchDouble):
        for real in (True, False):
            p = protein_params(real)
            for what, bandwidth, grad_mode in (("hard", None, "hard"), ("banded(8)", 8, "hard"),
                                               ("score only", None, "none")):
                base = None
                for threads in sorted({1, cores}):
                    ts = fill_pair_times(cls, "striped", threads, seqs_a, seqs_b, p, args.repeat,
                                         bandwidth, grad_mode)
                    ti = fill_pair_times(cls, "interpair", threads, seqs_a, seqs_b, p,
                                         args.repeat, bandwidth, grad_mode)
                    base = base or ti
                    print(f"{cls.__name__:<20} {'real' if real else 'integer':<8} {what:<12} "
                          f"{threads:>9} {ts:>10.3f} {ti:>12.3f} {ts / ti:>9.2f} "
                          f"{base / ti / threads:>8.2f}", flush=True)

    # The tail: a few long pairs mixed in run alone after the groups.
    long_a, long_b = make_corpus(max(1, args.interpair_pairs // 1000), 1500, 2000, seed=23)
    p = protein_params(True)
    for cls in (u.SeqPairBatch, u.SeqPairBatchDouble):
        ts = fill_pair_times(cls, "striped", cores, seqs_a + long_a, seqs_b + long_b, p,
                             args.repeat)
        ti = fill_pair_times(cls, "interpair", cores, seqs_a + long_a, seqs_b + long_b, p,
                             args.repeat)
        print(f"{cls.__name__:<20} {'real':<8} {'hard+long':<12} {cores:>9} {ts:>10.3f} "
              f"{ti:>12.3f} {ts / ti:>9.2f}   ({len(long_a)} pairs of 1500-2000 letters mixed in)")

    # Against parasail's traceback functions, one pair per call, one thread.
    try:
        import parasail
    except ImportError:
        print("parasail not installed: the ratio to its traceback functions is skipped")
        return
    mid_a, mid_b = make_corpus(args.interpair_pairs, 80, 200, seed=24)
    p = protein_params(False)
    t_ours = fill_pair_times(u.SeqPairBatch, "interpair", 1, mid_a, mid_b, p, args.repeat)
    # The same integer matrix as ours (open 10 + extend 1 there is our 10 and 1).
    matrix = parasail.matrix_create(PROTEIN, 1, -1)
    m = blosum_like(62, 0.0)
    for x in range(20):
        for y in range(20):
            matrix.set_value(x, y, int(m[x, y]))
    best = None
    for name in ("nw_trace_striped_32", "nw_trace_scan_32", "nw_trace_diag_32",
                 "nw_trace_striped_16", "nw_trace_scan_16"):
        fn = getattr(parasail, name, None)
        if fn is None:
            continue
        t = timed(None, lambda _: [fn(b, a, 10, 1, matrix).cigar for a, b in zip(mid_a, mid_b)],
                  args.repeat)
        if best is None or t < best[1]:
            best = (name, t)
    print(f"80-200 letters, {args.interpair_pairs} pairs, 1 thread: hard pass (float, interpair) "
          f"{t_ours:.3f} s, parasail {best[0]} with cigar {best[1]:.3f} s: "
          f"our speed {best[1] / t_ours:.2f}x parasail's")


def main():
    ap = argument_parser()
    ap.add_argument("--pairs", type=int, default=2000)
    ap.add_argument("--min-len", type=int, default=100)
    ap.add_argument("--max-len", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--modes", default="none,hard,soft")
    ap.add_argument("--interpair-pairs", type=int, default=20000)
    ap.add_argument("--only-interpair", action="store_true")
    args = ap.parse_args()
    if args.only_interpair:
        interpair_table(args, u.SeqPairBatch(grad_mode="hard").n_threads)
        return

    seqs_a, seqs_b = make_corpus(args.pairs, args.min_len, args.max_len)
    cells = sum(len(x) * len(y) for x, y in zip(seqs_a, seqs_b))
    p = params()
    cores = u.SeqPairBatch(grad_mode="hard").n_threads
    counts = sorted({1, 2, 4, cores})
    print(f"corpus: {args.pairs} protein pairs, lengths {args.min_len}-{args.max_len}, "
          f"{cells / 1e9:.3f} G cells; default n_threads = {cores}; best of {args.repeat}; "
          f"ISA level {u.get_isa_level()}")
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    print(f"{'class':<20} {'grad_mode':<9} {'n_threads':>9} {'seconds':>9} {'pairs/s':>9} "
          f"{'GCUPS':>7} {'scaling':>8}")
    for grad_mode in args.modes.split(","):
        for cls in (u.SeqPairBatch, u.SeqPairBatchDouble):
            base = None
            for threads in counts:
                t = best_time(cls, grad_mode, threads, seqs_a, seqs_b, p, args.repeat)
                base = base or t
                print(f"{cls.__name__:<20} {grad_mode:<9} {threads:>9} {t:>9.3f} "
                      f"{args.pairs / t:>9.0f} {cells / t / 1e9:>7.3f} "
                      f"{base / t / threads:>8.2f}", flush=True)
    if args.interpair_pairs > 0:
        interpair_table(args, cores)
    print("load average after:  %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
