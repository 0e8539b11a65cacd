"""The rules that the README and the docstrings state with an example: each
example computes as stated, on every form that the text says follows it."""
import pathlib
import re

import numpy as np
import pytest

import ulmora_ext as u
from doc_texts import LOCAL_RULE

SUFFIXES = ["", "_double"]


def dna_params():
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    return u.AlignParams(m, "ACGT", 3.0, 1.0, 3.0, 1.0)


def gap_bonus(gap_model, scale):
    """A gap in A is a bonus of 1 (affine: open -1, extend 0; linear: extend -1)."""
    m = u.SubstMatrix(scale * np.eye(4), "ACGT")
    if gap_model == "affine":
        return u.AlignParams(m, gap_open_a=-1.0, gap_extend_a=0.0, gap_open_b=3.0, gap_extend_b=1.0)
    return u.AlignParams(m, gap_open_a=0.0, gap_extend_a=-1.0, gap_open_b=0.0, gap_extend_b=1.0)


NAMES = {"affine": ("nw_score_affine", "sw_score_affine", "sw_affine_grad", "sw_affine_soft_grad"),
         "linear": ("nw_score", "sw_score", "sw_grad", "sw_soft_grad")}
# (gap model, matrix scale, global score of "A" against "CA", local score, local
# path or None): "-A" / "CA" is the best global alignment, but no local one
# takes the gap along row 0 before the match.
BONUS_CASES = [
    ("affine", 1.0, 2.0, 1.0, None),  # the README's and the docstrings' example
    ("affine", 5.0, 6.0, 5.0, ("A", "A")),
    ("linear", 5.0, 6.0, 5.0, ("A", "A")),
]


@pytest.mark.parametrize("suffix", SUFFIXES)
@pytest.mark.parametrize("gap_model,scale,global_score,local_score,path", BONUS_CASES)
def test_a_gap_bonus_puts_the_local_score_below_the_global_one(gap_model, scale, global_score,
                                                               local_score, path, suffix):
    p = gap_bonus(gap_model, scale)
    glob, loc, grad, soft = (getattr(u, n + suffix) for n in NAMES[gap_model])
    assert glob("A", "CA", p) == global_score
    assert loc("A", "CA", p) == local_score
    assert grad("A", "CA", p)[0] == local_score
    # At a low temperature the soft score comes near the best local score.
    assert soft("A", "CA", p, temperature=0.01)[0] == pytest.approx(local_score, abs=0.02)
    cls = u.SeqPairBatch if suffix == "" else u.SeqPairBatchDouble
    batch = cls(1, gap_model=gap_model, mode="local", grad_mode="hard")
    batch.add_many(["A"], ["CA"], p)
    batch.score_and_grad(keep_paths=True)
    assert batch.scores().tolist() == [local_score]
    if path is not None:
        assert batch[0].aligned() == path


def test_every_local_docstring_states_the_rule():
    local = [n for n in dir(u) if n.startswith("sw_")]
    assert len(local) == 12
    for name in local:
        assert LOCAL_RULE in getattr(u, name).__doc__, name
    for name in (n for n in dir(u) if n.startswith("nw_")):
        assert LOCAL_RULE not in getattr(u, name).__doc__, name


@pytest.mark.parametrize("name", ["sw_score", "sw_score_affine", "sw_score_double",
                                  "sw_score_affine_double"])
@pytest.mark.parametrize("kernel", u.available_isa_levels())
def test_a_local_band_ends_its_last_row_at_the_guide(name, kernel):
    # The guide GT--- / G-TAA runs along the last row from column 1 to 4; the
    # local band's last row stops at guide_j[m] + band.
    f = getattr(u, name)
    p = dna_params()
    assert list(u.guide_j_from_aligned("GT---", "G-TAA")) == [0, 1, 1]
    around = dict(aligned_a="GT---", aligned_b="G-TAA", kernel=kernel)
    assert f("GT", "GTAA", p, band=0, **around) == 2.0
    assert f("GT", "GTAA", p, kernel=kernel) == 4.0
    # The remedy: a band of the run's length n - guide_j[m] (3); here 1 already reaches GT / GT.
    for band in (1, 3):
        assert f("GT", "GTAA", p, band=band, **around) == 4.0
    # Global mode runs the last row to n: its banded score is the full DP's.
    glob = getattr(u, name.replace("sw_", "nw_"))
    assert glob("GT", "GTAA", p, band=0, **around) == glob("GT", "GTAA", p, kernel=kernel)


def test_a_score_only_batch_with_kept_paths_scores_by_its_traceback():
    rows = [[1.1, -4.1, -0.1, -2.7], [0.30000000000000004, 6.3, 1.3, -0.8],
            [0.18351910656043102, -0.7, 1.1, -2.8], [1.3, 0.1, -1.9, 4.1]]
    p = u.AlignParams(np.array(rows), "ACGT", 0.3, 0.7961728762978402, 0.1, 0.3)
    a = "A" * 513
    b = "A" * 84 + "T" + "A" * 428

    def batch_score(keep_paths, **settings):
        bt = u.SeqPairBatch(1, gap_model="affine", mode="global", grad_mode="none", **settings)
        bt.add_many([a], [b], p)
        bt.score_and_grad(keep_paths=keep_paths)
        return bt.scores()[0]

    full = u.nw_score_affine(a, b, p)
    assert full == 561.7047729492188
    assert batch_score(False) == full
    streamer = u.SeqPairBatch(1, gap_model="affine", mode="global", grad_mode="none")
    assert streamer.align([a], [b], p).scores[0] == full
    # Above hb_cutoff the kept paths come from the float Hirschberg route.
    assert batch_score(True) == 561.7047119140625
    sp = u.SeqPair(a, b, p, grad_mode="none")
    sp.align_full()
    assert sp.traceback == "hirschberg_pmax" and sp.score == 561.7047119140625
    # Pointers keep the score function's bits together with the paths.
    assert batch_score(True, traceback="pointers") == full


README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def fenced_blocks(text):
    """The README's code blocks as (language, first line, lines); every fence
    line must be a fence alone ("```" or "```lang"), and every block must close."""
    blocks, open_at, lang, body = [], None, None, []
    for number, line in enumerate(text.splitlines(), 1):
        s = line.strip()
        if not s.startswith("```"):
            if open_at is not None:
                body.append(line)
            continue
        if open_at is None:
            assert re.fullmatch(r"```[A-Za-z0-9_+-]*", s), f"line {number}: an opening fence with text: {s!r}"
            open_at, lang, body = number, s[3:], []
        else:
            assert s == "```", f"line {number}: a closing fence must stand alone, got {s!r} (opened at {open_at})"
            blocks.append((lang, open_at, body))
            open_at = None
    assert open_at is None, f"line {open_at}: a code block that never closes"
    return blocks


def test_the_readme_fences_pair_up():
    blocks = fenced_blocks(README.read_text(encoding="utf-8"))
    assert blocks and all(lang in ("sh", "python") for lang, _, _ in blocks), blocks
    # No heading hides inside a block: a fence that closes nothing swallows them.
    for _, line, body in blocks:
        assert not any(b.startswith("## ") for b in body), f"block at line {line} holds a heading"


@pytest.mark.parametrize("text,problem", [
    ("```sh\nls\n``` trailing words\n", "closing fence must stand alone"),
    ("```sh\nls\n", "never closes"),
    ("```sh extra\nls\n```\n", "opening fence with text"),
])
def test_the_fence_check_finds_a_broken_fence(text, problem):
    with pytest.raises(AssertionError, match=problem):
        fenced_blocks(text)
