"""AutoDecoder: which backend each workload gets (every threshold of the selection rules),
that its decodes are byte for byte those of the chosen backend class used directly, that
padded and strided buffers decode like packed rows, the validation messages and their
order, and random input at every entry point."""

import math
import re

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velnor_decoder_v3 as vd
from conftest import (
    Code,
    assert_faithful,
    random_code,
    random_syndromes,
    repetition_code,
    surface_code,
    syndromes_of,
    torus_plaquette_checks,
)
from test_batch import progress_of_other_thread_during

NOT_CONTIGUOUS = "The given array is not contiguous"


def exact(message):
    return "^" + re.escape(message) + "$"


def bb72_z():
    """Z checks of the [[72, 12, 6]] bivariate bicycle code: every qubit in three checks."""
    _, z, n = vd.py_generate_bivariate_bicycle_checks(6, 6, [(3, 0), (0, 1), (0, 2)], [(0, 3), (1, 0), (2, 0)])
    return Code("bb72z", z, n)


REP16 = repetition_code(16)  # 16 qubits
REP17 = repetition_code(17)
SURFACE5 = surface_code(5)
HYPER = Code("hyper", [[0, 1], [0, 2], [0, 3], [3, 4]], 5)  # qubit 0 in three checks
HYPER_BIG = Code("torus4", torus_plaquette_checks(4), 16)  # every qubit in four checks


def uf_error(code):
    with pytest.raises(ValueError) as info:
        vd.FastUnionFindDecoder(code.checks, code.n_qubits)
    return str(info.value)


# ---------------------------------------------------------------------------------------
# Selection


SELECTION = [
    # Lookup table: distance <= 3 and at most 16 qubits (counted as given or inferred).
    ("lookup at 16 qubits", REP16.checks, {"distance": 3}, "LookupTable"),
    ("17 qubits", REP17.checks, {"distance": 3}, "Blossom"),
    ("given 17 qubits", REP16.checks, {"distance": 3, "n_qubits": 17}, "Blossom"),
    ("given 16 qubits", repetition_code(5).checks, {"distance": 3, "n_qubits": 16}, "LookupTable"),
    ("distance 0", REP16.checks, {"distance": 0}, "LookupTable"),
    ("distance 4", REP16.checks, {"distance": 4}, "Blossom"),
    ("lookup ignores noise", REP16.checks, {"distance": 3, "noise_rate": 0.4}, "LookupTable"),
    # Exact matching: distance <= 5 and noise strictly below 0.05.
    ("noise 0.05", SURFACE5.checks, {"distance": 5, "noise_rate": 0.05}, "FastUnionFind"),
    ("noise 0.049", SURFACE5.checks, {"distance": 5, "noise_rate": 0.049}, "Blossom"),
    ("default noise", SURFACE5.checks, {}, "Blossom"),
    ("negative noise", SURFACE5.checks, {"noise_rate": -1.0}, "Blossom"),
    ("NaN noise", SURFACE5.checks, {"noise_rate": math.nan}, "FastUnionFind"),
    ("infinite noise", SURFACE5.checks, {"noise_rate": math.inf}, "FastUnionFind"),
    ("distance 6", SURFACE5.checks, {"distance": 6}, "FastUnionFind"),
    ("distance 12", SURFACE5.checks, {"distance": 12}, "FastUnionFind"),
    # Sparse matching from distance 13.
    ("distance 13", SURFACE5.checks, {"distance": 13, "batch_size": 1}, "SparseBlossom"),
    ("distance 40 noisy", SURFACE5.checks, {"distance": 40, "noise_rate": 0.3}, "SparseBlossom"),
    # Batches above 1024 go to the CPU batch Union-Find, whatever the distance.
    ("batch 1025", SURFACE5.checks, {"batch_size": 1025}, "CPUBatch"),
    ("batch 1025 small", REP16.checks, {"batch_size": 1025, "distance": 3}, "CPUBatch"),
    ("batch 1025 far", SURFACE5.checks, {"batch_size": 1025, "distance": 30}, "CPUBatch"),
    ("batch 1024", SURFACE5.checks, {"batch_size": 1024}, "Blossom"),
    ("batch 1024 small", REP16.checks, {"batch_size": 1024, "distance": 3}, "LookupTable"),
    # Hyperedge codes: Blossom and sparse blossom take them; batches at distance >= 13 too.
    ("hyperedges blossom", HYPER.checks, {"distance": 5}, "Blossom"),
    ("hyperedges sparse", HYPER.checks, {"distance": 13}, "SparseBlossom"),
    ("hyperedge batch 13", HYPER.checks, {"batch_size": 1025, "distance": 13}, "SparseBlossom"),
    ("hyperedge batch 99", HYPER_BIG.checks, {"batch_size": 5000, "distance": 99}, "SparseBlossom"),
    ("empty check batch 13", [[0, 1], []], {"batch_size": 2000, "distance": 13}, "SparseBlossom"),
]
QLDPC = [(name + " qldpc", checks, {**kw, "is_qldpc": True}, "BP-OSD") for name, checks, kw, _ in SELECTION
         if name in ("lookup at 16 qubits", "noise 0.05", "distance 13", "batch 1025", "hyperedges blossom",
                     "NaN noise", "batch 1024 small")]


@pytest.mark.parametrize("name, checks, kwargs, backend", SELECTION + QLDPC, ids=[c[0] for c in SELECTION + QLDPC])
def test_selection(name, checks, kwargs, backend):
    dec = vd.AutoDecoder(checks, **kwargs)
    assert dec.backend == backend
    assert dec.n_checks == len(checks)
    with pytest.raises(AttributeError):
        dec.backend = "Blossom"


UF_REFUSALS = [
    # batch > 1024 and distance < 13: Union-Find's own error.
    ("hyperedge batch 12", HYPER, {"batch_size": 1025, "distance": 12}),
    ("hyperedge batch 0", HYPER_BIG, {"batch_size": 2000, "distance": 0}),
    # Lookup table refused (it shares Union-Find's layout rules), then Union-Find refuses.
    ("hyperedge lookup", HYPER, {"distance": 3}),
    # FastUnionFind by the distance rule.
    ("hyperedge distance 7", HYPER, {"distance": 7}),
    ("hyperedge noisy", HYPER, {"distance": 5, "noise_rate": 0.2}),
]


@pytest.mark.parametrize("name, code, kwargs", UF_REFUSALS, ids=[c[0] for c in UF_REFUSALS])
def test_union_find_refusal_is_passed_on(name, code, kwargs):
    with pytest.raises(ValueError, match=exact(uf_error(code))):
        vd.AutoDecoder(code.checks, **kwargs)


def error_of(make):
    with pytest.raises(ValueError) as info:
        make()
    return str(info.value)


@pytest.mark.parametrize("checks, kwargs", [
    ([], {"distance": 7}),
    ([[0, 1], []], {"batch_size": 2000}),
    ([[0, 1], []], {"distance": 3}),
    ([[0, 5]], {"n_qubits": 3, "distance": 9}),
    ([[0, 4294967295]], {"distance": 9}),
    ([], {"is_qldpc": True}),
    ([[0, 1], []], {"is_qldpc": True}),
    ([[0, 5]], {"n_qubits": 3, "is_qldpc": True}),
    ([[0, 4294967295]], {"is_qldpc": True}),
])
def test_backend_errors_are_passed_on(checks, kwargs):
    n = kwargs.get("n_qubits")
    if kwargs.get("is_qldpc"):
        expected = error_of(lambda: vd.BPOSDDecoder(checks, n, 0.01))
    else:
        expected = error_of(lambda: vd.FastUnionFindDecoder(checks, n))
    assert error_of(lambda: vd.AutoDecoder(checks, **kwargs)) == expected


def test_blossom_kinds_take_codes_union_find_refuses():
    # An empty layout and an empty check are content Blossom never fails on.
    assert vd.AutoDecoder([], distance=5).backend == "Blossom"
    dec = vd.AutoDecoder([[0, 1], []], distance=13)
    assert dec.backend == "SparseBlossom"
    assert dec.decode(np.array([1, 0], np.uint8)).shape == (2,)


# ---------------------------------------------------------------------------------------
# Decodes equal the chosen backend's


def reference(backend, checks, n_qubits, noise_rate):
    """(single decode, batch decode) of the backend class the selection names."""
    if backend == "FastUnionFind":
        d = vd.FastUnionFindDecoder(checks, n_qubits)
        return d.decode, d.batch_decode
    if backend == "CPUBatch":
        d = vd.CPUBatchDecoder(checks, n_qubits)
        return d.decode, d.batch_decode_par
    if backend == "Blossom":
        d = vd.BlossomDecoder(checks, n_qubits, None)
        return d.decode, d.batch_decode
    if backend == "SparseBlossom":
        d = vd.SparseBlossomDecoder(checks, n_qubits)
        return d.decode, d.batch_decode
    if backend == "LookupTable":
        d = vd.LookupTableDecoder(checks, n_qubits)  # no build_table: every decode falls back
        return d.decode, d.batch_decode
    assert backend == "BP-OSD"
    d = vd.BPOSDDecoder(checks, n_qubits, max(noise_rate, 1e-6), "exact", 0)
    return d.decode, d.batch_decode


KINDS = [
    ("LookupTable", repetition_code(9), {"distance": 3}),
    ("FastUnionFind", SURFACE5, {"distance": 7}),
    ("CPUBatch", SURFACE5, {"batch_size": 4096}),
    ("Blossom", surface_code(7), {"distance": 5}),
    ("SparseBlossom", surface_code(7), {"distance": 15}),
    ("SparseBlossom", random_code(3, 40, 40), {"distance": 13}),
    ("BP-OSD", bb72_z(), {"is_qldpc": True, "noise_rate": 0.02}),
    ("BP-OSD", bb72_z(), {"is_qldpc": True, "noise_rate": 0.3}),
]


@pytest.mark.parametrize("extra_qubits", [0, 3])
@pytest.mark.parametrize("backend, code, kwargs", KINDS, ids=[f"{k}-{c.name}" for k, c, _ in KINDS])
def test_decodes_equal_the_backend_used_directly(backend, code, kwargs, extra_qubits):
    # With extra_qubits, n_qubits is given larger than every index: every backend must be
    # built with it, or rows would not line up.
    n = code.n_qubits + extra_qubits
    dec = vd.AutoDecoder(code.checks, n_qubits=n if extra_qubits else None, **kwargs)
    assert dec.backend == backend and dec.n_qubits == n
    single, batch = reference(backend, code.checks, n, kwargs.get("noise_rate", 0.01))
    syn = random_syndromes(Code(code.name, code.checks, n), 120, 0.04, seed=len(code.checks) + extra_qubits)
    got = dec.batch_decode(syn)
    assert got.shape == (len(syn), n) and got.dtype == np.uint8 and got.flags.c_contiguous
    assert np.array_equal(got, batch(syn))
    singles = np.array([dec.decode(s) for s in syn])
    assert np.array_equal(singles, np.array([single(s) for s in syn]))
    assert np.array_equal(singles, got)
    assert_faithful(Code(code.name, code.checks, n).H, syn, got)


@pytest.mark.parametrize("noise", [0.0, -0.5, math.nan])
def test_bp_osd_error_rate_has_a_floor(noise):
    # max(noise, 1e-6), a NaN rate counting as absent: the decoder behaves as one built with 1e-6,
    # and differently from one built with the default 0.1 on some syndrome of this set.
    code = bb72_z()
    dec = vd.AutoDecoder(code.checks, noise_rate=noise, is_qldpc=True)
    syn = random_syndromes(code, 200, 0.06, seed=11)
    floor = vd.BPOSDDecoder(code.checks, None, 1e-6).batch_decode(syn)
    assert np.array_equal(dec.batch_decode(syn), floor)
    assert not np.array_equal(vd.BPOSDDecoder(code.checks, None, 0.1).batch_decode(syn), floor)


def test_decode_takes_any_shape_with_n_checks_elements():
    code = SURFACE5
    dec = vd.AutoDecoder(code.checks)
    s = random_syndromes(code, 1, 0.1, seed=5)[0]  # 12 checks
    for shaped in (s, s.reshape(3, 4), s.reshape(2, 2, 3), s.reshape(1, 12)):
        assert np.array_equal(dec.decode(shaped), dec.decode(s))


def test_empty_batches():
    dec = vd.AutoDecoder(SURFACE5.checks)
    assert dec.batch_decode(np.zeros((0, 12), np.uint8)).shape == (0, 25)
    assert dec.batch_decode_strided(vd.aligned_syndrome_buffer(0, 12), require_alignment=True).shape == (0, 25)


# ---------------------------------------------------------------------------------------
# Strided and padded buffers


@pytest.mark.parametrize("backend, code, kwargs", KINDS[:7], ids=[f"{k}-{c.name}" for k, c, _ in KINDS[:7]])
def test_padded_buffers_decode_like_packed_rows(backend, code, kwargs):
    dec = vd.AutoDecoder(code.checks, **kwargs)
    m = code.n_checks
    syn = random_syndromes(code, 37, 0.05, seed=m)
    packed = dec.batch_decode(syn)

    buf = vd.aligned_syndrome_buffer(len(syn), m)
    buf[:, :m] = syn
    assert np.array_equal(dec.batch_decode_strided(buf, stride=buf.shape[1], require_alignment=True), packed)
    assert np.array_equal(dec.batch_decode_strided(buf), packed)
    assert np.array_equal(dec.batch_decode_strided(syn), packed)  # stride None on tight rows
    assert np.array_equal(dec.batch_decode_strided(syn, stride=m), packed)

    # Hand-made padding full of odd bytes: never read. Also at an odd start address.
    rng = np.random.default_rng(m)
    for pad in (1, 3, 64, 200):
        flat = rng.integers(0, 256, len(syn) * (m + pad) + 1, dtype=np.uint8)
        for start in (0, 1):
            rows = flat[start:start + len(syn) * (m + pad)].reshape(len(syn), m + pad)
            rows[:, :m] = syn
            assert np.array_equal(dec.batch_decode_strided(rows, stride=m + pad), packed)
            assert np.array_equal(dec.batch_decode_strided(rows), packed)


# ---------------------------------------------------------------------------------------
# Validation messages and their order


REP7 = repetition_code(7)  # 6 checks, 7 qubits


def aligned_bytes(n):
    """A 1-D uint8 array of n zero bytes starting on a 64-byte boundary."""
    return vd.aligned_syndrome_buffer(1, n)[0]


def strided_error(syndromes, **kwargs):
    dec = vd.AutoDecoder(REP7.checks)
    with pytest.raises(ValueError) as info:
        dec.batch_decode_strided(syndromes, **kwargs)
    return str(info.value)


ALIGN_START = ("require_alignment: buffer starts at a {}-byte boundary, not 64. Allocate with aligned_syndrome_buffer(), "
               "or pass require_alignment=False (unaligned input decodes correctly).")
ALIGN_STRIDE = ("require_alignment: stride {} is not a multiple of 64, so only every 64th row would start aligned. "
                "Use aligned_syndrome_buffer({}, 6) for a padded stride.")

STRIDED_ERRORS = [
    # Each case also breaks every later rule it can, so the first rule broken must be the one reported.
    ("1-D", lambda: aligned_bytes(200)[1:65], {"stride": 3, "require_alignment": True},
     "syndromes must be 2-D, got [64]"),
    ("3-D", lambda: np.zeros((2, 3, 64), np.uint8), {}, "syndromes must be 2-D, got [2, 3, 64]"),
    ("0-D", lambda: np.zeros((), np.uint8), {}, "syndromes must be 2-D, got []"),
    ("non-contiguous", lambda: aligned_bytes(512).reshape(4, 128)[:, 1:5], {"stride": 9, "require_alignment": True},
     f"syndromes must be C-contiguous: {NOT_CONTIGUOUS}"),
    ("stride mismatch", lambda: aligned_bytes(256)[1:9].reshape(2, 4), {"stride": 5, "require_alignment": True},
     "stride 5 must equal the array's row width 4"),
    ("stride larger", lambda: np.zeros((3, 64), np.uint8), {"stride": 128}, "stride 128 must equal the array's row width 64"),
    ("stride < n_checks", lambda: aligned_bytes(256)[1:11].reshape(2, 5), {"require_alignment": True},
     "stride 5 is smaller than n_checks 6"),
    ("stride < n_checks given", lambda: np.zeros((2, 5), np.uint8), {"stride": 5}, "stride 5 is smaller than n_checks 6"),
    ("one byte in", lambda: aligned_bytes(256)[1:129].reshape(2, 64), {"require_alignment": True},
     ALIGN_START.format(1)),
    ("one byte in, odd stride", lambda: aligned_bytes(512)[1:201].reshape(2, 100), {"require_alignment": True},
     ALIGN_START.format(1)),
    ("stride 100", lambda: aligned_bytes(512)[:300].reshape(3, 100), {"require_alignment": True},
     ALIGN_STRIDE.format(100, 3)),
    ("stride 6", lambda: aligned_bytes(64)[:6].reshape(1, 6), {"stride": 6, "require_alignment": True},
     ALIGN_STRIDE.format(6, 1)),
] + [
    (f"{k} bytes in", lambda k=k: aligned_bytes(512)[k:k + 128].reshape(2, 64), {"require_alignment": True},
     ALIGN_START.format(k & -k))
    for k in (2, 4, 8, 16, 32, 48, 96)
]


@pytest.mark.parametrize("name, make, kwargs, message", STRIDED_ERRORS, ids=[c[0] for c in STRIDED_ERRORS])
def test_strided_validation(name, make, kwargs, message):
    assert strided_error(make(), **kwargs) == message


def test_alignment_is_only_asserted_when_asked():
    dec = vd.AutoDecoder(REP7.checks)
    syn = random_syndromes(REP7, 2, 0.2, seed=3)
    for k in (0, 1, 64):
        rows = aligned_bytes(512)[k:k + 128].reshape(2, 64)
        rows[:, :6] = syn
        assert np.array_equal(dec.batch_decode_strided(rows), dec.batch_decode(syn))
        if k % 64 == 0:
            assert np.array_equal(dec.batch_decode_strided(rows, require_alignment=True), dec.batch_decode(syn))


@pytest.mark.parametrize("syndromes, message", [
    (np.zeros(6, np.uint8), "syndromes must have shape (batch, 6), got [6]"),
    (np.zeros((2, 7), np.uint8), "syndromes must have shape (batch, 6), got [2, 7]"),
    (np.zeros((2, 6, 1), np.uint8), "syndromes must have shape (batch, 6), got [2, 6, 1]"),
    (np.zeros((2, 12), np.uint8)[:, ::2], f"Invalid syndromes array: {NOT_CONTIGUOUS}"),
    (np.zeros((2, 14), np.uint8)[:, ::2], "syndromes must have shape (batch, 6), got [2, 7]"),  # shape first
])
def test_batch_decode_validation(syndromes, message):
    with pytest.raises(ValueError, match=exact(message)):
        vd.AutoDecoder(REP7.checks).batch_decode(syndromes)


@pytest.mark.parametrize("kwargs", [{}, {"distance": 3}, {"distance": 9}, {"distance": 13}, {"batch_size": 5000},
                                    {"is_qldpc": True}])
@pytest.mark.parametrize("syndrome, message", [
    (np.zeros(12, np.uint8)[::2], f"Invalid syndrome array: {NOT_CONTIGUOUS}"),
    (np.zeros(5, np.uint8), "Syndrome length 5 != n_checks 6"),
    (np.zeros(7, np.uint8), "Syndrome length 7 != n_checks 6"),
    (np.zeros((2, 6), np.uint8), "Syndrome length 12 != n_checks 6"),
    (np.zeros(0, np.uint8), "Syndrome length 0 != n_checks 6"),
])
def test_decode_validation_for_every_backend(kwargs, syndrome, message):
    dec = vd.AutoDecoder(REP7.checks, **kwargs)
    with pytest.raises(ValueError, match=exact(message)):
        dec.decode(syndrome)
    s = np.array([1, 0, 0, 0, 0, 1], np.uint8)
    assert_faithful(REP7.H, s, dec.decode(s))


@pytest.mark.parametrize("call", [
    lambda d: d.decode(np.zeros(6, np.int64)),
    lambda d: d.decode([0] * 6),
    lambda d: d.batch_decode(np.zeros((1, 6), np.int8)),
    lambda d: d.batch_decode_strided(np.zeros((1, 64), np.float32)),
    lambda d: d.batch_decode_strided(np.zeros((1, 64), np.uint8), stride=-1),
    lambda d: d.batch_decode_strided(np.zeros((1, 64), np.uint8), stride=64.0),
    lambda d: d.batch_decode_strided(np.zeros((1, 64), np.uint8), require_alignment=1),
    lambda d: d.batch_decode_strided(np.zeros((1, 64), np.uint8), require_alignment="yes"),
])
def test_conversion_errors(call):
    with pytest.raises((TypeError, OverflowError)):
        call(vd.AutoDecoder(REP7.checks))


@pytest.mark.parametrize("kwargs", [
    {"distance": -1}, {"distance": 2.0}, {"noise_rate": "0.1"}, {"noise_rate": None}, {"noise_rate": 1j},
    {"batch_size": -5}, {"batch_size": 2**64}, {"is_qldpc": 1}, {"is_qldpc": None}, {"is_qldpc": "True"},
    {"n_qubits": -1},
])
def test_constructor_conversion_errors(kwargs):
    with pytest.raises((TypeError, OverflowError)):
        vd.AutoDecoder(REP7.checks, **kwargs)


def test_numpy_scalars_are_accepted():
    dec = vd.AutoDecoder(REP7.checks, distance=np.int64(3), noise_rate=np.float32(0.2), batch_size=np.uint16(7),
                         is_qldpc=np.bool_(False))
    assert dec.backend == "LookupTable"
    assert vd.AutoDecoder(REP7.checks, is_qldpc=np.bool_(True)).backend == "BP-OSD"


def test_keywords_and_read_only_sizes():
    dec = vd.AutoDecoder(check_to_qubits=REP7.checks, n_qubits=9, distance=3, noise_rate=0.01, batch_size=1,
                         is_qldpc=False)
    assert (dec.backend, dec.n_checks, dec.n_qubits) == ("LookupTable", 6, 9)
    for attr in ("n_qubits", "n_checks", "backend"):
        with pytest.raises(AttributeError):
            setattr(dec, attr, 1)
    s = np.array([1, 0, 0, 0, 0, 0], np.uint8)
    assert dec.decode(syndrome=s).shape == (9,)
    assert dec.batch_decode(syndromes=s[None]).shape == (1, 9)
    assert dec.batch_decode_strided(syndromes=s[None], stride=6, require_alignment=False).shape == (1, 9)


# ---------------------------------------------------------------------------------------
# The interpreter lock


@pytest.fixture(scope="module")
def large_batch():
    code = surface_code(11)
    return code, random_syndromes(code, 60_000, 0.03, seed=4)


@pytest.mark.parametrize("method", ["batch_decode", "batch_decode_strided"])
def test_batches_release_the_interpreter_lock(large_batch, method):
    code, syn = large_batch
    dec = vd.AutoDecoder(code.checks, batch_size=len(syn))
    assert dec.backend == "CPUBatch"
    progress, out = progress_of_other_thread_during(lambda: getattr(dec, method)(syn))
    assert progress > 100
    assert out.shape == (len(syn), code.n_qubits)


# ---------------------------------------------------------------------------------------
# Random input


FUZZ = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
ACCEPTED = (ValueError, TypeError, OverflowError)

layouts = st.one_of(
    st.lists(st.lists(st.integers(0, 11), min_size=1, max_size=2), max_size=8),  # mostly graph-like
    st.lists(st.lists(st.integers(0, 11), max_size=5), max_size=8),  # hyperedges, empty checks, repeats
    st.lists(st.lists(st.sampled_from([0, 1, 5, 4294967295]), min_size=1, max_size=3), min_size=1, max_size=3),
)
noise = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.sampled_from([0.0, 0.049, 0.05, 1.0]))
sizes = st.one_of(st.integers(0, 20), st.sampled_from([1024, 1025, 2**40]))
arrays = st.sampled_from(["right", "short", "long", "2-D", "strided", "int64", "empty", "padded", "misaligned"])


def fuzz_syndrome(kind, n_checks, rng):
    s = rng.integers(0, 4, max(n_checks, 1), dtype=np.uint8)[:n_checks]
    return {
        "right": s,
        "short": s[:-1],
        "long": np.append(s, 1).astype(np.uint8),
        "2-D": s.reshape(1, -1),
        "strided": np.repeat(s, 2)[::2],
        "int64": s.astype(np.int64),
        "empty": np.zeros(0, np.uint8),
        "padded": s,
        "misaligned": s,
    }[kind]


def fuzz_batch(kind, n_checks, rng, rows):
    s = rng.integers(0, 4, (rows, n_checks), dtype=np.uint8)
    if kind == "padded":
        p = rng.integers(0, 256, (rows, n_checks + 5), dtype=np.uint8)
        p[:, :n_checks] = s
        return p, s
    if kind == "misaligned":
        flat = np.zeros(rows * n_checks + 1, np.uint8)
        m = flat[1:].reshape(rows, n_checks)
        m[:] = s
        return m, s
    other = {"short": s[:, :-1] if n_checks else s[:, :0], "long": np.hstack([s, s[:, :1]]), "2-D": s[None],
             "strided": np.repeat(s, 2, axis=1)[:, ::2], "int64": s.astype(np.int64), "empty": s[:0], "right": s}
    return other[kind], s


@FUZZ
@given(checks=layouts, n_qubits=st.one_of(st.none(), st.integers(0, 14)), distance=sizes, noise_rate=noise,
       batch_size=sizes, is_qldpc=st.booleans(), kind=arrays, rows=st.integers(0, 5),
       require_alignment=st.booleans(), seed=st.integers(0, 2**32 - 1))
def test_random_input_gives_an_error_or_a_correction(checks, n_qubits, distance, noise_rate, batch_size, is_qldpc,
                                                     kind, rows, require_alignment, seed):
    try:
        dec = vd.AutoDecoder(checks, n_qubits, distance, noise_rate, batch_size, is_qldpc)
    except ACCEPTED:
        return
    except MemoryError:  # a size refusal: only the reserved index 4294967295 implies 2**32 qubits
        assert any(4294967295 in c for c in checks)
        return
    assert dec.backend in ("FastUnionFind", "Blossom", "SparseBlossom", "BP-OSD", "LookupTable", "CPUBatch")
    nq = dec.n_qubits
    assert nq == (n_qubits if n_qubits is not None else max([q for c in checks for q in c], default=0) + 1)
    rng = np.random.default_rng(seed)

    syndrome = fuzz_syndrome(kind, dec.n_checks, rng)
    try:
        c = dec.decode(syndrome)
    except ACCEPTED:
        assert syndrome.dtype != np.uint8 or syndrome.size != dec.n_checks or not syndrome.flags.c_contiguous
    else:
        assert c.shape == (nq,) and c.dtype == np.uint8 and np.isin(c, (0, 1)).all()

    batch, tight = fuzz_batch(kind, dec.n_checks, rng, rows)
    for call in (lambda: dec.batch_decode(batch),
                 lambda: dec.batch_decode_strided(batch, require_alignment=require_alignment)):
        try:
            out = call()
        except ACCEPTED:
            continue
        assert out.shape == (batch.shape[0], nq) and np.isin(out, (0, 1)).all()
        if batch.shape == tight.shape or kind == "padded":
            # Every accepted layout of the same rows decodes alike.
            assert np.array_equal(out, dec.batch_decode(tight))


@pytest.mark.parametrize("kwargs", [{"distance": 3}, {"distance": 5}, {"distance": 9}, {"distance": 13},
                                    {"batch_size": 5000}, {"is_qldpc": True}])
def test_huge_qubit_counts_are_refused_or_decoded(kwargs):
    # Far more qubits than any index: a size refusal or a correction of that length, never a crash.
    try:
        dec = vd.AutoDecoder([[0, 1], [1, 2]], n_qubits=2**40, **kwargs)
    except (ValueError, MemoryError):
        return
    with pytest.raises((ValueError, MemoryError)):
        dec.decode(np.array([1, 0], np.uint8))
