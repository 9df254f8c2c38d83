"""LookupTableDecoder: which patterns build_table keeps (recomputed by brute force from the
visiting order and the first-pattern-wins rule), the Union-Find fallback on every syndrome
the table does not hold, construction errors, validation messages and batch agreement.

Whether a syndrome is answered by the table or by Union-Find is made observable with a
probe: the syndrome with every 0 byte replaced by 3. With at most 64 checks the table key
counts only bytes equal to 1, so the probe hits exactly the entries its syndrome hits, while
Union-Find reads bit 0 and sees a defect on every check; with more checks the bytes are the
key, so every probe misses.
"""

import itertools
import re

import numpy as np
import pytest

import velnor_decoder_v3 as vd
from conftest import (
    HYPEREDGE_MESSAGE,
    Code,
    assert_faithful,
    random_code,
    random_syndromes,
    repetition_checks,
    ring_checks,
    rotated_surface_x_checks,
    rotated_surface_z_checks,
    surface_code,
    syndromes_of,
    torus_plaquette_checks,
)

U64_MAX = 2**64 - 1


def exact(message):
    return "^" + re.escape(message) + "$"


def described(prefix):
    return "^" + re.escape(prefix) + ".+$"


# ---------------------------------------------------------------------------------------
# Reference tables


def integer_patterns(n, max_entries):
    """Patterns visited on at most 20 qubits: i = 0, 1, ... while i < 2**n and i != max_entries."""
    count = min(2**n, max_entries)
    return ((np.arange(count, dtype=np.int64)[:, None] >> np.arange(n)) & 1).astype(np.uint8)


def weight_order(n, max_weight):
    """Qubit tuples by weight, lexicographic within a weight, starting with the empty one."""
    for w in range(max_weight + 1):
        yield from itertools.combinations(range(n), w)


def weight_visits(n, max_entries):
    """Qubit tuples visited on more than 20 qubits, following the rule word for word."""
    visited = [()]  # the empty pattern, always
    singles = 0
    for q in range(n):
        if not singles < max_entries - 1:
            break
        visited.append((q,))
        singles += 1
    for c in itertools.chain.from_iterable(itertools.combinations(range(n), w) for w in (2, 3, 4)):
        if len(visited) >= max_entries:
            break
        visited.append(c)
    return visited


def to_patterns(tuples, n):
    P = np.zeros((len(tuples), n), dtype=np.uint8)
    for row, qubits in enumerate(tuples):
        P[row, list(qubits)] = 1
    return P


def first_owners(H, patterns):
    """syndrome bytes -> the first pattern (row) that produces it."""
    table = {}
    for s, p in zip(map(bytes, syndromes_of(H, patterns)), patterns):
        table.setdefault(s, p)
    return table


def probe(syndromes):
    return np.where(syndromes == 1, 1, 3).astype(np.uint8)


def check_against_table(dec, code, table, syndromes):
    """Every syndrome the table holds is answered with its owner, every other one by
    Union-Find; the same for the probes. Returns the hit mask over the distinct syndromes."""
    uf = vd.UnionFindDecoder(code.checks, n_qubits=code.n_qubits)
    syndromes = np.unique(np.asarray(syndromes, dtype=np.uint8), axis=0)
    hit = np.array([bytes(s) in table for s in syndromes], dtype=bool)

    expected = uf.batch_decode(syndromes)
    for i in np.nonzero(hit)[0]:
        expected[i] = table[bytes(syndromes[i])]
    got = dec.batch_decode(syndromes)
    assert (got == expected).all(), f"first wrong syndrome: {syndromes[np.nonzero((got != expected).any(1))[0][0]]}"
    assert_faithful(code.H, syndromes[hit], got[hit])

    probes = probe(syndromes)
    expected_probe = uf.batch_decode(probes)
    if code.n_checks <= 64:
        expected_probe[hit] = expected[hit]
    assert (dec.batch_decode(probes) == expected_probe).all()
    return hit


def all_syndromes(m):
    return ((np.arange(2**m)[:, None] >> np.arange(m)) & 1).astype(np.uint8)


# ---------------------------------------------------------------------------------------
# Codes of at most 20 qubits: integer order

SMALL_CODES = [
    Code("repetition3", repetition_checks(3), 3),
    surface_code(3),
    Code("ring8", ring_checks(8), 8),  # odd-weight syndromes are unreachable: always Union-Find
    random_code(11, 8, 12),
    # qubit 0 listed twice in check 0 (it never flips a check); qubits 4 and 5 in no check
    Code("loop_and_idle", [[0, 0, 1], [1, 2], [2, 3]], 6),
]


def test_small_codes_are_small():
    assert all(c.n_qubits <= 20 and c.n_checks <= 10 for c in SMALL_CODES)


@pytest.mark.parametrize("max_entries", [0, 1, 5, 37, "2**n", "2**n+1", U64_MAX])
@pytest.mark.parametrize("code", SMALL_CODES, ids=repr)
def test_integer_order_keeps_lowest_visited_pattern(code, max_entries):
    n = code.n_qubits
    max_entries = {"2**n": 2**n, "2**n+1": 2**n + 1}.get(max_entries, max_entries)
    dec = vd.LookupTableDecoder(code.checks, n)
    dec.build_table(max_entries)
    table = first_owners(code.H, integer_patterns(n, max_entries))
    check_against_table(dec, code, table, all_syndromes(code.n_checks))


def test_repetition_example_owners():
    dec = vd.LookupTableDecoder([[0, 1], [1, 2]], None)
    dec.build_table(8)
    owners = {(0, 0): [0, 0, 0], (1, 0): [1, 0, 0], (1, 1): [0, 1, 0], (0, 1): [1, 1, 0]}
    for syndrome, pattern in owners.items():
        s = np.array(syndrome, dtype=np.uint8)
        assert dec.decode(s).tolist() == pattern
        assert dec.decode(probe(s)).tolist() == pattern


@pytest.mark.parametrize("calls, single", [([3, 8], 8), ([8, 3], 8), ([2, 2, 5], 5), ([0, 6, 1], 6)])
def test_build_table_again_adds_only_absent_syndromes(calls, single):
    code = surface_code(3)
    dec = vd.LookupTableDecoder(code.checks, None)
    for k in calls:
        dec.build_table(k)
    check_against_table(dec, code, first_owners(code.H, integer_patterns(9, single)), all_syndromes(4))


@pytest.mark.parametrize("code", SMALL_CODES[:4] + [surface_code(5), random_code(12, 30, 45)], ids=repr)
def test_empty_table_decodes_like_union_find(code):
    dec = vd.LookupTableDecoder(code.checks, code.n_qubits)
    uf = vd.UnionFindDecoder(code.checks, n_qubits=code.n_qubits)
    syn = random_syndromes(code, 300, 0.1, seed=code.n_checks)
    rng = np.random.default_rng(code.n_qubits)
    syn = np.concatenate([syn, probe(syn[:50]), rng.integers(0, 256, size=(50, code.n_checks), dtype=np.uint8)])
    assert (dec.batch_decode(syn) == uf.batch_decode(syn)).all()
    assert all((dec.decode(s) == uf.decode(s)).all() for s in syn[::7])


# ---------------------------------------------------------------------------------------
# Codes of more than 20 qubits: weight order


def parallel_repetition() -> Code:
    """Repetition code on 22 qubits plus qubit 22 beside qubit 1 (checks 0 and 1) and
    qubit 23 beside qubit 21 (check 20 only): singles and pairs share syndromes."""
    checks = repetition_checks(22)
    checks[0].append(22)
    checks[1].append(22)
    checks[20].append(23)
    return Code("parallel_repetition24", checks, 24)


def weight_cases():
    big = [(parallel_repetition(), 2000), (surface_code(11), 800), (surface_code(13), 400)]
    for code, beyond in big:
        n = code.n_qubits
        pairs_end = 1 + n + n * (n - 1) // 2
        for m in (0, 1, 2, n - 1, n, n + 1, n + 2, pairs_end + 10):
            yield pytest.param(code, m, beyond, id=f"{code.name}-{m}")
    code = parallel_repetition()
    yield pytest.param(code, U64_MAX, 3000, id=f"{code.name}-all")  # weights 1 to 4 in full


@pytest.mark.parametrize("code, max_entries, beyond", list(weight_cases()))
def test_weight_order_and_budget(code, max_entries, beyond):
    n, H = code.n_qubits, code.H
    dec = vd.LookupTableDecoder(code.checks, None)
    dec.build_table(max_entries)
    visited = weight_visits(n, max_entries)
    table = first_owners(H, to_patterns(visited, n))
    # The patterns just past the budget, up to weight 5, must not be held (unless an earlier
    # pattern owns their syndrome); so must random heavier errors.
    later = list(itertools.islice(weight_order(n, 5), len(visited), len(visited) + beyond))
    errors = (np.random.default_rng(n).random((300, n)) < 0.15).astype(np.uint8)
    syn = np.concatenate([syndromes_of(H, to_patterns(visited + later, n)), syndromes_of(H, errors)])
    hit = check_against_table(dec, code, table, syn)
    assert not hit.all()


def test_weight_order_first_pattern_wins():
    # Qubit 22 sits beside qubit 1 and qubit 23 beside qubit 21, so later patterns share
    # syndromes with earlier ones; the earlier pattern keeps the syndrome.
    code = parallel_repetition()
    table = first_owners(code.H, to_patterns(list(weight_order(24, 4)), 24))
    dec = vd.LookupTableDecoder(code.checks, None)
    dec.build_table(U64_MAX)
    for later, owner in [((22,), (1,)), ((1, 22), ()), ((0, 22), (0, 1)), ((23,), (21,)), ((21, 23), ())]:
        s = syndromes_of(code.H, to_patterns([later], 24))[0]
        expected = to_patterns([owner], 24)[0]
        assert (table[bytes(s)] == expected).all()
        assert (dec.decode(s) == expected).all() and (dec.decode(probe(s)) == expected).all()


@pytest.mark.parametrize("n", [20, 21])
def test_order_switches_above_20_qubits(n):
    code = Code(f"repetition{n}", repetition_checks(n), n)
    dec = vd.LookupTableDecoder(code.checks, None)
    dec.build_table(40)
    patterns = integer_patterns(n, 40) if n <= 20 else to_patterns(weight_visits(n, 40), n)
    later = to_patterns(list(itertools.islice(weight_order(n, 3), 200)), n)
    syn = syndromes_of(code.H, np.concatenate([patterns, later, integer_patterns(n, 200)]))
    check_against_table(dec, code, first_owners(code.H, patterns), syn)


@pytest.mark.parametrize("n_checks", [64, 65])
def test_more_than_64_checks_are_looked_up_by_bytes(n_checks):
    code = Code(f"repetition{n_checks + 1}", repetition_checks(n_checks + 1), n_checks + 1)
    dec = vd.LookupTableDecoder(code.checks, None)
    uf = vd.UnionFindDecoder(code.checks)
    dec.build_table(1)  # only the empty pattern

    zero = np.zeros(n_checks, dtype=np.uint8)
    assert (dec.decode(zero) == 0).all()
    # All 3s: with 64 checks it is the all-zero key (a hit); with 65 the bytes miss.
    threes = np.full(n_checks, 3, dtype=np.uint8)
    expected = np.zeros(code.n_qubits, dtype=np.uint8) if n_checks <= 64 else uf.decode(threes)
    assert (dec.decode(threes) == expected).all()
    assert expected.any() == (n_checks > 64)
    # A defect on the last check only: never confused with the empty syndrome.
    last = zero.copy()
    last[-1] = 1
    assert (dec.decode(last) == uf.decode(last)).all() and uf.decode(last).any()

    dec.build_table(1 + code.n_qubits)  # and every single qubit
    for q in (0, 1, 40, 63, 64, code.n_qubits - 1):
        e = np.zeros(code.n_qubits, dtype=np.uint8)
        e[q] = 1
        s = syndromes_of(code.H, e)
        assert (dec.decode(s) == e).all()
        assert (dec.decode(probe(s)) == (e if n_checks <= 64 else uf.decode(probe(s)))).all()


def test_build_table_zero():
    small, large = surface_code(3), surface_code(5)
    for code, held in ((small, []), (large, [()])):
        dec = vd.LookupTableDecoder(code.checks, None)
        dec.build_table(0)
        check_against_table(dec, code, first_owners(code.H, to_patterns(held, code.n_qubits)),
                            syndromes_of(code.H, to_patterns(list(weight_order(code.n_qubits, 1)), code.n_qubits)))


# ---------------------------------------------------------------------------------------
# Construction


def first_hyperedge(checks):
    counts = {}
    for row in checks:
        for q in row:
            counts[q] = counts.get(q, 0) + 1
    q = min(q for q, k in counts.items() if k > 2)
    return q, counts[q]


@pytest.mark.parametrize("checks", [torus_plaquette_checks(3), rotated_surface_z_checks(3) + rotated_surface_x_checks(3),
                                    [[0, 1], [1, 2], [2, 3], [3, 1]]], ids=["torus", "surface_xz", "triple"])
def test_hyperedges_are_refused(checks):
    with pytest.raises(ValueError, match=exact(HYPEREDGE_MESSAGE.format(*first_hyperedge(checks)))):
        vd.LookupTableDecoder(checks, None)


@pytest.mark.parametrize("checks, n_qubits, message", [
    ([], None, "check_to_qubits must be non-empty"),
    ([[0, 1], []], None, "All checks must be non-empty"),
    ([[0, 4294967295]], None, "Invalid qubit index (u32::MAX)"),
    ([[0, 5], [1, 2]], 3, "Qubit index 5 >= n_qubits 3"),
    ([[1]], 0, "Qubit index 1 >= n_qubits 0"),
])
def test_construction_errors(checks, n_qubits, message):
    with pytest.raises(ValueError, match=exact(message)):
        vd.LookupTableDecoder(checks, n_qubits)


@pytest.mark.parametrize("checks, n_qubits, expected", [([[0, 3]], None, 4), ([[0, 3], [3]], 7, 7), ([[2]], 3, 3)])
def test_sizes(checks, n_qubits, expected):
    dec = vd.LookupTableDecoder(checks, n_qubits=n_qubits)
    with pytest.raises(ValueError, match=re.escape(f"Syndrome length mismatch: {len(checks) + 1} != {len(checks)}")):
        dec.decode(np.zeros(len(checks) + 1, dtype=np.uint8))
    dec.build_table(2**expected)
    assert dec.decode(np.ones(len(checks), dtype=np.uint8)).shape == (expected,)
    assert dec.batch_decode(np.zeros((0, len(checks)), dtype=np.uint8)).shape == (0, expected)


# ---------------------------------------------------------------------------------------
# Validation and conversion. Code: 5 checks, 8 qubits (so the two counts cannot be confused).

CHECKS = [[0, 1], [1, 2], [2, 3], [3, 4], [4, 5]]


def strided(*shape):
    return np.zeros(shape[:-1] + (2 * shape[-1],), dtype=np.uint8)[..., ::2]


@pytest.mark.parametrize("method, arg, pattern", [
    ("decode", strided(4), described("Invalid syndrome: ")),
    ("decode", strided(5), described("Invalid syndrome: ")),
    ("decode", np.zeros(4, np.uint8), exact("Syndrome length mismatch: 4 != 5")),
    ("decode", np.zeros(6, np.uint8), exact("Syndrome length mismatch: 6 != 5")),
    ("batch_decode", strided(3, 6), described("Invalid syndromes: ")),
    ("batch_decode", np.zeros((3, 5), np.uint8, order="F"), described("Invalid syndromes: ")),
    ("batch_decode", np.zeros((3, 6), np.uint8), exact("Expected shape (batch, 5), got [3, 6]")),
    ("batch_decode", np.zeros((0, 4), np.uint8), exact("Expected shape (batch, 5), got [0, 4]")),
], ids=["strided_short", "strided", "short", "long", "batch_strided", "batch_fortran", "batch_wide", "batch_empty_narrow"])
def test_validation_messages(method, arg, pattern):
    dec = vd.LookupTableDecoder(CHECKS, 8)
    with pytest.raises(ValueError, match=pattern):
        getattr(dec, method)(arg)


@pytest.mark.parametrize("call", [
    lambda: vd.LookupTableDecoder("0101", None),
    lambda: vd.LookupTableDecoder(CHECKS),
    lambda: vd.LookupTableDecoder(CHECKS, -1),
    lambda: vd.LookupTableDecoder(CHECKS, 8.0),
    lambda: vd.LookupTableDecoder(CHECKS, 8).decode(np.zeros(5, np.int64)),
    lambda: vd.LookupTableDecoder(CHECKS, 8).decode(np.zeros((1, 5), np.uint8)),
    lambda: vd.LookupTableDecoder(CHECKS, 8).batch_decode(np.zeros(5, np.uint8)),
    lambda: vd.LookupTableDecoder(CHECKS, 8).batch_decode([[0, 0, 0, 0, 0]]),
    lambda: vd.LookupTableDecoder(CHECKS, 8).build_table(-1),
    lambda: vd.LookupTableDecoder(CHECKS, 8).build_table(2**64),
    lambda: vd.LookupTableDecoder(CHECKS, 8).build_table(3.0),
    lambda: vd.LookupTableDecoder(CHECKS, 8).build_table(None),
], ids=["str_checks", "missing_n_qubits", "negative_n_qubits", "float_n_qubits", "int64_syndrome",
        "2d_syndrome", "1d_batch", "list_batch", "negative_entries", "huge_entries", "float_entries", "none_entries"])
def test_conversion_refusals(call):
    with pytest.raises((TypeError, OverflowError)):
        call()


def test_batch_equals_single_shot():
    code = random_code(13, 9, 14)
    dec = vd.LookupTableDecoder(code.checks, code.n_qubits)
    dec.build_table(700)  # part of the syndromes held, the others through Union-Find
    syn = random_syndromes(code, 400, 0.2, seed=5)
    syn = np.concatenate([syn, probe(syn[:100]), np.random.default_rng(5).integers(0, 4, (100, code.n_checks), np.uint8)])
    batch = dec.batch_decode(syn)
    assert batch.shape == (len(syn), code.n_qubits) and batch.flags.c_contiguous
    assert (batch == np.array([dec.decode(s) for s in syn])).all()
    held = np.array([(dec.decode(probe(s)) == dec.decode(s)).all() for s in syn[:400]])
    assert held.any() and not held.all()
