"""Hard-gradient cell rate (GCUPS of score + traceback + counts) of the
memory-bounded Hirschberg routes at every ISA level this CPU runs, against the
score-only kernel and parasail's fastest 32-bit score-only function on the
same pairs, one thread; peak memory of a long pair by route; and the
prefix-max carry against the exact one (speed and float score shortfall).

Routes: "hirschberg_pmax" (float "auto" for affine pairs longer than
hb_cutoff, global and local), "hirschberg" (double global "auto"; exact
carry) and "pointers", at hb_cutoff 512. Pairs: random protein pairs of
1,000 and 5,000 residues with BLOSUM62 (open 10 / extend 1 here, parasail's
11 / 1), and the same pairs with real-valued costs (BLOSUM62 plus Gaussian
noise of standard deviation 0.05, open 10.03 / extend 0.97), where parasail,
which takes integer scores only, runs the integer costs as the peer. The
shortfall is also measured with non-dyadic parameters
(BLOSUM62 / 3, open 10/3, extend 1/3), where float sums round.

    pip install parasail
    python bench/bench_hirschberg.py [--lengths 1000,5000] [--repeat 3] [--rss 20000] [--out FILE]

The solvers are timed by a small C++ driver (bench/hirschberg_bench.cpp) that
the script builds with CMake into build/bench; peak memory is measured in a
fresh driver process per route (getrusage). Conventions: ulmora charges a gap
run of k as open + k * extend, parasail open' + (k - 1) * extend', so open' =
open + extend.
"""
import json
import random
import subprocess
import sys

from bench_common import argument_parser, build_driver, random_pairs, run_driver, time_parasail

AMINO = "ARNDCQEGHILKMFPSTWYV"
PAIRS_PER_LENGTH = {1000: 6, 5000: 2}
NOISE = 0.05
REAL_GAPS = (10.03, 0.97, 10.03, 0.97)
LEVEL_ORDER = ["sse2", "avx2", "avx512"]


def peak_rss(driver, route, type_, n):
    out = subprocess.run([driver, "rss", route, type_, str(n), str(n)], capture_output=True,
                         text=True, check=True).stdout
    return json.loads(out)


def main():
    ap = argument_parser()
    ap.add_argument("--lengths", default="1000,5000")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--rss", type=int, default=20000, help="side of the peak-memory pair (0: skip)")
    ap.add_argument("--out", default=None, help="also write the tables to this file")
    args = ap.parse_args()
    try:
        import parasail
    except ImportError:
        print("parasail is not installed (pip install parasail): the peer and its matrices are missing; "
              "benchmark skipped")
        return 0

    driver = build_driver("ulmora_hirschberg_bench")
    rng = random.Random(2025)
    blosum = parasail.blosum62
    order = "ARNDCQEGHILKMFPSTWYVBZX*"
    idx = [order.index(c) for c in AMINO]
    matrix = [[int(blosum.matrix[i][j]) for j in idx] for i in idx]
    lengths = [int(x) for x in args.lengths.split(",")]
    report = []

    def say(line=""):
        print(line, flush=True)
        report.append(line)

    say(f"# Hard gradients on the Hirschberg routes vs parasail {parasail.__version__} "
        f"(one thread; GCUPS, best of {args.repeat}; hb_cutoff 512)")
    targets = []
    carry_rows = []
    for n in lengths:
        pairs = random_pairs(n, PAIRS_PER_LENGTH.get(n, max(1, 12_000_000 // (n * n))), AMINO, rng)
        cells = sum(len(a) * len(b) for a, b in pairs)
        recs = run_driver([driver, "time"], AMINO, matrix, (10, 1, 10, 1), pairs, args.repeat)
        noise = random.Random(7)
        noisy = [[v + noise.gauss(0.0, NOISE) for v in row] for row in matrix]
        recs_real = run_driver([driver, "time"], AMINO, noisy, REAL_GAPS, pairs, args.repeat)
        third = [[v / 3 for v in row] for row in matrix]
        real = run_driver([driver, "time"], AMINO, third, (10 / 3, 1 / 3, 10 / 3, 1 / 3), pairs, 1)
        levels = sorted({r["level"] for r in recs}, key=LEVEL_ORDER.index)
        by = {(r["route"], r["type"], r["mode"], r["level"]): r for r in recs}
        by_real = {(r["route"], r["type"], r["mode"], r["level"]): r for r in recs_real}
        real_by = {(r["route"], r["type"], r["mode"], r["level"]): r for r in real}
        for mode, prefix in (("global", "nw"), ("local", "sw")):
            for costs, table in (("integer", by), ("real-valued", by_real)):
                say()
                say(f"## protein {n}, {mode}, {costs} costs ({len(pairs)} pairs, {cells / 1e6:.1f} M cells)")
                say("| route | type | " + " | ".join(levels) + " |")
                say("|---|---|" + "---|" * len(levels))
                for route in ("hirschberg_pmax", "hirschberg", "pointers", "score_only"):
                    for typ in ("f32", "f64"):
                        row = []
                        for lv in levels:
                            r = table[(route, typ, mode, lv)]
                            row.append(f"{r['gcups']:.2f}")
                            # Every level gives one result per route.
                            first = table[(route, typ, mode, levels[0])]
                            assert r["scores"] == first["scores"], (costs, route, typ, mode, lv)
                            assert r["grad_sums"] == first["grad_sums"], (costs, route, typ, mode, lv)
                        say(f"| {route} | {typ} | " + " | ".join(row) + " |")
            # Integer parameters: every route's score is the optimum.
            opt = by[("score_only", "f64", mode, levels[0])]["scores"]
            for route in ("hirschberg_pmax", "hirschberg", "pointers"):
                for typ in ("f32", "f64"):
                    assert by[(route, typ, mode, levels[0])]["scores"] == opt, (route, typ, mode)
            best32, best_name = 0.0, None
            for variant in ("striped", "scan", "diag"):
                fn = getattr(parasail, f"{prefix}_{variant}_32")
                secs, scores, _ = time_parasail(fn, pairs, 11, 1, blosum, args.repeat)
                assert [float(s) for s in scores] == opt, (n, mode, variant)
                g = cells / secs * 1e-9
                if g > best32:
                    best32, best_name = g, f"{prefix}_{variant}_32"
            say()
            say(f"parasail's fastest 32-bit score function: {best_name} {best32:.2f} GCUPS (scores equal)")
            default = "hirschberg_pmax"
            top = levels[-1]
            for costs, table in (("integer", by), ("real-valued", by_real)):
                targets.append((n, mode, costs, best32, best_name,
                                table[(default, "f32", mode, top)]["gcups"],
                                table[("hirschberg", "f64", mode, top)]["gcups"],
                                table[("score_only", "f32", mode, top)]["gcups"], top))
            for typ in ("f32", "f64"):
                for lv in levels:
                    pm = by[("hirschberg_pmax", typ, mode, lv)]
                    ex = by[("hirschberg", typ, mode, lv)]
                    rpm = real_by[("hirschberg_pmax", typ, mode, lv)]["scores"]
                    rex = real_by[("hirschberg", typ, mode, lv)]["scores"]
                    short = [e - p for e, p in zip(rex, rpm)]
                    rel = [s / abs(e) if e else 0.0 for s, e in zip(short, rex)]
                    carry_rows.append((f"protein {n}", mode, typ, lv, pm["gcups"] / ex["gcups"],
                                       max(short), max(rel), min(short)))
    say()
    say("## Target: hard gradient on the default route at the top level >= 1x parasail's fastest "
        "32-bit score-only function")
    say("| pairs | mode | costs | level | f32 hirschberg_pmax GCUPS | / parasail | f64 hirschberg / parasail | "
        "f32 hard gradient / f32 score-only | parasail (integer costs) |")
    say("|---|---|---|---|---|---|---|---|---|")
    for n, mode, costs, b32, bname, pm, ex, so, top in targets:
        say(f"| protein {n} | {mode} | {costs} | {top} | {pm:.2f} | {pm / b32:.2f} | {ex / b32:.2f} | "
            f"{pm / so:.2f} | {bname} {b32:.2f} |")
    say()
    say("## Prefix-max against exact carry (speed ratio on BLOSUM62 10/1; score shortfall "
        "exact - pmax with BLOSUM62/3, open 10/3, extend 1/3)")
    say("| pairs | mode | type | level | pmax / exact speed | max shortfall | max relative | "
        "min shortfall |")
    say("|---|---|---|---|---|---|---|---|")
    for name, mode, typ, lv, ratio, short, rel, low in carry_rows:
        say(f"| {name} | {mode} | {typ} | {lv} | {ratio:.2f} | {short:.3g} | {rel:.3g} | {low:.3g} |")
    if args.rss:
        say()
        say(f"## Peak RSS of one {args.rss:,} x {args.rss:,} global hard gradient (fresh process, "
            "best level)")
        say("| route | type | peak RSS (MiB) | seconds |")
        say("|---|---|---|---|")
        for route, typ in (("hirschberg_pmax", "f32"), ("hirschberg", "f32"), ("pointers", "f32"),
                           ("hirschberg", "f64"), ("pointers", "f64")):
            r = peak_rss(driver, route, typ, args.rss)
            say(f"| {route} | {typ} | {r['peak_rss_kib'] / 1024:.1f} | {r['seconds']:.2f} |")
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(report) + "\n")


if __name__ == "__main__":
    sys.exit(main())
