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
"""
import argparse
import os
import random
import time

import numpy as np

import ulmora_ext as u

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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pairs", type=int, default=2000)
    ap.add_argument("--min-len", type=int, default=100)
    ap.add_argument("--max-len", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--modes", default="none,hard,soft")
    args = ap.parse_args()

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
    print("load average after:  %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
