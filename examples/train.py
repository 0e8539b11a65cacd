"""Fit alignment parameters with the logistic link: related pairs (a sequence
and a mutated copy) should score high, unrelated pairs low.

Each step scores the batch, lets logistic.step fit the intercept alpha and
return the log-likelihood gradient with respect to the substitution matrix
and the gap costs, and moves the parameters up that gradient. The printed
mean log-likelihood per pair rises step by step (the loss, minus it, falls);
log(1/2) = -0.693 is what a model that cannot tell the pairs apart gets.

    python examples/train.py
"""
import random

import numpy as np

import ulmora_ext as u

SYMBOLS = "ACGT"
rng = random.Random(7)


def random_seq(n):
    return "".join(rng.choice(SYMBOLS) for _ in range(n))


def mutate(s, rate=0.25):
    """Substitutions and short insertions and deletions at the given rate."""
    out = []
    for c in s:
        r = rng.random()
        if r < rate * 0.6:
            out.append(rng.choice(SYMBOLS))       # substitution
        elif r < rate * 0.8:
            continue                              # deletion
        elif r < rate:
            out.append(c + random_seq(rng.randint(1, 3)))  # insertion
        else:
            out.append(c)
    return "".join(out)


# Synthetic data: half related pairs (label 1), half unrelated (label 0).
seqs_a, seqs_b, labels = [], [], []
for k in range(400):
    a = random_seq(rng.randint(40, 80))
    related = k % 2 == 0
    seqs_a.append(a)
    seqs_b.append(mutate(a) if related else random_seq(rng.randint(40, 80)))
    labels.append(1.0 if related else 0.0)
labels = np.array(labels)
n = len(labels)

# A weak start: matches barely above mismatches, gaps cheap.
matrix = np.full((4, 4), -0.05)
np.fill_diagonal(matrix, 0.05)
params = u.AlignParams(u.SubstMatrix(matrix, SYMBOLS), gap_open_a=0.05, gap_extend_a=0.05,
                       gap_open_b=0.05, gap_extend_b=0.05)

batch = u.SeqPairBatchDouble(gap_model="affine", mode="local", grad_mode="hard")
batch.add_many(seqs_a, seqs_b, params)

learning_rate = 0.02
alpha = 0.0
for it in range(40):
    batch.set_params(params)
    batch.score_and_grad()
    scores = batch.scores()
    step = u.logistic.step(batch, labels, alpha)
    alpha = step.alpha                       # warm start for the next fit

    # Mean log-likelihood at the fitted intercept (higher is better).
    p = u.logistic.probabilities(scores, alpha)
    p = np.clip(p, 1e-300, 1.0 - 1e-16)
    loglik = float(np.mean(labels * np.log(p) + (1.0 - labels) * np.log1p(-p)))
    if it % 4 == 0 or it == 39:
        print(f"step {it:2d}  log-likelihood/pair {loglik:8.4f}  alpha {alpha:8.3f}")

    # Gradient ascent on the log-likelihood; gap costs stay non-negative.
    params += (learning_rate / n) * step.grad
    for field in ("gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b"):
        setattr(params, field, max(0.0, getattr(params, field)))

m = params.to_dict()
print("learned matrix (rows and columns in order %s):" % SYMBOLS)
print(np.array2string(m["matrix"], precision=2, suppress_small=True))
print("gap open/extend in A: %.2f %.2f, in B: %.2f %.2f"
      % (m["gap_open_a"], m["gap_extend_a"], m["gap_open_b"], m["gap_extend_b"]))
