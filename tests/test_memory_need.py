"""A pair whose route needs more memory than the machine has is refused with
MemoryError before its tables are allocated: the message names the pair's
lengths, the bytes and the routes that fit. The pairs here need terabytes,
more than any machine this runs on, and the test checks that the process
did not grow while the call was refused."""
import os
import re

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
    ("banded soft gradient", (LONG_A, LONG_B),
     lambda a, b, p: u.sw_soft_grad(a, b, p, band=WIDE), f"banded tables (band {WIDE})"),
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


def test_the_band_offered_is_the_widest_that_fits():
    p = params()
    a, b = "A" * LONG_A, "AC" * (LONG_B // 2)
    with pytest.raises(MemoryError) as info:
        u.nw_score_affine_double(a, b, p, band=WIDE)
    widest = int(re.search(r"a band of at most (\d+) ", str(info.value)).group(1))
    assert 0 <= widest < WIDE
    # One column more is refused in turn, and offers the same band.
    with pytest.raises(MemoryError) as info:
        u.nw_score_affine_double(a, b, p, band=widest + 1)
    message = str(info.value)
    assert f"for banded tables (band {widest + 1})" in message
    assert int(re.search(r"\((\d+) bytes\) for ", message).group(1)) > PHYSICAL
    assert f"a band of at most {widest} " in message
