"""Cell rate (GCUPS) of the one-pair score functions against Biopython's
PairwiseAligner.score and parasail's 32-bit striped/scan functions, on the
same pairs in one run.

Parameters are integer-valued (match/mismatch matrix, symmetric affine gaps),
so every tool must return the same score; the script checks that it does.

    pip install biopython parasail
    python bench/bench_scores.py [--length 1000] [--pairs 8] [--repeat 3]

Conventions: ulmora charges a gap run of length k as open + k * extend; the
peers charge open' + (k - 1) * extend', so open' = open + extend.
"""
import random
import time

import numpy as np

import ulmora_ext as u

from bench_common import argument_parser

MATCH, MISMATCH, OPEN, EXTEND = 2, -1, 3, 1


def make_pairs(length, count, seed=1):
    rng = random.Random(seed)
    pairs = []
    for _ in range(count):
        a = "".join(rng.choice("ACGT") for _ in range(length))
        # A related sequence: point mutations and short indels.
        b = []
        for c in a:
            r = rng.random()
            if r < 0.08:
                b.append(rng.choice("ACGT"))
            elif r < 0.10:
                continue
            elif r < 0.12:
                b.extend([c, rng.choice("ACGT")])
            else:
                b.append(c)
        pairs.append((a, "".join(b)))
    return pairs


def timed(fn, pairs, repeat):
    best = float("inf")
    scores = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        scores = [fn(a, b) for a, b in pairs]
        best = min(best, time.perf_counter() - t0)
    return best, scores


def main():
    ap = argument_parser()
    ap.add_argument("--length", type=int, default=1000)
    ap.add_argument("--pairs", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    pairs = make_pairs(args.length, args.pairs)
    cells = sum(len(a) * len(b) for a, b in pairs)
    m = np.full((4, 4), float(MISMATCH))
    np.fill_diagonal(m, float(MATCH))
    params = u.AlignParams(u.SubstMatrix(m, "ACGT"), OPEN, EXTEND, OPEN, EXTEND)

    contenders = {}
    for mode, prefix in (("global", "nw"), ("local", "sw")):
        for suffix, label in (("", "f32"), ("_double", "f64")):
            fn = getattr(u, f"{prefix}_score_affine{suffix}")
            contenders[(mode, f"ulmora {prefix}_score_affine{suffix or ''} ({label})")] = (
                lambda a, b, fn=fn: fn(a, b, params))
    try:
        from Bio import Align
        for mode in ("global", "local"):
            al = Align.PairwiseAligner(mode=mode, match_score=MATCH, mismatch_score=MISMATCH,
                                       open_gap_score=-(OPEN + EXTEND),
                                       extend_gap_score=-EXTEND)
            contenders[(mode, "biopython PairwiseAligner.score")] = al.score
    except ImportError:
        print("biopython not installed: skipped")
    try:
        import parasail
        pm = parasail.matrix_create("ACGT", MATCH, MISMATCH)
        for mode, names in (("global", ("nw_striped_32", "nw_scan_32")),
                            ("local", ("sw_striped_32", "sw_scan_32"))):
            for name in names:
                f = getattr(parasail, name)
                contenders[(mode, f"parasail {name}")] = (
                    lambda a, b, f=f: f(a, b, OPEN + EXTEND, EXTEND, pm).score)
    except ImportError:
        print("parasail not installed: skipped")

    print(f"{len(pairs)} pairs of about {args.length} x {args.length}, "
          f"{cells / 1e6:.1f} M cells per pass, best of {args.repeat}; "
          f"ulmora ISA level {u.get_isa_level()}, built with {u.compiled_with()}")
    for mode in ("global", "local"):
        results = {}
        for (md, name), fn in contenders.items():
            if md == mode:
                results[name] = timed(fn, pairs, args.repeat)
        reference = next(iter(results.values()))[1]
        base_time = results.get("biopython PairwiseAligner.score", (None,))[0]
        print(f"\n{mode}:")
        for name, (t, scores) in results.items():
            same = all(float(x) == float(y) for x, y in zip(scores, reference))
            ratio = f"{base_time / t:6.2f}x biopython" if base_time else ""
            print(f"  {name:40s} {cells / t / 1e9:8.3f} GCUPS  {ratio}  "
                  f"{'scores agree' if same else 'SCORES DIFFER'}")
            if not same:
                raise SystemExit(f"{name}: scores differ from the first contender")


if __name__ == "__main__":
    main()
