"""The GPU kernels' host form against the CPU decoders on the rotated surface code (Z checks,
code-capacity noise), and the device memory each kernel needs per shot.

There is no GPU here, so no GPU figure can be taken. What can be measured is the per-shot
work of a kernel thread: src/gpu/kernels.cu compiled as host C++ and run one shot after
another (a launch of one thread per shot, played thread by thread) on one core, next to the
CPU decoder's batch_decode on a one-thread pool.

- Union-Find: uf_decode_batch_cuda (unweighted growth) against UnionFindDecoder; the
  corrections must agree byte for byte.
- BP-OSD: bp_osd_decode_batch_cuda (20 min-sum iterations at llr = ln((1-p)/p) in single
  precision, then OSD-0 over the dense check matrix) against BPOSDDecoder(checks, n, p) with its
  defaults; every host-form correction must reproduce its syndrome wherever the CPU one does.
  A last column times BPOSDDecoder with bp_method="min_sum", the kernel's own update rule.
- Memory: the device workspace per shot as the decoders size it, the arrays uploaded once,
  and the largest batch that fits 16 GiB and 80 GiB next to them.

Host-form times are those of the kernel run alone (graphs, layouts and scratch are made
before the clock starts, as a device decoder does once); CPU times are batch_decode calls.
Both are the best of five runs.

Run:  .venv/bin/python bench/gpu_host_form.py [--quick]
The kernels' host form comes from a test-only library that `make build` (or `make test`)
builds with the tests: build/py/libvelnor_kernels_host_test.so.
"""
from __future__ import annotations

import argparse
import ctypes
import math
import os
import sys
import time
from ctypes import c_char_p, c_float, c_int, c_uint32, c_uint64, c_void_p
from pathlib import Path

os.environ["VELNOR_NUM_THREADS"] = "1"  # the worker pool reads this once, at first use

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velnor_decoder_v3 as v  # noqa: E402
from common import check_matrix, rotated_surface_checks, sample_errors, syndromes_of  # noqa: E402

DISTANCES = (5, 11, 17)
P = 0.01
BP_ITERATIONS = 20
REPEATS = 5
UF_CHUNK = 10_000
GIB = 1 << 30
DEVICE_GIB = (16, 80)
LIB_PATH = Path(__file__).resolve().parents[1] / "build" / "py" / "libvelnor_kernels_host_test.so"
# Shots per distance: Union-Find, BP-OSD. The BP-OSD host form eliminates over the whole dense
# check matrix for every shot, so its counts shrink as the code grows.
SHOTS = {5: (100_000, 40_000), 11: (100_000, 10_000), 17: (100_000, 4_000)}
QUICK_SHOTS = {5: (5_000, 2_000), 11: (5_000, 500), 17: (5_000, 200)}


def load_kernels():
    if not LIB_PATH.exists():
        sys.exit(f"{LIB_PATH} is missing: it is built with the tests. Run `make build` (or `make test`), "
                 "which configures with VELNOR_BUILD_TESTS=ON and builds the velnor_kernels_host_test target.")
    lib = ctypes.CDLL(str(LIB_PATH))
    if not hasattr(lib, "velnor_test_uf_decode_batch_host_checks"):
        sys.exit(f"{LIB_PATH} predates this bench (no velnor_test_uf_decode_batch_host_checks): run `make build`.")
    lib.velnor_test_uf_decode_batch_host_checks.restype = c_int
    lib.velnor_test_uf_decode_batch_host_checks.argtypes = [c_void_p, c_void_p, c_uint32, c_uint32, c_void_p,
                                                            c_uint32, c_void_p, c_void_p, c_char_p, c_uint32]
    lib.velnor_test_bp_osd_decode_batch_host.restype = None
    lib.velnor_test_bp_osd_decode_batch_host.argtypes = ([c_void_p] * 7 + [c_float] + [c_uint32] * 5 + [c_void_p] * 8
                                                         + [c_uint32])
    for name, args in (("velnor_test_uf_workspace_bytes_per_shot", [c_uint64, c_uint64, c_uint64, c_int]),
                       ("velnor_test_bp_osd_workspace_bytes_per_shot", [c_uint64] * 3),
                       ("velnor_test_uf_constant_bytes", [c_uint64, c_int]),
                       ("velnor_test_bp_osd_constant_bytes", [c_uint64] * 3)):
        getattr(lib, name).restype = c_uint64
        getattr(lib, name).argtypes = args
    return lib


def ptr(a: np.ndarray) -> int:
    return a.ctypes.data


class UfHostForm:
    """The Union-Find kernel over a batch; its library builds the check graph from the checks."""

    def __init__(self, lib, checks, n):
        self.lib, self.n, self.m = lib, n, len(checks)
        self.flat = np.array([q for row in checks for q in row], dtype=np.uint32)
        self.offsets = np.cumsum([0] + [len(r) for r in checks]).astype(np.uint32)

    def run(self, syn, chunk=UF_CHUNK):
        """(corrections, seconds of the kernel runs alone), one launch per `chunk` shots so that
        the scratch (about 10 kB per shot at d = 17) stays bounded."""
        syn = np.ascontiguousarray(syn, dtype=np.uint8)
        corr = np.zeros((len(syn), self.n), dtype=np.uint8)
        corr.fill(0)  # fault the pages in now, not on the clock
        ns, total = c_uint64(0), 0
        err = ctypes.create_string_buffer(512)
        for start in range(0, len(syn), chunk):
            part, out = syn[start:start + chunk], corr[start:start + chunk]
            rc = self.lib.velnor_test_uf_decode_batch_host_checks(ptr(self.flat), ptr(self.offsets), self.m, self.n,
                                                                  ptr(part), len(part), ptr(out), ctypes.byref(ns),
                                                                  err, len(err))
            if rc != 0:
                raise RuntimeError(err.value.decode())
            total += ns.value
        return corr, total * 1e-9


class BpOsdHostForm:
    """The BP-OSD kernel over a batch, with the device layout a decoder uploads: both
    adjacency lists in CSR form, the twin positions and the dense check matrix."""

    def __init__(self, lib, checks, n, p):
        self.fn, self.n, self.m = lib.velnor_test_bp_osd_decode_batch_host, n, len(checks)
        self.c2q = np.array([q for row in checks for q in row], dtype=np.uint32)
        self.c2q_off = np.cumsum([0] + [len(r) for r in checks]).astype(np.uint32)
        pairs = sorted((q, c, int(self.c2q_off[c]) + k) for c, row in enumerate(checks) for k, q in enumerate(row))
        self.q2c = np.array([c for _, c, _ in pairs], dtype=np.uint32)
        self.q2c_pos = np.array([j for _, _, j in pairs], dtype=np.uint32)
        self.q2c_off = np.searchsorted([q for q, _, _ in pairs], np.arange(n + 1)).astype(np.uint32)
        self.c2q_pos = np.zeros(len(self.c2q), dtype=np.uint32)
        self.c2q_pos[self.q2c_pos] = np.arange(len(self.q2c), dtype=np.uint32)
        self.h = check_matrix(checks, n)
        self.llr = float(np.float32(math.log((1 - p) / p)))
        self.listings = len(self.c2q)

    def run(self, syn):
        """(corrections, seconds of the kernel call); every buffer is allocated and its pages
        faulted in beforehand, as a device decoder's workspace exists before its launch."""
        syn = np.ascontiguousarray(syn, dtype=np.uint8)
        b, n, m = len(syn), self.n, self.m
        words = (n + 32) // 32
        corr = np.empty((b, n), dtype=np.uint8)
        beliefs = np.empty((b, n), dtype=np.float32)
        mc2q = np.empty((b, len(self.c2q)), dtype=np.float32)
        mq2c = np.empty((b, len(self.q2c)), dtype=np.float32)
        order = np.empty((b, n), dtype=np.uint32)
        residual = np.empty((b, m), dtype=np.uint8)
        osd = np.empty((b, m * words), dtype=np.uint32)
        for a in (corr, beliefs, mc2q, mq2c, order, residual, osd):
            a.fill(0)
        t0 = time.perf_counter()
        self.fn(ptr(syn), ptr(self.c2q), ptr(self.c2q_off), ptr(self.q2c), ptr(self.q2c_off), ptr(self.c2q_pos),
                ptr(self.q2c_pos), self.llr, n, m, len(self.c2q), len(self.q2c), BP_ITERATIONS, ptr(corr),
                ptr(beliefs), ptr(mc2q), ptr(mq2c), ptr(order), ptr(self.h), ptr(residual), ptr(osd), b)
        return corr, time.perf_counter() - t0


def best_of(fn):
    """Best of REPEATS runs of fn() -> (result, seconds); the result of the last run."""
    best = math.inf
    for _ in range(REPEATS):
        out, t = fn()
        best = min(best, t)
    return out, best


def timed(call):
    def run():
        t0 = time.perf_counter()
        out = call()
        return out, time.perf_counter() - t0
    return run


def max_batch(device_gib, constant_bytes, per_shot):
    return max(0, (device_gib * GIB - constant_bytes) // per_shot)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer shots, for a smoke run")
    ap.add_argument("--seed", type=int, default=2026, help="base seed of the sampled errors (default 2026)")
    args = ap.parse_args()
    lib = load_kernels()
    shots_of = QUICK_SHOTS if args.quick else SHOTS

    time_rows, memory_rows, broken = [], [], []
    for d in DISTANCES:
        checks, _, n = rotated_surface_checks(d)
        h = check_matrix(checks, n)
        uf_shots, bp_shots = shots_of[d]
        errors = sample_errors(n, P, max(uf_shots, bp_shots), seed=args.seed + d)
        syn = syndromes_of(h, errors)

        # Union-Find: host form and CPU on the same shots, warmed up first.
        uf_syn = syn[:uf_shots]
        host_uf = UfHostForm(lib, checks, n)
        cpu_uf = v.UnionFindDecoder(checks, n)
        host_uf.run(uf_syn[:100])
        cpu_uf.batch_decode(uf_syn[:100])
        host_corr, t_host_uf = best_of(lambda: host_uf.run(uf_syn))
        cpu_corr, t_cpu_uf = best_of(timed(lambda: cpu_uf.batch_decode(uf_syn)))
        mismatched = np.nonzero((host_corr != cpu_corr).any(axis=1))[0]
        assert mismatched.size == 0, (f"d={d}: the Union-Find host form differs from UnionFindDecoder on "
                                      f"{mismatched.size} of {uf_shots} shots (first: shot {mismatched[0]})")

        # BP-OSD: min-sum kernel against the CPU decoder's defaults.
        bp_syn = syn[:bp_shots]
        host_bp = BpOsdHostForm(lib, checks, n, P)
        cpu_bp = v.BPOSDDecoder(checks, n, P)
        host_bp.run(bp_syn[:10])
        cpu_bp.batch_decode(bp_syn[:10])
        host_bp_corr, t_host_bp = best_of(lambda: host_bp.run(bp_syn))
        cpu_bp_corr, t_cpu_bp = best_of(timed(lambda: cpu_bp.batch_decode(bp_syn)))
        cpu_ms = v.BPOSDDecoder(checks, n, P, "min_sum")
        cpu_ms.batch_decode(bp_syn[:10])
        _, t_cpu_ms = best_of(timed(lambda: cpu_ms.batch_decode(bp_syn)))
        host_ok = (syndromes_of(h, host_bp_corr) == bp_syn).all(axis=1)
        cpu_ok = (syndromes_of(h, cpu_bp_corr) == bp_syn).all(axis=1)
        lost = int((cpu_ok & ~host_ok).sum())
        if lost:
            broken.append(f"d={d}: {lost} of {int(cpu_ok.sum())} shots whose CPU correction reproduces the "
                          "syndrome get a host-form correction that does not")

        time_rows.append(dict(d=d, n=n, m=len(checks), uf_shots=uf_shots, bp_shots=bp_shots,
                              host_uf=t_host_uf / uf_shots, cpu_uf=t_cpu_uf / uf_shots,
                              host_bp=t_host_bp / bp_shots, cpu_bp=t_cpu_bp / bp_shots, cpu_ms=t_cpu_ms / bp_shots,
                              host_ok=int(host_ok.sum()), cpu_ok=int(cpu_ok.sum())))

        # Memory: graphlike code, so the check graph has one edge per qubit.
        edges = n
        uf_shot = lib.velnor_test_uf_workspace_bytes_per_shot(len(checks), edges, n, 0)
        uf_const = lib.velnor_test_uf_constant_bytes(edges, 0)
        bp_shot = lib.velnor_test_bp_osd_workspace_bytes_per_shot(len(checks), n, host_bp.listings)
        bp_const = lib.velnor_test_bp_osd_constant_bytes(len(checks), n, host_bp.listings)
        for name, per_shot, const in (("Union-Find", uf_shot, uf_const), ("BP-OSD", bp_shot, bp_const)):
            memory_rows.append(dict(d=d, kernel=name, per_shot=per_shot, const=const,
                                    fits=[max_batch(g, const, per_shot) for g in DEVICE_GIB]))

    us = 1e6
    print(f"rotated surface code, Z checks, code-capacity noise p = {P}; one thread; µs per shot, best of {REPEATS}; "
          f"ratio = host form / CPU. BP-OSD host form: {BP_ITERATIONS} min-sum iterations + OSD-0; "
          f"CPU BPOSDDecoder defaults (bp_method {cpu_bp.bp_method}, osd_order {cpu_bp.osd_order})")
    print("| d | qubits | checks | UF shots | UF host form | UnionFindDecoder | ratio | BP-OSD shots | "
          "BP-OSD host form | BPOSDDecoder | ratio | syndrome reproduced host / CPU | BPOSDDecoder min_sum | ratio |")
    print("|" + "---|" * 14)
    for r in time_rows:
        print(f"| {r['d']} | {r['n']} | {r['m']} | {r['uf_shots']} | {r['host_uf'] * us:.2f} | {r['cpu_uf'] * us:.2f} | "
              f"{r['host_uf'] / r['cpu_uf']:.2f} | {r['bp_shots']} | {r['host_bp'] * us:.1f} | "
              f"{r['cpu_bp'] * us:.1f} | {r['host_bp'] / r['cpu_bp']:.2f} | "
              f"{r['host_ok']} / {r['cpu_ok']} of {r['bp_shots']} | {r['cpu_ms'] * us:.2f} | "
              f"{r['host_bp'] / r['cpu_ms']:.2f} |")
    print("\nDevice memory: workspace bytes per shot, bytes uploaded once, and the largest batch that fits "
          + " and ".join(f"{g} GiB" for g in DEVICE_GIB) + " (unweighted Union-Find)")
    print("| d | kernel | bytes per shot | constant bytes | " + " | ".join(f"batch in {g} GiB" for g in DEVICE_GIB) + " |")
    print("|" + "---|" * (4 + len(DEVICE_GIB)))
    for r in memory_rows:
        print(f"| {r['d']} | {r['kernel']} | {r['per_shot']} | {r['const']} | "
              + " | ".join(f"{b:,}" for b in r["fits"]) + " |")
    for line in broken:
        print("WARNING:", line)
    print("Union-Find host form equals UnionFindDecoder byte for byte on every benchmarked shot.")


if __name__ == "__main__":
    main()
