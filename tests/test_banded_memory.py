"""Memory of guide-banded calls on long pairs: the band's pages, not m * n.

Each case runs in a fresh interpreter and reports how much one call raised
the process's peak resident set (ru_maxrss). The bound is generous: the
pages a band touches are about one per row and table (a row of a 20,000
column table is 156 KiB, a band of 16 a few hundred bytes of it), so the
bound allows 1.25 pages per row and table plus 32 MiB; the full-size
tables would take 1.5 to 9 GiB.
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
    import json, random, resource, sys
    import numpy as np
    import ulmora_ext as u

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
    peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    before = peak()
    if func == "SeqPairDouble.realign_banded":
        pair.realign_banded(band)
        score = pair.score
    else:
        out = getattr(u, func)(a, b, P, band=band, **kwargs)
        score = out[0] if isinstance(out, tuple) else out
    print(json.dumps({"added": peak() - before, "rows": len(a) + 1, "score": score}))
    """
)

# function, tables of the band route, gap model, extra keywords
CASES = [
    ("nw_score_affine_double", 3, "affine", {}),
    ("nw_score_affine", 3, "affine", {}),
    ("sw_score_affine_double", 3, "affine", {}),
    ("sw_score_double", 1, "linear", {}),
    ("nw_affine_grad_double", 3, "affine", {}),
    ("sw_grad_double", 1, "linear", {}),
    ("nw_affine_soft_grad_double", 3, "affine", {}),
    ("sw_affine_soft_grad_double", 3, "affine", {}),
    ("sw_soft_grad_double", 1, "linear", {}),
    ("nw_affine_soft_grad_double", 6, "affine", {"soft_impl": "log"}),
    ("sw_soft_grad_double", 2, "linear", {"soft_impl": "log"}),
    ("SeqPairDouble.realign_banded", 3, "affine", {}),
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
