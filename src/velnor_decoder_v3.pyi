from collections.abc import Sequence

import numpy
import numpy.typing


class UnionFindDecoder:
    """
    UnionFindDecoder(check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None)
    --

    Union-Find decoder: cluster growth on the check graph, then spanning-forest peeling.

    check_to_qubits lists, for every check, the data qubits it measures. Qubits in more than two
    checks are refused unless hyperedge_policy='best_effort_verified'. edge_weights gives one
    matching weight per qubit for weighted growth.
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, hyperedge_policy: str | None = None, edge_weights: Sequence[float] | None = None) -> None:
        """
        Builds the check graph from check_to_qubits (one list of qubit indices per check).
        """

    @property
    def n_qubits(self) -> int:
        """Number of data qubits (correction length)."""

    @property
    def n_checks(self) -> int:
        """Number of checks (syndrome length)."""

    @property
    def is_weighted(self) -> bool:
        """True iff this decoder grows with per-mechanism weights."""

    def decode(self, syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes one syndrome (1-D uint8, n_checks bytes) into a new correction of n_qubits bytes.
        """

    def batch_decode(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes a C-contiguous (batch, n_checks) uint8 array into a new (batch, n_qubits) array.
        Runs on the shared worker pool with the interpreter lock released.
        """

    def decode_batch_flat(self, syndromes: numpy.typing.NDArray[numpy.uint8], num_shots: int, stride: int) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes num_shots syndromes laid out stride bytes apart in a flat uint8 array (padding
        bytes are never read) into a new flat array of num_shots * n_qubits bytes.
        """

    def decode_batch_into_flat(self, syndromes: numpy.typing.NDArray[numpy.uint8], num_shots: int, stride: int, corrections: numpy.typing.NDArray[numpy.uint8]) -> None:
        """
        As decode_batch_flat, writing into corrections (writable, C-contiguous, num_shots *
        n_qubits bytes), which is completely overwritten.
        """

    def set_edge_weights(self, edge_weights: Sequence[float]) -> None:
        """
        Replaces the growth lengths from one weight per qubit (for example ln((1-p)/p)).
        Fails while a batch of this instance is running on another thread.
        """

    def decode_into(self, syndrome: numpy.typing.NDArray[numpy.uint8], correction: numpy.typing.NDArray[numpy.uint8]) -> None:
        """
        Decodes one syndrome into correction (writable, contiguous, n_qubits bytes), which is
        completely overwritten. Allocates nothing.
        """

class FastUnionFindDecoder:
    """
    FastUnionFindDecoder(check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None)
    --

    Union-Find decoder tuned for large batches (coarser parallel tasks).

    Same code model and corrections as UnionFindDecoder.
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, hyperedge_policy: str | None = None, edge_weights: Sequence[float] | None = None) -> None:
        """
        Builds the check graph from check_to_qubits (one list of qubit indices per check).
        """

    @property
    def n_qubits(self) -> int:
        """Number of data qubits (correction length)."""

    @property
    def n_checks(self) -> int:
        """Number of checks (syndrome length)."""

    @property
    def is_weighted(self) -> bool:
        """True iff this decoder grows with per-mechanism weights."""

    def decode(self, syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes one syndrome (1-D uint8, n_checks bytes) into a new correction of n_qubits bytes.
        """

    def batch_decode(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes a C-contiguous (batch, n_checks) uint8 array into a new (batch, n_qubits) array.
        Runs on the shared worker pool with the interpreter lock released.
        """

    def decode_batch_flat(self, syndromes: numpy.typing.NDArray[numpy.uint8], num_shots: int, stride: int) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes num_shots syndromes laid out stride bytes apart in a flat uint8 array (padding
        bytes are never read) into a new flat array of num_shots * n_qubits bytes.
        """

    def decode_batch_into_flat(self, syndromes: numpy.typing.NDArray[numpy.uint8], num_shots: int, stride: int, corrections: numpy.typing.NDArray[numpy.uint8]) -> None:
        """
        As decode_batch_flat, writing into corrections (writable, C-contiguous, num_shots *
        n_qubits bytes), which is completely overwritten.
        """

    def set_edge_weights(self, edge_weights: Sequence[float]) -> None:
        """
        Replaces the growth lengths from one weight per qubit (for example ln((1-p)/p)).
        Fails while a batch of this instance is running on another thread.
        """

class BlossomDecoder:
    """
    BlossomDecoder(check_to_qubits, n_qubits, edge_weights)
    --

    Minimum-weight perfect matching decoder over k-nearest candidate pairs of defects.

    n_qubits and edge_weights may be None (weights then default to 1.0). Corrections that
    do not reproduce the syndrome are repaired by Union-Find or by a GF(2) solve.
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None, edge_weights: Sequence[float] | None) -> None:
        """Builds the weighted check graph; never fails on content."""

    def decode(self, syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes one syndrome (1-D uint8, n_checks bytes) into a new correction of n_qubits bytes.
        """

    def batch_decode(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes a C-contiguous (batch, n_checks) uint8 array into a new (batch, n_qubits) array on
        the shared worker pool, with the interpreter lock released.
        """

    def set_edge_weights(self, weights: Sequence[float]) -> None:
        """
        Replaces the per-qubit weights (finite, >= 0, one per qubit) and reweights the graph in place.
        """

    def batch_decode_weighted(self, syndromes: numpy.typing.NDArray[numpy.uint8], weights: numpy.typing.NDArray[numpy.float64]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes row i of syndromes (batch, n_checks) with the graph reweighted by row i of weights
        (batch, n_qubits, float64, finite and >= 0).
        """

class SparseBlossomDecoder:
    """
    SparseBlossomDecoder(check_to_qubits, n_qubits=None, edge_weights=None)
    --

    Matching decoder on small integer edge costs: every pair of defects is joined by its
    integer shortest path, the candidate pairs (and the boundary) are matched exactly, and
    the paths of matched pairs are flipped. Syndromes it does not settle faithfully are
    decoded by an embedded BlossomDecoder built from the same code.

    check_to_qubits lists, for every check, the data qubits it measures. n_qubits defaults
    to the largest listed index + 1. A positive finite edge_weights[q] makes qubit q cost
    that weight (truncated) at the default scale; other qubits cost 1.
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, edge_weights: Sequence[float] | None = None) -> None:
        """Builds the integer-cost adjacency and the embedded BlossomDecoder."""

    def decode(self, syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes one syndrome (1-D uint8, n_checks bytes) into a new correction of n_qubits bytes.
        """

    def decode_with_weights(self, syndrome: numpy.typing.NDArray[numpy.uint8], weights: Sequence[tuple[int, float]]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes with per-qubit weights given as (qubit, weight) pairs: each weight w becomes the
        cost scale / w (0 gives the largest cost, a negative weight the base cost 1). Afterwards
        every qubit is back at the base cost, construction-time weights included. Fails while a
        batch of this instance is running on another thread.
        """

    def set_weight_scale(self, scale: float) -> None:
        """
        Sets the fixed-point scale (default 1000.0) that turns weights into costs. Values that
        are not positive and finite are ignored.
        """

    def k_nearest_via_radix(self, defects: Sequence[int], k: int) -> list[tuple[int, int, int, int]]:
        """
        For each listed check (in order), its k nearest other listed checks by integer path
        cost, as (source, target, distance, observables) tuples sorted by distance (ties keep
        discovery order). observables ORs 1 << (q % 64) over the qubits q of the path.
        """

    def batch_decode(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes a C-contiguous (batch, n_checks) uint8 array into a new (batch, n_qubits) array,
        one row per task on the shared worker pool, with the interpreter lock released.
        """

class BPOSDDecoder:
    """
    BPOSDDecoder(check_to_qubits, n_qubits, error_rate, bp_method=None, osd_order=None)
    --

    Belief propagation on the Tanner graph followed by ordered-statistics decoding, for codes
    whose checks have any weight and whose qubits sit in any number of checks.

    check_to_qubits lists, for every check, the data qubits it measures; n_qubits may be None
    (largest listed index + 1). error_rate is the i.i.d. physical error rate (a non-finite
    value means 0.1; others are clamped to [1e-10, 0.9999999999]). bp_method is "exact"
    (sum-product, the default), "min_sum" or "relay" (check-serial sum-product). osd_order
    W > 0 adds a sweep over flips of up to min(W, 8) of the max(2W, 6) least reliable qubits.
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None, error_rate: float, bp_method: str | None = None, osd_order: int | None = None) -> None:
        """Builds the Tanner graph of check_to_qubits."""

    @property
    def n_qubits(self) -> int:
        """Number of data qubits (correction length)."""

    @property
    def n_checks(self) -> int:
        """Number of checks (syndrome length)."""

    @property
    def error_rate(self) -> float:
        """The physical error rate after sanitising."""

    @property
    def bp_method(self) -> str:
        """The BP schedule: exact, min_sum or relay."""

    @property
    def osd_order(self) -> int:
        """The OSD sweep order (0: OSD-0)."""

    def decode(self, syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes one syndrome (uint8 array of any shape holding n_checks bytes) into a new
        correction of n_qubits bytes: up to 50 BP iterations, then OSD.
        """

    def batch_decode(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes a C-contiguous (batch, n_checks) uint8 array into a new (batch, n_qubits)
        array on the shared worker pool, with the interpreter lock released.
        """

    def decode_batch_flat(self, syndromes: numpy.typing.NDArray[numpy.uint8], num_shots: int, stride: int) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes num_shots syndromes laid out stride bytes apart in a uint8 array of num_shots *
        stride bytes (padding bytes are never read) into a new flat array of num_shots * n_qubits
        bytes, one shot after another on the calling thread.
        """

    def decode_timed(self, syndrome: numpy.typing.NDArray[numpy.uint8], max_latency_ms: float) -> numpy.typing.NDArray[numpy.uint8]:
        """
        As decode, but no BP iteration starts once max_latency_ms milliseconds have passed since
        the call began (0 or less: OSD on the prior); OSD always runs.
        """

    def bp_decode(self, syndrome: numpy.typing.NDArray[numpy.uint8], max_iterations: int) -> numpy.typing.NDArray[numpy.float64]:
        """
        The n_qubits posterior log-likelihood ratios (float64) after at most max_iterations BP
        iterations (fewer once no posterior moves by 1e-6); no OSD.
        """

class HybridCascadeDecoder:
    """
    HybridCascadeDecoder(check_to_qubits, n_qubits=None, edge_weights=None, max_accept_weight=None, escalation=None, error_rate=None)
    --

    Union-Find in front of an accurate decoder. Union-Find's correction is accepted when it
    reproduces the syndrome and weighs at most max_accept_weight (default: 3 per defect, at
    least 4); every other syndrome is escalated to BlossomDecoder (escalation=None or
    'blossom', with edge_weights) or to BP-OSD (escalation='bposd': exact sum-product, OSD
    order 0, error_rate default 0.01). A code Union-Find cannot take (a qubit in more than
    two checks, an empty check, unusable edge_weights) escalates every non-trivial syndrome.
    Counts accepted and escalated syndromes and the time spent in each stage.
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, edge_weights: Sequence[float] | None = None, max_accept_weight: int | None = None, escalation: str | None = None, error_rate: float | None = None) -> None:
        """
        Builds the Union-Find prefilter (when the code allows one) and the escalation decoder.
        """

    def decode(self, syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes one syndrome (1-D uint8, n_checks bytes) into a new correction of n_qubits bytes.
        An all-zero syndrome gives all zeros and moves no counter.
        """

    def decode_timed(self, syndrome: numpy.typing.NDArray[numpy.uint8], max_latency_ms: float) -> numpy.typing.NDArray[numpy.uint8]:
        """
        As decode; a BP-OSD escalation stops iterating once max_latency_ms milliseconds have
        passed (OSD still runs). The prefilter and a Blossom escalation take no deadline.
        """

    def batch_decode(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes a C-contiguous (batch, n_checks) uint8 array into a new (batch, n_qubits) array with
        the interpreter lock released: every row through the prefilter on the shared worker pool,
        then the declined rows through the escalation decoder (in parallel above three rows).
        All-zero rows count neither as hits nor as escalations.
        """

    def batch_decode_timed(self, syndromes: numpy.typing.NDArray[numpy.uint8], max_latency_ms: float) -> numpy.typing.NDArray[numpy.uint8]:
        """
        As batch_decode, with the deadline of decode_timed on every BP-OSD escalation.
        """

    @property
    def prefilter_hits(self) -> int:
        """Syndromes answered by the Union-Find prefilter so far."""

    @property
    def escalations(self) -> int:
        """Syndromes handed to the escalation decoder so far."""

    @property
    def prefilter_hit_rate(self) -> float:
        """
        prefilter_hits / (prefilter_hits + escalations); 0.0 before any counted decode.
        """

    @property
    def prefilter_wall_us(self) -> float:
        """
        Wall-clock microseconds spent in the prefilter, over every decode of this instance.
        """

    @property
    def escalation_wall_us(self) -> float:
        """
        Wall-clock microseconds spent in the escalation decoder, over every decode of this instance.
        """

class HybridDecoder:
    """
    HybridDecoder(check_to_qubits, n_qubits=None, check_positions=None, check_types=None, base_weights=None, gnn_hidden_size=None, gnn_n_layers=None)
    --

    Sparse blossom matching with edge weights predicted per syndrome by a GNNPredecoder (10
    node and 8 edge features, gnn_hidden_size units (default 64), gnn_n_layers layers
    (default 3)) over the code's DetectorGraph. A predicted weight w becomes the qubit's
    matching cost scale / w, so a larger weight makes a qubit cheaper to flip; when a qubit
    creates several graph edges, the last edge's weight wins. Also offers a syndrome-driven
    heuristic in place of the network, the matcher alone, batches, weights files and training
    on synthetic data for this code. Positions, types and base weights are as for
    DetectorGraph.
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, check_positions: Sequence[tuple[float, float]] | None = None, check_types: Sequence[int] | None = None, base_weights: Sequence[float] | None = None, gnn_hidden_size: int | None = None, gnn_n_layers: int | None = None) -> None:
        """
        Builds the template graph (all-zero syndrome), the untrained network and the matcher.
        n_qubits defaults to the largest listed index + 1 (1 when no check lists one).
        """

    @property
    def n_qubits(self) -> int:
        """Number of data qubits (correction length)."""

    @property
    def n_checks(self) -> int:
        """Number of checks (syndrome length)."""

    def decode_hybrid(self, syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Matching with the network's weights for this syndrome. The syndrome is a uint8 array of any
        shape holding n_checks bytes; the correction has n_qubits bytes.
        """

    def decode_heuristic(self, syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Matching with a weight per graph edge from the defects among its qubit's checks: 1.0 for
        none, 3.0 for one, 10.0 for two or more.
        """

    def decode_standard(self, syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """The matcher alone, without learned or heuristic weights."""

    def batch_decode_hybrid(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        decode_hybrid of every row of a C-contiguous (batch, n_checks) uint8 array, in order,
        without the interpreter lock; returns (batch, n_qubits).
        """

    def batch_decode_standard(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """decode_standard of every row, as batch_decode_hybrid."""

    def save_weights(self, path: str) -> None:
        """
        Writes the network's parameters as a safetensors file (F64 tensors). A failed save
        leaves any existing file untouched.
        """

    def load_weights(self, path: str) -> None:
        """
        Reads the network's parameters from a safetensors file written for the same network
        sizes; on any error (RuntimeError) the network is left as it was.
        """

    def train(self, n_samples: int, n_epochs: int, error_rate: float) -> float:
        """
        Trains the network as GNNTrainer.train does for this code and error_rate; returns the
        kept network's mean squared error.
        """

    def train_bp(self, n_samples: int, n_epochs: int, error_rate: float, max_bp_iter: int) -> float:
        """
        As train, with belief-propagation marginal labels (GNNTrainer.train_bp).
        """

class SlidingWindowDecoder:
    """
    SlidingWindowDecoder(check_to_qubits, n_qubits=None, window_size=10, decay_factor=0.8, check_types=None, p_data=None, p_meas=None)
    --

    Decodes syndrome rounds one at a time; after every round, a correction for the window of
    the most recent window_size rounds.

    With check_types, p_data and p_meas (all three) the window is decoded fault-tolerantly by a
    SpaceTimeDecoder of depth window_size (see SpaceTimeDecoder for the arguments; decay_factor
    is ignored). Without them (deprecated, DeprecationWarning) a check's detections are summed
    with weight decay_factor**age, the checks whose sum reaches 0.5 are taken as the syndrome
    and decoded by Union-Find.
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, window_size: int = 10, decay_factor: float = 0.8, check_types: Sequence[int] | None = None, p_data: Sequence[float] | None = None, p_meas: Sequence[float] | None = None) -> None:
        """Builds the decoders; the window starts empty."""

    def update(self, round_syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Appends one round (uint8 array of n_checks elements), dropping the oldest when the window
        is full, and returns the correction of the window (n_qubits bytes).
        """

    def decode(self, syndrome: numpy.typing.NDArray[numpy.uint8] | None = None) -> numpy.typing.NDArray[numpy.uint8]:
        """
        With a syndrome (uint8 array of n_checks elements): its Union-Find correction alone; the
        window is unchanged. Without: the correction of the current window.
        """

    def flush(self) -> None:
        """Empties the window."""

    def detector_history(self) -> list[numpy.typing.NDArray[numpy.uint8]]:
        """
        Detection events of the rounds in the window, oldest first: one uint8 array of n_checks
        bytes per round, each round XOR the one before it (the oldest against zeros). Empty in
        space-time mode, where the rounds are kept by the inner decoder.
        """

class StreamingDecoder:
    """
    StreamingDecoder(check_to_qubits, n_qubits=None, history_size=None, check_types=None, p_data=None, p_meas=None)
    --

    Online decoding over a history of the most recent history_size rounds (None: 10), and
    decode_rounds for a whole known stream.

    With check_types, p_data and p_meas (all three) the history is decoded fault-tolerantly by
    a SpaceTimeDecoder of depth history_size (see SpaceTimeDecoder for the arguments). Without
    them (deprecated, DeprecationWarning) a check counts as flagged when it fired in any round
    of the history, and the flagged checks are decoded by Union-Find.
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, history_size: int | None = None, check_types: Sequence[int] | None = None, p_data: Sequence[float] | None = None, p_meas: Sequence[float] | None = None) -> None:
        """Builds the decoders; the history starts empty."""

    def update(self, round_syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Writes one round (uint8 array of n_checks elements) over the oldest slot of the history
        and returns the correction of the history (n_qubits bytes).
        """

    def decode_rounds(self, rounds: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes a whole stream: a C-contiguous (n_rounds, n_checks) uint8 array. Equivalent to
        flush(), update() with every row in order, returning the last update's correction, with
        one decode instead of one per row. Runs without the interpreter lock.
        """

    def decode(self, syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        The Union-Find correction of one syndrome (uint8 array of n_checks elements) alone; the
        history is unchanged.
        """

    def flush(self) -> None:
        """Empties the history."""

    def detector_history(self) -> list[numpy.typing.NDArray[numpy.uint8]]:
        """
        Detection events of the rounds in the history, oldest first: one uint8 array of n_checks
        bytes per round, each round XOR the one before it (the oldest against zeros). Empty in
        space-time mode, where the rounds are kept by the inner decoder.
        """

class SpaceTimeDecoder:
    """
    SpaceTimeDecoder(check_to_qubits, check_types, n_rounds, p_data, p_meas, n_qubits=None)
    --

    Fault-tolerant decoder of repeated syndrome rounds. It keeps the newest n_rounds raw
    rounds, turns them into detection events (each round XOR the one before, the first
    against zeros) and matches the events of each check type on a checks x rounds graph whose
    space edges are data errors (weights from p_data) and whose time edges are measurement
    errors (weights from p_meas). When the matched correction does not reproduce the newest
    round (allowing for the measurement errors found in it), a Union-Find decode of the
    newest round answers instead; fallback_count and used_fallback show how often.

    check_types: one integer per check; 0 and 1 name the two check types, any other value
    leaves the check out of matching. p_data: one probability per qubit; p_meas: one per check.
    n_qubits may be None (largest listed index + 1).
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], check_types: Sequence[int], n_rounds: int, p_data: Sequence[float], p_meas: Sequence[float], n_qubits: int | None = None) -> None:
        """
        Builds the graph of each check type, its boundary distances and (for graphs of moderate
        size) every node's shortest paths once; the round buffer starts empty.
        """

    @property
    def n_qubits(self) -> int:
        """Number of data qubits (correction length)."""

    @property
    def n_checks(self) -> int:
        """Number of checks (round length)."""

    @property
    def n_rounds(self) -> int:
        """Depth of the graph and of the round buffer."""

    @property
    def fallback_count(self) -> int:
        """
        Decodes (decode_history calls and decode_batch shots) answered by the Union-Find
        fallback since construction; reset() does not clear it.
        """

    @property
    def used_fallback(self) -> bool:
        """Whether the most recent decode_history was answered by the fallback."""

    def update(self, round_syndrome: numpy.typing.NDArray[numpy.uint8]) -> None:
        """
        Appends a copy of one raw round (uint8 array of any shape holding n_checks values),
        dropping the oldest round when n_rounds are buffered.
        """

    def decode_history(self) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes the buffered rounds into a new correction of n_qubits bytes (all zeros when
        nothing is buffered). The buffer is unchanged, so repeated calls give the same answer.
        """

    def reset(self) -> None:
        """Discards every buffered round."""

    def decode_batch(self, rounds: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes independent histories: rounds is a C-contiguous uint8 array (shots, T, n_checks)
        with 1 <= T <= n_rounds, and row i of the (shots, n_qubits) result is what a fresh decoder
        fed the T rounds of shot i by update would return from decode_history. Shots run in
        parallel with the interpreter lock released; the object's own buffer is untouched, and
        shots answered by the fallback add to fallback_count.
        """

class LookupTableDecoder:
    """
    LookupTableDecoder(check_to_qubits, n_qubits)
    --

    Decoder that answers syndromes from a table filled by build_table, and every syndrome the
    table does not hold with Union-Find on the same code.

    check_to_qubits lists, for every check, the data qubits it measures; no qubit may be in
    more than two checks. n_qubits may be None (largest listed index + 1).
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None) -> None:
        """Builds the check graph; the table starts empty."""

    def build_table(self, max_entries: int) -> None:
        """
        Enumerates error patterns and adds the syndromes the table does not hold yet; the first
        pattern visited that produces a syndrome keeps it. Up to 20 qubits, patterns are the
        integers 0, 1, 2, ... below 2**n_qubits and max_entries (qubit j = bit j); with more
        qubits, the empty pattern, then all patterns of weight 1, 2, 3 and 4 (qubit indices in
        lexicographic order) until max_entries patterns were visited.
        """

    def decode(self, syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes one syndrome (1-D uint8, n_checks bytes) into a new correction of n_qubits bytes:
        the table's pattern when the syndrome is held, Union-Find's correction otherwise.
        """

    def batch_decode(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes a C-contiguous (batch, n_checks) uint8 array row by row into a new
        (batch, n_qubits) array, with the interpreter lock released.
        """

class NeuralPredecoder:
    """
    NeuralPredecoder(n_input, n_output, n_hidden1, n_hidden2)
    --

    A fully connected network with two leaky-ReLU hidden layers and sigmoid outputs that maps a
    syndrome of n_input bytes to n_output flip probabilities, trained in place by per-sample
    gradient descent. Weights and arithmetic are single precision; the initial weights depend
    only on the four sizes. A hidden width of None is (n_input + n_output) // 2.
    """

    def __init__(self, n_input: int, n_output: int, n_hidden1: int | None, n_hidden2: int | None) -> None:
        """Draws the initial weights; biases start at zero."""

    @property
    def n_input(self) -> int:
        """Syndrome length."""

    @property
    def n_output(self) -> int:
        """Number of outputs."""

    def train(self, syndromes: numpy.typing.NDArray[numpy.uint8], corrections: numpy.typing.NDArray[numpy.uint8], n_epochs: int, learning_rate: float) -> None:
        """
        Per-sample gradient descent on binary cross-entropy, samples in array order, for n_epochs
        passes. syndromes (any shape, C order) holds consecutive syndromes of n_input bytes and
        corrections consecutive targets of n_output bytes (extra trailing bytes are ignored).
        learning_rate is clamped to [1e-8, 1] (NaN is refused). When the sizes do not fit (no whole
        positive number of syndromes, too few targets, a zero size or zero epochs) nothing is
        trained.
        """

    def predict(self, syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.float64]:
        """
        The n_output flip probabilities (float64) of one syndrome: a uint8 array of any shape
        holding n_input bytes.
        """

    def decode(self, syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        The n_output bytes of one syndrome: 1 where the probability is at least 0.5, else 0.
        """

class AutoDecoder:
    """
    AutoDecoder(check_to_qubits, n_qubits=None, distance=5, noise_rate=0.01, batch_size=1, is_qldpc=False)
    --

    Decoder that picks one backend from the workload at construction and forwards every
    decode to it. The choice, in this order:

    1. is_qldpc: "BP-OSD" (error rate max(noise_rate, 1e-6), exact BP, OSD order 0).
    2. batch_size > 1024: "CPUBatch" (Union-Find); for a code Union-Find refuses (hyperedges),
       "SparseBlossom" when distance >= 13, else Union-Find's error is raised.
    3. distance <= 3 and n_qubits <= 16: "LookupTable" (empty table, so its Union-Find fallback
       answers), or "FastUnionFind" when the table decoder cannot be built.
    4. distance <= 5 and noise_rate < 0.05: "Blossom"; distance < 13: "FastUnionFind";
       otherwise "SparseBlossom".

    The backend property names the choice. n_qubits defaults to the largest listed index + 1;
    every backend is built with the same count. Errors of building the backend are raised
    unchanged.
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, distance: int = 5, noise_rate: float = 0.01, batch_size: int = 1, is_qldpc: bool = False) -> None:
        """Chooses and builds the backend."""

    @property
    def n_qubits(self) -> int:
        """Number of data qubits (correction length)."""

    @property
    def n_checks(self) -> int:
        """Number of checks (syndrome length)."""

    @property
    def backend(self) -> str:
        """
        Name of the chosen backend: "FastUnionFind", "Blossom", "SparseBlossom", "BP-OSD",
        "LookupTable" or "CPUBatch".
        """

    def decode(self, syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes one syndrome (C-contiguous uint8 of any shape holding n_checks bytes) with the
        backend's single decode into a new correction of n_qubits bytes.
        """

    def batch_decode(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes a C-contiguous (batch, n_checks) uint8 array into a new (batch, n_qubits) array with
        the backend's batched path, with the interpreter lock released.
        """

    def batch_decode_strided(self, syndromes: numpy.typing.NDArray[numpy.uint8], stride: int | None = None, require_alignment: bool = False) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes the rows of a padded C-contiguous (batch, stride) uint8 buffer, such as one from
        aligned_syndrome_buffer(batch, n_checks): each row's first n_checks bytes are its syndrome
        and the rest is padding that is never read. stride (None: the row width) must equal the
        row width and be at least n_checks. With require_alignment=True the buffer must start on a
        64-byte boundary and stride be a multiple of 64; unaligned input decodes identically
        otherwise. Returns a new (batch, n_qubits) array; the interpreter lock is released.
        """

class TwoStageDecoder:
    """
    TwoStageDecoder(check_to_qubits, check_types, n_qubits=None, x_decoder='blossom', z_decoder='blossom')
    --

    Two chained decoders over the two check types of a code. Stage 1 (x_decoder) decodes the
    checks whose check_types entry is non-zero; every qubit it corrects toggles the type-0
    checks that contain it; stage 2 (z_decoder) decodes that adjusted syndrome of the type-0
    checks; the correction is the XOR of both.

    Syndromes are in stage order: the non-zero-type checks, then the type-0 checks, each in
    their order in check_to_qubits. A stage is 'blossom', 'sparse_blossom' (or
    'sparseblossom'), 'unionfind' (or 'uf') or 'bposd' (or 'bp_osd', 'relay': exact
    sum-product BP-OSD), case-insensitive, '-' read as '_'; 'bposd:<error rate>:<OSD order>'
    sets BP-OSD's parameters (defaults 0.05 and 0).
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], check_types: Sequence[int], n_qubits: int | None = None, x_decoder: str | None = 'blossom', z_decoder: str | None = 'blossom') -> None:
        """
        Builds both stage decoders over their own checks, with the whole code's qubit count.
        """

    def decode(self, syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes one syndrome (1-D uint8, n_checks bytes in stage order) into a new correction of
        n_qubits bytes.
        """

    def batch_decode(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes a C-contiguous (batch, n_checks) uint8 array row by row on the calling thread,
        with the interpreter lock released, into a new (batch, n_qubits) array.
        """

class AmbiguityClusterDecoder:
    """
    AmbiguityClusterDecoder(check_to_qubits, n_qubits=None, error_rate=0.05, ambig_threshold=0.5, max_cluster_size=12)
    --

    Min-sum belief propagation followed by a repair of the qubits it was unsure about, for
    codes with checks of any weight. When BP's hard decision does not reproduce the syndrome,
    the qubits whose posterior LLR magnitude is below ambig_threshold are grouped into
    clusters through shared checks; a cluster of at most max_cluster_size qubits gets the
    lowest-weight flip set that satisfies the checks it touches (only its first 30 qubits are
    ever flipped), a larger one an ordered GF(2) solve that eliminates its qubits first.
    Decoding stops once the syndrome is reproduced; otherwise the best effort is returned.

    check_to_qubits lists, for every check, the data qubits it measures; indices at or beyond
    n_qubits are ignored. n_qubits defaults to the largest listed index + 1. error_rate is
    clamped to [1e-10, 0.9999999999]; a NaN error_rate decodes as 0.1.
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, error_rate: float = 0.05, ambig_threshold: float = 0.5, max_cluster_size: int = 12) -> None:
        """Builds the Tanner graph."""

    def decode(self, syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes one syndrome (a C-contiguous uint8 array of any shape holding n_checks bytes)
        into a new 1-D correction of n_qubits bytes.
        """

    def batch_decode(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes a C-contiguous (batch, n_checks) uint8 array row by row into a new
        (batch, n_qubits) array, on the calling thread with the interpreter lock released.
        """

    @property
    def n_qubits(self) -> int:
        """Number of data qubits (length of a correction)."""

    @property
    def n_checks(self) -> int:
        """Number of checks (length of a syndrome)."""

class BatchDecoder:
    """
    BatchDecoder(check_to_qubits, n_qubits=None, edge_weights=None)
    --

    Union-Find batch decoder: batches of 32 shots or more run on the shared worker pool,
    smaller ones on the calling thread.
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, edge_weights: Sequence[float] | None = None) -> None:
        """Builds the check graph (qubits in more than two checks are refused)."""

    @property
    def n_qubits(self) -> int:
        """Number of data qubits."""

    @property
    def n_checks(self) -> int:
        """Number of checks."""

    def parallel_batch_decode(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes a C-contiguous (batch, n_checks) uint8 array into a new (batch, n_qubits) array.
        """

    def batch_decode(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """alias for parallel_batch_decode"""

    def parallel_batch_decode_into(self, syndromes: numpy.typing.NDArray[numpy.uint8], corrections: numpy.typing.NDArray[numpy.uint8]) -> None:
        """
        Decodes into corrections, a writable C-contiguous (batch, n_qubits) uint8 array that is
        completely overwritten.
        """

class CPUBatchDecoder:
    """
    CPUBatchDecoder(check_to_qubits, n_qubits=None, edge_weights=None)
    --

    Union-Find decoder with one single-shot method and three batch strategies (parallel,
    and two sequential loops over a rotating pool of scratches).
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, edge_weights: Sequence[float] | None = None) -> None:
        """Builds the check graph (qubits in more than two checks are refused)."""

    @property
    def n_qubits(self) -> int:
        """Number of data qubits."""

    @property
    def n_checks(self) -> int:
        """Number of checks."""

    def decode(self, syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """Decodes one syndrome with the calling thread's scratch."""

    def batch_decode_par(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """Parallel batch decode on the shared worker pool."""

    def batch_decode_pooled(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Sequential batch decode on the calling thread over a pool of up to 64 scratches.
        """

    def batch_decode_simd(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """Sequential batch decode on the calling thread."""

class DetectorGraph:
    """
    DetectorGraph(check_to_qubits, syndrome, check_positions=None, check_types=None, base_weights=None, n_qubits=None)
    --

    The graph a graph neural network reads for one code and one syndrome: one node per check,
    one edge per pair of checks sharing a data qubit (a qubit in k checks gives k(k-1)/2 edges,
    numbered qubit by qubit in increasing order), 10 float features per node and 8 per edge.

    Node features: 0, 1 the check's position normalised by the largest coordinate (default
    position (i, 0), x divided by n_checks); 2 zero; 3 the syndrome byte; 4, 5 the check type
    one-hot ((1, 0) for odd types and without check_types); 6 1.0 when the check holds a qubit
    no other check holds; 7 the normalised degree; 8 the normalised number of defects within two
    hops; 9 the normalised hop distance to the nearest boundary check (n_checks when none can be
    reached). Edge features: the qubit's base weight (1.0 beyond base_weights), the normalised
    Manhattan distance of the two checks, 1.0 when they share y, 1.0 when they share x, 1.0,
    then three zeros. Qubits at or above n_qubits (default: largest listed index + 1) are
    ignored. syndrome and check_types hold one byte value per check.
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], syndrome: Sequence[int], check_positions: Sequence[tuple[float, float]] | None = None, check_types: Sequence[int] | None = None, base_weights: Sequence[float] | None = None, n_qubits: int | None = None) -> None:
        """
        Builds the edges, the adjacency and every feature for the given syndrome.
        """

    @staticmethod
    def from_check_to_qubits_enriched(check_to_qubits: Sequence[Sequence[int]], syndrome: Sequence[int], check_positions: Sequence[tuple[float, float]] | None = None, check_types: Sequence[int] | None = None, base_weights: Sequence[float] | None = None, n_qubits: int | None = None, llr_priors: Sequence[float] | None = None) -> DetectorGraph:
        """
        A new graph built as by the constructor, then enriched with llr_priors (see
        enrich_features): 13 features per node.
        """

    @staticmethod
    def node_feature_dim() -> int:
        """Features per node of a graph that was not enriched: 10."""

    @staticmethod
    def edge_feature_dim() -> int:
        """Features per edge: 8."""

    @staticmethod
    def node_feature_dim_v2() -> int:
        """Features per node after one enrichment: 13."""

    def update_syndrome(self, syndrome: Sequence[int]) -> None:
        """
        Rewrites node features 3 and 8 (the syndrome byte and the defects within two hops) for a
        new syndrome of n_nodes byte values; every other feature, enriched ones included, stays.
        """

    def enrich_features(self, llr_priors: Sequence[float] | None) -> None:
        """
        Appends three features to every node: 10 a short-cycle feature (0.0 on every node: the
        search only looks for the start node beyond the first hop, where symmetric adjacency never
        lists it), 11 the population standard deviation of the neighbours' degrees over twice the
        mean degree, clamped to [0, 1], 12 the coefficient of variation (capped at 1) of the node's
        edge weights, each scaled by the llr_priors entry of the edge's first check when there is
        one. Each call appends three more, enriched or not.
        """

    @property
    def n_nodes(self) -> int:
        """Number of nodes (checks)."""

    @property
    def n_edges(self) -> int:
        """Number of edges."""

    @property
    def node_features(self) -> list[list[float]]:
        """
        A copy of the node features, one list per node (10 values, 3 more per enrichment).
        """

    @property
    def edge_features(self) -> list[list[float]]:
        """
        A copy of the edge features, one list of 8 values per edge, in edge id order.
        """

    @property
    def edge_src(self) -> list[int]:
        """First endpoint of every edge (the lower check index)."""

    @property
    def edge_dst(self) -> list[int]:
        """Second endpoint of every edge."""

    @property
    def edge_qubit_id(self) -> list[int]:
        """The data qubit that created every edge."""

class GNNPredecoder:
    """
    GNNPredecoder(node_feat_dim, edge_feat_dim, hidden_size, n_layers)
    --

    A message-passing graph neural network over a DetectorGraph that predicts one weight in
    [1e-6, 100] per graph edge. n_layers layers of mean-aggregated linear messages and ReLU
    node updates, then a per-edge readout with one hidden ReLU layer and a softplus output.
    Parameters and arithmetic are single precision; the initial weights depend only on the
    four sizes. Use DetectorGraph.node_feature_dim() (10) or node_feature_dim_v2() (13) and
    DetectorGraph.edge_feature_dim() (8) for the first two sizes.
    """

    def __init__(self, node_feat_dim: int, edge_feat_dim: int, hidden_size: int, n_layers: int) -> None:
        """Draws the initial weights; biases start at zero."""

    def forward(self, graph: DetectorGraph) -> list[float]:
        """
        The predicted weight of every edge of the graph, in edge order, each in [1e-6, 100].
        ValueError when the graph's feature vectors are wider than the network reads.
        """

    def predict_with_node_probs(self, graph: DetectorGraph) -> tuple[list[float], list[float]]:
        """
        The edge weights of forward and, per node, 1 / (1 + e^(1 - b)) where b is the mean weight
        of the node's edges (0 for a node without edges).
        """

    def train(self, graphs: Sequence[DetectorGraph], targets: Sequence[Sequence[float]], n_epochs: int) -> None:
        """
        Online gradient descent on the mean squared error between predicted and target edge
        weights (targets clamped to [1e-6, 100]): n_epochs passes over the graphs in order, one
        step per graph whose target list has one entry per edge (other graphs are skipped).
        ValueError, before any step, when the two lists differ in length or a graph's features
        are wider than the network reads.
        """

    def save_weights(self, path: str) -> None:
        """
        Writes every parameter as a float64 tensor of a safetensors file (layers.{i}.w_message,
        b_message, w_update, b_update, then edge_readout.w1, b1, w2, b2). RuntimeError when the
        file cannot be written; an existing file is then left as it was.
        """

    def load_weights(self, path: str) -> None:
        """
        Reads the parameters from a safetensors file written for a network of the same sizes
        (extra tensors are ignored). RuntimeError when the file cannot be read, is malformed, or
        lacks a tensor or holds one of another shape or dtype; the network is then unchanged.
        """

    @property
    def learning_rate(self) -> float:
        """Step size of training (initially 0.01), stored as given."""

    @learning_rate.setter
    def learning_rate(self, value: float, /) -> None: ...

    @property
    def l2_lambda(self) -> float:
        """
        Weight decay of training (initially 1e-5), applied at every weight update; stored as given.
        """

    @l2_lambda.setter
    def l2_lambda(self, value: float, /) -> None: ...

class GNNTrainer:
    """
    GNNTrainer(check_to_qubits, n_qubits, error_rate)
    --

    Synthetic training data for a code and the training of a GNNPredecoder on it. Sample j
    flags qubit i when error_rate > ((9301 j + 49297 i) mod 233280) / 233280, so every call
    sees the same samples. Each syndrome's detector graph gets one target per edge: from a
    minimum-weight matching of the syndrome (train: 1 on matched qubits, 0.25 next to them,
    else 0) or from belief-propagation marginals (train_bp). Training tries six learning
    rates (learning_rate * 0.5**k) from the same start and keeps the best network, or the
    untouched one when none improves. The inputs are checked when samples are generated.
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int, error_rate: float) -> None:
        """Stores the code and the physical error rate; nothing is checked yet."""

    def generate_dataset(self, n_samples: int) -> int:
        """
        Generates n_samples matching-labelled samples, discards them and returns their number.
        Raises ValueError for a qubit index at or above n_qubits.
        """

    def train(self, gnn: GNNPredecoder, n_samples: int, n_epochs: int) -> float:
        """
        Trains gnn in place on n_samples matching-labelled samples for n_epochs epochs per
        learning rate and returns the mean squared error of the kept network (0.0 without
        samples, the network then untouched).
        """

    def train_bp(self, gnn: GNNPredecoder, n_samples: int, n_epochs: int, max_bp_iter: int) -> float:
        """
        As train, with targets from belief-propagation marginals: exact sum-product at
        error_rate for at most max_bp_iter iterations, target 1 / (exp(clamp(LLR, -100, 100)) + 1)
        of the edge's qubit. Also refuses the codes BPOSDDecoder refuses (an empty check).
        """

class BenchmarkSuite:
    """
    BenchmarkSuite(check_to_qubits, n_qubits, n_samples, seed, phys_error=None)
    --

    Single-shot latency and faithfulness of the Blossom decoder on a code. Each run draws
    n_samples i.i.d. bit-flip errors at phys_error from the seeded weight stream (the same
    samples every run), decodes sample 0 a hundred times to warm up, times R decodes of every
    sample (R = 512 // n_checks within [8, 128]), decodes each once more to count corrections
    that do not reproduce their syndrome, and reports the record as JSON.
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None, n_samples: int, seed: int | None, phys_error: float | None = None) -> None:
        """
        n_qubits None: largest index + 1. seed None: 42. phys_error None: 0.01; not finite: 0.01;
        otherwise clamped to [0, 1]. Builds the decoder (its construction errors are ValueError).
        """

    def run(self) -> str:
        """
        Samples, times and checks the decoder; returns the record as JSON indented by two spaces:
        version, decoder_type, n_samples, phys_error, n_defects_mean, latency_mean_us,
        latency_p50_us, latency_p99_us, latency_min_us, latency_max_us, throughput, n_unfaithful,
        unfaithful_rate, unfaithful_rate_wilson95, timestamp. With no samples every statistic is 0
        and the interval [0.0, 1.0].
        """

class LERBenchmark:
    """
    LERBenchmark()
    --

    Logical error rates of the hybrid (graph-neural network + matching) decoder next to plain
    Blossom matching on nine fixed code-capacity scenarios (rotated surface d = 5 to 13,
    toric, unrotated surface, Steane), on the same errors drawn from a fixed-seed ChaCha12
    stream. The hybrid decoder's network is trained per scenario with BP-marginal targets.
    """

    def __init__(self) -> None:
        """No arguments, no state."""

    def run_all(self) -> str:
        """
        Runs the table (61 000 shots and eight trainings: a long call) and returns the nine
        records as a JSON array indented by two spaces, each with name, distance, phys_error,
        shots, velnor_ler, blossom_ler, velnor_errors, blossom_errors and noise_model.
        Deterministic: two calls return the same text.
        """

class DemCode:
    """
    DemCode(dem, decompose=True)
    --

    A detector error model (stim's DetectorErrorModel, or its text) as a code: one column
    ("qubit") per distinct error mechanism, the detectors as checks, and the logical
    observables each column flips.

    The text may hold error(p) with D#, L# and '^' targets, detector and logical_observable
    declarations (coordinates are read and ignored), shift_detectors, nested repeat blocks,
    tags, comments and blank lines; a detector listed twice in one mechanism cancels.
    Anything else raises ValueError naming the line number and its text.

    decompose=True (for the graph decoders: BlossomDecoder, SparseBlossomDecoder and the
    Union-Find decoders, all of which take weights as edge_weights) makes each '^'-separated
    component its own column, carrying its mechanism's probability and its own
    observables; a component flipping more than two
    detectors raises ValueError (decompose the model first, e.g. decompose_errors=True in
    stim). decompose=False (for BPOSDDecoder and the other matrix decoders, which take a
    single error rate rather than per-column weights; SinterDecoder('bposd') reads the model
    this way with each column's own probability) keeps each mechanism whole as one
    column, however many detectors it flips.

    Columns with the same detectors and the same observables are one column, with
    p = p1 (1 - p2) + p2 (1 - p1); columns are numbered in the order their first mechanism
    appears in the unrolled model. Mechanisms of probability 0 are dropped. weights are
    ln((1 - p) / p): 0 at p = 0.5 and negative above (BlossomDecoder.set_edge_weights refuses
    negative weights; clip or drop such columns before decoding).
    n_detectors is the highest detector index used or declared + 1, and every detector keeps
    its check, so that syndromes are detection events as stim samples them; a detector that
    no mechanism flips has an empty check, which BlossomDecoder and SparseBlossomDecoder
    accept and the Union-Find, lookup-table and BP-OSD decoders refuse ("All checks must be
    non-empty"). A column may flip no detector (an undetectable mechanism): build decoders
    with n_qubits=code.n_qubits so corrections keep every column.
    """

    def __init__(self, dem: object, decompose: bool = True) -> None:
        """Reads the model; see the class documentation."""

    @staticmethod
    def from_dem(dem: object, decompose: bool = True) -> DemCode:
        """The same as DemCode(dem, decompose)."""

    @property
    def n_qubits(self) -> int:
        """Number of columns."""

    @property
    def n_detectors(self) -> int:
        """
        Number of detectors (checks): the highest detector index used or declared + 1.
        """

    @property
    def n_observables(self) -> int:
        """
        Number of logical observables: the highest observable index used or declared + 1.
        """

    @property
    def decompose(self) -> bool:
        """Whether '^'-separated components became columns of their own."""

    @property
    def check_to_qubits(self) -> list[list[int]]:
        """
        For every detector, the columns that flip it, ascending (a new list on every access).
        """

    @property
    def probabilities(self) -> numpy.typing.NDArray[numpy.float64]:
        """Probability of each column (a new array)."""

    @property
    def weights(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        ln((1 - p) / p) of each column (a new array), ready for a decoder's edge_weights.
        """

    @property
    def observables(self) -> numpy.typing.NDArray[numpy.uint8]:
        """
        (n_observables, n_qubits) uint8 matrix (a new array): entry [k, q] is 1 when column q flips
        observable k.
        """

    def predict_observables(self, corrections: numpy.typing.NDArray[numpy.uint8], bit_packed: bool = False) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Observable flips of corrections: a C-contiguous uint8 array, (shots, n_qubits) or one
        correction of n_qubits bytes; a column counts when the low bit of its byte is set. Returns
        (shots, n_observables) 0/1 bytes (1-D for one correction), or with bit_packed=True
        (shots, ceil(n_observables / 8)) bytes holding observable k at bit k % 8 of byte k // 8
        (the layout sinter uses). Batches run with the interpreter lock released.
        """

    def __repr__(self) -> str: ...

class SinterCompiledDecoder:
    """
    SinterCompiledDecoder()
    --

    One detector error model's decoder, made by SinterDecoder.compile_decoder_for_dem.
    """

    @property
    def n_detectors(self) -> int:
        """Detectors of the model."""

    @property
    def n_observables(self) -> int:
        """Logical observables of the model."""

    def decode_shots_bit_packed(self, *, bit_packed_detection_event_data: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Predicted observable flips of a batch: detection events as (shots, ceil(n_detectors / 8))
        C-contiguous uint8 rows, detector d at bit d % 8 of byte d // 8, in; (shots,
        ceil(n_observables / 8)) bytes in the same bit order out. Runs with the interpreter
        lock released, on the shared pool.
        """

class SinterDecoder:
    """
    SinterDecoder(decoder_type)
    --

    A decoder family in the form sinter calls (sinter.collect(custom_decoders={name: it})).
    decoder_type is unionfind (FastUnionFindDecoder's engine), blossom, sparseblossom,
    cascade or bposd. The graph decoders (unionfind, blossom, sparseblossom, cascade) read
    the model decomposed into graph edges (stim's decompose_errors=True; a component
    flipping more than two detectors is refused) and match with weights ln((1 - p) / p).
    bposd reads every mechanism whole as one column however many detectors it flips
    ('^' separators ignored, so a decomposed model serves too), and runs min-sum belief
    propagation (check messages scaled by 0.625, at most 20 iterations, stopping once the
    hard decision explains the events) starting each column from its own ln((1 - p) / p),
    then OSD with a sweep of order 10 (subsets of the 20 least reliable free columns),
    ranking corrections by the sum of those weights; detectors no mechanism flips are left
    out of its checks. It pickles, so sinter's worker processes receive it.
    """

    def __init__(self, decoder_type: str) -> None:
        """See the class documentation."""

    @property
    def decoder_type(self) -> str:
        """The family's name."""

    def compile_decoder_for_dem(self, *, dem: object) -> SinterCompiledDecoder:
        """
        Builds the decoder for a stim.DetectorErrorModel (or its text). Raises ValueError for a
        model it cannot read, and for the graph decoders a component flipping more than two
        detectors.
        """

    def __getstate__(self) -> tuple[str]: ...

    def __setstate__(self, arg: tuple[str], /) -> None: ...

    def __repr__(self) -> str: ...

def sinter_decoders() -> dict[str, SinterDecoder]:
    """
    Our decoders for sinter, by name: velnor_uf, velnor_blossom, velnor_sparse_blossom,
    velnor_cascade (graph decoders on the decomposed model) and velnor_bposd (BP-OSD on the
    undecomposed model: hyperedges kept, per-mechanism priors), e.g. sinter.collect(...,
    decoders=['velnor_blossom'], custom_decoders=velnor_decoder_v3.sinter_decoders()).
    sinter and stim are not needed to import this module.
    """

def py_check_to_edges(check_to_qubits: Sequence[Sequence[int]]) -> list[tuple[int, int]]:
    """
    Consecutive qubit pairs (q0, q1), (q1, q2), ... of each check, in order: a path through
    each check's qubits. Checks with fewer than two entries contribute nothing.
    """

def py_generate_parity_check_matrix(check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None) -> numpy.typing.NDArray[numpy.uint8]:
    """
    Dense (n_checks, n) uint8 parity-check matrix, n = n_qubits or 1 + the largest index.
    Listed indices >= n are ignored; a repeated index still gives 1.
    """

def py_generate_ring_code_checks(distance: int) -> tuple[list[list[int]], int]:
    """
    (checks, distance**2): checks [i, (i + 1) mod n] closing a ring of n = distance**2 qubits.
    """

def py_generate_surface_code_checks(distance: int) -> tuple[list[list[int]], int]:
    """
    (checks, distance**2): the compact periodic surface-code-style layout, 2 * distance**2
    four-qubit checks in which every qubit lies in eight checks. distance must be >= 2.
    """

def py_generate_toy_code_checks(distance: int) -> tuple[list[list[int]], int]:
    """
    (checks, distance**2): every plaquette of the periodic grid, listed twice (not a proper
    quantum code; kept for compatibility).
    """

def py_generate_repetition_code_checks(distance: int) -> tuple[list[list[int]], int]:
    """
    (checks, distance): checks [i, i + 1] along a chain of distance qubits.
    """

def py_compute_detector_differences(history: Sequence[Sequence[int]]) -> list[bytes]:
    """
    Detection events of syndrome rounds (each a sequence of byte values): bit 0 of each round
    XOR the previous one (zeros before the first), every round cut or zero-padded to the
    length of the first. Returns one bytes object per round.
    """

def py_generate_space_time_surface_code_checks(distance: int, rounds: int) -> tuple[list[list[int]], int]:
    """
    (checks, rounds * distance**2): rounds disjoint copies of the surface layout, copy w with
    every index shifted by w * distance**2.
    """

def py_generate_triangular_color_code_4_8_8_checks(distance: int) -> tuple[list[list[int]], int]:
    """
    (checks, distance * (distance + 1) / 2): four-qubit checks on a triangle of qubits.
    distance must be odd and >= 3.
    """

def py_generate_biconnected_qldpc_checks(n_qubits: int, degree: int) -> tuple[list[list[int]], int]:
    """
    (checks, n_qubits): check i holds the distinct indices (i + 3j) mod n_qubits for
    j < degree, ascending, when there are at least two.
    """

def py_generate_bivariate_bicycle_checks(l: int, m: int, a_terms: Sequence[tuple[int, int]], b_terms: Sequence[tuple[int, int]]) -> tuple[list[list[int]], list[list[int]], int]:
    """
    (x_checks, z_checks, n_qubits): the bivariate bicycle code with H_X = [A | B] and
    H_Z = [B^T | A^T] on n_qubits = 2 * l * m qubits. x_checks and z_checks are each a
    check_to_qubits layout (row k of H_X or H_Z, qubits ascending); decode Z errors with
    x_checks and X errors with z_checks.

    A and B are sums of monomials x**i * y**j, given as lists of (i, j) exponent pairs, where
    x = S_l (x) I_m and y = I_l (x) S_m and S_k is the k x k cyclic shift. Row and column
    (r, s) of an l*m block is index r*m + s; the B (resp. A^T) block follows at l*m.
    Exponents are taken mod l and mod m (negative ones count backwards), and monomials that
    coincide then cancel in pairs over GF(2). l and m must be >= 1 and neither polynomial may
    cancel to zero (ValueError otherwise).

    Example, the [[144, 12, 12]] gross code (A = x^3 + y + y^2, B = y^3 + x + x^2):
        hx, hz, n = py_generate_bivariate_bicycle_checks(
            12, 6, [(3, 0), (0, 1), (0, 2)], [(0, 3), (1, 0), (2, 0)])
    gives 72 X checks and 72 Z checks of weight 6 on n = 144 qubits.
    """

def py_estimate_distance(check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None) -> int:
    """
    Heuristic code distance: a chain's length, ceil(sqrt(n)) for dense layouts, otherwise
    the most frequent check-index gap of two-check qubits (1 when none is frequent).
    """

def syndrome_buffer_geometry(arr: numpy.typing.NDArray[numpy.uint8]) -> dict[str, bool | int]:
    """
    Diagnostic of a 1-D uint8 array: contiguity, length, alignment of its first byte (a power
    of two up to 64), whether it is 64-byte aligned and the bytes before the next 64-byte
    boundary. Non-contiguous arrays report alignment 0.
    """

def aligned_syndrome_buffer(shots: int, n_checks: int) -> numpy.typing.NDArray[numpy.uint8]:
    """
    Zeroed (shots, padded_checks) uint8 array, padded_checks = n_checks rounded up to a multiple
    of 64. Its first byte lies on a 64-byte boundary and every row starts padded_checks bytes
    after the previous one, so every row is 64-byte aligned. Write each shot into the first
    n_checks bytes of its row and pass stride=padded_checks to the strided batch methods.
    """

def start_metrics_server(addr: str = "127.0.0.1:9090") -> None:
    """
    Would serve the decode metrics over HTTP; this build has no exporter, so it raises
    RuntimeError. Latency recording works regardless (see get_latency_quantiles).
    """

def get_latency_quantiles() -> tuple[float, float, float] | None:
    """
    (p50, p90, p99) of the most recent 8192 per-shot decode latencies in microseconds, or
    None before the first decode.
    """

def run_mcp_server() -> None:
    """
    Serves the decoder tools over JSON-RPC 2.0, one request per line on standard input and one
    response per line on standard output, until standard input ends; returns None then.
    Runs without the interpreter lock. Called on the main thread, Ctrl-C (SIGINT) stops the
    reading: the requests already taken are answered, then KeyboardInterrupt is raised; a
    second Ctrl-C also drops the replies the client has not read.
    """

class CUDABatchDecoder:
    """
    CUDABatchDecoder(check_to_qubits, n_qubits=None, edge_weights=None)
    --

    Union-Find over batches of syndromes on an NVIDIA GPU, one device thread per shot, with
    a CPU Union-Find decoder over the same graph for small batches and for every GPU failure.

    check_to_qubits lists, for every check, the data qubits it measures; no qubit may be in
    more than two checks. n_qubits may be None (largest listed index + 1). edge_weights gives
    one weight per qubit for weighted growth. Construction needs the CUDA driver and NVRTC;
    every construction error is a RuntimeError. Only the creating thread may use the object.
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, edge_weights: Sequence[float] | None = None) -> None:
        """
        Opens the device, compiles the kernel (once per process and compute capability) and
        uploads the check graph.
        """

    def batch_decode(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes a C-contiguous (batch, n_checks) uint8 array (bit 0 of each byte is the
        detection) into a new (batch, n_qubits) array: on the GPU for batches of at least 8 shots
        on large codes (500 edges, or 200000 output bytes), on the CPU otherwise and whenever
        the GPU fails.
        """

    def reset(self) -> None:
        """
        Clears degradation, the failure counters and the probe count; gpu_recoveries is kept.
        """

    @staticmethod
    def is_available() -> bool:
        """Same as cuda_is_available()."""

    @property
    def n_qubits(self) -> int:
        """Number of data qubits."""

    @property
    def n_checks(self) -> int:
        """Number of checks."""

    @property
    def device_name(self) -> str:
        """The device's name as the driver reports it."""

    @property
    def compute_capability(self) -> tuple[int, int]:
        """The device's (major, minor)."""

    @property
    def consecutive_failures(self) -> int:
        """GPU failures since the last GPU success."""

    @property
    def total_failures(self) -> int:
        """GPU failures since construction or reset()."""

    @property
    def gpu_recoveries(self) -> int:
        """Successful probes that ended a degraded spell."""

    @property
    def is_degraded(self) -> bool:
        """Whether batches go to the CPU, with a GPU probe on every tenth call."""

class CUDABpOsdDecoder:
    """
    CUDABpOsdDecoder(check_to_qubits, n_qubits, error_rate)
    --

    BP-OSD over batches of syndromes of any code on an NVIDIA GPU, one device thread per shot:
    20 min-sum iterations, then order-0 OSD. A CPU BPOSDDecoder over the same code answers
    whenever the GPU fails; the two need not agree.

    check_to_qubits lists, for every check, the data qubits it measures; n_qubits may be None
    (largest listed index + 1). error_rate is the i.i.d. physical error rate, clamped to
    [1e-10, 0.9999999999]. Construction needs the CUDA driver and NVRTC; every construction
    error is a RuntimeError. Only the creating thread may use the object.
    """

    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None, error_rate: float) -> None:
        """
        Opens the device, compiles the kernel (once per process and compute capability) and
        uploads the code.
        """

    def batch_decode(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        """
        Decodes a C-contiguous (batch, n_checks) uint8 array (bit 0 of each byte is the
        detection) into a new (batch, n_qubits) array on the GPU; the CPU decoder answers
        when the GPU fails, and after three failures in a row every call but each tenth.
        """

    @property
    def n_qubits(self) -> int:
        """Number of data qubits."""

    @property
    def n_checks(self) -> int:
        """Number of checks."""

def cuda_is_available() -> bool:
    """
    Whether a usable GPU runtime is present: the CUDA driver and the NVRTC compiler both load
    and at least one device answers. Probes afresh on every call and never raises.
    """
