"""Score-only batch throughput (grad_mode "none"): pairs per second of
SeqPairBatch.score_and_grad with fill "interpair" (lane groups, one pair per
vector lane) against fill "striped" (every pair alone), at 1 thread and at
all cores, with integer and with real-valued costs; local affine, BLOSUM62,
gaps 11/1 in the peers' convention (a gap of k letters costs 11 + (k-1)),
that is open 10 / extend 1 here.

Workloads:
  (a) database search: one 300-letter query against 20,000 targets of
      100-500 letters;
  (b) 20,000 pairs of 80-200 letters;
  (c) 20,000 pairs of 40-80 letters;
  (d) 20,000 DNA pairs of 80-200 letters (match 2, mismatch -3, gaps 5/2
      here), ours only: lane groups of long pairs are admitted by their row
      memory for alphabets of at most eight letters;
  (e) 20,000 global protein pairs of 80-200 letters and (f) 4,000 of
      100-1,000, ours only (global mode, same costs).

Beside each fill of the stored batch: align() on the same pairs (a new
call each time, under fill "interpair"), and for the database search a new
batch's add_many() + score_and_grad(), the time a caller with only the
lists pays.

Peers in the same run, integer costs only (they take no other): parasail's
fastest per-pair score function (picked on a sample) called in a loop on one
thread and in a process pool on all cores, and pyopal (database search, (a)
only) on one thread and all cores. Every peer's scores are checked against
ours; saturated 8/16-bit peer scores are flagged.

Timings are the best of --repeat calls; the batch is filled (add_many) and
its lane-group plan built before the timed calls, as a peer's database and
profiles are.

    python bench/bench_score_only.py [--scale 1.0] [--repeat 3] [--out FILE]
"""
import multiprocessing as mp
import os
import random
import sys
import time

# numpy's BLAS threads would otherwise spin on the cores the batch uses.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

import ulmora_ext as u  # noqa: E402
from bench_common import AMINO, argument_parser, blosum62_rows  # noqa: E402
from bench_interpair import real_valued  # noqa: E402

CORES = os.cpu_count() or 1
OPEN, EXTEND = 11, 1  # peers' convention


def workloads(scale, rng):
    n = max(16, int(20000 * scale))
    word = lambda k, al=AMINO: "".join(rng.choice(al) for _ in range(k))
    query = word(300)
    out = [("(a) 300 vs 100-500", [query] * n, [word(rng.randint(100, 500)) for _ in range(n)], True, True)]
    for tag, lo, hi, al, count in (("b", 80, 200, AMINO, n), ("c", 40, 80, AMINO, n), ("d", 80, 200, "ACGT", n),
                                   ("e", 80, 200, AMINO, n), ("f", 100, 1000, AMINO, max(16, n // 5))):
        pairs = [(word(rng.randint(lo, hi), al), word(rng.randint(lo, hi), al)) for _ in range(count)]
        name = f"({tag}) {'DNA ' if al == 'ACGT' else ''}{'global ' if tag in 'ef' else ''}{lo}-{hi}"
        out.append((name, [p[0] for p in pairs], [p[1] for p in pairs], False, al == AMINO and tag not in "ef"))
    return out


def best_time(fn, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def ulmora_run(a, b, params, fill, threads, repeat, mode="local"):
    batch = u.SeqPairBatch(threads, gap_model="affine", mode=mode, grad_mode="none")
    batch.fill = fill
    batch.add_many(a, b, params)
    batch.score_and_grad()  # plan and rows built once, as a peer's profiles are
    t, _ = best_time(batch.score_and_grad, repeat)
    return t, batch.scores().tolist()


def ulmora_align(a, b, params, threads, repeat, mode="local"):
    streamer = u.SeqPairBatch(threads, gap_model="affine", mode=mode, grad_mode="none")
    t, r = best_time(lambda: streamer.align(a, b, params).scores, repeat)
    return t, r.tolist()


def ulmora_new_batch(a, b, params, threads, repeat):
    def run():
        batch = u.SeqPairBatch(threads, gap_model="affine", mode="local", grad_mode="none")
        batch.add_many(a, b, params)
        batch.score_and_grad()
        return batch.scores()
    t, r = best_time(run, repeat)
    return t, r.tolist()


# ---- parasail: per-pair functions, in a loop and in a process pool
_P = {}


def _pool_init(name, query):
    import parasail
    _P["fn"] = getattr(parasail, name)
    _P["profile"] = name.startswith("sw_striped_profile") and query is not None
    _P["matrix"] = parasail.blosum62
    if _P["profile"]:
        _P["prof"] = getattr(parasail, "profile_create_" + name.rsplit("_", 1)[1])(query, parasail.blosum62)


def _pool_chunk(chunk):
    fn = _P["fn"]
    if _P["profile"]:
        rs = [fn(_P["prof"], y, OPEN, EXTEND) for _, y in chunk]
    else:
        rs = [fn(x, y, OPEN, EXTEND, _P["matrix"]) for x, y in chunk]
    return [(r.score, r.saturated) for r in rs]


def parasail_runs(pairs, query, repeat):
    try:
        import parasail  # noqa: F401
    except ImportError:
        return None, "parasail not installed: its rows are skipped"
    names = ["sw_striped_sat", "sw_striped_16", "sw_striped_32", "sw_scan_16", "sw_diag_16"]
    if query is not None:
        names += ["sw_striped_profile_sat", "sw_striped_profile_16"]
    sample = pairs[: min(len(pairs), 1000)]
    timed = []
    for name in names:
        _pool_init(name, query)
        t, _ = best_time(lambda: _pool_chunk(sample), 1)
        timed.append((t, name))
    name = min(timed)[1]
    _pool_init(name, query)
    t1, res = best_time(lambda: _pool_chunk(pairs), repeat)
    chunks = [pairs[k:k + 256] for k in range(0, len(pairs), 256)]
    with mp.Pool(CORES, initializer=_pool_init, initargs=(name, query)) as pool:
        pool.map(_pool_chunk, chunks[:CORES])
        tp, parts = best_time(lambda: pool.map(_pool_chunk, chunks), repeat)
    resp = [x for part in parts for x in part]
    return (name, t1, res, tp, resp), None


def pyopal_runs(query, targets, repeat):
    try:
        import pyopal
    except ImportError:
        return None, "pyopal not installed: its rows are skipped"
    db = pyopal.Database(targets)
    out = {}
    for threads in (1, CORES):
        def run():
            return [r.score for r in pyopal.align(query, db, scoring_matrix="BLOSUM62", gap_open=OPEN,
                                                  gap_extend=EXTEND, algorithm="sw", mode="score",
                                                  threads=threads, ordered=True)]
        out[threads] = best_time(run, repeat)
    return out, None


def main():
    ap = argument_parser()
    ap.add_argument("--scale", type=float, default=1.0, help="fraction of the 20,000 pairs")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--out", default=None)
    args = ap.parse_args()
    rng = random.Random(5)
    report = []

    def say(line=""):
        print(line, flush=True)
        report.append(line)

    matrix = blosum62_rows()
    integer = u.AlignParams(u.SubstMatrix(np.array(matrix, dtype=float), AMINO), OPEN - EXTEND, EXTEND,
                            OPEN - EXTEND, EXTEND)
    rm, rg = real_valued(matrix, (OPEN - EXTEND, EXTEND, OPEN - EXTEND, EXTEND), rng)
    real = u.AlignParams(u.SubstMatrix(np.array(rm), AMINO), *rg)
    dna = [[2.0 if i == j else -3.0 for j in range(4)] for i in range(4)]
    dna_integer = u.AlignParams(u.SubstMatrix(np.array(dna), "ACGT"), 5.0, 2.0, 5.0, 2.0)
    dm, dg = real_valued(dna, (5.0, 2.0, 5.0, 2.0), rng)
    dna_real = u.AlignParams(u.SubstMatrix(np.array(dm), "ACGT"), *dg)
    say(f"# Score-only batch throughput, local affine float, BLOSUM62 11/1 ({CORES} cores; "
        f"pairs/s, best of {args.repeat}; isa {u.get_isa_level()})")
    for name, a, b, search, protein in workloads(args.scale, rng):
        say()
        say(f"## {name}: {len(a)} pairs")
        say("| route | costs | threads | pairs/s | vs striped |")
        say("|---|---|---|---|---|")
        ours = {}
        mode = "global" if "global" in name else "local"
        dna_pairs = name.startswith("(d)")
        for costs, p in (("integer", dna_integer if dna_pairs else integer), ("real", dna_real if dna_pairs else real)):
            for threads in (1, CORES):
                t_st, s_st = ulmora_run(a, b, p, "striped", threads, args.repeat, mode)
                t_ip, s_ip = ulmora_run(a, b, p, "interpair", threads, args.repeat, mode)
                t_al, s_al = ulmora_align(a, b, p, threads, args.repeat, mode)
                assert s_ip == s_st == s_al, (name, costs, threads)
                ours[(costs, threads)] = (t_ip, t_st, s_ip, t_al)
                rows = [("ulmora interpair", t_ip), ("ulmora striped", t_st), ("ulmora align()", t_al)]
                if search:
                    t_nb, s_nb = ulmora_new_batch(a, b, p, threads, args.repeat)
                    assert s_nb == s_st, (name, costs, threads)
                    rows.append(("ulmora new batch add_many+score_and_grad", t_nb))
                for route, t in rows:
                    say(f"| {route} | {costs} | {threads} | {len(a) / t:,.0f} | {t_st / t:.2f} |")
                say(f"  align() / interpair batch: {t_al / t_ip:.2f}x"
                    + (f"; align() / new batch: {t_al / t_nb:.2f}x" if search else ""))
        if not protein:
            continue
        want = [int(s) for s in ours[("integer", 1)][2]]
        pairs = list(zip(a, b))
        got, note = parasail_runs(pairs, a[0] if search else None, args.repeat)
        if got is None:
            say(note)
        else:
            fn, t1, r1, tp, rp = got
            for threads, t, res in ((1, t1, r1), (CORES, tp, rp)):
                sat = sum(1 for _, s in res if s)
                bad = sum(1 for (sc, s), w in zip(res, want) if not s and sc != w)
                t_ip, t_al = ours[("integer", threads)][0], ours[("integer", threads)][3]
                say(f"| parasail {fn} {'loop' if threads == 1 else 'pool'} | integer | {threads} | "
                    f"{len(a) / t:,.0f} | ulmora interpair {t / t_ip:.2f}x this, align() {t / t_al:.2f}x | ")
                say(f"  scores: {bad} differ from ours, {sat} saturated")
        if search:
            got, note = pyopal_runs(a[0], b, args.repeat)
            if got is None:
                say(note)
            else:
                for threads, (t, res) in got.items():
                    bad = sum(1 for x, w in zip(res, want) if x != w)
                    t_ip, t_al = ours[("integer", threads)][0], ours[("integer", threads)][3]
                    say(f"| pyopal | integer | {threads} | {len(a) / t:,.0f} | "
                        f"ulmora interpair {t / t_ip:.2f}x this, align() {t / t_al:.2f}x |")
                    say(f"  scores: {bad} differ from ours")
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(report) + "\n")


if __name__ == "__main__":
    sys.exit(main())
