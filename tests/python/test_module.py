"""The module frame: version, registration order, introspectable signatures, argument
conversion, result arrays and start_metrics_server."""

import gc
import inspect
from pathlib import Path

import numpy as np
import pytest

import velnor_decoder_v3 as vd
from conftest import CHECKED_IN_STUB, plain_signature, signature_shape, stub_signature_shapes, stub_static_methods

CLASSES = [
    "UnionFindDecoder", "FastUnionFindDecoder", "BlossomDecoder", "SparseBlossomDecoder", "BPOSDDecoder",
    "HybridCascadeDecoder", "HybridDecoder", "SlidingWindowDecoder", "StreamingDecoder", "SpaceTimeDecoder",
    "LookupTableDecoder", "NeuralPredecoder", "AutoDecoder", "TwoStageDecoder", "AmbiguityClusterDecoder",
    "BatchDecoder", "CPUBatchDecoder", "DetectorGraph", "GNNPredecoder", "GNNTrainer", "BenchmarkSuite",
    "LERBenchmark", "DemCode", "SinterCompiledDecoder", "SinterDecoder",
]
FUNCTIONS = [
    "py_check_to_edges", "py_generate_parity_check_matrix", "py_generate_ring_code_checks",
    "py_generate_surface_code_checks", "py_generate_toy_code_checks", "py_generate_repetition_code_checks",
    "py_compute_detector_differences", "py_generate_space_time_surface_code_checks",
    "py_generate_triangular_color_code_4_8_8_checks", "py_generate_biconnected_qldpc_checks",
    "py_generate_bivariate_bicycle_checks",  # beyond the published table, beside the other qLDPC generator
    "py_estimate_distance", "syndrome_buffer_geometry", "aligned_syndrome_buffer", "start_metrics_server",
    "get_latency_quantiles", "run_mcp_server",
]
# Beyond the published table: registered with the classes they serve.
EXTRA_FUNCTIONS = ["sinter_decoders"]
REGISTRATION_ORDER = CLASSES + EXTRA_FUNCTIONS + FUNCTIONS + ["CUDABatchDecoder", "CUDABpOsdDecoder", "cuda_is_available"]
PRESENT_NOW = ["UnionFindDecoder", "FastUnionFindDecoder", "BlossomDecoder", "SparseBlossomDecoder", "BPOSDDecoder",
               "HybridCascadeDecoder", "HybridDecoder", "SlidingWindowDecoder", "StreamingDecoder", "SpaceTimeDecoder", "LookupTableDecoder",
               "NeuralPredecoder", "AutoDecoder", "TwoStageDecoder", "AmbiguityClusterDecoder", "BatchDecoder",
               "CPUBatchDecoder", "DetectorGraph", "GNNPredecoder", "GNNTrainer", "BenchmarkSuite", "LERBenchmark",
               "DemCode", "SinterCompiledDecoder", "SinterDecoder", "sinter_decoders", "start_metrics_server", "get_latency_quantiles", "run_mcp_server", "CUDABatchDecoder", "CUDABpOsdDecoder",
               "cuda_is_available"]

METRICS_SERVER_MESSAGE = (
    "Failed to start metrics server: metrics: built without the Prometheus exporter; rebuild with "
    "`--features prometheus` (or `grpc`/`full`) to enable the HTTP metrics endpoint"
)


def test_version():
    assert vd.__version__ == "1.0.0"


def test_registration_order():
    for name in PRESENT_NOW:
        assert hasattr(vd, name), name
    registered = [name for name in vars(vd) if name in REGISTRATION_ORDER]
    assert registered == [name for name in REGISTRATION_ORDER if name in registered]


# Classes that only construct on a machine with a GPU runtime.
NEEDS_DEVICE = {"CUDABatchDecoder", "CUDABpOsdDecoder"}

# Classes whose constructors take more than the layout.
CONSTRUCTOR_ARGS = {"BlossomDecoder": ([[0, 1], [1, 2]], None, None), "LookupTableDecoder": ([[0, 1], [1, 2]], None),
                    "NeuralPredecoder": (2, 3, None, None), "DetectorGraph": ([[0, 1], [1, 2]], [0, 0]),
                    "GNNPredecoder": (10, 8, 4, 1), "GNNTrainer": ([[0, 1], [1, 2]], 3, 0.1),
                    "BPOSDDecoder": ([[0, 1], [1, 2]], None, 0.1), "CUDABpOsdDecoder": ([[0, 1], [1, 2]], None, 0.1),
                    "TwoStageDecoder": ([[0, 1], [1, 2]], [1, 0]),
                    "BenchmarkSuite": ([[0, 1], [1, 2]], None, 0, None), "LERBenchmark": (),
                    "DemCode": ("error(0.1) D0 D1 L0",), "SinterDecoder": ("blossom",),
                    "SpaceTimeDecoder": ([[0, 1], [1, 2]], [0, 0], 2, [0.1] * 3, [0.1] * 2),
                    # Space-time mode: the legacy modes warn on construction.
                    "SlidingWindowDecoder": ([[0, 1], [1, 2]], None, 10, 0.8, [0, 0], [0.1] * 3, [0.1] * 2),
                    "StreamingDecoder": ([[0, 1], [1, 2]], None, None, [0, 0], [0.1] * 3, [0.1] * 2)}


def test_checked_in_stub_is_the_generated_one():
    # The build writes the stub from the bindings and installs it beside the module; the
    # checked-in copy is what reviewers read, so it must not drift.
    generated = Path(vd.__file__).with_name("velnor_decoder_v3.pyi")
    assert generated.exists(), "the build did not install the generated stub"
    assert CHECKED_IN_STUB.read_text() == generated.read_text(), (
        f"{CHECKED_IN_STUB} is stale: copy {generated} over it")


STUB_SHAPES = stub_signature_shapes(CHECKED_IN_STUB.read_text())
STATIC_METHODS = stub_static_methods(CHECKED_IN_STUB.read_text())


def test_stub_covers_every_registered_callable():
    for name in PRESENT_NOW:
        obj = getattr(vd, name)
        if isinstance(obj, type):
            assert f"{name}.__init__" in STUB_SHAPES or name in NO_CONSTRUCTOR, name
            methods = [m for m, v in vars(obj).items() if callable(v) and not m.startswith("_")]
            assert all(f"{name}.{m}" in STUB_SHAPES for m in methods), name
        else:
            assert name in STUB_SHAPES


# Classes that Python code cannot construct directly: another object makes them.
NO_CONSTRUCTOR = {"SinterCompiledDecoder"}


def make_instance(cls_name):
    if cls_name == "SinterCompiledDecoder":  # made only by its SinterDecoder
        return vd.SinterDecoder("blossom").compile_decoder_for_dem(dem="error(0.1) D0 D1 L0")
    return getattr(vd, cls_name)(*CONSTRUCTOR_ARGS.get(cls_name, ([[0, 1], [1, 2]],)))


@pytest.mark.parametrize("path", sorted(STUB_SHAPES))
def test_signature_matches_the_stub(path):
    obj = resolve(path)
    expected = STUB_SHAPES[path]
    cls_name, _, method = path.rpartition(".")
    if method == "__init__":
        # A class shows its constructor's signature without self.
        assert signature_shape(getattr(vd, cls_name)) == expected
    elif cls_name in NEEDS_DEVICE and not vd.cuda_is_available():
        # No instance without a GPU: the method as the class holds it, which lists self first
        # unless it is static.
        shape = signature_shape(obj)
        if path not in STATIC_METHODS:
            assert shape[0][0] == "self"
            shape = shape[1:]
        assert shape == expected
    elif cls_name:
        instance = make_instance(cls_name)
        assert signature_shape(getattr(instance, method)) == expected
        if path in STATIC_METHODS:
            # Reached through the class, a static method shows the same parameters, no self.
            assert signature_shape(obj) == expected
        else:
            # The unbound form lists self first.
            assert signature_shape(obj)[0][0] == "self"
    else:
        assert signature_shape(obj) == expected
    # The docstring opens with the call signature in text-signature form (no annotations),
    # then "--".
    target = getattr(vd, cls_name) if method == "__init__" else obj
    first, second = target.__doc__.split("\n")[:2]
    name = cls_name if method == "__init__" else path.split(".")[-1]
    params = plain_signature(target)
    assert first.replace("$self", "self").replace('"', "'") == name + params
    assert second == "--"


def resolve(path):
    obj = vd
    for part in path.split("."):
        if not hasattr(obj, part):
            pytest.skip(f"{path} is not registered in this build")
        obj = getattr(obj, part)
    return obj


def test_keyword_arguments_and_none_defaults():
    checks = [[0, 1], [1, 2], [2, 3]]
    s = np.array([1, 0, 1], dtype=np.uint8)
    reference = vd.UnionFindDecoder(checks).decode(s)
    dec = vd.UnionFindDecoder(check_to_qubits=checks, n_qubits=None, hyperedge_policy=None, edge_weights=None)
    assert (dec.decode(syndrome=s) == reference).all()
    out = np.zeros(4, dtype=np.uint8)
    dec.decode_into(syndrome=s, correction=out)
    assert (out == reference).all()
    flat = dec.decode_batch_flat(syndromes=np.tile(s, 2), num_shots=2, stride=3)
    assert (flat == np.tile(reference, 2)).all()
    dec.decode_batch_into_flat(syndromes=s, num_shots=1, stride=3, corrections=out)
    dec.set_edge_weights(edge_weights=[1.0, 1.0, 1.0, 1.0])
    assert dec.is_weighted
    batch = vd.BatchDecoder(check_to_qubits=checks, n_qubits=None, edge_weights=None)
    assert (batch.parallel_batch_decode(syndromes=s[None, :]) == reference).all()
    assert (vd.CPUBatchDecoder(checks, None, None).batch_decode_par(syndromes=s[None, :]) == reference).all()
    # Positional n_qubits.
    assert vd.FastUnionFindDecoder(checks, 6).n_qubits == 6


@pytest.mark.parametrize("name", ["UnionFindDecoder", "FastUnionFindDecoder", "BatchDecoder", "CPUBatchDecoder"])
def test_attributes_are_read_only(name):
    dec = getattr(vd, name)([[0, 1], [1, 2]], n_qubits=5)
    assert (dec.n_checks, dec.n_qubits) == (2, 5)
    attributes = ["n_qubits", "n_checks"] + (["is_weighted"] if hasattr(dec, "is_weighted") else [])
    for attr in attributes:
        with pytest.raises(AttributeError):
            setattr(dec, attr, 1)
    assert (dec.n_checks, dec.n_qubits) == (2, 5)


def test_results_own_their_memory():
    checks = [[0, 1], [1, 2]]
    s = np.array([[1, 1], [1, 0]], dtype=np.uint8)
    dec = vd.UnionFindDecoder(checks)
    results = [dec.decode(s[0]), dec.batch_decode(s), dec.decode_batch_flat(s.ravel(), 2, 2),
               vd.BatchDecoder(checks).batch_decode(s), vd.CPUBatchDecoder(checks).batch_decode_pooled(s)]
    del dec
    gc.collect()
    for r in results:
        assert r.dtype == np.uint8 and r.flags.c_contiguous
        assert not np.shares_memory(r, s)
    assert results[0].tolist() == [0, 1, 0]
    assert results[1].tolist() == [[0, 1, 0], [1, 0, 0]]
    assert results[2].tolist() == [0, 1, 0, 1, 0, 0]


# ---------------------------------------------------------------------------------------
# Argument conversion


CONSTRUCTOR_CONVERSIONS = [
    ("0101", {}),
    (["01", "12"], {}),
    ([b"\x00\x01"], {}),
    ([[0, -1]], {}),
    ([[0, 2**32]], {}),
    ([[0, 2**70]], {}),
    ([[0, 1.0]], {}),
    ([[0, None]], {}),
    ([[0, [1]]], {}),
    ([0, 1], {}),
    (None, {}),
    (5, {}),
    ([[0, 1]], {"n_qubits": -1}),
    ([[0, 1]], {"n_qubits": 2**64}),
    ([[0, 1]], {"n_qubits": "3"}),
    ([[0, 1]], {"n_qubits": 2.0}),
    ([[0, 1]], {"edge_weights": "ab"}),
    ([[0, 1]], {"edge_weights": [1.0, "a"]}),
    ([[0, 1]], {"edge_weights": [1.0, None]}),
    ([[0, 1]], {"edge_weights": 3.0}),
]
POLICY_CONVERSIONS = [3, b"reject", ["reject"]]


@pytest.mark.parametrize("checks, kwargs", CONSTRUCTOR_CONVERSIONS)
@pytest.mark.parametrize("name", ["UnionFindDecoder", "FastUnionFindDecoder", "BatchDecoder", "CPUBatchDecoder"])
def test_constructor_conversion_errors(name, checks, kwargs):
    with pytest.raises((TypeError, OverflowError)):
        getattr(vd, name)(checks, **kwargs)


@pytest.mark.parametrize("policy", POLICY_CONVERSIONS)
@pytest.mark.parametrize("name", ["UnionFindDecoder", "FastUnionFindDecoder"])
def test_policy_must_be_a_string(name, policy):
    with pytest.raises((TypeError, OverflowError)):
        getattr(vd, name)([[0, 1]], hyperedge_policy=policy)


@pytest.mark.parametrize("checks", [
    ((0, 1), (1, 2)),
    [np.array([0, 1]), np.array([1, 2], dtype=np.uint32)],
    np.array([[0, 1], [1, 2]], dtype=np.int64),
    [range(0, 2), [1, 2]],
])
def test_index_lists_accept_any_integer_sequences(checks):
    s = np.array([1, 0], dtype=np.uint8)
    assert vd.UnionFindDecoder(checks).decode(s).tolist() == vd.UnionFindDecoder([[0, 1], [1, 2]]).decode(s).tolist()


def test_size_arguments_refuse_negative_and_oversized_values():
    dec = vd.UnionFindDecoder([[0, 1], [1, 2]])
    empty = np.zeros(0, dtype=np.uint8)
    for num_shots, stride in [(-1, 2), (0, -1), (2**64, 0), (1.0, 2), ("1", 2)]:
        with pytest.raises((TypeError, OverflowError)):
            dec.decode_batch_flat(empty, num_shots, stride)
        with pytest.raises((TypeError, OverflowError)):
            dec.decode_batch_into_flat(empty, num_shots, stride, empty)


# ---------------------------------------------------------------------------------------
# start_metrics_server


@pytest.mark.parametrize("args", [(), ("127.0.0.1:9090",), ("0.0.0.0:1",), ("",), ("not an address",)])
def test_start_metrics_server_reports_the_missing_exporter(args):
    with pytest.raises(RuntimeError) as info:
        vd.start_metrics_server(*args)
    assert str(info.value) == METRICS_SERVER_MESSAGE


def test_start_metrics_server_keyword_and_conversion():
    with pytest.raises(RuntimeError) as info:
        vd.start_metrics_server(addr="localhost:1")
    assert str(info.value) == METRICS_SERVER_MESSAGE
    for bad in (9090, b"127.0.0.1:9090", ["127.0.0.1:9090"]):
        with pytest.raises(TypeError):
            vd.start_metrics_server(bad)
