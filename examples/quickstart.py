"""A first look at ulmora_ext: align a pair, get its score and gradient, take
a gradient step.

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

a, b = "GATTACAGATTACA", "GATCACGATTACA"
print("global affine score:", u.nw_score_affine_double(a, b, params))

# Hard gradient: counts of substitutions, gap opens and extends on the best path.
score, grad = u.nw_affine_grad_double(a, b, params)
print("score", score, "- substitution counts:\n", grad.to_dict()["matrix"])
print("gap gradient (open_a, extend_a, open_b, extend_b):",
      grad.gap_open_a, grad.gap_extend_a, grad.gap_open_b, grad.gap_extend_b)

# Soft gradient: expected counts at temperature T, score T * log Z(params / T).
log_z, soft = u.nw_affine_soft_grad_double(a, b, params, temperature=0.5)
print("soft score at T=0.5:", log_z, "- expected A/A pairs:", soft.to_dict()["matrix"][0, 0])

# A step is plain arithmetic (here: ascent on the soft score).
params += 0.1 * soft
print("after one step:", {k: v for k, v in params.to_dict().items() if k != "matrix"})

# Guides for banded alignment can come from a pair of aligned strings.
print("guide_j of AC-GT / A-TG-:", u.guide_j_from_aligned("AC-GT", "A-TG-"))
