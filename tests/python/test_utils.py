"""Code generators, layout conversions, distance estimate, detection events and the
64-byte-strided syndrome buffer helpers, as Python callers use them."""

import inspect
import random
from collections import Counter

import numpy as np
import pytest

import velnor_decoder_v3 as v
from conftest import plain_signature

U32_MAX = 2**32 - 1


def grid(d):
    return np.arange(d * d).reshape(d, d)


def plaquettes(d, step):
    """Rows of [q(r,c), q(r,c+s), q(r+s,c), q(r+s,c+s)] on the periodic grid, row-major."""
    g = grid(d)
    right = np.roll(g, -step, axis=1)
    down = np.roll(g, -step, axis=0)
    diag = np.roll(right, -step, axis=0)
    return np.stack([g, right, down, diag], axis=-1).reshape(-1, 4).tolist()


# ---------------------------------------------------------------------------------------
# Module surface


FUNCTIONS = [
    ("py_check_to_edges", "(check_to_qubits)"),
    ("py_generate_parity_check_matrix", "(check_to_qubits, n_qubits=None)"),
    ("py_generate_ring_code_checks", "(distance)"),
    ("py_generate_surface_code_checks", "(distance)"),
    ("py_generate_toy_code_checks", "(distance)"),
    ("py_generate_repetition_code_checks", "(distance)"),
    ("py_compute_detector_differences", "(history)"),
    ("py_generate_space_time_surface_code_checks", "(distance, rounds)"),
    ("py_generate_triangular_color_code_4_8_8_checks", "(distance)"),
    ("py_generate_biconnected_qldpc_checks", "(n_qubits, degree)"),
    ("py_generate_bivariate_bicycle_checks", "(l, m, a_terms, b_terms)"),
    ("py_estimate_distance", "(check_to_qubits, n_qubits=None)"),
    ("syndrome_buffer_geometry", "(arr)"),
    ("aligned_syndrome_buffer", "(shots, n_checks)"),
]


def test_functions_registered_in_order_with_signatures():
    names = [n for n in vars(v) if n in dict(FUNCTIONS)]
    assert names == [n for n, _ in FUNCTIONS]
    for name, params in FUNCTIONS:
        f = getattr(v, name)
        assert plain_signature(f) == params
        assert f.__doc__.startswith(f"{name}{params}\n--\n")


def test_arguments_by_keyword():
    assert v.py_generate_space_time_surface_code_checks(rounds=1, distance=2) == v.py_generate_surface_code_checks(2)
    assert v.py_generate_biconnected_qldpc_checks(degree=2, n_qubits=4)[1] == 4
    assert v.py_generate_parity_check_matrix(check_to_qubits=[[0]], n_qubits=3).shape == (1, 3)
    assert v.aligned_syndrome_buffer(n_checks=1, shots=2).shape == (2, 64)


# ---------------------------------------------------------------------------------------
# Generators


def test_repetition():
    assert v.py_generate_repetition_code_checks(0) == ([], 0)
    assert v.py_generate_repetition_code_checks(1) == ([], 1)
    assert v.py_generate_repetition_code_checks(5) == ([[0, 1], [1, 2], [2, 3], [3, 4]], 5)


def test_ring():
    assert v.py_generate_ring_code_checks(0) == ([], 0)
    assert v.py_generate_ring_code_checks(1) == ([[0, 0]], 1)
    assert v.py_generate_ring_code_checks(2) == ([[0, 1], [1, 2], [2, 3], [3, 0]], 4)
    checks, n = v.py_generate_ring_code_checks(4)
    assert n == 16 and len(checks) == 16
    # A single cycle: every qubit in exactly two checks, consecutive checks share a qubit.
    assert Counter(q for c in checks for q in c) == {q: 2 for q in range(16)}
    assert all(checks[i][1] == checks[(i + 1) % 16][0] for i in range(16))


def test_toy():
    assert v.py_generate_toy_code_checks(0) == ([], 0)
    assert v.py_generate_toy_code_checks(1) == ([[0, 0, 0, 0], [0, 0, 0, 0]], 1)
    for d in (2, 3, 5):
        checks, n = v.py_generate_toy_code_checks(d)
        assert n == d * d
        assert checks == plaquettes(d, 1) * 2


def test_surface_small():
    checks, n = v.py_generate_surface_code_checks(2)
    assert n == 4 and len(checks) == 8
    assert checks[0] == [0, 1, 2, 3] and checks[4] == [0, 1, 2, 3]


@pytest.mark.parametrize("d", [2, 3, 4, 7])
def test_surface_layout(d):
    checks, n = v.py_generate_surface_code_checks(d)
    assert n == d * d
    assert checks == plaquettes(d, 1) + plaquettes(d, -1)
    assert Counter(q for c in checks for q in c) == {q: 8 for q in range(n)}
    # Each mirror plaquette covers the qubits of a forward plaquette.
    assert sorted(map(sorted, checks[: d * d])) == sorted(map(sorted, checks[d * d :]))


@pytest.mark.parametrize("d", [0, 1])
def test_surface_rejects_small_distance(d):
    with pytest.raises(ValueError, match=r"^distance must be >= 2$"):
        v.py_generate_surface_code_checks(d)


def test_space_time_surface_shifted_copies():
    checks, n = v.py_generate_space_time_surface_code_checks(3, 2)
    assert n == 18 and len(checks) == 36
    assert checks[18:] == [[q + 9 for q in c] for c in checks[:18]]
    for d, rounds in [(2, 1), (2, 4), (4, 3)]:
        base, nb = v.py_generate_surface_code_checks(d)
        checks, n = v.py_generate_space_time_surface_code_checks(d, rounds)
        assert n == rounds * nb
        assert checks == [[q + w * nb for q in c] for w in range(rounds) for c in base]


@pytest.mark.parametrize("args", [(1, 1), (0, 3), (2, 0), (5, 0)])
def test_space_time_rejects(args):
    with pytest.raises(ValueError, match=r"^distance must be >= 2 and rounds must be > 0$"):
        v.py_generate_space_time_surface_code_checks(*args)


def triangle_position(q):
    """(row, column) of qubit q on the triangle whose row k holds k + 1 qubits."""
    row = 0
    while q > row:
        q -= row + 1
        row += 1
    return row, q


def test_color_code():
    assert v.py_generate_triangular_color_code_4_8_8_checks(3) == ([[0, 1, 2, 4]], 6)
    checks, n = v.py_generate_triangular_color_code_4_8_8_checks(5)
    assert n == 15 and len(checks) == 6
    for d in (3, 5, 7, 9):
        checks, n = v.py_generate_triangular_color_code_4_8_8_checks(d)
        assert n == d * (d + 1) // 2 and len(checks) == (d - 2) * (d - 1) // 2
        cells = [[triangle_position(q) for q in c] for c in checks]
        expected = [
            [(k, j), (k + 1, j), (k + 1, j + 1), (k + 2, j + 1)] for k in range(d - 2) for j in range(k + 1)
        ]
        assert cells == expected


@pytest.mark.parametrize("d", [0, 1, 2, 4, 6])
def test_color_code_rejects(d):
    with pytest.raises(ValueError, match=r"^distance must be odd and >= 3 for triangular color code$"):
        v.py_generate_triangular_color_code_4_8_8_checks(d)


def qldpc_reference(n, g):
    out = []
    for i in range(n):
        # (i + 3j) mod n cycles within n steps of j.
        idx = sorted({(i + 3 * j) % n for j in range(min(g, n))})
        if len(idx) >= 2:
            out.append(idx)
    return out


@pytest.mark.parametrize("n,g", [(6, 3), (4, 2), (5, 7), (9, 4), (9, 30), (12, 5), (13, 2), (7, U32_MAX)])
def test_biconnected_qldpc(n, g):
    checks, nq = v.py_generate_biconnected_qldpc_checks(n, g)
    assert nq == n
    assert checks == qldpc_reference(n, g)


def test_biconnected_qldpc_first_check():
    checks, _ = v.py_generate_biconnected_qldpc_checks(6, 3)
    assert checks[0] == [0, 3]


@pytest.mark.parametrize("args", [(3, 2), (0, 5), (4, 1), (100, 0)])
def test_biconnected_qldpc_rejects(args):
    with pytest.raises(ValueError, match=r"^n_qubits must be >= 4 and degree must be >= 2$"):
        v.py_generate_biconnected_qldpc_checks(*args)


# ---------------------------------------------------------------------------------------
# Bivariate bicycle codes


def gf2_rank(m):
    m = np.array(m, dtype=np.uint8) & 1
    rank = 0
    for col in range(m.shape[1]):
        rows = np.nonzero(m[rank:, col])[0]
        if len(rows) == 0:
            continue
        pivot = rank + rows[0]
        m[[rank, pivot]] = m[[pivot, rank]]
        others = np.nonzero(m[:, col])[0]
        m[others[others != rank]] ^= m[rank]
        rank += 1
        if rank == m.shape[0]:
            break
    return rank


def shift(k):
    return np.roll(np.eye(k, dtype=np.int64), 1, axis=1)  # S[r][(r + 1) mod k] = 1


def bb_matrices(l, m, a_terms, b_terms):
    """H_X = [A | B] and H_Z = [B^T | A^T] from Kronecker products of cyclic shifts."""
    x, y = np.kron(shift(l), np.eye(m, dtype=np.int64)), np.kron(np.eye(l, dtype=np.int64), shift(m))

    def poly(terms):
        return sum((np.linalg.matrix_power(x, i % l) @ np.linalg.matrix_power(y, j % m) for i, j in terms),
                   np.zeros((l * m, l * m), dtype=np.int64)) % 2

    a, b = poly(a_terms), poly(b_terms)
    return np.hstack([a, b]), np.hstack([b.T, a.T])


def dense(checks, n):
    return v.py_generate_parity_check_matrix(checks, n).astype(np.int64)


GROSS = (12, 6, [(3, 0), (0, 1), (0, 2)], [(0, 3), (1, 0), (2, 0)])
# [[n, k]] of the published family (Bravyi et al., "High-threshold and low-overhead
# fault-tolerant quantum memory", Table 3).
BB_CODES = [
    (GROSS, 144, 12),
    ((6, 6, [(3, 0), (0, 1), (0, 2)], [(0, 3), (1, 0), (2, 0)]), 72, 12),
    ((15, 3, [(9, 0), (0, 1), (0, 2)], [(0, 0), (2, 0), (7, 0)]), 90, 8),
    ((9, 6, [(3, 0), (0, 1), (0, 2)], [(0, 3), (1, 0), (2, 0)]), 108, 8),
    ((12, 12, [(3, 0), (0, 2), (0, 7)], [(0, 3), (1, 0), (2, 0)]), 288, 12),
]


@pytest.mark.parametrize("args, n, k", BB_CODES)
def test_bivariate_bicycle_published_parameters(args, n, k):
    x_checks, z_checks, nq = v.py_generate_bivariate_bicycle_checks(*args)
    assert nq == n and len(x_checks) == len(z_checks) == n // 2
    hx, hz = dense(x_checks, n), dense(z_checks, n)
    assert n - gf2_rank(hx) - gf2_rank(hz) == k
    assert not ((hx @ hz.T) % 2).any()
    # Weight-6 checks, every qubit in three checks of each kind.
    for h in (hx, hz):
        assert (h.sum(axis=1) == 6).all() and (h.sum(axis=0) == 3).all()
    # The matrices are the Kronecker-product definition, row for row.
    ref_x, ref_z = bb_matrices(*args)
    assert (hx == ref_x).all() and (hz == ref_z).all()
    assert all(c == sorted(set(c)) for c in x_checks + z_checks)


@pytest.mark.parametrize("l, m, a_terms, b_terms", [
    (1, 1, [(0, 0)], [(0, 0)]),
    (3, 1, [(1, 0)], [(0, 0), (2, 0)]),
    (2, 5, [(1, 3), (0, 0), (1, 1)], [(0, 4)]),
    (4, 3, [(-1, 0), (0, -2), (5, 7)], [(0, 0), (1, 1), (2, 2)]),  # reduced mod l and m
    (4, 3, [(1, 0), (1, 0), (1, 0), (0, 1)], [(2, 1), (6, 4), (0, 0)]),  # x^1 thrice is x^1; x^2 y == x^6 y^4
])
def test_bivariate_bicycle_small_layouts_follow_the_definition(l, m, a_terms, b_terms):
    x_checks, z_checks, n = v.py_generate_bivariate_bicycle_checks(l, m, a_terms, b_terms)
    assert n == 2 * l * m
    ref_x, ref_z = bb_matrices(l, m, a_terms, b_terms)
    assert (dense(x_checks, n) == ref_x).all() and (dense(z_checks, n) == ref_z).all()
    assert not ((ref_x @ ref_z.T) % 2).any()


def test_bivariate_bicycle_repeated_monomials_cancel():
    plain = v.py_generate_bivariate_bicycle_checks(6, 6, [(3, 0), (0, 1)], [(0, 3), (1, 0)])
    doubled = v.py_generate_bivariate_bicycle_checks(6, 6, [(3, 0), (0, 1), (1, 1), (7, 7)], [(0, 3), (1, 0)])
    assert doubled == plain
    assert v.py_generate_bivariate_bicycle_checks(6, 6, [(-3, 6)], [(0, -3)]) == \
        v.py_generate_bivariate_bicycle_checks(6, 6, [(3, 0)], [(0, 3)])


def test_bivariate_bicycle_result_is_plain_python():
    result = v.py_generate_bivariate_bicycle_checks(*GROSS)
    assert type(result) is tuple and len(result) == 3
    x_checks, z_checks, n = result
    assert type(n) is int
    for checks in (x_checks, z_checks):
        assert type(checks) is list
        assert all(type(c) is list and all(type(q) is int and 0 <= q < n for q in c) for c in checks)
    # Each layout is a decoder's check_to_qubits as it is.
    assert len(v.BlossomDecoder(z_checks, n, None).decode(np.zeros(len(z_checks), np.uint8))) == n


@pytest.mark.parametrize("args, message", [
    ((0, 6, [(0, 0)], [(0, 0)]), r"^l and m must be >= 1, got l = 0 and m = 6$"),
    ((6, 0, [(0, 0)], [(0, 0)]), r"^l and m must be >= 1, got l = 6 and m = 0$"),
    ((6, 6, [], [(0, 0)]), r"^a_terms must hold at least one monomial"),
    ((6, 6, [(0, 0)], [(1, 2), (7, 8)]), r"^b_terms must hold at least one monomial"),
    ((6, 6, [(0, 0, 1)], [(0, 0)]), r"^a_terms\[0\] must be an \(i, j\) exponent pair, got 3 values$"),
    ((6, 6, [(0, 0)], [(1, 0), (2,)]), r"^b_terms\[1\] must be an \(i, j\) exponent pair, got 1 values$"),
    ((65536, 32768, [(0, 0)], [(0, 0)]), r"32-bit"),
])
def test_bivariate_bicycle_rejects(args, message):
    with pytest.raises(ValueError, match=message):
        v.py_generate_bivariate_bicycle_checks(*args)


@pytest.mark.parametrize("args", [
    (-1, 3, [(0, 0)], [(0, 0)]),
    (2**32, 3, [(0, 0)], [(0, 0)]),
    (3.0, 3, [(0, 0)], [(0, 0)]),
    (3, 3, [(0, 1.0)], [(0, 0)]),
    (3, 3, [(True, 0)], [(0, 0)]),
    (3, 3, [(0, "1")], [(0, 0)]),
    (3, 3, [(0, 2**63)], [(0, 0)]),
    (3, 3, [0, 1], [(0, 0)]),
    (3, 3, "ab", [(0, 0)]),
    (3, 3, [(0, 0)], 5),
])
def test_bivariate_bicycle_conversion_errors(args):
    with pytest.raises((TypeError, OverflowError), match="^(l|m|a_terms|b_terms)"):
        v.py_generate_bivariate_bicycle_checks(*args)


GENERATED = [
    lambda: v.py_generate_repetition_code_checks(9),
    lambda: v.py_generate_ring_code_checks(3),
    lambda: v.py_generate_toy_code_checks(4),
    lambda: v.py_generate_surface_code_checks(5),
    lambda: v.py_generate_space_time_surface_code_checks(3, 3),
    lambda: v.py_generate_triangular_color_code_4_8_8_checks(7),
    lambda: v.py_generate_biconnected_qldpc_checks(20, 4),
]


@pytest.mark.parametrize("make", GENERATED)
def test_generated_layouts_are_plain_python(make):
    result = make()
    assert type(result) is tuple and len(result) == 2
    checks, n = result
    assert type(checks) is list and type(n) is int
    assert all(type(c) is list and all(type(q) is int and 0 <= q < n for q in c) for c in checks)


@pytest.mark.parametrize(
    "call",
    [
        lambda: v.py_generate_ring_code_checks(65536),
        lambda: v.py_generate_toy_code_checks(65536),
        lambda: v.py_generate_surface_code_checks(65536),
        lambda: v.py_generate_surface_code_checks(U32_MAX),
        lambda: v.py_generate_space_time_surface_code_checks(65536, 1),
        lambda: v.py_generate_space_time_surface_code_checks(65535, 2),
        lambda: v.py_generate_space_time_surface_code_checks(2, 2**30),
        lambda: v.py_generate_space_time_surface_code_checks(U32_MAX, U32_MAX),
        lambda: v.py_generate_triangular_color_code_4_8_8_checks(92683),  # 92683 * 92684 / 2 > 2**32 - 1
        lambda: v.py_generate_triangular_color_code_4_8_8_checks(U32_MAX),
    ],
)
def test_qubit_count_beyond_32_bits_rejected(call):
    with pytest.raises(ValueError, match="32-bit"):
        call()


def test_qubit_count_message_names_values():
    with pytest.raises(ValueError, match=r"distance 65536 .*4294967296 qubits"):
        v.py_generate_surface_code_checks(65536)
    with pytest.raises(ValueError, match=r"distance 65535 and rounds 2"):
        v.py_generate_space_time_surface_code_checks(65535, 2)


@pytest.mark.parametrize("bad", [-1, 2**32, 2.0, None, [3], "3"])
def test_size_arguments_refused_at_conversion(bad):
    # Wrong types are TypeErrors, out-of-range integers OverflowErrors; both name the argument.
    with pytest.raises((TypeError, OverflowError), match="distance"):
        v.py_generate_repetition_code_checks(bad)
    with pytest.raises((TypeError, OverflowError), match="degree"):
        v.py_generate_biconnected_qldpc_checks(8, bad)


# ---------------------------------------------------------------------------------------
# Layout conversions


def test_parity_check_matrix_examples():
    h = v.py_generate_parity_check_matrix([[0, 0, 2]])
    assert h.dtype == np.uint8 and h.flags["C_CONTIGUOUS"] and h.flags["WRITEABLE"]
    assert h.tolist() == [[1, 0, 1]]
    assert v.py_generate_parity_check_matrix([]).shape == (0, 1)
    assert v.py_generate_parity_check_matrix([], n_qubits=5).shape == (0, 5)
    assert v.py_generate_parity_check_matrix([[]]).tolist() == [[0]]
    assert v.py_generate_parity_check_matrix([[3], []], n_qubits=0).shape == (2, 0)
    assert v.py_generate_parity_check_matrix([[0, 4, 1]], n_qubits=2).tolist() == [[1, 1]]
    assert v.py_generate_parity_check_matrix(((1,), np.array([0, 2]))).tolist() == [[0, 1, 0], [1, 0, 1]]


def test_parity_check_matrix_matches_supports():
    rng = random.Random(5)
    for _ in range(50):
        checks = [[rng.randrange(30) for _ in range(rng.randrange(6))] for _ in range(rng.randrange(1, 12))]
        n = rng.choice([None, rng.randrange(0, 40)])
        h = v.py_generate_parity_check_matrix(checks, n)
        width = n if n is not None else 1 + max((q for c in checks for q in c), default=0)
        assert h.shape == (len(checks), width)
        for i, c in enumerate(checks):
            assert set(np.flatnonzero(h[i]).tolist()) == {q for q in c if q < width}


def test_parity_check_matrix_of_generated_code():
    checks, n = v.py_generate_surface_code_checks(4)
    h = v.py_generate_parity_check_matrix(checks, n)
    assert h.shape == (32, 16)
    assert (h.sum(axis=0) == 8).all() and (h.sum(axis=1) == 4).all()


def test_parity_check_matrix_shape_overflow():
    with pytest.raises(ValueError, match=r"\(2, 9223372036854775807\)"):
        v.py_generate_parity_check_matrix([[0], [1]], 2**63 - 1)
    with pytest.raises(ValueError, match=r"\(1, 18446744073709551615\)"):
        v.py_generate_parity_check_matrix([[0]], 2**64 - 1)


@pytest.mark.parametrize("bad", ["0101", [[0, "1"]], [[-1]], [[2**32]], [[0.5]], 7, ["01"]])
def test_layout_conversion_errors(bad):
    for f in (v.py_generate_parity_check_matrix, v.py_check_to_edges, v.py_estimate_distance):
        with pytest.raises((TypeError, OverflowError), match="check_to_qubits"):
            f(bad)


def test_check_to_edges():
    assert v.py_check_to_edges([[4, 1, 7], [2]]) == [(4, 1), (1, 7)]
    assert v.py_check_to_edges([]) == []
    assert v.py_check_to_edges([[], [5, 5], [U32_MAX, 0]]) == [(5, 5), (U32_MAX, 0)]
    checks, _ = v.py_generate_surface_code_checks(3)
    edges = v.py_check_to_edges(checks)
    assert len(edges) == 3 * len(checks)
    assert edges[:3] == [tuple(checks[0][0:2]), tuple(checks[0][1:3]), tuple(checks[0][2:4])]


# ---------------------------------------------------------------------------------------
# Distance estimate


@pytest.mark.parametrize("d", [2, 3, 5, 9, 17])
def test_estimate_distance_of_repetition(d):
    checks, n = v.py_generate_repetition_code_checks(d)
    assert v.py_estimate_distance(checks) == d
    assert v.py_estimate_distance(checks, n) == d


@pytest.mark.parametrize("d", [2, 3, 4, 5, 8, 11])
def test_estimate_distance_of_surface(d):
    checks, n = v.py_generate_surface_code_checks(d)
    assert v.py_estimate_distance(checks, n) == d
    assert v.py_estimate_distance(checks) == d


def two_check_qubits(m, pairs):
    """m checks; qubit k lies in checks pairs[k]. Padded with single-check qubits so that
    2 * m < n."""
    checks = [[] for _ in range(m)]
    for q, (a, b) in enumerate(pairs):
        checks[a].append(q)
        checks[b].append(q)
    n = len(pairs)
    while 2 * m >= n:
        checks[0].append(n)
        n += 1
    return checks, n


@pytest.mark.parametrize(
    "checks,n_qubits,expected",
    [
        ([], None, 0),
        ([], 10, 0),
        ([[0, 1]], 0, 0),
        ([[0, 1, 2, 3, 4]], None, 3),  # one check: ceil(sqrt(5))
        ([[0, 1]], 2**64 - 1, 2**32),
        ([[]], None, 1),
        ([[0, 1], [0, 2], [0, 3]], None, 2),  # pairs, n = m + 1, but qubit 0 in three: ceil(sqrt(4))
        ([[0, 1], [1, 2]], 10, 1),  # pairs but not n = m + 1; sparse; gap 1 counted once
        ([[0, 1], [2, 3]], 2**40, 1),  # sparse, no qubit in two checks
    ],
)
def test_estimate_distance_cases(checks, n_qubits, expected):
    assert v.py_estimate_distance(checks, n_qubits) == expected


def test_estimate_distance_most_frequent_gap():
    # Gap 3 four times, gap 1 twice.
    checks, n = two_check_qubits(10, [(0, 3), (1, 4), (2, 5), (6, 9), (0, 1), (7, 8)])
    assert v.py_estimate_distance(checks, n) == 3
    # Largest count only 2: no reliable gap.
    checks, n = two_check_qubits(10, [(0, 3), (1, 4), (0, 1), (7, 8)])
    assert v.py_estimate_distance(checks, n) == 1
    # Tie between gaps 2 and 5 (three each): the smaller wins.
    checks, n = two_check_qubits(12, [(0, 5), (1, 6), (2, 7), (3, 5), (4, 6), (8, 10)])
    assert v.py_estimate_distance(checks, n) == 2
    # A qubit listed twice in one check is no gap; a qubit in three checks counts none.
    checks, n = two_check_qubits(10, [(2, 2), (2, 2), (2, 2), (0, 4), (1, 5), (3, 7)])
    assert v.py_estimate_distance(checks, n) == 4
    checks[9].append(5)
    assert v.py_estimate_distance(checks, n) == 1


def test_estimate_distance_ignores_indices_beyond_n_qubits():
    checks, n = two_check_qubits(10, [(0, 1), (2, 3)])
    for q, (a, b) in enumerate([(0, 6), (1, 7), (2, 8)], start=40):
        checks[a].append(q)
        checks[b].append(q)
    assert v.py_estimate_distance(checks, n) == 1
    assert v.py_estimate_distance(checks) == 6


# ---------------------------------------------------------------------------------------
# Detection events


def test_detector_differences_example():
    out = v.py_compute_detector_differences([[1, 0, 1], [1, 1, 1], [0, 1]])
    assert out == [bytes([1, 0, 1]), bytes([0, 1, 0]), bytes([1, 0, 0])]
    assert all(type(b) is bytes for b in out)


@pytest.mark.parametrize(
    "history,expected",
    [
        ([], []),
        ([[]], [b""]),
        ([[], [1, 1]], [b"", b""]),  # rounds beyond the first's length are cut
        ([[3], [2], [255]], [b"\x01", b"\x01", b"\x01"]),  # bit 0 of the XOR only
        ([[1, 1], [1, 1, 7], [1]], [b"\x01\x01", b"\x00\x00", b"\x00\x00"]),
        ([[0, 1], [], [0, 1]], [b"\x00\x01", b"\x00\x00", b"\x00\x01"]),  # an empty round resets
        ((b"\x01\x00", bytearray(b"\x01\x01"), np.array([0, 1], np.uint8), (1, 0)), [b"\x01\x00", b"\x00\x01", b"\x01\x00", b"\x01\x01"]),
    ],
)
def test_detector_differences(history, expected):
    assert v.py_compute_detector_differences(history) == expected


@pytest.mark.parametrize(
    "history,error",
    [
        ([[1, 256]], OverflowError),
        ([[-1]], OverflowError),
        ([[2**70]], OverflowError),
        ([[1.0]], TypeError),
        ([["a"]], TypeError),
        (["01"], TypeError),
        ([5], TypeError),
        (b"\x01\x00", TypeError),
        ("01", TypeError),
        (3, TypeError),
    ],
)
def test_detector_differences_conversion_errors(history, error):
    with pytest.raises(error, match="history"):
        v.py_compute_detector_differences(history)


# ---------------------------------------------------------------------------------------
# Batch buffer helpers


@pytest.mark.parametrize(
    "shots,n_checks,shape",
    [(3, 65, (3, 128)), (3, 64, (3, 64)), (3, 1, (3, 64)), (1, 129, (1, 192)), (0, 5, (0, 64)), (4, 0, (4, 0)), (0, 0, (0, 0))],
)
def test_aligned_syndrome_buffer_shapes(shots, n_checks, shape):
    buf = v.aligned_syndrome_buffer(shots, n_checks)
    assert buf.shape == shape and buf.dtype == np.uint8
    assert buf.flags["C_CONTIGUOUS"] and buf.flags["WRITEABLE"]
    assert not buf.any()
    if shots > 1:
        assert buf.strides == (shape[1], 1)


SIZES = [0, 1, 2, 3, 7, 31, 63, 64, 65, 100, 127, 129, 255, 1000, 4097]


@pytest.mark.parametrize("shots", [0, 1, 2, 3, 5, 17, 1000, 70000])
def test_aligned_syndrome_buffer_starts_on_a_64_byte_boundary(shots):
    # Sizes from tiny to mmap-sized blocks: the allocator's own alignment (16 bytes, or a page
    # plus a header for large blocks) must not show through.
    keep = []  # live buffers, so each allocation lands somewhere new
    for n_checks in SIZES:
        buf = v.aligned_syndrome_buffer(shots, n_checks)
        keep.append(buf)
        padded = -(-n_checks // 64) * 64
        assert buf.shape == (shots, padded)
        assert buf.__array_interface__["data"][0] % 64 == 0, (shots, n_checks)
        assert buf.ctypes.data % 64 == 0
        assert buf.strides == (padded, 1)
        assert buf.flags["C_CONTIGUOUS"] and buf.flags["WRITEABLE"]
        assert not buf.any()
        if buf.size:
            for row in (0, shots - 1):
                assert buf[row].ctypes.data % 64 == 0
                assert v.syndrome_buffer_geometry(buf[row])["simd_aligned"]
            buf[:, :n_checks] = 1
            assert buf[:, :n_checks].all() and not buf[:, n_checks:].any()
            buf[-1, -1] = 7  # the last byte is inside the allocation
            assert buf[-1, -1] == 7


def test_aligned_syndrome_buffer_rows_share_one_alignment():
    buf = v.aligned_syndrome_buffer(5, 100)
    base = buf.ctypes.data
    assert [buf[i].ctypes.data - base for i in range(5)] == [128 * i for i in range(5)]
    geoms = [v.syndrome_buffer_geometry(buf[i]) for i in range(5)]
    assert all(g == geoms[0] for g in geoms)


def test_aligned_syndrome_buffer_is_independent_memory():
    a = v.aligned_syndrome_buffer(2, 10)
    b = v.aligned_syndrome_buffer(2, 10)
    a[:] = 1
    assert not b.any() and a.all()
    assert not np.shares_memory(a, b)


@pytest.mark.parametrize("shots,n_checks", [(2**62, 2**62), (2**63, 64), (1, 2**64 - 1), (2, 2**63 - 1)])
def test_aligned_syndrome_buffer_overflow(shots, n_checks):
    with pytest.raises(ValueError, match=f"({shots}, |{n_checks} )"):
        v.aligned_syndrome_buffer(shots, n_checks)


@pytest.mark.parametrize("bad", [-1, 2**64, 1.5])
def test_aligned_syndrome_buffer_conversion(bad):
    with pytest.raises((TypeError, OverflowError), match="shots"):
        v.aligned_syndrome_buffer(bad, 3)


def expected_geometry(address, length):
    alignment = 64
    while address % alignment:
        alignment //= 2
    aligned = address % 64 == 0
    return {
        "contiguous": True,
        "len": length,
        "alignment": alignment,
        "simd_aligned": aligned,
        "prologue_bytes": 0 if aligned else 64 - address % 64,
        "simd_align": 64,
    }


def test_geometry_of_contiguous_slices():
    buf = v.aligned_syndrome_buffer(1, 256)[0]
    for start in range(0, 70):
        view = buf[start : start + 100]
        g = v.syndrome_buffer_geometry(view)
        assert list(g) == ["contiguous", "len", "alignment", "simd_aligned", "prologue_bytes", "simd_align"]
        assert g == expected_geometry(view.ctypes.data, len(view))


def test_geometry_of_non_contiguous_array():
    x = np.zeros(100, np.uint8)
    for view in (x[::2], x[::-1], np.zeros((4, 4), np.uint8)[:, 1]):
        assert v.syndrome_buffer_geometry(view) == {
            "contiguous": False,
            "len": len(view),
            "alignment": 0,
            "simd_aligned": False,
            "prologue_bytes": 0,
            "simd_align": 64,
        }


def test_geometry_of_read_only_and_empty_arrays():
    x = np.zeros(10, np.uint8)
    x.flags.writeable = False
    assert v.syndrome_buffer_geometry(x) == expected_geometry(x.ctypes.data, 10)
    e = np.zeros(0, np.uint8)
    g = v.syndrome_buffer_geometry(e)
    assert g["contiguous"] and g["len"] == 0
    assert g == expected_geometry(e.ctypes.data, 0)


@pytest.mark.parametrize(
    "bad", [np.zeros(8, np.int64), np.zeros((2, 4), np.uint8), np.zeros(8, np.int8), [0, 1, 0]]
)
def test_geometry_conversion_errors(bad):
    with pytest.raises(TypeError):
        v.syndrome_buffer_geometry(bad)
