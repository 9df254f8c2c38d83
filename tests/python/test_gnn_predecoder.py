"""GNNPredecoder against the NumPy re-implementation in gnn_reference.py: initial weights (read
back through the safetensors package), forward pass, node probabilities and one training step
agree to the last bit. Then the behaviours at the edges and every refusal, which must leave the
network unchanged."""

import math

import numpy as np
import pytest

import velnor_decoder_v3 as vd
from gnn_reference import Graph, Reference

st_numpy = pytest.importorskip("safetensors.numpy")

# Codes small enough for the reference, each with something the pass must get right.
CODES = {
    # A chain: every check in two edges, the ends boundary checks.
    "chain": ([[0, 1], [1, 2], [2, 3], [3, 4]], [1, 0, 1, 0]),
    # Check 0 lists qubit 1 twice (an edge from check 0 to itself, and two parallel edges to
    # check 1), qubit 5 is in three checks, check 4 lists nothing (an isolated node).
    "loops": ([[0, 1, 1], [1, 2, 5], [2, 3, 5], [3], [], [5, 6]], [1, 0, 1, 1, 0, 1]),
}


def make_graph(code, enriched=False):
    checks, syndrome = CODES[code]
    g = vd.DetectorGraph(checks, syndrome)
    if enriched:
        g.enrich_features(None)
    return g


def saved(net, tmp_path, name="w.safetensors"):
    path = tmp_path / name
    net.save_weights(str(path))
    return st_numpy.load_file(str(path))


def assert_same_tensors(got, want):
    assert sorted(got) == sorted(want)
    for name, w in want.items():
        assert got[name].dtype == np.float64, name
        assert got[name].shape == w.shape, name
        assert np.array_equal(got[name], w.astype(np.float64)), name


# (node_feat_dim, hidden_size, n_layers, code, enriched graph)
NETWORKS = [
    (10, 3, 1, "chain", False),
    (10, 4, 2, "loops", False),
    (13, 5, 2, "loops", False),  # a 10-feature graph under a 13-input network: leading weights only
    (13, 4, 1, "loops", True),
    (10, 16, 0, "loops", False),  # no layers: the readout reads raw node features
    (10, 0, 1, "chain", False),  # no hidden units at all
]


@pytest.mark.parametrize("nf,hidden,n_layers,code,enriched", NETWORKS)
def test_initial_weights_forward_and_node_probs_match_the_reference(tmp_path, nf, hidden, n_layers, code, enriched):
    net = vd.GNNPredecoder(nf, 8, hidden, n_layers)
    ref = Reference(nf, 8, hidden, n_layers)
    tensors = ref.tensors()
    got = saved(net, tmp_path)
    assert_same_tensors(got, tensors)

    g = make_graph(code, enriched)
    w_ref, _ = ref.forward(Graph(g))
    assert net.forward(g) == w_ref
    w, probs = net.predict_with_node_probs(g)
    assert w == w_ref
    assert probs == ref.node_probs(Graph(g), w_ref)


@pytest.mark.parametrize("nf,hidden,n_layers,code,enriched", NETWORKS)
def test_one_training_step_matches_the_reference(tmp_path, nf, hidden, n_layers, code, enriched):
    net = vd.GNNPredecoder(nf, 8, hidden, n_layers)
    ref = Reference(nf, 8, hidden, n_layers)
    # A large step and decay so that every term of the update shows in the bits.
    net.learning_rate = ref.lr = 0.3
    net.l2_lambda = ref.wd = 0.01
    g = make_graph(code, enriched)
    rg = Graph(g)
    # Targets on both sides of the predictions, beyond both clamps, and one NaN.
    base = [3.0, 0.05, 250.0, -1.0, 0.7, float("nan"), 12.0, 1e-9]
    targets = [base[e % len(base)] for e in range(g.n_edges)]
    before = saved(net, tmp_path, "before.safetensors")

    net.train([g], [targets], 1)
    ref.train_step(rg, targets)
    after = saved(net, tmp_path, "after.safetensors")
    assert_same_tensors(after, ref.tensors())
    if hidden and n_layers:
        # The step reached the first layer's message weights, not just the readout.
        assert not np.array_equal(after["layers.0.w_message"], before["layers.0.w_message"])
    assert net.forward(g) == ref.forward(rg)[0]

    # A second epoch starts from the first one's weights.
    net.train([g, g], [targets, targets[:-1]], 1)  # the second graph's targets do not fit: skipped
    ref.train_step(rg, targets)
    assert_same_tensors(saved(net, tmp_path), ref.tensors())


def test_two_networks_of_equal_sizes_agree():
    g = make_graph("loops")
    a, b = vd.GNNPredecoder(10, 8, 6, 2), vd.GNNPredecoder(10, 8, 6, 2)
    assert a.forward(g) == b.forward(g)
    assert a.predict_with_node_probs(g) == b.predict_with_node_probs(g)


@pytest.mark.parametrize("nf,layer0_equal", [(10, False), (16, True)])
def test_later_layers_start_identical(tmp_path, nf, layer0_equal):
    t = saved(vd.GNNPredecoder(nf, 8, 16, 3), tmp_path)
    for k in ("w_message", "w_update"):
        assert np.array_equal(t[f"layers.1.{k}"], t[f"layers.2.{k}"])
        a, b = t[f"layers.0.{k}"], t[f"layers.1.{k}"]
        assert (a.shape == b.shape and np.array_equal(a, b)) == layer0_equal


def test_graph_without_edges_gives_no_weights_and_the_no_edge_probability():
    g = vd.DetectorGraph([[0], [1], []], [1, 0, 0])
    assert g.n_edges == 0
    net = vd.GNNPredecoder(10, 8, 4, 2)
    assert net.forward(g) == []
    w, probs = net.predict_with_node_probs(g)
    assert w == []
    assert probs == [1.0 / (1.0 + math.e)] * 3
    assert probs[0] == pytest.approx(0.2689, abs=1e-4)


@pytest.mark.parametrize("b2,expected", [(1000.0, 100.0), (-1000.0, 1e-6), (60.0, 60.0)])
def test_weights_are_clamped_to_their_range(tmp_path, b2, expected):
    net = vd.GNNPredecoder(10, 8, 4, 1)
    t = saved(net, tmp_path)
    t["edge_readout.b2"] = np.array([b2])
    # Zero readout weights make z = b2 exactly on every edge.
    t["edge_readout.w2"] = np.zeros_like(t["edge_readout.w2"])
    st_numpy.save_file(t, str(tmp_path / "b2.safetensors"))
    net.load_weights(str(tmp_path / "b2.safetensors"))
    w = net.forward(make_graph("loops"))
    assert w == [expected] * len(w)


def test_every_weight_lies_in_range_after_training_towards_the_extremes():
    g = make_graph("loops")
    net = vd.GNNPredecoder(10, 8, 5, 2)
    net.learning_rate = 1.0
    for targets in ([1e9] * g.n_edges, [-1e9] * g.n_edges):
        net.train([g], [targets], 3)
        w, probs = net.predict_with_node_probs(g)
        assert all(1e-6 <= x <= 100.0 for x in w)
        assert all(0.0 < p <= 1.0 for p in probs)


def file_bytes(net, tmp_path):
    path = tmp_path / "state.safetensors"
    net.save_weights(str(path))
    return path.read_bytes()


@pytest.mark.parametrize("graphs,targets,epochs", [
    (["loops"], "fit", 0),
    ([], [], 5),
    (["loops", "chain"], "short", 3),
], ids=["no-epochs", "no-graphs", "no-fitting-targets"])
def test_training_that_takes_no_step_changes_nothing(tmp_path, graphs, targets, epochs):
    gs = [make_graph(c) for c in graphs]
    if targets == "fit":
        targets = [[1.0] * g.n_edges for g in gs]
    elif targets == "short":
        targets = [[1.0] * (g.n_edges + 1) for g in gs]
    net = vd.GNNPredecoder(10, 8, 4, 2)
    net.learning_rate = 0.5
    before = file_bytes(net, tmp_path)
    assert net.train(gs, targets, epochs) is None
    assert file_bytes(net, tmp_path) == before


@pytest.mark.parametrize("beyond,clamped", [(1e6, 100.0), (100.5, 100.0), (0.0, 1e-6), (-3.0, 1e-6)])
def test_targets_beyond_the_range_train_like_the_range_ends(tmp_path, beyond, clamped):
    g = make_graph("loops")
    a, b = vd.GNNPredecoder(10, 8, 4, 2), vd.GNNPredecoder(10, 8, 4, 2)
    for net in (a, b):
        net.learning_rate = 0.5
    start = a.forward(g)
    a.train([g], [[beyond] * g.n_edges], 4)
    b.train([g], [[clamped] * g.n_edges], 4)
    assert file_bytes(a, tmp_path) == file_bytes(b, tmp_path)
    # The predictions moved towards the clamped target on average.
    moved = np.mean(a.forward(g)) - np.mean(start)
    assert np.sign(moved) == np.sign(clamped - np.mean(start))


def test_properties_store_what_is_assigned():
    net = vd.GNNPredecoder(10, 8, 2, 1)
    assert (net.learning_rate, net.l2_lambda) == (0.01, 1e-5)
    net.learning_rate = -2.5
    net.l2_lambda = 7
    assert (net.learning_rate, net.l2_lambda) == (-2.5, 7.0)
    with pytest.raises(TypeError):
        net.learning_rate = "0.1"


def call(net, method, g):
    if method == "train":
        return net.train([g], [[1.0] * g.n_edges], 1)
    return getattr(net, method)(g)


@pytest.mark.parametrize("method", ["forward", "predict_with_node_probs", "train"])
@pytest.mark.parametrize("sizes,enriched,needle", [
    ((10, 8, 4, 2), True, "node features"),  # 13 node features into a 10-input network
    ((13, 7, 4, 1), False, "edge features"),  # 8 edge features into 7-wide rows
    ((10, 8, 4, 0), False, "readout"),  # no layers: 2 x 10 + 8 = 28 values into 16-wide rows
    ((13, 8, 6, 0), True, "readout"),  # 2 x 13 + 8 = 34 into 20
], ids=["node-too-wide", "edge-too-wide", "raw-readout", "raw-readout-enriched"])
def test_inputs_wider_than_the_rows_are_refused_and_change_nothing(tmp_path, method, sizes, enriched, needle):
    net = vd.GNNPredecoder(*sizes)
    net.learning_rate = 0.5
    g = make_graph("loops", enriched)
    before = file_bytes(net, tmp_path)
    with pytest.raises(ValueError, match=needle):
        call(net, method, g)
    assert file_bytes(net, tmp_path) == before


def test_raw_readout_that_fits_is_accepted():
    # The bound is exact: 2 x 10 + 8 = 28 = 8 + 2 x 10.
    net = vd.GNNPredecoder(10, 8, 10, 0)
    assert len(net.forward(make_graph("chain"))) == make_graph("chain").n_edges


def test_train_refuses_lists_of_different_lengths_before_any_step(tmp_path):
    g = make_graph("loops")
    net = vd.GNNPredecoder(10, 8, 4, 2)
    before = file_bytes(net, tmp_path)
    with pytest.raises(ValueError, match="differ in length"):
        net.train([g, g], [[1.0] * g.n_edges], 1)
    # A graph that does not fit, after one that would have trained, refuses the whole call.
    with pytest.raises(ValueError):
        net.train([g, make_graph("loops", True)], [[1.0] * g.n_edges] * 2, 1)
    assert file_bytes(net, tmp_path) == before


@pytest.mark.parametrize("bad", [None, [[0, 1]], "graph"])
def test_forward_needs_a_detector_graph(bad):
    with pytest.raises(TypeError):
        vd.GNNPredecoder(10, 8, 2, 1).forward(bad)
    with pytest.raises(TypeError):
        vd.GNNPredecoder(10, 8, 2, 1).train([bad], [[]], 1)
