"""HybridCascadeDecoder: which syndromes the Union-Find prefilter keeps, what the counters
say, and that every answer is either Union-Find's (accepted) or the escalation decoder's,
in single decodes and batches alike.

Oracles: UnionFindDecoder, BlossomDecoder and BPOSDDecoder on the same code, and the
syndrome of every correction computed in NumPy."""

import json

import numpy as np
import pytest

import velnor_decoder_v3 as vd
from conftest import (assert_faithful, parity_check_matrix, random_syndromes, repetition_checks, run_fresh,
                      surface_code, syndromes_of, torus_plaquette_checks)

# 60 qubits in a line, check i = [i, i+1]: qubit 0 is the left boundary, 59 the right one.
CHAIN = repetition_checks(60)


def chain_syndrome(defects, value=1):
    s = np.zeros(len(CHAIN), dtype=np.uint8)
    s[list(defects)] = value
    return s


def counters(dec):
    return dec.prefilter_hits, dec.escalations


# ---------------------------------------------------------------------------------------
# Acceptance


# (defects, max_accept_weight, weight of Union-Find's correction, accepted)
THRESHOLDS = [
    ((3,), None, 4, True),  # one defect: at most 4
    ((4,), None, 5, False),
    ((0, 20, 28), None, 9, True),  # three defects: at most 3 * 3
    ((0, 20, 29), None, 10, False),
    ((0, 20, 29), 10, 10, True),  # a given limit replaces the rule
    ((20, 21), None, 1, True),
    ((20, 21), 0, 1, False),  # 0: only an empty correction passes
    ((3,), 0, 4, False),
]


@pytest.mark.parametrize("defects, max_w, uf_weight, accepted", THRESHOLDS)
def test_acceptance_threshold(defects, max_w, uf_weight, accepted):
    s = chain_syndrome(defects)
    uf = vd.UnionFindDecoder(CHAIN).decode(s)
    assert uf.sum() == uf_weight  # the fixture: Union-Find's correction has this weight
    dec = vd.HybridCascadeDecoder(CHAIN, max_accept_weight=max_w)
    c = dec.decode(s)
    expected = uf if accepted else vd.BlossomDecoder(CHAIN, None, None).decode(s)
    np.testing.assert_array_equal(c, expected)
    assert counters(dec) == ((1, 0) if accepted else (0, 1))
    assert dec.prefilter_hit_rate == (1.0 if accepted else 0.0)
    assert dec.prefilter_wall_us > 0
    assert (dec.escalation_wall_us > 0) == (not accepted)
    # The same row in a batch, beside an all-zero row, counts the same way.
    out = dec.batch_decode(np.stack([s, np.zeros_like(s)]))
    np.testing.assert_array_equal(out, [expected, np.zeros_like(expected)])
    assert counters(dec) == ((2, 0) if accepted else (0, 2))


def test_all_zero_syndrome_moves_no_counter_in_decode_and_is_trivial_in_batches():
    dec = vd.HybridCascadeDecoder(CHAIN, max_accept_weight=0)
    zero = np.zeros(len(CHAIN), dtype=np.uint8)
    for _ in range(3):
        assert not dec.decode(zero).any()
        assert not dec.decode_timed(zero, 0.0).any()
    assert (dec.prefilter_hits, dec.escalations, dec.prefilter_wall_us, dec.escalation_wall_us) == (0, 0, 0.0, 0.0)
    assert dec.prefilter_hit_rate == 0.0
    assert not dec.batch_decode(np.zeros((5, len(CHAIN)), dtype=np.uint8)).any()
    assert counters(dec) == (0, 0)
    # Without a prefilter all-zero rows are still trivial, never escalations.
    hyper = vd.HybridCascadeDecoder(torus_plaquette_checks(3))
    assert not hyper.batch_decode(np.zeros((5, 9), dtype=np.uint8)).any()
    assert counters(hyper) == (0, 0)


def test_a_syndrome_without_a_byte_equal_to_one_is_an_empty_accepted_correction():
    # Bytes 2 are non-zero (so not trivial) but no defect: the empty correction is
    # accepted even under a limit of 0.
    dec = vd.HybridCascadeDecoder(CHAIN, max_accept_weight=0)
    assert not dec.decode(chain_syndrome((5, 9), value=2)).any()
    assert counters(dec) == (1, 0)


NO_PREFILTER = [
    # (layout, n_qubits, edge_weights)
    pytest.param([[0, 1], [1, 2], [1, 3], [3, 4]], None, None, id="qubit_in_three_checks"),
    pytest.param(torus_plaquette_checks(3), None, None, id="torus"),
    pytest.param([[0, 1], [], [1, 2], [2, 3]], None, None, id="empty_check"),
    pytest.param(CHAIN, None, [1.0] * 59 + [float("nan")], id="nan_weight"),
    pytest.param(CHAIN, None, [1.0] * 10, id="short_weights"),
    pytest.param(CHAIN, None, [0.0] * 60, id="no_positive_weight"),
    pytest.param(CHAIN[:10], 5, None, id="index_beyond_n_qubits"),
]


@pytest.mark.parametrize("checks, n_qubits, weights", NO_PREFILTER)
def test_a_code_without_prefilter_escalates_every_non_trivial_syndrome(checks, n_qubits, weights):
    dec = vd.HybridCascadeDecoder(checks, n_qubits, weights)
    blossom = vd.BlossomDecoder(checks, n_qubits, weights)
    rng = np.random.default_rng(7)
    s = rng.integers(0, 2, size=(12, len(checks)), dtype=np.uint8)
    s[0] = 0
    single = np.array([dec.decode(row) for row in s])
    np.testing.assert_array_equal(single, blossom.batch_decode(s))
    nontrivial = int(s.any(axis=1).sum())
    assert counters(dec) == (0, nontrivial)
    np.testing.assert_array_equal(dec.batch_decode(s), single)
    assert counters(dec) == (0, 2 * nontrivial)


@pytest.mark.parametrize("name", ["BPOSD", "Bposd", "Blossom", "bp_osd", "", "blossom ", "bposd\0x", "é\0ü"])
def test_escalation_names_are_exact(name):
    with pytest.raises(ValueError) as e:
        vd.HybridCascadeDecoder(CHAIN, escalation=name)
    assert str(e.value) == f"Unknown escalation decoder '{name}': expected 'blossom' or 'bposd'"


# ---------------------------------------------------------------------------------------
# Surface codes: every answer is Union-Find's or Blossom's, faithful, batch = singles

# Union-Find's faithful corrections on the rotated codes are nearly always within 3 per
# defect, so a lower limit is what makes both stages answer there.
SURFACE = [
    pytest.param(surface_code(5), 0.08, 3, id="rotated5"),
    pytest.param(surface_code(7), 0.06, 2, id="rotated7"),
    pytest.param(vd.py_generate_surface_code_checks(3), 0.05, None, id="generated3"),
    pytest.param(vd.py_generate_surface_code_checks(4), 0.03, None, id="generated4"),
]


def as_code(code):
    if isinstance(code, tuple):  # (checks, n_qubits) from the generator
        return code[0], code[1]
    return code.checks, code.n_qubits


@pytest.mark.parametrize("code, p, max_w", SURFACE)
def test_surface_codes_accept_union_find_or_match_blossom(code, p, max_w):
    checks, n = as_code(code)
    H = parity_check_matrix(checks, n)
    rng = np.random.default_rng(11)
    s = syndromes_of(H, (rng.random((300, n)) < p).astype(np.uint8))
    dec = vd.HybridCascadeDecoder(checks, n, max_accept_weight=max_w)
    blossom = vd.BlossomDecoder(checks, n, None)
    try:
        uf = vd.UnionFindDecoder(checks, n)
    except ValueError:
        uf = None  # qubits in more than two checks: no prefilter either
    single, escalated = [], []
    for row in s:
        before = counters(dec)
        single.append(dec.decode(row))
        hit = dec.prefilter_hits - before[0]
        esc = dec.escalations - before[1]
        assert hit + esc == (1 if row.any() else 0)
        escalated.append(esc == 1)
        if esc:
            np.testing.assert_array_equal(single[-1], blossom.decode(row))
        elif hit:
            np.testing.assert_array_equal(single[-1], uf.decode(row))
            assert single[-1].sum() <= max_w
    single = np.array(single)
    assert_faithful(H, s, single)
    escalated = np.array(escalated)
    if uf is None:
        assert dec.prefilter_hits == 0
    else:
        assert dec.prefilter_hits > 0 and escalated.sum() > 3, "the sample should exercise both stages"
    # The batch: the same bytes, and the counters of the singles once more.
    hits, escs = counters(dec)
    np.testing.assert_array_equal(dec.batch_decode(s), single)
    assert counters(dec) == (2 * hits, 2 * escs)


def test_batches_with_few_and_many_declined_rows_equal_single_decodes():
    # max_accept_weight 0 declines every row with a defect: batches of 0..6 declined rows
    # take the serial (<= 3) and the parallel escalation path.
    code = surface_code(5)
    s = random_syndromes(code, 40, 0.1, seed=5)
    s = s[s.any(axis=1)][:6]
    assert len(s) == 6
    ref = vd.BlossomDecoder(code.checks, code.n_qubits, None).batch_decode(s)
    for k in range(7):
        dec = vd.HybridCascadeDecoder(code.checks, code.n_qubits, max_accept_weight=0)
        np.testing.assert_array_equal(dec.batch_decode(s[:k]), ref[:k])
        assert counters(dec) == (0, k)
    empty = vd.HybridCascadeDecoder(code.checks, code.n_qubits).batch_decode(np.zeros((0, code.n_checks), np.uint8))
    assert empty.shape == (0, code.n_qubits)


# Many rows on a pool of two threads: every row is counted exactly once.
POOL_CHILD = r"""
import json, sys
sys.path.insert(0, {tests!r})
from conftest import random_syndromes, surface_code
code = surface_code(7)
s = random_syndromes(code, 4000, 0.07, seed=3)
dec = vd.HybridCascadeDecoder(code.checks, code.n_qubits, max_accept_weight=3)
batch = dec.batch_decode(s)
batch_counts = [dec.prefilter_hits, dec.escalations]
ref = vd.HybridCascadeDecoder(code.checks, code.n_qubits, max_accept_weight=3)
rows = np.array([ref.decode(r) for r in s])
print(json.dumps(dict(rows=len(s), trivial=int((~s.any(axis=1)).sum()), batch=batch_counts,
                      single=[ref.prefilter_hits, ref.escalations], equal=bool((batch == rows).all()))))
"""


def test_batch_counters_add_up_on_two_pool_threads(monkeypatch):
    from pathlib import Path
    monkeypatch.setenv("VELNOR_NUM_THREADS", "2")
    out = json.loads(run_fresh(POOL_CHILD.format(tests=str(Path(__file__).parent))))
    hits, escs = out["batch"]
    assert escs > 100 and hits > 1000
    assert hits + escs + out["trivial"] == out["rows"]
    assert out["batch"] == out["single"]
    assert out["equal"]


# ---------------------------------------------------------------------------------------
# Messages


@pytest.mark.parametrize("method, arg, message", [
    ("decode", np.zeros(60, np.uint8)[::2], "Invalid syndrome: "),
    ("decode", np.zeros(58, np.uint8), "Syndrome length 58 != n_checks 59"),
    ("decode", np.zeros(60, np.uint8), "Syndrome length 60 != n_checks 59"),
    ("decode_timed", np.zeros(3, np.uint8), "Syndrome length 3 != n_checks 59"),
    ("batch_decode", np.zeros((4, 59), np.uint8)[::2], "Invalid syndromes: "),
    ("batch_decode", np.zeros((2, 58), np.uint8), "Expected shape (batch, 59), got [2, 58]"),
    ("batch_decode", np.zeros(59, np.uint8), "Expected shape (batch, 59), got [59]"),
    ("batch_decode_timed", np.zeros((2, 60), np.uint8), "Expected shape (batch, 59), got [2, 60]"),
])
def test_input_errors(method, arg, message):
    dec = vd.HybridCascadeDecoder(CHAIN, max_accept_weight=0)
    extra = (1.0,) if method.endswith("timed") else ()
    with pytest.raises(ValueError) as e:
        getattr(dec, method)(arg, *extra)
    assert str(e.value).startswith(message)
    assert counters(dec) == (0, 0)


# ---------------------------------------------------------------------------------------
# BP-OSD escalation

bposd = pytest.mark.skipif(not hasattr(vd, "BPOSDDecoder"), reason="BPOSDDecoder is not in this build")

HYPER_CODES = [
    pytest.param(torus_plaquette_checks(4), 16, id="torus4"),
    pytest.param(*vd.py_generate_surface_code_checks(3), id="generated3"),
]


@bposd
@pytest.mark.parametrize("checks, n", HYPER_CODES)
@pytest.mark.parametrize("rate", [None, 0.03, 0.2])
def test_bposd_escalation_is_bposd_exact_order_zero(checks, n, rate):
    H = parity_check_matrix(checks, n)
    rng = np.random.default_rng(13)
    s = syndromes_of(H, (rng.random((60, n)) < 0.1).astype(np.uint8))
    s = s[s.any(axis=1)]
    dec = vd.HybridCascadeDecoder(checks, n, escalation="bposd", error_rate=rate)
    ref = vd.BPOSDDecoder(checks, n, 0.01 if rate is None else rate, "exact", 0)
    expected = np.array([ref.decode(r) for r in s])
    np.testing.assert_array_equal(np.array([dec.decode(r) for r in s]), expected)
    np.testing.assert_array_equal(dec.batch_decode(s), expected)
    assert counters(dec) == (0, 2 * len(s))


@bposd
def test_bposd_escalation_uses_its_rate_and_blossom_ignores_it():
    # The rates give different answers on this sample, so the test sees which one is used.
    checks, n = torus_plaquette_checks(4), 16
    H = parity_check_matrix(checks, n)
    s = syndromes_of(H, (np.random.default_rng(17).random((200, n)) < 0.15).astype(np.uint8))
    a = vd.BPOSDDecoder(checks, n, 0.01, "exact", 0).batch_decode(s)
    b = vd.BPOSDDecoder(checks, n, 0.3, "exact", 0).batch_decode(s)
    assert (a != b).any()
    np.testing.assert_array_equal(vd.HybridCascadeDecoder(checks, n, escalation="bposd").batch_decode(s), a)
    np.testing.assert_array_equal(
        vd.HybridCascadeDecoder(checks, n, escalation="bposd", error_rate=0.3).batch_decode(s), b)
    np.testing.assert_array_equal(vd.HybridCascadeDecoder(checks, n, error_rate=0.3).batch_decode(s),
                                  vd.BlossomDecoder(checks, n, None).batch_decode(s))


@bposd
@pytest.mark.parametrize("checks, n", HYPER_CODES)
def test_deadline_reaches_bposd_escalation(checks, n):
    H = parity_check_matrix(checks, n)
    s = syndromes_of(H, (np.random.default_rng(19).random((80, n)) < 0.12).astype(np.uint8))
    s = s[s.any(axis=1)]
    ref = vd.BPOSDDecoder(checks, n, 0.01, "exact", 0)
    timed0 = np.array([ref.decode_timed(r, 0.0) for r in s])
    full = ref.batch_decode(s)
    assert (timed0 != full).any(), "a 0 ms deadline should change some answers on this sample"
    dec = vd.HybridCascadeDecoder(checks, n, escalation="bposd")
    np.testing.assert_array_equal(np.array([dec.decode_timed(r, 0.0) for r in s]), timed0)
    np.testing.assert_array_equal(dec.batch_decode_timed(s, 0.0), timed0)
    np.testing.assert_array_equal(dec.batch_decode_timed(s, 1e9), full)
    # Blossom escalation takes no deadline.
    blossom = vd.HybridCascadeDecoder(checks, n)
    np.testing.assert_array_equal(blossom.batch_decode_timed(s, 0.0), blossom.batch_decode(s))


@bposd
@pytest.mark.parametrize("checks, n_qubits, message", [
    ([], None, "check_to_qubits must be non-empty"),
    ([[0, 1], []], None, "All checks must be non-empty"),
    ([[0, 4294967295]], None, "qubit index u32::MAX is reserved"),
    ([[0, 7], [1, 2]], 5, "qubit index 7 >= n_qubits 5 (largest allowed index is 4)"),
])
def test_bposd_construction_errors(checks, n_qubits, message):
    with pytest.raises(ValueError) as e:
        vd.HybridCascadeDecoder(checks, n_qubits, escalation="bposd")
    assert str(e.value) == message
    # Blossom escalation takes the same layouts (no prefilter for the malformed ones).
    if checks and 4294967295 not in checks[0]:
        vd.HybridCascadeDecoder(checks, n_qubits)


# ---------------------------------------------------------------------------------------
# Anything at all: a plain error or a correction, never a crash

from hypothesis import event, given, strategies as st  # noqa: E402

from test_fuzz import ACCEPTED, FUZZ, arrays, modest_layout, modest_size, weights  # noqa: E402

rate = st.one_of(st.none(), st.floats(allow_nan=True, allow_infinity=True), st.sampled_from([0.0, 0.5, 1.0, -1.0]),
                 st.text(max_size=2))
escalation = st.one_of(st.none(), st.sampled_from(["blossom", "bposd"]), st.text(max_size=6), st.integers())
# Mostly codes that build: hyperedges, empty checks and indices beyond n_qubits included.
buildable = st.lists(st.lists(st.integers(0, 9), min_size=1, max_size=4), min_size=1, max_size=7)


def mostly(good, odd):
    """`good` four times in five, `odd` otherwise."""
    return st.sampled_from([good] * 4 + [odd]).flatmap(lambda chosen: chosen)


layout = mostly(buildable, modest_layout)
size = mostly(st.one_of(st.none(), st.integers(0, 12)), modest_size)
deadline = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.sampled_from([0.0, -1.0, 1e9]),
                     st.none(), st.text(max_size=1))


@FUZZ
@given(checks=layout, n_qubits=size, edge_weights=mostly(st.none(), weights), max_w=size,
       esc=mostly(st.sampled_from([None, "blossom", "bposd"]), escalation), error_rate=mostly(st.none(), rate), method=st.sampled_from(["decode", "decode_timed", "batch_decode", "batch_decode_timed"]),
       data=st.data())
def test_fuzz(checks, n_qubits, edge_weights, max_w, esc, error_rate, method, data):
    try:
        dec = vd.HybridCascadeDecoder(checks, n_qubits, edge_weights, max_w, esc, error_rate)
    except ACCEPTED as e:
        event(f"construction: {type(e).__name__}")
        return
    m = len(checks)
    syn = data.draw(arrays(m, 2 if method.startswith("batch") else 1))
    args = [syn] + ([data.draw(mostly(st.floats(allow_nan=True, allow_infinity=True), deadline))]
                    if method.endswith("timed") else [])
    try:
        out = getattr(dec, method)(*args)
    except ACCEPTED as e:
        event(f"{method}: {type(e).__name__}")
        return
    event(f"{method}: decoded")
    assert isinstance(syn, np.ndarray) and syn.dtype == np.uint8
    assert out.dtype == np.uint8 and np.isin(out, (0, 1)).all()
    rows = out if out.ndim == 2 else out[None, :]
    if method == "batch_decode":
        singles = [dec.decode(np.ascontiguousarray(r)) for r in syn]
        np.testing.assert_array_equal(rows, np.array(singles, dtype=np.uint8).reshape(rows.shape))
    assert dec.prefilter_hits + dec.escalations <= 2 * rows.shape[0]
