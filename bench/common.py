"""Shared helpers for the benchmarks and examples: code layouts, noise sampling, statistics.

The rotated surface code is built directly: data qubit (r, c) of the d x d grid has index
r * d + c; Z checks sit on the plaquettes of one colour plus weight-2 checks on the top and
bottom edges, so every data qubit lies in one or two Z checks (a graphlike layout).
"""
from __future__ import annotations

import math
import time

import numpy as np


def rotated_surface_checks(d: int):
    """(z_checks, x_checks, n_qubits) of the distance-d rotated surface code (d odd)."""
    if d < 3 or d % 2 == 0:
        raise ValueError("distance must be odd and >= 3")

    def q(r, c):
        return r * d + c

    z_checks, x_checks = [], []
    for r in range(-1, d):
        for c in range(-1, d):
            cells = [(r + a, c + b) for a in (0, 1) for b in (0, 1)]
            qubits = [q(rr, cc) for rr, cc in cells if 0 <= rr < d and 0 <= cc < d]
            is_z = (r + c) % 2 == 0
            if len(qubits) == 4:
                (z_checks if is_z else x_checks).append(qubits)
            elif len(qubits) == 2:
                # Weight-2 checks: Z type on the top and bottom edges, X type on the sides.
                on_row_edge = r in (-1, d - 1)
                if is_z and on_row_edge:
                    z_checks.append(qubits)
                elif not is_z and not on_row_edge:
                    x_checks.append(qubits)
    return z_checks, x_checks, d * d


def check_matrix(checks, n_qubits: int) -> np.ndarray:
    h = np.zeros((len(checks), n_qubits), dtype=np.uint8)
    for i, qs in enumerate(checks):
        for qb in qs:
            h[i, qb] ^= 1
    return h


def z_logical(d: int) -> np.ndarray:
    """A logical Z operator of the rotated code: it commutes with every X check, and a residual
    X error that triggers no Z check is a logical error exactly when it overlaps it oddly."""
    z_checks, x_checks, n = rotated_surface_checks(d)
    hx = check_matrix(x_checks, n)
    for candidate in (np.arange(d), np.arange(d) * d):  # top row, left column
        logical = np.zeros(n, dtype=np.uint8)
        logical[candidate] = 1
        if not (hx.astype(np.int64) @ logical % 2).any():
            return logical
    raise AssertionError("no boundary row or column commutes with the X checks")


def sample_errors(n_qubits: int, p: float, shots: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return (rng.random((shots, n_qubits)) < p).astype(np.uint8)


def syndromes_of(h: np.ndarray, errors: np.ndarray) -> np.ndarray:
    return ((errors.astype(np.int32) @ h.T.astype(np.int32)) % 2).astype(np.uint8)


def logical_failures(errors, corrections, logical) -> np.ndarray:
    residual = (errors ^ corrections).astype(np.int32)
    return (residual @ logical.astype(np.int32)) % 2 == 1


def wilson_interval(failures: int, shots: int, z: float = 1.96):
    if shots == 0:
        return (0.0, 1.0)
    phat = failures / shots
    denom = 1 + z * z / shots
    centre = (phat + z * z / (2 * shots)) / denom
    half = z * math.sqrt(phat * (1 - phat) / shots + z * z / (4 * shots * shots)) / denom
    return (max(0.0, centre - half), min(1.0, centre + half))


def per_shot_seconds(fn, shots: int, repeats: int = 3) -> float:
    """Best of `repeats` runs of fn(), divided by the number of shots it handles."""
    best = math.inf
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best / shots


def gf2_reduce(h: np.ndarray):
    """(reduced row echelon form of h over GF(2), pivot columns)."""
    m = h.copy() % 2
    pivots = []
    for col in range(m.shape[1]):
        if len(pivots) == m.shape[0]:
            break
        rank = len(pivots)
        rows = np.nonzero(m[rank:, col])[0]
        if rows.size == 0:
            continue
        pivot = rank + rows[0]
        m[[rank, pivot]] = m[[pivot, rank]]
        others = np.nonzero(m[:, col])[0]
        others = others[others != rank]
        m[others] ^= m[rank]
        pivots.append(col)
    return m, pivots


def gf2_rank(h: np.ndarray) -> int:
    return len(gf2_reduce(h)[1])


def gf2_nullspace(h: np.ndarray) -> np.ndarray:
    """Rows spanning {x : h x = 0}."""
    m, pivots = gf2_reduce(h)
    n = m.shape[1]
    pivot_set = set(pivots)
    free = [c for c in range(n) if c not in pivot_set]
    basis = np.zeros((len(free), n), dtype=np.uint8)
    for i, f in enumerate(free):
        basis[i, f] = 1
        for r, p in enumerate(pivots):
            basis[i, p] = m[r, f]
    return basis


# ---------------------------------------------------------------------------------------------
# Repeated noisy syndrome measurement (memory experiments)


def llr_weight(p: float) -> float:
    """ln((1 - p) / p), with p held inside [1e-9, 1 - 1e-9] so certain and impossible
    faults still get finite weights."""
    p = min(max(float(p), 1e-9), 0.999999999)
    return math.log((1.0 - p) / p)


def lattice_checks(check_types, lattice: int) -> list:
    """Global indices of the checks of one type, in increasing order (local index = position)."""
    return [i for i, t in enumerate(check_types) if int(t) == lattice]


def space_time_matching(check_to_qubits, check_types, lattice, n_rounds, p_data, p_meas,
                        n_qubits=None, newest_marks=False, time_boundary_bias=0.0):
    """The space-time matching graph of one check type, edge by edge, as a pymatching.Matching.

    Node (k, t) = k + t * nc for local check k and round t; node nc * n_rounds is the space
    boundary and the next one the time boundary, both marked as boundary nodes. A space edge
    (one per qubit and round, or one per pair of the qubit's checks when it has three or more)
    carries fault id {q}, so a decode returns the per-qubit correction; time edges carry
    nothing. With newest_marks, the time-boundary edge at the last round of local check k
    carries fault id n_qubits + k instead, so decoding a full window (T = n_rounds) also says
    which newest measurements the matching took as faulty. Parallel edges keep the smallest weight.
    time_boundary_bias is added to the time-boundary edges: a small value makes PyMatching settle
    ties as the decoder does, for the space boundary or a path rather than the time boundary
    (equal rates make such ties common).

    Returns (matching, lattice's global check indices).
    """
    import pymatching

    if n_qubits is None:
        n_qubits = 1 + max(q for qs in check_to_qubits for q in qs)
    checks = lattice_checks(check_types, lattice)
    local = {g: k for k, g in enumerate(checks)}
    nc = len(checks)
    space_boundary, time_boundary = nc * n_rounds, nc * n_rounds + 1
    qubit_checks = [[] for _ in range(n_qubits)]
    for g in checks:
        for q in check_to_qubits[g]:
            if q < n_qubits and local[g] not in qubit_checks[q]:
                qubit_checks[q].append(local[g])
    m = pymatching.Matching()
    add = dict(merge_strategy="smallest-weight")
    for t in range(n_rounds):
        base = t * nc
        for q, ks in enumerate(qubit_checks):
            w = llr_weight(p_data[q])
            if len(ks) == 1:
                m.add_edge(base + ks[0], space_boundary, fault_ids={q}, weight=w, **add)
            for i in range(len(ks)):
                for j in range(i + 1, len(ks)):
                    m.add_edge(base + ks[i], base + ks[j], fault_ids={q}, weight=w, **add)
    for k, g in enumerate(checks):
        w = llr_weight(p_meas[g])
        for t in range(n_rounds - 1):
            m.add_edge(k + t * nc, k + (t + 1) * nc, weight=w, **add)
        marks = {n_qubits + k} if newest_marks else None
        wb = w + time_boundary_bias
        m.add_edge(k, time_boundary, fault_ids=marks if n_rounds == 1 else None, weight=wb, **add)
        if n_rounds > 1:
            m.add_edge(k + (n_rounds - 1) * nc, time_boundary, fault_ids=marks, weight=wb, **add)
    m.set_boundary_nodes({space_boundary, time_boundary})
    return m, checks


def detection_events(rounds: np.ndarray) -> np.ndarray:
    """(shots, T, n_checks) raw rounds -> events d_t = r_t xor r_(t-1), with r_(-1) = 0."""
    rounds = np.asarray(rounds, dtype=np.uint8) & 1
    events = rounds.copy()
    events[:, 1:] ^= rounds[:, :-1]
    return events


def lattice_syndromes(rounds: np.ndarray, checks, n_rounds: int) -> np.ndarray:
    """The events of T <= n_rounds rounds at nodes k + t * nc of one lattice's graph (nodes of
    later rounds and the two boundary nodes stay 0): (shots, nc * n_rounds + 2)."""
    events = detection_events(rounds)[:, :, checks]  # (shots, T, nc)
    shots, t_rounds, nc = events.shape
    out = np.zeros((shots, nc * n_rounds + 2), dtype=np.uint8)
    out[:, :t_rounds * nc] = events.reshape(shots, t_rounds * nc)
    return out


def space_time_graphs(check_to_qubits, check_types, n_rounds, p_data, p_meas, n_qubits=None,
                      newest_marks=False, time_boundary_bias=0.0):
    """space_time_matching for every check type (0, then 1) that has checks."""
    return [space_time_matching(check_to_qubits, check_types, lattice, n_rounds, p_data, p_meas,
                                n_qubits, newest_marks, time_boundary_bias)
            for lattice in (0, 1) if lattice_checks(check_types, lattice)]


def decode_space_time(graphs, rounds: np.ndarray, n_rounds: int, n_qubits: int, n_checks: int):
    """PyMatching's decode of T <= n_rounds raw rounds (shots, T, n_checks) on the graphs of
    space_time_graphs: (corrections (shots, n_qubits), newest marks (shots, n_checks)), each
    the XOR over the lattices. The marks stay zero unless the graphs were built with
    newest_marks."""
    shots = rounds.shape[0]
    corrections = np.zeros((shots, n_qubits), dtype=np.uint8)
    marks = np.zeros((shots, n_checks), dtype=np.uint8)
    for matching, checks in graphs:
        out = np.asarray(matching.decode_batch(lattice_syndromes(rounds, checks, n_rounds)), dtype=np.uint8)
        width = min(out.shape[1], n_qubits)
        corrections[:, :width] ^= out[:, :width]
        for k, g in enumerate(checks):
            if n_qubits + k < out.shape[1]:
                marks[:, g] ^= out[:, n_qubits + k]
    return corrections, marks


def sample_memory(h: np.ndarray, rounds: int, p_data: float, p_meas: float, shots: int, seed: int):
    """Phenomenological noise over `rounds` rounds: every round each qubit flips with p_data
    (flips accumulate), then every check is measured and its outcome flipped with p_meas,
    except in the last round, which is read without error. The rates may also be arrays that
    broadcast against (shots, rounds, n) and (shots, rounds, m), for per-qubit and per-check rates.

    Returns (final errors (shots, n), raw rounds (shots, rounds, m)), both C-contiguous uint8.
    """
    rng = np.random.default_rng(seed)
    m, n = h.shape
    final = np.empty((shots, n), dtype=np.uint8)
    measured = np.empty((shots, rounds, m), dtype=np.uint8)
    for start in range(0, shots, 10_000):  # bounded temporaries
        k = min(10_000, shots - start)
        flips = rng.random((k, rounds, n)) < p_data
        errors = np.logical_xor.accumulate(flips, axis=1).astype(np.uint8)
        syn = syndromes_of(h, errors.reshape(k * rounds, n)).reshape(k, rounds, m)
        meas = (rng.random((k, rounds, m)) < p_meas).astype(np.uint8)
        meas[:, -1] = 0
        final[start:start + k] = errors[:, -1]
        measured[start:start + k] = syn ^ meas
    return final, measured


def memory_failures(h: np.ndarray, logicals: np.ndarray, final_errors, corrections) -> np.ndarray:
    """A shot fails when error xor correction leaves a syndrome or meets a logical oddly
    (logicals: one row, or one row per logical)."""
    residual = (np.asarray(final_errors) ^ np.asarray(corrections)).astype(np.int32)
    logicals = np.atleast_2d(logicals).astype(np.int32)
    return ((residual @ h.T.astype(np.int32)) % 2).any(axis=1) | ((residual @ logicals.T) % 2).any(axis=1)

