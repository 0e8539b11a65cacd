"""A pair whose route needs more memory than the machine has is refused with
MemoryError before its tables are allocated: the message names the pair's
lengths, the bytes and the routes that fit. The pairs here need terabytes,
more than any machine this runs on, and the test checks that the process
did not grow while the call was refused."""
import math
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ulmora_ext as u

PHYSICAL = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
M6 = 10 ** 6
LONG_A, LONG_B, WIDE = 2 ** 24, 2 ** 20, 2 ** 19


def params():
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    return u.AlignParams(u.SubstMatrix(m, "ACGT"), 3.0, 1.0, 3.0, 1.0)


def status_kib(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))


def batch_pass(a, b, p):
    batch = u.SeqPairBatchDouble(1, grad_mode="hard", traceback="pointers")
    batch.add_many([a], [b], p)
    try:
        batch.score_and_grad()
    finally:
        # A refused pass leaves the pair unscored, and the batch usable.
        with pytest.raises(RuntimeError, match="score not valid"):
            batch.scores()


def streamed(a, b, p):
    u.SeqPairBatch(1, grad_mode="soft").align([a], [b], p)


def standalone(a, b, p):
    u.SeqPair(a, b, p, traceback="pointers").align_full()


# (what, lengths, call(a, b, params), route as the message names it)
CASES = [
    ("local double hard gradient", (M6, M6), lambda a, b, p: u.sw_affine_grad_double(a, b, p),
     "full-DP traceback pointers"),
    ("linear float hard gradient", (M6, M6), lambda a, b, p: u.nw_grad(a, b, p),
     "full-DP traceback pointers"),
    ("soft gradient", (M6, M6), lambda a, b, p: u.nw_affine_soft_grad_double(a, b, p),
     "soft forward-backward tables"),
    ("banded score", (LONG_A, LONG_B),
     lambda a, b, p: u.nw_score_affine_double(a, b, p, band=WIDE), f"banded tables (band {WIDE})"),
    # A banded soft call is refused for its soft pages, which cover its banded tables.
    ("banded soft gradient", (LONG_A, LONG_B),
     lambda a, b, p: u.sw_soft_grad(a, b, p, band=WIDE), f"banded soft tables (band {WIDE})"),
    ("standalone pair", (M6, M6), standalone, "full-DP traceback pointers"),
    ("batch pass", (M6, M6), batch_pass, "full-DP traceback pointers"),
    ("streamed soft pair", (M6, M6), streamed, "soft forward-backward tables"),
]


@pytest.mark.parametrize("what,lengths,call,route", CASES, ids=[c[0] for c in CASES])
def test_a_route_beyond_physical_memory_is_refused_before_it_allocates(what, lengths, call, route):
    a, b = "A" * lengths[0], "AC" * (lengths[1] // 2)
    p = params()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the resident high-water mark starts again from here
    before = status_kib("VmRSS")
    with pytest.raises(MemoryError) as info:
        call(a, b, p)
    grown_mib = (status_kib("VmHWM") - before) / 1024
    message = str(info.value)
    head = (f"ulmora: the pair (lengths {lengths[0]} x {lengths[1]}) needs about ")
    assert message.startswith(head), message
    need = int(re.search(r"\((\d+) bytes\) for ", message).group(1))
    assert need > PHYSICAL
    assert f" for {route}, more than this machine's physical memory (" in message, message
    # Score-only rows of B always fit here; each route that fits says how much it needs.
    fits = message.split("; routes that fit: ", 1)[1]
    assert 'score-only (grad_mode="none", or a score function without band=: about ' in fits
    for size in re.findall(r"about ([\d.]+ \w+)\)", fits):
        value, unit = size.split()
        scale = {"bytes": 1, "KiB": 2 ** 10, "MiB": 2 ** 20, "GiB": 2 ** 30, "TiB": 2 ** 40}[unit]
        assert float(value) * scale <= PHYSICAL, message
    # Refused before allocating: the encoded sequences (17 MiB at most) are
    # the only new memory; a guide of the long A alone would take 64 MiB.
    assert grown_mib < 48, (grown_mib, message)


def size_of(text):
    """The bounds of a printed size: one decimal of its unit (whole bytes)."""
    value, unit = text.split()
    scale = {"bytes": 1, "KiB": 2 ** 10, "MiB": 2 ** 20, "GiB": 2 ** 30, "TiB": 2 ** 40}[unit]
    half = 0.5 if unit == "bytes" else 0.05
    return (float(value) - half) * scale, (float(value) + half) * scale


# "more than a band may take here (<share>; physical memory: ...)"
BAND_SHARE = re.compile(r", more than a band may take here \(([\d.]+ \w+); physical memory: ([\d.]+ \w+)\); ")


def test_the_band_offered_is_the_widest_that_fits():
    p = params()
    a, b = "A" * LONG_A, "AC" * (LONG_B // 2)
    with pytest.raises(MemoryError) as info:
        u.nw_score_affine_double(a, b, p, band=WIDE)
    offer = re.search(r"a band of at most (\d+) \(.*?: about ([\d.]+ \w+)\)", str(info.value))
    widest = int(offer.group(1))
    assert 0 <= widest < WIDE
    # One column more is refused in turn, past what a band may take (half
    # the machine at most), and offers the same band.
    with pytest.raises(MemoryError) as info:
        u.nw_score_affine_double(a, b, p, band=widest + 1)
    message = str(info.value)
    assert f"for banded tables (band {widest + 1})" in message
    share = size_of(BAND_SHARE.search(message).group(1))
    assert share[0] <= PHYSICAL / 2
    assert int(re.search(r"\((\d+) bytes\) for ", message).group(1)) > share[0]
    assert size_of(offer.group(2))[0] <= share[1]
    assert f"a band of at most {widest} " in message


# --------------------------------------------------------------------------
# Soft passes: refused before any guide pass, with the routes of the caller.
#
# The pairs are n x n with n such that the full soft pass needs about twice
# this machine's memory: every other route fits (a band, hard gradients by
# any traceback, score-only), and a pass that ran a guide or another pair
# before refusing would show it, in seconds rather than hours.

SCORE_ONLY = 'score-only (grad_mode="none", or a score function without band=: about '
SOFT_FULL = " for soft forward-backward tables, more than this machine's physical memory ("


def soft_size(gap):
    states = 3 if gap == "affine" else 1
    n = math.isqrt(2 * PHYSICAL // (8 * states))
    return n - n % 2


def big_pair(gap="affine"):
    n = soft_size(gap)
    return "A" * n, "AC" * (n // 2)


def soft_refusal(call, gap="affine", n=None):
    """The refusal's message and its routes; no table of the pair (n x n,
    soft_size(gap) unless given) was built first (a guide pass's Hirschberg
    rows and leaf block alone take 70 MiB)."""
    n = soft_size(gap) if n is None else n
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("VmRSS")
    with pytest.raises(MemoryError) as info:
        call()
    assert (status_kib("VmHWM") - before) / 1024 < 32
    message = str(info.value)
    assert message.startswith(f"ulmora: the pair (lengths {n} x {n}) needs about "), message
    return message, message.split("; routes that fit: ", 1)[1]


def soft_batch(gap="affine", traceback="auto", **settings):
    b = u.SeqPairBatch(2, gap_model=gap, mode="global", grad_mode="soft", traceback=traceback)
    for k, v in settings.items():
        setattr(b, k, v)
    return b


FILL_SETTINGS = [dict(fill=f, schedule=s, soft_guide=g, soft_impl=i)
                 for f in ("interpair", "striped", "rowwise") for s in ("dynamic", "sorted")
                 for g in ("eager", "lazy", "posterior") for i in ("scaled", "scaled_or_log")
                 if not (f == "interpair" and s == "sorted")]


@pytest.mark.parametrize("settings", FILL_SETTINGS, ids=lambda d: "-".join(d.values()))
@pytest.mark.parametrize("keep_paths", [False, True])
@pytest.mark.parametrize("at", [0, 1, 2], ids=["first", "middle", "last"])
def test_a_soft_batch_refuses_before_any_pair_is_aligned(settings, keep_paths, at):
    a, b = big_pair()
    batch = soft_batch(**settings)
    # Short pairs around the long one: none of them runs, and the long one
    # gets no Viterbi guide first, wherever it stands in the batch.
    seq_a, seq_b = ["GATTACA", "ACGT"], ["GATCA", "AGT"]
    seq_a.insert(at, a)
    seq_b.insert(at, b)
    batch.add_many(seq_a, seq_b, params())
    message, fits = soft_refusal(lambda: batch.score_and_grad(keep_paths=keep_paths))
    assert SOFT_FULL in message
    assert fits.startswith("a band of at most ") and " of this batch's align() or of the soft module functions: " in fits
    assert "hard gradients (grad_mode=\"hard\" with this batch's traceback: about " in fits
    assert SCORE_ONLY in fits and "irschberg" not in message
    for i in range(3):
        assert batch[i].guide_j is None and batch[i].score is None, i


def stored_batch_pass(guide, keep_paths=False):
    def call(a, b):
        batch = soft_batch(soft_guide=guide)
        batch.add_many(["ACGT", a], ["AGT", b], params())
        batch.score_and_grad(keep_paths=keep_paths)
    return call


def view_of(a, b):
    batch = soft_batch()
    batch.add_many(["ACGT", a], ["AGT", b], params())
    return batch[1]


# Every caller refused for the whole soft pass of the same pair, by the call it makes.
SOFT_CALLERS = [
    ("module function", lambda a, b: u.nw_affine_soft_grad_double(a, b, params())),
    ("module function, float", lambda a, b: u.nw_affine_soft_grad(a, b, params())),
    ("SeqPair.align_full()", lambda a, b: u.SeqPairDouble(a, b, params(), grad_mode="soft").align_full()),
    ("SeqPair.score_and_grad()", lambda a, b: u.SeqPairDouble(a, b, params(), grad_mode="soft").score_and_grad()),
    ("a view's align_full()", lambda a, b: view_of(a, b).align_full()),
    ("stored batch, eager guide", stored_batch_pass("eager")),
    ("stored batch, lazy guide", stored_batch_pass("lazy")),
    ("stored batch, posterior guide", stored_batch_pass("posterior")),
    ("stored batch, kept paths", stored_batch_pass("lazy", keep_paths=True)),
    ("align()", lambda a, b: soft_batch().align(["ACGT", a], ["AGT", b], params())),
]


@pytest.fixture(scope="module")
def first_offer():
    """The band the module function is offered for big_pair()."""
    a, b = big_pair()
    _, fits = soft_refusal(lambda: u.nw_affine_soft_grad_double(a, b, params()))
    offer = re.match(r"a band of at most (\d+) \(.*?: about ([\d.]+ \w+)\)", fits)
    return int(offer.group(1))


@pytest.mark.parametrize("who,call", SOFT_CALLERS, ids=[c[0] for c in SOFT_CALLERS])
def test_every_caller_is_offered_the_same_band_within_what_a_band_may_take(who, call, first_offer):
    a, b = big_pair()
    message, fits = soft_refusal(lambda: call(a, b))
    assert SOFT_FULL in message
    offer = re.match(r"a band of at most (\d+) \(.*?: about ([\d.]+ \w+)\)", fits)
    assert offer, message
    # The same band, whoever is refused; the single-precision forms are
    # judged by the same double soft tables.
    assert int(offer.group(1)) == first_offer, message
    # It fits half the machine, whatever the machine's memory.
    assert size_of(offer.group(2))[0] <= PHYSICAL / 2, message


@pytest.mark.parametrize("call", ["function", "align"])
def test_a_band_one_column_past_the_offer_is_refused_naming_it_again(call, first_offer):
    a, b = big_pair()
    w = first_offer
    if call == "function":
        run = lambda band: u.nw_affine_soft_grad_double(a, b, params(), band=band)
        named = f"a narrower band, at most {w} (band={w}: about "
    else:
        run = lambda band: soft_batch().align(["ACGT", a], ["AGT", b], params(), band=band)
        named = f"a narrower band, at most {w} (band={w} of align(): about "
    message, fits = soft_refusal(lambda: run(w + 1))
    assert f" for banded soft tables (band {w + 1})" in message
    share = BAND_SHARE.search(message)
    assert share, message
    assert size_of(share.group(1))[0] <= PHYSICAL / 2
    assert fits.startswith(named), message


@pytest.mark.parametrize("traceback", ["auto", "hirschberg", "hirschberg_pmax", "pointers"])
@pytest.mark.parametrize("gap", ["affine", "linear"])
@pytest.mark.parametrize("call", ["align_full", "score_and_grad"])
def test_a_soft_pair_refuses_before_its_guide_naming_only_routes_that_fit_it(traceback, gap, call):
    a, b = big_pair(gap)
    sp = u.SeqPair(a, b, params(), gap_model=gap, grad_mode="soft", traceback=traceback)
    message, fits = soft_refusal(getattr(sp, call), gap)
    assert SOFT_FULL in message
    assert " of the soft module functions or of align(): about " in fits
    # Hard gradients by the pair's own traceback, named as such: a pair built
    # with a Hirschberg traceback is not sent to one again.
    assert "hard gradients (grad_mode=\"hard\" with this pair's traceback: about " in fits
    assert "irschberg" not in message
    assert SCORE_ONLY in fits
    assert sp.guide_j is None and sp.score is None


def test_a_view_of_a_soft_batch_refuses_before_its_guide():
    a, b = big_pair()
    batch = soft_batch()
    batch.add_many(["ACGT", a], ["AGT", b], params())
    message, fits = soft_refusal(batch[1].align_full)
    assert SOFT_FULL in message and "irschberg" not in message
    assert " of the soft module functions or of align(): about " in fits
    assert "hard gradients (grad_mode=\"hard\" with this pair's traceback: about " in fits
    assert batch[1].guide_j is None and batch[0].guide_j is None


@pytest.mark.parametrize("fill", ["interpair", "striped"])
@pytest.mark.parametrize("banded", [False, True])
def test_align_refuses_a_soft_problem_before_any_problem_runs(fill, banded):
    a, b = big_pair()
    s = soft_batch(fill=fill)
    band = len(b) if banded else 0
    message, fits = soft_refusal(lambda: s.align(["ACGT", a], ["AGT", b], params(), band=band))
    if banded:
        assert f" for banded soft tables (band {band}), more than" in message
        widest = int(re.match(r"a narrower band, at most (\d+) \(band=\1 of align\(\): about ", fits).group(1))
        # One column more than the band it names is refused in turn, naming it again.
        message, fits = soft_refusal(lambda: s.align(["ACGT", a], ["AGT", b], params(), band=widest + 1))
        assert fits.startswith(f"a narrower band, at most {widest} (band={widest} of align(): about ")
    else:
        assert SOFT_FULL in message and re.match(r"a band of at most (\d+) \(band=\1 of align\(\): ", fits)
    assert "hard gradients (grad_mode=\"hard\" with this batch's traceback: about " in fits
    assert "irschberg" not in message


@pytest.mark.parametrize("name", ["nw_affine_soft_grad", "sw_affine_soft_grad_double", "nw_soft_grad"])
def test_a_soft_module_function_names_its_own_routes(name):
    gap = "linear" if name.startswith("nw_soft") else "affine"
    a, b = big_pair(gap)
    f = getattr(u, name)
    message, fits = soft_refusal(lambda: f(a, b, params()), gap)
    assert SOFT_FULL in message and re.match(r"a band of at most (\d+) \(band=\1 of this function: about ", fits)
    assert 'hard gradients (the hard-gradient form of this function, its name without "_soft": ' in fits
    assert "irschberg" not in message
    message, fits = soft_refusal(lambda: f(a, b, params(), band=len(b)), gap)
    assert f" for banded soft tables (band {len(b)})" in message
    assert re.match(r"a narrower band, at most (\d+) \(band=\1: about ", fits), fits


# The hard forms that keep the full DP whatever the length of A.
FULL_DP_HARD_FORMS = ["nw_soft_grad", "sw_soft_grad", "nw_soft_grad_double", "sw_soft_grad_double",
                      "sw_affine_soft_grad_double"]


@pytest.mark.parametrize("name", FULL_DP_HARD_FORMS + ["nw_affine_soft_grad", "sw_affine_soft_grad",
                                                      "nw_affine_soft_grad_double"])
@pytest.mark.parametrize("banded", [False, True])
def test_a_soft_module_function_names_its_hard_form_only_where_that_form_fits(name, banded):
    # Pointer planes (a byte a cell per state) of twice this machine's
    # memory: a hard form that keeps the full DP refuses the pair, and the
    # way to hard gradients is a Hirschberg traceback of a SeqPair or batch.
    n = math.isqrt(2 * PHYSICAL) + 2
    n -= n % 2
    a, b = "A" * n, "AC" * (n // 2)
    f = getattr(u, name)
    gap = "affine" if "affine" in name else "linear"
    message, fits = soft_refusal(lambda: f(a, b, params(), band=n if banded else 0), gap, n)
    own = 'hard gradients (the hard-gradient form of this function, its name without "_soft": about '
    other = ('hard gradients by a Hirschberg traceback, not by the hard-gradient form of this function, which '
             'keeps the full DP (grad_mode="hard" with traceback="hirschberg" of a SeqPair or batch: about ')
    if name in FULL_DP_HARD_FORMS:
        assert other in fits and own not in fits, message
        with pytest.raises(MemoryError, match=" for full-DP traceback pointers, more than this machine's "):
            getattr(u, name.replace("_soft", ""))(a, b, params())
    else:
        assert own in fits and other not in fits, message
    assert SCORE_ONLY in fits


def test_a_gap_bonus_names_no_hard_route_that_would_refuse():
    a, b = big_pair()
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    bonus = u.AlignParams(u.SubstMatrix(m, "ACGT"), -1.0, 1.0, 3.0, 1.0)
    sp = u.SeqPair(a, b, bonus, grad_mode="soft", traceback="hirschberg")
    message, fits = soft_refusal(sp.align_full)
    # Its Hirschberg traceback refuses a negative gap cost.
    assert "hard gradients" not in fits and "irschberg" not in message


# --------------------------------------------------------------------------
# "scaled_or_log" is judged by the scaled pass it runs first; the log pass's
# tables (twice as many) only for a pair that falls back to it.

LIMITED = """
import resource, sys
import ulmora_ext as u
import numpy as np
resource.setrlimit(resource.RLIMIT_AS, ({cap}, {cap}))
m = np.full((4, 4), -1.0)
np.fill_diagonal(m, 2.0)
p = u.AlignParams(u.SubstMatrix(m, "ACGT"), 3.0, 1.0, 3.0, 1.0)
a, b = "A" * {n}, "AC" * ({n} // 2)
try:
{call}
    print("ran")
except MemoryError as e:
    print(e)
"""


def limited(n, call, cap=3 << 30):
    """What `call` (indented code over a, b, p) prints under an address
    space of `cap` bytes: nothing it allocates past that can grow."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer cannot map its shadow memory under an address-space limit")
    code = LIMITED.format(cap=cap, n=n, call=textwrap.indent(call, "    "))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


def scaled_fitting_size():
    """n x n, global affine: the scaled tables (24 bytes a cell) take about
    70% of this machine, the log pass's (48 bytes a cell) about 140%."""
    n = math.isqrt(int(0.7 * PHYSICAL / 24))
    return n - n % 2


def need_of(message):
    return int(re.search(r"\((\d+) bytes\) for ", message).group(1))


def test_scaled_or_log_is_admitted_for_the_scaled_pass_and_log_names_it():
    n = scaled_fitting_size()
    a, b = "A" * n, "AC" * (n // 2)
    message, fits = soft_refusal(lambda: u.nw_affine_soft_grad_double(a, b, params(), soft_impl="log"), n=n)
    assert SOFT_FULL in message
    assert 'the scaled pass (soft_impl="scaled", or "scaled_or_log" for pairs it takes: about ' in fits
    # Past the up-front check both allocate the scaled tables, which the
    # address-space cap refuses: the same need, the same route.
    got = {impl: limited(n, f"u.nw_affine_soft_grad_double(a, b, p, soft_impl={impl!r})")
           for impl in ("scaled", "scaled_or_log")}
    for impl, text in got.items():
        assert "and allocating them failed" in text and " for soft forward-backward tables" in text, (impl, text)
    assert need_of(got["scaled_or_log"]) == need_of(got["scaled"]) < need_of(message)


@pytest.mark.parametrize("route", ["score_and_grad", "align", "align_banded"])
def test_a_batch_or_align_soft_memory_refusal_names_the_pair(route):
    a, b = big_pair()
    batch = soft_batch()
    if route == "score_and_grad":
        batch.add_many(["ACGT", a, "GT"], ["AGT", b, "G"], params())
        message, _ = soft_refusal(batch.score_and_grad)
    else:
        band = len(b) if route == "align_banded" else 0
        message, _ = soft_refusal(lambda: batch.align(["ACGT", a, "GT"], ["AGT", b, "G"], params(), band=band))
    assert re.search(r"\) \(pair 1\)$", message), message


def test_a_fallback_refused_for_the_log_tables_names_the_pair_and_not_the_scaled_pass():
    # At temperature 1e-3 a step scores 2000 / T... far past exp's range: the
    # scaled pass fails at once, and the log pass's tables (48 bytes a cell,
    # about 1.2 GB at 5,000 x 5,000) do not fit a 1 GiB address space.
    n = 5000
    text = limited(n, """
batch = u.SeqPairBatchDouble(2, gap_model="affine", mode="global", grad_mode="soft")
batch.soft_impl, batch.soft_temperature = "scaled_or_log", 1e-3
batch.add_many(["ACGT", a], ["AGT", b], p)
batch.score_and_grad()""", cap=1 << 30)
    assert text.startswith(f"ulmora: the pair (lengths {n} x {n}) needs about "), text
    assert " for soft forward-backward tables, and allocating them failed" in text, text
    assert need_of(text) >= 48 * (n + 1) ** 2
    assert "the scaled pass" not in text and text.endswith(" (pair 1)"), text
