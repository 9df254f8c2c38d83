"""AmbiguityClusterDecoder against oracles written here from its rules: a NumPy min-sum
reference for BP's hard decision and the ambiguous qubits, a brute force over every flip
pattern of every cluster for the exhaustive repair, and GF(2) rank arithmetic for the
ordered solve of large clusters. Plus the edge cases, the validation messages, batch
agreement and a fuzz test of construction and decoding.

The hard decision of the decoder's own BP is read from an instance with ambig_threshold 0:
no qubit is ambiguous there, so it returns that decision untouched (checked against the
reference below).
"""

import itertools
import math
import re

import numpy as np
import pytest
from hypothesis import event, given, settings
from hypothesis import strategies as st

import velnor_decoder_v3 as vd
from conftest import (
    gf2_rank,
    in_column_space,
    parity_check_matrix,
    repetition_checks,
    ring_checks,
    rotated_surface_z_checks,
    sample_errors,
    syndromes_of,
    torus_plaquette_checks,
)
from test_batch import progress_of_other_thread_during
from test_fuzz import ACCEPTED, FUZZ, arrays, modest_layout, modest_size

INF = math.inf
NOT_CONTIGUOUS = "The given array is not contiguous"


def exact(message):
    return "^" + re.escape(message) + "$"


def bb_checks(l, m):
    """Checks H_X = [A | B] of a bivariate-bicycle code, A = x^3 + y + y^2, B = y^3 + x + x^2
    with x = S_l (x) I_m and y = I_l (x) S_m (S_k the cyclic shift)."""
    def shift(k):
        return np.roll(np.eye(k, dtype=np.int64), 1, axis=1)

    x = np.kron(shift(l), np.eye(m, dtype=np.int64))
    y = np.kron(np.eye(l, dtype=np.int64), shift(m))
    mp = np.linalg.matrix_power
    A = (mp(x, 3) + y + mp(y, 2)) % 2
    B = (mp(y, 3) + x + mp(x, 2)) % 2
    return [[int(q) for q in np.nonzero(row)[0]] for row in np.hstack([A, B])]


# A layout with every oddity: an empty check, a qubit listed twice in one check, a
# single-qubit check, an index beyond n_qubits (9) and qubits no check lists (6, 7).
ODD = ([[0, 1, 2], [], [2, 3, 3, 4], [4], [1, 9, 5], [5, 0]], 8)
HAMMING = ([[0, 2, 4, 6], [1, 2, 5, 6], [3, 4, 5, 6]], 7)
# Two components: a Hamming code on qubits 0..6 and a ring on 7..12.
TWO_PARTS = (HAMMING[0] + [[q + 7 for q in c] for c in ring_checks(6)], 13)
SMALL_CODES = {
    "hamming": HAMMING,
    "ring6": (ring_checks(6), 6),
    "torus3": (torus_plaquette_checks(3), 9),
    "odd": ODD,
    "two_parts": TWO_PARTS,
    "repetition8": (repetition_checks(8), 8),
}


# ---------------------------------------------------------------------------------------
# Oracles


def minsum_posteriors(checks, n, s, p):
    """Posterior LLRs of min-sum BP as its rules state them: messages start at 0, every
    posterior at the prior; qubit messages t + prior - incoming; check messages take the
    second-smallest other magnitude on the first edge of smallest magnitude and the smallest
    elsewhere (1e6 for an infinite one), negative when the edge's own message is negative
    XOR the syndrome bit XOR the parity of negative messages of the check; at most 200
    iterations, stopping when nothing moved by 1e-6."""
    edges = [(i, q) for i, row in enumerate(checks) for q in row if q < n]
    ec = np.array([i for i, _ in edges], dtype=np.intp)
    eq = np.array([q for _, q in edges], dtype=np.intp)
    E, m = len(edges), len(checks)
    lam = math.log((1 - p) / p)
    bit = np.array([int(b) & 1 for b in s], dtype=bool)
    c2q, q2c, post = np.zeros(E), np.zeros(E), np.full(n, lam)
    first = np.searchsorted(ec, np.arange(m))  # edges are numbered check by check
    size = np.bincount(ec, minlength=m)

    def change(new, old):
        d = np.abs(new - old)
        return float(np.max(d, initial=0.0, where=~np.isnan(d)))

    for _ in range(200):
        t = np.bincount(eq, weights=c2q, minlength=n)
        new = t[eq] + lam - c2q
        delta = change(new, q2c)
        q2c = new
        mags, neg = np.abs(q2c), q2c < 0
        order = np.lexsort((np.arange(E), mags, ec))  # by check, then magnitude, then edge
        has = size > 0
        argmin = np.full(m, -1)
        min1, min2 = np.full(m, INF), np.full(m, INF)
        argmin[has] = order[first[has]]
        min1[has] = mags[argmin[has]]
        two = size > 1
        min2[two] = mags[order[first[two] + 1]]
        mag = np.where(np.arange(E) == argmin[ec], min2[ec], min1[ec])
        mag[np.isinf(mag)] = 1e6
        parity = (np.bincount(ec, weights=neg, minlength=m) % 2).astype(bool)
        new = np.where(neg ^ bit[ec] ^ parity[ec], -mag, mag)
        delta = max(delta, change(new, c2q))
        c2q = new
        new = lam + np.bincount(eq, weights=c2q, minlength=n)
        delta = max(delta, change(new, post))
        post = new
        if delta < 1e-6:
            break
    return post


def parities(H, x):
    return (H.astype(np.int64) @ np.asarray(x, dtype=np.int64)) % 2


def matches(H, x, s):
    """Whole-byte comparison: a syndrome byte other than 0 or 1 matches no parity."""
    return np.array_equal(parities(H, x), np.asarray(s, dtype=np.int64))


def clusters_of(checks, n, ambiguous):
    """Clusters by the stated rule: neighbour lists from the pairs of ambiguous listings of
    each check (checks in order, pairs in list order), then a depth-first search with an
    explicit stack from each unvisited ambiguous qubit in increasing order, members in pop
    order."""
    neighbours = {q: [] for q in range(n) if ambiguous[q]}
    for row in checks:
        a = [q for q in row if q < n and ambiguous[q]]
        for j, k in itertools.combinations(range(len(a)), 2):
            neighbours[a[j]].append(a[k])
            neighbours[a[k]].append(a[j])
    visited, clusters = set(), []
    for seed in sorted(neighbours):
        if seed in visited:
            continue
        members, stack = [], [seed]
        visited.add(seed)
        while stack:
            v = stack.pop()
            members.append(v)
            for u in neighbours[v]:
                if u not in visited:
                    visited.add(u)
                    stack.append(u)
        clusters.append(members)
    return clusters


def brute_force_repair(checks, n, s, h, ambiguous):
    """Every cluster gets, among all flip patterns R of its first min(k, 30) members (member
    i = bit i) that satisfy the checks it touches, the one of lowest weight and then the
    numerically smallest; stops once every check matches."""
    H = parity_check_matrix([[q for q in row if q < n] for row in checks], n)
    s = np.asarray(s, dtype=np.int64)
    h = np.array(h, dtype=np.uint8)
    if matches(H, h, s):
        return h
    for members in clusters_of(checks, n, ambiguous):
        touched = [i for i, row in enumerate(checks) if set(row) & set(members)]
        k = min(len(members), 30)
        R = np.arange(2**k)
        flips = ((R[:, None] >> np.arange(k)) & 1).astype(np.uint8)
        candidates = np.repeat(h[None, :], len(R), axis=0)
        candidates[:, members[:k]] ^= flips
        valid = (((candidates.astype(np.int64) @ H[touched].T.astype(np.int64)) % 2) == s[touched]).all(axis=1)
        if valid.any():
            weight = flips.sum(axis=1)
            best = min(R[valid], key=lambda r: (weight[r], r))
            h = candidates[best]
        if matches(H, h, s):
            break
    return h


def free_columns(H, order):
    """Columns (in the given priority order) that lie in the span of the columns before them:
    the free variables of an elimination in that order."""
    basis = {}  # pivot row -> reduced column
    free = []
    for q in order:
        v = H[:, q].astype(np.uint8) & 1
        for r, b in basis.items():
            if v[r]:
                v = v ^ b
        nz = np.nonzero(v)[0]
        if nz.size == 0:
            free.append(q)
        else:
            basis[int(nz[0])] = v
    return free


def all_syndromes(m):
    return np.array(list(itertools.product((0, 1), repeat=m)), dtype=np.uint8)


def hard_decision(checks, n, s, p=0.05):
    return vd.AmbiguityClusterDecoder(checks, n, p, 0.0).decode(s)


# ---------------------------------------------------------------------------------------
# BP and the hard decision


@pytest.mark.parametrize("name", ["hamming", "torus3", "odd", "two_parts", "bb6x6", "surface5"])
@pytest.mark.parametrize("p", [0.02, 0.1, 0.7])
def test_threshold_zero_returns_the_min_sum_hard_decision_even_unfaithful(name, p):
    checks, n = {**SMALL_CODES, "bb6x6": (bb_checks(6, 6), 72),
                 "surface5": (rotated_surface_z_checks(5), 25)}[name]
    H = parity_check_matrix([[q for q in c if q < n] for c in checks], n)
    rng = np.random.default_rng(7)
    dec = vd.AmbiguityClusterDecoder(checks, n, error_rate=p, ambig_threshold=0.0)
    syndromes = np.concatenate([syndromes_of(H, sample_errors(rng, 40, n, 0.15)),
                                rng.integers(0, 4, size=(10, len(checks))).astype(np.uint8)])
    unfaithful = 0
    for s in syndromes:
        L = minsum_posteriors(checks, n, s, p)
        got = dec.decode(s)
        sure = np.abs(L) > 1e-9  # a posterior of exactly 0 may round either way
        assert np.array_equal(got[sure], (L[sure] < 0).astype(np.uint8))
        unfaithful += not matches(H, got, s)
    assert unfaithful > 0  # so the rule is shown where it matters


# ---------------------------------------------------------------------------------------
# Exhaustive repair of small clusters


@pytest.mark.parametrize("name", list(SMALL_CODES))
def test_every_qubit_ambiguous_gives_the_lowest_weight_then_smallest_flip_pattern(name):
    checks, n = SMALL_CODES[name]
    m = len(checks)
    dec = vd.AmbiguityClusterDecoder(checks, n, 0.05, INF, 12)
    everything = np.ones(n, dtype=bool)
    rng = np.random.default_rng(11)
    syndromes = all_syndromes(m) if m <= 9 else rng.integers(0, 2, size=(300, m)).astype(np.uint8)
    syndromes = np.concatenate([syndromes, rng.integers(0, 4, size=(20, m)).astype(np.uint8)])
    repaired = 0
    for s in syndromes:
        h = hard_decision(checks, n, s)
        want = brute_force_repair(checks, n, s, h, everything)
        assert np.array_equal(dec.decode(s), want), s
        repaired += not np.array_equal(want, h)
    assert repaired > 0


@pytest.mark.parametrize("name, splits", [("hamming", False), ("torus3", False), ("two_parts", True), ("odd", True)])
def test_clusters_of_the_ambiguous_qubits_are_repaired_one_by_one(name, splits):
    # p = 0.1: posteriors are multiples of ln 9 = 2.197 (or carry the 1e6 of a lone-qubit
    # check), never within reach of these thresholds.
    checks, n = SMALL_CODES[name]
    m = len(checks)
    decoders = {t: vd.AmbiguityClusterDecoder(checks, n, 0.1, t, 12) for t in (1.0, 3.0, 5.0)}
    syndromes = all_syndromes(m) if m <= 6 else np.random.default_rng(3).integers(0, 2, size=(48, m))
    several = 0
    for s in syndromes.astype(np.uint8):
        L = minsum_posteriors(checks, n, s, 0.1)
        h = hard_decision(checks, n, s, 0.1)
        for threshold, dec in decoders.items():
            assert np.all(np.abs(np.abs(L) - threshold) > 1e-6)
            ambiguous = threshold > np.abs(L)
            assert np.array_equal(dec.decode(s), brute_force_repair(checks, n, s, h, ambiguous)), (s, threshold)
            several += len(clusters_of(checks, n, ambiguous)) > 1 and not matches(
                parity_check_matrix([[q for q in c if q < n] for c in checks], n), h, s)
    if splits:  # repairs over more than one cluster really happen
        assert several > 0


def test_max_cluster_size_above_thirty_flips_only_the_first_thirty_members():
    # A ring of 40 (check i = qubits i, i + 1): all qubits form one cluster, found in the
    # order 0, 39, 38, ..., 1 (qubit 0 pushes 1 and then 39, which is popped next), so qubits
    # 1..10 are beyond the first thirty members. Defects half the ring apart leave BP
    # undecided. For defects at checks 5 and 25 both flip sets, {6..25} and {26..39, 0..5},
    # need some of qubits 1..10: nothing is flipped. For 12 and 32, {13..32} avoids them.
    checks = ring_checks(40)
    H = parity_check_matrix(checks, 40)
    dec = vd.AmbiguityClusterDecoder(checks, None, 0.05, INF, 1000)
    for a, b, fixable in [(5, 25, False), (12, 32, True)]:
        s = np.zeros(40, dtype=np.uint8)
        s[[a, b]] = 1
        h = hard_decision(checks, None, s)
        assert not matches(H, h, s)
        out = dec.decode(s)
        assert matches(H, out, s) == fixable
        assert np.array_equal(out[1:11], h[1:11])
        assert np.array_equal(out, h) != fixable


# ---------------------------------------------------------------------------------------
# Ordered GF(2) solve of large clusters


@pytest.mark.parametrize("name, checks, n", [
    ("bb6x6", bb_checks(6, 6), 72),
    ("surface5", rotated_surface_z_checks(5), 25),
    ("torus4", torus_plaquette_checks(4), 16),
    ("two_parts", *TWO_PARTS),
])
def test_gf2_path_reproduces_exactly_the_syndromes_in_the_column_space(name, checks, n):
    # Every qubit is ambiguous: one cluster per component, each solved over all checks with
    # its members in search order first and every free variable at the hard decision.
    # Faithfulness plus the members that stay free pin each solution down completely. A
    # syndrome outside the column space changes nothing, even in a component whose own
    # checks could be satisfied.
    H = parity_check_matrix(checks, n)
    dec = vd.AmbiguityClusterDecoder(checks, n, 0.05, INF, 0)
    free = [q for members in clusters_of(checks, n, np.ones(n, dtype=bool)) for q in free_columns(H, members)]
    rng = np.random.default_rng(5)
    syndromes = np.concatenate([syndromes_of(H, sample_errors(rng, 30, n, 0.1)),
                                rng.integers(0, 2, size=(40, len(checks))).astype(np.uint8)])
    solved = unsolvable = 0
    for s in syndromes:
        h = hard_decision(checks, n, s)
        out = dec.decode(s)
        if matches(H, h, s):
            assert np.array_equal(out, h)
        elif in_column_space(H, s):
            assert matches(H, out, s)
            assert np.array_equal(out[free], h[free])
            solved += 1
        else:
            assert np.array_equal(out, h)
            unsolvable += 1
    assert solved > 0
    if gf2_rank(H) < len(checks):
        assert unsolvable > 0


# ---------------------------------------------------------------------------------------
# Edge cases


EDGE_CONFIGS = [(0.5, 12), (INF, 12), (INF, 0), (2.0, 0)]


@pytest.mark.parametrize("threshold, max_cluster", EDGE_CONFIGS)
@pytest.mark.parametrize("name", ["odd", "torus3", "bb6x6"])
def test_all_zero_syndrome_gives_all_zeros(name, threshold, max_cluster):
    checks, n = {**SMALL_CODES, "bb6x6": (bb_checks(6, 6), 72)}[name]
    dec = vd.AmbiguityClusterDecoder(checks, n, 0.05, threshold, max_cluster)
    assert not dec.decode(np.zeros(len(checks), np.uint8)).any()


def test_nan_threshold_makes_no_qubit_ambiguous():
    checks, n = bb_checks(6, 6), 72
    rng = np.random.default_rng(2)
    nan_dec = vd.AmbiguityClusterDecoder(checks, n, 0.05, math.nan)
    for s in rng.integers(0, 2, size=(20, len(checks))).astype(np.uint8):
        assert np.array_equal(nan_dec.decode(s), hard_decision(checks, n, s))


@pytest.mark.parametrize("rate, effective", [(math.nan, 0.1), (INF, 0.9999999999), (-INF, 1e-10), (2.0, 0.9999999999),
                                             (0.0, 1e-10), (-1.0, 1e-10)])
def test_error_rate_is_clamped_and_nan_decodes_as_ten_percent(rate, effective):
    checks = rotated_surface_z_checks(5)
    rng = np.random.default_rng(4)
    syndromes = rng.integers(0, 2, size=(30, len(checks))).astype(np.uint8)
    want = vd.AmbiguityClusterDecoder(checks, error_rate=effective).batch_decode(syndromes)
    assert np.array_equal(vd.AmbiguityClusterDecoder(checks, error_rate=rate).batch_decode(syndromes), want)


@pytest.mark.parametrize("threshold, max_cluster", EDGE_CONFIGS)
def test_syndrome_bytes_2_and_3_feed_bp_bit_zero_and_match_no_parity(threshold, max_cluster):
    checks, n = HAMMING
    dec = vd.AmbiguityClusterDecoder(checks, n, 0.05, threshold, max_cluster)
    for s in all_syndromes(3):
        for high in list(itertools.product((0, 2), repeat=3))[1:]:
            t = s + np.array(high, dtype=np.uint8)
            h = hard_decision(checks, n, t)
            assert np.array_equal(h, hard_decision(checks, n, s)), "BP reads bit 0"
            out = dec.decode(t)
            if threshold == INF and max_cluster == 12:
                # One cluster touching every check, one of which can never match: no flip
                # pattern is valid.
                assert np.array_equal(out, h)
            if threshold == INF and max_cluster == 0:
                # The GF(2) solve reads bit 0 as BP does.
                assert np.array_equal(out, dec.decode(t & 1))


def test_indices_at_or_beyond_n_qubits_are_ignored():
    checks = [[0, 1, 5], [1, 2, 7], [2, 3], [3, 4, 4, 6]]
    stripped = [[q for q in c if q < 5] for c in checks]
    for threshold, max_cluster in EDGE_CONFIGS:
        a = vd.AmbiguityClusterDecoder(checks, 5, 0.05, threshold, max_cluster)
        b = vd.AmbiguityClusterDecoder(stripped, 5, 0.05, threshold, max_cluster)
        s = all_syndromes(4)
        assert np.array_equal(a.batch_decode(s), b.batch_decode(s))


@pytest.mark.parametrize("checks, n_qubits, expected", [
    ([[0, 1], [1, 2]], None, 3),
    ([[], []], None, 1),
    ([], None, 1),
    ([[4]], 2, 2),
    ([[0, 1]], 0, 0),
])
def test_sizes(checks, n_qubits, expected):
    dec = vd.AmbiguityClusterDecoder(checks, n_qubits)
    assert (dec.n_qubits, dec.n_checks) == (expected, len(checks))
    s = np.ones(len(checks), np.uint8)
    assert dec.decode(s).shape == (expected,)
    assert dec.batch_decode(np.ones((3, len(checks)), np.uint8)).shape == (3, expected)


@pytest.mark.parametrize("n_qubits, error", [(2**40, ValueError), (2**64, OverflowError), (-1, OverflowError)])
def test_unusable_qubit_counts_are_refused_at_construction(n_qubits, error):
    # Decodes size buffers by n_qubits and the elimination order names qubits in 32 bits.
    with pytest.raises(error):
        vd.AmbiguityClusterDecoder([[0, 1]], n_qubits)


def test_decode_takes_any_shape_with_n_checks_elements():
    checks = rotated_surface_z_checks(5)  # 12 checks
    dec = vd.AmbiguityClusterDecoder(checks, ambig_threshold=2.0)
    s = np.random.default_rng(8).integers(0, 2, size=12).astype(np.uint8)
    want = dec.decode(s)
    for shape in [(12,), (3, 4), (2, 3, 2), (1, 12, 1)]:
        assert np.array_equal(dec.decode(s.reshape(shape)), want)
    one = vd.AmbiguityClusterDecoder([[0, 1]])
    assert np.array_equal(one.decode(np.array(1, dtype=np.uint8)), one.decode(np.array([1], np.uint8)))


BATCH_CODE = rotated_surface_z_checks(5)


@pytest.mark.parametrize("call, arg, message", [
    ("decode", np.zeros(11, np.uint8), "Syndrome length mismatch: 11 != 12"),
    ("decode", np.zeros((2, 7), np.uint8), "Syndrome length mismatch: 14 != 12"),
    ("decode", np.zeros(24, np.uint8)[::2], f"Invalid syndrome: {NOT_CONTIGUOUS}"),
    ("batch_decode", np.zeros(12, np.uint8), "Expected shape (batch, 12), got [12]"),
    ("batch_decode", np.zeros((2, 11), np.uint8), "Expected shape (batch, 12), got [2, 11]"),
    ("batch_decode", np.zeros((2, 3, 4), np.uint8), "Expected shape (batch, 12), got [2, 3, 4]"),
    ("batch_decode", np.zeros((12, 2), np.uint8).T, f"Invalid syndromes: {NOT_CONTIGUOUS}"),
], ids=["short", "2-D wrong size", "strided", "1-D batch", "wrong width", "3-D batch", "fortran batch"])
def test_validation_messages(call, arg, message):
    dec = vd.AmbiguityClusterDecoder(BATCH_CODE)
    with pytest.raises(ValueError, match=exact(message)):
        getattr(dec, call)(arg)


@pytest.mark.parametrize("call", ["decode", "batch_decode"])
@pytest.mark.parametrize("bad", [np.zeros(12, np.int64), [0] * 12, None])
def test_non_uint8_arrays_are_conversion_errors(call, bad):
    dec = vd.AmbiguityClusterDecoder(BATCH_CODE)
    arg = bad if call == "decode" or not isinstance(bad, np.ndarray) else bad.reshape(1, 12)
    with pytest.raises(TypeError):
        getattr(dec, call)(arg)


@pytest.mark.parametrize("threshold, max_cluster", EDGE_CONFIGS + [(1e300, 2**64 - 1)])
def test_batch_equals_single_decodes_byte_for_byte(threshold, max_cluster):
    checks, n = bb_checks(6, 6), 72
    H = parity_check_matrix(checks, n)
    rng = np.random.default_rng(9)
    syndromes = np.concatenate([syndromes_of(H, sample_errors(rng, 60, n, 0.06)),
                                rng.integers(0, 4, size=(10, len(checks))).astype(np.uint8)])
    dec = vd.AmbiguityClusterDecoder(checks, n, 0.05, threshold, max_cluster)
    batch = dec.batch_decode(syndromes)
    assert batch.shape == (len(syndromes), n) and batch.dtype == np.uint8
    assert np.array_equal(batch, np.array([dec.decode(s) for s in syndromes]))
    assert dec.batch_decode(np.zeros((0, len(checks)), np.uint8)).shape == (0, n)


def test_batch_releases_the_interpreter_lock_and_decode_keeps_it():
    checks = rotated_surface_z_checks(9)
    H = parity_check_matrix(checks, 81)
    syndromes = syndromes_of(H, sample_errors(np.random.default_rng(1), 4000, 81, 0.03))
    dec = vd.AmbiguityClusterDecoder(checks)
    progress, result = progress_of_other_thread_during(lambda: dec.batch_decode(syndromes))
    assert progress > 100
    assert result.shape == (4000, 81)
    progress, _ = progress_of_other_thread_during(lambda: [dec.decode(s) for s in syndromes[:300]])
    assert progress == 0


# ---------------------------------------------------------------------------------------
# Fuzz

rates = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.integers(-3, 3), st.text(max_size=2),
                  st.none(), st.booleans())
cluster_sizes = st.one_of(st.integers(0, 40), st.sampled_from([2**64 - 1, 2**64, -1]), st.floats(), st.none())


@settings(FUZZ, max_examples=300)
@given(checks=modest_layout, n_qubits=modest_size, error_rate=rates, threshold=rates, max_cluster=cluster_sizes,
       data=st.data())
def test_fuzz_construction_and_decoding(checks, n_qubits, error_rate, threshold, max_cluster, data):
    # Layouts with empty checks and indices beyond n_qubits, any rates and thresholds
    # (non-finite included), any cluster limit, and arrays of any shape, dtype and layout: a
    # plain error, or corrections of the right shape made of 0 and 1 that agree between
    # decode and batch_decode.
    try:
        dec = vd.AmbiguityClusterDecoder(checks, n_qubits, error_rate, threshold, max_cluster)
    except ACCEPTED:
        event("construction refused")
        return
    m, n = dec.n_checks, dec.n_qubits
    assert m == len(checks)
    for method, ndim in (("decode", 1), ("batch_decode", 2)):
        syn = data.draw(arrays(m, ndim))
        try:
            out = getattr(dec, method)(syn)
        except ACCEPTED:
            event(f"{method} refused")
            continue
        event(f"{method} decoded")
        assert isinstance(syn, np.ndarray) and syn.dtype == np.uint8
        assert out.dtype == np.uint8 and np.isin(out, (0, 1)).all()
        if method == "decode":
            assert out.shape == (n,)
            assert np.array_equal(dec.batch_decode(syn.reshape(1, m)), out[None, :])
        else:
            assert out.shape == (syn.shape[0], n)
            assert all(np.array_equal(dec.decode(np.ascontiguousarray(r)), o) for r, o in zip(syn, out))
