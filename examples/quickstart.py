"""A first look at ulmora_ext: alphabets, parameters and their arithmetic.

Parameters and gradients share one type, AlignParams, so a gradient step is
plain arithmetic on parameter objects.
"""
import numpy as np

import ulmora_ext as u

print("built with", u.compiled_with(), "- SIMD level", u.get_isa_level())

# Alphabets are interned: equal symbol strings give the same object.
dna = u.Alphabet.get("ACGT")
assert dna is u.DNA
print(dna, "encodes GATTACA as", dna.encode("GATTACA"))

# A substitution matrix (rows: symbols of sequence A) and the four gap costs.
scores = np.full((4, 4), -1.0)
np.fill_diagonal(scores, 2.0)
params = u.AlignParams(u.SubstMatrix(scores, "ACGT"),
                       gap_open_a=3.0, gap_extend_a=1.0, gap_open_b=3.0, gap_extend_b=1.0)
print("score of A against C:", params.matrix.score("A", "C"))

# A gradient has the same shape as the parameters: a step is params - lr * grad.
grad = u.AlignParams(u.SubstMatrix(np.eye(4), "ACGT"), 0.0, -2.0, -1.0, -3.0)
params -= 0.1 * grad
print("after one step:", {k: v for k, v in params.to_dict().items() if k != "matrix"})

# Guides for banded alignment can come from a pair of aligned strings.
print("guide_j of AC-GT / A-TG-:", u.guide_j_from_aligned("AC-GT", "A-TG-"))
