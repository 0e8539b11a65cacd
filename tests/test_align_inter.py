"""align() under fill "interpair" (the default), whose problems of like size
run as the lanes of one kernel call, against fill "striped" (every problem
alone) and the module functions: scores bit for bit and hard gradients
exactly (integer costs), soft within 1e-12, for all eight problem types,
every level and thread count; banded and guided calls of the affine types;
a bad letter inside a group."""
import random

import numpy as np
import pytest

import ulmora_ext as u
from test_align_stream import (BATCHES, SUFFIX, TYPES, guided_corpus, int_params, module_fn,
                               sum_in_order)
from test_batch_pass import flat, mutate, real_params

LEVELS = u.available_isa_levels()


def lane_corpus(seed):
    """Lengths around a few sizes (groups form, B lengths differ inside
    them), empty sequences, a pair past the 512 rows of hb_cutoff and a pair
    too large for the lanes' table budget."""
    rng = random.Random(seed)
    a, b = ["", "ACGT", "", "GATTACA"], ["GAT", "", "", "GATTACA"]
    for k in range(60):
        base = (5, 17, 40, 90)[k % 4]
        x = "".join(rng.choice("ACGT") for _ in range(base + rng.randint(0, 6)))
        a.append(x)
        b.append(mutate(rng, x) if rng.random() < 0.6 else
                 "".join(rng.choice("ACGT") for _ in range(base + rng.randint(0, 9))))
    a.append("ACGT" * 140)
    b.append(mutate(rng, a[-1]))
    a.append("".join(rng.choice("ACGT") for _ in range(300)))
    b.append("".join(rng.choice("ACGT") for _ in range(280)))
    return a, b


def run(cls, gap, mode, grad_mode, fill, threads, a, b, p, kernel, **kw):
    batch = cls(threads, gap_model=gap, mode=mode, grad_mode=grad_mode)
    batch.fill = fill
    return batch.align(a, b, p, kernel=kernel, **kw)


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("gap,mode", TYPES)
@pytest.mark.parametrize("grad_mode", ["none", "hard", "soft"])
def test_lanes_equal_the_per_problem_pass_and_the_module_functions(cls, gap, mode, grad_mode):
    a, b = lane_corpus(11 * TYPES.index((gap, mode)) + len(grad_mode))
    soft = grad_mode == "soft"
    p = real_params(4) if soft else int_params(4)
    fn = module_fn(cls, gap, mode, grad_mode)
    want = [fn(x, y, p) for x, y in zip(a, b)]
    want_scores = [w if grad_mode == "none" else w[0] for w in want]
    for kernel in LEVELS:
        striped = run(cls, gap, mode, grad_mode, "striped", 1, a, b, p, kernel)
        for threads in (1, 3, 8):
            got = run(cls, gap, mode, grad_mode, "interpair", threads, a, b, p, kernel)
            what = (kernel, threads)
            if soft:
                assert np.allclose(got.scores, striped.scores, rtol=1e-12, atol=1e-12), what
                assert np.allclose(got.scores, want_scores, rtol=1e-12, atol=1e-12), what
                assert np.allclose(flat(got.grad), flat(striped.grad), rtol=1e-12, atol=1e-12), what
            else:
                assert got.scores.tolist() == striped.scores.tolist() == want_scores, what
                assert np.array_equal(flat(got.grad), flat(striped.grad)), what
                if grad_mode == "hard":
                    assert np.array_equal(flat(got.grad), sum_in_order([w[1] for w in want])), what


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("mode", ["global", "local"])
@pytest.mark.parametrize("grad_mode", ["none", "hard"])
def test_banded_and_guided_lanes_equal_the_per_problem_pass(cls, mode, grad_mode):
    a, b, ga, gb = guided_corpus(5 + len(mode), 60)
    p = int_params(6)
    fn = getattr(u, ("sw" if mode == "local" else "nw") + "_affine_grad" + SUFFIX[cls])
    for kw in (dict(band=2), dict(band=0, aligned_a=ga, aligned_b=gb),
               dict(band=1, aligned_a=ga, aligned_b=gb)):
        want = [fn(x, y, p, band=kw["band"], **({"aligned_a": s, "aligned_b": t}
                                                 if "aligned_a" in kw else {}))
                for x, y, s, t in zip(a, b, ga, gb)]
        for kernel in LEVELS:
            striped = run(cls, "affine", mode, grad_mode, "striped", 1, a, b, p, kernel, **kw)
            for threads in (1, 3, 8):
                got = run(cls, "affine", mode, grad_mode, "interpair", threads, a, b, p, kernel,
                          **kw)
                assert got.scores.tolist() == striped.scores.tolist(), (kw["band"], kernel, threads)
                assert got.scores.tolist() == [w[0] for w in want], (kw["band"], kernel, threads)
                assert np.array_equal(flat(got.grad), flat(striped.grad))
                if grad_mode == "hard":
                    assert np.array_equal(flat(got.grad), sum_in_order([w[1] for w in want]))


@pytest.mark.parametrize("cls", BATCHES)
@pytest.mark.parametrize("grad_mode", ["none", "hard", "soft"])
def test_a_bad_letter_in_the_third_member_of_a_group_names_that_member(cls, grad_mode):
    a = ["ACGTACG"] * 6
    b = ["ACGTAC"] * 6
    b[2] = "ACGNAC"
    for kernel in LEVELS:
        for threads in (1, 3):
            batch = cls(threads, mode="local", grad_mode=grad_mode)
            with pytest.raises(ValueError, match=r"^ulmora: pair 2, sequence b: character 'N' at "
                                                 r"position 3 is not in alphabet \"ACGT\"$"):
                batch.align(a, b, int_params(2), kernel=kernel)
            assert len(batch) == 0
