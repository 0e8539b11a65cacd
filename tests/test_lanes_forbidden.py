"""Lane groups (fill "interpair") with forbidden moves: pairs whose band, or
whole lattice, holds no alignment of finite score take the walk of the
traceback's tie rules through minus-infinity cells, and every lane path
gives the bits of fill "striped" and of the per-pair routes (module
functions, SeqPair): the stored hard pass, banded_grad, banded and guided
align(), and soft lanes that fall back to the per-pair route after their
Viterbi walk over the lane tables; at every level, and the same on every
run at 8 threads whatever the workers ran before."""
import math
import random

import numpy as np
import pytest

import ulmora_ext as u
from test_batch_pass import flat

INF = math.inf
LEVELS = u.available_isa_levels()
BATCHES = [(u.SeqPairBatch, u.SeqPair, ""), (u.SeqPairBatchDouble, u.SeqPairDouble, "_double")]
TYPES = [(g, m) for g in ("linear", "affine") for m in ("global", "local")]
GRAD_FN = {("linear", "global"): "nw_grad", ("linear", "local"): "sw_grad",
           ("affine", "global"): "nw_affine_grad", ("affine", "local"): "sw_affine_grad"}


def forbidding(oa=3.0, ea=1.0, ob=2.0, eb=1.0):
    """Matches 2, mismatches -1, the A/C and G/T pairs forbidden."""
    S = np.full((4, 4), -1.0) + 3.0 * np.eye(4)
    S[0, 1] = S[1, 0] = S[2, 3] = S[3, 2] = -INF
    return u.AlignParams(u.SubstMatrix(S, "ACGT"), oa, ea, ob, eb)


def asymmetric():
    """One forbidden substitution pair and forbidden gaps in A (open +inf)."""
    m = np.array([[3., -INF, -3, -3], [-INF, 3, 0, -1], [-3, -3, 1, -2], [-1, -2, -2, 1]])
    return u.AlignParams(u.SubstMatrix(m, "ACGT"), INF, 1.0, 1.0, 1.0)


# Each gap kind forbidden in turn, both, and only substitutions.
PARAMS = [asymmetric(), forbidding(ea=INF), forbidding(eb=INF), forbidding(ea=INF, eb=INF),
          forbidding()]
IDS = ["open_a", "extend_a", "extend_b", "both", "subst"]


def bits(x):
    return np.asarray(x, dtype=np.float64).view(np.int64).tolist()


def corpus(seed, count=45):
    """B lengths of three sizes, each shared by every other pair (so the
    banded pass groups them) and a few letters longer in the rest; A lengths
    around them, some far shorter (a lane shorter than its group) or empty;
    group counts that leave spare lanes at every level."""
    rng = random.Random(seed)
    a = ["CTTTCGT", "CGCGA", ""]
    b = ["GAGG", "TTGCAGGGGCTAGCC", "ACG"]
    for k in range(count):
        nb = (6, 15, 31)[k % 3]
        na = max(0, nb + rng.randint(-5, 3)) if k % 5 else rng.randint(0, 3)
        a.append("".join(rng.choice("ACGT") for _ in range(na)))
        b.append("".join(rng.choice("ACGT") for _ in range(nb + (rng.randint(1, 3) if k % 2 else 0))))
    return a, b


def stored_outcome(batch, paths=True):
    """Every per-pair result of a stored batch, scores and gradients as bits."""
    mats, gaps = batch.grads()
    return {"scores": bits(batch.scores()), "mats": bits(mats), "gaps": bits(gaps),
            "guides": [batch[i].guide_j for i in range(len(batch))],
            "paths": [batch[i].aligned() for i in range(len(batch))] if paths else None}


def per_pair(pair_cls, x, y, p, gap, mode, kernel, band=0, guide_p=None):
    """A SeqPair aligned in full (under guide_p if given), then (band > 0)
    banded under p around that path."""
    pair = pair_cls(x, y, guide_p or p, gap_model=gap, mode=mode, kernel=kernel)
    pair.align_full()
    if band > 0:
        pair.set_params(p)
        pair.realign_banded(band)
    pair.compute_grad()
    return pair


def per_pair_outcome(pairs):
    """The same fields from SeqPair objects (the per-pair route)."""
    grads = [flat(p.grad) for p in pairs]
    return {"scores": bits([p.score for p in pairs]), "rows": [bits(g) for g in grads],
            "guides": [p.guide_j for p in pairs], "paths": [p.aligned() for p in pairs]}


def rows(out):
    mats = np.array(out["mats"]).view(np.float64)
    gaps = np.array(out["gaps"]).view(np.float64)
    return [bits(np.concatenate([mats[i].ravel(), gaps[i]])) for i in range(len(mats))]


def assert_same_as_per_pair(got, pairs, module, what):
    want = per_pair_outcome(pairs)
    assert got["scores"] == want["scores"], what
    assert rows(got) == want["rows"], what
    assert got["guides"] == want["guides"], what
    assert got["paths"] is None or got["paths"] == want["paths"], what
    for i, (score, grad) in enumerate(module):
        assert bits([score]) == [got["scores"][i]] and bits(flat(grad)) == want["rows"][i], (what, i)


def unreachable(out):
    return sum(s == bits([-INF])[0] for s in out["scores"])


def forbids_a_gap(p, gap):
    """Whether p forbids a gap kind the gap model uses: only then can a
    global pair's full lattice lack a finite path."""
    d = p.to_dict()
    used = ("gap_extend_a", "gap_extend_b") + (("gap_open_a", "gap_open_b") if gap == "affine" else ())
    return any(d[k] == INF for k in used)


@pytest.mark.parametrize("cls,pair_cls,suffix", BATCHES, ids=["float", "double"])
@pytest.mark.parametrize("gap,mode", TYPES)
@pytest.mark.parametrize("p", PARAMS, ids=IDS)
def test_hard_pass_lanes_walk_like_the_per_pair_route(cls, pair_cls, suffix, gap, mode, p):
    a, b = corpus(3)
    fn = getattr(u, GRAD_FN[gap, mode] + suffix)
    for kernel in LEVELS:
        module = [fn(x, y, p, kernel=kernel) for x, y in zip(a, b)]
        pairs = [per_pair(pair_cls, x, y, p, gap, mode, kernel) for x, y in zip(a, b)]
        for keep_paths in (False, True):
            outs = {}
            for fill in ("striped", "interpair"):
                batch = cls(1, gap_model=gap, mode=mode, grad_mode="hard")
                batch.fill = fill
                batch.add_many(a, b, p, kernel=kernel)
                batch.score_and_grad(keep_paths=keep_paths)
                outs[fill] = stored_outcome(batch, keep_paths)
            assert outs["interpair"] == outs["striped"], (kernel, keep_paths)
            assert_same_as_per_pair(outs["interpair"], pairs, module, (kernel, keep_paths))
    if mode == "global" and forbids_a_gap(p, gap):
        assert unreachable(outs["striped"]) > 5


def banded_batch(cls, gap, mode, fill, threads, a, b, p, kernel, band, guide_p, keep_paths=False):
    """Guides by the pairs' walks under guide_p, then banded_grad under p."""
    batch = cls(threads, gap_model=gap, mode=mode, grad_mode="hard")
    batch.fill = fill
    batch.add_many(a, b, guide_p, kernel=kernel)
    batch.score_and_grad()
    batch.set_params(p)
    batch.banded_grad(band, keep_paths=keep_paths)
    return batch


@pytest.mark.parametrize("cls,pair_cls,suffix", BATCHES, ids=["float", "double"])
@pytest.mark.parametrize("gap,mode", TYPES)
@pytest.mark.parametrize("p", PARAMS, ids=IDS)
def test_banded_grad_lanes_walk_like_the_per_pair_route(cls, pair_cls, suffix, gap, mode, p):
    """Guides from the pairs' full-DP walks under the same forbidding
    parameters (a pair without a finite path gets a guide through forbidden
    moves) or under ones that forbid substitutions only (a finite guide
    whose band may hold no finite path). The per-pair route is a SeqPair
    banded around its own full-DP path (a module function takes a guide as
    aligned strings only)."""
    a, b = corpus(5)
    lost = 0
    for kernel in LEVELS:
        for band, guide_p in ((1, p), (2, p), (1, PARAMS[-1]), (3, PARAMS[-1])):
            # Kept paths take the per-pair route: the lanes keep none.
            outs = [stored_outcome(banded_batch(cls, gap, mode, fill, 1, a, b, p, kernel, band, guide_p,
                                                False), False)
                    for fill in ("striped", "interpair")]
            what = (kernel, band, guide_p is p)
            assert outs[1] == outs[0], what
            pairs = [per_pair(pair_cls, x, y, p, gap, mode, kernel, band, guide_p) for x, y in zip(a, b)]
            assert_same_as_per_pair(outs[1], pairs, [], what)
            lost += unreachable(outs[1])
    if mode == "global" and forbids_a_gap(p, gap):
        assert lost > 5 * len(LEVELS)


def align_runs(cls, gap, mode, a, b, p, kernel, threads, kw):
    out = {}
    for fill in ("striped", "interpair"):
        batch = cls(threads, gap_model=gap, mode=mode, grad_mode="hard")
        batch.fill = fill
        r = batch.align(a, b, p, kernel=kernel, **kw)
        out[fill] = (bits(r.scores), bits(flat(r.grad)))
    return out


def guide_strings(a, b, p, gap, mode, cls):
    """Each pair's full-DP alignment under p, as aligned strings."""
    batch = cls(1, gap_model=gap, mode=mode, grad_mode="hard")
    batch.fill = "striped"
    batch.add_many(a, b, p)
    batch.score_and_grad(keep_paths=True)
    return [batch[i].aligned() for i in range(len(batch))]


@pytest.mark.parametrize("cls,pair_cls,suffix", BATCHES, ids=["float", "double"])
@pytest.mark.parametrize("mode", ["global", "local"])
@pytest.mark.parametrize("p", PARAMS, ids=IDS)
def test_banded_and_guided_align_lanes_walk_like_the_module_functions(cls, pair_cls, suffix, mode, p):
    """Banded around the diagonal, or around guides from full-DP walks under
    p itself or under parameters that forbid substitutions only. Counts are
    integers, so the summed gradient is exact in any order."""
    fn = getattr(u, GRAD_FN["affine", mode] + suffix)
    for seed in (2, 7):
        a, b = corpus(seed)
        calls = [dict(band=1), dict(band=2)]
        for guide_p in (p, PARAMS[-1]):
            # Global walks: aligned strings that spell the whole sequences.
            guides = guide_strings(a, b, guide_p, "affine", "global", cls)
            ga, gb = [g[0] for g in guides], [g[1] for g in guides]
            calls += [dict(band=0, aligned_a=ga, aligned_b=gb), dict(band=1, aligned_a=ga, aligned_b=gb)]
        for call, kw in enumerate(calls):
            guided = "aligned_a" in kw
            module = [fn(x, y, p, band=kw["band"], kernel="scalar_fallback",
                         **({"aligned_a": s, "aligned_b": t} if guided else {}))
                      for x, y, s, t in zip(a, b, kw.get("aligned_a", a), kw.get("aligned_b", b))]
            total = np.zeros(20)
            for _, g in module:
                total = total + flat(g)
            for kernel in LEVELS:
                out = align_runs(cls, "affine", mode, a, b, p, kernel, 1, kw)
                what = (seed, call, kernel)
                assert out["interpair"] == out["striped"], what
                assert out["interpair"] == (bits([s for s, _ in module]), bits(total)), what


def soft_fallback_run(cls, gap, mode, fill, kernel, a, b, p, guide, keep_paths):
    batch = cls(3, gap_model=gap, mode=mode, grad_mode="soft")
    batch.fill = fill
    batch.soft_impl = "scaled_or_log"
    batch.soft_guide = guide
    batch.add_many(a, b, p, kernel=kernel)
    batch.score_and_grad(keep_paths=keep_paths)
    mats, gaps = batch.grads()
    return {"scores": batch.scores(), "mats": mats, "gaps": gaps,
            "guides": [batch[i].guide_j for i in range(len(batch))],
            "paths": [batch[i].aligned() for i in range(len(batch))] if keep_paths else None}


def out_of_range():
    """Forbidden substitutions, and an A/A score and gap costs whose mass
    falls below the double range in many global pairs: their soft lanes
    give up and they take the per-pair soft route (log space), while the
    rest stay in the lanes."""
    p = forbidding(0.0, 400.0, 0.0, 400.0).to_dict()
    p["matrix"][0, 0] = -740.0
    return u.AlignParams(u.SubstMatrix(p["matrix"], "ACGT"), 0.0, 400.0, 0.0, 400.0)


@pytest.mark.parametrize("cls,pair_cls,suffix", BATCHES, ids=["float", "double"])
@pytest.mark.parametrize("gap", ["linear", "affine"])
@pytest.mark.parametrize("guide,keep_paths", [("eager", False), ("eager", True), ("lazy", True)])
def test_soft_lanes_that_fall_back_keep_the_walk_over_the_lane_tables(
        cls, pair_cls, suffix, gap, guide, keep_paths):
    """The fallbacks' Viterbi guides and paths come from the walk over the
    group's lane tables, the lanes' own ones too: equal to "striped" and to
    the pair alone."""
    p = out_of_range()
    a, b = corpus(6)
    a, b = a + ["A", "AA", "CAGT"], b + ["A", "AA", "CAGT"]
    for kernel in LEVELS:
        got = soft_fallback_run(cls, gap, "global", "interpair", kernel, a, b, p, guide, keep_paths)
        want = soft_fallback_run(cls, gap, "global", "striped", kernel, a, b, p, guide, keep_paths)
        assert got["guides"] == want["guides"] and got["paths"] == want["paths"], kernel
        for k in ("scores", "mats", "gaps"):
            assert np.allclose(got[k], want[k], rtol=1e-12, atol=1e-12), (kernel, k)
        assert want["scores"][-3] == -740.0
        for i in range(len(a)):
            pair = per_pair(pair_cls, a[i], b[i], p, gap, "global", kernel)
            assert got["guides"][i] == pair.guide_j, (kernel, i)
            if keep_paths:
                assert got["paths"][i] == pair.aligned(), (kernel, i)


def wide_corpus(seed, count=160):
    """Many groups per worker at 8 threads, of a few B lengths."""
    rng = random.Random(seed)
    a, b = [], []
    for k in range(count):
        nb = (9, 24, 40)[k % 3]
        a.append("".join(rng.choice("ACGT") for _ in range(max(0, nb + rng.randint(-8, 3)))))
        b.append("".join(rng.choice("ACGT") for _ in range(nb)))
    return a, b


@pytest.mark.parametrize("cls,pair_cls,suffix", BATCHES, ids=["float", "double"])
@pytest.mark.parametrize("mode", ["global", "local"])
def test_banded_lanes_give_one_summed_gradient_over_repeated_8_thread_runs(cls, pair_cls, suffix, mode):
    """Ten runs of banded_grad and of banded align() at 8 threads, each after
    a call on other pairs that leaves other values in the workers' tables."""
    a, b = wide_corpus(7)
    p = PARAMS[0]
    rng = random.Random(1)
    seen_banded, seen_align = set(), set()
    for run in range(10):
        x, y = wide_corpus(rng.randrange(1000), 40)
        cls(8, gap_model="affine", mode=mode, grad_mode="hard").align(x, y, forbidding(), band=3)
        batch = cls(8, gap_model="affine", mode=mode, grad_mode="hard")
        batch.add_many(a, b, p)
        batch.score_and_grad()
        batch.banded_grad(2)
        seen_banded.add((tuple(bits(batch.scores())), tuple(bits(flat(batch.compute_grad())))))
        r = cls(8, gap_model="affine", mode=mode, grad_mode="hard").align(a, b, p, band=2)
        seen_align.add((tuple(bits(r.scores)), tuple(bits(flat(r.grad)))))
    assert len(seen_banded) == 1 and len(seen_align) == 1
    want = align_runs(cls, "affine", mode, a, b, p, "auto", 1, dict(band=2))["striped"]
    assert seen_align == {tuple(map(tuple, want))}


@pytest.mark.parametrize("cls,_pair,_suffix", BATCHES)
@pytest.mark.parametrize("gap", ["linear", "affine"])
@pytest.mark.parametrize("grad_mode", ["none", "hard"])
@pytest.mark.parametrize("fill", ["striped", "interpair"])
def test_a_pair_without_alignment_makes_the_pass_total_minus_inf(cls, _pair, _suffix, gap, grad_mode,
                                                                fill):
    """The pass total is -inf where one pair has no alignment, whatever the
    finite scores of the others add up to, on every pass the batch picks."""
    p = forbidding(ea=INF, eb=INF)  # no gaps, and an A over a C forbidden
    a = ["GATTACA", "GGTT", "A", "TTAG"]
    b = ["GATTACA", "GGTT", "C", "TTAG"]
    for kernel in LEVELS:
        batch = cls(2, gap_model=gap, mode="global", grad_mode=grad_mode)
        batch.fill = fill
        batch.add_many(a, b, p, kernel=kernel)
        total = batch.score_and_grad()
        scores = batch.scores().tolist()
        assert scores[2] == -INF and all(math.isfinite(s) and s > 0 for i, s in enumerate(scores) if i != 2)
        assert total == -INF, (kernel, total)
