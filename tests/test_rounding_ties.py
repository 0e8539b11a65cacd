"""Rounding ties of the affine fills: where a left cell's VX exceeds its VM but
the two gap openings from it round to one value, the opening comes from M (the
tie rule M, X, Y on the rounded candidates) on every route. Module functions
at every ISA level, stored batches and align() under every fill and level, and
the score-table traceback (which shares no pointer kernel) then give the same
score, gradient, guide and aligned strings, bit for bit.

Such ties are common with tiny substitution scores, whose differences vanish
when a gap cost of ordinary size is subtracted, and with negative gap opens.
"""
import numpy as np
import pytest

import ulmora_ext as u
from test_batch_pass import flat, rows_of
from test_align_stream import sum_in_order

LEVELS = u.available_isa_levels()
FILLS = ("interpair", "striped", "rowwise")
SUFFIX = {u.SeqPairBatch: "", u.SeqPairBatchDouble: "_double"}
FN = {"global": "nw_affine_grad", "local": "sw_affine_grad"}

# A float pair whose best score two paths reach once the tiny scores round
# away: the ' '/' ' substitution on the path the tie rule picks, '!'/'z' on
# the other one.
REPRO_MATRIX = np.array([
    [-7.83646043e-08, -7.39824974e-07, -9.15853434e-07, -4.32067655e-07, 7.80559086e-07],
    [5.31325165e-07, 1.72253580e-07, 3.02152951e-07, 1.11167068e-06, -2.13890075e-07],
    [1.31939511e-07, -9.49821583e-07, 1.91171214e-06, -3.92459413e-07, -1.75048760e-06],
    [-9.49317516e-07, -7.66189888e-07, 3.94855419e-07, 5.52546265e-07, -1.07812995e-06],
    [-1.35864205e-06, 3.26011043e-07, -5.70980837e-07, -5.27087454e-07, -2.38965094e-07]])
REPRO_SYMBOLS = "zq!~ "


def repro_params():
    return u.AlignParams(u.SubstMatrix(REPRO_MATRIX, REPRO_SYMBOLS), -4.0, 0.5, 1.5, 1.0)


def bits(x):
    return np.asarray(x, dtype=np.float64).view(np.int64).tolist()


def used_entries(grad):
    m = grad.to_dict()["matrix"]
    return [(int(i), int(j)) for i, j in zip(*np.nonzero(m))]


def tiny_case(seed, cls):
    """Scores a few units of the last place of the gap costs, so that many
    cells tie once a cost is subtracted; opens of either sign."""
    rng = np.random.default_rng(seed)
    symbols = "ACGT "
    k = len(symbols)
    scale = 4e-15 if cls is u.SeqPairBatchDouble else 2e-6
    m = rng.normal(0.0, scale, size=(k, k))
    gaps = [rng.choice([-4.0, -2.5, -1.0, 1.5, 3.0]), rng.choice([0.5, 1.0, 1.5]),
            rng.choice([-3.0, -1.5, 1.5, 2.0]), rng.choice([0.5, 1.0, 2.0])]
    p = u.AlignParams(u.SubstMatrix(m, symbols), *gaps)
    a = ["".join(rng.choice(list(symbols), size=rng.integers(1, 30))) for _ in range(6)]
    b = ["".join(rng.choice(list(symbols), size=rng.integers(1, 45))) for _ in range(6)]
    return p, a, b


# Seeds whose six pairs include at least one such tie on a best path (a fill
# that took the opening's source from the raw VX > VM parts from the scalar
# fill there), and two seeds without one.
TIE_SEEDS = {(u.SeqPairBatch, "global"): [25, 28, 43, 65], (u.SeqPairBatch, "local"): [50, 141, 227, 370],
             (u.SeqPairBatchDouble, "global"): [28, 43, 61, 65], (u.SeqPairBatchDouble, "local"): [50, 370]}
CASES = [("repro", cls, "global") for cls in (u.SeqPairBatch, u.SeqPairBatchDouble)]
CASES += [(seed, cls, mode) for (cls, mode), seeds in TIE_SEEDS.items() for seed in seeds + [0, 1]]


def case_data(seed, cls):
    if seed == "repro":
        return repro_params(), ["!z  z "], ["!z!  "]
    return tiny_case(seed, cls)


def test_the_reproducer_takes_the_tie_rules_path_at_every_level():
    p = repro_params()
    for lv in LEVELS:
        s, g = u.nw_affine_grad("!z  z ", "!z!  ", p, kernel=lv)
        assert used_entries(g) == [(4, 4)], lv  # ' '/' ', not '!'/'z'
        assert s == 6.0


@pytest.mark.parametrize("seed,cls,mode", CASES)
def test_every_route_gives_the_scalar_results_bit_for_bit(seed, cls, mode):
    p, a, b = case_data(seed, cls)
    fn = getattr(u, FN[mode] + SUFFIX[cls])
    want = [fn(x, y, p, kernel="scalar_fallback") for x, y in zip(a, b)]
    want_scores = bits([w[0] for w in want])
    want_rows = [bits(flat(w[1])) for w in want]
    for lv in LEVELS[1:]:
        got = [fn(x, y, p, kernel=lv) for x, y in zip(a, b)]
        assert bits([g[0] for g in got]) == want_scores, lv
        assert [bits(flat(g[1])) for g in got] == want_rows, lv

    # The score-table walk at scalar_fallback is the stored routes' oracle
    # for guides and strings; its gradients must equal the module's too.
    ref = None
    for traceback in ("scores", "pointers"):
        for fill in FILLS:
            for lv in LEVELS:
                batch = cls(1, traceback, gap_model="affine", mode=mode, grad_mode="hard")
                batch.fill = fill
                batch.add_many(a, b, p, kernel=lv)
                batch.score_and_grad(keep_paths=True)
                what = (traceback, fill, lv)
                assert bits(batch.scores()) == want_scores, what
                assert [bits(r) for r in rows_of(batch)] == want_rows, what
                out = [(list(batch[i].guide_j), batch[i].aligned()) for i in range(len(a))]
                if ref is None:
                    ref = out
                assert out == ref, what
    total = bits(sum_in_order([w[1] for w in want]))
    for fill in FILLS:
        for lv in LEVELS:
            for threads in (1, 3):
                batch = cls(threads, gap_model="affine", mode=mode, grad_mode="hard")
                batch.fill = fill
                r = batch.align(a, b, p, kernel=lv)
                assert bits(r.scores) == want_scores, (fill, lv, threads)
                assert bits(flat(r.grad)) == total, (fill, lv, threads)
