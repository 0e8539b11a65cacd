"""Cell rate of the interpair Viterbi fill (one pair per vector lane, full
per-lane score tables) against the striped per-pair score-table fill on the
same pairs, affine, at every ISA level this CPU runs, float and double,
global and local, one thread, scores checked equal between the two fills.

Pairs: groups of W pairs (W = the level's lane count) of 40-80 letters, and
pairs of exactly 80 x 80 letters, protein (BLOSUM62, open 10 / extend 1) and
DNA (match 2, mismatch -3, open 5 / extend 2), with integer costs and with
real-valued costs (the same matrices and gaps plus small random offsets, as
after a gradient step). Rates are real cells (sum of len_a * len_b) per
second; the padding ratio is the cells the lanes compute (W x max_len_a x
max_len_b per group) over the real cells.

    python bench/bench_interpair.py [--pairs 512] [--repeat 5] [--cpu 3] [--out FILE]

The driver (bench/interpair_bench.cpp) is built with CMake into build/bench
and pinned to one CPU with taskset (other work on the machine then shares
the other cores only).
"""
import random
import shutil
import sys

from bench_common import AMINO, argument_parser, blosum62_rows, build_driver, run_driver

LEVELS = ["sse2", "avx2", "avx512"]


def real_valued(matrix, gaps, rng):
    """The integer set plus offsets of a few percent: no value stays dyadic."""
    m = [[v + rng.uniform(-0.3, 0.3) for v in row] for row in matrix]
    g = tuple(x * rng.uniform(1.01, 1.07) + 0.013 for x in gaps)
    return m, g


def pairs_of(alphabet, count, lo, hi, rng):
    def seq():
        return "".join(rng.choice(alphabet) for _ in range(rng.randint(lo, hi)))
    return [(seq(), seq()) for _ in range(count)]


def main():
    ap = argument_parser()
    ap.add_argument("--pairs", type=int, default=512)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--cpu", type=int, default=None, help="pin the driver to this CPU (taskset)")
    ap.add_argument("--out", default=None, help="also write the tables to this file")
    args = ap.parse_args()

    driver = build_driver("ulmora_interpair_bench")
    cmd = [driver]
    pinned = "not pinned"
    if args.cpu is not None and shutil.which("taskset"):
        cmd = ["taskset", "-c", str(args.cpu), driver]
        pinned = f"pinned to CPU {args.cpu} with taskset"
    rng = random.Random(21)
    dna = [[2 if i == j else -3 for j in range(4)] for i in range(4)]
    sets = []
    for name, alphabet, matrix, gaps in (("protein", AMINO, blosum62_rows(), (10, 1, 10, 1)),
                                         ("dna", "ACGT", dna, (5, 2, 5, 2))):
        rm, rg = real_valued(matrix, gaps, rng)
        for lo, hi in ((40, 80), (80, 80)):
            pairs = pairs_of(alphabet, args.pairs, lo, hi, rng)
            sets.append((f"{name} {lo}-{hi}", "integer", alphabet, matrix, gaps, pairs))
            sets.append((f"{name} {lo}-{hi}", "real", alphabet, rm, rg, pairs))

    report = []

    def say(line=""):
        print(line)
        report.append(line)

    say(f"# Interpair fill vs striped per-pair score-table fill, affine (one thread, {pinned}; "
        f"GCUPS of real cells, best of {args.repeat})")
    targets = []
    for name, costs, alphabet, matrix, gaps, pairs in sets:
        recs = run_driver(cmd, alphabet, matrix, gaps, pairs, args.repeat)
        levels = sorted({r["level"] for r in recs}, key=LEVELS.index)
        by = {(r["fill"], r["level"], r["type"], r["mode"]): r for r in recs}
        say()
        say(f"## {name}, {costs} costs ({len(pairs)} pairs)")
        say("| mode | type | level | interpair | striped | ratio | padding |")
        say("|---|---|---|---|---|---|---|")
        for mode in ("global", "local"):
            for typ in ("f32", "f64"):
                for lv in levels:
                    ip, st = by[("interpair", lv, typ, mode)], by[("striped", lv, typ, mode)]
                    assert ip["scores"] == st["scores"], (name, costs, mode, typ, lv)
                    ratio = ip["gcups"] / st["gcups"]
                    say(f"| {mode} | {typ} | {lv} | {ip['gcups']:.2f} | {st['gcups']:.2f} | {ratio:.2f} | "
                        f"{ip['padding']:.3f} |")
                    if lv == "avx512" and typ == "f32" and name.endswith("80-80"):
                        targets.append((name, costs, mode, ratio))
    if targets:
        say()
        say("## Targets: avx512 float affine on 80-letter pairs, interpair / striped "
            "(>= 3 with real-valued costs, >= 1.5 with integer costs)")
        say("| pairs | costs | mode | ratio |")
        say("|---|---|---|---|")
        for name, costs, mode, ratio in targets:
            say(f"| {name} | {costs} | {mode} | {ratio:.2f} |")
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(report) + "\n")


if __name__ == "__main__":
    sys.exit(main())
