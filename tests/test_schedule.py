"""The sorted schedule and the score-only pass from Python: results equal to
the dynamic schedule bit for bit at every thread count (an infinite
long_cost_ratio included), the profile records against a plain Python copy
of the cost model and the chunk planner, and the score-only pass of
grad_mode "none" with its status flow."""
import math
import random
import re

import numpy as np
import pytest

import ulmora_ext as u

BATCHES = [u.SeqPairBatch, u.SeqPairBatchDouble]
SUFFIX = {u.SeqPairBatch: "", u.SeqPairBatchDouble: "_double"}
TYPES = [(g, m) for g in ("linear", "affine") for m in ("global", "local")]
BASE = {("linear", "global"): "nw_score", ("linear", "local"): "sw_score",
        ("affine", "global"): "nw_score_affine", ("affine", "local"): "sw_score_affine"}
KEYS = ["chunk_s", "reserve_s", "chunk_cells", "reserve_cells", "chunk_tasks", "reserve_tasks",
        "finish_s"]
NO_GRADS = ('ulmora: grad_mode is "none": this batch computes no gradients; construct the batch '
            'with grad_mode="hard" or "soft"')
NO_ROWS = ('ulmora: gradient not computed; grad_mode "none" computes no gradients: construct '
           'the batch with grad_mode="hard" or "soft"')


def params(seed, symbols="ACGT"):
    rng = np.random.default_rng(seed)
    n = len(symbols)
    m = rng.normal(-0.6, 0.5, size=(n, n))
    m[np.diag_indices(n)] = rng.uniform(1.0, 2.5, size=n)
    return u.AlignParams(u.SubstMatrix(m, symbols), *rng.uniform(0.3, 1.6, size=4))


def related(rng, n):
    a = "".join(rng.choice("ACGT") for _ in range(n))
    b = []
    for c in a:
        r = rng.random()
        if r < 0.04:
            continue
        if r < 0.08:
            b.append(rng.choice("ACGT"))
        b.append(rng.choice("ACGT") if r < 0.2 else c)
    return a, "".join(b)


def skewed(seed, short=160, long_lengths=(1200, 700, 900)):
    """Many short pairs and a few long ones, the long ones spread through
    the insertion order."""
    rng = random.Random(seed)
    pairs = [related(rng, rng.randint(0, 90)) for _ in range(short)]
    for k, n in enumerate(long_lengths):
        pairs.insert((k * 53 + 7) % len(pairs), related(rng, n))
    pairs[3] = ("", "ACG")
    return [a for a, _ in pairs], [b for _, b in pairs]


def make(cls, a, b, p, threads, schedule, grad_mode="hard", gap="affine", mode="global",
         fill="striped", **settings):
    batch = cls(threads, gap_model=gap, mode=mode, grad_mode=grad_mode)
    batch.schedule, batch.fill = schedule, fill
    for name, value in settings.items():
        setattr(batch, name, value)
    batch.add_many(a, b, p)
    return batch


def results(batch, keep_paths, grads):
    total = batch.score_and_grad(keep_paths=keep_paths)
    out = [total, batch.scores().tolist(),
           [tuple(batch[i].guide_j) for i in range(len(batch))]]
    if grads:
        out.append([x.tolist() for x in batch.grads()])
    if keep_paths:
        out.append([batch[i].aligned() for i in range(len(batch))])
    return out


# --------------------------------------------------------------------------
# Sorted against dynamic

@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("grad_mode,keep_paths,gap,mode", [
    ("hard", False, "affine", "global"), ("hard", True, "linear", "local"),
    ("soft", False, "affine", "local"), ("none", True, "affine", "global")])
def test_sorted_equals_dynamic_at_every_thread_count(cls, grad_mode, keep_paths, gap, mode):
    a, b = skewed(1)
    p = params(1)
    want = results(make(cls, a, b, p, 1, "dynamic", grad_mode, gap, mode), keep_paths,
                   grad_mode != "none")
    knobs = [dict(), dict(reserve_frac=0.3, profile=True),
             dict(long_cost_ratio=3.0, weight_lo=20.0, weight_hi=600.0, reserve_frac=0.1),
             # 0 * inf: every short pair's cost is NaN, the long ones infinite
             dict(long_cost_ratio=math.inf, profile=True),
             dict(weight_lo=math.nan, long_cost_ratio=2.0, reserve_frac=math.nan)]
    for threads in (1, 2, 3, 8):
        for extra in knobs:
            batch = make(cls, a, b, p, threads, "sorted", grad_mode, gap, mode, **extra)
            assert results(batch, keep_paths, grad_mode != "none") == want, (threads, extra)


# --------------------------------------------------------------------------
# The planner, copied

def pair_cost(la, lb, ratio, lo, hi):
    c = float(la + 1) * float(lb + 1)
    if 1.0 >= ratio or lo >= hi:
        return c
    g = (math.sqrt(c) - lo) / (hi - lo)
    if g < 0:
        g = 0.0
    if 1 < g:
        g = 1.0
    return c * (g * (ratio - 1) + 1)


def plan(costs, m, frac):
    """order, reserve count and chunk bounds, by the schedule's own rules."""
    n = len(costs)
    key = [(math.isnan(c), 0.0 if math.isnan(c) else c) for c in costs]
    order = sorted(range(n), key=lambda i: key[i])
    total = 0.0
    for c in costs:
        total += c
    f = frac
    if f < 0:
        f = 0.0
    if 0.5 < f:
        f = 0.5
    target = f * total
    r, held = 0, 0.0
    while target > held and r + m < n:
        held += costs[order[r]]
        r += 1
    rest = 0.0
    for k in range(r, n):
        rest += costs[order[k]]
    bounds = [r] * (m + 1)
    c, running, k = 1, 0.0, r
    while k < n and c < m:
        running += costs[order[k]]
        k += 1
        if running >= (c * rest) / m:
            bounds[c] = k
            c += 1
    for x in range(c, m + 1):
        bounds[x] = n
    return order, r, bounds


def chunk_totals(costs, order, bounds):
    out = []
    for c in range(len(bounds) - 1):
        cells = 0.0
        for k in range(bounds[c + 1] - 1, bounds[c] - 1, -1):
            cells += costs[order[k]]
        out.append((cells, bounds[c + 1] - bounds[c]))
    return out


def test_planner_copy_on_the_worked_examples():
    assert plan([7.0], 1, 0.0)[1:] == (0, [0, 1])
    assert plan([1.0, 2.0, 3.0, 4.0], 4, 0.0)[1:] == (0, [0, 2, 3, 4, 4])
    assert plan([1.0, 1.0, 1.0, 100.0], 4, 0.0)[1:] == (0, [0, 4, 4, 4, 4])
    assert plan([float(k) for k in range(1, 11)], 2, 0.3)[1:] == (6, [6, 9, 10])
    assert pair_cost(1099, 1099, 2.0, 500.0, 1700.0) == 1.5 * 1100 * 1100


@pytest.mark.parametrize("seed", range(6))
def test_profile_records_follow_the_planner(seed):
    rng = random.Random(seed)
    threads = rng.choice([2, 3, 4])
    frac = rng.choice([0.0, 0.15, 0.4, 0.9])
    weighted = seed % 2 == 1
    ratio, lo, hi = (2.5, 30.0, 250.0) if weighted else (1.0, 500.0, 1700.0)
    pairs = [related(rng, rng.choice([rng.randint(0, 40), rng.randint(100, 400)]))
             for _ in range(rng.randint(threads, 70))]
    a, b = [x for x, _ in pairs], [y for _, y in pairs]
    batch = make(u.SeqPairBatchDouble, a, b, params(seed), threads, "sorted", profile=True,
                 reserve_frac=frac, long_cost_ratio=ratio, weight_lo=lo, weight_hi=hi)
    batch.score_and_grad()
    records = batch.schedule_profile()
    costs = [pair_cost(len(x), len(y), ratio, lo, hi) for x, y in zip(a, b)]
    m = min(threads, len(costs))
    order, reserve, bounds = plan(costs, m, frac)
    chunks = chunk_totals(costs, order, bounds)
    assert len(records) == m
    for r in records:
        assert list(r) == KEYS
        assert all(type(r[k]) is (int if k.endswith("_tasks") else float) for k in KEYS)
    assert sum(r["reserve_tasks"] for r in records) == reserve
    assert sum(r["chunk_tasks"] for r in records) == len(costs) - reserve
    assert math.isclose(sum(r["reserve_cells"] for r in records),
                        sum(costs[i] for i in order[:reserve]), rel_tol=1e-12)
    stolen = any(t > 0 and r["chunk_tasks"] == 0 for (_, t), r in zip(chunks, records))
    if not stolen:  # every runner ran exactly the chunk it claimed first
        assert [(r["chunk_cells"], r["chunk_tasks"]) for r in records] == chunks
    for r in records:
        if r["chunk_tasks"] + r["reserve_tasks"]:
            assert r["finish_s"] >= r["chunk_s"] + r["reserve_s"] - 1e-6 > 0


@pytest.mark.parametrize("cls", BATCHES)
def test_profile_is_replaced_only_by_profiled_sorted_passes(cls):
    a, b = skewed(2, short=40, long_lengths=(300,))
    with pytest.warns(DeprecationWarning):
        untyped = cls(2)
    assert untyped.schedule_profile() == []
    batch = make(cls, a, b, params(2), 3, "sorted")
    assert batch.schedule_profile() == []
    batch.score_and_grad()
    assert batch.schedule_profile() == []  # profile off
    batch.profile = True
    batch.score_and_grad()
    first = batch.schedule_profile()
    assert len(first) == 3 and sum(r["chunk_tasks"] + r["reserve_tasks"] for r in first) == len(a)
    first[0]["chunk_s"] = -1.0  # a copy: the batch's records stay
    assert batch.schedule_profile()[0]["chunk_s"] != -1.0
    kept = batch.schedule_profile()
    batch.profile = False
    batch.score_and_grad()
    assert batch.schedule_profile() == kept
    batch.profile = True
    batch.schedule = "dynamic"
    batch.score_and_grad()
    assert batch.schedule_profile() == kept
    batch.fill = "interpair"  # the interpair road never runs the sorted schedule
    batch.schedule = "sorted"
    batch.score_and_grad()
    assert batch.schedule_profile() == kept


# --------------------------------------------------------------------------
# Score-only pass

@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", TYPES)
def test_score_only_equals_the_viterbi_scores_of_kept_paths(cls, gap, mode):
    a, b = skewed(3, short=60, long_lengths=(500,))
    p = params(3)
    fn = getattr(u, BASE[(gap, mode)] + SUFFIX[cls])
    want = None
    for fill in ("striped", "rowwise", "interpair"):
        for threads in (1, 3, 8):
            batch = make(cls, a, b, p, threads, "dynamic", "none", gap, mode, fill)
            kept_sum = batch.score_and_grad(keep_paths=True)
            kept = batch.scores()
            total = batch.score_and_grad()
            assert np.array_equal(batch.scores(), kept)
            assert total == kept_sum
            if want is None:
                want = kept
                assert kept.tolist() == [fn(x, y, p) for x, y in zip(a, b)]
            assert np.array_equal(kept, want)


@pytest.mark.parametrize("cls", BATCHES)
def test_score_only_status_flow(cls):
    a, b = ["GATTACA", "ACGTACGT", ""], ["GCATGCA", "ACGACGT", "AC"]
    p, q = params(4), params(5)
    batch = cls(2, gap_model="affine", mode="local", grad_mode="none")
    batch.add_many(a, b, p)
    batch.score_and_grad(keep_paths=True)
    kept_guides = [batch[i].guide_j for i in range(3)]
    with pytest.raises(RuntimeError, match=re.escape(NO_GRADS)):  # a stored path, no gradients
        batch.compute_grad()
    batch.score_and_grad()
    views = [batch[i] for i in range(3)]
    assert [(v.path_valid, v.score_valid, v.grad_valid, v.dp_valid, v.grad) for v in views] == \
        [(True, True, False, False, None)] * 3
    with pytest.raises(RuntimeError, match=re.escape(NO_GRADS)):  # and no stored path either
        batch.compute_grad()
    with pytest.raises(RuntimeError, match=re.escape(NO_ROWS)):
        batch.grads()
    with pytest.raises(RuntimeError, match=re.escape(NO_ROWS)):
        batch.weighted_grad(np.ones(3))
    # The pending guides are made on first use with the scored parameters,
    # also after set_params.
    batch.set_params(q)
    assert [batch[i].guide_j for i in range(3)] == kept_guides
    # A pair added later joins the next score-only pass like the others.
    batch.add_many(["ACG"], ["AG"], q)
    assert not batch[3].score_valid
    total = batch.score_and_grad()
    assert batch[3].score_valid and not batch[3].dp_valid
    s = batch.scores()
    fn = getattr(u, "sw_score_affine" + SUFFIX[cls])
    assert s.tolist() == [fn(x, y, q) for x, y in zip(a + ["ACG"], b + ["AG"])]
    acc = 0.0
    for v in s.tolist():
        acc += v
    assert total == acc
