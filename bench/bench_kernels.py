"""Cell rate (GCUPS) of the striped per-pair kernels at every ISA level this
CPU runs, against parasail's striped, scan and diag functions at 16 and 32
bits, on the same pairs in one run, one thread, scores checked equal.

Families: score tables, pointer planes (what a hard gradient needs) and the
score-only fill in each variant (default, twopass, fused3), in float and
double, global and local. Pairs: random protein pairs of 200, 1,000 and 5,000
residues with BLOSUM62 (open 10 / extend 1 here, parasail's 11 / 1), the same
protein pairs with real-valued costs (BLOSUM62 plus Gaussian noise of standard
deviation 0.05, open 10.03 / extend 0.97: what a training loop holds after its
first step, where the exact-value paths are not taken), and related DNA pairs
of the same lengths (match 2, mismatch -3, open 5 / extend 2, parasail's
7 / 2). parasail takes integer scores only, so on the real-valued rows it runs
the integer BLOSUM62 11 / 1 on the same pairs as the peer, and the scores are
not compared. Also printed: the lazy-F passes per row at each lane count, on
the random protein and the related DNA pairs.

    pip install parasail
    python bench/bench_kernels.py [--lengths 200,1000,5000] [--repeat 3] [--out FILE]

The kernels are timed by a small C++ driver (bench/kernel_bench.cpp) that
calls them through the kernel table; the script builds it with CMake into
build/bench first. Conventions: ulmora charges a gap run of k as open + k *
extend, the peers open' + (k - 1) * extend', so open' = open + extend.
"""
import random
import sys

from bench_common import argument_parser, build_driver, random_pairs, run_driver, time_parasail

AMINO = "ARNDCQEGHILKMFPSTWYV"
PAIRS_PER_LENGTH = {200: 40, 1000: 6, 5000: 2}
NOISE = 0.05  # standard deviation of the noise on BLOSUM62 for the real-valued rows
REAL_GAPS = (10.03, 0.97, 10.03, 0.97)


def noisy(matrix, sd, seed):
    """The matrix plus Gaussian noise: real-valued scores, none of them exact in float."""
    rng = random.Random(seed)
    return [[v + rng.gauss(0.0, sd) for v in row] for row in matrix]


def related_pairs(length, count, alphabet, rng):
    pairs = []
    for _ in range(count):
        a = "".join(rng.choice(alphabet) for _ in range(length))
        b = []
        for c in a:
            r = rng.random()
            if r < 0.08:
                b.append(rng.choice(alphabet))
            elif r < 0.10:
                continue
            elif r < 0.12:
                b.extend([c, rng.choice(alphabet)])
            else:
                b.append(c)
        pairs.append((a, "".join(b)))
    return pairs


def main():
    ap = argument_parser()
    ap.add_argument("--lengths", default="200,1000,5000")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--out", default=None, help="also write the tables to this file")
    args = ap.parse_args()
    try:
        import parasail
    except ImportError:
        print("parasail is not installed (pip install parasail): the peer and its matrices are missing; "
              "benchmark skipped")
        return 0

    driver = build_driver("ulmora_kernel_bench")
    rng = random.Random(2024)
    lengths = [int(x) for x in args.lengths.split(",")]

    blosum = parasail.blosum62
    order = "ARNDCQEGHILKMFPSTWYVBZX*"
    idx = [order.index(c) for c in AMINO]
    prot_matrix = [[int(blosum.matrix[i][j]) for j in idx] for i in idx]
    dna_matrix = [[2 if i == j else -3 for j in range(4)] for i in range(4)]
    pdna = parasail.matrix_create("ACGT", 2, -3)
    real_matrix = noisy(prot_matrix, NOISE, 7)
    sets = []
    for n in lengths:
        count = PAIRS_PER_LENGTH.get(n, max(1, 200000 // (n * n)))
        pairs = random_pairs(n, count, AMINO, rng)
        sets.append((f"protein {n}", AMINO, prot_matrix, (10, 1, 10, 1), blosum, (11, 1), pairs, False))
        sets.append((f"protein {n} real", AMINO, real_matrix, REAL_GAPS, blosum, (11, 1), pairs, True))
    for n in lengths:
        count = PAIRS_PER_LENGTH.get(n, max(1, 200000 // (n * n)))
        sets.append((f"dna {n}", "ACGT", dna_matrix, (5, 2, 5, 2), pdna, (7, 2),
                     related_pairs(n, count, "ACGT", rng), False))

    report = []

    def say(line=""):
        print(line)
        report.append(line)

    say(f"# Striped kernels vs parasail {parasail.__version__} (one thread; GCUPS, best of {args.repeat})")
    say(f"CPU levels: parasail avx2={parasail.can_use_avx2()}; ulmora levels run: see columns")
    targets = []
    lazy_rows = []
    for name, alphabet, matrix, gaps, pmatrix, (popen, pext), pairs, real in sets:
        cells = sum(len(a) * len(b) for a, b in pairs)
        recs = run_driver([driver], alphabet, matrix, gaps, pairs, args.repeat)
        lazy = [r for r in recs if "lazy_f" in r]
        kern = [r for r in recs if "family" in r]
        if not real:
            lazy_rows.append((name, lazy))
        levels = sorted({r["level"] for r in kern}, key=["sse2", "avx2", "avx512"].index)
        for mode, prefix in (("global", "nw"), ("local", "sw")):
            say()
            say(f"## {name}, {mode} ({len(pairs)} pairs, {cells / 1e6:.1f} M cells)")
            say("| ulmora family | type | " + " | ".join(levels) + " |")
            say("|---|---|" + "---|" * len(levels))
            by = {}
            for r in kern:
                if r["mode"] == mode:
                    by[(r["family"], r["type"], r["level"])] = r
            # One result per precision over families and levels; with integer
            # costs float and double agree as well.
            ref = {}
            for fam in ("score_tables", "pointers", "score_only_default", "score_only_twopass",
                        "score_only_fused3"):
                for typ in ("f32", "f64"):
                    row = []
                    for lv in levels:
                        r = by[(fam, typ, lv)]
                        row.append(f"{r['gcups']:.2f}")
                        ref.setdefault(typ if real else "f32", r["scores"])
                        assert r["scores"] == ref[typ if real else "f32"], (name, mode, fam, typ, lv)
                    say(f"| {fam} | {typ} | " + " | ".join(row) + " |")
            ref_scores = ref["f32"]
            say()
            if real:
                say(f"parasail on integer BLOSUM62 {popen} / {pext} (real-valued costs are beyond it); "
                    "scores not compared")
            say("| parasail | GCUPS | scores equal |")
            say("|---|---|---|")
            best32 = 0.0
            best16 = 0.0
            for variant in ("striped", "scan", "diag"):
                for bits in (16, 32):
                    fn = getattr(parasail, f"{prefix}_{variant}_{bits}")
                    secs, scores, sat = time_parasail(fn, pairs, popen, pext, pmatrix, args.repeat)
                    g = cells / secs * 1e-9
                    equal = [float(s) for s in scores] == ref_scores
                    note = "yes" if equal else ("saturated" if sat else "NO")
                    if real:
                        note = "n/a (integer peer)"
                    elif not sat:
                        assert equal, (name, mode, variant, bits, scores[:3], ref_scores[:3])
                    if bits == 32:
                        best32 = max(best32, g)
                    elif not sat:
                        best16 = max(best16, g)
                    say(f"| {prefix}_{variant}_{bits} | {g:.2f} | {note} |")
            so512 = by.get(("score_only_default", "f32", "avx512"))
            ptr512 = by.get(("pointers", "f32", "avx512"))
            so2 = by.get(("score_only_default", "f32", "avx2"))
            targets.append((name, mode, real, best32, best16,
                            so512["gcups"] if so512 else None,
                            ptr512["gcups"] if ptr512 else None,
                            so2["gcups"] if so2 else None))
    say()
    say("## Targets (ratios in this run)")
    say("| pairs | mode | score-only f32 avx512 / best parasail 32-bit (>= 2 integer, >= 1.5 real) | "
        "pointers f32 avx512 / best parasail 32-bit (>= 1) | score-only f32 avx2 / best parasail 32-bit "
        "(>= 1) | score-only f32 avx2 / best parasail 16-bit |")
    say("|---|---|---|---|---|---|")
    for name, mode, real, b32, b16, so512, p512, so2 in targets:
        def ratio(x, y, goal=None):
            if x is None or not y:
                return "n/a"
            return f"{x / y:.2f}" + ("" if goal is None else (" met" if x / y >= goal else " missed"))
        goal = 1.5 if real else 2.0
        say(f"| {name} | {mode} | {ratio(so512, b32, goal)} | {ratio(p512, b32, 1.0)} | {ratio(so2, b32)} | "
            f"{ratio(so2, b16)} |")
    say()
    say("## Lazy-F passes per row (global rows; table, pointer and two-pass fills / fused and "
        "two-state score-only bodies)")
    say("| pairs | W=2 | W=4 | W=8 | W=16 |")
    say("|---|---|---|---|---|")
    for name, lazy in lazy_rows:
        cells = []
        for W in (2, 4, 8, 16):
            a = next(r["passes_per_row"] for r in lazy if r["lazy_f"] == W and not r["fused"])
            b = next(r["passes_per_row"] for r in lazy if r["lazy_f"] == W and r["fused"])
            cells.append(f"{a:.2f} / {b:.2f}")
        say(f"| {name} | " + " | ".join(cells) + " |")
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(report) + "\n")


if __name__ == "__main__":
    sys.exit(main())
