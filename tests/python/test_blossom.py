"""BlossomDecoder: minimum weight against brute force and PyMatching, large defect sets, the
repair order (own result, Union-Find, GF(2), unverified matching), edge cases, reweighting,
environment settings, validation messages, latency reports and random bad input.

Corrections are compared by their total weight, not bit by bit, wherever several minimum
corrections may exist. Path weights enter the matching as round(x * 65536) integers, so a
matching may lose up to half a unit per matched pair against the true optimum: two solutions
of l defects may differ by at most (l + 2) / 65536 (l / 2 pairs and a boundary edge on each
side, rounded both ways).
"""

import json
import math
import os
import re
import subprocess
import sys

import numpy as np
import pymatching
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import velnor_decoder_v3 as vd
from conftest import (
    Code,
    assert_faithful,
    parity_check_matrix,
    random_code,
    repetition_checks,
    repetition_code,
    ring_checks,
    run_fresh,
    sample_errors,
    surface_code,
    syndromes_of,
    torus_plaquette_checks,
)

BD = vd.BlossomDecoder
ACCEPTED = (ValueError, TypeError, OverflowError)


def exact(message):
    return "^" + re.escape(message) + "$"


def blossom(code, w=None):
    return BD(code.checks, code.n_qubits, None if w is None else [float(x) for x in w])


def rounding_tolerance(n_defects):
    return (n_defects + 2) / 65536


def brute_force_minimum(H, w):
    """Minimum correction weight per syndrome (keyed by its integer value) over all 2**n errors."""
    m, n = H.shape
    assert n <= 16
    errors = ((np.arange(2**n)[:, None] >> np.arange(n)) & 1).astype(np.uint8)
    keys = syndromes_of(H, errors).astype(np.int64) @ (1 << np.arange(m, dtype=np.int64))
    cost = errors @ np.asarray(w, dtype=np.float64)
    best = np.full(2**m, np.inf)
    np.minimum.at(best, keys, cost)
    return best


def syndrome_key(s):
    return int(np.asarray(s, dtype=np.int64) @ (1 << np.arange(len(s), dtype=np.int64)))


def all_syndromes(m):
    return ((np.arange(2**m)[:, None] >> np.arange(m)) & 1).astype(np.uint8)


def gf2_reference_solution(H, s):
    """The solution of H x = s (bit 0 of s) whose non-pivot variables are 0 in the reduced row
    echelon form over the natural column order (unique, since that form is), or None when the
    system is inconsistent."""
    A = np.column_stack([H & 1, np.asarray(s) & 1]).astype(np.uint8)
    rows, cols = A.shape
    n = cols - 1
    pivots = []
    r = 0
    for col in range(n):
        if r == rows:
            break
        hits = np.nonzero(A[r:, col])[0]
        if hits.size == 0:
            continue
        p = r + hits[0]
        A[[r, p]] = A[[p, r]]
        others = np.nonzero(A[:, col])[0]
        others = others[others != r]
        A[others] ^= A[r]
        pivots.append((r, col))
        r += 1
    if A[r:, n].any():
        return None
    x = np.zeros(n, dtype=np.uint8)
    for row, col in pivots:
        x[col] = A[row, n]
    return x


# ---------------------------------------------------------------------------------------
# Minimum weight


SMALL_CODES = [
    surface_code(3),
    repetition_code(11),
    random_code(1, 7, 12),
    random_code(5, 9, 13, idle=1),
]


@pytest.mark.parametrize("weighted", [False, True], ids=["uniform", "weighted"])
@pytest.mark.parametrize("code", SMALL_CODES, ids=repr)
def test_every_syndrome_of_a_small_code_gets_a_minimum_weight_correction(code, weighted):
    assert code.n_qubits <= 16
    H = code.H
    w = np.random.default_rng(11).uniform(0.2, 4.0, code.n_qubits) if weighted else np.ones(code.n_qubits)
    best = brute_force_minimum(H, w)
    reachable = all_syndromes(code.n_checks)[np.isfinite(best)]
    dec = blossom(code, w if weighted else None)
    # The decoder reads stored paths; per-row weights make it search the graph instead.
    for got in (dec.batch_decode(reachable), dec.batch_decode_weighted(reachable, np.tile(w, (len(reachable), 1)))):
        assert_faithful(H, reachable, got)
        for s, c in zip(reachable, got):
            assert c @ w == pytest.approx(best[syndrome_key(s)], abs=rounding_tolerance(int(s.sum())))


PM_CODES = [surface_code(5), surface_code(7), surface_code(9), repetition_code(15), repetition_code(41)]


@pytest.mark.parametrize("weighted", [False, True], ids=["uniform", "weighted"])
@pytest.mark.parametrize("code", PM_CODES, ids=repr)
def test_correction_weight_equals_pymatching(code, weighted):
    H = code.H
    rng = np.random.default_rng(code.n_qubits + weighted)
    w = rng.uniform(0.1, 5.0, code.n_qubits) if weighted else np.ones(code.n_qubits)
    s = syndromes_of(H, sample_errors(rng, 300, code.n_qubits, 0.1))
    s = s[s.sum(axis=1) <= 13]
    assert len(s) > 100
    ours = blossom(code, w if weighted else None).batch_decode(s)
    theirs = pymatching.Matching(H, weights=w).decode_batch(s)
    assert_faithful(H, s, ours)
    # PyMatching rounds its weights to integers too (with far more levels than we do); the
    # second term bounds what that can cost along any path of the code.
    tol = rounding_tolerance(13) + code.n_qubits * w.max() / 2**20
    np.testing.assert_allclose(ours @ w, theirs @ w, rtol=0, atol=tol)


def wilson_interval(k, n, z=1.96):
    p = k / n
    centre = (p + z * z / (2 * n)) / (1 + z * z / n)
    half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n)
    return centre - half, centre + half


@pytest.mark.parametrize("weighted", [False, True], ids=["uniform", "weighted"])
def test_large_defect_sets_are_faithful_and_as_accurate_as_pymatching(weighted):
    # d = 21 at p = 0.08 averages about 53 defects a shot, so nearly every shot goes to the
    # large-set solver (d = 17 would average only 34).
    code = surface_code(21)
    H = code.H
    rng = np.random.default_rng(2024 + weighted)
    w = rng.uniform(0.5, 2.0, code.n_qubits) if weighted else np.ones(code.n_qubits)
    shots = 2000
    errors = sample_errors(rng, shots, code.n_qubits, 0.08)
    s = syndromes_of(H, errors)
    assert (s.sum(axis=1) > 40).mean() > 0.9
    ours = blossom(code, w if weighted else None).batch_decode(s)
    theirs = pymatching.Matching(H, weights=w).decode_batch(s)
    assert_faithful(H, s, ours)
    ours_fail = int(np.count_nonzero(syndromes_of(code.logical[None, :], errors ^ ours)))
    theirs_fail = int(np.count_nonzero(syndromes_of(code.logical[None, :], errors ^ theirs)))
    low, high = wilson_interval(theirs_fail, shots)
    assert low <= ours_fail / shots <= high, (ours_fail, theirs_fail)
    # The k nearest candidates (at least 15 here) almost never miss the optimal pairing.
    tol = rounding_tolerance(int(s.sum(axis=1).max())) + code.n_qubits * w.max() / 2**20
    assert np.mean(np.abs(ours @ w - theirs @ w) <= tol) >= 0.99


@pytest.mark.parametrize("n_defects", [39, 40, 41, 42])
def test_minimum_weight_on_both_sides_of_the_exact_matcher_limit(n_defects):
    code = surface_code(25)
    H = code.H
    rng = np.random.default_rng(n_defects)
    w = rng.uniform(0.1, 5.0, code.n_qubits)
    errors = sample_errors(rng, 1500, code.n_qubits, 0.045)
    s = syndromes_of(H, errors)
    s = s[s.sum(axis=1) == n_defects][:25]
    assert len(s) >= 10
    for weights in (None, w):
        ours = blossom(code, weights).batch_decode(s)
        theirs = pymatching.Matching(H, weights=weights).decode_batch(s)
        assert_faithful(H, s, ours)
        ww = np.ones(code.n_qubits) if weights is None else weights
        tol = rounding_tolerance(n_defects) + code.n_qubits * ww.max() / 2**20
        np.testing.assert_allclose(ours @ ww, theirs @ ww, rtol=0, atol=tol)


# ---------------------------------------------------------------------------------------
# Repairs


def doubled_ring(n):
    """A ring of n checks where neighbouring checks share two qubits: qubit i (weight 5) and
    qubit n + i (weight 1). No boundary; Union-Find, which ignores weights, may take either."""
    checks = [[(i - 1) % n, i, n + (i - 1) % n, n + i] for i in range(n)]
    return Code(f"doubled_ring{n}", checks, 2 * n), np.array([5.0] * n + [1.0] * n)


def stretched_syndrome(n, pad):
    """Defects u, X (12 in a row), Y (12 in a row), v along the ring, with u and v 20 steps away
    from their cluster, and a separate run of `pad` defects.

    u and v are not among each other's 12 nearest, so the only pairings that match them
    chain u -> X -> Y -> v, which costs 39 more than pairing X and Y internally. In the exact
    matcher's weight complement one extra pair earns only one more than the longest candidate
    edge (31), so it leaves u and v unmatched. A run of at least 14 padding defects keeps
    every candidate edge at most 31 long."""
    s = np.zeros(n, dtype=np.uint8)
    d = 20
    s[[0, 2 * d + 23]] = 1
    s[d:d + 24] = 1
    s[2 * d + 23 + 60:2 * d + 23 + 60 + pad] = 1
    return s


def test_defects_far_outside_each_others_nearest_lists_are_still_paired_at_minimum_weight():
    # Up to 40 defects the exact matcher sees every pair; beyond, the large-set solver pairs
    # every defect of the nearest lists. Either way u and v are matched, at minimum weight.
    code, w = doubled_ring(200)
    H = code.H
    dec = blossom(code, w)
    for pad in (14, 16):
        s = stretched_syndrome(200, pad)
        assert s.sum() == 26 + pad
        got = dec.decode(s)
        assert_faithful(H, s, got)
        minimum = pymatching.Matching(H, weights=w).decode(s) @ w
        assert got @ w == pytest.approx(minimum, abs=rounding_tolerance(int(s.sum())))


def test_odd_defects_without_boundary_return_the_best_near_pairing():
    # Neither repair can help: Union-Find cannot pair an odd count without a boundary and the
    # syndrome is outside the column space. The matching pairs all defects but one, in the
    # cheapest way.
    n = 8
    code = Code("ring8", ring_checks(n), n)
    H = code.H
    w = np.random.default_rng(3).uniform(0.5, 3.0, n)
    best = brute_force_minimum(H, w)
    dec = blossom(code, w)
    odd = [s for s in all_syndromes(n) if s.sum() % 2 == 1]
    for s, c in zip(odd, dec.batch_decode(np.array(odd))):
        residual = syndromes_of(H, c) ^ s
        assert residual.sum() == 1 and s[np.argmax(residual)] == 1
        near = min(best[syndrome_key(s ^ np.eye(n, dtype=np.uint8)[i])] for i in np.nonzero(s)[0])
        assert c @ w == pytest.approx(near, abs=rounding_tolerance(int(s.sum())))


def test_syndrome_bytes_other_than_one_are_not_defects_but_fail_verification():
    code = repetition_code(5)  # 4 checks, qubits 0..4, boundary qubits 0 and 4
    dec = blossom(code)
    H = code.H
    # Only 0 and 2: no defect, nothing is searched or verified.
    np.testing.assert_array_equal(dec.decode(np.array([0, 2, 0, 2], np.uint8)), np.zeros(5, np.uint8))
    # One real defect next to qubit 4: matching alone would flip qubit 4. The 2 on check 2
    # makes that (and Union-Find's result) unverifiable, so the GF(2) solution of the bit-0
    # syndrome is returned.
    s = np.array([0, 0, 2, 1], np.uint8)
    expected = gf2_reference_solution(H, s)
    np.testing.assert_array_equal(expected, [1, 1, 1, 1, 0])
    np.testing.assert_array_equal(dec.decode(s), expected)
    np.testing.assert_array_equal(dec.batch_decode(s[None, :])[0], expected)


HYPER_TRIANGLE = Code("hyper_triangle", [[0, 2, 3], [0, 1, 3], [1, 2, 3]], 4)  # qubit 3 in all three


def test_hyperedge_code_without_union_find_is_repaired_by_gf2():
    dec = blossom(HYPER_TRIANGLE)
    H = HYPER_TRIANGLE.H
    # An error on qubit 3 fires all three checks and there is no boundary: matching pairs
    # two of them and leaves one, Union-Find cannot be built, GF(2) answers.
    s = np.array([1, 1, 1], np.uint8)
    np.testing.assert_array_equal(dec.decode(s), gf2_reference_solution(H, s))
    # Every other syndrome of the code is answered faithfully as well.
    for s in all_syndromes(3):
        if gf2_reference_solution(H, s) is not None:
            assert_faithful(H, s, dec.decode(s))


@pytest.mark.parametrize(
    "code",
    [
        Code("torus4", torus_plaquette_checks(4), 16),
        Code("torus5", torus_plaquette_checks(5), 25),
        Code("mixed", [[0, 1, 2], [2, 3], [3, 4, 5, 0], [5, 6], [6, 1, 7], [7, 8]], 9),
    ],
    ids=repr,
)
def test_codes_with_qubits_in_several_checks_get_faithful_corrections(code):
    H = code.H
    rng = np.random.default_rng(5)
    s = syndromes_of(H, sample_errors(rng, 300, code.n_qubits, 0.08))
    for w in (None, rng.uniform(0.5, 2.0, code.n_qubits)):
        assert_faithful(H, s, blossom(code, w).batch_decode(s))


# ---------------------------------------------------------------------------------------
# Edge cases with a unique minimum (checked by brute force)


EDGE_CASES = {
    # name: (checks, n_qubits, weights, syndrome, correction)
    "no_defect": (repetition_checks(7), 7, None, [0] * 6, [0] * 7),
    "one_defect_to_boundary": (repetition_checks(7), 7, None, [0, 1, 0, 0, 0, 0], [1, 1, 0, 0, 0, 0, 0]),
    "both_to_boundary": (repetition_checks(9), 9, None, [1, 0, 0, 0, 0, 0, 0, 1], [1, 0, 0, 0, 0, 0, 0, 0, 1]),
    "heavy_boundary_qubit_pairs_them": (
        repetition_checks(9), 9, [10.0] + [1.0] * 8, [1, 0, 0, 0, 0, 0, 0, 1], [0, 1, 1, 1, 1, 1, 1, 1, 0]),
    "lighter_of_two_boundary_qubits": ([[0, 1, 2], [2, 3]], 4, [2.0, 1.0, 5.0, 3.0], [1, 0], [0, 1, 0, 0]),
    "two_boundaries_beat_heavy_link": ([[0, 1, 2], [2, 3]], 4, [2.0, 1.0, 5.0, 3.0], [1, 1], [0, 1, 0, 1]),
    "path_around_heavy_qubit": (
        [[0, 1, 4], [1, 2], [2, 3, 4]], 5, [9.0, 1.0, 1.0, 9.0, 5.0], [1, 0, 1], [0, 1, 1, 0, 0]),
}


@pytest.mark.parametrize("case", list(EDGE_CASES))
def test_edge_cases_match_the_unique_minimum(case):
    checks, n, w, s, expected = EDGE_CASES[case]
    H = parity_check_matrix(checks, n)
    s = np.array(s, np.uint8)
    expected = np.array(expected, np.uint8)
    ww = np.ones(n) if w is None else np.array(w)
    best = brute_force_minimum(H, ww)
    assert expected @ ww == best[syndrome_key(s)]  # the table states the brute-force minimum
    assert (syndromes_of(H, expected) == s).all()
    np.testing.assert_array_equal(BD(checks, n, w).decode(s), expected)


def test_construction_arguments_are_positional_required_and_content_is_never_refused():
    with pytest.raises(TypeError):
        BD([[0, 1]])
    with pytest.raises(TypeError):
        BD([[0, 1]], None)
    checks = [[0, 1], [1, 2], [2, 3]]
    s_all = all_syndromes(3)
    reference = BD(checks, 4, [3.0, 1.0, 1.0, 1.0]).batch_decode(s_all)
    # Short weight lists are padded with 1.0, extra entries are never read, and indices at or
    # beyond n_qubits are ignored.
    for variant in (
        BD(checks, 4, [3.0]),
        BD(checks, 4, [3.0, 1.0, 1.0, 1.0, -7.0, float("nan")]),
        BD([[0, 1, 9], [1, 2, 4], [2, 3, 2**32 - 1]], 4, [3.0]),
    ):
        np.testing.assert_array_equal(variant.batch_decode(s_all), reference)
    # Without n_qubits: largest index + 1; an empty code has one qubit.
    assert BD(checks, None, None).decode(np.zeros(3, np.uint8)).shape == (4,)
    assert BD([[5], []], None, None).decode(np.zeros(2, np.uint8)).shape == (6,)
    np.testing.assert_array_equal(BD([], None, None).decode(np.zeros(0, np.uint8)), [0])
    np.testing.assert_array_equal(BD([[], []], 3, None).decode(np.array([0, 1], np.uint8)), [0, 0, 0])


def test_negative_or_minus_infinite_construction_weights_still_end_in_a_correction():
    # Construction does not validate weights, and decoding must still end. A negative edge lets
    # a shortest-path search lower a settled node again, which must not leave a predecessor
    # cycle behind.
    code = (
        "checks = [[0, 1], [1, 2]]\n"
        "for w in ([1.0, -1.0, 1.0], [1.0, float('-inf'), 1.0], [-2.0, 1.0, -2.0]):\n"
        "    d = vd.BlossomDecoder(checks, 3, w)\n"
        "    for s in ([1, 0], [0, 1], [1, 1]):\n"
        "        c = d.decode(np.array(s, np.uint8))\n"
        "        assert c.shape == (3,) and set(c.tolist()) <= {0, 1}\n"
        "print('done')\n"
    )
    prelude = "import numpy as np\nimport velnor_decoder_v3 as vd\n"
    try:
        proc = subprocess.run([sys.executable, "-c", prelude + code], capture_output=True, text=True,
                              env=dict(os.environ), timeout=20)
    except subprocess.TimeoutExpired:
        pytest.fail("decode did not return within 20 s for negative construction weights")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "done"


# ---------------------------------------------------------------------------------------
# Reweighting and batches


def test_set_edge_weights_equals_a_fresh_decoder_with_those_weights():
    code = surface_code(7)
    rng = np.random.default_rng(8)
    s = syndromes_of(code.H, sample_errors(rng, 200, code.n_qubits, 0.08))
    dec = blossom(code, rng.uniform(0.5, 2.0, code.n_qubits))
    for w in (rng.uniform(0.1, 5.0, code.n_qubits), np.full(code.n_qubits, 2.5),
              np.where(rng.random(code.n_qubits) < 0.3, 0.0, 1.0), rng.uniform(0.1, 5.0, code.n_qubits)):
        dec.set_edge_weights(w.tolist())
        np.testing.assert_array_equal(dec.batch_decode(s), blossom(code, w).batch_decode(s))


def test_set_edge_weights_reselects_the_lightest_boundary_qubit():
    checks = [[0, 1, 2], [2, 3]]  # check 0 has boundary qubits 0 and 1
    dec = BD(checks, 4, [1.0, 2.0, 1.0, 1.0])
    s = np.array([1, 0], np.uint8)
    np.testing.assert_array_equal(dec.decode(s), [1, 0, 0, 0])
    dec.set_edge_weights([2.0, 1.0, 1.0, 1.0])
    np.testing.assert_array_equal(dec.decode(s), [0, 1, 0, 0])
    dec.set_edge_weights([3.0, 3.0, 1.0, 1.0])  # now through check 1 to its boundary qubit
    np.testing.assert_array_equal(dec.decode(s), [0, 0, 1, 1])


def test_batch_decode_equals_single_decodes():
    code = surface_code(11)
    rng = np.random.default_rng(9)
    s = syndromes_of(code.H, sample_errors(rng, 120, code.n_qubits, 0.1))
    s[0] = 0
    s[1, ::3] = 2
    dec = blossom(code, rng.uniform(0.5, 2.0, code.n_qubits))
    got = dec.batch_decode(s)
    assert got.shape == (120, code.n_qubits) and got.dtype == np.uint8
    np.testing.assert_array_equal(got, np.array([dec.decode(row) for row in s]))
    assert dec.batch_decode(np.zeros((0, code.n_checks), np.uint8)).shape == (0, code.n_qubits)


def test_batch_decode_weighted_row_i_equals_a_decoder_built_with_weights_i():
    code = surface_code(7)
    rng = np.random.default_rng(10)
    n = code.n_qubits
    s = syndromes_of(code.H, sample_errors(rng, 40, n, 0.1))
    weights = rng.uniform(0.1, 5.0, (40, n))
    weights[3] = 1.0  # uniform row
    weights[5] = 0.0
    weights[7, ::2] = 0.0
    dec = blossom(code, rng.uniform(0.5, 2.0, n))
    before = dec.batch_decode(s)
    got = dec.batch_decode_weighted(s, weights)
    assert got.shape == (40, n) and got.dtype == np.uint8
    for i in range(40):
        np.testing.assert_array_equal(got[i], blossom(code, weights[i]).decode(s[i]))
    np.testing.assert_array_equal(dec.batch_decode(s), before)  # its own weights are untouched
    assert dec.batch_decode_weighted(np.zeros((0, code.n_checks), np.uint8), np.zeros((0, n))).shape == (0, n)


@pytest.mark.parametrize("weighted", [False, True], ids=["uniform", "weighted"])
@pytest.mark.parametrize(
    "code",
    [surface_code(13), Code("torus8", torus_plaquette_checks(8), 64), Code("ring40", ring_checks(40), 40)],
    ids=repr,
)
def test_stored_paths_and_per_row_searches_give_identical_corrections(code, weighted):
    # A decoder answers its own searches from shortest paths stored when it was built; a
    # per-row reweighted copy searches the graph for every decode. Defect counts run from 1
    # to beyond the exact matcher's limit, so complete and truncated neighbour lists, the
    # boundary vertex and the large-set solver are all exercised, with and without ties.
    rng = np.random.default_rng(31)
    n = code.n_qubits
    w = rng.uniform(0.5, 2.0, n) if weighted else np.ones(n)
    dec = blossom(code, w)
    s = np.concatenate([syndromes_of(code.H, sample_errors(rng, 60, n, p)) for p in (0.02, 0.08, 0.2, 0.35)])
    counts = (s == 1).sum(axis=1)
    assert counts.max() > 40 or code.n_checks <= 64
    assert (counts > 13).any()
    stored, searched = dec.batch_decode(s), dec.batch_decode_weighted(s, np.tile(w, (len(s), 1)))
    if weighted or code.name != "surface13":
        np.testing.assert_array_equal(stored, searched)
    else:
        # With a boundary, the searches keep only pairs closer than both boundary paths, so
        # among equal-weight matchings (every weight 1) they may pick another one.
        assert_faithful(code.H, s, stored)
        assert_faithful(code.H, s, searched)
        np.testing.assert_array_equal(stored @ w, searched @ w)


@pytest.mark.parametrize("kind", ["few_bands", "many_bands", "one_tiny_weight", "zero_weights"])
def test_searched_corrections_weigh_what_pymatchings_do_across_weight_spreads(kind):
    # Per-row decodes search the graph: the searches settle distance bands as wide as the
    # smallest weight, or fall back to a heap when that gives too many bands (a tiny weight)
    # or none (a zero weight). Every spread must still reach the minimum weight.
    code = surface_code(15)
    n = code.n_qubits
    rng = np.random.default_rng(["few_bands", "many_bands", "one_tiny_weight", "zero_weights"].index(kind))
    w = rng.uniform(0.5, 2.0, n) if kind == "few_bands" else rng.uniform(0.01, 5.0, n)
    if kind == "one_tiny_weight":
        w[n // 2] = 1e-6
    if kind == "zero_weights":
        w[rng.random(n) < 0.1] = 0.0
    s = np.concatenate([syndromes_of(code.H, sample_errors(rng, 60, n, p)) for p in (0.03, 0.1)])
    ours = blossom(code, np.ones(n)).batch_decode_weighted(s, np.tile(w, (len(s), 1)))
    theirs = pymatching.Matching(code.H, weights=w).decode_batch(s)
    assert_faithful(code.H, s, ours)
    tol = rounding_tolerance(int(s.sum(axis=1).max())) + n * w.max() / 2**20
    assert not np.any(ours @ w > theirs @ w + tol), np.flatnonzero(ours @ w > theirs @ w + tol)


@pytest.mark.parametrize(
    "env",
    [
        {"VELNOR_BLOSSOM_INTRA_PAR": "0"},
        {"VELNOR_BLOSSOM_INTRA_PAR": "1"},
        {"VELNOR_BLOSSOM_INTRA_PAR": "yes"},
        {"VELNOR_BLOSSOM_INTRA_THREADS": "2"},
        {"VELNOR_BLOSSOM_INTRA_THREADS": "+3", "VELNOR_BLOSSOM_INTRA_PAR": "1"},
        {"VELNOR_BLOSSOM_INTRA_THREADS": "-", "VELNOR_BLOSSOM_INTRA_PAR": "0"},
    ],
    ids=lambda e: ",".join(f"{k[15:]}={v}" for k, v in e.items()),
)
def test_search_settings_do_not_change_results(env, monkeypatch):
    # Settings are read at construction, so a decoder built inside the patched environment
    # uses them. Defect counts span 1 .. 40 (exact matcher) and beyond (large-set solver).
    # The distance-37 code is too large for stored paths, so its decodes really search.
    rng = np.random.default_rng(12)
    cases = []
    for code, p, w in ((surface_code(11), 0.1, rng.uniform(0.5, 2.0, 121)), (surface_code(21), 0.08, None),
                       (surface_code(37), 0.015, rng.uniform(0.5, 2.0, 37 * 37))):
        s = syndromes_of(code.H, sample_errors(rng, 60, code.n_qubits, p))
        cases.append((code, w, s, blossom(code, w).batch_decode(s)))
    for key in ("VELNOR_BLOSSOM_INTRA_PAR", "VELNOR_BLOSSOM_INTRA_THREADS"):
        monkeypatch.delenv(key, raising=False)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    for code, w, s, expected in cases:
        dec = blossom(code, w)
        np.testing.assert_array_equal(dec.batch_decode(s), expected)
        np.testing.assert_array_equal(np.array([dec.decode(row) for row in s[:20]]), expected[:20])


@pytest.mark.parametrize(
    "code, p, spread",
    [
        (surface_code(11), 0.12, (0.5, 2.0)),
        (surface_code(15), 0.2, (0.0, 3.0)),
        (random_code(6, 60, 110), 0.15, (0.1, 5.0)),
        (random_code(7, 120, 200), 0.25, (0.0, 1.0)),
        (repetition_code(101), 0.3, (0.2, 2.0)),
    ],
    ids=repr,
)
def test_region_growth_weighs_what_the_search_based_matching_does(code, p, spread, monkeypatch):
    # Dense defects close regions into blossoms, shrink inner regions to nothing and shatter
    # blossoms again; zero weights make regions meet at the instant they start. The searches
    # reach the same minimum by other means.
    rng = np.random.default_rng(code.n_qubits)
    w = rng.uniform(*spread, code.n_qubits)
    w[rng.random(code.n_qubits) < 0.05] = 0.0
    s = syndromes_of(code.H, sample_errors(rng, 150, code.n_qubits, p))
    monkeypatch.setenv("VELNOR_BLOSSOM_FLOOD", "1")
    grown = blossom(code, w).batch_decode(s)
    monkeypatch.setenv("VELNOR_BLOSSOM_FLOOD", "0")
    searched = blossom(code, w).batch_decode(s)
    assert_faithful(code.H, s, grown)
    n_defects = s.sum(axis=1)
    np.testing.assert_allclose(grown @ w, searched @ w, rtol=0, atol=rounding_tolerance(int(n_defects.max())))


@pytest.mark.parametrize("n", [12, 700], ids=["table", "searched"])
@pytest.mark.parametrize("scale, spread", [(1e-13, 1.0), (1.0, 1.0), (1e15, 1.0), (2e18, 1.0), (1e30, 1.0),
                                           (1e-6, 1e18), (1.0, 1e12)],
                         ids=["tiny", "unit", "1e15", "2e18", "1e30", "light-and-heavy", "wide"])
def test_minimum_weight_whatever_the_magnitude_of_the_weights(n, scale, spread):
    # On an open path a syndrome leaves exactly two corrections, one the complement of the
    # other, so the minimum is known. The weights' magnitude and spread must not change it:
    # matching on integers needs a scale that neither overflows nor rounds light edges away.
    rng = np.random.default_rng(int(math.log10(scale) + 40) * 7 + n)
    code = repetition_code(n)
    w = scale * rng.uniform(1.0, 4.0, n)
    w[rng.random(n) < 0.1] *= spread
    dec = blossom(code, w)
    s = syndromes_of(code.H, sample_errors(rng, 60, n, 0.2))
    got = dec.batch_decode(s)
    assert_faithful(code.H, s, got)
    first = np.concatenate([np.zeros((len(s), 1), np.uint8), np.cumsum(s, axis=1, dtype=np.int64) % 2], axis=1)
    first = first.astype(np.uint8)[:, :n]
    best = np.minimum(first @ w, (1 - first) @ w)
    np.testing.assert_allclose(got @ w, best, rtol=1e-6)


# ---------------------------------------------------------------------------------------
# Validation messages


NC = "The given array is not contiguous"
CHECKS3 = [[0, 1], [1, 2], [2, 3]]  # 3 checks, 4 qubits


def fortran(shape, dtype=np.uint8):
    return np.asfortranarray(np.zeros(shape, dtype))


@pytest.mark.parametrize(
    "method, args, message",
    [
        ("decode", [np.zeros(6, np.uint8)[::2]], f"Tableau syndrome invalide: {NC}"),
        ("decode", [np.zeros(4, np.uint8)], "Longueur du syndrome (4) ne correspond pas à n_checks (3)"),
        ("decode", [np.zeros(0, np.uint8)], "Longueur du syndrome (0) ne correspond pas à n_checks (3)"),
        ("batch_decode", [fortran((2, 3))], f"Tableau syndromes invalide: {NC}"),
        ("batch_decode", [np.zeros((2, 6), np.uint8)[:, ::2]], f"Tableau syndromes invalide: {NC}"),
        ("batch_decode", [np.zeros(3, np.uint8)], "Forme attendue (batch, 3), obtenue [3]"),
        ("batch_decode", [np.zeros((2, 4), np.uint8)], "Forme attendue (batch, 3), obtenue [2, 4]"),
        ("batch_decode", [np.zeros((2, 3, 1), np.uint8)], "Forme attendue (batch, 3), obtenue [2, 3, 1]"),
        ("set_edge_weights", [[1.0] * 3], "set_edge_weights expects exactly 4 weights (one per qubit), got 3"),
        ("set_edge_weights", [[]], "set_edge_weights expects exactly 4 weights (one per qubit), got 0"),
        ("set_edge_weights", [[1.0, math.nan, -1.0, 1.0]], "edge weight for qubit 1 must be finite and >= 0, got NaN"),
        ("set_edge_weights", [[1.0, 1.0, math.inf, 1.0]], "edge weight for qubit 2 must be finite and >= 0, got inf"),
        ("set_edge_weights", [[1.0, 1.0, 1.0, -math.inf]], "edge weight for qubit 3 must be finite and >= 0, got -inf"),
        ("set_edge_weights", [[-1.0, 1.0, 1.0, 1.0]], "edge weight for qubit 0 must be finite and >= 0, got -1"),
        ("set_edge_weights", [[0.0, -2.5, 1.0, 1.0]], "edge weight for qubit 1 must be finite and >= 0, got -2.5"),
        # Checks in order: contiguity of syndromes, of weights, shape of syndromes, of weights,
        # then the first bad weight in row-major order.
        ("batch_decode_weighted", [fortran((2, 3)), fortran((2, 5), np.float64)], f"Tableau syndromes invalide: {NC}"),
        ("batch_decode_weighted", [np.zeros((2, 4), np.uint8), fortran((2, 5), np.float64)],
         f"Tableau weights invalide: {NC}"),
        ("batch_decode_weighted", [np.zeros((2, 4), np.uint8), np.zeros((3, 5))],
         "syndromes: forme attendue (batch, 3), obtenue [2, 4]"),
        ("batch_decode_weighted", [np.zeros(3, np.uint8), np.zeros((1, 4))],
         "syndromes: forme attendue (batch, 3), obtenue [3]"),
        ("batch_decode_weighted", [np.zeros((2, 3), np.uint8), np.full((3, 4), math.nan)],
         "weights: forme attendue (2, 4), obtenue [3, 4]"),
        ("batch_decode_weighted", [np.zeros((2, 3), np.uint8), np.zeros((2, 5))],
         "weights: forme attendue (2, 4), obtenue [2, 5]"),
        ("batch_decode_weighted", [np.zeros((2, 3), np.uint8), np.zeros(8)],
         "weights: forme attendue (2, 4), obtenue [8]"),
        ("batch_decode_weighted", [np.zeros((2, 3), np.uint8), np.zeros((2, 4, 1))],
         "weights: forme attendue (2, 4), obtenue [2, 4, 1]"),
        ("batch_decode_weighted", [np.zeros((2, 3), np.uint8), np.array([[1, 1, 1, 1], [1, 1, -1, math.nan]])],
         "edge weight at flat index 6 must be finite and >= 0, got -1"),
        ("batch_decode_weighted", [np.zeros((2, 3), np.uint8), np.array([[1, 1, 1, 1], [1, 1, 1, math.nan]])],
         "edge weight at flat index 7 must be finite and >= 0, got NaN"),
        ("batch_decode_weighted", [np.zeros((2, 3), np.uint8), np.array([[1, math.inf, 1, 1], [1, 1, 1, 1]])],
         "edge weight at flat index 1 must be finite and >= 0, got inf"),
    ],
)
def test_validation_messages(method, args, message):
    dec = BD(CHECKS3, None, None)
    with pytest.raises(ValueError, match=exact(message)):
        getattr(dec, method)(*args)


def test_refused_weights_leave_the_decoder_unchanged():
    dec = BD(CHECKS3, None, None)
    s = np.array([1, 0, 0], np.uint8)
    dec.set_edge_weights([5.0, 1.0, 1.0, 1.0])  # the defect now leaves through qubit 3
    before = dec.decode(s)
    np.testing.assert_array_equal(before, [0, 1, 1, 1])
    for bad in ([0.0, 0.0, 0.0, math.nan], [0.0, -1.0, 0.0, 0.0], [0.0] * 3):
        with pytest.raises(ValueError):
            dec.set_edge_weights(bad)
        np.testing.assert_array_equal(dec.decode(s), before)
    dec.set_edge_weights([-0.0, 1.0, 1.0, 1.0])  # negative zero is a valid weight
    np.testing.assert_array_equal(dec.decode(s), [1, 0, 0, 0])


@pytest.mark.parametrize(
    "method, args",
    [
        ("decode", [np.zeros(3, np.int64)]),
        ("decode", [[0, 1, 0]]),
        ("decode", [np.zeros((1, 3), np.uint8)]),
        ("batch_decode", [np.zeros((2, 3), np.float64)]),
        ("batch_decode_weighted", [np.zeros((2, 3), np.uint8), np.zeros((2, 4), np.float32)]),
        ("batch_decode_weighted", [np.zeros((2, 3), np.uint8), [[1.0] * 4] * 2]),
    ],
)
def test_wrong_dtype_or_kind_is_a_conversion_error(method, args):
    with pytest.raises(TypeError):
        getattr(BD(CHECKS3, None, None), method)(*args)


# ---------------------------------------------------------------------------------------
# Latency reports (the window is process-wide: fresh interpreters)

LATENCY_SETUP = """
import json
d = vd.BlossomDecoder([[0, 1], [1, 2], [2, 3]], None, None)
s = np.array([1, 0, 1], np.uint8)
batch = np.tile(s, (50, 1))
weights = np.ones((50, 4))
for call in (lambda: d.decode(s[:2]), lambda: d.batch_decode(batch[:, :2]), lambda: d.set_edge_weights([1.0] * 4),
             lambda: d.batch_decode_weighted(batch, weights[:, :3])):
    try:
        call()
    except ValueError:
        pass
silent = vd.get_latency_quantiles()
"""


@pytest.mark.parametrize("call", ["d.decode(s)", "d.batch_decode(batch)", "d.batch_decode_weighted(batch, weights)"])
def test_each_decode_entry_point_reports_one_sample(call):
    out = run_fresh(LATENCY_SETUP + f"{call}\nprint(json.dumps([silent, vd.get_latency_quantiles()]))\n")
    silent, q = json.loads(out.strip().splitlines()[-1])
    assert silent is None  # failed calls and weight changes report nothing
    assert q is not None and len(q) == 3
    assert q[0] == q[1] == q[2] and math.isfinite(q[0]) and q[0] >= 0


# ---------------------------------------------------------------------------------------
# Random input

FUZZ = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])

index = st.one_of(st.integers(0, 11), st.integers(0, 11), st.sampled_from([2**32 - 1, 2**32, -1, 2**64]))
# Hyperedges, empty checks, repeated qubits and indices at or beyond n_qubits.
buildable = st.lists(st.one_of(st.lists(st.integers(0, 11), min_size=1, max_size=4), st.just([])),
                     min_size=1, max_size=8)
layout = st.one_of(
    buildable,
    buildable,
    buildable,
    st.lists(st.lists(index, max_size=4), max_size=5),
    st.lists(st.one_of(st.lists(st.integers(0, 5), max_size=3), st.text(max_size=2), st.none()), max_size=4),
    st.none(),
    st.integers(),
)
size = st.one_of(st.none(), st.integers(0, 14), st.none(), st.integers(0, 14), st.none(), st.integers(0, 14),
                 st.sampled_from([-1, 2**64, 2**70]), st.floats(), st.text(max_size=2))
good_weight = st.one_of(st.floats(0.0, 20.0), st.just(0.0), st.just(math.nan), st.just(math.inf))
weight_list = st.one_of(
    st.none(),
    st.lists(good_weight, max_size=16),
    st.lists(st.floats(0.1, 5.0), max_size=16),
    st.lists(st.floats(0.1, 5.0), max_size=16),
    st.lists(st.one_of(good_weight, st.text(max_size=1), st.none()), max_size=4),
    st.text(max_size=3),
)


def expected_n_qubits(checks, n_qubits):
    if n_qubits is not None:
        return n_qubits
    return max((q for row in checks for q in row), default=0) + 1


@FUZZ
@given(checks=layout, n_qubits=size, weights=weight_list, data=st.data())
def test_construction_and_decoding_on_random_layouts(checks, n_qubits, weights, data):
    if n_qubits is None and isinstance(checks, list):
        big = [q for row in checks if isinstance(row, list) for q in row if isinstance(q, int) and q > 11]
        if big:
            n_qubits = 12  # a qubit count implied by index 2**32 - 1 is tens of gigabytes
    try:
        dec = BD(checks, n_qubits, weights)
    except ACCEPTED as e:
        event(f"construction: {type(e).__name__}")
        return
    event("built")
    n = expected_n_qubits(checks, n_qubits)
    m = len(checks)
    H = parity_check_matrix([[q for q in row if q < n] for row in checks], n)
    s = np.array(data.draw(st.lists(st.sampled_from([0, 1, 1, 2]), min_size=m, max_size=m)), np.uint8)
    c = dec.decode(s)
    assert c.shape == (n,) and c.dtype == np.uint8 and np.isin(c, (0, 1)).all()
    bit0 = gf2_reference_solution(H, s)
    if not (s == 1).any():
        event("no defect")
        np.testing.assert_array_equal(c, np.zeros(n, np.uint8))
    elif (s > 1).any():
        # Verification against a byte of 2 always fails: the GF(2) solution answers when the
        # bit-0 system is consistent.
        event("byte 2")
        if bit0 is not None:
            np.testing.assert_array_equal(c, bit0)
    elif bit0 is not None:
        event("in the column space")
        assert (syndromes_of(H, c) == s).all(), "a syndrome in the column space was not reproduced"
    batch = np.array([s, np.zeros(m, np.uint8)])
    np.testing.assert_array_equal(dec.batch_decode(batch), np.array([c, np.zeros(n, np.uint8)]))


@st.composite
def arrays(draw, shape_hint, dtype):
    kind = draw(st.sampled_from(["exact"] * 4 + ["off_by_one", "any", "list", "fortran", "strided"]))
    shape = list(shape_hint)
    if kind == "off_by_one":
        i = draw(st.integers(0, len(shape) - 1))
        shape[i] = max(0, shape[i] + draw(st.sampled_from([-1, 1])))
    elif kind == "any":
        shape = draw(st.lists(st.integers(0, 5), max_size=3))
    dt = draw(st.sampled_from([dtype] * 6 + [np.int64, np.float32, np.uint8, np.float64]))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    if np.dtype(dt).kind == "f":
        a = rng.choice([0.0, 0.5, 1.0, 3.0, -1.0, math.nan, math.inf, -0.0], size=shape,
                       p=[0.2, 0.2, 0.3, 0.2, 0.03, 0.03, 0.02, 0.02]).astype(dt)
    else:
        a = rng.choice([0, 1, 2], size=shape, p=[0.55, 0.4, 0.05]).astype(dt)
    if kind == "list":
        return a.tolist()
    if kind == "fortran":
        return np.asfortranarray(a)
    if kind == "strided" and a.ndim:
        return np.repeat(a, 2, axis=-1)[..., ::2]
    return a


FUZZ_CODES = {
    "line": ([[0, 1], [1, 2], [2, 3], [3, 4]], 6),
    "hyper": ([[0, 1, 2], [2, 3, 4, 0], [4, 5], [], [5, 9, 1]], 7),
    "torus": (torus_plaquette_checks(3), 9),
}


@FUZZ
@given(name=st.sampled_from(list(FUZZ_CODES)), method=st.sampled_from(["decode", "batch_decode",
                                                                          "set_edge_weights", "batch_decode_weighted"]),
       data=st.data())
def test_methods_raise_plain_errors_or_return_valid_corrections(name, method, data):
    checks, n = FUZZ_CODES[name]
    dec = BD(checks, n, None)
    m = len(checks)
    rows = data.draw(st.integers(0, 4))
    if method == "decode":
        args = [data.draw(arrays((m,), np.uint8))]
    elif method == "batch_decode":
        args = [data.draw(arrays((rows, m), np.uint8))]
    elif method == "set_edge_weights":
        args = [data.draw(st.one_of(arrays((n,), np.float64), st.lists(good_weight, min_size=n, max_size=n),
                                    st.lists(st.floats(0.0, 9.0), min_size=n, max_size=n),
                                    st.lists(st.floats(allow_nan=True), max_size=n + 1)))]
        if isinstance(args[0], np.ndarray):
            args[0] = args[0].tolist() if args[0].ndim == 1 and data.draw(st.booleans()) else args[0]
    else:
        args = [data.draw(arrays((rows, m), np.uint8)), data.draw(arrays((rows, n), np.float64))]
    try:
        result = getattr(dec, method)(*args)
    except ACCEPTED as e:
        event(f"{method}: {type(e).__name__}")
        return
    event(f"{method}: accepted")
    if method == "set_edge_weights":
        w = [float(x) for x in np.ravel(args[0])]
        assert len(w) == n and all(math.isfinite(x) and x >= 0 for x in w)
        probe = np.ones(m, np.uint8)
        np.testing.assert_array_equal(dec.decode(probe), BD(checks, n, w).decode(probe))
        return
    syn = args[0]
    assert isinstance(syn, np.ndarray) and syn.dtype == np.uint8 and syn.flags.c_contiguous
    assert result.dtype == np.uint8 and np.isin(result, (0, 1)).all()
    if method == "decode":
        assert result.shape == (n,)
        return
    assert result.shape == (syn.shape[0], n)
    for i, row in enumerate(syn):
        reference = dec if method == "batch_decode" else BD(checks, n, args[1][i].tolist())
        np.testing.assert_array_equal(result[i], reference.decode(np.ascontiguousarray(row)))
