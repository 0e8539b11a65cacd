"""The full-DP batch pass from Python: score_and_grad against the module
functions, results and sums that do not depend on the thread count, the
status flow through the cached-result readers, and the settings properties."""
import math
import random
import re
import warnings
import zlib

import numpy as np
import pytest

import ulmora_ext as u

BATCHES = [u.SeqPairBatch, u.SeqPairBatchDouble]
SUFFIX = {u.SeqPairBatch: "", u.SeqPairBatchDouble: "_double"}
TYPES = [(g, m) for g in ("linear", "affine") for m in ("global", "local")]
BASE = {("linear", "global"): "nw", ("linear", "local"): "sw",
        ("affine", "global"): "nw_affine", ("affine", "local"): "sw_affine"}

# The hints name the batch's own passes, and for a held row its release;
# the banded pass only where every pair has a guide to band around.
SCORE_INVALID = "ulmora: score not valid; call score_and_grad() first"
GRAD_MISSING = "ulmora: gradient not computed; call score_and_grad() first"
SCORE_INVALID_GUIDED = "ulmora: score not valid; call score_and_grad() or banded_grad(bandwidth) first"
GRAD_MISSING_GUIDED = ("ulmora: gradient not computed; call score_and_grad() or banded_grad(bandwidth) "
                       "first")
NOT_COMPUTED = "ulmora: gradient not computed; call compute_grad() first"
NO_ROWS = ('ulmora: gradient not computed; grad_mode "none" computes no gradients: construct '
           'the batch with grad_mode="hard" or "soft"')
DROPPED = ("ulmora: DP tables have been dropped; call score_and_grad() or banded_grad(bandwidth) "
           "again")
NO_GRADS = ('ulmora: grad_mode is "none": this batch computes no gradients; construct the batch '
            'with grad_mode="hard" or "soft"')
NO_ALPHABET = "ulmora: empty batch has no alphabet"
ALIGN_FULL_WARNING = "SeqPairBatch.align_full() is deprecated: use score_and_grad(keep_paths=True)"


def real_params(seed, symbols="ACGT"):
    rng = np.random.default_rng(seed)
    n = len(symbols)
    m = rng.normal(-0.6, 0.5, size=(n, n))
    m[np.diag_indices(n)] = rng.uniform(1.0, 2.5, size=n)
    gaps = rng.uniform(0.3, 1.6, size=4)
    return u.AlignParams(u.SubstMatrix(m, symbols), *gaps)


def mutate(rng, s, symbols="ACGT"):
    out = []
    for c in s:
        r = rng.random()
        if r < 0.05:
            continue
        if r < 0.10:
            out.append("".join(rng.choice(symbols) for _ in range(rng.randint(1, 3))))
        out.append(rng.choice(symbols) if r < 0.2 else c)
    return "".join(out)


def corpus(seed, count, lo=0, hi=40, symbols="ACGT"):
    rng = random.Random(seed)
    a, b = ["", "", "ACGT"], ["", "GAT", ""]
    for _ in range(count):
        x = "".join(rng.choice(symbols) for _ in range(rng.randint(lo, hi)))
        a.append(x)
        b.append(mutate(rng, x, symbols) if rng.random() < 0.7 else
                 "".join(rng.choice(symbols) for _ in range(rng.randint(lo, hi))))
    return a, b


def flat(g):
    d = g.to_dict()
    return np.concatenate([d["matrix"].ravel(),
                           [d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"], d["gap_extend_b"]]])


def rows_of(batch):
    mats, gaps = batch.grads()
    return np.concatenate([mats.reshape(len(batch), -1), gaps], axis=1)


def fold(rows, weights=None):
    """The blocked sum in plain Python floats: pair order inside blocks of
    4096 from +0.0, then block order from +0.0 (not np.sum, which pairs)."""
    width = rows.shape[1] if len(rows) else 0
    total = [0.0] * width
    for first in range(0, len(rows), 4096):
        block = [0.0] * width
        for i in range(first, min(len(rows), first + 4096)):
            r = rows[i].tolist()
            w = None if weights is None else float(weights[i])
            for j in range(width):
                block[j] = block[j] + (r[j] if w is None else r[j] * w)
        total = [t + x for t, x in zip(total, block)]
    return np.array(total)


# --------------------------------------------------------------------------
# Every pair equals the module function of its problem

@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", TYPES)
@pytest.mark.parametrize("grad_mode,soft", [
    ("hard", None), ("soft", ("scaled", 1.0)), ("soft", ("log", 1.0)),
    ("soft", ("scaled_or_log", 0.5)), ("soft", ("log", 2.0)), ("none", None)])
@pytest.mark.parametrize("fill", ["interpair", "striped"])
def test_pairs_equal_the_module_functions(cls, gap, mode, grad_mode, soft, fill):
    a, b = corpus(zlib.crc32(repr((gap, mode)).encode()) & 0xffff, 25)
    if grad_mode != "soft" or soft[0] != "log":
        a.append("ACGT" * 150)  # 600 rows: past hb_cutoff, the Hirschberg routes
        b.append(mutate(random.Random(1), a[-1]))
    p = real_params(3)
    batch = cls(3, gap_model=gap, mode=mode, grad_mode=grad_mode)
    batch.fill = fill
    batch.add_many(a[:10], b[:10], p)
    q = real_params(4)
    batch.add_many(a[10:], b[10:], q, kernel="scalar_fallback")
    params = [p] * 10 + [q] * (len(a) - 10)
    kwargs = {}
    if soft:
        batch.soft_impl, batch.soft_temperature = soft
        kwargs = dict(soft_impl=soft[0], temperature=soft[1])
    keep = grad_mode == "none"
    total = batch.score_and_grad(keep_paths=keep)
    scores = batch.scores()
    name = BASE[(gap, mode)] + ("_soft_grad" if grad_mode == "soft" else "_grad") + SUFFIX[cls]
    fn = getattr(u, name)
    # Each pair against the module function at the pair's own ISA level: soft
    # results agree across levels only to a tolerance.
    kernels = ["auto"] * 10 + ["scalar_fallback"] * (len(a) - 10)
    want = [fn(x, y, pp, kernel=k, **kwargs) for x, y, pp, k in zip(a, b, params, kernels)]
    # The interpair soft lanes (scaled soft_impls) agree with the per-pair
    # scaled pass to 1e-12; every other route bit for bit.
    lanes = fill == "interpair" and grad_mode == "soft" and soft[0] != "log"

    def same(x, y):
        x, y = np.asarray(x, dtype=float), np.asarray(y, dtype=float)
        if not lanes:
            return np.array_equal(x, y)
        return bool(np.all(np.abs(x - y) <= 1e-12 * np.maximum(1.0, np.abs(y))))

    assert same(scores, [w[0] for w in want])
    assert total == sum_in_order(scores)
    if grad_mode == "none":
        with pytest.raises(RuntimeError, match=re.escape(NO_ROWS)):
            batch.grads()
        return
    rows = rows_of(batch)
    for i, w in enumerate(want):
        assert same(rows[i], flat(w[1])), i
    if gap == "linear":
        assert not rows[:, [-4, -2]].any()  # linear rows never touch the opens


def sum_in_order(values):
    s = 0.0
    for v in values.tolist():
        s += v
    return s


SCORE_FN = {("linear", "global"): "nw_score", ("linear", "local"): "sw_score",
            ("affine", "global"): "nw_score_affine", ("affine", "local"): "sw_score_affine"}


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", TYPES)
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("fill", ["striped", "rowwise", "interpair"])
def test_score_only_pass_scores_each_pair_under_its_own_parameters(cls, gap, mode, threads, fill):
    # Three add_many calls, the third with the first one's parameters again
    # (one interned record for two segments): every score is the score
    # function's under that pair's own set, whichever fill and thread count.
    sets = [real_params(31), real_params(32), real_params(31)]
    kernels = ["auto", "scalar_fallback", "auto"]
    batch = cls(threads, gap_model=gap, mode=mode, grad_mode="none")
    batch.fill = fill
    want = []
    fn = getattr(u, SCORE_FN[(gap, mode)] + SUFFIX[cls])
    for k, (p, kernel) in enumerate(zip(sets, kernels)):
        a, b = corpus(40 + k, 30, hi=60)
        batch.add_many(a, b, p, kernel=kernel)
        want += [fn(x, y, p) for x, y in zip(a, b)]
    batch.score_and_grad()
    assert batch.scores().tolist() == want
    # set_params then scores every pair under the one new set.
    q = real_params(33)
    batch.set_params(q)
    batch.score_and_grad()
    assert batch.scores().tolist() == [fn(batch[i].seq_a, batch[i].seq_b, q)
                                       for i in range(len(batch))]


@pytest.mark.parametrize("cls", BATCHES)
def test_score_only_scores_agree_with_the_viterbi_scores_of_kept_paths(cls):
    # grad_mode none: the scores of a pass without paths are those of a pass
    # with them, and of the score functions.
    a, b = corpus(8, 30)
    p = real_params(8)
    batch = cls(2, gap_model="affine", mode="local", grad_mode="none")
    batch.add_many(a, b, p)
    batch.score_and_grad(keep_paths=True)
    kept = batch.scores()
    batch.score_and_grad()
    assert np.array_equal(batch.scores(), kept)
    fn = getattr(u, "sw_score_affine" + SUFFIX[cls])
    assert kept.tolist() == [fn(x, y, p) for x, y in zip(a, b)]


# --------------------------------------------------------------------------
# Thread counts

def plain_sum(rows, weights):
    total = [0.0] * rows.shape[1]
    for i in range(len(rows)):
        r, w = rows[i].tolist(), float(weights[i])
        total = [t + x * w for t, x in zip(total, r)]
    return np.array(total)


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("n", [4096, 4097, 8200])
def test_results_and_sums_do_not_depend_on_the_thread_count(cls, n):
    a, b = corpus(n, n - 3, lo=0, hi=12)
    p = real_params(n)
    weights = np.random.default_rng(n).normal(size=n) * 10.0 ** np.random.default_rng(1).integers(
        -8, 8, size=n)
    seen = []
    for threads in (1, 3, 8):
        batch = cls(threads, gap_model="affine", mode="local", grad_mode="hard")
        batch.add_many(a, b, p)
        total = batch.score_and_grad()
        seen.append((total, batch.scores(), rows_of(batch), flat(batch.compute_grad()),
                     flat(batch.weighted_grad(weights))))
    for other in seen[1:]:
        assert other[0] == seen[0][0]
        for x, y in zip(other[1:], seen[0][1:]):
            assert np.array_equal(x, y)
    total, scores, rows, grad, weighted = seen[0]
    assert total == sum_in_order(scores)
    assert np.array_equal(grad, fold(rows))
    assert np.array_equal(weighted, fold(rows, weights))
    if n > 8192:
        # Three blocks: the sum is not the left-to-right one, so the oracle
        # above checks the block order.
        assert not np.array_equal(weighted, plain_sum(rows, weights))
    # Weights of 1.0 give compute_grad's bits, on yet another thread count.
    batch = cls(5, gap_model="affine", mode="local", grad_mode="hard")
    batch.add_many(a, b, p)
    batch.score_and_grad()
    assert np.array_equal(flat(batch.weighted_grad(np.ones(n))), grad)


def test_soft_batches_agree_across_thread_counts_too():
    a, b = corpus(2, 200, hi=60)
    p = real_params(2)
    seen = []
    for threads in (1, 3, 8):
        batch = u.SeqPairBatchDouble(threads, gap_model="linear", mode="global", grad_mode="soft")
        batch.soft_guide = "posterior"
        batch.add_many(a, b, p)
        batch.score_and_grad()
        seen.append((batch.scores(), rows_of(batch), flat(batch.compute_grad())))
    for other in seen[1:]:
        for x, y in zip(other, seen[0]):
            assert np.array_equal(x, y)


# --------------------------------------------------------------------------
# Status flow: sequences of calls and what the readers say afterwards

def _ops(batch, seq):
    for op in seq:
        if op == "pass":
            batch.score_and_grad()
        elif op == "keep":
            batch.score_and_grad(keep_paths=True)
        elif op == "full":
            with pytest.warns(DeprecationWarning):
                batch.align_full()
        elif op == "grad":
            batch.compute_grad()
        elif op == "drop":
            batch.drop_paths()
        elif op == "drop_dp":
            with pytest.warns(DeprecationWarning):
                batch.drop_dp()
        elif op == "params":
            batch.set_params(real_params(99))
        elif op == "temp":
            batch.soft_temperature = batch.soft_temperature
        elif op == "add":
            batch.add_many(["GAT"], ["GT"], real_params(99))
        else:
            raise AssertionError(op)


OK = None
STATUS_FLOWS = [
    # grad_mode, calls, scores(), grads(), compute_grad() (None: succeeds, else its message)
    ("hard", [], SCORE_INVALID, GRAD_MISSING, SCORE_INVALID),
    ("hard", ["pass"], OK, OK, OK),
    ("hard", ["keep", "pass"], OK, OK, OK),
    ("hard", ["full"], OK, NOT_COMPUTED, OK),
    ("hard", ["full", "grad"], OK, OK, OK),
    ("hard", ["full", "drop"], OK, GRAD_MISSING_GUIDED, DROPPED),
    ("hard", ["full", "drop_dp"], OK, GRAD_MISSING_GUIDED, DROPPED),
    ("hard", ["full", "grad", "drop"], OK, OK, OK),  # released rows survive
    ("hard", ["full", "pass"], OK, OK, OK),  # a new pass releases at once
    ("hard", ["pass", "params"], SCORE_INVALID_GUIDED, GRAD_MISSING_GUIDED, SCORE_INVALID_GUIDED),
    ("hard", ["pass", "temp"], OK, OK, OK),  # only soft batches clear
    ("hard", ["pass", "add"], SCORE_INVALID, GRAD_MISSING, SCORE_INVALID),
    # The rows of the first pairs are held, but compute_grad() stops at the
    # new pair, so grads() names the pass that scores it.
    ("hard", ["full", "add"], SCORE_INVALID, GRAD_MISSING, SCORE_INVALID),
    ("soft", ["pass"], OK, OK, OK),
    ("soft", ["pass", "temp"], SCORE_INVALID_GUIDED, GRAD_MISSING_GUIDED, SCORE_INVALID_GUIDED),
    ("soft", ["full", "temp"], SCORE_INVALID_GUIDED, GRAD_MISSING_GUIDED, SCORE_INVALID_GUIDED),
    ("soft", ["full", "temp", "pass"], OK, OK, OK),
    # A score-only batch says so whatever its paths and tables.
    ("none", [], SCORE_INVALID, NO_ROWS, NO_GRADS),
    ("none", ["pass"], OK, NO_ROWS, NO_GRADS),
    ("none", ["keep"], OK, NO_ROWS, NO_GRADS),
    ("none", ["full"], OK, NO_ROWS, NO_GRADS),
    ("none", ["full", "drop"], OK, NO_ROWS, NO_GRADS),
]


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("grad_mode,calls,scores,grads,compute", STATUS_FLOWS)
def test_status_flow(cls, grad_mode, calls, scores, grads, compute):
    batch = cls(2, grad_mode=grad_mode)
    batch.add_many(["ACGTAC", "GATTACA", ""], ["ACTAC", "GCTTA", "TT"], real_params(1))
    _ops(batch, calls)
    for reader, want in ((batch.scores, scores), (batch.grads, grads)):
        if want is OK:
            reader()
        else:
            with pytest.raises(RuntimeError, match="^" + re.escape(want) + "$"):
                reader()
    if compute is OK:
        g = batch.compute_grad()
        assert np.array_equal(flat(g), flat(batch.compute_grad()))  # twice: releases nothing more
        assert np.array_equal(flat(g), flat(batch.weighted_grad(np.ones(len(batch)))))
    else:
        with pytest.raises(RuntimeError, match="^" + re.escape(compute) + "$"):
            batch.compute_grad()


@pytest.mark.parametrize("cls", BATCHES)
def test_compute_grad_releases_the_pairs_before_the_first_refusal(cls):
    batch = cls(1, grad_mode="hard")
    batch.add_many(["ACGT", "GG"], ["AGT", "G"], real_params(1))
    with pytest.warns(DeprecationWarning):
        batch.align_full()
    batch.add_many(["TT"], ["T"], real_params(1))
    with pytest.raises(RuntimeError, match=re.escape(SCORE_INVALID)):
        batch.compute_grad()
    with pytest.raises(RuntimeError, match=re.escape(GRAD_MISSING)):
        batch.grads()  # the new pair has no row yet, ...
    with pytest.raises(RuntimeError, match=re.escape(GRAD_MISSING)):
        batch.weighted_grad(np.ones(3))
    # ... but the refused call released the first two: dropping the paths
    # now discards no held row, so the next refusal is still at the new pair.
    batch.drop_paths()
    with pytest.raises(RuntimeError, match=re.escape(SCORE_INVALID)):
        batch.compute_grad()


@pytest.mark.parametrize("cls", BATCHES)
def test_empty_and_untyped_batches(cls):
    with pytest.warns(DeprecationWarning):
        untyped = cls()
    typed = cls(grad_mode="hard")
    for b in (untyped, typed):
        assert b.score_and_grad() == 0.0
        assert b.score_and_grad(keep_paths=True) == 0.0
        assert b.scores().shape == (0,) and b.scores().dtype == np.float64
        for call in (b.grads, b.compute_grad, lambda: b.weighted_grad(np.ones(0)),
                     lambda: b.weighted_grad(np.ones(3)), lambda: b.alphabet):
            with pytest.raises(RuntimeError, match="^" + re.escape(NO_ALPHABET) + "$"):
                call()
        assert b.drop_paths() is None
        with pytest.warns(DeprecationWarning, match=re.escape(ALIGN_FULL_WARNING)):
            assert b.align_full() == 0.0
    assert (untyped.gap_model, untyped.mode, untyped.grad_mode) == (None, None, None)
    assert (typed.gap_model, typed.mode, typed.grad_mode) == ("affine", "global", "hard")
    t = cls(mode="local", gap_model="linear", grad_mode="none")
    assert (t.gap_model, t.mode, t.grad_mode) == ("linear", "local", "none")


# --------------------------------------------------------------------------
# Cached results

@pytest.mark.parametrize("cls", BATCHES)
def test_scores_and_grads_are_fresh_copies_in_pair_order(cls):
    p = real_params(5)
    batch = cls(2, gap_model="linear", grad_mode="hard")
    a, b = ["ACGTT", "GATT", "C"], ["AGTT", "GT", "CC"]
    batch.add_many(a, b, p)
    assert batch.alphabet == "ACGT"
    total = batch.score_and_grad()
    s = batch.scores()
    assert s.dtype == np.float64 and s.flags.c_contiguous
    assert total == sum_in_order(s)
    s[:] = 99.0
    assert batch.scores().tolist() == [u.nw_grad_double(x, y, p)[0] if cls is u.SeqPairBatchDouble
                                       else u.nw_grad(x, y, p)[0] for x, y in zip(a, b)]
    mats, gaps = batch.grads()
    assert mats.shape == (3, 4, 4) and gaps.shape == (3, 4)
    assert mats.dtype == gaps.dtype == np.float64
    fn = u.nw_grad_double if cls is u.SeqPairBatchDouble else u.nw_grad
    for i in range(3):
        d = fn(a[i], b[i], p)[1].to_dict()
        assert np.array_equal(mats[i], d["matrix"])
        assert gaps[i].tolist() == [d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"],
                                    d["gap_extend_b"]]
    mats[:] = 5.0
    assert not np.array_equal(batch.grads()[0], mats)
    g = batch.compute_grad()
    # The batch's own alphabet object: it combines with the parameters.
    assert np.array_equal(flat(p - g), flat(p) - flat(g))


@pytest.mark.parametrize("cls", BATCHES)
def test_weighted_grad_arguments(cls):
    batch = cls(2, grad_mode="hard")
    batch.add_many(["ACGT"] * 10, ["AGT"] * 10, real_params(1))
    batch.score_and_grad()
    w = np.arange(10, dtype=np.float64)
    w.flags.writeable = False
    r = flat(batch.weighted_grad(w))
    assert np.array_equal(r, fold(rows_of(batch), w))
    assert not flat(batch.weighted_grad(np.zeros(10))).any()
    for bad, n in ((np.ones(11), 11), (np.ones(0), 0)):
        with pytest.raises(ValueError) as info:
            batch.weighted_grad(bad)
        assert str(info.value) == (f"ulmora: weighted_grad() needs one weight per pair (got {n} "
                                   "weights for 10 pairs)")
    for bad in (np.ones((2, 5)), None, "x"):
        with pytest.raises(TypeError):
            batch.weighted_grad(bad)
    assert np.array_equal(flat(batch.weighted_grad(-np.ones(10))), -flat(batch.compute_grad()))


def overflow_batch(cls):
    """Counts of the ('A','A') entry 1, 4 and 4; every other entry 0."""
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    batch = cls(1, grad_mode="hard")
    batch.add_many(["A", "AAAA", "AAAA"], ["A", "AAAA", "AAAA"],
                   u.AlignParams(u.SubstMatrix(m, "ACGT"), 3, 1, 3, 1))
    batch.score_and_grad()
    return batch


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("weights,message", [
    # A weight that is not finite, named by the first index.
    ([1.0, np.nan, np.inf], "ulmora: weighted_grad(): weights[1] is NaN; every weight must be finite"),
    ([np.inf, 1.0, 1.0], "ulmora: weighted_grad(): weights[0] is +inf; every weight must be finite"),
    ([1.0, 1.0, -np.inf], "ulmora: weighted_grad(): weights[2] is -inf; every weight must be finite"),
    # Finite weights whose exact sum, 1e308, is in range: the product
    # 4 * 1e308 overflows and the running sum turns NaN.
    ([1e308, 1e308, -1e308], "ulmora: weighted_grad(): the weighted sum of matrix entry 'A','A' "
                             "overflows a double; scale the weights down"),
    # Products in range, the running sum past the largest double.
    ([1e308, 4e307, 4e307], "ulmora: weighted_grad(): the weighted sum of matrix entry 'A','A' "
                            "overflows a double; scale the weights down"),
])
def test_weighted_grad_refuses_what_would_give_a_result_that_is_not_finite(cls, weights, message):
    batch = overflow_batch(cls)
    mats, gaps = batch.grads()
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        batch.weighted_grad(np.array(weights))
    after = batch.grads()
    assert mats.tobytes() == after[0].tobytes() and gaps.tobytes() == after[1].tobytes()
    # Large finite weights whose sums stay in range are summed as ever.
    r = flat(batch.weighted_grad(np.array([1e308, 1e307, -1e307])))
    assert r[0] == ((0.0 + 1e308) + 4e307) + -4e307 and not r[1:].any()


def field_names(alphabet):
    return ([f"matrix entry '{x}','{y}'" for x in alphabet for y in alphabet]
            + ["gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b"])


def blocked_weighted_sum(rows, weights):
    """weighted_grad's sum written out: pair order inside blocks of 4096 pairs,
    then the block sums in block order; also whether every block sum is finite."""
    total, blocks_finite = np.zeros(rows.shape[1]), True
    with np.errstate(over="ignore", invalid="ignore"):
        for start in range(0, len(rows), 4096):
            block = np.zeros(rows.shape[1])
            for i in range(start, min(start + 4096, len(rows))):
                block = block + rows[i] * weights[i]
            blocks_finite = blocks_finite and bool(np.isfinite(block).all())
            total = total + block
    return total, blocks_finite


OVERFLOW_CASES = [
    # What overflows is a gap field (the counts of four gap extensions), not a matrix entry.
    ("gap field", "hard", ["C"], ["AAAAA"], [1e308], True),
    # The same on a soft batch, whose rows are expected counts.
    ("soft gap field", "soft", ["C"], ["AAAAA"], [1e308], True),
    # Every block of 4096 pairs sums to 1.5e308; only the sum of the block totals overflows.
    ("block totals", "hard", ["A"] * 8192, ["A"] * 8192, [1.5e308 / 4096] * 8192, False),
]


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("what,grad_mode,a,b,weights,in_a_block", OVERFLOW_CASES,
                         ids=[c[0] for c in OVERFLOW_CASES])
def test_weighted_grad_names_the_first_field_whose_sum_overflows(cls, what, grad_mode, a, b, weights,
                                                                 in_a_block):
    batch = cls(2, grad_mode=grad_mode)
    batch.add_many(a, b, real_params(1))
    batch.score_and_grad()
    mats, gaps = batch.grads()
    rows = np.concatenate([mats.reshape(len(a), -1), gaps], axis=1)
    weights = np.array(weights)
    total, blocks_finite = blocked_weighted_sum(rows, weights)
    assert blocks_finite == (not in_a_block)
    first = int(np.flatnonzero(~np.isfinite(total))[0])
    field = field_names("ACGT")[first]
    assert (first >= 16) == ("gap" in what), field
    message = (f"ulmora: weighted_grad(): the weighted sum of {field} overflows a double; scale "
               "the weights down")
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        batch.weighted_grad(weights)
    # An eighth of the weights sums in range.
    assert np.isfinite(flat(batch.weighted_grad(weights / 8))).all()


@pytest.mark.parametrize("cls", BATCHES)
def test_keep_paths_takes_booleans_only(cls):
    batch = cls(grad_mode="hard")
    batch.add_many(["A"], ["A"], real_params(1))
    for bad in (1, 0, None, "yes"):
        with pytest.raises(TypeError):
            batch.score_and_grad(bad)
    assert batch.score_and_grad(keep_paths=False) == batch.score_and_grad(True)


# --------------------------------------------------------------------------
# Deprecated members

@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("name,message", [
    ("align_full", ALIGN_FULL_WARNING),
    ("drop_dp", "SeqPairBatch.drop_dp() is deprecated: use drop_paths()"),
    ("alloc_dp", "SeqPairBatch.alloc_dp() does nothing and is deprecated"),
])
def test_deprecated_members_warn_then_work(cls, name, message):
    batch = cls(grad_mode="hard")
    batch.add_many(["ACGT"], ["AGT"], real_params(1))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning, match="^" + re.escape(message) + "$"):
            getattr(batch, name)()
    # The warning raised as an error stopped the call before it did anything.
    with pytest.raises(RuntimeError, match=re.escape(SCORE_INVALID)):
        batch.scores()
    with pytest.warns(DeprecationWarning) as record:
        result = getattr(batch, name)()
    assert [str(w.message) for w in record] == [message]
    assert record[0].filename == __file__
    if name == "align_full":
        assert result == batch.scores()[0]
    else:
        assert result is None


# --------------------------------------------------------------------------
# Settings properties

SETTINGS = [
    # property, default, accepted values, refused (value, exception, message or None)
    ("schedule", "dynamic", ["sorted", "dynamic"],
     [("Sorted", ValueError, 'ulmora: unknown schedule "Sorted" (expected "dynamic" or "sorted")'),
      (1, TypeError, None)]),
    ("fill", "interpair", ["rowwise", "striped", "interpair"],
     [("diagonal", ValueError,
       'ulmora: unknown fill "diagonal" (expected "striped", "rowwise" or "interpair")'),
      (None, TypeError, None)]),
    ("soft_impl", "scaled", ["log", "scaled_or_log", "scaled"],
     [("exact", ValueError,
       'ulmora: unknown soft_impl "exact" (expected "scaled", "scaled_or_log" or "log")')]),
    ("soft_guide", "eager", ["lazy", "posterior", "eager"],
     [("late", ValueError,
       'ulmora: unknown soft_guide "late" (expected "eager", "lazy" or "posterior")'),
      ("la\x00zy", ValueError,
       'ulmora: unknown soft_guide "la\\x00zy" (expected "eager", "lazy" or "posterior")')]),
    ("hb_cutoff", 512, [1, 7, 2 ** 31 - 1],
     [(0, ValueError, "ulmora: hb_cutoff must be >= 1"),
      (-5, ValueError, "ulmora: hb_cutoff must be >= 1"),
      (2 ** 31, TypeError, None), ("8", TypeError, None)]),
    ("soft_temperature", 1.0, [0.25, 1e-300, 3],
     [(0.0, ValueError, "ulmora: soft temperature must be finite and > 0, got 0.000000"),
      (-1.0, ValueError, "ulmora: soft temperature must be finite and > 0, got -1.000000"),
      (float("nan"), ValueError, "ulmora: soft temperature must be finite and > 0, got NaN"),
      (-float("nan"), ValueError, "ulmora: soft temperature must be finite and > 0, got NaN"),
      (math.inf - math.inf, ValueError, "ulmora: soft temperature must be finite and > 0, got NaN"),
      (float("inf"), ValueError, "ulmora: soft temperature must be finite and > 0, got inf"),
      (1e-310, ValueError, "ulmora: soft temperature must be finite and > 0, got 1e-310 "
      "(its reciprocal overflows a double)"),
      ("1", TypeError, None)]),
    ("reserve_frac", 0.0, [-3.0, 0.75, float("inf")], [("0.1", TypeError, None)]),
    ("long_cost_ratio", 1.0, [float("nan"), 4.0], []),
    ("weight_lo", 500.0, [2000.0], []),
    ("weight_hi", 1700.0, [10.0], []),
    ("profile", False, [True, False], [(1, TypeError, None), (None, TypeError, None)]),
]


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("typed", [True, False])
@pytest.mark.parametrize("name,default,accepted,refused", SETTINGS)
def test_settings_properties(cls, typed, name, default, accepted, refused):
    if typed:
        batch = cls(grad_mode="hard")
    else:
        with pytest.warns(DeprecationWarning):
            batch = cls()
    assert getattr(batch, name) == default
    for v in accepted:
        setattr(batch, name, v)
        got = getattr(batch, name)
        assert got == v or (isinstance(v, float) and math.isnan(v) and math.isnan(got))
    last = getattr(batch, name)
    for value, exc, message in refused:
        with pytest.raises(exc) as info:
            setattr(batch, name, value)
        if message is not None:
            assert str(info.value) == message
        assert getattr(batch, name) == last
    if not typed:
        # What an untyped batch collected is the engine's once pairs arrive.
        batch.add_many(["A"], ["A"], real_params(1))
        assert getattr(batch, name) == last


def test_settings_reach_the_pass():
    # A setting changed between passes applies from the next pass on: an
    # explicit Hirschberg with a negative gap cost refuses once a pair is
    # longer than hb_cutoff.
    p = u.AlignParams(u.SubstMatrix(np.eye(4), "ACGT"), -1.0, 1.0, 1.0, 1.0)
    batch = u.SeqPairBatchDouble(2, "hirschberg", grad_mode="hard")
    batch.add_many(["ACGTACGT"], ["ACGT"], p)
    batch.score_and_grad()
    before = batch.scores()
    batch.hb_cutoff = 4
    with pytest.raises(ValueError, match="needs non-negative gap penalties"):
        batch.score_and_grad()
    batch.hb_cutoff = 8
    batch.score_and_grad()
    assert np.array_equal(batch.scores(), before)
    # Soft settings: scores and rows follow the temperature and soft_impl.
    soft = u.SeqPairBatchDouble(2, grad_mode="soft")
    soft.add_many(["GATTACA"], ["GCATA"], real_params(2))
    soft.soft_temperature = 2.0
    soft.soft_impl = "log"
    soft.score_and_grad()
    s, g = u.nw_affine_soft_grad_double("GATTACA", "GCATA", real_params(2), soft_impl="log",
                                        temperature=2.0)
    assert soft.scores()[0] == s
    assert np.array_equal(rows_of(soft)[0], flat(g))
    # Other settings leave cached results as they are.
    for name, value in (("soft_impl", "scaled"), ("fill", "striped"), ("hb_cutoff", 3),
                        ("soft_guide", "lazy"), ("schedule", "sorted")):
        setattr(soft, name, value)
        assert soft.scores()[0] == s


@pytest.mark.parametrize("schedule,fill", [("sorted", "striped"), ("dynamic", "rowwise"),
                                           ("sorted", "interpair")])
def test_schedules_and_fills_give_the_same_results(schedule, fill):
    a, b = corpus(12, 60, hi=80)
    p = real_params(12)
    want = None
    for s, f in (("dynamic", "interpair"), (schedule, fill)):
        batch = u.SeqPairBatchDouble(4, gap_model="affine", mode="global", grad_mode="hard")
        batch.schedule, batch.fill = s, f
        batch.add_many(a, b, p)
        got = (batch.score_and_grad(), rows_of(batch))
        if want is None:
            want = got
        else:
            assert got[0] == want[0] and np.array_equal(got[1], want[1])


# --------------------------------------------------------------------------
# Registration

def test_members_in_order_with_their_docstrings():
    order = ["__init__", "add_many", "__len__", "__getitem__", "set_params", "score_and_grad",
             "compute_grad", "scores", "weighted_grad", "grads", "drop_paths", "alphabet",
             "gap_model", "mode", "grad_mode", "alloc_dp", "align_full", "drop_dp", "schedule",
             "fill", "soft_impl", "soft_temperature", "soft_guide", "hb_cutoff", "reserve_frac",
             "long_cost_ratio", "weight_lo", "weight_hi", "traceback", "profile", "n_threads"]
    for cls in BATCHES:
        assert [n for n in vars(cls) if n in order] == order
        for ro in ("alphabet", "gap_model", "mode", "grad_mode", "traceback", "n_threads"):
            assert isinstance(vars(cls)[ro], property) and vars(cls)[ro].fset is None
    docs = {n: getattr(u.SeqPairBatch, n).__doc__ for n in order}
    assert [getattr(u.SeqPairBatchDouble, n).__doc__.replace("SeqPairDouble", "SeqPair")
            for n in order if n != "n_threads"] == [d for n, d in docs.items() if n != "n_threads"]
    assert docs["score_and_grad"].endswith(
        "Full DP on every pair: score, guide and (unless grad_mode \"none\") gradient,\n"
        "cached per pair.  keep_paths=True also stores each alignment path\n"
        "(batch[i].aligned() / .coordinates(); a few bytes per column).  Returns the\n"
        "sum of scores, in pair order.  Where finite scores sum beyond the double\n"
        "range, raises OverflowError after the pass, with every pair's result kept\n"
        "(scores(), grads()).")
    assert docs["compute_grad"].endswith(
        "The gradient summed over all pairs (cached; no DP).  Summed in fixed blocks\n"
        "of pairs, so it is bit-reproducible whatever n_threads.")
    assert docs["weighted_grad"].endswith(
        "and on a pair without a valid gradient.\nRaises ValueError on a weight that is not "
        "finite (naming its index), and\nwhen finite weights make an entry of the sum overflow a "
        "double (scale\nthe weights down): never returns a NaN or infinite entry.")
    assert docs["schedule"].startswith("Work-scheduling policy for score_and_grad() when fill is "
                                       "not \"interpair\".\n")
    assert docs["fill"].startswith("How score_and_grad() and banded_grad() fill the DP.\n")
    assert docs["fill"].endswith("Applies to every pair in the batch.")
    assert "\u2014 affine,\n     hard \u2014 banded_grad()" in docs["fill"]
    assert docs["hb_cutoff"].endswith("longer pairs win 1.4-2.7x at high thread counts.")
    assert docs["profile"].endswith("Record per-thread phase timings during schedule=\"sorted\" "
                                    "runs (off by default).  Read them back with "
                                    "schedule_profile().")
    assert docs["drop_dp"].endswith("\n\nDeprecated: drop_paths().")
