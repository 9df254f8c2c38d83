"""DetectorGraph against a pure-Python reference written from the graph's rules, the
documented small cases, syndrome updates, enrichment, and refused input.

The reference performs every floating-point operation in the same order as the rules state
them (explicit loops, never sum(), which compensates since Python 3.12), so its features are
compared with ==."""

from collections import deque
import math

import numpy as np
import pytest

import velnor_decoder_v3 as vd
from conftest import random_graphlike_checks, ring_checks, rotated_surface_z_checks

# ---------------------------------------------------------------------------------------
# Reference


def hop_depths(adj, sources, limit=None):
    """Breadth-first hop distances from `sources` (all at 0); nodes beyond `limit` are not expanded."""
    depth = {s: 0 for s in sources}
    queue = deque(sources)
    while queue:
        v = queue.popleft()
        if limit is not None and depth[v] >= limit:
            continue
        for u, _ in adj[v]:
            if u not in depth:
                depth[u] = depth[v] + 1
                queue.append(u)
    return depth


class Reference:
    def __init__(self, checks, syndrome, positions=None, types=None, base_weights=None, n_qubits=None):
        n = len(checks)
        if n_qubits is None:
            n_qubits = max((q for c in checks for q in c), default=0) + 1
        lists = {}
        for c, row in enumerate(checks):
            for q in row:
                if q < n_qubits:
                    lists.setdefault(q, []).append(c)
        pos = [(float(x), float(y)) for x, y in positions] if positions is not None else [(float(i), 0.0)
                                                                                            for i in range(n)]
        self.src, self.dst, self.qubit, self.edge_features = [], [], [], []
        for q in sorted(lists):
            members = lists[q]
            w = float(base_weights[q]) if base_weights is not None and q < len(base_weights) else 1.0
            for i in range(len(members)):
                for j in range(i + 1, len(members)):
                    a, b = members[i], members[j]
                    (xa, ya), (xb, yb) = pos[a], pos[b]
                    self.src.append(a)
                    self.dst.append(b)
                    self.qubit.append(q)
                    self.edge_features.append([w, abs(xa - xb) + abs(ya - yb), 1.0 if ya == yb else 0.0,
                                               1.0 if xa == xb else 0.0, 1.0, 0.0, 0.0, 0.0])
        dnorm = max(max((f[1] for f in self.edge_features), default=0.0), 1.0)
        for f in self.edge_features:
            f[1] = f[1] / dnorm
        self.adj = [[] for _ in range(n)]
        for e, (a, b) in enumerate(zip(self.src, self.dst)):
            self.adj[a].append((b, e))
            self.adj[b].append((a, e))

        boundary = [False] * n
        for members in lists.values():
            if len(members) == 1:
                boundary[members[0]] = True
        reached = hop_depths(self.adj, [v for v in range(n) if boundary[v]])
        dist = [reached.get(v, n) for v in range(n)]
        degree = [len(a) for a in self.adj]

        xs = [p[0] for p in pos]
        ys = [p[1] for p in pos]
        xnorm = max(max(xs, default=0.0), 1.0) if positions is not None else float(max(n, 1))
        ynorm = max(max(ys, default=0.0), 1.0)
        dgnorm = max(max(degree, default=0), 1)
        distnorm = max(max(dist, default=0), 1)
        self.node_features = []
        for v in range(n):
            odd = types is None or types[v] % 2 == 1
            self.node_features.append([
                xs[v] / xnorm, (ys[v] / ynorm) if positions is not None else 0.0, 0.0, 0.0,
                1.0 if odd else 0.0, 0.0 if odd else 1.0, 1.0 if boundary[v] else 0.0,
                degree[v] / dgnorm, 0.0, dist[v] / distnorm,
            ])
        self.update_syndrome(syndrome)

    def update_syndrome(self, syndrome):
        n = len(self.adj)
        counts = [sum(1 for u in hop_depths(self.adj, [v], limit=2) if syndrome[u] == 1) for v in range(n)]
        cnorm = max(max(counts, default=0), 1)
        for v in range(n):
            self.node_features[v][3] = float(syndrome[v])
            self.node_features[v][8] = counts[v] / cnorm

    def enrich_features(self, llr_priors=None):
        n = len(self.adj)
        degree = [len(a) for a in self.adj]
        # Short cycles, as the search is fixed: depths up to 3 (deeper nodes unexpanded), then
        # a node at depth 2 or 3 listing the start lowers the raw value to depth + 1.
        raw = []
        for s in range(n):
            r = 4
            for u, d in hop_depths(self.adj, [s], limit=3).items():
                if d in (2, 3) and any(w == s for w, _ in self.adj[u]):
                    r = min(r, d + 1)
            raw.append(r)
        S = max(max(max(raw, default=0), 1) - 2, 1)
        total = 0
        for d in degree:
            total += d
        spread_norm = max(2.0 * total / max(n, 1), 1.0)
        sums = [[0.0, 0.0, 0] for _ in range(n)]
        for e in range(len(self.src)):
            a = self.src[e]
            p = float(llr_priors[a]) if llr_priors is not None and a < len(llr_priors) else 1.0
            value = p * self.edge_features[e][0]
            for end in (a, self.dst[e]):
                sums[end][0] += abs(value)
                sums[end][1] += value * value
                sums[end][2] += 1
        for v in range(n):
            f10 = 1.0 - max(raw[v] - 2, 0) / S
            f11 = 0.0
            k = degree[v]
            if k > 0:
                ds = [float(degree[u]) for u, _ in self.adj[v]]
                m = 0.0
                for d in ds:
                    m += d
                m = m / k
                sq = 0.0
                for d in ds:
                    sq += (d - m) * (d - m)
                f11 = min(max(math.sqrt(sq / k) / spread_norm, 0.0), 1.0)
            f12 = 0.0
            a_sum, q_sum, count = sums[v]
            if count > 0:
                a = a_sum / count
                if a > 1e-9:
                    f12 = min(math.sqrt(max(q_sum / count - a * a, 0.0)) / a, 1.0)
            self.node_features[v] += [f10, f11, f12]


def assert_same(graph, ref):
    assert graph.n_nodes == len(ref.adj)
    assert graph.n_edges == len(ref.src)
    assert graph.edge_src == ref.src
    assert graph.edge_dst == ref.dst
    assert graph.edge_qubit_id == ref.qubit
    assert graph.edge_features == ref.edge_features
    assert graph.node_features == ref.node_features


# ---------------------------------------------------------------------------------------
# Codes


def _random_case(seed):
    rng = np.random.default_rng(seed)
    m = int(rng.integers(3, 12))
    checks, n = random_graphlike_checks(rng, m, int(rng.integers(m, 2 * m)))
    # A few qubits in three or more checks, and a repeated entry, beyond the graph-like layout.
    for _ in range(2):
        q = int(rng.integers(0, n))
        for c in rng.choice(m, size=3, replace=False):
            checks[int(c)].append(q)
    checks[0].append(checks[0][0])
    positions = [(float(rng.integers(-3, 6)), float(rng.normal())) for _ in range(m)]
    return dict(checks=checks, syndrome=rng.choice([0, 1, 1, 2, 255], size=m).tolist(), positions=positions,
                types=rng.integers(0, 256, size=m).tolist(),
                base_weights=rng.uniform(0.1, 3.0, size=int(rng.integers(0, n + 2))).tolist(),
                priors=rng.normal(0, 2, size=int(rng.integers(0, m + 2))).tolist())


def _surface3_positions():
    # Face centres of the rotated layout's Z checks (the corner each face sits at).
    d = 3
    out = []
    for i in range(d + 1):
        for j in range(d + 1):
            if (i + j) % 2 == 0 and ((1 <= i <= d - 1 and 1 <= j <= d - 1) or (i in (0, d) and 1 <= j <= d - 1)):
                out.append((float(j), float(i)))
    return out


module_checks, module_n = vd.py_generate_surface_code_checks(2)
toy_checks, toy_n = vd.py_generate_toy_code_checks(2)

CASES = {
    "repetition": dict(checks=[[0, 1], [1, 2]], syndrome=[1, 0], n_qubits=3),
    "qubit_in_three_checks": dict(checks=[[0, 4], [0], [0, 2], [2]], syndrome=[1, 1, 0, 1]),
    "empty_check": dict(checks=[[0, 1], [], [1, 2]], syndrome=[0, 1, 1]),
    "qubit_listed_twice": dict(checks=[[0, 0, 1], [1, 2], [2, 3, 3]], syndrome=[1, 0, 1]),
    "positions": dict(checks=[[0, 1], [1, 2], [2, 3], [3, 0, 4]], syndrome=[0, 1, 0, 1],
                      positions=[(0.5, 2.0), (3.0, 2.0), (3.0, -1.5), (7.25, 0.0)]),
    "small_positions": dict(checks=[[0, 1], [1, 2]], syndrome=[1, 1], positions=[(0.25, 0.5), (0.75, 0.5)]),
    "types": dict(checks=[[0, 1], [1, 2], [2, 3]], syndrome=[0, 0, 1], types=[0, 1, 254]),
    "short_base_weights": dict(checks=[[0, 1], [1, 2], [2, 3]], syndrome=[1, 0, 0], base_weights=[5.0, 0.5]),
    "qubits_beyond_n_qubits": dict(checks=[[0, 1, 7], [1, 2, 7], [9]], syndrome=[1, 0, 1], n_qubits=3),
    "no_qubits": dict(checks=[[], []], syndrome=[1, 0]),
    "no_checks": dict(checks=[], syndrome=[]),
    "ring_without_boundary": dict(checks=ring_checks(6), syndrome=[1, 0, 0, 1, 0, 0]),
    "surface3": dict(checks=rotated_surface_z_checks(3), syndrome=[0, 1, 1, 0], positions=_surface3_positions(),
                     base_weights=[1.0, 2.0, 0.5, 1.5, 3.0, 0.25, 1.0, 1.0, 2.5], priors=[0.5, -2.0, 1.5]),
    "surface_generator": dict(checks=module_checks, syndrome=[1, 0] * (len(module_checks) // 2), n_qubits=module_n),
    "toy_parallel_edges": dict(checks=toy_checks, syndrome=[0, 1] * (len(toy_checks) // 2), n_qubits=toy_n,
                               base_weights=[0.5, 1.0, 2.0, 4.0], priors=[2.0] * len(toy_checks)),
    **{f"random{seed}": _random_case(seed) for seed in range(4)},
}


def build(case, enriched=False, priors=None):
    kwargs = dict(check_positions=case.get("positions"), check_types=case.get("types"),
                  base_weights=case.get("base_weights"), n_qubits=case.get("n_qubits"))
    if enriched:
        return vd.DetectorGraph.from_check_to_qubits_enriched(case["checks"], case["syndrome"], llr_priors=priors,
                                                              **kwargs)
    return vd.DetectorGraph(case["checks"], case["syndrome"], **kwargs)


def reference(case):
    return Reference(case["checks"], case["syndrome"], case.get("positions"), case.get("types"),
                     case.get("base_weights"), case.get("n_qubits"))


def other_syndrome(case):
    # Flip every byte between 0 and 1 (others become 1), so that features 3 and 8 move.
    return [0 if s == 1 else 1 for s in case["syndrome"]]


# ---------------------------------------------------------------------------------------
# Agreement with the reference


@pytest.mark.parametrize("name", sorted(CASES))
def test_build_update_and_enrichment_match_the_reference(name):
    case = CASES[name]
    graph, ref = build(case), reference(case)
    assert_same(graph, ref)

    s = other_syndrome(case)
    graph.update_syndrome(s)
    ref.update_syndrome(s)
    assert_same(graph, ref)

    priors = case.get("priors")
    graph.enrich_features(priors)
    ref.enrich_features(priors)
    assert_same(graph, ref)
    # The cycle search as fixed never lowers a raw value: feature 10 is 0.0 on every node.
    assert all(f[10] == 0.0 for f in graph.node_features)

    graph.update_syndrome(case["syndrome"])
    ref.update_syndrome(case["syndrome"])
    assert_same(graph, ref)


@pytest.mark.parametrize("name", ["surface3", "toy_parallel_edges", "random0", "random1"])
def test_enriched_constructor_is_build_then_enrich(name):
    case = CASES[name]
    priors = case.get("priors")
    graph = build(case)
    graph.enrich_features(priors)
    enriched = build(case, enriched=True, priors=priors)
    assert enriched.node_features == graph.node_features
    assert enriched.edge_features == graph.edge_features
    assert all(len(f) == vd.DetectorGraph.node_feature_dim_v2() for f in enriched.node_features)
    without = build(case, enriched=True)
    ref = reference(case)
    ref.enrich_features(None)
    assert without.node_features == ref.node_features


def test_priors_scale_the_weights_by_the_first_check():
    # Check 0 holds qubits 0 and 1 (edges to check 1 and check 2, both with check 0 first);
    # equal weights give no dispersion until the priors make them differ.
    checks = [[0, 1], [0], [1]]
    flat = vd.DetectorGraph.from_check_to_qubits_enriched(checks, [0, 0, 0])
    assert [f[12] for f in flat.node_features] == [0.0, 0.0, 0.0]
    scaled = vd.DetectorGraph.from_check_to_qubits_enriched(checks, [0, 0, 0], base_weights=[1.0, 3.0],
                                                            llr_priors=[2.0])
    # Check 0 sees |v| = 2 and 6: mean 4, population deviation 2, ratio 0.5.
    assert [f[12] for f in scaled.node_features] == [0.5, 0.0, 0.0]


# ---------------------------------------------------------------------------------------
# Documented cases


def test_repetition_example():
    g = vd.DetectorGraph([[0, 1], [1, 2]], [0, 0], n_qubits=3)
    assert (g.n_nodes, g.n_edges) == (2, 1)
    assert (g.edge_src, g.edge_dst, g.edge_qubit_id) == ([0], [1], [1])
    for f in g.node_features:
        assert f[6] == 1.0 and f[9] == 0.0 and f[7] == 1.0
    assert g.edge_features == [[1.0, 1.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0]]


def test_three_checks_of_one_qubit_give_three_edges_in_pair_order():
    g = vd.DetectorGraph([[5], [2, 5], [5, 1]], [0, 0, 0])
    assert list(zip(g.edge_src, g.edge_dst)) == [(0, 1), (0, 2), (1, 2)]
    assert g.edge_qubit_id == [5, 5, 5]


def test_default_positions():
    g = vd.DetectorGraph([[0, 1], [1, 2], [2, 3], [3, 4]], [0, 0, 0, 0])
    assert [f[0] for f in g.node_features] == [0.0, 0.25, 0.5, 0.75]
    assert [f[1] for f in g.node_features] == [0.0] * 4


def test_empty_check_is_isolated_and_farthest_from_the_boundary():
    g = vd.DetectorGraph([[0, 1], [], [1, 2]], [1, 1, 1])
    f = g.node_features[1]
    assert (f[6], f[7], f[9]) == (0.0, 0.0, 1.0)
    assert f[8] == 0.5  # itself only; the other two checks see each other


@pytest.mark.parametrize("enrich", [False, True])
def test_update_rewrites_only_features_3_and_8(enrich):
    case = CASES["surface3"]
    g = build(case)
    if enrich:
        g.enrich_features([1.0, 2.0])
    before = g.node_features
    edges_before = (g.edge_features, g.edge_src, g.edge_dst, g.edge_qubit_id)
    g.update_syndrome([1, 0, 0, 1])
    after = g.node_features
    changed = {k for b, a in zip(before, after) for k in range(len(b)) if a[k] != b[k]}
    assert changed == {3, 8}
    assert (g.edge_features, g.edge_src, g.edge_dst, g.edge_qubit_id) == edges_before
    g.update_syndrome(np.zeros(4, dtype=np.uint8))
    assert all(f[3] == 0.0 and f[8] == 0.0 for f in g.node_features)
    assert len(g.node_features[0]) == (13 if enrich else 10)


def test_short_base_weights_default_to_one():
    g = vd.DetectorGraph([[0, 1], [1, 2], [2, 3], [3]], [0] * 4, base_weights=[9.0, 0.25])
    assert g.edge_qubit_id == [1, 2, 3]
    assert [f[0] for f in g.edge_features] == [0.25, 1.0, 1.0]


def test_static_dimensions_without_an_instance():
    assert (vd.DetectorGraph.node_feature_dim(), vd.DetectorGraph.edge_feature_dim(),
            vd.DetectorGraph.node_feature_dim_v2()) == (10, 8, 13)


def test_each_enrichment_appends_three_features():
    case = CASES["random2"]
    g = build(case)
    g.enrich_features(case["priors"])
    g.enrich_features(case["priors"])
    features = g.node_features
    assert all(len(f) == 16 for f in features)
    assert all(f[13:16] == f[10:13] for f in features)


def test_syndrome_accepts_numpy_bytes_and_lists_alike():
    checks = rotated_surface_z_checks(3)
    s = [1, 0, 1, 1]
    a = vd.DetectorGraph(checks, np.array(s, dtype=np.uint8), check_types=np.array([1, 0, 1, 0], dtype=np.uint8))
    b = vd.DetectorGraph(checks, s, check_types=[1, 0, 1, 0], check_positions=None)
    assert a.node_features == b.node_features


def test_huge_n_qubits_is_only_a_bound():
    a = vd.DetectorGraph([[0, 1], [1, 2]], [1, 0], n_qubits=2**64 - 1)
    b = vd.DetectorGraph([[0, 1], [1, 2]], [1, 0], n_qubits=3)
    assert a.node_features == b.node_features and a.edge_features == b.edge_features


def test_an_edge_count_beyond_memory_is_refused():
    # One qubit in 200000 checks asks for about 2e10 edges.
    with pytest.raises((MemoryError, ValueError)):
        vd.DetectorGraph([[0]] * 200_000, [0] * 200_000)


def test_properties_are_read_only_copies():
    g = build(CASES["repetition"])
    g.node_features[0][0] = 99.0
    g.edge_src.append(5)
    assert g.node_features[0][0] == 0.0 and g.edge_src == [0]
    for attr in ["n_nodes", "n_edges", "node_features", "edge_features", "edge_src", "edge_dst", "edge_qubit_id"]:
        with pytest.raises(AttributeError):
            setattr(g, attr, [])


# ---------------------------------------------------------------------------------------
# Refused input


@pytest.mark.parametrize("kwargs, message", [
    (dict(syndrome=[0]), "syndrome length 1 != n_checks 2"),
    (dict(syndrome=[0, 0, 0], check_positions=[(0, 0)], check_types=[1]), "syndrome length 3 != n_checks 2"),
    (dict(check_positions=[(0.0, 1.0)], check_types=[1]), "check_positions length 1 != n_checks 2"),
    (dict(check_types=[1, 0, 1]), "check_types length 3 != n_checks 2"),
])
@pytest.mark.parametrize("enriched", [False, True])
def test_constructor_length_errors(kwargs, message, enriched):
    kwargs = {"syndrome": [0, 0], **kwargs}
    make = vd.DetectorGraph.from_check_to_qubits_enriched if enriched else vd.DetectorGraph
    with pytest.raises(ValueError) as info:
        make([[0, 1], [1, 2]], **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("syndrome", [[0], [0, 0, 0, 0, 0], []])
def test_refused_update_changes_nothing(syndrome):
    g = build(CASES["surface3"], enriched=True)
    before = g.node_features
    with pytest.raises(ValueError) as info:
        g.update_syndrome(syndrome)
    assert str(info.value) == f"syndrome length {len(syndrome)} != n_nodes 4"
    assert g.node_features == before


@pytest.mark.parametrize("args, kwargs", [
    (("0101", [0]), {}),
    (([[0, -1]], [0]), {}),
    (([[0, 1]], [256]), {}),
    (([[0, 1]], [-1]), {}),
    (([[0, 1]], "a"), {}),
    (([[0, 1]], [0.5]), {}),
    (([[0, 1]], [0]), {"check_positions": [1.0]}),
    (([[0, 1]], [0]), {"check_positions": [(1.0, 2.0, 3.0)]}),
    (([[0, 1]], [0]), {"check_positions": [("a", 1.0)]}),
    (([[0, 1]], [0]), {"check_positions": "ab"}),
    (([[0, 1]], [0]), {"check_types": [300]}),
    (([[0, 1]], [0]), {"base_weights": [1.0, "x"]}),
    (([[0, 1]], [0]), {"n_qubits": -1}),
    (([[0, 1]], [0]), {"n_qubits": 2.0}),
])
def test_conversion_errors(args, kwargs):
    with pytest.raises((TypeError, OverflowError)):
        vd.DetectorGraph(*args, **kwargs)


def test_conversion_errors_of_methods_change_nothing():
    g = build(CASES["surface3"])
    before = g.node_features
    for bad in ([0, 1, 256, 0], "abcd", None, [0, 1, 0.5, 0]):
        with pytest.raises((TypeError, OverflowError)):
            g.update_syndrome(bad)
    for bad in ("ab", [1.0, None], 3.0):
        with pytest.raises(TypeError):
            g.enrich_features(bad)
    with pytest.raises(TypeError):
        vd.DetectorGraph.from_check_to_qubits_enriched([[0, 1]], [0], llr_priors="x")
    assert g.node_features == before
