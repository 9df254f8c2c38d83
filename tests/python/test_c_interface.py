"""The C interface, loaded with ctypes from the extension module's own shared object.

Corrections are compared byte for byte with UnionFindDecoder on the same code, and every
correction is checked against the check matrix with an independent parity computation.
"""

import ctypes
from ctypes import c_char_p, c_int32, c_size_t, c_void_p

import numpy as np
import pytest

import velnor_decoder_v3 as vd

SIZE_MAX = 2 ** (8 * ctypes.sizeof(c_size_t)) - 1


@pytest.fixture(scope="module")
def lib():
    so = ctypes.CDLL(vd.__file__)
    sigs = {
        "velnor_fast_decoder_create": (c_void_p, [c_void_p, c_size_t, c_size_t, c_size_t]),
        "velnor_fast_decoder_create_ex": (c_void_p, [c_void_p, c_size_t, c_size_t, c_size_t, c_int32]),
        "velnor_fast_decoder_free": (None, [c_void_p]),
        "velnor_create_scratch": (c_void_p, []),
        "velnor_free_scratch": (None, [c_void_p]),
        "velnor_decode_fast": (c_int32, [c_void_p, c_void_p, c_size_t, c_void_p, c_size_t]),
        "velnor_decode_fast_batch": (c_int32, [c_void_p, c_void_p, c_size_t, c_void_p]),
        "velnor_decode_fast_handle": (c_int32, [c_void_p, c_void_p, c_size_t, c_void_p, c_void_p]),
        "velnor_last_error_message": (c_char_p, []),
    }
    for name, (res, args) in sigs.items():
        fn = getattr(so, name)
        fn.restype, fn.argtypes = res, args
    return so


def ptr(a):
    return None if a is None else a.ctypes.data


def last_error(lib):
    m = lib.velnor_last_error_message()
    return None if m is None else m.decode()


# --- codes: (rows of equal weight, n_qubits) ---------------------------------------------


def repetition(d):
    return np.array([[i, i + 1] for i in range(d - 1)], dtype=np.uint32), d


def ring(n):
    return np.array([[i, (i + 1) % n] for i in range(n)], dtype=np.uint32), n


def toric(L):
    rows = [
        [r * L + c, r * L + (c - 1) % L, L * L + r * L + c, L * L + ((r - 1) % L) * L + c]
        for r in range(L)
        for c in range(L)
    ]
    return np.array(rows, dtype=np.uint32), 2 * L * L


def hamming():
    rows = [[q for q in range(7) if (q + 1) >> j & 1] for j in range(3)]
    return np.array(rows, dtype=np.uint32), 7


def parity_matrix(rows, n_qubits):
    h = np.zeros((rows.shape[0], n_qubits), dtype=np.int64)
    for i, row in enumerate(rows):
        np.add.at(h[i], row.astype(np.int64), 1)
    return h % 2


def make(lib, rows, n_qubits, policy):
    return lib.velnor_fast_decoder_create_ex(ptr(rows), rows.shape[0], rows.shape[1], n_qubits, policy)


@pytest.fixture
def handles(lib):
    """Creates decoders and scratches and frees them after the test."""
    made = []

    def new(rows, n_qubits, policy=0):
        h = make(lib, np.ascontiguousarray(rows, dtype=np.uint32), n_qubits, policy)
        assert h, "decoder creation failed"
        made.append((lib.velnor_fast_decoder_free, h))
        return h

    def scratch():
        s = lib.velnor_create_scratch()
        assert s
        made.append((lib.velnor_free_scratch, s))
        return s

    new.scratch = scratch
    yield new
    for free, h in reversed(made):
        free(h)


def known_error(lib):
    assert lib.velnor_decode_fast(None, None, 0, None, 0) == -1
    msg = "velnor_decode_fast: null pointer (decoder=true, syndrome=true, correction=true)"
    assert last_error(lib) == msg
    return msg


# --- creation -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "code, policy, builds",
    [
        (repetition(9), 0, True),
        (repetition(9), 1, True),
        (repetition(9), 2, False),
        (repetition(9), -1, False),
        (toric(3), 0, True),
        (toric(3), 2, False),
        (hamming(), 0, False),
        (hamming(), 1, True),
        (hamming(), 2, False),
    ],
)
def test_create_policy_agrees_with_python(lib, code, policy, builds):
    rows, n = code
    before = known_error(lib)
    h = make(lib, rows, n, policy)
    try:
        assert bool(h) == builds
    finally:
        lib.velnor_fast_decoder_free(h)
    assert last_error(lib) == before  # creation leaves the last error alone
    if policy in (0, 1):
        kwargs = {"hyperedge_policy": "best_effort_verified"} if policy == 1 else {}
        if builds:
            vd.UnionFindDecoder(rows.tolist(), n_qubits=n, **kwargs)
        else:
            with pytest.raises(ValueError):
                vd.UnionFindDecoder(rows.tolist(), n_qubits=n, **kwargs)
    if policy == 0:
        h0 = lib.velnor_fast_decoder_create(ptr(rows), rows.shape[0], rows.shape[1], n)
        assert bool(h0) == builds
        lib.velnor_fast_decoder_free(h0)


@pytest.mark.parametrize(
    "what, n_checks, weight, n_qubits",
    [
        ("null matrix", 8, 2, 9),
        ("check_weight 0", 8, 0, 9),
        ("no checks", 0, 2, 9),
        ("index == n_qubits", 8, 2, 8),
        ("n_qubits 0", 8, 2, 0),
    ],
)
def test_create_rejects(lib, what, n_checks, weight, n_qubits):
    rows, _ = repetition(9)
    matrix = None if what == "null matrix" else ptr(rows)
    for policy in (0, 1):
        assert not lib.velnor_fast_decoder_create_ex(matrix, n_checks, weight, n_qubits, policy)
    lib.velnor_fast_decoder_free(None)
    lib.velnor_free_scratch(None)


# --- decoding agrees with the Python decoder ---------------------------------------------


@pytest.mark.parametrize(
    "code, policy, p",
    [
        (repetition(21), 0, 0.12),
        (ring(14), 0, 0.15),
        (toric(5), 0, 0.07),
        (toric(4), 1, 0.1),
        (hamming(), 1, 0.3),
    ],
    ids=["repetition", "ring", "toric", "toric-policy1", "hamming-policy1"],
)
def test_decodes_match_python_and_are_faithful(lib, handles, code, policy, p):
    rows, n = code
    m = rows.shape[0]
    rng = np.random.default_rng(17)
    h = parity_matrix(rows, n)
    errors = (rng.random((600, n)) < p).astype(np.uint8)
    syndromes = np.ascontiguousarray((errors @ h.T % 2).astype(np.uint8))
    kwargs = {"hyperedge_policy": "best_effort_verified"} if policy == 1 else {}
    py = vd.UnionFindDecoder(rows.tolist(), n_qubits=n, **kwargs)
    expected = np.stack([py.decode(s) for s in syndromes])
    assert np.array_equal(expected @ h.T % 2, syndromes)

    dec = handles(rows, n, policy)
    scratch = handles.scratch()
    single = np.full((len(syndromes), n), 0xCC, dtype=np.uint8)
    via_handle = np.full((len(syndromes), n), 0xCC, dtype=np.uint8)
    for i, s in enumerate(syndromes):
        assert lib.velnor_decode_fast(dec, ptr(s), m, ptr(single[i]), n) == 0
        assert lib.velnor_decode_fast_handle(dec, ptr(s), m, scratch, ptr(via_handle[i])) == 0
    batch = np.full((len(syndromes), n), 0xCC, dtype=np.uint8)
    assert lib.velnor_decode_fast_batch(dec, ptr(syndromes), len(syndromes), ptr(batch)) == 0
    assert last_error(lib) is None

    for got in (single, via_handle, batch):
        assert np.array_equal(got, expected)


def test_one_scratch_serves_decoders_of_different_sizes(lib, handles):
    codes = [repetition(6), toric(5), hamming(), repetition(30)]
    decs = [handles(rows, n, 1) for rows, n in codes]
    pys = [vd.UnionFindDecoder(r.tolist(), n_qubits=n, hyperedge_policy="best_effort_verified") for r, n in codes]
    scratch = handles.scratch()
    rng = np.random.default_rng(3)
    for k in rng.integers(0, len(codes), size=300):
        rows, n = codes[k]
        err = (rng.random(n) < 0.15).astype(np.uint8)
        syn = (parity_matrix(rows, n) @ err % 2).astype(np.uint8)
        out = np.full(n + 4, 0x33, dtype=np.uint8)
        assert lib.velnor_decode_fast_handle(decs[k], ptr(syn), rows.shape[0], scratch, ptr(out)) == 0
        assert np.array_equal(out[:n], pys[k].decode(syn))
        assert np.all(out[n:] == 0x33)


# --- failures -----------------------------------------------------------------------------


@pytest.mark.parametrize("mask", range(1, 8))
def test_null_pointers(lib, handles, mask):
    rows, n = repetition(10)
    dec = handles(rows, n)
    syn = np.zeros(rows.shape[0], dtype=np.uint8)
    out = np.full(4 * n, 0x5A, dtype=np.uint8)
    nd, ns, nc = (bool(mask & b) for b in (1, 2, 4))
    args = (None if nd else dec, None if ns else ptr(syn), None if nc else ptr(out))
    t = ["true" if x else "false" for x in (nd, ns, nc)]

    assert lib.velnor_decode_fast(args[0], args[1], rows.shape[0], args[2], n) == -1
    assert last_error(lib) == f"velnor_decode_fast: null pointer (decoder={t[0]}, syndrome={t[1]}, correction={t[2]})"
    assert lib.velnor_decode_fast_batch(args[0], args[1], 4, args[2]) == -1
    assert last_error(lib) == (
        f"velnor_decode_fast_batch: null pointer (decoder={t[0]}, syndromes={t[1]}, corrections_out={t[2]})"
    )
    before = last_error(lib)
    scratch = handles.scratch()
    assert lib.velnor_decode_fast_handle(args[0], args[1], rows.shape[0], scratch, args[2]) == -1
    assert lib.velnor_decode_fast_handle(dec, ptr(syn), rows.shape[0], None, ptr(out)) == -1
    assert last_error(lib) == before
    assert np.all(out == 0x5A)


@pytest.mark.parametrize("syn_len, corr_len", [(8, 10), (9, 11), (9, 9), (10, 10), (0, 0)])
def test_length_mismatch(lib, handles, syn_len, corr_len):
    rows, n = repetition(10)  # 9 checks, 10 qubits
    dec = handles(rows, n)
    syn = np.zeros(16, dtype=np.uint8)
    out = np.full(16, 0x5A, dtype=np.uint8)
    assert lib.velnor_decode_fast(dec, ptr(syn), syn_len, ptr(out), corr_len) == -2
    msg = (
        f"velnor_decode_fast: length mismatch (syndrome_len={syn_len} != n_checks=9, "
        f"or correction_len={corr_len} != n_qubits=10)"
    )
    assert last_error(lib) == msg
    assert last_error(lib) == msg  # reading does not consume it
    assert np.all(out == 0x5A)
    assert lib.velnor_decode_fast(dec, ptr(syn), 9, ptr(out), 10) == 0
    assert last_error(lib) is None
    assert np.all(out[:10] == 0) and np.all(out[10:] == 0x5A)


def test_batch_overflow_and_empty_batch(lib, handles):
    rows, n = toric(3)  # 9 checks, 18 qubits
    dec = handles(rows, n)
    syn = np.zeros(32, dtype=np.uint8)
    out = np.full(64, 0x77, dtype=np.uint8)
    cases = [
        (SIZE_MAX // 9 + 1, "n_checks", 9),
        (SIZE_MAX, "n_checks", 9),
        (SIZE_MAX // 18 + 1, "n_qubits", 18),
    ]
    for batch, field, value in cases:
        assert lib.velnor_decode_fast_batch(dec, ptr(syn), batch, ptr(out)) == -3
        assert last_error(lib) == f"velnor_decode_fast_batch: batch_size {batch} * {field} {value} overflows usize"
    assert np.all(out == 0x77)
    assert lib.velnor_decode_fast_batch(dec, ptr(syn), 0, ptr(out)) == 0
    assert last_error(lib) is None
    assert np.all(out == 0x77)
