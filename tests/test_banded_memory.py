"""Memory of guide-banded calls on long pairs: the band, not m * n.

Each case runs in a fresh interpreter and reports how far one call raised
the process's peak resident set (VmHWM of /proc/self/status) above what was
resident just before it (VmRSS). A fresh process: the peak of a forked
child (ru_maxrss) would include the resident set of the parent it was
forked from, which could hide the call's own peak.

The banded Viterbi fills and the scaled soft passes store each row's span
and nothing else, so their tables take about the bytes of the band cells.
The log soft passes keep full-size tables of which the band touches about
one page per row and table (a row of a 20,000-column table is 156 KiB, a
band of 16 a few hundred bytes of it); the soft bound allows 1.25 pages per
row and table plus 32 MiB. The full-size tables would take 1.5 to 9 GiB.
"""
import json
import subprocess
import sys
import textwrap

import pytest

LENGTH = 20000
PAGE = 4096

CHILD = textwrap.dedent(
    """
    import json, random, sys
    import numpy as np
    import ulmora_ext as u

    def status_kib(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])

    func, band, length, gap_model, kwargs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], json.loads(sys.argv[5])
    rng = random.Random(7)
    a = "".join(rng.choice("ACGT") for _ in range(length))
    # 5% substitutions, no indels: the alignment keeps to the diagonal guide.
    b = "".join(rng.choice("ACGT") if rng.random() < 0.05 else c for c in a)
    S = np.full((4, 4), -1.0) + 3.0 * np.eye(4)
    P = u.AlignParams(S, "ACGT", 3.0, 1.0, 3.0, 1.0) if gap_model == "affine" else u.AlignParams(S, "ACGT", 0.0, 1.5, 0.0, 1.5)
    if func == "SeqPairDouble.realign_banded":
        pair = u.SeqPairDouble(a, b, P)
        pair.score_and_grad()
    before = status_kib("VmRSS") * 1024
    if func == "SeqPairDouble.realign_banded":
        pair.realign_banded(band)
        score = pair.score
    else:
        out = getattr(u, func)(a, b, P, band=band, **kwargs)
        score = out[0] if isinstance(out, tuple) else out
    print(json.dumps({"added": status_kib("VmHWM") * 1024 - before, "rows": len(a) + 1, "score": score}))
    """
)

# function, tables of the band route, gap model, extra keywords
CASES = [
    ("nw_affine_soft_grad_double", 3, "affine", {}),
    ("sw_affine_soft_grad_double", 3, "affine", {}),
    ("sw_soft_grad_double", 1, "linear", {}),
    ("nw_affine_soft_grad_double", 6, "affine", {"soft_impl": "log"}),
    ("sw_soft_grad_double", 2, "linear", {"soft_impl": "log"}),
]

# The Viterbi routes: function, score tables, element bytes, gap model.
VITERBI_CASES = [
    ("nw_score_affine_double", 3, 8, "affine"),
    ("nw_score_affine", 3, 4, "affine"),
    ("sw_score_affine_double", 3, 8, "affine"),
    ("sw_score_double", 1, 8, "linear"),
    ("nw_affine_grad_double", 3, 8, "affine"),
    ("sw_grad_double", 1, 8, "linear"),
    ("SeqPairDouble.realign_banded", 3, 8, "affine"),
]


def run_child(func, band, length, gap_model, kwargs):
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, func, str(band), str(length), gap_model, json.dumps(kwargs)],
        capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("func,tables,gap_model,kwargs", CASES,
                         ids=[f"{c[0]}{'-' + c[3]['soft_impl'] if c[3] else ''}" for c in CASES])
def test_band_16_call_on_a_long_pair_keeps_to_the_band_pages(func, tables, gap_model, kwargs):
    r = run_child(func, 16, LENGTH, gap_model, kwargs)
    bound = 1.25 * tables * r["rows"] * PAGE + (32 << 20)
    assert r["added"] <= bound, (
        f"{func}: the call raised the peak by {r['added'] / 2**20:.0f} MiB, "
        f"bound {bound / 2**20:.0f} MiB")
    assert r["score"] > 0.0


def band_bytes(tables, elem, rows, band):
    """The score tables' band cells: 2 * band + 1 columns a row where the
    diagonal guide moves at most one column from row to row."""
    return tables * elem * rows * (2 * band + 1)


@pytest.mark.parametrize("func,tables,elem,gap_model", VITERBI_CASES, ids=[c[0] for c in VITERBI_CASES])
def test_banded_viterbi_tables_take_the_bytes_of_the_band(func, tables, elem, gap_model):
    r = run_child(func, 16, LENGTH, gap_model, {})
    bound = 2 * band_bytes(tables, elem, r["rows"], 16)
    assert r["added"] <= bound, (
        f"{func}: the call raised the peak by {r['added'] / 2**20:.1f} MiB, "
        f"twice its band cells are {bound / 2**20:.1f} MiB")
    assert r["score"] > 0.0


def test_band_8_score_of_a_100000_letter_pair_stays_under_100_mb():
    r = run_child("nw_score_affine_double", 8, 100000, "affine", {})
    assert r["added"] <= 100e6, f"the call raised the peak by {r['added'] / 2**20:.1f} MiB"
    assert r["added"] <= 2 * band_bytes(3, 8, r["rows"], 8)
    assert r["score"] > 0.0
