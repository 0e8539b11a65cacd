"""A pass that refuses several pairs raises the refusal of the pair of the
lowest index, whatever the thread count, ISA level, fill, schedule or soft
guide, so that the same batch gives the same error on every run.

Each case holds three refusable pairs: a long one of the lowest index, the
longest one (which the sorted schedules run first) and a short one of the
highest index (which the lane groups, ordered by length, reach first), so
that any pass that reports another refusal than the lowest one's shows it,
on one thread as well as on many. The message texts are those the pairs
give anyway; only which one is raised is checked here."""
import math
import random
import re

import numpy as np
import pytest

import ulmora_ext as u

INF = math.inf
DNA = "ACGT"
LEVELS = u.available_isa_levels()
BATCHES = [u.SeqPairBatch, u.SeqPairBatchDouble]
GAPS = ["linear", "affine"]
FILLS = ["interpair", "striped", "rowwise"]
SCHEDULES = ["dynamic", "sorted"]
GUIDES = ["eager", "lazy", "posterior"]
THREADS = [1, 8]
REPEATS = 3
# Index -> length of the refusable pairs; the lowest is the one to report.
REFUSED = {3: 44, 9: 64, 17: 26}
LOWEST = min(REFUSED)
COUNT = 24


def random_dna(rng, n, letters=DNA):
    return "".join(rng.choice(letters) for _ in range(n))


def substituted(rng, x, avoid=None):
    """x with a few substitutions, never putting a C under an A of x when
    `avoid` asks for it."""
    y = list(x)
    for k in range(len(y)):
        if rng.random() < 0.25:
            y[k] = rng.choice(DNA)
        if avoid and x[k] == "A" and y[k] == "C":
            y[k] = "A"
    return "".join(y)


# --------------------------------------------------------------------------
# The cases: pairs, parameters and how the batch is set up for them

def range_case(gap):
    """soft_impl "scaled" at temperature 0.3: a pair of two letters against
    many, where every alignment holds a long gap run, spans a range of gap
    weights far beyond the double's (25 per letter against 709), the short
    pairs one far within it; the log pass computes every pair."""
    rng = random.Random(11)
    m = np.full((4, 4), -1.0)
    m[np.diag_indices(4)] = 2.0
    params = u.AlignParams(m, DNA, 7.5, 7.5, 7.5, 7.5)
    a, b = [], []
    for k in range(COUNT):
        if k in REFUSED:
            a.append(random_dna(rng, 2))
            b.append(random_dna(rng, 2 * REFUSED[k]))
        else:
            x = random_dna(rng, rng.randrange(3, 7))
            a.append(x)
            b.append(substituted(rng, x))
    return a, b, params


def forbidding(gap):
    """No gap at all and an A never over a C: a pair of equal lengths with an
    A over a C has no alignment of finite score."""
    m = np.full((4, 4), -1.0)
    m[np.diag_indices(4)] = 2.0
    m[0, 1] = -INF
    gaps = (0.0, INF, 0.0, INF) if gap == "linear" else (1.0, INF, INF, 0.5)
    return u.AlignParams(m, DNA, *gaps)


def finite_params():
    m = np.full((4, 4), -1.0)
    m[np.diag_indices(4)] = 2.0
    return u.AlignParams(m, DNA, 1.5, 0.8, 1.25, 0.4)


def no_finite_case(gap):
    rng = random.Random(5)
    a, b = [], []
    for k in range(COUNT):
        x = random_dna(rng, REFUSED.get(k, 8))
        y = substituted(rng, x, avoid=True)
        if k in REFUSED:
            x = x[:-1] + "A"
            y = y[:-1] + "C"
        a.append(x)
        b.append(y)
    return a, b, forbidding(gap)


def letter_case(gap):
    """align() problems whose sequence a holds a letter outside the alphabet."""
    rng = random.Random(9)
    a, b = [], []
    for k in range(COUNT):
        x = random_dna(rng, REFUSED.get(k, 8))
        if k in REFUSED:
            x = x[: len(x) // 2] + "N" + x[len(x) // 2 + 1:]
        a.append(x)
        b.append(substituted(rng, x.replace("N", "A")))
    return a, b, finite_params()


def make_batch(cls, gap, grad_mode, threads, fill, schedule, guide):
    batch = cls(threads, gap_model=gap, mode="global", grad_mode=grad_mode)
    batch.fill = fill
    batch.schedule = schedule
    batch.soft_guide = guide
    return batch


# Each pass: run on a fresh batch of the case's pairs in `keep` (a list of
# pair indices), raising what the pass raises.

def loaded(case, cls, gap, keep, settings, impl, temperature=1.0, params=None):
    """A soft batch of the case's pairs in `keep`, under `params` if given
    (else the case's own, which are returned too)."""
    a, b, p = case(gap)
    batch = make_batch(cls, gap, "soft", **settings)
    batch.soft_impl = impl
    batch.soft_temperature = temperature
    batch.add_many([a[i] for i in keep], [b[i] for i in keep], p if params is None else params)
    return batch, p


def score_and_grad_range(cls, gap, keep, **settings):
    loaded(range_case, cls, gap, keep, settings, "scaled", 0.3)[0].score_and_grad()


def score_and_grad_no_finite(cls, gap, keep, **settings):
    loaded(no_finite_case, cls, gap, keep, settings, "scaled_or_log")[0].score_and_grad()


def banded_no_finite(cls, gap, keep, **settings):
    # Guides under finite parameters, kept through set_params, then the band
    # around them under the forbidding ones.
    batch, p = loaded(no_finite_case, cls, gap, keep, settings, "scaled_or_log",
                      params=finite_params())
    batch.score_and_grad()
    batch.set_params(p)
    batch.banded_grad(9)


def banded_range(cls, gap, keep, **settings):
    # Guides by the log pass, then the scaled pass inside the band.
    batch, _ = loaded(range_case, cls, gap, keep, settings, "log", 0.3)
    batch.score_and_grad()
    batch.soft_impl = "scaled"
    batch.banded_grad(6)


def align_with(case, grad_mode, impl, band=0):
    def run(cls, gap, keep, level, **settings):
        a, b, p = case(gap)
        batch = make_batch(cls, gap, grad_mode, **settings)
        if grad_mode == "soft":
            batch.soft_impl = impl
            batch.soft_temperature = 0.3 if case is range_case else 1.0
        batch.align([a[i] for i in keep], [b[i] for i in keep], p, band=band, kernel=level)
    return run


BATCH_PASSES = {
    "score_and_grad, scaled range": score_and_grad_range,
    "score_and_grad, no finite alignment": score_and_grad_no_finite,
    "banded_grad, no finite alignment": banded_no_finite,
    "banded_grad, scaled range": banded_range,
}

ALIGN_PASSES = {
    "align, scaled range": align_with(range_case, "soft", "scaled"),
    "align banded, scaled range": align_with(range_case, "soft", "scaled", band=3),
    "align, no finite alignment": align_with(no_finite_case, "soft", "scaled_or_log"),
    "align banded, no finite alignment": align_with(no_finite_case, "soft", "scaled", band=3),
    "align hard, letters": align_with(letter_case, "hard", None),
    "align banded hard, letters": align_with(letter_case, "hard", None, band=3),
    "align score only, letters": align_with(letter_case, "none", None),
    "align soft, letters": align_with(letter_case, "soft", "scaled"),
}

ALL = list(range(COUNT))
BASE = dict(threads=1, fill="striped", schedule="dynamic", guide="eager")


def refusal(run, *args, **kwargs):
    try:
        run(*args, **kwargs)
    except ValueError as e:
        return str(e)
    return None


def names(message, index, a, b):
    """Whether the message names pair `index` of the case by its index and,
    where it gives lengths, by its lengths too."""
    if re.search(rf"\bpair {index}\b", message) is None:
        return False
    return "(lengths" not in message or f"(lengths {len(a[index])} x {len(b[index])}" in message


def per_pair_range_refusal(cls, gap, index):
    """The refusal of the range case's pair `index` by the module function,
    which names no pair."""
    a, b, p = range_case(gap)
    fn = getattr(u, ("nw_affine" if gap == "affine" else "nw") + "_soft_grad" +
                 ("" if cls is u.SeqPairBatch else "_double"))
    message = refusal(fn, a[index], b[index], p, temperature=0.3)
    assert message is not None and "pair " + str(index) not in message, message
    return message


def case_of(name):
    if "range" in name:
        return range_case
    if "letters" in name:
        return letter_case
    return no_finite_case


def check_case(run, name, cls, gap, extra):
    """The reference refusal: the lowest refused pair's own, which the other
    refusable pairs' differ from; without the refusable pairs the pass
    goes through."""
    a, b, _ = case_of(name)(gap)
    want = refusal(run, cls, gap, ALL, **extra, **BASE)
    assert want is not None, name
    assert names(want, LOWEST, a, b), want
    if "range" in name:
        # A pass gives the pair's own refusal, its index appended.
        assert want == per_pair_range_refusal(cls, gap, LOWEST) + f" (pair {LOWEST})", want
    for k in REFUSED:
        if k != LOWEST:
            assert not names(want, k, a, b), want
            # Pair k is refusable in its own right.
            assert refusal(run, cls, gap, [i for i in ALL if i == k or i not in REFUSED],
                           **extra, **BASE) is not None
    assert refusal(run, cls, gap, [i for i in ALL if i not in REFUSED], **extra, **BASE) is None
    return want


@pytest.fixture
def isa_level():
    yield u.set_isa_level
    u.set_isa_level("auto")


@pytest.mark.parametrize("name", list(BATCH_PASSES))
@pytest.mark.parametrize("gap", GAPS)
@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("level", LEVELS)
def test_batch_passes_name_the_lowest_refused_pair(isa_level, name, gap, cls, level):
    run = BATCH_PASSES[name]
    isa_level(level)
    want = check_case(run, name, cls, gap, {})
    for threads in THREADS:
        for fill in FILLS:
            for schedule in SCHEDULES:
                for guide in GUIDES:
                    for _ in range(REPEATS):
                        got = refusal(run, cls, gap, ALL, threads=threads, fill=fill,
                                      schedule=schedule, guide=guide)
                        assert got == want, (threads, fill, schedule, guide)


@pytest.mark.parametrize("name", list(ALIGN_PASSES))
@pytest.mark.parametrize("gap", GAPS)
@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("level", LEVELS)
def test_align_names_the_lowest_refused_problem(name, gap, cls, level):
    run = ALIGN_PASSES[name]
    want = check_case(run, name, cls, gap, {"level": level})
    for threads in THREADS:
        for fill in FILLS:
            for _ in range(REPEATS):
                got = refusal(run, cls, gap, ALL, level, threads=threads, fill=fill,
                              schedule="dynamic", guide="eager")
                assert got == want, (threads, fill)


# Costs near 1e298 at T == 1 lie far below the log pass's temperature floor,
# so every soft_impl refuses this pair: the refusal names the pair as every
# other soft refusal of a pass does.
CONSERVATION_MATRIX = [
    [0.0, -1.7488556622795115, -1.952981595922596, -1.0],
    [-1.0, 2.6138922803913953, 1.0, 5e-324],
    [1.0463951242053391e+298, -0.41937964646932535, 1e+100, 0.23968666289131413],
    [-0.5745559107512417, 2.0927902484106782e+288, 0.9132201471171575, -1.709671568256811]]


@pytest.mark.parametrize("temperature", [1.0, 1.0 + 2.0 ** -52])
@pytest.mark.parametrize("impl", ["log", "scaled_or_log"])
@pytest.mark.parametrize("fill", FILLS)
def test_the_log_pass_floor_refusal_names_its_pair(temperature, impl, fill):
    params = u.AlignParams(u.SubstMatrix(np.array(CONSERVATION_MATRIX), DNA), 0.5, 1.2221440334800584,
                           2.435405623621882, 2.0242617077474945)
    a, b = ["CAC", "CCCCATGC"], ["CCCCATGC", "CAC"]
    with pytest.raises(ValueError) as own:
        u.sw_affine_soft_grad_double(a[1], b[1], params, soft_impl=impl,
                                     temperature=temperature)
    want = str(own.value) + " (pair 1)"
    batch = u.SeqPairBatchDouble(1, gap_model="affine", mode="local", grad_mode="soft")
    batch.soft_impl, batch.fill, batch.soft_temperature = impl, fill, temperature
    batch.add_many(a, b, params)
    for call in (batch.score_and_grad, lambda: batch.align(a, b, params)):
        with pytest.raises(ValueError) as refused:
            call()
        assert str(refused.value) == want
