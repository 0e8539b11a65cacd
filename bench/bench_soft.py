"""Soft-gradient cell rates (value and gradient, GCUPS) of the module's soft
functions at every ISA level and in both precisions, global and local,
linear and affine, on random protein pairs of 500, 1,000 and 2,000 residues,
one thread; against a smooth Smith-Waterman written in JAX (log-sum-exp over
anti-diagonals with lax.scan, jax.jit and jax.value_and_grad, float64, CPU,
single-threaded XLA) on the same pairs in the same run, its value and
gradient checked to agree with sw_affine_soft_grad_double to 1e-9 relative.

    pip install jax        # optional: the peer is skipped when it is missing
    python bench/bench_soft.py [--lengths 500,1000,2000] [--repeat 3] [--cpu N] [--out FILE]

With --related the pairs hold one strong alignment each (B is A with 30 %
of its letters replaced): local pairs whose soft sums reach far beyond the
double range, where the scaled pass bounds what both of its passes lose.

With --batch it measures soft batch throughput instead (pairs per second of
score_and_grad with grad_mode "soft"): fill "interpair", whose lane groups
run the interpair soft kernel one pair per double lane, against fill
"striped", which runs the per-pair soft kernels, on 2,000 random protein
pairs of 30-56 letters (the soft lane budget at avx2) and of 30-39 (at
avx512), linear and affine, global and local, float and double batches,
soft_guide "lazy" (no Viterbi run) and "eager", at each --threads count;
every score and gradient row of the two fills checked to agree to 1e-12.
Then local affine double batches at every core against jax.vmap of the JAX
peer over the same pairs (padded to one shape, cells past each pair's
lengths masked), when jax is installed.

    python bench/bench_soft.py --batch [--pairs 2000] [--threads 1,8] [--repeat 5] [--out FILE]

With --log it measures the log-space pass (soft_impl "log", value and
gradient, one thread) per pair at 300, 1,000 and 2,000 residues (protein
pairs with 30 % of the letters replaced), T = 1 and T = 0.01, beside the
scaled pass (which refuses at T = 0.01), and a local affine double batch
under soft_impl "scaled_or_log" at T = 0.02 in which a third of the pairs
(a segment against a sequence that repeats it) fall back to the log pass;
with --against it measures the same rows with another build of the module
(its PYTHONPATH, in a subprocess) in the same run, and the JAX peer at T = 1
and 0.01 when jax is installed.

    python bench/bench_soft.py --log [--against PATH] [--log-lengths 300,1000,2000] [--cpu N] [--out FILE]

Parameters: BLOSUM62, affine gaps open 10 / extend 1 (ulmora charges a run
of k as open + k * extend), linear gaps 4 per letter, temperature 1.
"""
import json
import math
import os
import random
import subprocess
import sys
import time

import argparse

import numpy as np

import ulmora_ext as u
from bench_common import AMINO, argument_parser, blosum62_rows

AFFINE_GAPS = (10.0, 1.0, 10.0, 1.0)  # open a, extend a, open b, extend b
LINEAR_GAP = 4.0
PAIRS_PER_LENGTH = {500: 4, 1000: 2, 2000: 1}
KINDS = [("nw", False), ("sw", False), ("nw", True), ("sw", True)]  # mode, affine


def blosum62():
    m = np.array(blosum62_rows(), dtype=float)
    assert m.shape == (20, 20) and np.array_equal(m, m.T)
    return m


def random_pairs(length, count, rng):
    return [("".join(rng.choice(AMINO) for _ in range(length)),
             "".join(rng.choice(AMINO) for _ in range(length))) for _ in range(count)]


def related_pairs(length, count, rng, replaced=0.3):
    """Pairs that hold one strong alignment: B is A with a share of its
    letters replaced at random."""
    out = []
    for _ in range(count):
        a = "".join(rng.choice(AMINO) for _ in range(length))
        out.append((a, "".join(rng.choice(AMINO) if rng.random() < replaced else c for c in a)))
    return out


def function(mode, affine, suffix):
    return getattr(u, f"{mode}{'_affine' if affine else ''}_soft_grad{suffix}")


def best_rate(call, pairs, repeat):
    cells = sum(len(a) * len(b) for a, b in pairs)
    best = math.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        for a, b in pairs:
            call(a, b)
        best = min(best, time.perf_counter() - t0)
    return cells / best / 1e9


# ---------------------------------------------------------------- JAX peer

def jax_soft_sw(single_thread=True):
    """The smooth local affine alignment of the module (a path may start at
    any cell in M with weight 1 and end at any cell in any state; row 0 takes
    no horizontal and column 0 no vertical step), in log space over the
    anti-diagonals: T log Z of A[:ma] against B[:nb], so that padded pairs
    of one shape can be mapped over with jax.vmap (cells past the true
    lengths take no part)."""
    if single_thread:
        os.environ.setdefault("XLA_FLAGS", "--xla_cpu_multi_thread_eigen=false intra_op_parallelism_threads=1")
    import jax
    import jax.numpy as jnp
    jax.config.update("jax_enable_x64", True)
    jax.config.update("jax_platforms", "cpu")
    # A finite floor instead of -inf keeps every gradient finite (exp(-huge) = 0).
    NEG = -1e300

    def lse(*xs):
        out = xs[0]
        for x in xs[1:]:
            out = jnp.logaddexp(out, x)
        return out

    def soft_sw(S, go_a, ge_a, go_b, ge_b, a, b, ma, nb, T):
        m, n = a.shape[0], b.shape[0]
        I = jnp.arange(m + 1)
        subp = jnp.full((m + 1, n + 1), NEG).at[1:, 1:].set(S[a[:, None], b[None, :]] / T)
        oa, ea = -(go_a + ge_a) / T, -ge_a / T
        ob, eb = -(go_b + ge_b) / T, -ge_b / T

        def down(v):  # the value of row i-1 at position i
            return jnp.concatenate([jnp.full((1,), NEG), v[:-1]])

        def diag_masks(d):
            j = d - I
            valid = (j >= 0) & (j <= nb) & (I <= ma)
            inner = valid & (I >= 1) & (j >= 1)
            border = valid & ((I == 0) | (j == 0))
            return j, valid, inner, border

        j0, v0, _, b0 = diag_masks(0)
        M0 = jnp.where(b0, 0.0, NEG)
        neg = jnp.full(m + 1, NEG)
        z0 = jax.scipy.special.logsumexp(jnp.where(v0, M0, NEG))

        def step(carry, d):
            (M2, X2, Y2), (M1, X1, Y1), z = carry
            j, valid, inner, border = diag_masks(d)
            s = jnp.where(inner, subp[I, jnp.clip(j, 0, n)], NEG)
            Md = lse(down(lse(M2, X2, Y2)) + s, 0.0)
            Xd = lse(down(lse(M1, Y1)) + ob, down(X1) + eb)
            Yd = lse(lse(M1, X1) + oa, Y1 + ea)
            M = jnp.where(inner, Md, jnp.where(border, 0.0, NEG))
            X = jnp.where(inner, Xd, NEG)
            Y = jnp.where(inner, Yd, NEG)
            z = jnp.logaddexp(z, jax.scipy.special.logsumexp(jnp.where(valid, lse(M, X, Y), NEG)))
            return ((M1, X1, Y1), (M, X, Y), z), None

        carry = ((neg, neg, neg), (M0, neg, neg), z0)
        carry, _ = jax.lax.scan(step, carry, jnp.arange(1, m + n + 1))
        return T * carry[2]

    return jax, jnp, soft_sw


def make_jax_peer():
    """value_and_grad of T log Z of one pair with respect to the substitution
    matrix and the four gap costs, single-threaded XLA."""
    jax, jnp, soft_sw = jax_soft_sw()
    fn = jax.jit(jax.value_and_grad(soft_sw, argnums=(0, 1, 2, 3, 4)))

    def run(S, gaps, a, b, T=1.0):
        ai = jnp.array([AMINO.index(c) for c in a])
        bi = jnp.array([AMINO.index(c) for c in b])
        val, g = fn(jnp.array(S), *gaps, ai, bi, len(a), len(b), T)
        val.block_until_ready()
        grad = np.concatenate([np.asarray(g[0]).ravel(), [float(g[1]), float(g[2]), float(g[3]), float(g[4])]])
        return float(val), grad

    return run, jax.__version__


def module_grad(g):
    d = g.to_dict()
    return np.concatenate([d["matrix"].ravel(),
                           [d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"], d["gap_extend_b"]]])


# ---------------------------------------------------------------- batches

BATCH_LENGTHS = {"avx2": (30, 56), "avx512": (30, 39)}


def batch_pairs(count, lo, hi, rng):
    def seq():
        return "".join(rng.choice(AMINO) for _ in range(rng.randint(lo, hi)))
    return [(seq(), seq()) for _ in range(count)]


def batch_rate(cls, gap, mode, fill, guide, level, threads, pairs, p, repeat):
    batch = cls(threads, gap_model=gap, mode=mode, grad_mode="soft")
    batch.fill = fill
    batch.soft_guide = guide
    batch.add_many([a for a, _ in pairs], [b for _, b in pairs], p, kernel=level)
    batch.score_and_grad()  # builds the lane plan, grows the buffers
    best = math.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        batch.score_and_grad()
        best = min(best, time.perf_counter() - t0)
    mats, gaps = batch.grads()
    return len(pairs) / best, batch.scores(), np.concatenate([mats.reshape(len(pairs), -1), gaps], axis=1)


def batch_params():
    S = blosum62()
    return {"affine": u.AlignParams(S, AMINO, *AFFINE_GAPS),
            "linear": u.AlignParams(S, AMINO, 0.0, LINEAR_GAP, 0.0, LINEAR_GAP)}


def batch_rows(args):
    """The batch table's rows: (key, striped pairs/s, interpair pairs/s,
    largest relative difference between the fills), in table order; the key
    names the row's level, lengths, gaps, mode, class, guide and threads."""
    params = batch_params()
    threads = [int(x) for x in args.threads.split(",")]
    levels = [lv for lv in u.available_isa_levels() if lv in BATCH_LENGTHS]
    rng = random.Random(24)
    rows = []
    for lv in levels:
        lo, hi = BATCH_LENGTHS[lv]
        pairs = batch_pairs(args.pairs, lo, hi, rng)
        for gap in ("linear", "affine"):
            for mode in ("global", "local"):
                for cls in (u.SeqPairBatch, u.SeqPairBatchDouble):
                    for guide in ("lazy", "eager"):
                        for nt in threads:
                            r = {}
                            for fill in ("striped", "interpair"):
                                r[fill] = batch_rate(cls, gap, mode, fill, guide, lv, nt, pairs,
                                                     params[gap], args.repeat)
                            diff = 0.0
                            for k in (1, 2):
                                x, y = r["interpair"][k], r["striped"][k]
                                diff = max(diff, float(np.max(np.abs(x - y) / np.maximum(1.0, np.abs(y)))))
                            assert diff <= 1e-12, (lv, gap, mode, cls.__name__, guide, nt, diff)
                            key = f"| {lv} | {lo}-{hi} | {gap} | {mode} | {cls.__name__} | {guide} | {nt} "
                            rows.append((key, r["striped"][0], r["interpair"][0], diff))
    return rows, rng


def batch_main(args, say):
    say(f"soft batch throughput (score_and_grad, grad_mode soft, T = 1), pairs/s, best of "
        f"{args.repeat}; {args.pairs} random protein pairs per set; BLOSUM62, affine "
        f"{AFFINE_GAPS[0]:g}/{AFFINE_GAPS[1]:g}, linear {LINEAR_GAP:g}")
    rows, rng = batch_rows(args)
    other = dict((k, (a, b)) for k, a, b, _ in worker_rows(args, "--batch-worker")) if args.against else {}
    if args.against:
        say(f"against the build at {args.against}, measured in the same run (this build / that one)")
    say()
    extra = " striped / other | interpair / other |" if args.against else ""
    say("| level | lengths | gaps | mode | batch | soft_guide | threads | striped (per-pair) pairs/s "
        "| interpair pairs/s | interpair / striped | max rel. diff |" + extra)
    say("|---|---|---|---|---|---|---|---|---|---|---|" + ("---|---|" if args.against else ""))
    for key, a, b, diff in rows:
        tail = ""
        if key in other:
            tail = f" {a / other[key][0]:.3f} | {b / other[key][1]:.3f} |"
        say(f"{key}| {a:,.0f} | {b:,.0f} | {b / a:.2f} | {diff:.1e} |" + tail)
    batch_jax_peer(args, say, batch_params(), rng)


def worker_rows(args, mode):
    """The rows of this script's `mode` measured by the build at --against,
    in a process of its own, from the same arguments."""
    env = dict(os.environ)
    env["PYTHONPATH"] = args.against
    cmd = [sys.executable, os.path.abspath(__file__), mode, "--lengths", args.lengths, "--repeat",
           str(args.repeat), "--pairs", str(args.pairs), "--threads", args.threads]
    if args.related:
        cmd.append("--related")
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True, cwd=os.path.dirname(__file__))
    return json.loads(out.stdout.strip().splitlines()[-1])


def make_jax_batch_peer():
    """jax.vmap of the one-pair peer over padded pairs: per-pair T log Z and
    gradients, XLA on every core."""
    jax, jnp, soft_sw = jax_soft_sw(single_thread=False)
    one = jax.value_and_grad(soft_sw, argnums=(0, 1, 2, 3, 4))
    fn = jax.jit(jax.vmap(one, in_axes=(None, None, None, None, None, 0, 0, 0, 0, None)))

    def run(S, gaps, pairs, T=1.0):
        la, lb = max(len(a) for a, _ in pairs), max(len(b) for _, b in pairs)
        pad = np.zeros((2, len(pairs), max(la, lb)), dtype=np.int32)
        for k, (a, b) in enumerate(pairs):
            pad[0, k, :len(a)] = [AMINO.index(c) for c in a]
            pad[1, k, :len(b)] = [AMINO.index(c) for c in b]
        ma = jnp.array([len(a) for a, _ in pairs])
        nb = jnp.array([len(b) for _, b in pairs])
        vals, g = fn(jnp.array(S), *gaps, jnp.array(pad[0, :, :la]), jnp.array(pad[1, :, :lb]), ma, nb, T)
        vals.block_until_ready()
        return np.asarray(vals), g

    return run, jax.__version__


def batch_jax_peer(args, say, params, rng):
    """Soft batch against jax.vmap of the one-pair JAX peer, local affine,
    double, every core: the JAX values checked against the batch's scores."""
    try:
        peer, version = make_jax_batch_peer()
    except ImportError as e:
        say(f"batched JAX peer skipped: jax cannot be imported here ({e}); pip install jax to run it")
        return
    cores = os.cpu_count()
    say()
    say(f"batched JAX peer (jax {version}, jax.vmap over the pairs, float64, XLA on all cores) against "
        f"SeqPairBatchDouble, local affine, soft_guide lazy, {cores} threads, pairs/s")
    say()
    say("| level | lengths | JAX pairs/s | interpair pairs/s | interpair / JAX | max rel. diff of T log Z |")
    say("|---|---|---|---|---|---|")
    S = blosum62()
    gaps = tuple(float(x) for x in AFFINE_GAPS)
    for lv in [lv for lv in u.available_isa_levels() if lv in BATCH_LENGTHS]:
        lo, hi = BATCH_LENGTHS[lv]
        pairs = batch_pairs(args.pairs, lo, hi, rng)
        ours, scores, _ = batch_rate(u.SeqPairBatchDouble, "affine", "local", "interpair", "lazy", lv,
                                     cores, pairs, params["affine"], args.repeat)
        vals, _ = peer(S, gaps, pairs)  # compiles
        best = math.inf
        for _ in range(max(1, args.repeat)):
            t0 = time.perf_counter()
            peer(S, gaps, pairs)
            best = min(best, time.perf_counter() - t0)
        jax_rate = len(pairs) / best
        diff = float(np.max(np.abs(vals - scores) / np.maximum(1.0, np.abs(scores))))
        assert diff <= 1e-9, (lv, diff)
        say(f"| {lv} | {lo}-{hi} | {jax_rate:,.0f} | {ours:,.0f} | {ours / jax_rate:.0f} | {diff:.1e} |")


# ---------------------------------------------------------------- log pass

LOG_PAIRS = {300: 4, 1000: 1, 2000: 1}
LOG_KINDS = [("sw", True, "_double"), ("nw", True, "_double"), ("sw", False, "_double"), ("nw", False, "_double"),
             ("sw", True, "")]
LOG_TEMPS = (1.0, 0.01)
FALLBACK_T = 0.02


def mutated_pairs(length, count, rng, rate=0.3):
    out = []
    for _ in range(count):
        a = "".join(rng.choice(AMINO) for _ in range(length))
        out.append((a, "".join(rng.choice(AMINO) if rng.random() < rate else c for c in a)))
    return out


def repeat_pair(rng):
    """A segment against a sequence that repeats it (mutated copies, random linkers)."""
    seg = "".join(rng.choice(AMINO) for _ in range(rng.randint(60, 120)))
    rep = ""
    for _ in range(rng.randint(2, 4)):
        rep += "".join(rng.choice(AMINO) if rng.random() < 0.15 else c for c in seg)
        rep += "".join(rng.choice(AMINO) for _ in range(rng.randint(0, 20)))
    return seg, rep


def fallback_batch_pairs(p, count, rng):
    """count local pairs of which a third fall back to the log pass under scaled_or_log at FALLBACK_T."""
    fits, falls = [], []
    while len(fits) < count - count // 3 or len(falls) < count // 3:
        a, b = repeat_pair(rng) if rng.random() < 0.5 else mutated_pairs(rng.randint(60, 300), 1, rng)[0]
        try:
            u.sw_affine_soft_grad_double(a, b, p, temperature=FALLBACK_T)
            fits.append((a, b))
        except ValueError:
            falls.append((a, b))
    pairs = fits[:count - count // 3] + falls[:count // 3]
    rng.shuffle(pairs)
    return pairs, count // 3


def log_rates(lengths, repeat, batch_pairs):
    """Cell rates (Mcells/s) of this build's log pass, and of its scaled pass at T = 1, on the log
    rows' pairs; pairs/s of the fallback batch. A dict that JSON carries across builds."""
    S = blosum62()
    p = {True: u.AlignParams(S, AMINO, *AFFINE_GAPS), False: u.AlignParams(S, AMINO, 0.0, LINEAR_GAP, 0.0, LINEAR_GAP)}
    rng = random.Random(43)
    out = {"log": {}, "scaled": {}, "scores": {}}

    def measure(key, cells, call, reps):
        for T in LOG_TEMPS:
            for impl in ("log", "scaled"):
                if impl == "scaled" and T != 1.0:
                    continue
                best = math.inf
                for _ in range(reps):
                    t0 = time.perf_counter()
                    scores = call(impl, T)
                    best = min(best, time.perf_counter() - t0)
                out[impl][f"{key} {T!r}"] = cells / best / 1e6
                if impl == "log":
                    out["scores"][f"{key} {T!r}"] = scores

    for n in lengths:
        pairs = mutated_pairs(n, LOG_PAIRS.get(n, 1), rng)
        cells = sum(len(a) * len(b) for a, b in pairs)
        reps = repeat if n < 2000 else 1
        for mode, affine, suf in LOG_KINDS:
            fn = function(mode, affine, suf)
            measure(f"{n} {fn.__name__}", cells, lambda impl, T: [
                fn(a, b, p[affine], soft_impl=impl, temperature=T)[0] for a, b in pairs], reps)
        # A guide band of 2 * 50 + 1 columns around the diagonal (the pairs
        # have equal lengths; the aligned strings are the sequences).
        for mode in ("sw", "nw"):
            fn = function(mode, True, "_double")
            band_cells = sum(sum(min(n, i + 50) - max(0, i - 50) + 1 for i in range(len(a) + 1)) for a, _ in pairs)
            measure(f"{n} {fn.__name__}/band50", band_cells, lambda impl, T: [
                fn(a, b, p[True], band=50, aligned_a=a, aligned_b=b, soft_impl=impl, temperature=T)[0]
                for a, b in pairs], reps)
        # The posterior guide: a batch that keeps it as each pair's guide.
        def guide_batch(impl, T):
            batch = u.SeqPairBatchDouble(1, gap_model="affine", mode="global", grad_mode="soft")
            batch.fill = "striped"
            batch.soft_impl = impl
            batch.soft_temperature = T
            batch.soft_guide = "posterior"
            batch.add_many([a for a, _ in pairs], [b for _, b in pairs], p[True])
            batch.score_and_grad()
            return [float(x) for x in batch.scores()]
        measure(f"{n} posterior_guide_batch/nw_affine", cells, guide_batch, reps)
    pairs, falling = fallback_batch_pairs(p[True], batch_pairs, rng)
    batch = u.SeqPairBatchDouble(1, gap_model="affine", mode="local", grad_mode="soft")
    batch.fill = "striped"
    batch.soft_impl = "scaled_or_log"
    batch.soft_temperature = FALLBACK_T
    batch.add_many([a for a, _ in pairs], [b for _, b in pairs], p[True])
    batch.score_and_grad()
    best = math.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        batch.score_and_grad()
        best = min(best, time.perf_counter() - t0)
    out["batch"] = {"pairs/s": len(pairs) / best, "pairs": len(pairs), "falling": falling,
                    "cells": sum(len(a) * len(b) for a, b in pairs), "scores": [float(x) for x in batch.scores()]}
    return out


def other_build_rates(path, args):
    env = dict(os.environ)
    env["PYTHONPATH"] = path
    cmd = [sys.executable, os.path.abspath(__file__), "--log-worker", "--log-lengths", args.log_lengths,
           "--repeat", str(args.repeat), "--log-batch-pairs", str(args.log_batch_pairs)]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True, cwd=os.path.dirname(__file__))
    return json.loads(out.stdout.strip().splitlines()[-1])


def log_main(args, say):
    lengths = [int(x) for x in args.log_lengths.split(",")]
    ours = log_rates(lengths, args.repeat, args.log_batch_pairs)
    other = other_build_rates(args.against, args) if args.against else None
    say(f"log-space soft pass (soft_impl \"log\"), value and gradient, one thread, Mcells/s, best of "
        f"{args.repeat}; protein pairs with 30 % of letters replaced; BLOSUM62, affine "
        f"{AFFINE_GAPS[0]:g}/{AFFINE_GAPS[1]:g}, linear {LINEAR_GAP:g}; level {u.get_isa_level()}")
    if other:
        say(f"against the build at {args.against}, measured in the same run")
    say()
    say("| pairs | function | T | log | " + ("other build log | log speed-up | " if other else "")
        + "scaled | log / scaled |")
    say("|---|---|---|---|" + ("---|---|" if other else "") + "---|---|")
    for key, rate in ours["log"].items():
        n, name, T = key.split()
        scaled = ours["scaled"].get(f"{n} {name} 1.0") if float(T) == 1.0 else None
        row = f"| protein {n} | {name} | {float(T):g} | {rate:.2f} | "
        if other:
            o = other["log"][key]
            worst = max(abs(x - y) / max(1.0, abs(y)) for x, y in zip(ours["scores"][key], other["scores"][key]))
            assert worst <= 1e-9, (key, worst)
            row += f"{o:.2f} | {rate / o:.1f}x | "
        row += (f"{scaled:.1f} | {rate / scaled:.3f} |" if scaled else "refuses | — |")
        say(row)
    say()
    say("The band50 rows count the cells of a guide band of 101 columns around the diagonal; the "
        "posterior_guide_batch rows time a SeqPairBatchDouble (global affine, fill striped, soft_guide "
        "posterior, one thread) built and run over the same pairs.")
    b = ours["batch"]
    say()
    say(f"batch under soft_impl \"scaled_or_log\" at T = {FALLBACK_T:g}: SeqPairBatchDouble, local affine, fill "
        f"striped, one thread, {b['pairs']} pairs ({b['cells'] / 1e6:.2f} Mcells) of which {b['falling']} "
        f"fall back to the log pass")
    say()
    if other:
        o = other["batch"]
        assert o["falling"] == b["falling"]
        say("| this build pairs/s | other build pairs/s | speed-up |")
        say("|---|---|---|")
        say(f"| {b['pairs/s']:.1f} | {o['pairs/s']:.1f} | {b['pairs/s'] / o['pairs/s']:.1f}x |")
    else:
        say(f"{b['pairs/s']:.1f} pairs/s")
    try:
        peer, version = make_jax_peer()
    except ImportError as e:
        say()
        say(f"JAX peer skipped: jax cannot be imported here ({e}); pip install jax to run it")
        return
    say()
    say(f"JAX peer (jax {version}, float64, CPU, single-threaded XLA) against the log pass of "
        f"sw_affine_soft_grad_double on the same pairs, Mcells/s")
    say()
    say("| pairs | T | JAX | log | log / JAX | max rel. diff of T log Z |")
    say("|---|---|---|---|---|---|")
    rng = random.Random(43)
    S = blosum62()
    p = u.AlignParams(S, AMINO, *AFFINE_GAPS)
    for n in lengths:
        pairs = mutated_pairs(n, LOG_PAIRS.get(n, 1), rng)
        if n > 1000:
            continue  # the peer's scan over 2,000 x 2,000 takes minutes to compile and run
        for T in LOG_TEMPS:
            best, worst = math.inf, 0.0
            for a, b in pairs:
                peer(S, AFFINE_GAPS, a, b, T)  # compiles for this shape
                t0 = time.perf_counter()
                val, _ = peer(S, AFFINE_GAPS, a, b, T)
                best = min(best, time.perf_counter() - t0)
                s, _ = u.sw_affine_soft_grad_double(a, b, p, soft_impl="log", temperature=T)
                worst = max(worst, abs(val - s) / abs(s))
            jax_rate = n * n / best / 1e6
            ours_rate = ours["log"][f"{n} sw_affine_soft_grad_double {T!r}"]
            say(f"| protein {n} | {T:g} | {jax_rate:.2f} | {ours_rate:.2f} | {ours_rate / jax_rate:.1f} | {worst:.1e} |")


def main():
    ap = argument_parser()
    ap.add_argument("--lengths", default="500,1000,2000")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cpu", type=int, default=None, help="pin the process to this CPU")
    ap.add_argument("--out", default=None, help="also write the tables to this file")
    ap.add_argument("--related", action="store_true",
                    help="related pairs (30%% of letters replaced, one strong alignment) instead of random ones")
    ap.add_argument("--batch", action="store_true", help="soft batch throughput, interpair against per-pair")
    ap.add_argument("--pairs", type=int, default=2000, help="pairs per batch set (--batch)")
    ap.add_argument("--threads", default=f"1,{os.cpu_count()}", help="thread counts (--batch)")
    ap.add_argument("--log", action="store_true", help="the log-space pass per pair and a scaled_or_log batch")
    ap.add_argument("--log-lengths", default="300,1000,2000", help="pair lengths of the log rows (--log)")
    ap.add_argument("--log-batch-pairs", type=int, default=30, help="pairs of the scaled_or_log batch (--log)")
    ap.add_argument("--against", default=None,
                    help="PYTHONPATH of another build of the module to measure beside this one, in the same run")
    ap.add_argument("--log-worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--pair-worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--batch-worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    if args.log_worker:
        print(json.dumps(log_rates([int(x) for x in args.log_lengths.split(",")], args.repeat, args.log_batch_pairs)))
        return
    if args.batch_worker:
        print(json.dumps(batch_rows(args)[0]))
        return
    if args.pair_worker:
        print(json.dumps([[list(k), r] for k, r in pair_rates(args)[0].items()]))
        return
    lines = []

    def say(line=""):
        print(line, flush=True)
        lines.append(line)

    tables = log_main if args.log else batch_main if args.batch else pair_main
    tables(args, say)
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(lines) + "\n")


def pair_main(args, say):
    """The per-pair tables: every soft function at every level and precision."""
    lengths = [int(x) for x in args.lengths.split(",")]
    S = blosum62()
    affine_p = u.AlignParams(S, AMINO, *AFFINE_GAPS)
    levels = u.available_isa_levels()

    try:
        peer, jax_version = make_jax_peer()
    except ImportError as e:
        peer, jax_version = None, None
        say(f"JAX peer skipped: jax cannot be imported here ({e}); pip install jax to run it")

    say(f"soft-gradient GCUPS (value and gradient), one thread, T = 1, BLOSUM62, affine "
        f"{AFFINE_GAPS[0]:g}/{AFFINE_GAPS[1]:g}, linear {LINEAR_GAP:g}; best of {args.repeat}; "
        f"{'related pairs (30% of letters replaced)' if args.related else 'random pairs'}")
    rates, sets = pair_rates(args)
    say(f"levels: {', '.join(levels)}; pairs per length: "
        f"{', '.join(f'{n}: {len(sets[n])}' for n in lengths)}")
    say()
    cols = [(lv, suf) for lv in levels for suf in ("", "_double")]
    head = f"| pairs | function | " + " | ".join(f"{lv} {'f64' if s else 'f32'}" for lv, s in cols) + " |"

    def table(value):
        say(head)
        say("|" + "---|" * (2 + len(cols)))
        for n in lengths:
            for mode, affine in KINDS:
                row = [value((n, mode, affine, lv, suf)) for lv, suf in cols]
                say(f"| protein {n} | {function(mode, affine, '').__name__} | " + " | ".join(row) + " |")
        say()

    table(lambda k: f"{rates[k]:.3f}")
    if args.against:
        other = {tuple(k): r for k, r in worker_rows(args, "--pair-worker")}
        say(f"this build's rate over that of the build at {args.against}, measured in the same run")
        table(lambda k: f"{rates[k] / other[k]:.3f}" if k in other else "-")
    if peer is not None:
        jax_table(say, peer, jax_version, levels, lengths, sets, rates, S, affine_p, args.repeat)


def pair_rates(args):
    """GCUPS of every soft function at every level and precision on the
    table's pairs: {(length, mode, affine, level, suffix): rate}, and the
    pairs by length."""
    lengths = [int(x) for x in args.lengths.split(",")]
    S = blosum62()
    affine_p = u.AlignParams(S, AMINO, *AFFINE_GAPS)
    linear_p = u.AlignParams(S, AMINO, 0.0, LINEAR_GAP, 0.0, LINEAR_GAP)
    rng = random.Random(16)
    make = related_pairs if args.related else random_pairs
    sets = {n: make(n, PAIRS_PER_LENGTH.get(n, 1), rng) for n in lengths}
    rates = {}
    for n in lengths:
        for mode, affine in KINDS:
            p = affine_p if affine else linear_p
            for lv in u.available_isa_levels():
                for suf in ("", "_double"):
                    fn = function(mode, affine, suf)
                    rates[(n, mode, affine, lv, suf)] = best_rate(lambda a, b: fn(a, b, p, kernel=lv), sets[n],
                                                                  args.repeat)
    return rates, sets


def jax_table(say, peer, jax_version, levels, lengths, sets, rates, S, affine_p, repeat):
    say(f"JAX peer (jax {jax_version}, float64, CPU, single-threaded XLA) against "
        f"sw_affine_soft_grad_double on the same pairs")
    say("| pairs | JAX GCUPS | module avx512 f64 GCUPS | ratio (target >= 100) | per core (target >= 0.25) "
        "| max rel. diff value | max rel. diff gradient |")
    say("|---|---|---|---|---|---|---|")
    best_level = levels[-1]
    for n in lengths:
        worst_v = worst_g = 0.0
        jax_best = math.inf
        for a, b in sets[n]:
            peer(S, AFFINE_GAPS, a, b)  # compiles for this shape
            for _ in range(repeat if n <= 1000 else 1):
                t0 = time.perf_counter()
                val, grad = peer(S, AFFINE_GAPS, a, b)
                jax_best = min(jax_best, time.perf_counter() - t0)
            s, g = u.sw_affine_soft_grad_double(a, b, affine_p, kernel=best_level)
            mg = module_grad(g)
            worst_v = max(worst_v, abs(val - s) / abs(s))
            worst_g = max(worst_g, np.max(np.abs(grad - mg)) / np.max(np.abs(mg)))
            assert worst_v <= 1e-9 and worst_g <= 1e-9, (n, worst_v, worst_g)
        jax_rate = n * n / jax_best / 1e9
        mod = rates[(n, "sw", True, best_level, "_double")]
        say(f"| protein {n} | {jax_rate:.5f} | {mod:.3f} | {mod / jax_rate:.0f} | {mod:.3f} | "
            f"{worst_v:.1e} | {worst_g:.1e} |")


if __name__ == "__main__":
    sys.exit(main())
