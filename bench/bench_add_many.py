"""Throughput of SeqPairBatch.add_many (MB of sequence per second) against
n_threads: 1, 2 and all cores (the batch default), on one fixed corpus.

Each call builds a fresh batch and adds the whole corpus in one add_many, so
the figure covers the whole call: taking the string views, the offsets, the
growth of every array and the parallel encoding with the initial per-pair
results. With grad_mode "hard" every pair also gets its zeroed gradient row
(K*K + 4 doubles: 3.2 kB for protein, more than the sequences themselves);
grad_mode "none" shows the call without it.

    python bench/bench_add_many.py [--pairs 200000] [--min-len 100] [--max-len 1000] [--repeat 5]
"""
import random
import time

import numpy as np

import ulmora_ext as u

from bench_common import argument_parser

PROTEIN = "ACDEFGHIKLMNPQRSTVWY"


def make_corpus(pairs, lo, hi, seed=7):
    rng = random.Random(seed)
    # Random letters from a short repeated pool: building millions of random
    # characters one by one would dominate the script's run time.
    pool = "".join(rng.choice(PROTEIN) for _ in range(1 << 16))
    def one():
        n = rng.randint(lo, hi)
        start = rng.randrange(0, len(pool) - n)
        return pool[start:start + n]
    return [one() for _ in range(pairs)], [one() for _ in range(pairs)]


def params():
    m = np.full((20, 20), -1.0)
    np.fill_diagonal(m, 2.0)
    return u.AlignParams(u.SubstMatrix(m, PROTEIN), 3.0, 1.0, 3.0, 1.0)


def best_time(cls, grad_mode, threads, seqs_a, seqs_b, p, repeat):
    best = float("inf")
    for _ in range(repeat):
        batch = cls(threads, grad_mode=grad_mode)
        t0 = time.perf_counter()
        batch.add_many(seqs_a, seqs_b, p)
        best = min(best, time.perf_counter() - t0)
        assert len(batch) == len(seqs_a)
        del batch
    return best


def main():
    ap = argument_parser()
    ap.add_argument("--pairs", type=int, default=200000)
    ap.add_argument("--min-len", type=int, default=100)
    ap.add_argument("--max-len", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    seqs_a, seqs_b = make_corpus(args.pairs, args.min_len, args.max_len)
    megabytes = (sum(map(len, seqs_a)) + sum(map(len, seqs_b))) / 1e6
    p = params()
    cores = u.SeqPairBatch(grad_mode="hard").n_threads
    counts = sorted({1, 2, cores})
    print(f"corpus: {args.pairs} pairs, lengths {args.min_len}-{args.max_len}, "
          f"{megabytes:.1f} MB of sequence; default n_threads = {cores}; best of {args.repeat}")
    print(f"{'class':<20} {'grad_mode':<9} {'n_threads':>9} {'seconds':>9} {'MB/s':>9} "
          f"{'speedup':>8}")
    for cls, grad_mode in ((u.SeqPairBatch, "hard"), (u.SeqPairBatchDouble, "hard"),
                           (u.SeqPairBatch, "none")):
        base = None
        for threads in counts:
            t = best_time(cls, grad_mode, threads, seqs_a, seqs_b, p, args.repeat)
            base = base or t
            print(f"{cls.__name__:<20} {grad_mode:<9} {threads:>9} {t:>9.4f} "
                  f"{megabytes / t:>9.0f} {base / t:>7.2f}x")


if __name__ == "__main__":
    main()
