"""fill="interpair" (the batch default) against the per-pair fills from
Python: the same scores, gradient rows, guides, stored alignments and sums
as "striped" and "rowwise" and the module functions, for every problem
type, level, thread count and keep_paths, and banded_grad as well (soft
scores and gradients, which the interpair soft kernel computes for lane
groups, within 1e-12 of the per-pair soft pass). Pairs
that the lane-group plan does not take (or every pair, at a level without
interpair kernels) run their own fill in the same pass, with the same
results."""
import random
import zlib

import numpy as np
import pytest

import ulmora_ext as u

BATCHES = [u.SeqPairBatch, u.SeqPairBatchDouble]
SUFFIX = {u.SeqPairBatch: "", u.SeqPairBatchDouble: "_double"}
TYPES = [(g, m) for g in ("linear", "affine") for m in ("global", "local")]
BASE = {("linear", "global"): "nw", ("linear", "local"): "sw",
        ("affine", "global"): "nw_affine", ("affine", "local"): "sw_affine"}


def params(seed, integer=False):
    rng = np.random.default_rng(seed)
    if integer:  # ties between states and paths everywhere
        m = np.full((4, 4), -1.0)
        np.fill_diagonal(m, 2.0)
        return u.AlignParams(u.SubstMatrix(m, "ACGT"), 1.0, 1.0, 1.0, 1.0)
    m = rng.normal(-0.6, 0.5, size=(4, 4))
    m[np.diag_indices(4)] = rng.uniform(1.0, 2.5, size=4)
    return u.AlignParams(u.SubstMatrix(m, "ACGT"), *rng.uniform(0.3, 1.6, size=4))


def corpus(seed, count):
    """Ragged lengths around a few sizes, empty sequences, a pair with no
    positive local cell, and a long pair past hb_cutoff."""
    rng = random.Random(seed)
    a = ["", "ACGT", "AAAA", "CCCCCC"]
    b = ["GAT", "", "CCCCC", "AAAA"]
    for k in range(count):
        base = 4 + 9 * (k % 4)
        a.append("".join(rng.choice("ACGT") for _ in range(base + rng.randrange(6))))
        b.append("".join(rng.choice("ACGT") for _ in range(base + rng.randrange(8))))
    a.append("ACGT" * 40)
    b.append("ACGGT" * 30)
    return a, b


def make(cls, gap, mode, grad_mode, fill, n_threads, kernel, hb_cutoff=512):
    batch = cls(n_threads, gap_model=gap, mode=mode, grad_mode=grad_mode)
    batch.fill = fill
    batch.hb_cutoff = hb_cutoff
    a, b = corpus(7, 40)
    third = len(a) // 3
    # Two segments share one parameter set, a third has its own.
    batch.add_many(a[:third], b[:third], params(1), kernel=kernel)
    batch.add_many(a[third:2 * third], b[third:2 * third], params(0, integer=True), kernel=kernel)
    batch.add_many(a[2 * third:], b[2 * third:], params(1))
    return batch


def results(batch, grad_mode, keep_paths):
    out = {"scores": batch.scores().tolist(),
           "guides": [batch[i].guide_j for i in range(len(batch))]}
    if grad_mode != "none":
        mats, gaps = batch.grads()
        out["rows"] = (mats.tolist(), gaps.tolist())
        g = batch.compute_grad().to_dict()
        out["sum"] = (g["matrix"].tolist(), [g[k] for k in ("gap_open_a", "gap_extend_a",
                                                              "gap_open_b", "gap_extend_b")])
    if keep_paths:
        out["paths"] = [batch[i].aligned() for i in range(len(batch))]
    return out


LEVELS = u.available_isa_levels()


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", TYPES)
@pytest.mark.parametrize("grad_mode,keep_paths", [("hard", False), ("hard", True),
                                                  ("none", True)])
def test_interpair_equals_striped_and_rowwise(cls, gap, mode, grad_mode, keep_paths):
    for kernel in LEVELS:
        want = make(cls, gap, mode, grad_mode, "striped", 2, kernel, hb_cutoff=60)
        want_sum = want.score_and_grad(keep_paths=keep_paths)
        expected = results(want, grad_mode, keep_paths)
        for fill, n_threads in (("interpair", 1), ("interpair", 3), ("interpair", 8),
                                ("rowwise", 3)):
            got = make(cls, gap, mode, grad_mode, fill, n_threads, kernel, hb_cutoff=60)
            assert got.score_and_grad(keep_paths=keep_paths) == want_sum, (kernel, fill)
            assert results(got, grad_mode, keep_paths) == expected, (kernel, fill, n_threads)


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", TYPES)
def test_interpair_lanes_equal_the_module_functions(cls, gap, mode):
    batch = make(cls, gap, mode, "hard", "interpair", 4, "auto")
    batch.score_and_grad()
    grad_fn = getattr(u, BASE[(gap, mode)] + "_grad" + SUFFIX[cls])
    a, b = corpus(7, 40)
    third = len(a) // 3
    mats, gaps = batch.grads()
    for i in range(len(batch)):
        p = params(0, integer=True) if third <= i < 2 * third else params(1)
        s, g = grad_fn(a[i], b[i], p)
        assert batch.scores()[i] == s, i
        d = g.to_dict()
        assert np.array_equal(mats[i], d["matrix"]), i
        assert gaps[i].tolist() == [d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"],
                                    d["gap_extend_b"]], i


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", TYPES)
@pytest.mark.parametrize("grad_mode", ["hard", "none"])
def test_banded_grad_under_interpair_equals_striped(cls, gap, mode, grad_mode):
    for kernel in LEVELS:
        for bandwidth in (1, 4, 200):
            got_want = []
            for fill, n_threads in (("striped", 2), ("interpair", 1), ("interpair", 8)):
                batch = make(cls, gap, mode, grad_mode, fill, n_threads, kernel)
                batch.score_and_grad(keep_paths=True)
                total = batch.banded_grad(bandwidth)
                got_want.append((total, results(batch, grad_mode, False)))
            assert got_want[1] == got_want[0], (kernel, bandwidth)
            assert got_want[2] == got_want[0], (kernel, bandwidth)


# ---------------------------------------------------------------- soft lanes

# path_valid, score_valid, grad_valid, dp_valid of every pair after a soft
# pass, by soft_guide and keep_paths (status bytes 0x07, 0x0F, 0x07, 0x27;
# the pending guide of "lazy" is not visible from here).
SOFT_FLAGS = {False: (True, True, True, False), True: (True, True, True, True)}


def soft_batch(cls, gap, mode, fill, n_threads, kernel, guide, impl="scaled", temperature=1.0):
    batch = make(cls, gap, mode, "soft", fill, n_threads, kernel, hb_cutoff=60)
    batch.soft_guide = guide
    batch.soft_impl = impl
    batch.soft_temperature = temperature
    return batch


def assert_close(got, want, rel=1e-12, what=""):
    got = np.asarray(got, dtype=float)
    want = np.asarray(want, dtype=float)
    assert got.shape == want.shape, what
    bad = np.abs(got - want) > rel * np.maximum(1.0, np.abs(want))
    assert not bad.any(), (what, np.argwhere(bad)[:5].tolist())


def flags(batch):
    return [(batch[i].path_valid, batch[i].score_valid, batch[i].grad_valid, batch[i].dp_valid)
            for i in range(len(batch))]


def soft_results(batch, keep_paths):
    mats, gaps = batch.grads()
    out = {"flags": flags(batch), "scores": batch.scores(), "mats": mats, "gaps": gaps,
           # Read after the flags: reading a pending guide makes it.
           "guides": [batch[i].guide_j for i in range(len(batch))]}
    if keep_paths:
        out["paths"] = [batch[i].aligned() for i in range(len(batch))]
    return out


def assert_soft_agree(got, want, what):
    assert got["flags"] == want["flags"], what
    assert_close(got["scores"], want["scores"], what=what)
    assert_close(got["mats"], want["mats"], what=what)
    assert_close(got["gaps"], want["gaps"], what=what)
    assert got["guides"] == want["guides"], what
    assert got.get("paths") == want.get("paths"), what


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", TYPES)
@pytest.mark.parametrize("guide", ["eager", "lazy", "posterior"])
@pytest.mark.parametrize("keep_paths", [False, True])
def test_soft_lanes_agree_with_the_per_pair_soft_pass(cls, gap, mode, guide, keep_paths):
    for kernel in LEVELS:
        want_batch = soft_batch(cls, gap, mode, "striped", 2, kernel, guide)
        want_sum = want_batch.score_and_grad(keep_paths=keep_paths)
        want = soft_results(want_batch, keep_paths)
        assert want["flags"] == [SOFT_FLAGS[keep_paths]] * len(want_batch)
        for n_threads in (1, 3, 8):
            what = (kernel, n_threads)
            batch = soft_batch(cls, gap, mode, "interpair", n_threads, kernel, guide)
            assert_close(batch.score_and_grad(keep_paths=keep_paths), want_sum, what=what)
            got = soft_results(batch, keep_paths)
            assert_soft_agree(got, want, what)
            if n_threads == 1:
                first = got
            else:  # the same groups, the same kernel calls: the same bits
                assert all(np.array_equal(got[k], first[k]) for k in ("scores", "mats", "gaps"))


def range_params():
    """exp(S/T) and every gap factor fit a double, but the mass of an A
    against an A (global) falls below the double range: the scaled pass
    of that pair fails, the others' do not."""
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 1.0)
    m[0, 0] = -740.0
    return u.AlignParams(u.SubstMatrix(m, "ACGT"), 0.0, 400.0, 0.0, 400.0)


RANGE_PAIRS = [("C", "C"), ("G", "G"), ("A", "A"), ("T", "T"), ("C", "G"), ("G", "C"),
               ("T", "G"), ("C", "T"), ("G", "T")]


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap", ["linear", "affine"])
@pytest.mark.parametrize("guide,keep_paths", [("eager", False), ("lazy", False), ("lazy", True)])
def test_a_soft_lane_out_of_range_takes_the_per_pair_route(cls, gap, guide, keep_paths):
    # Local mass never falls below the empty alignments: global only.
    a, b = zip(*RANGE_PAIRS)
    for kernel in LEVELS:
        runs = {}
        for fill in ("striped", "interpair"):
            for impl in ("scaled", "scaled_or_log"):
                batch = cls(3, gap_model=gap, mode="global", grad_mode="soft")
                batch.fill = fill
                batch.soft_impl = impl
                batch.soft_guide = guide
                batch.add_many(list(a), list(b), range_params(), kernel=kernel)
                if impl == "scaled":
                    with pytest.raises(ValueError, match=r"^ulmora: soft path: this pair's dynamic "
                                                         r"range does not fit .*lengths 1 x 1"):
                        batch.score_and_grad(keep_paths=keep_paths)
                    continue
                batch.score_and_grad(keep_paths=keep_paths)
                runs[fill] = soft_results(batch, keep_paths)
        assert runs["striped"]["scores"][2] == -740.0
        assert_soft_agree(runs["interpair"], runs["striped"], kernel)


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", TYPES)
def test_factors_out_of_range_send_every_member_to_the_per_pair_route(cls, gap, mode):
    # exp(S/T) overflows at this temperature: no kernel call; the per-pair
    # pass raises under "scaled" and runs in log space under "scaled_or_log".
    for kernel in LEVELS:
        for guide in ("eager", "posterior"):
            with pytest.raises(ValueError, match="^ulmora: soft path: "):
                soft_batch(cls, gap, mode, "interpair", 3, kernel, guide, "scaled", 1e-3).score_and_grad()
            runs = []
            for fill in ("striped", "interpair"):
                batch = soft_batch(cls, gap, mode, fill, 3, kernel, guide, "scaled_or_log", 1e-3)
                batch.score_and_grad()
                runs.append(soft_results(batch, False))
            got, want = runs[1], runs[0]
            assert got["flags"] == want["flags"] and got["guides"] == want["guides"]
            for k in ("scores", "mats", "gaps"):
                assert np.array_equal(got[k], want[k]), (kernel, guide, k)


PROTEIN = "ARNDCQEGHILKMFPSTWYV"


def protein_params(seed):
    rng = np.random.default_rng(seed)
    m = rng.normal(-0.5, 0.6, size=(20, 20))
    m[np.diag_indices(20)] = rng.uniform(1.5, 3.0, size=20)
    return u.AlignParams(u.SubstMatrix(m, PROTEIN), *rng.uniform(0.4, 1.5, size=4))


def score_params(seed, kind, symbols):
    """Real-valued or integer costs, gaps of each sign class, DNA or protein."""
    rng = np.random.default_rng(seed)
    k = len(symbols)
    if kind == "integer":
        m = rng.integers(-4, 2, size=(k, k)).astype(float)
        m[np.diag_indices(k)] = rng.integers(3, 8, size=k)
        gaps = [10.0, 1.0, 11.0, 2.0]
    else:
        m = rng.normal(-0.6, 0.5, size=(k, k))
        m[np.diag_indices(k)] = rng.uniform(1.0, 2.5, size=k)
        gaps = list(rng.uniform(0.3, 1.6, size=4))
    if kind == "negative_open":
        gaps[0] = -0.75
    elif kind == "negative_extend":
        gaps[3] = -0.125
    return u.AlignParams(u.SubstMatrix(m, symbols), *gaps)


def score_corpus(seed, count, symbols):
    """Runs of pairs of one length (full lane groups), ragged lengths, empty
    sequences and a few long pairs."""
    rng = random.Random(seed)
    word = lambda n: "".join(rng.choice(symbols) for _ in range(n))
    a, b = ["", "", symbols[:3]], ["", symbols[:2], ""]
    for k in range(count):
        base = 3 + 13 * (k % 5)
        if k % 2:
            a.append(word(base))
            b.append(word(base + 4))
        else:
            a.append(word(base + rng.randrange(7)))
            b.append(word(base + rng.randrange(9)))
    a += [word(150), word(90)]
    b += [word(140), word(3)]
    return a, b


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", TYPES)
@pytest.mark.parametrize("alphabet", ["ACGT", PROTEIN])
def test_soft_groups_of_every_size(cls, gap, mode, alphabet):
    # Groups of 1 .. 2W members of one length: one chunk of double lanes, or
    # (float groups past lanes_f64) two, the spare lanes repeating the last
    # member. Over 8 letters the linear global fill is refused, so eager
    # guides and kept paths come from each member's own Viterbi run.
    rng = random.Random(len(alphabet))
    p = params(3) if alphabet == "ACGT" else protein_params(3)
    for kernel in LEVELS:
        for count in (1, 2, 3, 4, 5, 8, 9, 16):
            a = ["".join(rng.choice(alphabet) for _ in range(12)) for _ in range(count)]
            b = ["".join(rng.choice(alphabet) for _ in range(11 + k % 3)) for k in range(count)]
            for guide, keep_paths in (("eager", False), ("posterior", False), ("lazy", True)):
                runs = {}
                for fill in ("striped", "interpair"):
                    batch = cls(2, gap_model=gap, mode=mode, grad_mode="soft")
                    batch.fill = fill
                    batch.soft_guide = guide
                    batch.add_many(a, b, p, kernel=kernel)
                    batch.score_and_grad(keep_paths=keep_paths)
                    runs[fill] = soft_results(batch, keep_paths)
                assert_soft_agree(runs["interpair"], runs["striped"], (kernel, count, guide))


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", TYPES)
@pytest.mark.parametrize("kind,symbols", [("real", "ACGT"), ("integer", PROTEIN), ("real", PROTEIN),
                                          ("negative_open", "ACGT"), ("negative_extend", PROTEIN)])
def test_score_only_lane_groups_equal_striped_and_the_module_functions(cls, gap, mode, kind, symbols):
    a, b = score_corpus(11, 120, symbols)
    p = score_params(3, kind, symbols)
    fn = getattr(u, ("nw" if mode == "global" else "sw") + "_score" + ("_affine" if gap == "affine" else "")
                 + SUFFIX[cls])
    want = [fn(x, y, p) for x, y in zip(a, b)]
    for kernel in LEVELS:
        ref = cls(2, gap_model=gap, mode=mode, grad_mode="none")
        ref.fill = "striped"
        ref.add_many(a, b, p, kernel=kernel)
        ref_sum = ref.score_and_grad()
        assert ref.scores().tolist() == want, kernel
        for n_threads in (1, 3, 8):
            batch = cls(n_threads, gap_model=gap, mode=mode, grad_mode="none")
            assert batch.fill == "interpair"
            batch.add_many(a, b, p, kernel=kernel)
            assert batch.score_and_grad() == ref_sum, (kernel, n_threads)
            assert batch.scores().tolist() == want, (kernel, n_threads)
            # A second pass over the cached plan and grown rows gives the same.
            assert batch.score_and_grad() == ref_sum, (kernel, n_threads)


def assert_score_only_fills_agree(cls, gap, mode, a, b, p, want):
    """Score-only passes of the striped fill and of the lane groups (one and
    three threads) give the scores `want`, to the bit, at every level."""
    for kernel in LEVELS:
        runs = []
        for fill, n_threads in (("striped", 2), ("interpair", 1), ("interpair", 3)):
            batch = cls(n_threads, gap_model=gap, mode=mode, grad_mode="none")
            batch.fill = fill
            batch.add_many(a, b, p, kernel=kernel)
            batch.score_and_grad()
            assert batch.scores().tolist() == want, (kernel, fill, n_threads)
            runs.append(batch.scores().view(np.int64))
        assert all(np.array_equal(x, runs[0]) for x in runs), kernel


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", TYPES)
@pytest.mark.parametrize("kind", ["real", "integer", "negative_extend"])
def test_score_only_queries_against_many_targets_equal_striped(cls, gap, mode, kind):
    # One long query against W+ targets of ragged lengths (local protein
    # pairs beyond the table budget run by their rows, grouped by their A),
    # a second query shared by too few pairs to be admitted, and the query
    # with one letter changed, which groups on its own.
    rng = random.Random(52)
    word = lambda n: "".join(rng.choice(PROTEIN) for _ in range(n))
    q, r = word(170), word(160)
    near = q[:-1] + ("A" if q[-1] != "A" else "R")
    a = [q] * 37 + [r] * 3 + [near] * 2 + [word(20)]
    b = [word(rng.randint(120, 200)) for _ in range(len(a) - 1)] + [word(25)]
    p = score_params(7, kind, PROTEIN)
    fn = getattr(u, ("nw" if mode == "global" else "sw") + "_score" + ("_affine" if gap == "affine" else "")
                 + SUFFIX[cls])
    assert_score_only_fills_agree(cls, gap, mode, a, b, p, [fn(x, y, p) for x, y in zip(a, b)])


def query_params(costs, symbols=PROTEIN):
    """Integer costs for the query groups: small gaps (8-bit lanes first),
    opens past 63 (16-bit lanes only), large scores (most 8-bit lanes reach
    the top of their range and run again on 16-bit lanes), scores whose
    largest times the pair length passes the 16-bit bound (element-type
    lanes), and real-valued costs."""
    rng = np.random.default_rng(zlib.crc32(costs.encode()))
    k = len(symbols)
    m = rng.integers(-4, 2, size=(k, k)).astype(float)
    m[np.diag_indices(k)] = rng.integers(3, 8, size=k)
    gaps = [10.0, 1.0, 11.0, 2.0]
    if costs == "short_gaps":
        gaps = [70.0, 3.0, 64.0, 0.0]
    elif costs == "wide_scores":
        m = rng.integers(-60, 20, size=(k, k)).astype(float)
        m[np.diag_indices(k)] = rng.integers(80, 111, size=k)
    elif costs == "too_wide":
        m[0, 0] = 127.0
    elif costs == "past_bytes_on_b":  # side A fits the 8-bit lanes, side B only the 16-bit ones
        gaps = [10.0, 1.0, 250.0, 10.0]
    elif costs == "fractional_extend_b":  # every other cost an integer
        gaps = [10.0, 1.0, 11.0, 2.5]
    elif costs == "score_128":  # one past the 8-bit table, in a corpus the 16-bit bound admits
        m[0, 0] = 128.0
    elif costs == "real":
        m = m + rng.normal(0, 0.05, size=(k, k))
    return u.AlignParams(u.SubstMatrix(m, symbols), *gaps)


def query_corpus(seed):
    """One 300-letter query against 150 targets: near copies and pieces of
    it (local scores far past 127), random ones of 1 to 280 letters, and a
    run of one length (full groups of every width)."""
    rng = random.Random(seed)
    word = lambda n: "".join(rng.choice(PROTEIN) for _ in range(n))
    q = word(300)
    targets = []
    for k in range(150):
        if k % 7 == 0:
            cut = rng.randint(0, 40)
            t = list(q[cut:cut + rng.randint(60, 260)])
            for _ in range(rng.randint(0, 12)):
                t[rng.randrange(len(t))] = rng.choice(PROTEIN)
            targets.append("".join(t))
        elif k % 5 == 0:
            targets.append(word(rng.randint(1, 12)))
        elif k < 70:
            targets.append(word(200))
        else:
            targets.append(word(rng.randint(100, 280)))
    return [q] * len(targets), targets


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap", ["linear", "affine"])
@pytest.mark.parametrize("costs", ["byte_gaps", "short_gaps", "wide_scores", "too_wide", "real",
                                   "past_bytes_on_b", "fractional_extend_b"])
def test_score_only_query_groups_on_integer_lanes_equal_striped(cls, gap, costs):
    # A query shared by many pairs runs on 8- or 16-bit lanes where its
    # integer costs fit them; every score is the bits of the striped fill and
    # of the module function at every level and thread count.
    a, b = query_corpus(49)
    p = query_params(costs)
    fn = getattr(u, "sw_score" + ("_affine" if gap == "affine" else "") + SUFFIX[cls])
    want = [fn(x, y, p) for x, y in zip(a, b)]
    assert max(want) > 1000 and min(want) < 127
    assert_score_only_fills_agree(cls, gap, "local", a, b, p, want)


def test_set_params_moves_query_groups_between_lane_widths():
    # The plan sizes query groups by the lanes the costs fit, so new costs
    # regroup the pairs; each pass gives the module function's scores.
    a, b = query_corpus(50)
    batch = u.SeqPairBatch(2, gap_model="affine", mode="local", grad_mode="none")
    batch.add_many(a, b, query_params("byte_gaps"))
    for costs in ("byte_gaps", "short_gaps", "real", "too_wide", "wide_scores", "byte_gaps"):
        p = query_params(costs)
        batch.set_params(p)
        batch.score_and_grad()
        assert batch.scores().tolist() == [u.sw_score_affine(x, y, p) for x, y in zip(a, b)], costs


def distinct_pairs_corpus(seed):
    """600 local protein pairs of their own A: near copies (scores far past
    127), pairs of one letter, odd and even lengths of 1 to 230 letters, and
    400 of 96 to 112 letters, enough of one size for groups that fill their
    lanes (emptier groups leave their members to the per-pair fill)."""
    rng = random.Random(seed)
    word = lambda n: "".join(rng.choice(PROTEIN) for _ in range(n))
    a, b = [], []
    for k in range(600):
        if k >= 200:
            x = word(rng.randint(96, 112))
        else:
            x = word(rng.randint(60, 230) if k % 9 else rng.randint(1, 3))
        if k % 6 == 0:
            y = list(x)
            for _ in range(rng.randint(0, 8)):
                y[rng.randrange(len(y))] = rng.choice(PROTEIN)
            y = "".join(y)
        elif k >= 200:
            y = word(rng.randint(96, 112))
        else:
            y = word(rng.randint(60, 230) if k % 7 else rng.randint(1, 3))
        a.append(x)
        b.append(y)
    return a, b


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap", ["linear", "affine"])
@pytest.mark.parametrize("costs", ["byte_gaps", "short_gaps", "wide_scores", "real", "past_bytes_on_b",
                                   "fractional_extend_b", "score_128"])
def test_score_only_distinct_pairs_on_integer_lanes_equal_striped(cls, gap, costs):
    # Local pairs of their own A run in groups of distinct pairs on 16-bit
    # lanes where the level has a gather instruction and the costs fit;
    # every score is the bits of the striped fill and the module function.
    a, b = distinct_pairs_corpus(52)
    p = query_params(costs)
    fn = getattr(u, "sw_score" + ("_affine" if gap == "affine" else "") + SUFFIX[cls])
    want = [fn(x, y, p) for x, y in zip(a, b)]
    assert max(want) > 1000
    assert_score_only_fills_agree(cls, gap, "local", a, b, p, want)
