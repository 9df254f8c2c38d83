"""UnionFindDecoder and FastUnionFindDecoder: corrections checked against the parity-check
matrix, against pymatching, and on small graphs whose answer follows from the growth and
peeling rules; construction, weights and validation messages."""

import itertools
import math
import re

import numpy as np
import pymatching
import pytest

import velnor_decoder_v3 as vd
from conftest import (
    HYPEREDGE_MESSAGE,
    UF_CLASSES,
    Code,
    assert_faithful,
    gf2_rank,
    in_column_space,
    logical_flips,
    parity_check_matrix,
    random_syndromes,
    repetition_code,
    rotated_surface_x_checks,
    rotated_surface_z_checks,
    sample_errors,
    surface_code,
    syndromes_of,
    torus_plaquette_checks,
)

ALL_CLASSES = UF_CLASSES + (vd.BatchDecoder, vd.CPUBatchDecoder)


def exact(message):
    return "^" + re.escape(message) + "$"


def random_weights(n, seed):
    return np.random.default_rng(seed).uniform(0.3, 9.0, size=n).tolist()


# ---------------------------------------------------------------------------------------
# Faithfulness on graph-like layouts


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("cls", UF_CLASSES, ids=lambda c: c.__name__)
def test_every_correction_reproduces_its_syndrome(graphlike_code, cls, weighted):
    code = graphlike_code
    H = code.H
    weights = random_weights(code.n_qubits, seed=len(code.checks)) if weighted else None
    dec = cls(code.checks, n_qubits=code.n_qubits, edge_weights=weights)
    assert (dec.n_checks, dec.n_qubits, dec.is_weighted) == (code.n_checks, code.n_qubits, weighted)

    # Dense and sparse defect regimes both occur across these error rates.
    syn = np.concatenate([random_syndromes(code, 150, p, seed=k) for k, p in enumerate((0.02, 0.1, 0.3))])
    batch = dec.batch_decode(syn)
    assert_faithful(H, syn, batch)
    for s in syn[:40]:
        assert_faithful(H, s, dec.decode(s))
    # A qubit that no check lists can never be part of a correction.
    assert not batch[:, H.sum(axis=0) == 0].any()


@pytest.mark.parametrize("code", [surface_code(3), surface_code(5), surface_code(7), repetition_code(5)], ids=repr)
@pytest.mark.parametrize("cls", UF_CLASSES, ids=lambda c: c.__name__)
def test_every_single_bit_flip_is_undone_up_to_a_stabilizer(cls, code):
    errors = np.eye(code.n_qubits, dtype=np.uint8)
    corrections = cls(code.checks).batch_decode(syndromes_of(code.H, errors))
    assert_faithful(code.H, syndromes_of(code.H, errors), corrections)
    assert not logical_flips(code.logical, errors, corrections).any()


# Small graphs whose corrections follow by hand from cluster growth, peeling order and the
# growth lengths (checks, n_qubits, weights, syndrome, expected correction).
HAND_CASES = {
    # q0: check 0 to boundary, q1: checks 0-1, q2: check 1 to boundary.
    "two_defects_one_edge": ([[0, 1], [1, 2]], None, None, [1, 1], [0, 1, 0]),
    "defect_next_to_boundary": ([[0, 1], [1, 2]], None, None, [1, 0], [1, 0, 0]),
    # Two boundary edges on one check: the breadth-first search from the boundary takes the
    # lower-numbered qubit, weighted growth saturates the light edge only.
    "two_boundary_edges_unweighted": ([[0, 1]], None, None, [1], [1, 0]),
    "two_boundary_edges_weighted": ([[0, 1]], None, [100.0, 1.0], [1], [0, 1]),
    "two_boundary_edges_weighted_swapped": ([[0, 1]], None, [1.0, 100.0], [1], [1, 0]),
    # A triangle without boundary and one defect: the lowest-numbered check keeps the
    # leftover parity, the others are peeled towards it.
    "odd_cycle_defect_at_root": ([[0, 1], [1, 2], [2, 0]], None, None, [1, 0, 0], [0, 0, 0]),
    "odd_cycle_defect_elsewhere": ([[0, 1], [1, 2], [2, 0]], None, None, [0, 1, 0], [0, 1, 0]),
    # q0 is listed twice in check 0 only: a self-loop that is never flipped.
    "self_loop": ([[0, 0, 1], [1, 2]], None, None, [1, 0], [0, 1, 1]),
    # Qubits 3 and 4 lie in no check.
    "idle_qubits": ([[0, 1], [1, 2]], 5, None, [1, 1], [0, 1, 0, 0, 0]),
    "all_zero": ([[0, 1], [1, 2]], None, None, [0, 0], [0, 0, 0]),
    # Repetition code of 5 with defects on checks 0 and 2: two rounds grow q0..q3 and join
    # everything with the boundary. q4 never grew, so the peeling forest leaves it out even
    # though both its ends lie in the cluster: the search from the boundary runs along q0..q3
    # and the defects pair up through q1 and q2.
    "ungrown_edge_inside_cluster": ([[0, 1], [1, 2], [2, 3], [3, 4]], None, None, [1, 0, 1, 0], [0, 1, 1, 0, 0]),
    # Distance-3 surface Z checks, uniform weights, defect on the weight-2 check 0: its two
    # edges (q1 to check 1, q2 to the boundary) saturate together. Only those two grew, so
    # the forest is boundary -q2- check 0 -q1- check 1 and the defect leaves through q2.
    "weighted_forest_of_grown_edges": ([[1, 2], [0, 1, 3, 4], [4, 5, 7, 8], [6, 7]], None, [1.0] * 9, [1, 0, 0, 0],
                                       [0, 0, 1, 0, 0, 0, 0, 0, 0]),
}


@pytest.mark.parametrize("case", list(HAND_CASES), ids=str)
@pytest.mark.parametrize("cls", UF_CLASSES, ids=lambda c: c.__name__)
def test_small_graphs_decode_as_growth_and_peeling_dictate(cls, case):
    checks, n_qubits, weights, syndrome, expected = HAND_CASES[case]
    dec = cls(checks, n_qubits=n_qubits, edge_weights=weights)
    s = np.array(syndrome, dtype=np.uint8)
    assert dec.decode(s).tolist() == expected
    assert dec.batch_decode(s[None, :]).tolist() == [expected]


# ---------------------------------------------------------------------------------------
# Accuracy against minimum-weight matching

# Union-Find grows every odd cluster at once, which costs a constant factor against exact
# matching that grows with the distance below threshold: about 1.2 at d=5 and 1.55 at d=9
# (p=0.05, measured over 300000 shots).
MAX_RATIO_TO_MATCHING = {5: 1.5, 9: 1.75}


@pytest.mark.parametrize("d", [3, 5, 7])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_every_error_below_half_the_distance_is_corrected(d, weighted):
    # Exhaustive over all errors of weight <= (d-1)/2: each must come back as a stabilizer,
    # never as a logical error. Peeling along edges that never grew breaks this at d=5.
    code = surface_code(d)
    t = (d - 1) // 2
    errors = []
    for k in range(1, t + 1):
        for qubits in itertools.combinations(range(code.n_qubits), k):
            e = np.zeros(code.n_qubits, dtype=np.uint8)
            e[list(qubits)] = 1
            errors.append(e)
    errors = np.array(errors)
    syn = syndromes_of(code.H, errors)
    weights = [1.0] * code.n_qubits if weighted else None
    corrections = vd.UnionFindDecoder(code.checks, edge_weights=weights).batch_decode(syn)
    assert_faithful(code.H, syn, corrections)
    assert not logical_flips(code.logical, errors, corrections).any()


def test_logical_error_rate_tracks_pymatching():
    rates = {}
    for d in (5, 9):
        code = surface_code(d)
        H = code.H
        # The logical used for counting must commute with every bit-flip stabilizer and must
        # not itself be a product of the checks, or it would count nothing.
        assert not (syndromes_of(parity_check_matrix(rotated_surface_x_checks(d), d * d), code.logical)).any()
        assert not in_column_space(H.T, code.logical)

        errors = sample_errors(np.random.default_rng(20240611 + d), 20000, d * d, 0.05)
        syn = syndromes_of(H, errors)
        ours = vd.UnionFindDecoder(code.checks).batch_decode(syn)
        theirs = pymatching.Matching(H).decode_batch(syn).astype(np.uint8)
        assert_faithful(H, syn, ours)
        ler_ours = logical_flips(code.logical, errors, ours).mean()
        ler_theirs = logical_flips(code.logical, errors, theirs).mean()
        assert ler_theirs > 0
        assert ler_ours <= MAX_RATIO_TO_MATCHING[d] * ler_theirs, (d, ler_ours, ler_theirs)
        rates[d] = ler_ours
    # Below threshold a larger code must do better.
    assert rates[9] < rates[5]


# ---------------------------------------------------------------------------------------
# Hyperedges


def hyperedge_codes():
    d = 3
    stacked = rotated_surface_x_checks(d) + rotated_surface_z_checks(d)
    rng = np.random.default_rng(7)
    rand = [[] for _ in range(14)]
    for q in range(10):
        for c in rng.choice(14, size=int(rng.integers(1, 6)), replace=False):
            rand[int(c)].append(q)
    rand = [row or [0] for row in rand]
    return [
        Code("torus3", torus_plaquette_checks(3), 9),
        Code("torus4", torus_plaquette_checks(4), 16),
        Code("surface3_xz", stacked, 9),
        Code("random_hyper", rand, 10),
    ]


HYPER_CODES = hyperedge_codes()


@pytest.mark.parametrize("code", HYPER_CODES, ids=repr)
@pytest.mark.parametrize("cls", ALL_CLASSES, ids=lambda c: c.__name__)
def test_hyperedge_is_refused_by_default_naming_the_first_such_qubit(cls, code):
    counts = np.zeros(code.n_qubits, dtype=int)
    for row in code.checks:
        for q in row:
            counts[q] += 1
    q = int(np.argmax(counts > 2))
    expected = HYPEREDGE_MESSAGE.format(q, counts[q])
    with pytest.raises(ValueError, match=exact(expected)):
        cls(code.checks)
    if cls in UF_CLASSES:
        with pytest.raises(ValueError, match=exact(expected)):
            cls(code.checks, hyperedge_policy="reject")


@pytest.mark.parametrize("code", HYPER_CODES, ids=repr)
@pytest.mark.parametrize("cls", UF_CLASSES, ids=lambda c: c.__name__)
def test_best_effort_verified_is_faithful_or_all_zero_when_unsolvable(cls, code):
    H = code.H
    dec = cls(code.checks, hyperedge_policy="best_effort_verified")
    rng = np.random.default_rng(3)
    from_errors = syndromes_of(H, sample_errors(rng, 120, code.n_qubits, 0.15))
    arbitrary = (rng.random((120, code.n_checks)) < 0.4).astype(np.uint8)
    syn = np.concatenate([from_errors, arbitrary])
    solvable = np.array([in_column_space(H, s) for s in syn])
    assert solvable[:120].all()

    out = dec.batch_decode(syn)
    flat = dec.decode_batch_flat(syn.ravel(), len(syn), code.n_checks).reshape(out.shape)
    single = np.array([dec.decode(s) for s in syn])
    assert (flat == out).all() and (single == out).all()
    assert_faithful(H, syn[solvable], out[solvable])
    assert not out[~solvable].any()
    # Both outcomes must be exercised wherever the checks are dependent.
    assert (~solvable).any() == (gf2_rank(H) < code.n_checks)


@pytest.mark.parametrize("cls", UF_CLASSES, ids=lambda c: c.__name__)
def test_best_effort_verified_on_graphlike_code_changes_nothing(cls):
    code = surface_code(7)
    syn = random_syndromes(code, 300, 0.08, seed=11)
    reference = cls(code.checks).batch_decode(syn)
    assert (cls(code.checks, hyperedge_policy="best_effort_verified").batch_decode(syn) == reference).all()
    assert (cls(code.checks, hyperedge_policy="reject").batch_decode(syn) == reference).all()


# ---------------------------------------------------------------------------------------
# Construction failures


BUILD_CASES = [
    # (checks, n_qubits, edge_weights, message) in the order the checks are made.
    ([], None, None, "check_to_qubits must be non-empty"),
    ([], 0, [1.0], "check_to_qubits must be non-empty"),
    ([[0], []], None, None, "All checks must be non-empty"),
    ([[4294967295], []], None, None, "All checks must be non-empty"),
    ([[0, 4294967295]], 2, None, "Invalid qubit index (u32::MAX)"),
    ([[0, 7], [9, 3]], 5, None, "Qubit index 9 >= n_qubits 5"),
    ([[0, 1]], 0, None, "Qubit index 1 >= n_qubits 0"),
    ([[0, 1], [0, 2], [0, 3]], None, [1.0], HYPEREDGE_MESSAGE.format(0, 3)),
    ([[0, 1], [1, 2]], None, [1.0, 2.0], "qubit_weights length 2 != n_qubits 3"),
    ([[0, 1], [1, 2]], None, [1.0, math.inf, math.nan], "qubit_weights[1] is inf — weights must be finite"),
    ([[0, 1], [1, 2]], None, [0.0, -3.0, 0.0], "no edge carries a positive weight — cannot build a weighted growth metric"),
]


@pytest.mark.parametrize("checks, n_qubits, weights, message", BUILD_CASES)
@pytest.mark.parametrize("cls", ALL_CLASSES, ids=lambda c: c.__name__)
def test_construction_failures_report_the_first_problem(cls, checks, n_qubits, weights, message):
    with pytest.raises(ValueError, match=exact(message)):
        cls(checks, n_qubits=n_qubits, edge_weights=weights)


@pytest.mark.parametrize("policy", ["Reject", "best-effort-verified", "", "BEST_EFFORT_VERIFIED"])
@pytest.mark.parametrize("cls", UF_CLASSES, ids=lambda c: c.__name__)
def test_unknown_policy_is_refused_before_the_graph_is_built(cls, policy):
    message = f"unknown hyperedge_policy '{policy}': expected 'reject' or 'best_effort_verified'"
    with pytest.raises(ValueError, match=exact(message)):
        cls([], hyperedge_policy=policy)


# ---------------------------------------------------------------------------------------
# Weights


@pytest.mark.parametrize("cls", UF_CLASSES, ids=lambda c: c.__name__)
def test_set_edge_weights_equals_constructing_with_them(cls):
    code = surface_code(7)
    syn = random_syndromes(code, 400, 0.07, seed=5)
    w1, w2 = random_weights(code.n_qubits, 1), random_weights(code.n_qubits, 2)
    dec = cls(code.checks)
    unweighted = dec.batch_decode(syn)
    assert dec.is_weighted is False

    dec.set_edge_weights(w1)
    assert dec.is_weighted is True
    first = dec.batch_decode(syn)
    assert (first == cls(code.checks, edge_weights=w1).batch_decode(syn)).all()
    assert (first != unweighted).any()  # the weights must matter for this comparison to mean something

    dec.set_edge_weights(np.array(w2))  # any sequence of numbers
    second = dec.batch_decode(syn)
    assert (second == cls(code.checks, edge_weights=w2).batch_decode(syn)).all()
    assert (second != first).any()
    assert_faithful(code.H, syn, second)


@pytest.mark.parametrize("cls", UF_CLASSES, ids=lambda c: c.__name__)
def test_growth_lengths_depend_on_weight_ratios_with_clamping(cls):
    code = surface_code(7)
    syn = random_syndromes(code, 400, 0.07, seed=6)
    w = np.array(random_weights(code.n_qubits, 3))
    w_min = w.min()
    reference = cls(code.checks, edge_weights=w.tolist()).batch_decode(syn)

    def same_as_reference(weights):
        return (cls(code.checks, edge_weights=list(weights)).batch_decode(syn) == reference).all()

    # Only ratios to the lightest weight count (powers of two keep the ratios exact).
    assert same_as_reference(w * 8.0) and same_as_reference(w * 0.25)
    # Ratios beyond 2048 all give the longest length.
    far, farther = w.copy(), w.copy()
    far[::5], farther[::5] = 3000.0 * w_min, 1e9 * w_min
    assert (cls(code.checks, edge_weights=list(far)).batch_decode(syn)
            == cls(code.checks, edge_weights=list(farther)).batch_decode(syn)).all()
    assert not same_as_reference(farther)
    # Zero and negative weights grow like the lightest positive weight.
    light = w.copy()
    light[::7] = w_min
    floor = w.copy()
    floor[::7] = np.where(np.arange(len(w))[::7] % 2 == 0, 0.0, -3.0)
    assert (cls(code.checks, edge_weights=list(light)).batch_decode(syn)
            == cls(code.checks, edge_weights=list(floor)).batch_decode(syn)).all()


# checks [[0, 1], [1, 2]] on 4 qubits: qubit 3 has no edge.
WEIGHT_FAILURES = [
    ([1.0, 2.0, 3.0], exact("qubit_weights length 3 != n_qubits 4")),
    ([math.nan] * 5, exact("qubit_weights length 5 != n_qubits 4")),
    ([1.0, math.inf, math.nan, 1.0], exact("qubit_weights[1] is inf — weights must be finite")),
    ([1.0, 1.0, -math.inf, 1.0], exact("qubit_weights[2] is -inf — weights must be finite")),
    ([1.0, math.nan, 1.0, 1.0], r"^qubit_weights\[1\] is (nan|NaN) — weights must be finite$"),
    ([0.0, -1.0, 0.0, 5.0], exact("no edge carries a positive weight — cannot build a weighted growth metric")),
]


@pytest.mark.parametrize("weights, pattern", WEIGHT_FAILURES)
@pytest.mark.parametrize("start", [None, [1.0, 50.0, 1.0, 1.0]], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("cls", UF_CLASSES, ids=lambda c: c.__name__)
def test_failed_set_edge_weights_keeps_previous_weights(cls, start, weights, pattern):
    checks = [[0, 1], [1, 2]]
    dec = cls(checks, n_qubits=4, edge_weights=start)
    syn = np.array([[1, 0], [0, 1], [1, 1]], dtype=np.uint8)
    before = dec.batch_decode(syn)
    with pytest.raises(ValueError, match=pattern):
        dec.set_edge_weights(weights)
    assert dec.is_weighted is (start is not None)
    assert (dec.batch_decode(syn) == before).all()
    assert (cls(checks, n_qubits=4, edge_weights=start).batch_decode(syn) == before).all()


# ---------------------------------------------------------------------------------------
# Validation messages. Code: 5 checks, 8 qubits (so the two counts cannot be confused).

CHECKS = [[0, 1], [1, 2], [2, 3], [3, 4], [4, 5]]
NQ = 8


def strided(n):
    """A non-contiguous 1-D uint8 view of n elements."""
    return np.zeros(2 * n, dtype=np.uint8)[::2]


def ok(n):
    return np.zeros(n, dtype=np.uint8)


def described(prefix):
    """The message is `prefix` followed by the array library's description."""
    return "^" + re.escape(prefix) + ".+$"


UF, FAST = "UnionFindDecoder", "FastUnionFindDecoder"

# (method, argument factory, {class: message pattern}), tests in the order they are made.
MESSAGE_CASES = {
    "decode_not_contiguous_and_short": ("decode", lambda: (strided(4),), {
        UF: described("Invalid syndrome array: "), FAST: described("Invalid syndrome: ")}),
    "decode_short": ("decode", lambda: (ok(4),), {
        UF: exact("Syndrome length (4) does not match n_checks (5)"), FAST: exact("Syndrome length mismatch: 4 != 5")}),
    "decode_long": ("decode", lambda: (ok(6),), {
        UF: exact("Syndrome length (6) does not match n_checks (5)"), FAST: exact("Syndrome length mismatch: 6 != 5")}),
    "decode_into_syndrome_not_contiguous": ("decode_into", lambda: (strided(6), strided(3)), {
        UF: described("Invalid syndrome array: ")}),
    "decode_into_syndrome_long": ("decode_into", lambda: (ok(6), strided(3)), {
        UF: exact("Syndrome length (6) does not match n_checks (5)")}),
    "decode_into_correction_not_contiguous": ("decode_into", lambda: (ok(5), strided(3)), {
        UF: described("Invalid correction array: ")}),
    "decode_into_correction_short": ("decode_into", lambda: (ok(5), ok(7)), {
        UF: exact("Correction buffer length (7) does not match n_qubits (8)")}),
    "batch_not_contiguous_and_wide": ("batch_decode", lambda: (np.zeros((3, 12), np.uint8)[:, ::2],), {
        UF: described("Invalid syndromes array: "), FAST: described("Invalid syndromes: ")}),
    "batch_fortran_order": ("batch_decode", lambda: (np.zeros((3, 5), np.uint8, order="F"),), {
        UF: described("Invalid syndromes array: "), FAST: described("Invalid syndromes: ")}),
    "batch_wide": ("batch_decode", lambda: (np.zeros((3, 6), np.uint8),), {
        UF: exact("Expected shape (batch, 5), got [3, 6]"), FAST: exact("Expected shape (batch, 5), got [3, 6]")}),
    "batch_narrow_empty": ("batch_decode", lambda: (np.zeros((0, 4), np.uint8),), {
        UF: exact("Expected shape (batch, 5), got [0, 4]"), FAST: exact("Expected shape (batch, 5), got [0, 4]")}),
    "flat_not_contiguous_and_short": ("decode_batch_flat", lambda: (strided(14), 3, 5), {
        UF: described("Invalid syndromes array: "), FAST: described("Invalid syndromes array: ")}),
    "flat_short": ("decode_batch_flat", lambda: (ok(14), 3, 5), {
        UF: exact("Expected 15 bytes for 3 shots × stride 5, got 14"),
        FAST: exact("Expected 15 bytes for 3 shots × stride 5, got 14")}),
    "into_flat_syndromes_short": ("decode_batch_into_flat", lambda: (ok(20), 3, 7, strided(5)), {
        UF: exact("Expected 21 bytes for 3 shots × stride 7, got 20"),
        FAST: exact("Expected 21 bytes for 3 shots × stride 7, got 20")}),
    "into_flat_corrections_not_contiguous": ("decode_batch_into_flat", lambda: (ok(21), 3, 7, strided(23)), {
        UF: described("Invalid corrections array: "), FAST: described("Invalid corrections array: ")}),
    "into_flat_corrections_short": ("decode_batch_into_flat", lambda: (ok(21), 3, 7, ok(23)), {
        UF: exact("Expected 24 bytes for 3 shots × 8 qubits, got 23"),
        FAST: exact("Expected 24 bytes for 3 shots, got 23")}),
}


@pytest.mark.parametrize(
    "case, cls",
    [(case, cls) for case, (_, _, by_class) in MESSAGE_CASES.items() for cls in UF_CLASSES if cls.__name__ in by_class],
    ids=lambda x: x if isinstance(x, str) else x.__name__,
)
def test_validation_messages_in_order(case, cls):
    method, make_args, by_class = MESSAGE_CASES[case]
    args = make_args()
    outputs = [a for a in args[1:] if isinstance(a, np.ndarray)]
    for out in outputs:
        out[...] = 7
    with pytest.raises(ValueError, match=by_class[cls.__name__]):
        getattr(cls(CHECKS, n_qubits=NQ), method)(*args)
    for out in outputs:
        assert (out == 7).all(), "a failed call wrote into the caller's buffer"


def test_fast_decoder_has_no_decode_into():
    assert not hasattr(vd.FastUnionFindDecoder(CHECKS), "decode_into")


@pytest.mark.parametrize("k", [2, 4, 9, 40])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_defect_far_from_the_boundary_is_paired(k, weighted):
    # A chain of k checks whose only boundary edge is at the far end; a single defect at the
    # near end must be carried along the whole chain, however many rounds that takes.
    checks = [[0]] + [[i - 1, i] for i in range(1, k)]
    syndrome = np.zeros(k, dtype=np.uint8)
    syndrome[0] = 1
    weights = [1.0] * k if weighted else None
    for cls in UF_CLASSES:
        assert cls(checks, edge_weights=weights).decode(syndrome).tolist() == [1] * k
