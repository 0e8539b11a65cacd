"""Cell rate (GCUPS) of the striped per-pair kernels at every ISA level this
CPU runs, against parasail's striped, scan and diag functions at 16 and 32
bits, on the same pairs in one run, one thread, scores checked equal.

Families: score tables, pointer planes (what a hard gradient needs) and the
score-only fill in each variant (default, twopass, fused3), in float and
double, global and local. Pairs: random protein pairs of 200, 1,000 and 5,000
residues with BLOSUM62 (open 10 / extend 1 here, parasail's 11 / 1) and
related DNA pairs of the same lengths (match 2, mismatch -3, open 5 / extend 2,
parasail's 7 / 2). Also printed: the lazy-F passes per row at each lane count,
on the random protein and the related DNA pairs.

    pip install parasail
    python bench/bench_kernels.py [--lengths 200,1000,5000] [--repeat 3] [--out FILE]

The kernels are timed by a small C++ driver (bench/kernel_bench.cpp) that
calls them through the kernel table; the script builds it with CMake into
build/bench first. Conventions: ulmora charges a gap run of k as open + k *
extend, the peers open' + (k - 1) * extend', so open' = open + extend.
"""
import argparse
import random
import sys

from bench_common import build_driver, random_pairs, run_driver, time_parasail

AMINO = "ARNDCQEGHILKMFPSTWYV"
PAIRS_PER_LENGTH = {200: 40, 1000: 6, 5000: 2}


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
    ap = argparse.ArgumentParser()
    ap.add_argument("--lengths", default="200,1000,5000")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--out", default=None, help="also write the tables to this file")
    args = ap.parse_args()
    import parasail

    driver = build_driver("ulmora_kernel_bench")
    rng = random.Random(2024)
    lengths = [int(x) for x in args.lengths.split(",")]

    blosum = parasail.blosum62
    order = "ARNDCQEGHILKMFPSTWYVBZX*"
    idx = [order.index(c) for c in AMINO]
    prot_matrix = [[int(blosum.matrix[i][j]) for j in idx] for i in idx]
    dna_matrix = [[2 if i == j else -3 for j in range(4)] for i in range(4)]
    pdna = parasail.matrix_create("ACGT", 2, -3)
    sets = []
    for n in lengths:
        count = PAIRS_PER_LENGTH.get(n, max(1, 200000 // (n * n)))
        sets.append((f"protein {n}", AMINO, prot_matrix, (10, 1, 10, 1), blosum, (11, 1),
                     random_pairs(n, count, AMINO, rng)))
    for n in lengths:
        count = PAIRS_PER_LENGTH.get(n, max(1, 200000 // (n * n)))
        sets.append((f"dna {n}", "ACGT", dna_matrix, (5, 2, 5, 2), pdna, (7, 2),
                     related_pairs(n, count, "ACGT", rng)))

    report = []

    def say(line=""):
        print(line)
        report.append(line)

    say(f"# Striped kernels vs parasail {parasail.__version__} (one thread; GCUPS, best of {args.repeat})")
    say(f"CPU levels: parasail avx2={parasail.can_use_avx2()}; ulmora levels run: see columns")
    targets = []
    lazy_rows = []
    for name, alphabet, matrix, gaps, pmatrix, (popen, pext), pairs in sets:
        cells = sum(len(a) * len(b) for a, b in pairs)
        recs = run_driver([driver], alphabet, matrix, gaps, pairs, args.repeat)
        lazy = [r for r in recs if "lazy_f" in r]
        kern = [r for r in recs if "family" in r]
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
            ref_scores = None
            for fam in ("score_tables", "pointers", "score_only_default", "score_only_twopass",
                        "score_only_fused3"):
                for typ in ("f32", "f64"):
                    row = []
                    for lv in levels:
                        r = by[(fam, typ, lv)]
                        row.append(f"{r['gcups']:.2f}")
                        if typ == "f32":
                            if ref_scores is None:
                                ref_scores = r["scores"]
                            assert r["scores"] == ref_scores, (name, mode, fam, typ, lv)
                        else:
                            assert r["scores"] == ref_scores, (name, mode, fam, typ, lv)
                    say(f"| {fam} | {typ} | " + " | ".join(row) + " |")
            say()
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
                    if not sat:
                        assert equal, (name, mode, variant, bits, scores[:3], ref_scores[:3])
                    if bits == 32:
                        best32 = max(best32, g)
                    elif not sat:
                        best16 = max(best16, g)
                    say(f"| {prefix}_{variant}_{bits} | {g:.2f} | {note} |")
            so512 = by.get(("score_only_default", "f32", "avx512"))
            ptr512 = by.get(("pointers", "f32", "avx512"))
            so2 = by.get(("score_only_default", "f32", "avx2"))
            targets.append((name, mode, best32, best16,
                            so512["gcups"] if so512 else None,
                            ptr512["gcups"] if ptr512 else None,
                            so2["gcups"] if so2 else None))
    say()
    say("## Targets (ratios in this run)")
    say("| pairs | mode | score-only f32 avx512 / best parasail 32-bit (>= 2) | pointers f32 avx512 / "
        "best parasail 32-bit (>= 1) | score-only f32 avx2 / best parasail 32-bit (>= 1) | "
        "score-only f32 avx2 / best parasail 16-bit |")
    say("|---|---|---|---|---|---|")
    for name, mode, b32, b16, so512, p512, so2 in targets:
        def ratio(x, y):
            return f"{x / y:.2f}" if x is not None and y else "n/a"
        say(f"| {name} | {mode} | {ratio(so512, b32)} | {ratio(p512, b32)} | {ratio(so2, b32)} | "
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
