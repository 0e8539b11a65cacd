"""The banded batch pass from Python: banded_grad and the deprecated
realign_banded against a plain Python banded DP around each pair's guide,
an enumeration of the alignments that stay inside the band, the guide read
off the stored path, the checks and what a refusal or a failure leaves, and
results that do not depend on the thread count, the schedule or the fill."""
import random
import re
import warnings

import numpy as np
import pytest

import reference as ref
import ulmora_ext as u
from test_batch_pass import flat, mutate, real_params
from test_seq_pair import random_params as int_params

BATCHES = [u.SeqPairBatch, u.SeqPairBatchDouble]
DTYPE = {u.SeqPairBatch: np.float32, u.SeqPairBatchDouble: np.float64}
SUFFIX = {u.SeqPairBatch: "", u.SeqPairBatchDouble: "_double"}
TYPES = [(g, m) for g in ("linear", "affine") for m in ("global", "local")]
SOFT_FN = {("linear", "global"): "nw_soft_grad", ("linear", "local"): "sw_soft_grad",
           ("affine", "global"): "nw_affine_soft_grad", ("affine", "local"): "sw_affine_soft_grad"}

NO_GUIDE = "ulmora: banded_grad() needs a guide path; call score_and_grad() at least once first"
NOT_COMPUTED = "ulmora: gradient not computed; call compute_grad() first"
REALIGN_WARNING = ("SeqPairBatch.realign_banded() is deprecated: use banded_grad(bandwidth, "
                   "keep_paths=True)")
RANGE_PREFIX = ("ulmora: soft path: this pair's dynamic range does not fit the scaled "
                "probability-space forward-backward (lengths ")


def bad_bandwidth(bw):
    return (f"ulmora: banded_grad() needs bandwidth > 0 (got {bw}); use score_and_grad() "
            "for full DP")


def corpus(seed, count, hi=30):
    """Empty sequences first, then related and unrelated pairs."""
    rng = random.Random(seed)
    a, b = ["", "", "ACGT", "G"], ["", "GAT", "", "G"]
    for _ in range(count):
        x = "".join(rng.choice("ACGT") for _ in range(rng.randint(1, hi)))
        a.append(x)
        b.append(mutate(rng, x) if rng.random() < 0.75 else
                 "".join(rng.choice("ACGT") for _ in range(rng.randint(0, hi))))
    return a, b


def make(cls, gap, mode, grad_mode, a, b, params, threads=2, **settings):
    batch = cls(threads, settings.pop("traceback", "auto"), gap_model=gap, mode=mode,
                grad_mode=grad_mode)
    for k, v in settings.items():
        setattr(batch, k, v)
    batch.add_many(a, b, params)
    return batch


def snapshot(batch):
    """Everything a pair shows, without completing a pending guide."""
    out = []
    for i in range(len(batch)):
        p = batch[i]
        out.append((p.path_valid, p.score_valid, p.grad_valid, p.dp_valid, p.score,
                    None if p.grad is None else flat(p.grad).tolist(),
                    p.guide_j if p.path_valid else None,
                    p.aligned() if p.dp_valid else None))
    return out


def path_cells(p):
    """The cells of a pair's stored alignment, start cell first."""
    x, y = p.aligned()
    c = p.coordinates()
    i, j = int(c[0, 0]), int(c[1, 0])
    cells = [(i, j)]
    for s, t in zip(x, y):
        i += s != "-"
        j += t != "-"
        cells.append((i, j))
    return cells


def guide_of_path(cells, m, n, local):
    """The traceback form of a guide: each row holds the column of the path's
    last cell in it; row 0 starts at 0 and row m at n, a local path's end
    row at its end column; rows without a path cell are interpolated by
    truncation between their known neighbours."""
    g = [-1] * (m + 1)
    g[0], g[m] = 0, n
    if local:
        g[cells[-1][0]] = cells[-1][1]
    for i, j in cells:
        g[i] = j
    known = [r for r in range(m + 1) if g[r] >= 0]
    for r0, r1 in zip(known, known[1:]):
        for t in range(1, r1 - r0):
            g[r0 + t] = g[r0] + (g[r1] - g[r0]) * t // (r1 - r0)
    return g


def steps_of(p):
    x, y = p.aligned()
    return "".join("A" if s == "-" else "B" if t == "-" else "D" for s, t in zip(x, y))


def band_cells(m, n, bw, guide, local):
    """Cells a banded fill gives a finite value: its computed cells and, in
    global mode, the boundary cells inside the band."""
    B = ref.Band(m, n, bw, guide)
    cells = {(0, 0)}
    if not local:
        cells.update((0, j) for j in range(1, B.hi(0) + 1))
        for i in range(1, m + 1):
            if guide[i] > B.w:
                break
            cells.add((i, 0))
    for i in range(1, m + 1):
        cells.update((i, j) for j in B.computed(i, local))
    return cells


def best_in_band(a, b, params, affine, cells):
    """Best global alignment whose every cell lies in `cells`, by enumeration."""
    best = None
    for steps in ref.alignments(len(a), len(b)):
        i = j = 0
        inside = True
        for s in steps:
            i += s != "A"
            j += s != "B"
            if (i, j) not in cells:
                inside = False
                break
        if inside:
            score = ref.alignment_score(a, b, steps, params, affine)
            best = score if best is None else max(best, score)
    return best


# --------------------------------------------------------------------------
# The reference: the Python banded DP around the pair's own guide


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", TYPES)
@pytest.mark.parametrize("grad_mode", ["hard", "none"])
def test_banded_results_equal_the_reference_band_around_each_guide(cls, gap, mode, grad_mode):
    affine, local = gap == "affine", mode == "local"
    a, b = corpus(3, 14, hi=24)
    # Tiny pairs too, whose in-band alignments can all be enumerated.
    a += ["ACGTA", "GGC", "TTACG", "CAT", "AAGT"]
    b += ["AGTA", "GCC", "TAC", "GATTC", "GTAA"]
    P = int_params(1)
    # A with C and G with T score, equal letters do not: the best
    # alignments under Q lie elsewhere than P's.
    m = np.full((4, 4), -3.0)
    for x, y in ((0, 1), (1, 0), (2, 3), (3, 2)):
        m[x, y] = 2.0
    Q = u.AlignParams(u.SubstMatrix(m, "ACGT"), 0.5, 0.5, 0.0, 1.0)
    batch = make(cls, gap, mode, grad_mode, a, b, P)
    batch.score_and_grad()
    # Around a Viterbi guide the band holds the best alignment; around the
    # guides of other parameters it need not.
    under_q = make(cls, gap, mode, grad_mode, a, b, Q)
    under_q.score_and_grad()
    full = under_q.scores().tolist()
    narrower = 0
    # Rounds of banded passes, each around the guides the one before left;
    # then new parameters, and the band follows the kept guides.
    for params, bw in ((P, 1), (P, 3), (P, 2), (Q, 2), (Q, 40)):
        if params is Q and bw == 2:
            batch.set_params(Q)
        guides = [batch[i].guide_j for i in range(len(batch))]
        total = batch.banded_grad(bw, keep_paths=True)
        assert total == sum(batch.scores().tolist())
        for i in range(len(batch)):
            p, m, n = batch[i], len(a[i]), len(b[i])
            want = ref.viterbi(a[i], b[i], params, DTYPE[cls], affine, local, band=bw,
                               guide=guides[i])[0]
            assert p.score == want, (i, bw)
            if params is Q and bw == 2:
                narrower += want < full[i]
            assert (p.path_valid, p.score_valid, p.grad_valid, p.dp_valid) == \
                (True, True, grad_mode == "hard", True)
            # The stored path stays in the band, scores the score, and the
            # new guide is read off it.
            cells = path_cells(p)
            inside = band_cells(m, n, bw, guides[i], local)
            assert set(cells[1:]) <= inside, (i, bw)
            steps = steps_of(p)
            assert ref.alignment_score(a[i], b[i], steps, params, affine, *cells[0]) == p.score
            assert p.guide_j == guide_of_path(cells, m, n, local), (i, bw)
            if grad_mode == "hard":
                mat, gaps = ref.counts(a[i], b[i], steps, params, affine, *cells[0])
                assert np.array_equal(flat(p.grad), np.concatenate([mat.ravel(), gaps]))
            if not local and m + n <= 12:
                assert best_in_band(a[i], b[i], params, affine, inside) == p.score, (i, bw)
    # The check reached pairs whose band leaves out the best alignment.
    assert narrower >= 1


GRAD_FN = {"linear": "nw_grad", "affine": "nw_affine_grad"}


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap", ["linear", "affine"])
def test_the_band_is_the_module_functions_band_around_the_same_guide(cls, gap):
    # Where the guide of a stored path, read by guide_j_from_aligned, is the
    # pair's stored guide, the module function banded around those aligned
    # strings must give the batch's next banded result, under parameters
    # that move the alignment.
    a, b = corpus(30, 30)
    P = int_params(31)
    m = np.full((4, 4), -3.0)
    for x, y in ((0, 1), (1, 0), (2, 3), (3, 2), (0, 0)):
        m[x, y] = 2.0
    Q = u.AlignParams(u.SubstMatrix(m, "ACGT"), 0.5, 0.5, 1.0, 1.0)
    batch = make(cls, gap, "global", "hard", a, b, P)
    batch.score_and_grad()
    batch.banded_grad(3, keep_paths=True)
    aligned = [batch[i].aligned() for i in range(len(batch))]
    same = [i for i in range(len(batch))
            if u.guide_j_from_aligned(*aligned[i]) == batch[i].guide_j]
    assert len(same) >= 10
    batch.set_params(Q)
    batch.banded_grad(2)
    fn = getattr(u, GRAD_FN[gap] + SUFFIX[cls])
    for i in same:
        x, y = aligned[i]
        score, grad = fn(a[i], b[i], Q, band=2, aligned_a=x, aligned_b=y)
        assert batch[i].score == score, i
        assert np.array_equal(flat(batch[i].grad), flat(grad)), i


@pytest.mark.parametrize("cls", BATCHES)
def test_a_horizontal_run_longer_than_the_band_can_leave_the_own_path_out(cls):
    # "AC" against "ACGGG": the path AC--- / ACGGG. The stored guide of row 2
    # is the last column of its run (5), so a band of 1 around it misses
    # columns 2 and 3 of the path; the guide of the aligned strings takes the
    # run's first column (2). Both guides stay as they are: callers read them.
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    p = u.AlignParams(m, "ACGT", 3.0, 1.0, 3.0, 1.0)
    a, b = "AC", "ACGGG"
    batch = cls(1, gap_model="affine", mode="global", grad_mode="hard")
    batch.add_many([a], [b], p)
    assert batch.score_and_grad(keep_paths=True) == -2.0
    aligned = batch[0].aligned()
    assert aligned == ("AC---", "ACGGG")
    assert list(batch[0].guide_j) == [0, 1, 5]
    assert u.guide_j_from_aligned(*aligned) == [0, 1, 2]
    fn = getattr(u, GRAD_FN["affine"] + SUFFIX[cls])
    assert fn(a, b, p, band=1, aligned_a=aligned[0], aligned_b=aligned[1])[0] == -2.0
    assert batch.banded_grad(1) == -5.0
    # The remedy: a band as wide as the longest horizontal run.
    batch.score_and_grad()
    assert batch.banded_grad(3) == -2.0


# --------------------------------------------------------------------------
# One table of edge cases

def _pairs():
    return ["ACGTACGA", "GATTACA", "", "CCGTA"], ["ACGTTCGA", "GATACA", "TTA", ""]


def case_empty_typed(cls):
    batch = cls(2, gap_model="affine", mode="global", grad_mode="hard")
    assert [batch.banded_grad(bw) for bw in (5, 0, -3)] == [0.0, 0.0, 0.0]
    assert batch.banded_grad(1, keep_paths=True) == 0.0
    with pytest.warns(DeprecationWarning, match="^" + re.escape(REALIGN_WARNING) + "$"):
        assert batch.realign_banded(0) == 0.0
    assert len(batch) == 0


def case_untyped(cls):
    with pytest.warns(DeprecationWarning):
        batch = cls(2)
    with pytest.raises(ValueError, match="^" + re.escape(bad_bandwidth(0)) + "$"):
        batch.banded_grad(0)
    assert batch.banded_grad(5) == 0.0


def _refused(cls, bw, exc, message, prepare):
    a, b = _pairs()
    batch = make(cls, "affine", "local", "hard", a, b, int_params(3))
    batch.score_and_grad(keep_paths=True)
    prepare(batch)
    before = snapshot(batch)
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        batch.banded_grad(bw)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(exc, match="^" + re.escape(message) + "$"):
            batch.realign_banded(bw)
    assert snapshot(batch) == before


def case_bandwidth_zero(cls):
    _refused(cls, 0, ValueError, bad_bandwidth(0), lambda b: None)


def case_bandwidth_negative(cls):
    _refused(cls, -3, ValueError, bad_bandwidth(-3), lambda b: None)


def case_pairs_without_a_guide(cls):
    # Pairs added after the last full pass: refused, stored paths kept.
    _refused(cls, 8, RuntimeError, NO_GUIDE,
             lambda b: b.add_many(["ACG"], ["AG"], int_params(3)))


def case_bandwidth_checked_before_guides(cls):
    _refused(cls, 0, ValueError, bad_bandwidth(0),
             lambda b: b.add_many(["ACG"], ["AG"], int_params(3)))


def case_after_set_params(cls):
    a, b = _pairs()
    P, Q = int_params(4), int_params(5)
    batch = make(cls, "affine", "global", "hard", a, b, P)
    batch.score_and_grad()
    guides = [batch[i].guide_j for i in range(len(batch))]
    batch.set_params(Q)
    assert [batch[i].score_valid for i in range(len(batch))] == [False] * len(batch)
    total = batch.banded_grad(2)
    for i in range(len(batch)):
        want = ref.viterbi(a[i], b[i], Q, DTYPE[cls], True, False, band=2, guide=guides[i])[0]
        assert batch[i].score == want
    assert total == sum(batch.scores().tolist())
    # And the same as a pass under Q that starts from the same guides.
    other = make(cls, "affine", "global", "hard", a, b, P)
    other.score_and_grad()
    other.set_params(Q)
    other.banded_grad(2)
    assert snapshot(other) == snapshot(batch)


def case_whole_rows_equal_full_dp(cls):
    # A band of at least len_b columns covers every row: the full DP of the
    # same traceback source, bit for bit, for every problem type. (Banded soft
    # pairs run the per-pair soft pass, so the soft reference is the per-pair
    # fill's: the interpair soft lanes agree with it only to rounding.)
    a, b = corpus(9, 12)
    for gap, mode in TYPES:
        for grad_mode in ("hard", "soft", "none"):
            P = real_params(6)
            full = make(cls, gap, mode, grad_mode, a, b, P, traceback="scores")
            if grad_mode == "soft":
                full.fill = "striped"
            full.score_and_grad(keep_paths=True)
            banded = make(cls, gap, mode, grad_mode, a, b, P, traceback="scores")
            banded.score_and_grad()
            banded.banded_grad(max(len(s) for s in b), keep_paths=True)
            assert snapshot(banded) == snapshot(full), (gap, mode, grad_mode)


def case_empty_sequences(cls):
    # Empty A: one guide entry (len_b, or 0 for local); empty B: zeros.
    a, b = ["", "", "ACGT", "", "GA"], ["", "GATTA", "", "A", "GTA"]
    P = int_params(7)
    for gap, mode in TYPES:
        local = mode == "local"
        batch = make(cls, gap, mode, "hard", a, b, P)
        batch.score_and_grad()
        guides = [batch[i].guide_j for i in range(len(batch))]
        batch.banded_grad(1, keep_paths=True)
        assert [batch[i].guide_j for i in range(4)] == \
            [[0], [0] if local else [5], [0, 0, 0, 0, 0], [0] if local else [1]]
        for i in range(len(batch)):
            want = ref.viterbi(a[i], b[i], P, DTYPE[cls], gap == "affine", local, band=1,
                               guide=guides[i])[0]
            assert batch[i].score == want
            assert batch[i].guide_j == guide_of_path(path_cells(batch[i]), len(a[i]),
                                                     len(b[i]), local)


def case_failure_part_way(cls):
    # exp(700) fits a double, but beside it the other paths of a pair that
    # holds T over T underflow: the scaled soft pass refuses those pairs.
    d = real_params(8).to_dict()
    big = d["matrix"].copy()
    big[3, 3] = 700.0
    bad = u.AlignParams(u.SubstMatrix(big, "ACGT"), 1.0, 0.5, 1.0, 0.5)
    for threads in (1, 4):
        batch = cls(threads, gap_model="affine", mode="global", grad_mode="soft")
        batch.soft_impl = "scaled_or_log"
        batch.add_many(["ACGA", "CAGGA"], ["ACG", "CGA"], real_params(8))
        batch.add_many(["GATTACA", "CAG"], ["GATACA", "CCA"], bad)
        batch.add_many(["GGCA", "AC"], ["GCA", "ACC"], real_params(8))
        batch.score_and_grad(keep_paths=True)
        before = snapshot(batch)
        batch.soft_impl = "scaled"
        with pytest.raises(ValueError) as info:
            batch.banded_grad(1)
        assert str(info.value).startswith(RANGE_PREFIX + "7 x 6")
        after = snapshot(batch)
        # Paths were released before any pair ran, whatever happened next.
        assert [s[3] for s in after] == [False] * 6
        # Pair 2 failed in its soft pass: its new banded guide is stored,
        # its score and gradient are the old ones. The pairs before it are
        # done (a band of 1 loses mass, so every new soft score is lower),
        # however many runners: a refusal of theirs would be the one to
        # raise. The pairs after it cannot change the error and may be left
        # out: one runner leaves them all out, several may have run some.
        assert after[2][:3] == (True, True, True) and after[2][4:6] == before[2][4:6]
        for i in (0, 1, 3, 4, 5):
            assert after[i][:3] == (True, True, True)
            done = after[i][4] < before[i][4]
            if i < 2 or threads == 1:
                assert done == (i < 2), (threads, i)
            if not done:
                assert after[i][4:7] == before[i][4:7]


def case_soft_posterior_stores_the_banded_viterbi_guide(cls):
    a, b = corpus(10, 10)
    for gap, mode in TYPES:
        P = real_params(11)
        soft = make(cls, gap, mode, "soft", a, b, P, soft_guide="posterior")
        soft.score_and_grad()
        hard = make(cls, gap, mode, "none", a, b, P, traceback="scores")
        hard.score_and_grad()
        wide = max(len(s) for s in b)
        soft.banded_grad(wide, keep_paths=True)
        hard.banded_grad(wide, keep_paths=True)
        for i in range(len(soft)):
            assert soft[i].guide_j == hard[i].guide_j
            assert soft[i].aligned() == hard[i].aligned()
            assert soft[i].guide_j == guide_of_path(path_cells(soft[i]), len(a[i]), len(b[i]),
                                                    mode == "local")
            # The score is the soft one of the whole table, not the Viterbi one.
            f = getattr(u, SOFT_FN[(gap, mode)] + SUFFIX[cls])
            s, g = f(a[i], b[i], P, band=wide)
            assert soft[i].score == s
            assert np.array_equal(flat(soft[i].grad), flat(g))
        # Narrow bands too: the guide is the one of the stored banded path.
        soft.banded_grad(2, keep_paths=True)
        for i in range(len(soft)):
            assert soft[i].guide_j == guide_of_path(path_cells(soft[i]), len(a[i]), len(b[i]),
                                                    mode == "local")


def case_pending_guides_are_made_first(cls):
    # Lazy soft pairs keep their guide pending; the pass makes each one by
    # the full Viterbi first (as reading guide_j does) and bands around it.
    a, b = corpus(12, 10)
    P = real_params(12)
    lazy = make(cls, "affine", "global", "soft", a, b, P, soft_guide="lazy")
    lazy.score_and_grad()
    eager = make(cls, "affine", "global", "soft", a, b, P)
    eager.score_and_grad()
    assert [lazy[i].path_valid for i in range(len(lazy))] == [True] * len(lazy)
    lazy.banded_grad(3)
    eager.banded_grad(3)
    assert snapshot(lazy) == snapshot(eager)


def case_grad_mode_none(cls):
    a, b = _pairs()
    batch = make(cls, "linear", "local", "none", a, b, int_params(13))
    batch.score_and_grad()
    batch.banded_grad(2, keep_paths=True)
    assert [(batch[i].score_valid, batch[i].grad_valid, batch[i].dp_valid)
            for i in range(4)] == [(True, False, True)] * 4
    batch.banded_grad(2)
    assert [batch[i].dp_valid for i in range(4)] == [False] * 4


def case_hold_of_realign_banded(cls):
    a, b = _pairs()
    batch = make(cls, "affine", "global", "hard", a, b, int_params(14))
    batch.score_and_grad()
    with pytest.warns(DeprecationWarning, match="^" + re.escape(REALIGN_WARNING) + "$"):
        total = batch.realign_banded(2)
    assert total == sum(batch.scores().tolist())
    assert [batch[i].dp_valid for i in range(4)] == [True] * 4  # paths kept
    with pytest.raises(RuntimeError, match="^" + re.escape(NOT_COMPUTED) + "$"):
        batch.grads()
    g = batch.compute_grad()  # releases the held rows
    batch.grads()
    other = make(cls, "affine", "global", "hard", a, b, int_params(14))
    other.score_and_grad()
    assert other.banded_grad(2, keep_paths=True) == total
    assert np.array_equal(flat(other.compute_grad()), flat(g))
    assert snapshot(other) == snapshot(batch)
    # banded_grad releases at once, also after a held pass.
    with pytest.warns(DeprecationWarning):
        batch.realign_banded(2)
    batch.banded_grad(2)
    batch.grads()
    # A warning raised as an error stops the call before anything is done.
    before = snapshot(batch)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            batch.realign_banded(5)
    assert snapshot(batch) == before


BANDED_CASES = [case_empty_typed, case_untyped, case_bandwidth_zero, case_bandwidth_negative,
                case_pairs_without_a_guide, case_bandwidth_checked_before_guides,
                case_after_set_params, case_whole_rows_equal_full_dp, case_empty_sequences,
                case_failure_part_way, case_soft_posterior_stores_the_banded_viterbi_guide,
                case_pending_guides_are_made_first, case_grad_mode_none,
                case_hold_of_realign_banded]


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("case", BANDED_CASES, ids=lambda f: f.__name__[5:])
def test_banded_grad(cls, case):
    case(cls)


# --------------------------------------------------------------------------
# Thread counts, schedules and fills change nothing

@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", TYPES)
@pytest.mark.parametrize("grad_mode", ["hard", "soft", "none"])
def test_results_do_not_depend_on_threads_schedule_or_fill(cls, gap, mode, grad_mode):
    a, b = corpus(20, 60, hi=90)
    P = real_params(21)
    seen = {}
    for keep in (False, True):
        for threads in (1, 2, 8):
            for schedule in ("dynamic", "sorted"):
                for fill in ("striped", "rowwise", "interpair"):
                    batch = make(cls, gap, mode, grad_mode, a, b, P, threads=threads,
                                 schedule=schedule, fill=fill)
                    batch.score_and_grad()
                    first = batch.banded_grad(4, keep_paths=keep)
                    second = batch.banded_grad(9, keep_paths=keep)
                    got = (first, second, snapshot(batch))
                    if keep not in seen:
                        seen[keep] = got
                    else:
                        assert got == seen[keep], (threads, schedule, fill)
    # Kept paths change nothing but the paths themselves.
    assert seen[True][:2] == seen[False][:2]
    assert [s[:3] + s[4:7] for s in seen[True][2]] == [s[:3] + s[4:7] for s in seen[False][2]]
