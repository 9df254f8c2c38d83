"""SparseBlossomDecoder: integer costs (observed through k_nearest_via_radix distances and
through which way round a ring a pair of defects is joined), per-call weights, faithfulness,
minimum weight against brute force and PyMatching, validation messages, batch agreement.

Minimum weight is only promised where the cheapest correction pairs defects with each other:
this decoder does not route bulk defects to the boundary itself. So on rings (no boundary)
every correction must be of minimum weight, and elsewhere whenever the minimum equals the
cheapest pairing of the defects by path length; it can never exceed that pairing.
"""

import functools
import itertools
import math
import re
from collections import deque

import numpy as np
import pymatching
import pytest

import velnor_decoder_v3 as vd
from conftest import (
    Code,
    assert_faithful,
    random_syndromes,
    repetition_checks,
    ring_checks,
    rotated_surface_z_checks,
    run_fresh,
    syndromes_of,
)

SB = vd.SparseBlossomDecoder


def exact(message):
    return "^" + re.escape(message) + "$"


def described(prefix):
    return "^" + re.escape(prefix) + ".+$"


def code(kind, d):
    if kind == "repetition":
        return Code(f"repetition{d}", repetition_checks(d), d)
    if kind == "ring":
        return Code(f"ring{d}", ring_checks(d), d)
    return Code(f"surface{d}", rotated_surface_z_checks(d), d * d)


def pair_distances(checks, n_qubits):
    """Unit-cost path lengths between checks (None when unreachable), by breadth-first search
    over the qubits that lie in two checks."""
    n = len(checks)
    where = [[] for _ in range(n_qubits)]
    for c, row in enumerate(checks):
        for q in row:
            where[q].append(c)
    adj = [[] for _ in range(n)]
    for cs in where:
        if len(cs) == 2:
            adj[cs[0]].append(cs[1])
            adj[cs[1]].append(cs[0])
    dist = []
    for src in range(n):
        d = [None] * n
        d[src] = 0
        todo = deque([src])
        while todo:
            u = todo.popleft()
            for v in adj[u]:
                if d[v] is None:
                    d[v] = d[u] + 1
                    todo.append(v)
        dist.append(d)
    return dist


def cheapest_pairing(defects, dist):
    """Smallest total path length over all ways to pair the defects; None if there is none."""
    if len(defects) % 2:
        return None

    @functools.lru_cache(maxsize=None)
    def best(rest):
        if not rest:
            return 0
        a, others = rest[0], rest[1:]
        options = [
            dist[a][b] + sub
            for i, b in enumerate(others)
            if dist[a][b] is not None and (sub := best(others[:i] + others[i + 1 :])) is not None
        ]
        return min(options) if options else None

    return best(tuple(defects))


# ---------------------------------------------------------------------------------------
# Costs, seen through radix-search distances


LINE = repetition_checks(6)  # checks 0..4; the path from check 0 to check 4 uses qubits 1..4
INF, NAN = math.inf, math.nan


@pytest.mark.parametrize(
    "edge_weights, scales, costs",
    [
        (None, [], [1, 1, 1, 1]),
        (None, [1e12], [1, 1, 1, 1]),  # no override: the scale does not apply
        ([2.0] * 6, [], [2, 2, 2, 2]),
        ([2.0] * 6, [500.0], [1, 1, 1, 1]),
        ([2.0] * 6, [1500], [3, 3, 3, 3]),
        ([2.0] * 6, [-1.0], [2, 2, 2, 2]),
        ([2.0] * 6, [0.0], [2, 2, 2, 2]),
        ([2.0] * 6, [INF], [2, 2, 2, 2]),
        ([2.0] * 6, [-INF], [2, 2, 2, 2]),
        ([2.0] * 6, [NAN], [2, 2, 2, 2]),
        ([2.0] * 6, [0.0, 500.0], [1, 1, 1, 1]),
        ([0.0] * 6, [], [1, 1, 1, 1]),
        ([-3.0] * 6, [], [1, 1, 1, 1]),
        ([INF] * 6, [], [1, 1, 1, 1]),
        ([NAN] * 6, [], [1, 1, 1, 1]),
        ([0.5] * 6, [], [1, 1, 1, 1]),  # 1000 / 2000 truncates to 0, which counts as 1
        ([1e9] * 6, [], [100000] * 4),  # capped
        ([1.0] * 6, [1e12], [100000] * 4),  # capped after clamping
        ([4.0, 4.0, 8.0], [], [4, 8, 1, 1]),  # missing weights leave the base cost
        ([1.0, 2.0, 0.0, 4.0, 16.0, 1.0, 99.0], [], [2, 1, 4, 16]),  # extra weights unused
    ],
)
def test_edge_costs(edge_weights, scales, costs):
    dec = SB(LINE, edge_weights=edge_weights)
    for s in scales:
        assert dec.set_weight_scale(s) is None
    mask = 0b11110
    d = sum(costs)
    assert dec.k_nearest_via_radix([0, 4], 1) == [(0, 4, d, mask), (4, 0, d, mask)]


def test_observable_mask_is_or_of_qubit_bits_mod_64():
    dec = SB(repetition_checks(70))
    (hit,) = dec.k_nearest_via_radix([60, 68], 1)[:1]
    assert hit[:3] == (60, 68, 8)
    assert hit[3] == functools.reduce(lambda m, q: m | 1 << (q % 64), range(61, 69), 0)


@pytest.mark.parametrize("k", [0, 1, 2, 5, 100])
def test_k_nearest_against_breadth_first_search(k):
    d = 7
    checks = rotated_surface_z_checks(d)
    dist = pair_distances(checks, d * d)
    dec = SB(checks)
    rng = np.random.default_rng(k)
    for _ in range(10):
        defects = sorted(int(x) for x in rng.choice(len(checks), size=rng.integers(0, 9), replace=False))
        found = dec.k_nearest_via_radix(defects, k)
        assert [t[2] for t in found] == sorted(t[2] for t in found)
        for src in defects:
            mine = [t for t in found if t[0] == src]
            others = [t for t in defects if t != src]
            assert len(mine) == min(k, len(others))
            assert len({t[1] for t in mine}) == len(mine)
            for _, tgt, dd, obs in mine:
                assert tgt in others and dd == dist[src][tgt] and obs != 0
            if mine:
                # Nothing left out is nearer than what was reported.
                left = [dist[src][t] for t in others if t not in {m[1] for m in mine}]
                assert all(x >= max(m[2] for m in mine) for x in left)


def test_k_nearest_empty_cases():
    dec = SB(LINE)
    assert dec.k_nearest_via_radix([], 3) == []
    assert dec.k_nearest_via_radix([0, 4], 0) == []
    assert dec.k_nearest_via_radix([2], 3) == []


# ---------------------------------------------------------------------------------------
# Per-call weights: which way round a ring the two defects of checks 0 and 1 are joined.
# Qubit 1 is the short way; the other n - 1 qubits the long way.


def ring_pair(n):
    s = np.zeros(n, dtype=np.uint8)
    s[[0, 1]] = 1
    short = np.zeros(n, dtype=np.uint8)
    short[1] = 1
    return s, short, 1 - short


@pytest.mark.parametrize(
    "scale, pairs, way",
    [
        # On a ring of 3 the long way is qubits 0 (weight 1.0, cost = scale) and 2 (cost 1):
        # 99999 against 100001 brackets the cost of a zero weight at exactly 100000.
        (99998.0, [(1, 0.0)], "long"),
        (1e12, [(1, 0.0)], "short"),  # the long way is capped at 100000 + 1
        (99998.0, [(1, 1e-9)], "long"),  # 10**14 clamps and caps to 100000 as well
        (99998.0, [(1, -1.0)], "short"),  # negative: base cost 1
        (99998.0, [(1, NAN)], "short"),
        (99998.0, [(1, 0.0), (1, -1.0)], "short"),  # the last pair of a qubit wins
        (99998.0, [(1, -1.0), (1, 0.0)], "long"),
    ],
)
def test_decode_with_weights_costs(scale, pairs, way):
    s, short, long = ring_pair(3)
    dec = SB(ring_checks(3))
    dec.set_weight_scale(scale)
    got = dec.decode_with_weights(s, [(0, 1.0)] + pairs)
    np.testing.assert_array_equal(got, long if way == "long" else short)
    # Nothing stays behind: a plain decode takes the short way again.
    np.testing.assert_array_equal(dec.decode(s), short)


def test_decode_with_weights_drops_construction_weights():
    n = 7
    s, short, long = ring_pair(n)
    weights = [1.0] * n
    weights[1] = 50.0  # costs 50 > 6
    dec = SB(ring_checks(n), edge_weights=weights)
    dec.set_weight_scale(2000.0)  # costs 100 and 2
    assert dec.k_nearest_via_radix([0, 1], 1)[0][2] == 12
    np.testing.assert_array_equal(dec.decode(s), long)
    # Construction weights still apply during the call, not after it.
    np.testing.assert_array_equal(dec.decode_with_weights(s, []), long)
    np.testing.assert_array_equal(dec.decode(s), short)
    assert dec.k_nearest_via_radix([0, 1], 1)[0][2] == 1
    # The scale is kept: 2000 / 250 = 8 > 6, where the default scale would give 4.
    np.testing.assert_array_equal(dec.decode_with_weights(s, [(1, 250.0)]), long)


def test_decode_with_weights_beyond_n_qubits():
    n = 7
    s, short, _ = ring_pair(n)
    dec = SB(ring_checks(n))
    got = dec.decode_with_weights(s, [(n, 0.0), (n + 5, 2.0), (10**6, 1.0), (2**40, 3.0)])
    np.testing.assert_array_equal(got, short)
    np.testing.assert_array_equal(dec.decode(s), short)

    # Qubit 6 is listed but lies beyond n_qubits = 6: its edge is searched, never flipped.
    checks = ring_checks(n)
    dec = SB(checks, n_qubits=6)
    H = np.zeros((n, 6), dtype=np.uint8)
    for i, row in enumerate(checks):
        for q in row:
            if q < 6:
                H[i, q] ^= 1
    s = np.zeros(n, dtype=np.uint8)
    s[[5, 6]] = 1
    for pairs in ([(6, 0.0)], [(6, 1.0)], []):
        got = dec.decode_with_weights(s, pairs)
        assert got.shape == (6,)
        assert_faithful(H, s, got)


# ---------------------------------------------------------------------------------------
# Faithfulness and batch agreement

CODES = [code(kind, d) for kind in ("repetition", "ring", "surface") for d in (3, 5, 7)]


@pytest.mark.parametrize("c", CODES, ids=repr)
@pytest.mark.parametrize("p", [0.03, 0.12])
def test_faithful_and_batch_equals_single(c, p):
    syndromes = random_syndromes(c, 300, p, seed=int(p * 1000) + c.n_qubits)
    dec = SB(c.checks)
    batch = dec.batch_decode(syndromes)
    assert batch.shape == (len(syndromes), c.n_qubits) and batch.dtype == np.uint8
    assert_faithful(c.H, syndromes, batch)
    single = np.stack([dec.decode(s) for s in syndromes])
    np.testing.assert_array_equal(batch, single)
    np.testing.assert_array_equal(single, np.stack([dec.decode_with_weights(s, []) for s in syndromes]))


def test_empty_batch():
    dec = SB(LINE)
    out = dec.batch_decode(np.zeros((0, 5), dtype=np.uint8))
    assert out.shape == (0, 6) and out.dtype == np.uint8


# ---------------------------------------------------------------------------------------
# Minimum weight


def check_minimum_weight(c, syndromes, weights, optimum):
    dist = pair_distances(c.checks, c.n_qubits)
    compared = 0
    for s, w, opt in zip(syndromes, weights, optimum):
        assert w >= opt
        pairing = cheapest_pairing(list(np.flatnonzero(s)), dist)
        if pairing is not None:
            assert w <= pairing, s
        if c.name.startswith("ring") or pairing == opt:
            assert w == opt, s
            compared += 1
    assert compared > len(syndromes) // 3
    return compared


@pytest.mark.parametrize(
    "c", [code("ring", 5), code("ring", 8), code("repetition", 5), code("surface", 3), code("surface", 5)], ids=repr
)
def test_minimum_weight_against_brute_force(c):
    n = c.n_qubits
    supports = [support for w in range(5) for support in itertools.combinations(range(n), w)]
    errors = np.zeros((len(supports), n), dtype=np.uint8)
    for row, support in zip(errors, supports):
        row[list(support)] = 1
    syn = syndromes_of(c.H, errors)
    # Errors are listed by increasing weight, so a syndrome's first error is a lightest one.
    syndromes, first = np.unique(syn, axis=0, return_index=True)
    optimum = errors[first].sum(axis=1)
    corrections = SB(c.checks).batch_decode(syndromes)
    assert_faithful(c.H, syndromes, corrections)
    check_minimum_weight(c, syndromes, corrections.sum(axis=1), optimum)


@pytest.mark.parametrize("c", [code("ring", 15), code("ring", 24), code("surface", 7)], ids=repr)
def test_minimum_weight_against_pymatching(c):
    syndromes = random_syndromes(c, 400, 0.06, seed=c.n_qubits)
    syndromes = syndromes[syndromes.sum(axis=1) <= 12]
    reference = pymatching.Matching(c.H).decode_batch(syndromes)
    corrections = SB(c.checks).batch_decode(syndromes)
    assert_faithful(c.H, syndromes, corrections)
    check_minimum_weight(c, syndromes, corrections.sum(axis=1), reference.sum(axis=1))


# ---------------------------------------------------------------------------------------
# Validation and conversion


def call(method, *args):
    dec = SB(LINE)  # 5 checks, 6 qubits
    return getattr(dec, method)(*args)


def ok_syndrome():
    return np.zeros(5, dtype=np.uint8)


@pytest.mark.parametrize(
    "method, args, error, pattern",
    [
        ("decode", (np.zeros(10, np.uint8)[::2],), ValueError, described("Invalid syndrome: ")),
        ("decode", (np.zeros(4, np.uint8),), ValueError, exact("Syndrome length mismatch: 4 != 5")),
        ("decode", (np.zeros(6, np.uint8),), ValueError, exact("Syndrome length mismatch: 6 != 5")),
        ("decode", (np.zeros(5, np.int64),), TypeError, "syndrome"),
        ("decode", (np.zeros((1, 5), np.uint8),), TypeError, "syndrome"),
        ("decode_with_weights", (np.zeros(10, np.uint8)[::2], []), ValueError, described("Invalid syndrome: ")),
        ("decode_with_weights", (np.zeros(3, np.uint8), []), ValueError, exact("Syndrome length mismatch: 3 != 5")),
        ("decode_with_weights", (ok_syndrome(), "ab"), TypeError, "weights"),
        ("decode_with_weights", (ok_syndrome(), [(1,)]), TypeError, "weights"),
        ("decode_with_weights", (ok_syndrome(), [(1, 2.0, 3.0)]), TypeError, "weights"),
        ("decode_with_weights", (ok_syndrome(), [1.0]), TypeError, "weights"),
        ("decode_with_weights", (ok_syndrome(), [(1, "2")]), TypeError, "weights"),
        ("decode_with_weights", (ok_syndrome(), [(1, None)]), TypeError, "weights"),
        ("decode_with_weights", (ok_syndrome(), [(1.0, 2.0)]), TypeError, "weights"),
        ("decode_with_weights", (ok_syndrome(), [(-1, 2.0)]), OverflowError, "weights"),
        ("decode_with_weights", (ok_syndrome(), {(1, 2.0)}), TypeError, "weights"),
        ("set_weight_scale", (None,), TypeError, "scale"),
        ("set_weight_scale", ("1.0",), TypeError, "scale"),
        ("k_nearest_via_radix", ([0, 5], 1), ValueError, "5"),
        ("k_nearest_via_radix", ("01", 1), TypeError, "defects"),
        ("k_nearest_via_radix", ([0, -1], 1), OverflowError, "defects"),
        ("k_nearest_via_radix", ([0, 1], -1), OverflowError, "k"),
        ("k_nearest_via_radix", ([0, 1], 1.5), TypeError, "k"),
        ("batch_decode", (np.zeros((3, 10), np.uint8)[:, ::2],), ValueError, described("Invalid syndromes: ")),
        ("batch_decode", (np.zeros((2, 4), np.uint8),), ValueError, exact("Expected shape (batch, 5), got [2, 4]")),
        ("batch_decode", (np.zeros(5, np.uint8),), TypeError, "syndromes"),
    ],
)
def test_bad_inputs(method, args, error, pattern):
    with pytest.raises(error, match=pattern):
        call(method, *args)


@pytest.mark.parametrize("args", [("0101",), ([[0, 1]], -1), ([[0, 1]], None, "w"), ([[0, 1]], None, [1.0, "x"])])
def test_bad_construction(args):
    with pytest.raises((TypeError, OverflowError)):
        SB(*args)


def test_accepts_sequences_and_numpy_scalars():
    s, short, _ = ring_pair(7)
    dec = SB(tuple(tuple(r) for r in ring_checks(7)), np.int64(7), np.ones(7))
    np.testing.assert_array_equal(dec.decode_with_weights(s, ([np.int64(1), np.float32(-1)],)), short)
    dec.set_weight_scale(np.float64(500.0))
    assert dec.k_nearest_via_radix(np.array([0, 1]), np.int32(1)) == [(0, 1, 1, 2), (1, 0, 1, 2)]


# ---------------------------------------------------------------------------------------
# Latency recording (the window is process-wide, hence fresh interpreters)


@pytest.mark.parametrize(
    "call_text, records",
    [
        ("d.decode(np.zeros(5, np.uint8))", True),
        ("d.decode_with_weights(np.zeros(5, np.uint8), [(0, 1.0)])", True),
        ("d.batch_decode(np.zeros((4, 5), np.uint8))", True),
        ("d.k_nearest_via_radix([0, 4], 2)", False),
        ("d.set_weight_scale(2.0)", False),
    ],
)
def test_latency_recorded_by_decodes(call_text, records):
    out = run_fresh(f"d = vd.SparseBlossomDecoder({LINE!r})\n{call_text}\nprint(vd.get_latency_quantiles() is None)\n")
    assert out.strip() == str(not records)
