"""GNNTrainer and HybridDecoder: the samples and labels against references built from the
module's own building blocks (DetectorGraph, GNNPredecoder.forward, BlossomDecoder,
BPOSDDecoder.bp_decode) and brute force, the learning-rate search's keep-the-best rule, and the
hybrid decodes against the sparse blossom matcher driven by hand."""
import itertools
import math

import numpy as np
import pytest

import velnor_decoder_v3 as vd
from conftest import rotated_surface_logical, rotated_surface_z_checks, repetition_checks

SURFACE3 = rotated_surface_z_checks(3)


def pattern(j, n_qubits, p):
    return np.array([p > ((9301 * j + 49297 * i) % 233280) / 233280 for i in range(n_qubits)], dtype=np.uint8)


def syndrome_of(checks, error):
    return np.array([int(sum(int(error[q]) for q in c) % 2) for c in checks], dtype=np.uint8)


def samples(checks, n_qubits, p, n):
    for j in range(n):
        e = pattern(j, n_qubits, p)
        yield e, syndrome_of(checks, e)


def matching_targets(checks, n_qubits, p, n):
    blossom = vd.BlossomDecoder(checks, n_qubits, None)
    near_of = [set() for _ in range(n_qubits)]
    for c in checks:
        for a, b in itertools.permutations(c, 2):
            near_of[a].add(b)
    out = []
    for _, s in samples(checks, n_qubits, p, n):
        corr = blossom.decode(s)
        g = vd.DetectorGraph(checks, list(s))
        out.append((s, [1.0 if corr[q] else 0.25 if any(corr[x] for x in near_of[q]) else 0.0
                        for q in g.edge_qubit_id]))
    return out


def mse(gnn, checks, labelled):
    total, count = 0.0, 0
    for s, targets in labelled:
        w = gnn.forward(vd.DetectorGraph(checks, list(s)))
        for a, b in zip(w, targets):
            total += (a - b) * (a - b)
            count += 1
    return total / count if count else 0.0


def weights_of(gnn, tmp_path, name="w.safetensors"):
    path = str(tmp_path / name)
    gnn.save_weights(path)
    with open(path, "rb") as f:
        return f.read()


# --- samples and labels ---------------------------------------------------------------------

@pytest.mark.parametrize("p", [0.0, 0.07, 0.2, 1.5, math.nan])
def test_matching_labels_equal_the_reference(p):
    # With no epochs no trial can beat the untrained network, so train returns exactly the
    # untrained loss on the generated samples: the error pattern, the syndromes, the graphs
    # and the matching labels all enter it.
    gnn = vd.GNNPredecoder(10, 8, 6, 2)
    loss = vd.GNNTrainer(SURFACE3, 9, p).train(gnn, 12, 0)
    assert loss == mse(gnn, SURFACE3, matching_targets(SURFACE3, 9, p, 12))


def test_error_rate_zero_gives_zero_targets():
    gnn = vd.GNNPredecoder(10, 8, 6, 1)
    zero = vd.DetectorGraph(SURFACE3, [0] * len(SURFACE3))
    w = np.array(gnn.forward(zero))
    assert vd.GNNTrainer(SURFACE3, 9, 0.0).train(gnn, 4, 0) == pytest.approx(np.mean(w ** 2), rel=1e-15)


def test_sample_zero_follows_the_pinned_pattern():
    # A repetition code makes each flagged qubit visible in the syndrome, so a pattern with
    # the wrong qubits changes the labels and the loss.
    checks = repetition_checks(40)
    p = 0.3
    flagged = [i for i in range(40) if p > (49297 * i % 233280) / 233280]
    assert 0 < len(flagged) < 40
    gnn = vd.GNNPredecoder(10, 8, 4, 1)
    assert vd.GNNTrainer(checks, 40, p).train(gnn, 1, 0) == mse(gnn, checks, matching_targets(checks, 40, p, 1))


def brute_force_marginals(checks, n_qubits, p, s):
    num = np.zeros(n_qubits)
    den = 0.0
    for bits in itertools.product((0, 1), repeat=n_qubits):
        e = np.array(bits, dtype=np.uint8)
        if np.array_equal(syndrome_of(checks, e), s):
            w = p ** int(e.sum()) * (1 - p) ** (n_qubits - int(e.sum()))
            num += w * e
            den += w
    return num / den


def test_bp_labels_on_a_tree_are_the_exact_posterior_marginals():
    # A repetition code's Tanner graph is a tree, so BP run long enough gives the exact
    # posterior marginals, here by enumeration of all errors.
    checks, n, p = repetition_checks(7), 7, 0.15
    gnn = vd.GNNPredecoder(10, 8, 5, 2)
    loss = vd.GNNTrainer(checks, n, p).train_bp(gnn, 10, 0, 30)
    labelled = []
    for _, s in samples(checks, n, p, 10):
        marg = brute_force_marginals(checks, n, p, s)
        g = vd.DetectorGraph(checks, list(s))
        labelled.append((s, [marg[q] for q in g.edge_qubit_id]))
    assert loss == pytest.approx(mse(gnn, checks, labelled), rel=1e-9)


@pytest.mark.parametrize("p", [0.1, 1.5])  # 1.5: every qubit in error, BP at its largest rate
def test_bp_labels_use_the_bp_decoders_posteriors(p):
    n_samples, iters = 8, 3
    bp = vd.BPOSDDecoder(SURFACE3, 9, p)
    labelled = []
    for _, s in samples(SURFACE3, 9, p, n_samples):
        llr = bp.bp_decode(s, iters)
        marg = 1.0 / (np.exp(np.clip(llr, -100, 100)) + 1.0)
        g = vd.DetectorGraph(SURFACE3, list(s))
        labelled.append((s, [marg[q] for q in g.edge_qubit_id]))
    gnn = vd.GNNPredecoder(10, 8, 5, 1)
    assert vd.GNNTrainer(SURFACE3, 9, p).train_bp(gnn, n_samples, 0, iters) == mse(gnn, SURFACE3, labelled)


def test_generate_dataset_counts():
    t = vd.GNNTrainer(SURFACE3, 9, 0.1)
    assert [t.generate_dataset(n) for n in (5, 0, 1)] == [5, 0, 1]


# --- the learning-rate search -----------------------------------------------------------------

def test_training_is_deterministic(tmp_path):
    a, b = vd.GNNPredecoder(10, 8, 8, 2), vd.GNNPredecoder(10, 8, 8, 2)
    la = vd.GNNTrainer(SURFACE3, 9, 0.1).train(a, 20, 3)
    lb = vd.GNNTrainer(SURFACE3, 9, 0.1).train(b, 20, 3)
    assert la == lb
    assert weights_of(a, tmp_path, "a") == weights_of(b, tmp_path, "b")


# 1000: trials 1 and 5 diverge and the others tie, so the first of the tied ones is kept;
# 1e7: every trial ends in NaN.
@pytest.mark.parametrize("lr", [0.01, 0.003, 1000.0, 1e7])
def test_search_keeps_the_best_of_six_trials(tmp_path, lr):
    # Each trial is a fresh network (equal sizes start equal) trained by GNNPredecoder.train
    # at lr * 0.5**k on the same labelled graphs; the trainer must end on the best of them,
    # or on the untouched network when none beats it, with the step size restored.
    sizes, n, epochs = (10, 8, 6, 2), 16, 2
    labelled = matching_targets(SURFACE3, 9, 0.1, n)
    graphs = [vd.DetectorGraph(SURFACE3, list(s)) for s, _ in labelled]
    untrained = vd.GNNPredecoder(*sizes)
    best, best_loss = untrained, mse(untrained, SURFACE3, labelled)
    for k in range(6):
        trial = vd.GNNPredecoder(*sizes)
        trial.learning_rate = lr * 0.5 ** k
        trial.train(graphs, [t for _, t in labelled], epochs)
        loss = mse(trial, SURFACE3, labelled)
        if math.isfinite(loss) and loss < best_loss:
            best, best_loss = trial, loss
    if lr == 1e7:
        assert best is untrained, "every trial at these rates should diverge"
    else:
        assert best is not untrained
    gnn = vd.GNNPredecoder(*sizes)
    gnn.learning_rate = lr
    assert vd.GNNTrainer(SURFACE3, 9, 0.1).train(gnn, n, epochs) == best_loss
    assert gnn.learning_rate == lr
    best.learning_rate = lr
    assert weights_of(gnn, tmp_path, "got") == weights_of(best, tmp_path, "want")


def test_no_samples_returns_zero_and_changes_nothing(tmp_path):
    gnn = vd.GNNPredecoder(10, 8, 4, 1)
    before = weights_of(gnn, tmp_path, "before")
    assert vd.GNNTrainer(SURFACE3, 9, 0.1).train(gnn, 0, 5) == 0.0
    assert vd.GNNTrainer(SURFACE3, 9, 0.1).train_bp(gnn, 0, 5, 10) == 0.0
    assert weights_of(gnn, tmp_path, "after") == before


@pytest.mark.parametrize("trainer, gnn, message", [
    (([[0, 1], [1, 9]], 5, 0.1), (10, 8, 4, 1), "qubit index 9 >= n_qubits 5"),
    ((SURFACE3, 9, 0.1), (9, 8, 4, 1), None),   # graphs carry 10 node features
    ((SURFACE3, 9, 0.1), (10, 8, 4, 0), None),  # no layers: the readout reads 2 x 10 + 8 > 8 + 2 x 4
])
def test_refusals_come_before_any_sample(tmp_path, trainer, gnn, message):
    net = vd.GNNPredecoder(*gnn)
    before = weights_of(net, tmp_path)
    for call in (lambda t: t.train(net, 3, 1), lambda t: t.train_bp(net, 3, 1, 5)):
        with pytest.raises(ValueError) as info:
            call(vd.GNNTrainer(*trainer))
        if message:
            assert str(info.value) == message
    assert weights_of(net, tmp_path, "after") == before


def test_bp_labels_refuse_what_bp_osd_refuses():
    with pytest.raises(ValueError, match="All checks must be non-empty"):
        vd.GNNTrainer([[0, 1], []], 2, 0.1).train_bp(vd.GNNPredecoder(10, 8, 4, 1), 3, 1, 5)


def test_trainer_argument_types():
    t = vd.GNNTrainer(SURFACE3, 9, 0.1)
    with pytest.raises(TypeError):
        t.train(vd.NeuralPredecoder(2, 2, None, None), 1, 1)


# --- HybridDecoder -----------------------------------------------------------------------------

def surface_syndromes(d, p, n, seed):
    checks = rotated_surface_z_checks(d)
    H = vd.py_generate_parity_check_matrix(checks, d * d)
    errors = (np.random.default_rng(seed).random((n, d * d)) < p).astype(np.uint8)
    return checks, H, errors, (errors @ H.T % 2).astype(np.uint8)


def test_hybrid_is_the_matcher_driven_by_the_networks_weights():
    checks, H, _, syn = surface_syndromes(5, 0.08, 40, 1)
    hybrid = vd.HybridDecoder(checks, gnn_hidden_size=6, gnn_n_layers=2)
    gnn = vd.GNNPredecoder(10, 8, 6, 2)  # the same sizes start with the same weights
    matcher = vd.SparseBlossomDecoder(checks)
    graph = vd.DetectorGraph(checks, [0] * len(checks), n_qubits=25)
    for s in syn:
        graph.update_syndrome(list(s))
        pairs = list(zip(graph.edge_qubit_id, gnn.forward(graph)))
        got = hybrid.decode_hybrid(s)
        assert np.array_equal(got, matcher.decode_with_weights(s, pairs))
        assert np.array_equal(H @ got % 2, s)


def test_heuristic_weights():
    checks, _, _, syn = surface_syndromes(5, 0.08, 40, 2)
    hybrid = vd.HybridDecoder(checks, gnn_hidden_size=4, gnn_n_layers=1)
    matcher = vd.SparseBlossomDecoder(checks)
    graph = vd.DetectorGraph(checks, [0] * len(checks))
    where = [[c for c, row in enumerate(checks) for x in row if x == q] for q in range(25)]
    for s in np.vstack([np.zeros(len(checks), np.uint8), syn]):
        pairs = [(q, [1.0, 3.0, 10.0][min(sum(int(s[c]) for c in where[q]), 2)]) for q in graph.edge_qubit_id]
        assert np.array_equal(hybrid.decode_heuristic(s), matcher.decode_with_weights(s, pairs))
    assert not hybrid.decode_heuristic(np.zeros(len(checks), np.uint8)).any()


def test_without_edges_hybrid_equals_standard():
    checks = [[0, 1], [2], [3, 4, 5]]  # every qubit in one check: no graph edges
    hybrid = vd.HybridDecoder(checks, gnn_hidden_size=4, gnn_n_layers=1)
    for bits in itertools.product((0, 1), repeat=3):
        s = np.array(bits, np.uint8)
        assert np.array_equal(hybrid.decode_hybrid(s), hybrid.decode_standard(s))
        assert np.array_equal(hybrid.decode_heuristic(s), hybrid.decode_standard(s))


def test_standard_is_unaffected_by_earlier_weighted_decodes():
    checks, _, _, syn = surface_syndromes(5, 0.1, 30, 3)
    hybrid = vd.HybridDecoder(checks, gnn_hidden_size=4, gnn_n_layers=1)
    plain = vd.SparseBlossomDecoder(checks)
    for s, after in zip(syn, np.roll(syn, 1, axis=0)):
        for weighted in (hybrid.decode_hybrid, hybrid.decode_heuristic):
            weighted(s)
            assert np.array_equal(hybrid.decode_standard(after), plain.decode(after))


def test_batches_equal_rows():
    checks, _, _, syn = surface_syndromes(5, 0.1, 25, 4)
    hybrid = vd.HybridDecoder(checks, gnn_hidden_size=8, gnn_n_layers=2)
    hybrid.train(30, 1, 0.05)
    for batch, single in ((hybrid.batch_decode_hybrid, hybrid.decode_hybrid),
                          (hybrid.batch_decode_standard, hybrid.decode_standard)):
        out = batch(syn)
        assert out.shape == (25, 25) and out.dtype == np.uint8
        assert np.array_equal(out, np.array([single(s) for s in syn]))
        assert batch(np.zeros((0, len(checks)), np.uint8)).shape == (0, 25)


def test_weights_move_between_decoders(tmp_path):
    checks, _, _, syn = surface_syndromes(5, 0.1, 25, 5)
    a = vd.HybridDecoder(checks, gnn_hidden_size=8, gnn_n_layers=2)
    b = vd.HybridDecoder(checks, gnn_hidden_size=8, gnn_n_layers=2)
    assert a.train_bp(40, 2, 0.05, 10) > 0
    path = str(tmp_path / "hybrid.safetensors")
    a.save_weights(path)
    b.load_weights(path)
    assert np.array_equal(a.batch_decode_hybrid(syn), b.batch_decode_hybrid(syn))
    # The trained weights are the trainer's: the same training of a bare network matches.
    gnn = vd.GNNPredecoder(10, 8, 8, 2)
    vd.GNNTrainer(checks, 25, 0.05).train_bp(gnn, 40, 2, 10)
    gnn.save_weights(str(tmp_path / "gnn.safetensors"))
    assert (tmp_path / "gnn.safetensors").read_bytes() == (tmp_path / "hybrid.safetensors").read_bytes()


def test_hybrid_messages():
    checks = rotated_surface_z_checks(3)
    h = vd.HybridDecoder(checks, gnn_hidden_size=4, gnn_n_layers=1)
    cases = [
        (lambda: h.decode_hybrid(np.zeros(3, np.uint8)), "Syndrome length 3 != n_checks 4"),
        (lambda: h.decode_standard(np.zeros((2, 4), np.uint8)[:, 0]), "Invalid syndrome: "),
        (lambda: h.batch_decode_hybrid(np.zeros((2, 3), np.uint8)), "Expected shape (batch, 4), got [2, 3]"),
        (lambda: h.batch_decode_standard(np.zeros(4, np.uint8)), "Expected shape (batch, 4), got [4]"),
        (lambda: h.batch_decode_hybrid(np.zeros((4, 2), np.uint8).T), "Invalid syndromes: "),
        (lambda: vd.HybridDecoder(checks, check_positions=[(0, 0)]), "check_positions length 1 != n_checks 4"),
        (lambda: vd.HybridDecoder(checks, check_types=[0, 1]), "check_types length 2 != n_checks 4"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value).startswith(text), (str(info.value), text)
    # A network that cannot read the graph is refused when the decoder is built.
    with pytest.raises(ValueError):
        vd.HybridDecoder(checks, gnn_hidden_size=4, gnn_n_layers=0)
    assert (h.n_checks, h.n_qubits) == (4, 9)
    assert vd.HybridDecoder([[0, 1], [1, 2]], n_qubits=6).n_qubits == 6


def test_hybrid_logical_rate_stays_near_matching():
    # A short training on BP labels must not make matching worse by more than a little on
    # the code it was trained for; the full comparison is the learned benchmark.
    d, p = 5, 0.05
    checks, H, errors, syn = surface_syndromes(d, p, 400, 6)
    L = rotated_surface_logical(d)
    hybrid = vd.HybridDecoder(checks, gnn_hidden_size=8, gnn_n_layers=2)
    hybrid.train_bp(100, 2, p, 10)

    def failures(corr):
        return int(np.sum((corr ^ errors) @ L % 2))

    learned, plain = failures(hybrid.batch_decode_hybrid(syn)), failures(hybrid.batch_decode_standard(syn))
    assert learned <= 1.5 * plain + 5, (learned, plain)
