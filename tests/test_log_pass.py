"""The log-space soft pass (soft_impl "log") on every ISA level: against an
enumeration of every alignment of small random pairs (test_soft.oracle,
which shares nothing with the forward-backward code), for every problem
type, whole rows and bands, both precisions, ordinary and edge parameters
(gap bonuses, forbidden moves); the same bits at every level; the posterior
guide against the enumerated exit masses; and the per-pair fallback of
"scaled_or_log" inside batches.
"""
import math
import random
import zlib

import numpy as np
import pytest

import ulmora_ext as u
from test_scores import aligned_strings
from test_soft import ALPHABET, KINDS, alignments, close, events, guide_from_aligned, oracle, values

LEVELS = ["scalar_fallback"] + list(u.available_isa_levels())


def random_params(rng, kind):
    m = np.array([[rng.gauss(0.0, 1.0) + (1.5 if x == y else 0.0) for y in range(4)] for x in range(4)])
    gaps = [rng.uniform(0.0, 2.0), rng.uniform(0.2, 1.5), rng.uniform(0.0, 2.0), rng.uniform(0.2, 1.5)]
    if kind == "bonus":  # negative gap costs
        gaps[0], gaps[3] = -0.4, -0.2
    if kind == "forbidden":  # a forbidden substitution and a forbidden gap direction
        m[1, 2] = -math.inf
        gaps[2] = gaps[3] = math.inf
    return u.AlignParams(m, ALPHABET, *gaps)


def cases(seed, count):
    rng = random.Random(seed)
    out = []
    for k in range(count):
        kind = ("plain", "bonus", "forbidden")[k % 3]
        a = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 5)))
        b = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 5)))
        band = rng.choice([0, 0, 1, 2])
        xa, xb = aligned_strings(a, b, rng) if band and a and b else ("", "")
        out.append((a, b, random_params(rng, kind), band if xa else 0, xa, xb, kind))
    return out


def bits(x):
    return np.asarray(x, dtype=np.float64).view(np.int64)


@pytest.mark.parametrize("base,affine,local", KINDS)
@pytest.mark.parametrize("suffix", ["", "_double"])
@pytest.mark.parametrize("T", [0.25, 1.0, 2.5])
def test_log_pass_matches_enumeration_at_every_level(base, affine, local, suffix, T):
    fn = getattr(u, base + suffix)
    for a, b, p, band, xa, xb, kind in cases(zlib.crc32(repr((base, suffix, T)).encode()) % 1000, 24):
        guide = guide_from_aligned(xa, xb) if xa else None
        w = min(band, len(b))
        if not local and kind == "forbidden" and not any(
                math.isfinite(events([ALPHABET.index(c) for c in a], [ALPHABET.index(c) for c in b],
                                     path, affine, p)[0])
                for path in alignments(len(a), len(b), local, guide, w)):
            for level in LEVELS:
                with pytest.raises(ValueError, match="has no alignment of finite score"):
                    fn(a, b, p, band=band, aligned_a=xa, aligned_b=xb, soft_impl="log", temperature=T,
                       kernel=level)
            continue
        want_score, want_mat, want_gaps, _, _ = oracle(a, b, p, affine, local, T, guide, w)
        want = np.concatenate([want_mat.ravel(), want_gaps])
        first = None
        for level in LEVELS:
            score, grad = fn(a, b, p, band=band, aligned_a=xa, aligned_b=xb, soft_impl="log",
                             temperature=T, kernel=level)
            assert close(score, want_score), (a, b, band, kind, level, score, want_score)
            assert close(values(grad), want), (a, b, band, kind, level)
            got = np.concatenate([[score], values(grad)])
            if first is None:
                first = got
            assert np.array_equal(bits(got), bits(first)), (a, b, band, kind, level)


def exit_columns(a, b, p, affine, T):
    """Per row, the column where the enumerated global alignments' mass leaves it most."""
    ai = [ALPHABET.index(c) for c in a]
    bi = [ALPHABET.index(c) for c in b]
    mass = np.zeros((len(a) + 1, len(b) + 1))
    paths = alignments(len(a), len(b), False)
    scores = [events(ai, bi, path, affine, p)[0] for path in paths]
    best = max(scores)
    for path, s in zip(paths, scores):
        wt = math.exp((s - best) / T)
        (i, j), steps = path
        last = {i: j}
        for st in steps:
            i, j = i + (st in "DV"), j + (st in "DH")
            last[i] = j
        for r, c in last.items():
            mass[r, c] += wt
    return [int(np.argmax(row)) for row in mass]


@pytest.mark.parametrize("gap", ["linear", "affine"])
@pytest.mark.parametrize("T", [0.5, 1.0])
def test_posterior_guide_of_the_log_pass_is_the_enumerated_exit(gap, T):
    rng = random.Random(7)
    p = random_params(rng, "plain")
    # B without a repeated letter: equal letters in B can give two exits
    # of exactly equal mass, where rounding alone picks the column.
    pairs = [("".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 5))),
              "".join(rng.sample(ALPHABET, rng.randint(1, 4)))) for _ in range(12)]
    for level in LEVELS:
        batch = u.SeqPairBatchDouble(1, gap_model=gap, mode="global", grad_mode="soft")
        batch.fill = "striped"
        batch.soft_impl = "log"
        batch.soft_temperature = T
        batch.soft_guide = "posterior"
        batch.add_many([x for x, _ in pairs], [y for _, y in pairs], p, kernel=level)
        batch.score_and_grad()
        for k, (x, y) in enumerate(pairs):
            want = np.maximum.accumulate(exit_columns(x, y, p, gap == "affine", T))
            assert list(batch[k].guide_j) == list(want), (level, x, y)


@pytest.mark.parametrize("gap", ["linear", "affine"])
@pytest.mark.parametrize("mode", ["global", "local"])
@pytest.mark.parametrize("cls", [u.SeqPairBatch, u.SeqPairBatchDouble])
@pytest.mark.parametrize("fill", ["striped", "interpair"])
def test_scaled_or_log_batch_takes_the_log_pass_for_the_pairs_the_scaled_pass_refuses(gap, mode, cls, fill):
    rng = random.Random(11)
    m = np.full((4, 4), -1.0) + 6.0 * np.eye(4)
    p = u.AlignParams(m, ALPHABET, 2.0, 1.0, 2.0, 1.0)
    T = 0.01
    # At T = 0.01 the scaled pass refuses a run of matches (500 per step
    # beside -100 and less elsewhere): every third pair is an identical
    # one of 20 to 60 letters, the others set A and C against G and T and fit.
    pairs = []
    for k in range(30):
        if k % 3 == 2:
            s = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(20, 60)))
            pairs.append((s, s))
        else:
            pairs.append(("".join(rng.choice("AC") for _ in range(rng.randint(1, 20))),
                          "".join(rng.choice("GT") for _ in range(rng.randint(1, 20)))))
    fn = getattr(u, ("sw" if mode == "local" else "nw") + ("_affine" if gap == "affine" else "")
                 + "_soft_grad" + ("_double" if cls is u.SeqPairBatchDouble else ""))
    batch = cls(2, gap_model=gap, mode=mode, grad_mode="soft")
    batch.fill = fill
    batch.soft_impl = "scaled_or_log"
    batch.soft_temperature = T
    batch.add_many([x for x, _ in pairs], [y for _, y in pairs], p)
    batch.score_and_grad()
    mats, gaps = batch.grads()
    fell_back = 0
    for k, (x, y) in enumerate(pairs):
        try:
            fn(x, y, p, soft_impl="scaled", temperature=T)
            refused = False
        except ValueError:
            refused = True
        fell_back += refused
        want_score, want_grad = fn(x, y, p, soft_impl="log" if refused else "scaled", temperature=T)
        got = np.concatenate([[batch.scores()[k]], mats[k].ravel(), gaps[k]])
        want = np.concatenate([[want_score], values(want_grad)])
        # The log pass runs per pair on every fill; the soft lanes of
        # "interpair" agree with the per-pair scaled pass to 1e-12.
        if refused or fill == "striped":
            assert np.array_equal(bits(got), bits(want)), (k, refused)
        else:
            assert close(got, want), k
    assert 10 <= fell_back < len(pairs)
