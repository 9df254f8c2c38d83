"""BP-OSD against ldpc's BpOsdDecoder on quantum LDPC codes under code-capacity noise.

Codes: the [[144,12,12]] bivariate-bicycle code and a hypergraph-product code of similar
size. X errors are sampled i.i.d. at rate p and decoded from the Z checks; every decoder
sees the same errors. A shot fails when error XOR correction is not a product of X checks
(it anticommutes with some logical Z operator, or does not reproduce the syndrome).

Rows: ldpc (its decode loop, one shot per call) with unscaled min-sum and OSD-0, min-sum
with OSD-CS of order 4, product-sum with OSD-0; ours with min-sum at osd_order 0 and 4, the
exact method at osd_order 0, and AmbiguityClusterDecoder. One thread unless a column says
otherwise; the 2-thread column times our batch in child processes with one and with two pool
workers.

Run:  .venv/bin/python bench/bposd_vs_ldpc.py [--quick]
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

if "VELNOR_NUM_THREADS" not in os.environ:
    os.environ["VELNOR_NUM_THREADS"] = "1"  # the worker pool reads this once, at first use

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velnor_decoder_v3 as v  # noqa: E402
from common import (check_matrix, gf2_nullspace, gf2_rank, per_shot_seconds, sample_errors,  # noqa: E402
                    syndromes_of, wilson_interval)

PROBABILITIES = (0.02, 0.05)
BB_144 = dict(l=12, m=6, a_terms=[(3, 0), (0, 1), (0, 2)], b_terms=[(0, 3), (1, 0), (2, 0)])


# ---------------------------------------------------------------- codes

def bivariate_bicycle():
    hx_checks, hz_checks, n = v.py_generate_bivariate_bicycle_checks(**BB_144)
    return "BB [[144,12,12]]", check_matrix(hx_checks, n), check_matrix(hz_checks, n)


def regular_ldpc(m: int, n: int, col_weight: int, seed: int) -> np.ndarray:
    """A classical (col_weight, row weight n*col_weight/m) regular LDPC matrix without
    repeated entries, drawn by a seeded configuration model."""
    rng = np.random.default_rng(seed)
    row_weight = n * col_weight // m
    while True:
        sockets = np.repeat(np.arange(m), row_weight)
        rng.shuffle(sockets)
        h = np.zeros((m, n), dtype=np.uint8)
        ok = True
        for j in range(n):
            rows = sockets[j * col_weight:(j + 1) * col_weight]
            if len(set(rows.tolist())) < col_weight:
                ok = False
                break
            h[rows, j] = 1
        if ok:
            return h


def hypergraph_product():
    h = regular_ldpc(9, 12, 3, seed=7)
    m, n = h.shape
    hx = np.hstack([np.kron(h, np.eye(n, dtype=np.uint8)), np.kron(np.eye(m, dtype=np.uint8), h.T)]) % 2
    hz = np.hstack([np.kron(np.eye(n, dtype=np.uint8), h), np.kron(h.T, np.eye(m, dtype=np.uint8))]) % 2
    assert not ((hx.astype(np.int64) @ hz.T) % 2).any()
    k = hx.shape[1] - gf2_rank(hx) - gf2_rank(hz)
    return f"HGP [[{hx.shape[1]},{k}]]", hx, hz


def rows_as_checks(h: np.ndarray):
    return [np.nonzero(row)[0].tolist() for row in h]


# ---------------------------------------------------------------- decoders

def ours(kind, checks, n, p):
    if kind == "ambig":
        return v.AmbiguityClusterDecoder(checks, n, error_rate=p)
    method, order = kind
    return v.BPOSDDecoder(checks, n, p, bp_method=method, osd_order=order)


def ldpc_decoder(hz, p, bp_method, osd_method, osd_order):
    from ldpc import BpOsdDecoder
    return BpOsdDecoder(hz, error_rate=p, max_iter=50, bp_method=bp_method, ms_scaling_factor=1.0,
                        osd_method=osd_method, osd_order=osd_order, schedule="parallel")


def our_iterations(dec, syn, limit=50):
    """BP iterations our decoder ran on each syndrome: bp_decode stops at the first iteration
    whose largest posterior change is below 1e-6, so its output stops changing there."""
    its = []
    for s in syn:
        final = dec.bp_decode(s, limit)
        lo, hi = 0, limit
        while lo < hi:  # smallest k with bp_decode(s, k) == final
            mid = (lo + hi) // 2
            if np.array_equal(dec.bp_decode(s, mid), final):
                hi = mid
            else:
                lo = mid + 1
        its.append(lo)
    return float(np.mean(its))


def failures(hz, logical_z, errors, corrections):
    residual = (errors ^ corrections).astype(np.int64)
    unfaithful = ((residual @ hz.T.astype(np.int64)) % 2).any(axis=1)
    logical = ((residual @ logical_z.T.astype(np.int64)) % 2).any(axis=1)
    return unfaithful | logical


def child_batch_time(threads, code_name, p, kind, shots, seed):
    """Our batch time per shot with `threads` pool workers, measured in a child process (the
    pool's size is fixed at its first use)."""
    env = dict(os.environ, VELNOR_NUM_THREADS=str(threads))
    arg = json.dumps(dict(code=code_name, p=p, kind=kind if kind == "ambig" else list(kind), shots=shots, seed=seed))
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", arg], env=env,
                         capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])


CODES = {"bb": bivariate_bicycle, "hgp": hypergraph_product}


def child(arg):
    a = json.loads(arg)
    name, hx, hz = CODES[a["code"]]()
    n = hz.shape[1]
    kind = a["kind"] if a["kind"] == "ambig" else tuple(a["kind"])
    errors = sample_errors(n, a["p"], a["shots"], a["seed"])
    syn = syndromes_of(hz, errors)
    dec = ours(kind, rows_as_checks(hz), n, a["p"])
    dec.batch_decode(syn[:64])
    print(per_shot_seconds(lambda: dec.batch_decode(syn), len(syn)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer shots, for a smoke run")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child)
        return
    try:
        import ldpc  # noqa: F401
    except ImportError:
        print("ldpc is not installed: pip install ldpc (requirements-dev.txt lists it)")
        return
    shots = 1_000 if args.quick else 10_000
    single_shots = 200 if args.quick else 1_000
    iteration_shots = 50 if args.quick else 300
    us = 1e6

    print(f"X errors at rate p, decoded from the Z checks; {shots} shots per point, the same errors for "
          f"every decoder; times in µs per shot, one thread; ratio = our batch / ldpc's loop, min-sum against min-sum at the same OSD order, exact against product-sum; "
          f"iterations over {iteration_shots} shots; 'sweep changes' = share of shots where osd_order 4 "
          "differs from osd_order 0; '2 threads' = batch time with one pool worker / with two, each in a child process (AmbiguityClusterDecoder batches on the calling thread)")
    print("| code | p | decoder | batch | single | ratio | LER [95% CI] | iterations | sweep changes | 2 threads |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for key, build in CODES.items():
        name, hx, hz = build()
        n = hz.shape[1]
        checks = rows_as_checks(hz)
        logical_z = gf2_nullspace(hx)
        for p in PROBABILITIES:
            seed = 1000 + int(p * 1000)
            errors = sample_errors(n, p, shots, seed)
            syn = syndromes_of(hz, errors)
            rows = []
            ldpc_time = {}
            for label, bp_method, osd_method, order in (
                    ("ldpc min-sum OSD-0", "minimum_sum", "OSD_0", 0),
                    ("ldpc min-sum OSD-CS 4", "minimum_sum", "OSD_CS", 4),
                    ("ldpc product-sum OSD-0", "product_sum", "OSD_0", 0)):
                dec = ldpc_decoder(hz, p, bp_method, osd_method, order)
                its = []

                def run_all(dec=dec, its=its):
                    out = np.empty((len(syn), n), dtype=np.uint8)
                    its.clear()
                    for i, s in enumerate(syn):
                        out[i] = dec.decode(s)
                        its.append(dec.iter)
                    return out

                corr = run_all()
                t = per_shot_seconds(run_all, len(syn), repeats=2)
                ldpc_time[(bp_method, order)] = t
                fails = int(failures(hz, logical_z, errors, corr).sum())
                rows.append((label, t, t, None, fails, float(np.mean(its)), None, None))
            base = {}
            for label, kind in (("ours min-sum osd_order 0", ("min_sum", 0)),
                                ("ours min-sum osd_order 4", ("min_sum", 4)),
                                ("ours exact osd_order 0", ("exact", 0)),
                                ("ours AmbiguityClusterDecoder", "ambig")):
                dec = ours(kind, checks, n, p)
                dec.batch_decode(syn[:64])
                corr = dec.batch_decode(syn)
                t_batch = per_shot_seconds(lambda: dec.batch_decode(syn), len(syn))
                single = syn[:single_shots]
                t_single = per_shot_seconds(lambda: [dec.decode(s) for s in single], len(single))
                fails = int(failures(hz, logical_z, errors, corr).sum())
                its = our_iterations(dec, syn[:iteration_shots]) if kind != "ambig" else None
                ratio = None
                changes = None
                if kind != "ambig":
                    # Against ldpc's decoder of the same kind: min-sum at the same OSD order
                    # (OSD-CS for order 4), product-sum for the exact method.
                    ratio = t_batch / ldpc_time[("minimum_sum" if kind[0] == "min_sum" else "product_sum", kind[1])]
                    base[kind] = corr
                    if kind == ("min_sum", 4):
                        changes = float((corr != base[("min_sum", 0)]).any(axis=1).mean())
                two = child_batch_time(1, key, p, kind, shots, seed) / child_batch_time(2, key, p, kind, shots, seed)
                rows.append((label, t_batch, t_single, ratio, fails, its, changes, two))
            for label, tb, ts, ratio, fails, its, changes, two in rows:
                lo, hi = wilson_interval(fails, shots)
                print(f"| {name} | {p} | {label} | {tb * us:.2f} | {ts * us:.2f} | "
                      f"{'' if ratio is None else f'{ratio:.2f}'} | "
                      f"{fails / shots:.4f} [{lo:.4f}, {hi:.4f}] | "
                      f"{'' if its is None else f'{its:.1f}'} | "
                      f"{'' if changes is None else f'{changes:.2%}'} | "
                      f"{'' if two is None else f'{two:.2f}'} |", flush=True)


if __name__ == "__main__":
    main()
