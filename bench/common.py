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
