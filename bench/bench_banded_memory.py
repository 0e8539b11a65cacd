"""Peak memory of guide-banded calls against the full-DP routes.

Each case runs in a fresh Python process, which builds one related pair (a
random DNA sequence and a copy with point mutations and short indels, as
bench_scores.py makes them), measures its
peak resident set size (ru_maxrss) once before the call and once after, and
reports the difference: what the call itself added to the process's peak.

    python bench/bench_banded_memory.py [--length 20000] [--band 16]
        [--full-soft-length 5000] [--long-length 100000] [--long-band 8]
        [--only CASES] [--out FILE]

Cases, all affine global at double precision unless named otherwise:
  banded score      nw_score_affine_double(a, b, P, band=B)
  banded hard grad  nw_affine_grad_double(a, b, P, band=B)
  banded soft grad  nw_affine_soft_grad_double(a, b, P, band=B)
  banded local      sw_score_affine_double / sw_affine_soft_grad_double, band=B
  banded pair item  SeqPairDouble.realign_banded(B) after score_and_grad()
                    (the batch's banded work item; the full pass before it
                    takes the Hirschberg route)
  full score        nw_score_affine_double(a, b, P): rolling rows
  full hard grad    nw_affine_grad_double(a, b, P): the default route
                    (Hirschberg at double precision)
  full soft grad    nw_affine_soft_grad_double(a, b, P): its forward tables
                    hold 3 x (m+1)(n+1) doubles, so it runs on a shorter pair
                    (--full-soft-length) and is reported per cell as well
  long banded score nw_score_affine_double(a, b, P, band=--long-band) on a
                    pair of --long-length letters
  long banded soft grad  nw_affine_soft_grad_double on that pair and band
  short-long local soft grad  sw_affine_soft_grad_double(a, b, P,
                    band=--short-long-band) of a random A of --short-length
                    letters against a random B of --short-long-length
  short-long local log  the same under soft_impl="log" (the pass that
                    soft_impl="scaled_or_log" takes for this pair at T = 1)
  short-long local scaled cold  the same under soft_impl="scaled" at
                    temperature 0.02, where the scaled pass admits the pair

"band MiB" is what the three score tables' band cells take (the band
columns of every row, 8 bytes each): the least any layout can hold.
"""
import argparse
import json
import math
import os
import resource
import subprocess
import sys
import time

from bench_common import argument_parser

CASES = [
    # name, function, band (None: the given band), length key
    ("banded score", "nw_score_affine_double", "band", "length"),
    ("banded hard grad", "nw_affine_grad_double", "band", "length"),
    ("banded soft grad", "nw_affine_soft_grad_double", "band", "length"),
    ("banded local score", "sw_score_affine_double", "band", "length"),
    ("banded local soft grad", "sw_affine_soft_grad_double", "band", "length"),
    ("banded pair item", "realign_banded", "band", "length"),
    ("full score", "nw_score_affine_double", 0, "length"),
    ("full hard grad", "nw_affine_grad_double", 0, "length"),
    ("full soft grad", "nw_affine_soft_grad_double", 0, "full_soft_length"),
    ("long banded score", "nw_score_affine_double", "long_band", "long_length"),
    ("long banded soft grad", "nw_affine_soft_grad_double", "long_band", "long_length"),
    ("short-long local soft grad", "sw_affine_soft_grad_double", "short_long_band", "short_long"),
    ("short-long local log", "sw_affine_soft_grad_double:log", "short_long_band", "short_long"),
    ("short-long local scaled cold", "sw_affine_soft_grad_double:scaled:0.02", "short_long_band", "short_long"),
]


def band_cells(len_a, len_b, band):
    """Cells of the band of the diagonal guide, rows 0..m (the fills' rule)."""
    g = [math.floor(len_b * i / len_a + 0.5) if len_a else 0 for i in range(len_a + 1)]
    total = 0
    for i in range(len_a + 1):
        hi = len_b if i == len_a else min(len_b, band + max(g[i], g[i + 1] - 1))
        total += hi - max(0, g[i] - band) + 1
    return total


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def run_one(func, band, length):
    """Child process: one call, printed as one JSON line."""
    import numpy as np

    import ulmora_ext as u
    from bench_scores import make_pairs

    if "x" in length:
        # A short A against a long B, both random: the guide's horizontal
        # runs, not the band, set the rows' widths.
        import random
        rng = random.Random(3)
        m, n = (int(x) for x in length.split("x"))
        a = "".join(rng.choice("ACGT") for _ in range(m))
        b = "".join(rng.choice("ACGT") for _ in range(n))
    else:
        a, b = make_pairs(int(length), 1)[0]
    S = np.full((4, 4), -1.0) + 3.0 * np.eye(4)
    P = u.AlignParams(S, "ACGT", 3.0, 1.0, 3.0, 1.0)
    # "name:impl[:temperature]": a soft function under that soft_impl.
    func, *soft = func.split(":")
    kwargs = {}
    if soft:
        kwargs["soft_impl"] = soft[0]
    if len(soft) > 1:
        kwargs["temperature"] = float(soft[1])
    if func == "realign_banded":
        pair = u.SeqPairDouble(a, b, P)
        pair.score_and_grad()
    before = peak_kib()
    t0 = time.perf_counter()
    refused = ""
    try:
        if func == "realign_banded":
            pair.realign_banded(band)
            out = pair.score
        else:
            out = getattr(u, func)(a, b, P, band=band, **kwargs)
    except ValueError as e:
        # A soft pass that refuses the pair's range does so after it ran:
        # its memory is still the pass's.
        refused, out = str(e), float("nan")
    seconds = time.perf_counter() - t0
    after = peak_kib()
    score = out[0] if isinstance(out, tuple) else out
    score = score() if callable(score) else score
    print(json.dumps({"len_a": len(a), "len_b": len(b), "score": score, "seconds": seconds,
                      "peak_before_kib": before, "peak_after_kib": after, "refused": refused}))


def main():
    ap = argument_parser(description=__doc__.split("\n")[0])
    ap.add_argument("--length", type=int, default=20000)
    ap.add_argument("--band", type=int, default=16)
    ap.add_argument("--full-soft-length", type=int, default=5000)
    ap.add_argument("--long-length", type=int, default=100000)
    ap.add_argument("--long-band", type=int, default=8)
    ap.add_argument("--short-length", type=int, default=64)
    ap.add_argument("--short-long-length", type=int, default=8388608)
    ap.add_argument("--short-long-band", type=int, default=3)
    ap.add_argument("--only", default="", help="comma-separated case names to run")
    ap.add_argument("--out", default="")
    ap.add_argument("--child", nargs=3, metavar=("FUNC", "BAND", "LENGTH"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        run_one(args.child[0], int(args.child[1]), args.child[2])
        return

    lengths = {"length": args.length, "full_soft_length": args.full_soft_length,
               "long_length": args.long_length,
               "short_long": f"{args.short_length}x{args.short_long_length}"}
    bands = {"band": args.band, "long_band": args.long_band, "short_long_band": args.short_long_band}
    only = {s.strip() for s in args.only.split(",") if s.strip()}
    rows = []
    print(f"{'case':24s} {'pair':>15s} {'band':>5s} {'added peak MiB':>15s} {'band MiB':>9s} "
          f"{'B/cell':>8s} {'seconds':>8s}  score")
    for name, func, band, key in CASES:
        if only and name not in only:
            continue
        bw = bands.get(band, band)
        length = lengths[key]
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", func, str(bw),
                               str(length)], capture_output=True, text=True)
        if proc.returncode != 0:
            print(f"{name:24s} failed: {proc.stderr.strip().splitlines()[-1:]}")
            rows.append({"case": name, "error": proc.stderr.strip()[-500:]})
            continue
        r = json.loads(proc.stdout.strip().splitlines()[-1])
        added = (r["peak_after_kib"] - r["peak_before_kib"]) / 1024.0
        cells = (r["len_a"] + 1) * (r["len_b"] + 1)
        per_cell = added * 2**20 / cells
        band_mib = 3 * 8 * band_cells(r["len_a"], r["len_b"], bw) / 2**20 if bw > 0 else 0.0
        r.update({"case": name, "function": func, "band": bw, "added_peak_mib": added,
                  "band_cells_mib": band_mib, "bytes_per_cell": per_cell})
        rows.append(r)
        print(f"{name:24s} {r['len_a']:>7d}x{r['len_b']:<7d} {bw:>5d} {added:>15.1f} "
              f"{band_mib:>9.1f} {per_cell:>8.3f} {r['seconds']:>8.2f}  "
              + (f"refused: {r['refused'][:60]}" if r["refused"] else f"{r['score']:.6g}"))
    if args.out:
        with open(args.out, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
