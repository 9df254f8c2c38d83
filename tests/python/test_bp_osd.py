"""BPOSDDecoder against references written here from the rules: BP posteriors of the three
schedules against a plain NumPy/Python BP, OSD (order, ties, early accept, sweep) against a
NumPy OSD fed the decoder's own posteriors, and every correction against the parity-check
matrix. Then batches against single decodes on one and two pool threads, the edge cases of
the class, and random bad input at every entry point."""

import itertools
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velnor_decoder_v3 as vd
from conftest import assert_faithful, in_column_space, parity_check_matrix, run_fresh, sample_errors, syndromes_of

METHODS = ["exact", "min_sum", "relay"]

# ---------------------------------------------------------------------------------------
# Codes


def tiny_checks():
    # q0 and q7 in one check each, q3 in three, q5 in four, q4 listed twice in check 2 (it
    # cancels there), q6 in a check of its own and one more.
    return [[0, 1, 2], [2, 3, 5], [3, 4, 4, 5], [1, 3, 5, 6], [6], [5, 7, 2]]


def random_ldpc_checks(seed, n_checks, n_qubits, column_weight=3):
    rng = np.random.default_rng(seed)
    checks = [[] for _ in range(n_checks)]
    for q in range(n_qubits):
        for c in rng.choice(n_checks, size=column_weight if q % 7 else 1, replace=False):
            checks[int(c)].append(q)
    for c in checks:
        if not c:
            c.append(int(rng.integers(n_qubits)))
        rng.shuffle(c)
    checks[0].append(checks[0][0])  # a qubit listed twice
    return [[int(q) for q in c] for c in checks]


HAMMING = np.array([[1, 0, 1, 0, 1, 0, 1], [0, 1, 1, 0, 0, 1, 1], [0, 0, 0, 1, 1, 1, 1]], dtype=np.uint8)


def hypergraph_product_checks(H1, H2):
    """The X checks [H1 ⊗ I | I ⊗ H2ᵀ] of the hypergraph product of two classical codes."""
    m1, _ = H1.shape
    _, n2 = H2.shape
    HX = np.hstack([np.kron(H1, np.eye(n2, dtype=np.uint8)), np.kron(np.eye(m1, dtype=np.uint8), H2.T)]) % 2
    return [[int(q) for q in np.nonzero(row)[0]] for row in HX], HX.shape[1]


def ring_checks(n):
    return [[i, (i + 1) % n] for i in range(n)]


def staircase_checks(n):
    """Check c holds qubits 3c..4c + 1: a different weight for every check."""
    return [list(range(3 * c, 4 * c + 2)) for c in range(n)]


HGP_CHECKS, HGP_N = hypergraph_product_checks(HAMMING, HAMMING)
CODES = {
    # Single shots run eight checks or eight qubits of one degree side by side: codes of
    # every degree mix, qubits in no check (q8, q9), and one with so many distinct check
    # weights that single shots keep to one node at a time.
    "loose": ([[0, 1, 2], [2, 3], [3, 4, 5, 6, 7, 1], [0, 7], [1, 5, 7], [4]], 10),
    "staircase": (staircase_checks(20), 80),
    "tiny": (tiny_checks(), 8),
    "ldpc": (random_ldpc_checks(1, 18, 30), 30),
    "hgp": (HGP_CHECKS, HGP_N),
    "ring": (ring_checks(9), 9),  # rank n - 1: odd syndromes are outside the column space
    # The [[144,12,12]] bivariate-bicycle code's Z checks: every qubit in three checks.
    "bb": vd.py_generate_bivariate_bicycle_checks(12, 6, [(3, 0), (0, 1), (0, 2)], [(0, 3), (1, 0), (2, 0)])[1:],
}

# ---------------------------------------------------------------------------------------
# BP reference


def sanitised(p):
    return 0.1 if not math.isfinite(p) else min(max(p, 1e-10), 0.9999999999)


def prior(p):
    p = sanitised(p)
    return math.log((1 - p) / p)


H_STEP = 19.75 / 65535
PHI_TABLE = -np.log(np.tanh((0.25 + np.arange(65536) * H_STEP) / 2))


def phi(x):
    if x == 0:
        return math.inf
    if x < 0.25:
        return -math.log(math.tanh(x / 2))
    if x >= 20:
        return 0.0
    t = (x - 0.25) / H_STEP
    i = min(int(math.floor(t)), 65534)
    return float(PHI_TABLE[i] + (PHI_TABLE[i + 1] - PHI_TABLE[i]) * (t - i))


def reference_bp(checks, n, p, method, syndrome, iterations):
    lam = prior(p)
    edges = [(c, q) for c, row in enumerate(checks) for q in row]  # check-edge order
    by_check, by_qubit = [[] for _ in checks], [[] for _ in range(n)]
    for e, (c, q) in enumerate(edges):
        by_check[c].append(e)
        by_qubit[q].append(e)  # walking the checks in order: qubit lists ascend
    r, m = [0.0] * len(edges), [0.0] * len(edges)
    L = [lam] * n
    finite = lambda mu: 1e6 if math.isinf(mu) else mu  # noqa: E731
    for _ in range(iterations):
        delta = 0.0
        if method == "relay":
            for c in range(len(checks)):
                new = []
                for e in by_check[c]:
                    q = edges[e][1]
                    others = [r[f] for f in by_qubit[q] if edges[f][0] != c]
                    negative = (syndrome[c] == 1) ^ (sum(x < 0 for x in others) % 2 == 1)
                    mu = finite(phi(sum(phi(abs(x)) for x in others)))
                    v = -mu if negative else mu
                    new.append(v)
                    updated = L[q] - r[e] + v
                    delta = max(delta, abs(updated - L[q]))
                    L[q] = updated
                for e, v in zip(by_check[c], new):
                    if abs(v - r[e]) > 1e-12:
                        r[e] = v
        else:
            for q in range(n):
                for e in by_qubit[q]:
                    m[e] = lam + sum(r[f] for f in by_qubit[q] if f != e)
            for c in range(len(checks)):
                for e in by_check[c]:
                    others = [m[f] for f in by_check[c] if f != e]
                    negative = (syndrome[c] == 1) ^ (sum(x < 0 for x in others) % 2 == 1)
                    if method == "min_sum":
                        mu = min((abs(x) for x in others), default=math.inf)
                    else:
                        mu = phi(sum(phi(abs(x)) for x in others))
                    mu = finite(mu)
                    r[e] = -mu if negative else mu
            for q in range(n):
                updated = lam + sum(r[f] for f in by_qubit[q])
                delta = max(delta, abs(updated - L[q]))
                L[q] = updated
        if delta < 1e-6:
            break
    return np.array(L)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("code", ["tiny", "ldpc", "hgp", "loose", "staircase"])
def test_bp_posteriors_match_the_reference(code, method):
    checks, n = CODES[code]
    H = parity_check_matrix(checks, n)
    rng = np.random.default_rng(len(code) * 7 + len(method))
    dec = vd.BPOSDDecoder(checks, n, 0.07, method)
    for shot in range(4):
        s = syndromes_of(H, sample_errors(rng, 1, n, 0.15))[0]
        if shot == 3:
            s = rng.integers(0, 4, size=len(checks)).astype(np.uint8)  # bytes 2 and 3 count as unflagged
        for iterations in (1, 2, 5, 50):
            got = dec.bp_decode(s, iterations)
            want = reference_bp(checks, n, 0.07, method, s, iterations)
            assert got.dtype == np.float64 and got.shape == (n,)
            if method == "min_sum":
                # Minima, signs and the same sums in the same order: nothing to round apart.
                np.testing.assert_array_equal(got, want, err_msg=f"{iterations} iterations")
            else:
                np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9, err_msg=f"{iterations} iterations")


# ---------------------------------------------------------------------------------------
# OSD reference


def key(llr):
    v = abs(llr) * 1e6
    if math.isnan(v):
        return 0
    if v >= 2.0**63:
        return 2**63 - 1
    whole = math.floor(v)
    return int(whole) + (1 if v - whole >= 0.5 else 0)  # halves away from zero


def solve_ordered(H, s, order, free):
    """The solution of H·x = s whose non-pivot variables (eliminating in `order`) hold `free`."""
    m, n = H.shape
    A = np.concatenate([H[:, order], s[:, None]], axis=1).astype(np.uint8)
    pivots, rank = {}, 0
    for pos in range(n):
        if rank == m:
            break
        hits = np.nonzero(A[rank:, pos])[0]
        if hits.size == 0:
            continue
        A[[rank, rank + hits[0]]] = A[[rank + hits[0], rank]]
        others = np.nonzero(A[:, pos])[0]
        A[others[others != rank]] ^= A[rank]
        pivots[pos] = rank
        rank += 1
    if A[rank:, n].any():
        return None
    sol = np.array([free[order[k]] for k in range(n)], dtype=np.uint8)
    is_free = np.array([k not in pivots for k in range(n)])
    for pos, row in pivots.items():
        sol[pos] = (A[row, n] + (A[row, :n] & sol & is_free).sum()) % 2
    x = np.zeros(n, dtype=np.uint8)
    x[order] = sol
    return x


def reference_osd(H, syndrome, L, osd_order):
    s = syndrome & 1
    n = H.shape[1]
    h = (np.asarray(L) < 0).astype(np.uint8)
    w_h = int(h.sum())
    faithful = bool(((H.astype(int) @ h) % 2 == s).all())
    if faithful and w_h <= min(4 * int(s.sum()) + 8, 2**32 - 1):
        return h
    keys = [key(x) for x in L]
    order = sorted(range(n), key=lambda q: (keys[q], -q))
    x = solve_ordered(H, s, order, h)
    best = h if x is None else x
    if faithful and w_h < best.sum():
        best = h
    if osd_order > 0:
        depth = min(n, max(2 * osd_order, 6))
        for k in range(1, min(osd_order, 8) + 1):
            improved = False
            for subset in itertools.combinations(range(depth), k):
                flipped = [order[i] for i in subset]
                y = solve_ordered(H, (s + H[:, flipped].sum(axis=1)) % 2, order, h)
                if y is None:
                    continue
                y[flipped] ^= 1
                if y.sum() < best.sum() and ((H.astype(int) @ y) % 2 == s).all():
                    best, improved = y, True
            if not improved:
                break
    return best


@pytest.mark.parametrize("osd_order", [0, 1, 3])
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("code", ["tiny", "ldpc", "hgp", "ring"])
def test_decode_is_the_reference_osd_of_its_own_posteriors(code, method, osd_order):
    # bp_decode with 50 iterations runs the very BP that decode runs, so OSD can be checked
    # exactly: order and ties, early accept, weight rule, sweep.
    checks, n = CODES[code]
    H = parity_check_matrix(checks, n)
    rng = np.random.default_rng(osd_order * 31 + len(method) + len(code))
    dec = vd.BPOSDDecoder(checks, n, 0.1, method, osd_order)
    syndromes = np.concatenate([syndromes_of(H, sample_errors(rng, 10, n, 0.2)),
                                rng.integers(0, 2, size=(3, len(checks)), dtype=np.uint8)])
    for s in syndromes:
        L = dec.bp_decode(s, 50)
        np.testing.assert_array_equal(dec.decode(s), reference_osd(H, s, L, osd_order))
        # With no BP iteration, OSD works on the prior (every key equal: descending index).
        np.testing.assert_array_equal(dec.decode_timed(s, 0.0), reference_osd(H, s, np.full(n, prior(0.1)), osd_order))


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("code", ["ldpc", "hgp", "bb"])
def test_corrections_reproduce_every_syndrome_in_the_column_space(code, method):
    checks, n = CODES[code]
    H = parity_check_matrix(checks, n)
    rng = np.random.default_rng(5)
    errors = np.concatenate([sample_errors(rng, 300, n, p) for p in (0.02, 0.08, 0.2)])
    s = syndromes_of(H, errors)
    for osd_order in (0, 2, 4):
        c = vd.BPOSDDecoder(checks, n, 0.05, method, osd_order).batch_decode(s)
        assert_faithful(H, s, c)
        if osd_order == 0:
            osd0 = c
        else:
            # The sweep starts from OSD-0's answer and only takes strictly lighter ones.
            assert (c.sum(axis=1) <= osd0.sum(axis=1)).all()
    if code == "hgp" and method != "relay":
        assert (c.sum(axis=1) < osd0.sum(axis=1)).any()


def test_huge_osd_order_sweeps_every_qubit_up_to_eight_flips():
    # max(2W, 6) must not wrap for a huge W: every qubit of the 8-qubit code is a candidate.
    checks, n = CODES["tiny"]
    H = parity_check_matrix(checks, n)
    dec = vd.BPOSDDecoder(checks, n, 0.3, "min_sum", 2**63)
    assert dec.osd_order == 2**63
    rng = np.random.default_rng(4)
    for s in syndromes_of(H, sample_errors(rng, 12, n, 0.3)):
        np.testing.assert_array_equal(dec.decode_timed(s, 0.0), reference_osd(H, s, np.full(n, prior(0.3)), 2**63))
        np.testing.assert_array_equal(dec.decode(s), reference_osd(H, s, dec.bp_decode(s, 50), 2**63))


def test_an_inconsistent_syndrome_returns_the_hard_decision():
    checks, n = CODES["ring"]
    s = np.zeros(n, dtype=np.uint8)
    s[[0, 3, 4]] = 1
    assert not in_column_space(parity_check_matrix(checks, n), s)
    for method in METHODS:
        dec = vd.BPOSDDecoder(checks, n, 0.1, method, 2)
        np.testing.assert_array_equal(dec.decode(s), (dec.bp_decode(s, 50) < 0).astype(np.uint8))


def test_a_heavy_faithful_decision_is_kept_when_osd_finds_nothing_lighter():
    # Above p = 1/2 the prior favours flips: on a ring with a zero syndrome the hard decision
    # is every qubit (faithful, weight 9 > 4·0 + 8); OSD's only other solution is all zeros
    # with free values taken from it, which it cannot reach, so the heavy decision stays.
    checks, n = CODES["ring"]
    dec = vd.BPOSDDecoder(checks, n, 0.9, "exact")
    s = np.zeros(n, dtype=np.uint8)
    assert (dec.bp_decode(s, 50) < 0).all()
    np.testing.assert_array_equal(dec.decode(s), np.ones(n, dtype=np.uint8))


# ---------------------------------------------------------------------------------------
# Batches: byte-identical to single decodes, on one and two pool threads

CHILD = r"""
import json, sys
import numpy as np
import velnor_decoder_v3 as vd
spec = json.load(open(sys.argv[1]))
s = np.load(sys.argv[2])
m = s.shape[1]
padded = np.ones((len(s), m + 3), dtype=np.uint8)  # padding that would look like defects
padded[:, :m] = s
out = {}
for method in ("exact", "min_sum", "relay"):
    for order in (0, 2):
        d = vd.BPOSDDecoder(spec["checks"], spec["n"], 0.08, method, order)
        key = f"{method}{order}"
        out[key + "/batch"] = d.batch_decode(s)
        out[key + "/flat"] = d.decode_batch_flat(padded.ravel(), len(s), m + 3).reshape(len(s), -1)
        out[key + "/rows"] = np.array([d.decode(r) for r in s], dtype=np.uint8)
np.savez(sys.argv[3], **out)
"""


def test_batches_equal_single_decodes_on_one_and_two_threads(tmp_path):
    checks, n = CODES["hgp"]
    H = parity_check_matrix(checks, n)
    rng = np.random.default_rng(11)
    s = syndromes_of(H, np.concatenate([sample_errors(rng, 60, n, p) for p in (0.03, 0.1, 0.2)]))
    (tmp_path / "spec.json").write_text(json.dumps({"checks": checks, "n": n}))
    np.save(tmp_path / "s.npy", s)
    runs = {}
    for threads in ("1", "2"):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VELNOR_")}
        env["VELNOR_NUM_THREADS"] = threads
        out = tmp_path / f"out{threads}.npz"
        subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "spec.json"), str(tmp_path / "s.npy"), str(out)],
                       env=env, check=True, timeout=300)
        with np.load(out) as f:
            runs[threads] = {k: f[k] for k in f.files}
    reference = runs["1"]
    for k, one in reference.items():
        rows = reference[k.split("/")[0] + "/rows"]
        np.testing.assert_array_equal(one, rows, err_msg=k)
        np.testing.assert_array_equal(runs["2"][k], one, err_msg=k + " on two threads")
        assert_faithful(H, s, one)


@pytest.mark.parametrize("method", ["exact", "min_sum"])
@pytest.mark.parametrize("code", ["loose", "staircase", "ldpc", "bb"])
def test_single_decodes_equal_batch_rows(code, method):
    # Batches run eight shots side by side, single shots eight nodes (or one): the same
    # posteriors either way, so the same corrections.
    checks, n = CODES[code]
    H = parity_check_matrix(checks, n)
    rng = np.random.default_rng(len(code) + 3 * len(method))
    s = np.concatenate([syndromes_of(H, sample_errors(rng, 20, n, 0.1)),
                        rng.integers(0, 2, size=(5, len(checks)), dtype=np.uint8)])
    dec = vd.BPOSDDecoder(checks, n, 0.05, method, 2)
    np.testing.assert_array_equal(np.array([dec.decode(r) for r in s]), dec.batch_decode(s))


# ---------------------------------------------------------------------------------------
# Edge cases


@pytest.mark.parametrize("p, effective", [
    (float("nan"), 0.1), (float("inf"), 0.1), (float("-inf"), 0.1), (0.0, 1e-10), (-2.0, 1e-10),
    (1.0, 0.9999999999), (3.0, 0.9999999999), (0.5, 0.5), (0.01, 0.01),
])
def test_error_rate_is_sanitised(p, effective):
    checks, n = CODES["tiny"]
    dec = vd.BPOSDDecoder(checks, n, p)
    assert dec.error_rate == effective
    s = np.array([1, 0, 1, 1, 0, 0], dtype=np.uint8)
    # No iteration: the prior of the effective rate on every qubit.
    np.testing.assert_allclose(dec.bp_decode(s, 0), np.full(n, prior(effective)), rtol=1e-12)


def test_half_rate_keeps_every_message_at_zero_and_osd0_answers():
    checks, n = CODES["hgp"]
    H = parity_check_matrix(checks, n)
    s = syndromes_of(H, sample_errors(np.random.default_rng(2), 1, n, 0.1))[0]
    # (Relay differs: a qubit in one check hears ±1e6 from it whatever the prior.)
    for method in ("exact", "min_sum"):
        dec = vd.BPOSDDecoder(checks, n, 0.5, method)
        assert not dec.bp_decode(s, 20).any()
        np.testing.assert_array_equal(dec.decode(s), reference_osd(H, s, np.zeros(n), 0))


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("code", list(CODES))
def test_all_zero_syndrome_gives_no_flips(code, method):
    checks, n = CODES[code]
    s = np.zeros(len(checks), dtype=np.uint8)
    dec = vd.BPOSDDecoder(checks, n, 0.05, method, 3)
    assert not dec.decode(s).any()
    assert (dec.bp_decode(s, 50) > 0).all()


def test_relay_first_iteration():
    checks, n = CODES["tiny"]
    s = np.array([1, 0, 0, 1, 1, 1], dtype=np.uint8)
    dec = vd.BPOSDDecoder(checks, n, 0.1, "relay")
    lam = prior(0.1)
    L = dec.bp_decode(s, 1)
    # q0 (check 0, flagged) and q7 (check 5, flagged) get -1e6, and q4, listed twice by
    # unflagged check 2 and nowhere else, +1e6 from each listing; every other qubit is in two
    # or more checks and keeps λ while all messages into it are 0.
    expected = np.full(n, lam)
    expected[[0, 7]] = lam - 1e6
    expected[4] = lam + 2e6
    np.testing.assert_array_equal(L, expected)
    s[0] = 0
    assert dec.bp_decode(s, 1)[0] == lam + 1e6


def test_syndrome_bytes_2_and_3():
    # BP reads "byte equals 1", OSD reads bit 0: a 2 is unflagged for both, a 3 only for BP.
    checks, n = CODES["ldpc"]
    H = parity_check_matrix(checks, n)
    rng = np.random.default_rng(8)
    for method in METHODS:
        dec = vd.BPOSDDecoder(checks, n, 0.05, method, 1)
        for e in sample_errors(rng, 6, n, 0.15):
            s = syndromes_of(H, e)
            flagged, clear = np.nonzero(s)[0], np.nonzero(s == 0)[0]
            with_two = s.copy()
            with_two[clear[:2]] = 2
            np.testing.assert_array_equal(dec.decode(with_two), dec.decode(s))
            with_three = s.copy()
            with_three[flagged[:2]] = 3
            as_zero = s.copy()
            as_zero[flagged[:2]] = 0
            L = dec.bp_decode(with_three, 50)
            np.testing.assert_array_equal(L, dec.bp_decode(as_zero, 50))
            c = dec.decode(with_three)
            np.testing.assert_array_equal(c, reference_osd(H, s, L, 1))
            assert_faithful(H, s, c)


def test_decode_timed():
    checks, n = CODES["hgp"]
    H = parity_check_matrix(checks, n)
    s = syndromes_of(H, sample_errors(np.random.default_rng(3), 1, n, 0.12))[0]
    dec = vd.BPOSDDecoder(checks, n, 0.05, "min_sum", 2)
    on_prior = reference_osd(H, s, np.full(n, prior(0.05)), 2)
    for ms in (0.0, -1.0, -math.inf):
        np.testing.assert_array_equal(dec.decode_timed(s, ms), on_prior)
    for ms in (1e9, math.inf):
        np.testing.assert_array_equal(dec.decode_timed(s, ms), dec.decode(s))


def test_shapes_and_sizes():
    checks, n = CODES["tiny"]
    dec = vd.BPOSDDecoder(checks, None, 0.1)
    assert (dec.n_checks, dec.n_qubits, dec.bp_method, dec.osd_order) == (6, 8, "exact", 0)
    out = dec.batch_decode(np.zeros((0, 6), dtype=np.uint8))
    assert out.shape == (0, 8) and out.dtype == np.uint8
    assert dec.decode_batch_flat(np.zeros(0, dtype=np.uint8), 0, 6).shape == (0,)
    s = np.array([1, 0, 0, 1, 1, 0], dtype=np.uint8)
    # decode, decode_timed and bp_decode take any shape holding n_checks bytes.
    np.testing.assert_array_equal(dec.decode(s.reshape(2, 3)), dec.decode(s))
    np.testing.assert_array_equal(dec.decode_timed(s.reshape(3, 1, 2), 1e9), dec.decode(s))
    np.testing.assert_array_equal(dec.bp_decode(s.reshape(6, 1), 9), dec.bp_decode(s, 9))
    # Trailing qubits that no check lists.
    wide = vd.BPOSDDecoder(checks, 11, 0.1, "min_sum", 2)
    assert wide.n_qubits == 11 and wide.decode(s)[8:].tolist() == [0, 0, 0]


def raises(message, call):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("checks, n_qubits, message", [
    ([], None, "check_to_qubits must be non-empty"),
    ([[0], []], None, "All checks must be non-empty"),
    ([[4294967295], []], 1, "All checks must be non-empty"),
    ([[0, 4294967295]], 2, "qubit index u32::MAX is reserved"),
    ([[0, 7], [3]], 5, "qubit index 7 >= n_qubits 5 (largest allowed index is 4)"),
    ([[0]], 0, "qubit index 0 >= n_qubits 0 (largest allowed index is 0)"),
])
def test_construction_errors_in_order(checks, n_qubits, message):
    raises(message, lambda: vd.BPOSDDecoder(checks, n_qubits, 0.1))


def test_n_qubits_none_takes_the_largest_index():
    assert vd.BPOSDDecoder([[3, 9], [9]], None, 0.1).n_qubits == 10
    assert vd.BPOSDDecoder([[3, 9], [9]], 10, 0.1).n_qubits == 10


@pytest.mark.parametrize("name, shown", [
    ("foo", '"foo"'), ("", '""'), ("EXACT", '"EXACT"'), ("min-sum", '"min-sum"'), ('a"b', r'"a\"b"'),
    ("a\\b", r'"a\\b"'), ("x\ny\tz\r", r'"x\ny\tz\r"'), ("\x00\x01\x7f", r'"\0\u{1}\u{7f}"'), ("é'", "\"é'\""),
])
def test_bp_method_error_text(name, shown):
    raises('bp_method must be "exact" or "min_sum", got ' + shown, lambda: vd.BPOSDDecoder([[0, 1]], None, 0.1, name))


@pytest.mark.parametrize("name, method", [(None, "exact"), ("exact", "exact"), ("min_sum", "min_sum"),
                                          ("relay", "relay")])
def test_bp_method_names(name, method):
    assert vd.BPOSDDecoder([[0, 1]], None, 0.1, bp_method=name, osd_order=None).bp_method == method


def test_array_errors():
    dec = vd.BPOSDDecoder(*CODES["tiny"], 0.1)
    s = np.zeros(12, dtype=np.uint8)
    raises("Syndrome length 5 != n_checks 6", lambda: dec.decode(s[:5]))
    raises("Syndrome length 12 != n_checks 6", lambda: dec.decode_timed(s, 1.0))
    raises("Syndrome length 2 != n_checks 6", lambda: dec.bp_decode(s[:2], 1))
    raises("Invalid syndrome: The given array is not contiguous", lambda: dec.decode(s[::2]))
    raises("Expected shape (batch, 6), got [2, 5]", lambda: dec.batch_decode(np.zeros((2, 5), np.uint8)))
    raises("Expected shape (batch, 6), got [6]", lambda: dec.batch_decode(np.zeros(6, np.uint8)))
    raises("Expected shape (batch, 6), got [1, 1, 6]", lambda: dec.batch_decode(np.zeros((1, 1, 6), np.uint8)))
    raises("Invalid syndromes: The given array is not contiguous",
           lambda: dec.batch_decode(np.zeros((2, 12), np.uint8)[:, ::2]))
    raises("Expected 14 bytes for 2 shots × stride 7, got 12", lambda: dec.decode_batch_flat(s, 2, 7))
    raises("Invalid syndromes array: The given array is not contiguous",
           lambda: dec.decode_batch_flat(np.zeros(24, np.uint8)[::2], 2, 6))
    with pytest.raises(TypeError):
        dec.decode(s[:6].astype(np.int64))


def test_a_stride_below_n_checks_is_refused_before_reading():
    # Five shots at stride 4 of a 6-check code: the last shot would read 2 bytes past the
    # buffer.
    dec = vd.BPOSDDecoder(*CODES["tiny"], 0.1)
    buf = np.zeros(20, dtype=np.uint8)
    with pytest.raises(ValueError) as info:
        dec.decode_batch_flat(buf, 5, 4)
    assert "stride 4" in str(info.value) and "n_checks 6" in str(info.value)


def test_reporting_entry_points():
    # decode, batch_decode and decode_batch_flat report one sample each; decode_timed and
    # bp_decode none (fresh interpreters: the window is process-wide).
    setup = ("d = vd.BPOSDDecoder([[0, 1], [1, 2]], None, 0.1)\ns = np.array([1, 0], dtype=np.uint8)\n"
             "import json\n")
    for call, reports in [("d.decode(s)", True), ("d.batch_decode(np.tile(s, (5, 1)))", True),
                          ("d.decode_batch_flat(np.tile(s, 5), 5, 2)", True),
                          ("d.decode_timed(s, 1.0); d.bp_decode(s, 5)", False)]:
        out = run_fresh(setup + call + "\nprint(json.dumps(vd.get_latency_quantiles()))")
        assert (json.loads(out.strip().splitlines()[-1]) is not None) == reports, call


# ---------------------------------------------------------------------------------------
# Fuzz: a plain error or a faithful-shaped correction, never a crash

ACCEPTED = (ValueError, TypeError, OverflowError, MemoryError)
FUZZ = settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])

index = st.one_of(st.integers(0, 9), st.sampled_from([4294967295, 4294967296, -1, 2**40]))
layout = st.one_of(
    st.lists(st.lists(st.integers(0, 9), min_size=1, max_size=5), min_size=1, max_size=7),
    st.lists(st.lists(index, max_size=4), max_size=5),
    st.lists(st.one_of(st.lists(st.integers(0, 5)), st.text(max_size=2), st.none(), st.integers()), max_size=3),
    st.text(max_size=3), st.none(), st.integers(),
)
n_qubits = st.one_of(st.none(), st.integers(0, 14), st.integers(-2, -1), st.sampled_from([2**40, 2**64]),
                     st.floats(), st.text(max_size=1))
rate = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.integers(-3, 3), st.text(max_size=1), st.none())
method = st.one_of(st.none(), st.sampled_from(METHODS), st.text(max_size=4), st.integers())
order = st.one_of(st.none(), st.integers(0, 12), st.integers(-2, -1), st.sampled_from([2**64]), st.floats())


@st.composite
def array_like(draw, n):
    shape = draw(st.one_of(st.just((n,)), st.tuples(st.integers(0, 4), st.just(n)),
                           st.lists(st.integers(0, 5), max_size=3).map(tuple)))
    dtype = draw(st.sampled_from([np.uint8] * 6 + [np.int64, np.float64, np.bool_]))
    a = np.random.default_rng(draw(st.integers(0, 2**32 - 1))).integers(0, 4, size=shape).astype(dtype)
    kind = draw(st.sampled_from(["plain"] * 5 + ["strided", "fortran", "list", "none"]))
    if kind == "strided" and a.ndim:
        a = np.repeat(a, 2, axis=-1)[..., ::2]
    elif kind == "fortran":
        a = np.asfortranarray(a)
    elif kind == "list":
        return a.tolist()
    elif kind == "none":
        return None
    return a


@FUZZ
@given(checks=layout, n=n_qubits, p=rate, bp_method=method, osd_order=order, data=st.data())
def test_fuzz_construction_and_every_entry_point(checks, n, p, bp_method, osd_order, data):
    try:
        dec = vd.BPOSDDecoder(checks, n, p, bp_method, osd_order)
    except ACCEPTED:
        return
    m, nq = dec.n_checks, dec.n_qubits
    H = parity_check_matrix(checks, nq)
    draw = data.draw
    entry = draw(st.sampled_from(["decode", "batch_decode", "decode_batch_flat", "decode_timed", "bp_decode"]))
    syn = draw(array_like(m))
    try:
        if entry == "decode":
            got = dec.decode(syn)[None, :]
        elif entry == "batch_decode":
            got = dec.batch_decode(syn)
        elif entry == "decode_batch_flat":
            shots, stride = draw(st.integers(0, 4)), draw(st.integers(0, m + 2))
            got = dec.decode_batch_flat(syn, shots, stride).reshape(shots, nq)
            syn = np.stack([syn.ravel()[i * stride:i * stride + m] for i in range(shots)]) if shots else \
                np.zeros((0, m), np.uint8)
        elif entry == "decode_timed":
            got = dec.decode_timed(syn, draw(st.floats(allow_nan=True)))[None, :]
        else:
            L = dec.bp_decode(syn, draw(st.integers(0, 60)))
            assert L.shape == (nq,) and L.dtype == np.float64 and not np.isnan(L).any()
            return
    except ACCEPTED:
        return
    assert isinstance(syn, np.ndarray) and syn.dtype == np.uint8
    rows = np.asarray(syn).reshape(-1, m)
    assert got.dtype == np.uint8 and got.shape == (len(rows), nq) and np.isin(got, (0, 1)).all()
    for r, c in zip(rows, got):
        if in_column_space(H, r & 1):
            assert ((H.astype(int) @ c) % 2 == (r & 1)).all()
        if entry != "decode_timed":
            np.testing.assert_array_equal(c, dec.decode(np.ascontiguousarray(r)))
