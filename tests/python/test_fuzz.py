"""Random bad (and good) input at every entry point of the four Union-Find classes.

Whatever arrives, a call either raises ValueError, TypeError or OverflowError without
touching the caller's output buffer, or returns corrections of the right shape made of 0
and 1 that match single-shot decoding of the same rows."""

import math
import warnings

import numpy as np
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import velnor_decoder_v3 as vd
from conftest import torus_plaquette_checks

ACCEPTED = (ValueError, TypeError, OverflowError)
FUZZ = settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.too_slow])

# ---------------------------------------------------------------------------------------
# Construction

index = st.one_of(
    st.integers(0, 9),
    st.sampled_from([4294967295, 4294967296, -1, 2**40, 2**64, -(2**70)]),
)
element = st.one_of(
    index, index, index,
    st.text(max_size=2), st.floats(allow_nan=True), st.none(), st.lists(st.integers(0, 3), max_size=2),
    st.booleans(),
)
check = st.one_of(
    st.lists(st.integers(0, 9), min_size=1, max_size=3),  # mostly buildable
    st.lists(element, max_size=4),
    st.tuples(index, index),
    st.text(max_size=3),
    st.binary(max_size=3),
    st.integers(0, 5),
    st.none(),
)
layout = st.one_of(
    st.lists(check, max_size=6),
    st.lists(st.lists(st.integers(0, 7), min_size=1, max_size=2), min_size=1, max_size=6),
    st.text(max_size=4),
    st.none(),
    st.integers(),
    st.dictionaries(st.integers(0, 3), st.lists(st.integers(0, 3)), max_size=2),
)
size = st.one_of(
    st.none(), st.integers(0, 16), st.integers(-3, -1),
    st.sampled_from([2**64, 2**64 + 5, 2**100]), st.floats(), st.text(max_size=2), st.lists(st.integers(0, 3), max_size=1),
)
weights = st.one_of(
    st.none(),
    st.lists(st.floats(allow_nan=True, allow_infinity=True, width=64), max_size=12),
    st.lists(st.floats(min_value=0.01, max_value=50.0), min_size=1, max_size=12),
    st.lists(st.one_of(st.floats(), st.text(max_size=1), st.none()), max_size=4),
    st.text(max_size=3),
    st.floats(),
)
policy = st.one_of(st.none(), st.sampled_from(["reject", "best_effort_verified"]), st.text(max_size=8),
                   st.integers(), st.binary(max_size=3))


@FUZZ
@given(cls=st.sampled_from([vd.UnionFindDecoder, vd.FastUnionFindDecoder, vd.BatchDecoder, vd.CPUBatchDecoder]),
       checks=layout, n_qubits=size, edge_weights=weights, hyperedge_policy=policy, by_keyword=st.booleans())
def test_construction_accepts_or_raises_a_plain_error(cls, checks, n_qubits, edge_weights, hyperedge_policy, by_keyword):
    kwargs = {"n_qubits": n_qubits, "edge_weights": edge_weights}
    if cls in (vd.UnionFindDecoder, vd.FastUnionFindDecoder):
        kwargs["hyperedge_policy"] = hyperedge_policy
    try:
        dec = cls(checks, **kwargs) if by_keyword else cls(checks, n_qubits, *(
            [hyperedge_policy] if "hyperedge_policy" in kwargs else []), edge_weights)
    except ACCEPTED:
        return
    assert dec.n_checks == len(checks) > 0
    assert dec.n_qubits >= 1
    s = np.zeros(dec.n_checks, dtype=np.uint8)
    s[0] = 1
    c = dec.decode(s) if hasattr(dec, "decode") else dec.batch_decode(s[None, :])[0]
    assert c.shape == (dec.n_qubits,) and np.isin(c, (0, 1)).all()


# ---------------------------------------------------------------------------------------
# Arrays and sizes at every entry point

SMALL = ([[0, 1], [1, 2], [2, 3], [3, 4], [4, 5]], 8)  # 5 checks, 8 qubits
TORUS = (torus_plaquette_checks(3), 9)


def _decoders():
    uf_small = vd.UnionFindDecoder(*SMALL)
    return {
        # name: (decoder, single-shot reference with identical corrections)
        "uf": (uf_small, uf_small),
        "uf_weighted": (vd.UnionFindDecoder(*SMALL, edge_weights=[1, 3, 0.5, 2, 9, 1, 1, 1]), None),
        "uf_hyper": (vd.UnionFindDecoder(*TORUS, hyperedge_policy="best_effort_verified"), None),
        "fast": (vd.FastUnionFindDecoder(*SMALL), uf_small),
        "fast_hyper": (vd.FastUnionFindDecoder(*TORUS, hyperedge_policy="best_effort_verified"), None),
        "batch": (vd.BatchDecoder(*SMALL), uf_small),
        "cpu": (vd.CPUBatchDecoder(*SMALL), uf_small),
    }


DECODERS = _decoders()
METHODS = {
    "uf": ["decode", "decode_into", "batch_decode", "decode_batch_flat", "decode_batch_into_flat"],
    "fast": ["decode", "batch_decode", "decode_batch_flat", "decode_batch_into_flat"],
    "batch": ["parallel_batch_decode", "batch_decode", "parallel_batch_decode_into"],
    "cpu": ["decode", "batch_decode_par", "batch_decode_pooled", "batch_decode_simd"],
}
ENTRY_POINTS = [(name, method) for name in DECODERS for method in METHODS[name.split("_")[0]]]

DTYPES = [np.uint8] * 20 + [np.int8, np.int64, np.bool_, np.float64, np.uint16]
LAYOUTS = ["c"] * 14 + ["fortran", "strided", "reversed", "list", "read_only", "scalar"]


@st.composite
def arrays(draw, length_hint, ndim=1):
    """An array (or not quite one) near the shapes the entry points expect."""
    kind = draw(st.sampled_from([f"{ndim}d"] * 4 + ["1d", "2d", "any"]))
    if kind == "1d":
        shape = (max(0, length_hint + draw(st.integers(-1, 1))),)
    elif kind == "2d":
        shape = (draw(st.integers(0, 5)), max(0, length_hint + draw(st.integers(-1, 1))))
    else:
        shape = tuple(draw(st.lists(st.integers(0, 6), max_size=3)))
    dtype = draw(st.sampled_from(DTYPES))
    seed = draw(st.integers(0, 2**32 - 1))
    a = np.random.default_rng(seed).integers(0, 256, size=shape).astype(dtype)
    layout = draw(st.sampled_from(LAYOUTS))
    if layout == "fortran":
        a = np.asfortranarray(a)
    elif layout == "strided" and a.ndim:
        big = np.repeat(a, 2, axis=-1)
        a = big[..., ::2]
    elif layout == "reversed" and a.ndim:
        a = a[::-1]
    elif layout == "list":
        return a.tolist()
    elif layout == "read_only":
        a.flags.writeable = False
    elif layout == "scalar":
        return draw(st.one_of(st.none(), st.integers(), st.text(max_size=2)))
    return a


@st.composite
def flat_args(draw, m):
    """(syndromes, num_shots, stride): a consistent triple half the time, anything otherwise."""
    if draw(st.booleans()):
        num_shots, stride = draw(st.integers(0, 6)), draw(st.integers(max(0, m - 2), m + 4))
        seed = draw(st.integers(0, 2**32 - 1))
        syn = np.random.default_rng(seed).integers(0, 256, size=num_shots * stride).astype(np.uint8)
        return syn, num_shots, stride
    num_shots = draw(st.one_of(st.integers(0, 6), st.integers(-2, -1),
                               st.sampled_from([2**32, 2**63, 2**64 - 1, 2**64]), st.floats(), st.text(max_size=1)))
    stride = draw(st.one_of(st.integers(max(0, m - 2), m + 4), st.integers(-1, 0),
                            st.sampled_from([2**32, 2**63, 2**64]), st.none()))
    return draw(arrays(m * 3)), num_shots, stride


def output_like(draw, shape, n):
    """A writable output of the right shape most of the time, otherwise anything."""
    if draw(st.integers(0, 3)) > 0:
        return np.full(shape, 7, dtype=np.uint8)
    return draw(arrays(n, len(shape)))


def rows_of(syndromes, num_shots, stride, m):
    return [np.ascontiguousarray(syndromes[i * stride:i * stride + m]) for i in range(num_shots)]


@settings(FUZZ, max_examples=500)
@given(entry=st.sampled_from(ENTRY_POINTS), data=st.data())
def test_entry_points_raise_plain_errors_or_decode(entry, data):
    name, method = entry
    dec, reference = DECODERS[name]
    reference = reference or dec
    m, n = dec.n_checks, dec.n_qubits
    draw = data.draw
    out = None
    if method in ("decode_batch_flat", "decode_batch_into_flat"):
        syn, num_shots, stride = draw(flat_args(m))
        args = [syn, num_shots, stride]
        if method == "decode_batch_into_flat":
            k = num_shots if isinstance(num_shots, int) and 0 <= num_shots < 64 else 1
            out = output_like(draw, (k * n,), n)
            args.append(out)
    else:
        syn = draw(arrays(m, 1 if method in ("decode", "decode_into") else 2))
        args = [syn]
        if method == "decode_into":
            out = output_like(draw, (n,), n)
            args.append(out)
        elif method == "parallel_batch_decode_into":
            rows = syn.shape[0] if isinstance(syn, np.ndarray) and syn.ndim == 2 else 1
            out = output_like(draw, (rows, n), n)
            args.append(out)
    before = out.copy() if isinstance(out, np.ndarray) else None

    try:
        result = getattr(dec, method)(*args)
    except ACCEPTED as e:
        event(f"{method}: {type(e).__name__}")
        if before is not None:
            assert np.array_equal(out, before), "a refused call wrote into the output"
        return

    event(f"{method}: decoded")
    # The call was accepted: the input must have been a proper uint8 array.
    assert isinstance(syn, np.ndarray) and syn.dtype == np.uint8
    if method in ("decode", "decode_into"):
        got = result if method == "decode" else out
        assert got.shape == (n,)
        expected = [reference.decode(syn)]
        got = got[None, :]
    elif method in ("decode_batch_flat", "decode_batch_into_flat"):
        got = result if method == "decode_batch_flat" else out
        assert got.shape == (num_shots * n,)
        got = got.reshape(num_shots, n)
        expected = [reference.decode(r) for r in rows_of(syn, num_shots, stride, m)]
    else:
        got = result if result is not None else out
        assert syn.ndim == 2 and got.shape == (syn.shape[0], n)
        expected = [reference.decode(np.ascontiguousarray(r)) for r in syn]
    assert got.dtype == np.uint8 and np.isin(got, (0, 1)).all()
    assert all(np.array_equal(g, e) for g, e in zip(got, expected))


WEIGHTED_CLASSES = {
    "uf": lambda: vd.UnionFindDecoder(*SMALL),
    "uf_weighted": lambda: vd.UnionFindDecoder(*SMALL, edge_weights=[1, 3, 0.5, 2, 9, 1, 1, 1]),
    "fast": lambda: vd.FastUnionFindDecoder(*SMALL),
    "fast_hyper": lambda: vd.FastUnionFindDecoder(*TORUS, hyperedge_policy="best_effort_verified"),
}


@FUZZ
@given(name=st.sampled_from(list(WEIGHTED_CLASSES)), w=weights, data=st.data())
def test_set_edge_weights_raises_plain_errors_and_keeps_weights_on_failure(name, w, data):
    dec = WEIGHTED_CLASSES[name]()
    probe = np.array(data.draw(st.lists(st.integers(0, 1), min_size=dec.n_checks, max_size=dec.n_checks)), np.uint8)
    before = (dec.is_weighted, dec.decode(probe).tolist())
    if isinstance(w, list) and len(w) > 0 and data.draw(st.booleans()):
        w = (w * dec.n_qubits)[:dec.n_qubits]  # right length, so the value checks are reached
    try:
        dec.set_edge_weights(w)
    except ACCEPTED:
        assert (dec.is_weighted, dec.decode(probe).tolist()) == before
        return
    assert dec.is_weighted
    assert len(w) == dec.n_qubits and all(math.isfinite(x) for x in w)


# Indices up to 4294967295 are valid here and would make codes of four billion qubits.
modest_layout = st.one_of(
    st.lists(st.lists(st.one_of(st.integers(0, 9), st.text(max_size=1), st.floats()), max_size=4), max_size=6),
    st.lists(st.lists(st.integers(0, 7), min_size=1, max_size=3), min_size=1, max_size=6),
    st.text(max_size=4), st.none(), st.integers(),
)
modest_size = st.one_of(st.none(), st.integers(0, 16), st.integers(-3, -1), st.floats(), st.text(max_size=2))


@FUZZ
@given(cls=st.sampled_from(["sparse", "table"]), checks=modest_layout, n_qubits=modest_size, edge_weights=weights,
       syndrome=st.one_of(st.lists(st.integers(0, 3), max_size=8), st.text(max_size=3)))
def test_matching_family_construction_and_decode(cls, checks, n_qubits, edge_weights, syndrome):
    # Layouts with hyperedges, empty checks and out-of-range indices, non-finite weights and
    # arrays of any length: a plain error or a 0/1 correction of the right length.
    try:
        if cls == "sparse":
            dec = vd.SparseBlossomDecoder(checks, n_qubits, edge_weights)
        else:
            dec = vd.LookupTableDecoder(checks, n_qubits)
            dec.build_table(16)
    except ACCEPTED:
        return
    try:
        s = np.array(syndrome, dtype=np.uint8)
    except (ValueError, TypeError):
        return
    try:
        c = dec.decode(s)
    except ACCEPTED:
        return
    assert c.ndim == 1 and np.isin(c, (0, 1)).all()
    assert (dec.batch_decode(s[None, :]) == c).all()


# ---------------------------------------------------------------------------------------
# Temporal decoders


def mostly(valid, bad):
    """`valid` seven times in eight (one_of would flatten nested choices into equal shares)."""
    return st.integers(0, 7).flatmap(lambda k: bad if k == 0 else valid)


check_type_lists = st.one_of(
    st.lists(st.one_of(st.integers(-2, 3), st.sampled_from([2**63, -(2**70), 2**64])), max_size=7),
    st.lists(st.one_of(st.integers(0, 1), st.floats(), st.text(max_size=1), st.booleans(), st.none()), max_size=4),
    st.text(max_size=3), st.integers(), st.floats(),
)
probabilities = st.one_of(
    st.lists(st.floats(0.0, 0.5), max_size=12),
    st.lists(st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.text(max_size=1)), max_size=6),
    st.text(max_size=2), st.floats(),
)
temporal_size = mostly(st.one_of(st.none(), st.integers(0, 12)),
                       st.one_of(st.integers(-2, -1), st.sampled_from([2**64, 2**70]), st.floats(), st.text(max_size=1)))
temporal_layout = mostly(st.lists(st.lists(st.integers(0, 7), min_size=1, max_size=2), min_size=1, max_size=6),
                         modest_layout)
temporal_n_qubits = mostly(st.one_of(st.none(), st.integers(0, 10)), modest_size)
decay_factors = mostly(st.one_of(st.none(), st.floats(0.0, 1.0)), st.one_of(st.floats(), st.text(max_size=1)))


def _space_time_args(draw, checks, n_qubits):
    """Space-time arguments: of the right lengths when the layout allows it, else anything."""
    proper = (isinstance(checks, list) and all(isinstance(c, list) and all(type(q) is int and 0 <= q < 64 for q in c)
                                               for c in checks))
    if proper and draw(st.integers(0, 3)) > 0:
        n = n_qubits if type(n_qubits) is int and n_qubits >= 0 else 1 + max((q for c in checks for q in c), default=-1)
        if n > 64:
            return None
        m = len(checks)
        types = draw(st.lists(st.integers(-1, 2), min_size=m, max_size=m))
        return types, draw(st.lists(st.floats(0.0, 0.5), min_size=n, max_size=n)), draw(
            st.lists(st.floats(0.0, 0.5), min_size=m, max_size=m))
    pick = draw(st.lists(st.booleans(), min_size=3, max_size=3))
    return tuple(draw(s) if p else None for p, s in zip(pick, (check_type_lists, probabilities, probabilities)))


@FUZZ
@given(cls=st.sampled_from(["window", "stream"]), checks=temporal_layout,
       n_qubits=temporal_n_qubits, size=temporal_size, decay=decay_factors, data=st.data())
def test_temporal_decoders_raise_plain_errors_or_decode(cls, checks, n_qubits, size, decay, data):
    draw = data.draw
    space_time = _space_time_args(draw, checks, n_qubits)
    types, p_data, p_meas = space_time if space_time else (None, None, None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            if cls == "window":
                dec = vd.SlidingWindowDecoder(checks, n_qubits, size, decay, types, p_data, p_meas)
            else:
                dec = vd.StreamingDecoder(checks, n_qubits, size, check_types=types, p_data=p_data, p_meas=p_meas)
        except ACCEPTED as e:
            event(f"{cls} construction: {type(e).__name__}")
            return
    event(f"{cls} built, {'space-time' if types is not None else 'legacy'}")
    m = len(checks)
    n = n_qubits if n_qubits is not None else 1 + max(q for c in checks for q in c)
    one_shot = vd.UnionFindDecoder(checks, n_qubits, "best_effort_verified" if types is not None else None)
    methods = ["update", "decode"] + (["decode_rounds"] if cls == "stream" else [])
    for _ in range(4):
        method = draw(st.sampled_from(methods))
        arg = draw(arrays(m, 2 if method == "decode_rounds" else 1))
        before = [h.tolist() for h in dec.detector_history()]
        try:
            got = getattr(dec, method)(arg)
        except ACCEPTED as e:
            event(f"{cls}.{method}: {type(e).__name__}")
            assert [h.tolist() for h in dec.detector_history()] == before, "a refused call changed the history"
            continue
        event(f"{cls}.{method}: decoded")
        assert got.shape == (n,) and got.dtype == np.uint8 and np.isin(got, (0, 1)).all()
        if arg is None:  # the window's own decode
            assert cls == "window" and method == "decode"
            continue
        assert isinstance(arg, np.ndarray) and arg.dtype == np.uint8
        if method == "decode":
            assert np.array_equal(got, one_shot.decode(np.ascontiguousarray(arg).reshape(-1)))


# ---------------------------------------------------------------------------------------
# Neural predecoder

net_size = mostly(st.integers(0, 6), st.one_of(st.integers(-2, -1), st.sampled_from([2**64]), st.floats(),
                                                st.text(max_size=1)))


@FUZZ
@given(sizes=st.tuples(net_size, net_size, st.one_of(st.none(), net_size), st.one_of(st.none(), net_size)),
       data=st.data())
def test_neural_predecoder_raises_plain_errors_or_answers_in_shape(sizes, data):
    draw = data.draw
    try:
        net = vd.NeuralPredecoder(*sizes)
    except ACCEPTED as e:
        event(f"neural construction: {type(e).__name__}")
        return
    n_in, n_out = sizes[0], sizes[1]
    probe = np.zeros(n_in, dtype=np.uint8)
    for _ in range(3):
        method = draw(st.sampled_from(["predict", "decode", "train"]))
        before = net.predict(probe)
        try:
            if method == "train":
                syn = draw(arrays(n_in, 2))
                cor = draw(arrays(n_out, 2))
                got = net.train(syn, cor, draw(st.one_of(st.integers(0, 3), st.just(-1))),
                                draw(st.one_of(st.floats(-1.0, 2.0), st.text(max_size=1))))
            else:
                arg = draw(arrays(n_in, draw(st.sampled_from([1, 2]))))
                got = getattr(net, method)(arg)
        except ACCEPTED as e:
            event(f"neural {method}: {type(e).__name__}")
            assert net.predict(probe).tobytes() == before.tobytes(), "a refused call changed the network"
            continue
        event(f"neural {method}: answered")
        if method == "train":
            assert got is None
            continue
        assert got.shape == (n_out,)
        if method == "predict":
            assert got.dtype == np.float64
            assert np.all(np.isnan(got) | ((got >= 0) & (got <= 1)))
            assert np.array_equal(net.decode(arg), (got >= 0.5).astype(np.uint8))
        else:
            assert got.dtype == np.uint8 and np.isin(got, (0, 1)).all()


# ---------------------------------------------------------------------------------------
# Detector graph

byte_values = st.one_of(st.integers(0, 255), st.sampled_from([0, 1, 1]))
bad_bytes = st.one_of(
    st.lists(st.one_of(st.integers(-2, 300), st.floats(), st.text(max_size=1), st.none()), max_size=4),
    st.text(max_size=3), st.integers(), st.none(), st.floats(),
)
coordinate = st.floats(allow_nan=True, allow_infinity=True, width=64)
bad_positions = st.one_of(
    st.lists(st.one_of(coordinate, st.tuples(coordinate), st.tuples(coordinate, coordinate, coordinate),
                       st.text(max_size=2), st.none()), max_size=3),
    st.text(max_size=2), st.floats(),
)
graph_layout = mostly(st.lists(st.lists(st.integers(0, 7), max_size=4), max_size=7), modest_layout)


def _per_check(draw, m, valid, bad):
    """A list of m drawn values most of the time, else a wrong length or anything."""
    return draw(mostly(st.lists(valid, min_size=m, max_size=m),
                       st.one_of(st.lists(valid, max_size=m + 2), bad)))


@FUZZ
@given(checks=graph_layout, n_qubits=temporal_n_qubits, base_weights=weights, data=st.data())
def test_detector_graph_builds_or_raises_plain_errors(checks, n_qubits, base_weights, data):
    draw = data.draw
    m = len(checks) if isinstance(checks, list) else 0
    syndrome = _per_check(draw, m, byte_values, bad_bytes)
    positions = _per_check(draw, m, st.tuples(coordinate, coordinate), bad_positions) if draw(st.booleans()) else None
    types = _per_check(draw, m, byte_values, bad_bytes) if draw(st.booleans()) else None
    priors = draw(st.one_of(st.none(), weights))
    enriched = draw(st.booleans())
    try:
        if enriched:
            g = vd.DetectorGraph.from_check_to_qubits_enriched(checks, syndrome, positions, types, base_weights,
                                                               n_qubits, priors)
        else:
            g = vd.DetectorGraph(checks, syndrome, positions, types, base_weights, n_qubits)
    except ACCEPTED as e:
        event(f"graph construction: {type(e).__name__}")
        return
    event("graph built")
    dim = 13 if enriched else 10
    assert g.n_nodes == m
    features = g.node_features
    assert len(features) == m and all(len(f) == dim for f in features)
    assert [f[3] for f in features] == [float(s) for s in syndrome]
    src, dst = g.edge_src, g.edge_dst
    assert len(src) == len(dst) == len(g.edge_qubit_id) == len(g.edge_features) == g.n_edges
    assert all(0 <= a <= b < m for a, b in zip(src, dst))
    assert all(len(f) == 8 for f in g.edge_features)
    for _ in range(3):
        before = g.node_features
        try:
            if draw(st.booleans()):
                s = _per_check(draw, m, byte_values, bad_bytes)
                g.update_syndrome(s)
                event("graph update")
                assert [f[3] for f in g.node_features] == [float(v) for v in s]
            else:
                g.enrich_features(draw(st.one_of(st.none(), weights)))
                dim += 3
                event("graph enrichment")
        except ACCEPTED as e:
            event(f"graph method: {type(e).__name__}")
            assert repr(g.node_features) == repr(before), "a refused call changed the graph"
        assert all(len(f) == dim for f in g.node_features)


# ---------------------------------------------------------------------------------------
# GNNPredecoder weights files: random bytes and mutated valid images through load_weights

def _gnn_valid_image():
    import tempfile

    net = vd.GNNPredecoder(10, 8, 2, 1)
    with tempfile.TemporaryDirectory() as d:
        path = f"{d}/w.safetensors"
        net.save_weights(path)
        with open(path, "rb") as f:
            return f.read()


_GNN_IMAGE = _gnn_valid_image()


def _mutated(data):
    image = bytearray(_GNN_IMAGE)
    for _ in range(data.draw(st.integers(1, 3))):
        # Mostly single bit flips, which often leave a loadable file with other values.
        kind = data.draw(st.sampled_from(["flip", "flip", "flip", "flip", "cut", "insert", "length"]))
        if kind == "flip" and image:
            image[data.draw(st.integers(0, len(image) - 1))] ^= 1 << data.draw(st.integers(0, 7))
        elif kind == "cut" and image:
            del image[data.draw(st.integers(0, len(image) - 1)):]
        elif kind == "insert":
            at = data.draw(st.integers(0, len(image)))
            image[at:at] = data.draw(st.binary(min_size=1, max_size=8))
        elif kind == "length" and len(image) >= 8:
            image[:8] = data.draw(st.integers(0, 2**64 - 1)).to_bytes(8, "little")
    return bytes(image)


@FUZZ
@given(data=st.data())
def test_gnn_load_weights_loads_or_raises_runtime_error_and_keeps_the_network(data, tmp_path_factory):
    if data.draw(st.booleans()):
        image = data.draw(st.binary(max_size=64))
    else:
        image = _mutated(data)
    path = tmp_path_factory.mktemp("gnn") / "w.safetensors"
    path.write_bytes(image)
    graph = vd.DetectorGraph([[0, 1], [1, 2], [2, 0]], [1, 0, 1])
    net = vd.GNNPredecoder(10, 8, 2, 1)
    net.learning_rate = 0.5
    net.train([graph], [[5.0] * graph.n_edges], 1)  # parameters a fresh file would not restore
    before = net.forward(graph)
    try:
        net.load_weights(str(path))
    except RuntimeError as e:
        event(f"gnn load: {str(e).split(':')[0]}")
        assert net.forward(graph) == before, "a refused load changed the network"
        return
    event("gnn load: loaded")
    # A file may carry NaN parameters, whose predictions are NaN.
    assert all(1e-6 <= w <= 100.0 or math.isnan(w) for w in net.forward(graph))
