"""Batch entry points of the four Union-Find classes: agreement with single-shot decoding,
layouts (tight, flat strided, empty), validation and conversion refusals, the interpreter
lock and instance borrows while a batch runs."""

import re
import sys
import threading
import time

import numpy as np
import pytest

import velnor_decoder_v3 as vd
from conftest import UF_CLASSES, Code, assert_faithful, random_syndromes, surface_code, random_code

AGREEMENT_CODES = [surface_code(7), random_code(9, 20, 34, idle=2)]


def exact(message):
    return "^" + re.escape(message) + "$"


def described(prefix):
    return "^" + re.escape(prefix) + ".+$"


def weights_for(code, weighted):
    if not weighted:
        return None
    return np.random.default_rng(code.n_qubits).uniform(0.5, 6.0, size=code.n_qubits).tolist()


@pytest.fixture(params=[(c, w) for c in AGREEMENT_CODES for w in (False, True)],
                ids=lambda p: f"{p[0].name}-{'weighted' if p[1] else 'unweighted'}")
def case(request):
    """(code, weights, syndromes, single-shot reference corrections)."""
    code, weighted = request.param
    weights = weights_for(code, weighted)
    syn = random_syndromes(code, 200, 0.08, seed=code.n_checks)
    ref_dec = vd.UnionFindDecoder(code.checks, n_qubits=code.n_qubits, edge_weights=weights)
    reference = np.array([ref_dec.decode(s) for s in syn])
    assert_faithful(code.H, syn, reference)
    return code, weights, syn, reference


# ---------------------------------------------------------------------------------------
# Agreement with single-shot decoding


@pytest.mark.parametrize("cls", UF_CLASSES, ids=lambda c: c.__name__)
def test_uf_entry_points_agree_with_single_shot_decode(cls, case):
    code, weights, syn, reference = case
    n, m = code.n_qubits, code.n_checks
    dec = cls(code.checks, n_qubits=n, edge_weights=weights)
    shots = len(syn)

    assert (dec.batch_decode(syn) == reference).all()
    assert (np.array([dec.decode(s) for s in syn]) == reference).all()
    if hasattr(dec, "decode_into"):
        out = np.full(n, 9, dtype=np.uint8)
        for s, expected in zip(syn, reference):
            assert dec.decode_into(s, out) is None
            assert (out == expected).all()

    stride = m + 7
    for pad in (0, 1, 0xFF):
        flat = np.full((shots, stride), pad, dtype=np.uint8)
        flat[:, :m] = syn
        got = dec.decode_batch_flat(flat.ravel(), shots, stride)
        assert got.shape == (shots * n,)
        assert (got.reshape(shots, n) == reference).all(), f"padding {pad} was read"
        out = np.full(shots * n, 9, dtype=np.uint8)
        assert dec.decode_batch_into_flat(flat.ravel(), shots, stride, out) is None
        assert (out.reshape(shots, n) == reference).all()
    tight = dec.decode_batch_flat(np.ascontiguousarray(syn).ravel(), shots, m)
    assert (tight.reshape(shots, n) == reference).all()


@pytest.mark.parametrize("shots", [1, 31, 32, 200])
def test_batch_decoder_agrees_with_single_shot_decode(case, shots):
    code, weights, syn, reference = case
    dec = vd.BatchDecoder(code.checks, n_qubits=code.n_qubits, edge_weights=weights)
    syn, reference = syn[:shots], reference[:shots]
    assert (dec.parallel_batch_decode(syn) == reference).all()
    assert (dec.batch_decode(syn) == reference).all()
    out = np.full(reference.shape, 9, dtype=np.uint8)
    assert dec.parallel_batch_decode_into(syn, out) is None
    assert (out == reference).all()


def test_cpu_batch_decoder_agrees_with_single_shot_decode(case):
    code, weights, syn, reference = case
    dec = vd.CPUBatchDecoder(code.checks, n_qubits=code.n_qubits, edge_weights=weights)
    assert (np.array([dec.decode(s) for s in syn]) == reference).all()
    for method in (dec.batch_decode_par, dec.batch_decode_pooled, dec.batch_decode_simd):
        got = method(syn)
        assert got.shape == reference.shape and got.dtype == np.uint8
        assert (got == reference).all(), method.__name__


def test_only_bit_zero_of_a_syndrome_byte_counts():
    code = surface_code(5)
    syn = random_syndromes(code, 64, 0.1, seed=2)
    noisy = syn | (np.random.default_rng(0).integers(0, 128, size=syn.shape, dtype=np.uint8) << 1)
    n, m = code.n_qubits, code.n_checks
    reference = vd.UnionFindDecoder(code.checks).batch_decode(syn)
    for cls in UF_CLASSES:
        dec = cls(code.checks)
        assert (dec.batch_decode(noisy) == reference).all()
        assert (np.array([dec.decode(s) for s in noisy]) == reference).all()
        assert (dec.decode_batch_flat(noisy.ravel(), len(noisy), m).reshape(-1, n) == reference).all()
    assert (vd.BatchDecoder(code.checks).batch_decode(noisy) == reference).all()
    cpu = vd.CPUBatchDecoder(code.checks)
    assert (cpu.batch_decode_pooled(noisy) == reference).all()
    assert (np.array([cpu.decode(s) for s in noisy]) == reference).all()


def test_read_only_inputs_are_accepted():
    code = surface_code(3)
    syn = random_syndromes(code, 40, 0.1, seed=4)
    syn.flags.writeable = False
    reference = vd.UnionFindDecoder(code.checks).batch_decode(np.array(syn))
    assert (vd.UnionFindDecoder(code.checks).batch_decode(syn) == reference).all()
    assert (vd.BatchDecoder(code.checks).batch_decode(syn) == reference).all()
    assert (vd.CPUBatchDecoder(code.checks).batch_decode_simd(syn) == reference).all()
    assert (vd.FastUnionFindDecoder(code.checks).decode(syn[3]) == reference[3]).all()


# ---------------------------------------------------------------------------------------
# Empty batches and flat layouts

CODE = Code("small", [[0, 1], [1, 2], [2, 3], [3, 4], [4, 5]], 8)  # 5 checks, 8 qubits


def batch_methods():
    """(name, call(syndromes) -> result array) for every method taking a tight batch."""
    def into_batch(s):
        out = np.zeros((s.shape[0], CODE.n_qubits), dtype=np.uint8)
        vd.BatchDecoder(CODE.checks, CODE.n_qubits).parallel_batch_decode_into(s, out)
        return out

    def into_flat(cls):
        def call(s):
            out = np.zeros(s.shape[0] * CODE.n_qubits, dtype=np.uint8)
            cls(CODE.checks, CODE.n_qubits).decode_batch_into_flat(s.ravel(), s.shape[0], s.shape[1], out)
            return out.reshape(-1, CODE.n_qubits)
        return call

    methods = []
    for cls in UF_CLASSES:
        methods.append((f"{cls.__name__}.batch_decode", lambda s, c=cls: c(CODE.checks, CODE.n_qubits).batch_decode(s)))
        methods.append((f"{cls.__name__}.decode_batch_flat",
                        lambda s, c=cls: c(CODE.checks, CODE.n_qubits)
                        .decode_batch_flat(s.ravel(), s.shape[0], s.shape[1]).reshape(-1, CODE.n_qubits)))
        methods.append((f"{cls.__name__}.decode_batch_into_flat", into_flat(cls)))
    for name in ("parallel_batch_decode", "batch_decode"):
        methods.append((f"BatchDecoder.{name}", lambda s, n=name: getattr(vd.BatchDecoder(CODE.checks, CODE.n_qubits), n)(s)))
    methods.append(("BatchDecoder.parallel_batch_decode_into", into_batch))
    for name in ("batch_decode_par", "batch_decode_pooled", "batch_decode_simd"):
        methods.append((f"CPUBatchDecoder.{name}",
                        lambda s, n=name: getattr(vd.CPUBatchDecoder(CODE.checks, CODE.n_qubits), n)(s)))
    return methods


@pytest.mark.parametrize("name, call", batch_methods(), ids=[m[0] for m in batch_methods()])
def test_empty_batch_gives_empty_result(name, call):
    got = call(np.zeros((0, CODE.n_checks), dtype=np.uint8))
    assert got.shape == (0, CODE.n_qubits)
    assert got.dtype == np.uint8


@pytest.mark.parametrize("cls", UF_CLASSES, ids=lambda c: c.__name__)
def test_flat_with_no_shots_accepts_any_stride(cls):
    dec = cls(CODE.checks, n_qubits=CODE.n_qubits)
    for stride in (0, 2, 64):
        assert dec.decode_batch_flat(np.zeros(0, dtype=np.uint8), 0, stride).shape == (0,)
        assert dec.decode_batch_into_flat(np.zeros(0, dtype=np.uint8), 0, stride, np.zeros(0, dtype=np.uint8)) is None


@pytest.mark.parametrize("stride", [0, 1, 4])
@pytest.mark.parametrize("cls", UF_CLASSES, ids=lambda c: c.__name__)
def test_stride_shorter_than_a_shot_is_refused(cls, stride):
    dec = cls(CODE.checks, n_qubits=CODE.n_qubits)
    syn = np.ones(3 * stride, dtype=np.uint8)
    with pytest.raises(ValueError):
        dec.decode_batch_flat(syn, 3, stride)
    out = np.full(3 * CODE.n_qubits, 7, dtype=np.uint8)
    with pytest.raises(ValueError):
        dec.decode_batch_into_flat(syn, 3, stride, out)
    assert (out == 7).all()


@pytest.mark.parametrize("num_shots, stride", [(2**63, 2), (2**32, 2**32), (2**62, 4), (2**64 - 1, 2**64 - 1)])
@pytest.mark.parametrize("cls", UF_CLASSES, ids=lambda c: c.__name__)
def test_flat_length_is_checked_without_wrapping(cls, num_shots, stride):
    # Each product is a multiple of 2**64; wrapped to 64 bits it would match an empty array.
    dec = cls(CODE.checks, n_qubits=CODE.n_qubits)
    message = exact(f"Expected {num_shots * stride} bytes for {num_shots} shots × stride {stride}, got 0")
    with pytest.raises(ValueError, match=message):
        dec.decode_batch_flat(np.zeros(0, dtype=np.uint8), num_shots, stride)
    with pytest.raises(ValueError, match=message):
        dec.decode_batch_into_flat(np.zeros(0, dtype=np.uint8), num_shots, stride, np.zeros(0, dtype=np.uint8))


# ---------------------------------------------------------------------------------------
# Validation messages of BatchDecoder and CPUBatchDecoder (in the order they are tested)


def zeros(*shape, order="C"):
    return np.zeros(shape, dtype=np.uint8, order=order)


BATCH_CASES = {
    # BatchDecoder.parallel_batch_decode / batch_decode and the three CPUBatchDecoder batch methods
    "not_contiguous_and_wide": (lambda: (zeros(3, 12)[:, ::2],), described("Invalid syndromes: ")),
    "fortran_order": (lambda: (zeros(3, 5, order="F"),), described("Invalid syndromes: ")),
    "wide": (lambda: (zeros(3, 6),), exact("Expected shape (batch, 5), got [3, 6]")),
    "narrow_empty": (lambda: (zeros(0, 4),), exact("Expected shape (batch, 5), got [0, 4]")),
}
BATCH_METHODS = [(vd.BatchDecoder, "parallel_batch_decode"), (vd.BatchDecoder, "batch_decode"),
                 (vd.CPUBatchDecoder, "batch_decode_par"), (vd.CPUBatchDecoder, "batch_decode_pooled"),
                 (vd.CPUBatchDecoder, "batch_decode_simd")]


@pytest.mark.parametrize("case_name", list(BATCH_CASES))
@pytest.mark.parametrize("cls, method", BATCH_METHODS, ids=[f"{c.__name__}.{m}" for c, m in BATCH_METHODS])
def test_batch_validation_messages(cls, method, case_name):
    make_args, pattern = BATCH_CASES[case_name]
    with pytest.raises(ValueError, match=pattern):
        getattr(cls(CODE.checks, n_qubits=CODE.n_qubits), method)(*make_args())


INTO_CASES = {
    # Shapes are tested before layouts, so a bad shape wins over a non-contiguous array.
    "syndromes_wide": (lambda: (zeros(3, 6), zeros(3, 9)), exact("Expected syndromes shape (batch, 5), got [3, 6]")),
    "corrections_wide": (lambda: (zeros(3, 10)[:, ::2], zeros(3, 9)), exact("Expected corrections shape (3, 8), got [3, 9]")),
    "corrections_too_few_rows": (lambda: (zeros(3, 5), zeros(2, 8)), exact("Expected corrections shape (3, 8), got [2, 8]")),
    "syndromes_not_contiguous": (lambda: (zeros(3, 10)[:, ::2], zeros(3, 16)[:, ::2]), described("Invalid syndromes: ")),
    "corrections_fortran_order": (lambda: (zeros(3, 5), zeros(3, 8, order="F")),
                                  described("Invalid corrections array (must be C-contiguous): ")),
    "corrections_strided": (lambda: (zeros(3, 5), zeros(3, 16)[:, ::2]),
                            described("Invalid corrections array (must be C-contiguous): ")),
}


@pytest.mark.parametrize("case_name", list(INTO_CASES))
def test_batch_decoder_into_validation_messages(case_name):
    make_args, pattern = INTO_CASES[case_name]
    syn, out = make_args()
    out[...] = 7
    with pytest.raises(ValueError, match=pattern):
        vd.BatchDecoder(CODE.checks, n_qubits=CODE.n_qubits).parallel_batch_decode_into(syn, out)
    assert (out == 7).all()


@pytest.mark.parametrize("syndrome, pattern", [
    (np.zeros(8, dtype=np.uint8)[::2], described("Invalid syndrome: ")),
    (np.zeros(12, dtype=np.uint8)[::2], described("Invalid syndrome: ")),
    (np.zeros(4, dtype=np.uint8), exact("Syndrome length 4 != n_checks 5")),
    (np.zeros(6, dtype=np.uint8), exact("Syndrome length 6 != n_checks 5")),
], ids=["not_contiguous_and_short", "not_contiguous", "short", "long"])
def test_cpu_batch_decoder_decode_validation_messages(syndrome, pattern):
    with pytest.raises(ValueError, match=pattern):
        vd.CPUBatchDecoder(CODE.checks, n_qubits=CODE.n_qubits).decode(syndrome)


# ---------------------------------------------------------------------------------------
# Conversion refusals: wrong dtype or rank, read-only or aliased outputs


def _uf(cls=vd.UnionFindDecoder):
    return cls(CODE.checks, n_qubits=CODE.n_qubits)


# (id, call(dtype) -> invokes an entry point with a syndrome array of that dtype whose length
# would also be wrong, so a length message would mean the dtype slipped through)
DTYPE_CALLS = [
    ("UF.decode", lambda dt: _uf().decode(np.zeros(4, dt))),
    ("UF.decode_into", lambda dt: _uf().decode_into(np.zeros(4, dt), np.zeros(8, np.uint8))),
    ("UF.batch_decode", lambda dt: _uf().batch_decode(np.zeros((2, 4), dt))),
    ("UF.decode_batch_flat", lambda dt: _uf().decode_batch_flat(np.zeros(9, dt), 2, 5)),
    ("UF.decode_batch_into_flat", lambda dt: _uf().decode_batch_into_flat(np.zeros(9, dt), 2, 5, np.zeros(16, np.uint8))),
    ("Fast.decode", lambda dt: _uf(vd.FastUnionFindDecoder).decode(np.zeros(4, dt))),
    ("Fast.batch_decode", lambda dt: _uf(vd.FastUnionFindDecoder).batch_decode(np.zeros((2, 4), dt))),
    ("Fast.decode_batch_flat", lambda dt: _uf(vd.FastUnionFindDecoder).decode_batch_flat(np.zeros(9, dt), 2, 5)),
    ("Batch.batch_decode", lambda dt: _uf(vd.BatchDecoder).batch_decode(np.zeros((2, 4), dt))),
    ("Batch.parallel_batch_decode_into",
     lambda dt: _uf(vd.BatchDecoder).parallel_batch_decode_into(np.zeros((2, 4), dt), np.zeros((2, 8), np.uint8))),
    ("CPU.decode", lambda dt: _uf(vd.CPUBatchDecoder).decode(np.zeros(4, dt))),
    ("CPU.batch_decode_par", lambda dt: _uf(vd.CPUBatchDecoder).batch_decode_par(np.zeros((2, 4), dt))),
    ("CPU.batch_decode_pooled", lambda dt: _uf(vd.CPUBatchDecoder).batch_decode_pooled(np.zeros((2, 4), dt))),
    ("CPU.batch_decode_simd", lambda dt: _uf(vd.CPUBatchDecoder).batch_decode_simd(np.zeros((2, 4), dt))),
]


@pytest.mark.parametrize("dtype", [np.int64, np.int8, np.bool_, np.float64, np.uint16])
@pytest.mark.parametrize("call", [c for _, c in DTYPE_CALLS], ids=[i for i, _ in DTYPE_CALLS])
def test_wrong_dtype_is_refused_at_conversion_before_any_length_check(call, dtype):
    with pytest.raises(TypeError):
        call(dtype)


@pytest.mark.parametrize("call", [
    lambda: _uf().decode(np.zeros((1, 5), np.uint8)),
    lambda: _uf(vd.FastUnionFindDecoder).decode(np.zeros((1, 5), np.uint8)),
    lambda: _uf(vd.CPUBatchDecoder).decode(np.zeros((1, 5), np.uint8)),
    lambda: _uf().decode(np.zeros((), np.uint8)),
    lambda: _uf().decode_into(np.zeros(5, np.uint8), np.zeros((1, 8), np.uint8)),
    lambda: _uf().batch_decode(np.zeros(5, np.uint8)),
    lambda: _uf(vd.FastUnionFindDecoder).batch_decode(np.zeros((1, 1, 5), np.uint8)),
    lambda: _uf().decode_batch_flat(np.zeros((1, 5), np.uint8), 1, 5),
    lambda: _uf(vd.BatchDecoder).parallel_batch_decode(np.zeros(5, np.uint8)),
    lambda: _uf(vd.BatchDecoder).parallel_batch_decode_into(np.zeros((1, 5), np.uint8), np.zeros(8, np.uint8)),
    lambda: _uf(vd.CPUBatchDecoder).batch_decode_simd(np.zeros(5, np.uint8)),
    lambda: _uf().decode([0, 0, 0, 0, 0]),
    lambda: _uf().batch_decode([[0] * 5]),
], ids=["UF.decode(1,n)", "Fast.decode(1,n)", "CPU.decode(1,n)", "UF.decode(0-d)", "UF.decode_into(out 2-D)",
        "UF.batch_decode(1-D)", "Fast.batch_decode(3-D)", "UF.flat(2-D)", "Batch(1-D)", "Batch.into(out 1-D)",
        "CPU.simd(1-D)", "UF.decode(list)", "UF.batch_decode(list)"])
def test_wrong_rank_or_non_array_is_refused_at_conversion(call):
    with pytest.raises(TypeError):
        call()


def _read_only(shape):
    a = np.full(shape, 7, dtype=np.uint8)
    a.flags.writeable = False
    return a


OUTPUT_CALLS = [
    # (id, call(make_output) -> invokes an into-method with an output from make_output)
    ("UF.decode_into", lambda out: _uf().decode_into(np.zeros(5, np.uint8), out(8))),
    ("UF.decode_batch_into_flat", lambda out: _uf().decode_batch_into_flat(np.zeros(10, np.uint8), 2, 5, out(16))),
    ("Fast.decode_batch_into_flat",
     lambda out: _uf(vd.FastUnionFindDecoder).decode_batch_into_flat(np.zeros(10, np.uint8), 2, 5, out(16))),
    ("Batch.parallel_batch_decode_into",
     lambda out: _uf(vd.BatchDecoder).parallel_batch_decode_into(np.zeros((2, 5), np.uint8), out((2, 8)))),
]


@pytest.mark.parametrize("call", [c for _, c in OUTPUT_CALLS], ids=[i for i, _ in OUTPUT_CALLS])
def test_read_only_output_is_refused_at_conversion(call):
    outputs = []

    def make(shape):
        outputs.append(_read_only(shape))
        return outputs[-1]

    with pytest.raises(TypeError):
        call(make)
    assert (outputs[0] == 7).all()


ALIAS_CALLS = [
    # One buffer serves as input and output; the overlap is partial in some cases.
    ("UF.decode_into", lambda buf: _uf().decode_into(buf[:5], buf[2:10])),
    ("UF.decode_batch_into_flat", lambda buf: _uf().decode_batch_into_flat(buf[:10], 2, 5, buf[:16])),
    ("Fast.decode_batch_into_flat",
     lambda buf: _uf(vd.FastUnionFindDecoder).decode_batch_into_flat(buf[6:16], 2, 5, buf[:16])),
    ("Batch.parallel_batch_decode_into",
     lambda buf: _uf(vd.BatchDecoder).parallel_batch_decode_into(buf[:10].reshape(2, 5), buf[4:20].reshape(2, 8))),
]


@pytest.mark.parametrize("call", [c for _, c in ALIAS_CALLS], ids=[i for i, _ in ALIAS_CALLS])
def test_output_sharing_memory_with_the_input_is_refused(call):
    buf = np.zeros(32, dtype=np.uint8)
    buf[:16:3] = 1
    before = buf.copy()
    with pytest.raises(TypeError):
        call(buf)
    assert (buf == before).all()


# ---------------------------------------------------------------------------------------
# The interpreter lock and instance borrows while a batch runs


@pytest.fixture(scope="module")
def big_batch():
    code = surface_code(15)
    return code, random_syndromes(code, 200_000, 0.03, seed=15)


def progress_of_other_thread_during(call):
    """How far a counting Python thread gets while `call()` runs on this thread.

    The switch interval is raised far above the call's duration, so the counting thread can
    only run while this thread has released the interpreter lock itself: holding it through
    the call gives exactly zero progress. The counter sleeps briefly now and then so this
    thread gets the lock back promptly when the call returns."""
    count = [0]
    go, stop = threading.Event(), threading.Event()

    def spin():
        go.wait()
        n = 0
        while not stop.is_set():
            n += 1
            count[0] = n
            if n % 256 == 0:
                time.sleep(1e-4)

    thread = threading.Thread(target=spin, daemon=True)
    thread.start()
    old = sys.getswitchinterval()
    sys.setswitchinterval(60.0)
    try:
        go.set()
        before = count[0]
        result = call()
        after = count[0]
    finally:
        sys.setswitchinterval(old)
        stop.set()
        thread.join()
    return after - before, result


def released_calls(code, syn):
    m, n = code.n_checks, code.n_qubits
    small = np.ascontiguousarray(syn[:30_000])
    flat_out = np.zeros(len(small) * n, dtype=np.uint8)
    return [
        ("UF.batch_decode", lambda: vd.UnionFindDecoder(code.checks).batch_decode(syn)),
        ("Fast.batch_decode", lambda: vd.FastUnionFindDecoder(code.checks).batch_decode(syn)),
        ("Batch.batch_decode", lambda: vd.BatchDecoder(code.checks).batch_decode(syn)),
        ("Batch.parallel_batch_decode", lambda: vd.BatchDecoder(code.checks).parallel_batch_decode(small)),
        ("UF.decode_batch_flat", lambda: vd.UnionFindDecoder(code.checks).decode_batch_flat(small.ravel(), len(small), m)),
        ("Fast.decode_batch_into_flat",
         lambda: vd.FastUnionFindDecoder(code.checks).decode_batch_into_flat(small.ravel(), len(small), m, flat_out)),
        ("CPU.batch_decode_par", lambda: vd.CPUBatchDecoder(code.checks).batch_decode_par(small)),
        ("CPU.batch_decode_pooled", lambda: vd.CPUBatchDecoder(code.checks).batch_decode_pooled(small)),
        ("CPU.batch_decode_simd", lambda: vd.CPUBatchDecoder(code.checks).batch_decode_simd(small)),
    ]


RELEASED = ["UF.batch_decode", "Fast.batch_decode", "Batch.batch_decode", "Batch.parallel_batch_decode",
            "UF.decode_batch_flat", "Fast.decode_batch_into_flat", "CPU.batch_decode_par",
            "CPU.batch_decode_pooled", "CPU.batch_decode_simd"]


@pytest.mark.parametrize("name", RELEASED)
def test_batch_lets_other_python_threads_run(big_batch, name):
    code, syn = big_batch
    call = dict(released_calls(code, syn))[name]
    progress, _ = progress_of_other_thread_during(call)
    assert progress > 100


def test_decode_into_batch_keeps_the_interpreter_lock(big_batch):
    # Also shows that the measurement above can tell the two apart.
    code, syn = big_batch
    small = np.ascontiguousarray(syn[:30_000])
    out = np.zeros((len(small), code.n_qubits), dtype=np.uint8)
    progress, _ = progress_of_other_thread_during(
        lambda: vd.BatchDecoder(code.checks).parallel_batch_decode_into(small, out))
    assert progress == 0
    assert out.any()


def _run_batch(dec, method, syn):
    m = syn.shape[1]
    if method == "batch_decode":
        return dec.batch_decode(syn)
    if method == "decode_batch_flat":
        return dec.decode_batch_flat(syn.ravel(), len(syn), m).reshape(len(syn), -1)
    out = np.zeros(len(syn) * dec.n_qubits, dtype=np.uint8)
    dec.decode_batch_into_flat(syn.ravel(), len(syn), m, out)
    return out.reshape(len(syn), -1)


@pytest.fixture(scope="module")
def weighted_big_batch(big_batch):
    code, syn = big_batch
    syn = syn[:60_000]
    rng = np.random.default_rng(1)
    w_old = rng.uniform(1.0, 5.0, code.n_qubits).tolist()
    w_new = rng.uniform(1.0, 50.0, code.n_qubits).tolist()
    expected = vd.UnionFindDecoder(code.checks, edge_weights=w_old).batch_decode(syn)
    return code, syn, w_old, w_new, expected


@pytest.mark.parametrize("method", ["batch_decode", "decode_batch_flat", "decode_batch_into_flat"])
@pytest.mark.parametrize("cls", UF_CLASSES, ids=lambda c: c.__name__)
def test_weights_cannot_change_while_a_batch_reads_them(weighted_big_batch, cls, method):
    code, syn, w_old, w_new, expected = weighted_big_batch
    probe = list(range(0, len(syn), 997))

    for _attempt in range(5):
        dec = cls(code.checks, edge_weights=w_old)
        result = {}

        def work():
            try:
                result["out"] = _run_batch(dec, method, syn)
            except BaseException as e:  # reported below, on the test's own thread
                result["error"] = e

        worker = threading.Thread(target=work)
        conflicts = 0
        new_weights_set = False
        worker.start()
        k = 0
        while worker.is_alive():
            # Until a conflict shows that the batch holds the instance, only re-set the old
            # weights, which cannot change any result.
            try:
                dec.set_edge_weights(w_new if conflicts else w_old)
                new_weights_set = conflicts > 0
            except RuntimeError:
                conflicts += 1
            if not new_weights_set:
                # Decodes share the instance with the running batch.
                i = probe[k % len(probe)]
                k += 1
                assert (dec.decode(syn[i]) == expected[i]).all()
        worker.join()
        assert "error" not in result, result.get("error")
        assert (result["out"] == expected).all()
        if conflicts:
            break
    assert conflicts > 0, "the batch never overlapped a weight update"
    # The borrow ends with the batch.
    dec.set_edge_weights(w_new)
    head = syn[:2000]
    assert (dec.batch_decode(head) == cls(code.checks, edge_weights=w_new).batch_decode(head)).all()


def test_arrays_of_a_running_batch_stay_borrowed(big_batch):
    # While a batch runs without the interpreter lock, other calls may read its input but may
    # neither write into it nor touch its output; the batch's result stays intact.
    code, syn = big_batch
    n, m = code.n_qubits, code.n_checks
    # The probes below write zeros over the first n bytes of both arrays. A probe may also land
    # after the batch has released its arrays but before its thread ends; the leading rows are
    # zero syndromes (with zero corrections) so that such a late, permitted write changes nothing.
    syn = syn.copy()
    syn[:-(-n // m)] = 0
    flat = np.ascontiguousarray(syn).ravel()
    expected = vd.UnionFindDecoder(code.checks).batch_decode(syn)
    assert not expected[0].any()
    other = vd.UnionFindDecoder(code.checks)  # a different instance: only the arrays conflict
    zeros = np.zeros(m, dtype=np.uint8)
    refused = {"write output": 0, "read output": 0, "write input": 0}

    for _attempt in range(5):
        out = np.full(len(syn) * n, 7, dtype=np.uint8)
        dec = vd.UnionFindDecoder(code.checks)
        worker = threading.Thread(target=dec.decode_batch_into_flat, args=(flat, len(syn), m, out))
        worker.start()
        while worker.is_alive():
            for kind, call in (("write output", lambda: other.decode_into(zeros, out[:n])),
                               ("read output", lambda: other.decode(out[:m])),
                               ("write input", lambda: other.decode_into(zeros, flat[:n]))):
                try:
                    call()
                except RuntimeError:
                    refused[kind] += 1
            # Reading the batch's input is allowed.
            assert other.decode(flat[:m]).shape == (n,)
        worker.join()
        assert (out.reshape(len(syn), n) == expected).all()
        assert (flat == np.ascontiguousarray(syn).ravel()).all()
        if all(refused.values()):
            break
    assert all(refused.values()), refused
    # Once the batch is over the arrays are free again.
    other.decode_into(zeros[:m], out[:n])


def test_flat_output_too_large_to_allocate_is_refused():
    dec = vd.UnionFindDecoder([[0]], n_qubits=2**62)
    with pytest.raises(ValueError, match="too"):
        dec.decode_batch_flat(np.zeros(4, dtype=np.uint8), 4, 1)


@pytest.mark.parametrize("checks", [[{0, 1}], ({0, 1},), [[0, 1], {1, 2}], (x for x in [[0, 1]])])
def test_unordered_layouts_are_refused(checks):
    with pytest.raises(TypeError, match="check_to_qubits"):
        vd.UnionFindDecoder(checks)
