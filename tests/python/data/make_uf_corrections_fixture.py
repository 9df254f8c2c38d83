"""Records the Union-Find corrections of a large seeded sample of syndromes as SHA-256 digests in
uf_corrections.json, so a change meant only to make decoding faster can be checked to return
byte-identical corrections (tests/python/test_uf_corrections_pinned.py).

Run from the repository root with the module built, and only for a reviewed, intended change
of the corrections:
    .venv/bin/python tests/python/data/make_uf_corrections_fixture.py

Everything here is self-contained (layouts, noise, seeds), so the sample stays the same when
the test helpers change; the digest of each case's syndromes is recorded too, so a change in
the sample shows up as such rather than as a decoder change.
"""
from __future__ import annotations

import hashlib
import json
from pathlib import Path

import numpy as np

FIXTURE = Path(__file__).resolve().parent / "uf_corrections.json"


# ---------------------------------------------------------------------------------------
# Layouts: (checks, n_qubits)


def rotated_surface_z(d: int):
    """Z checks of the distance-d rotated surface code; qubit (r, c) is r*d + c."""
    checks = []
    for i in range(d + 1):
        for j in range(d + 1):
            if (i + j) % 2:
                continue
            bulk = 1 <= i <= d - 1 and 1 <= j <= d - 1
            edge = i in (0, d) and 1 <= j <= d - 1
            if bulk or edge:
                checks.append([r * d + c for r in (i - 1, i) for c in (j - 1, j) if 0 <= r < d and 0 <= c < d])
    return checks, d * d


def repetition(d: int):
    return [[i, i + 1] for i in range(d - 1)], d


def toric_vertices(L: int):
    """Vertex checks of the L x L toric code: qubits on the edges, every qubit in two checks,
    no boundary."""
    def h(r, c):
        return 2 * ((r % L) * L + c % L)

    def v(r, c):
        return h(r, c) + 1

    return [[h(r, c), h(r, c - 1), v(r, c), v(r - 1, c)] for r in range(L) for c in range(L)], 2 * L * L


def random_graphlike(seed: int, n_checks: int, n_qubits: int):
    """Every qubit in one or two random checks; unlisted checks get a boundary qubit."""
    rng = np.random.default_rng(seed)
    checks = [[] for _ in range(n_checks)]
    for q in range(n_qubits):
        k = 1 if rng.random() < 0.25 else 2
        for c in rng.choice(n_checks, size=k, replace=False):
            checks[int(c)].append(q)
    n = n_qubits
    for row in checks:
        if not row:
            row.append(n)
            n += 1
    return checks, n


def torus_plaquettes(d: int):
    """Weight-4 plaquettes on a periodic grid: every qubit in four checks (hyperedges)."""
    return [[r * d + c, r * d + (c + 1) % d, ((r + 1) % d) * d + c, ((r + 1) % d) * d + (c + 1) % d]
            for r in range(d) for c in range(d)], d * d


LAYOUTS = {
    "surface": rotated_surface_z,
    "repetition": repetition,
    "toric": toric_vertices,
    "random": lambda size: random_graphlike(size, 3 * size, 5 * size),
    "plaquettes": torus_plaquettes,
}


# ---------------------------------------------------------------------------------------
# Cases


def _cases():
    cases = []
    seed = 100

    def add(layout, size, p, shots, weighted=False, policy=None):
        nonlocal seed
        seed += 1
        name = f"{layout}{size}_p{p}" + ("_weighted" if weighted else "") + ("_hyper" if policy else "")
        cases.append(dict(name=name, layout=layout, size=size, p=p, shots=shots, seed=seed,
                          weighted=weighted, policy=policy))

    for d, shots in ((5, 5000), (11, 5000), (17, 3000), (25, 2000)):
        for p in (0.01, 0.05, 0.1):
            add("surface", d, p, shots)
    add("repetition", 31, 0.05, 3000)
    add("repetition", 31, 0.15, 3000)
    add("toric", 8, 0.03, 3000)
    add("toric", 8, 0.1, 3000)
    add("random", 20, 0.05, 3000)
    add("random", 40, 0.1, 3000)
    add("surface", 11, 0.05, 2000, weighted=True)
    add("random", 20, 0.08, 2000, weighted=True)
    add("plaquettes", 4, 0.05, 1000, policy="best_effort_verified")
    # Nodes with more than 64 edges: the boundary (66 and about 75 edges here).
    add("surface", 33, 0.02, 1000)
    add("random", 60, 0.04, 1500)
    add("random", 60, 0.06, 1000, weighted=True)
    return cases


CASES = _cases()


def layout_of(case):
    return LAYOUTS[case["layout"]](case["size"])


def weights_of(case, n_qubits: int):
    if not case["weighted"]:
        return None
    # Few distinct values: equal growth lengths keep ties, and so the tie-breaks, in play.
    rng = np.random.default_rng(case["seed"] + 7)
    return (rng.integers(1, 5, size=n_qubits) * 0.5).tolist()


def syndromes_of_case(case) -> np.ndarray:
    checks, n = layout_of(case)
    H = np.zeros((len(checks), n), dtype=np.int64)
    for i, row in enumerate(checks):
        for q in row:
            H[i, q] ^= 1
    rng = np.random.default_rng(case["seed"])
    errors = (rng.random((case["shots"], n)) < case["p"]).astype(np.int64)
    return np.ascontiguousarray((errors @ H.T) % 2, dtype=np.uint8)


def build(cls, case):
    checks, n = layout_of(case)
    return cls(checks, n_qubits=n, hyperedge_policy=case["policy"], edge_weights=weights_of(case, n))


def digest(a: np.ndarray) -> str:
    a = np.ascontiguousarray(a, dtype=np.uint8)
    return hashlib.sha256(repr(a.shape).encode() + a.tobytes()).hexdigest()


def batch_digests(cls) -> dict:
    """Digest of batch_decode's corrections for every case, on this process's pool."""
    return {case["name"]: digest(build(cls, case).batch_decode(syndromes_of_case(case))) for case in CASES}


def main() -> None:
    import velnor_decoder_v3 as vd

    out = []
    for case in CASES:
        syn = syndromes_of_case(case)
        dec = build(vd.FastUnionFindDecoder, case)
        batch = dec.batch_decode(syn)
        rows = np.array([dec.decode(s) for s in syn], dtype=np.uint8).reshape(batch.shape)
        if not np.array_equal(batch, rows):
            raise SystemExit(f"{case['name']}: batch and single decodes disagree; not recording")
        out.append(dict(case, syndromes_sha256=digest(syn), corrections_sha256=digest(batch),
                        defects=int(syn.sum())))
    FIXTURE.write_text(json.dumps(out, indent=1) + "\n")
    print(f"wrote {FIXTURE} ({len(out)} cases, {sum(c['shots'] for c in CASES)} shots)")


if __name__ == "__main__":
    main()
