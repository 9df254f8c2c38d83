"""SpaceTimeDecoder against PyMatching on the decoder's own space-time graph.

PyMatching decodes the per-check-type graph built edge by edge by bench/common.py: nodes
(k, t) = k + t * nc, a space boundary and a time boundary, space edges carrying their qubit as
fault id, time edges carrying nothing, and the time-boundary edge at the newest round of local
check k carrying fault id n_qubits + k, so that a decode also names the newest measurements it
takes as faulty. A matching may also send a round-0 defect to the time boundary, which no
newest measurement accounts for; the decoder then finds its correction unfaithful to the newest
round and answers with Union-Find's decode of that round instead. The oracle applies the same
rule to PyMatching's answer.

Noise is phenomenological: every round each qubit flips with p_data (flips accumulate), every
measured outcome flips with p_meas, and the last round is read without error. A shot fails when
the final error XOR the correction leaves a syndrome or meets the logical oddly.

With one rate for every qubit and check, equal-weight matchings are everywhere, and which one
is taken decides whether a round-0 defect goes to the time boundary (and so whether the shot
falls back). Exact matching that settles such ties towards the space boundary and exact
matching that settles them towards the time boundary are the two extremes; the decoder's rates
must lie between them. Rates drawn around the mean remove most ties (not those between the two
time-boundary edges of one check, which share its rate): there the decoder's answers are
PyMatching's, apart from shots where its limit of four recorded neighbours per defect, or its
matching routine's answer over the recorded pairs (which need not pair every defect), differs
from exact matching, and those remaining ties.
"""

from __future__ import annotations

import dataclasses
import importlib.util
from pathlib import Path

import numpy as np
import pytest

pymatching = pytest.importorskip("pymatching")

import velnor_decoder_v3 as vd  # noqa: E402
from conftest import Code, repetition_code, surface_code, syndromes_of  # noqa: E402

_spec = importlib.util.spec_from_file_location(
    "bench_common", Path(__file__).resolve().parents[2] / "bench" / "common.py")
bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bench)

# Added to PyMatching's time-boundary edges to decide its ties one way or the other; far
# above its weight resolution, far below any real weight difference.
TIE_BREAK = 1e-4

# Share of spread-rate shots on which the decoder may answer otherwise than exact matching (the
# neighbour limit, the matching routine and the remaining ties; see the module docstring):
# 0.5% at d=3, 2% at d=5.
MAX_DIFFERING_SHOTS = 0.03


@dataclasses.dataclass(frozen=True)
class Case:
    code: Code
    distance: int  # also the number of rounds
    p: float  # data and measurement error rate (the mean, when spread)
    shots: int
    seed: int
    # Per-qubit and per-check rates drawn from [p/2, 3p/2]: distinct weights make most
    # equal-weight matchings disappear.
    spread: bool = False

    @property
    def rounds(self) -> int:
        return self.distance

    def rates(self):
        n, m = self.code.n_qubits, self.code.n_checks
        if not self.spread:
            return np.full(n, self.p), np.full(m, self.p)
        rng = np.random.default_rng(self.seed + 1)
        return rng.uniform(0.5 * self.p, 1.5 * self.p, n), rng.uniform(0.5 * self.p, 1.5 * self.p, m)

    def __repr__(self):
        return f"{self.code.name}-p{self.p}{'-spread' if self.spread else ''}"


@dataclasses.dataclass
class Oracle:
    """PyMatching on the decoder's graph, ties settled one way, with the fallback rule."""
    matched: np.ndarray  # PyMatching's correction
    marks: np.ndarray  # newest measurements it took as faulty
    faithful: np.ndarray  # per shot: matched reproduces the newest round after the marks
    answer: np.ndarray  # matched, or Union-Find on the newest round where unfaithful


@dataclasses.dataclass
class Run:
    case: Case
    final: np.ndarray  # (shots, n) error after the last round
    rounds: np.ndarray  # (shots, T, m) raw measured rounds
    ours: np.ndarray  # decode_batch
    batch_fallbacks: int  # fallback_count after one decode_batch on a fresh decoder
    sequential: np.ndarray  # reset, update x T, decode_history per shot
    used_fallback: np.ndarray  # used_fallback after each of those
    sequential_fallbacks: int  # fallback_count after all of those
    union_find: np.ndarray  # Union-Find on the newest round (the fallback's answer)
    space_first: Oracle  # ties settled towards the space boundary (as the decoder's own rule)
    time_first: Oracle  # ties settled towards the time boundary
    repetitions: np.ndarray  # PyMatching's own from_check_matrix(H, repetitions=T)

    @property
    def newest(self):
        return self.rounds[:, -1]

    def failures(self, corrections):
        c = self.case.code
        return bench.memory_failures(c.H, c.logical, self.final, corrections)


def run_case(case: Case) -> Run:
    code, T = case.code, case.rounds
    n, m = code.n_qubits, code.n_checks
    p_data, p_meas = case.rates()
    final, rounds = bench.sample_memory(code.H, T, p_data[None, None, :], p_meas[None, None, :],
                                        case.shots, case.seed)
    types = [0] * m

    dec = vd.SpaceTimeDecoder(code.checks, types, T, p_data.tolist(), p_meas.tolist(), n)
    ours = np.asarray(dec.decode_batch(rounds))
    batch_fallbacks = dec.fallback_count

    seq = vd.SpaceTimeDecoder(code.checks, types, T, p_data.tolist(), p_meas.tolist(), n)
    sequential = np.zeros_like(ours)
    used = np.zeros(case.shots, dtype=bool)
    for s in range(case.shots):
        seq.reset()
        for t in range(T):
            seq.update(rounds[s, t])
        sequential[s] = seq.decode_history()
        used[s] = seq.used_fallback

    newest = np.ascontiguousarray(rounds[:, -1])
    union_find = np.asarray(vd.UnionFindDecoder(code.checks, n).batch_decode(newest))

    def oracle(bias):
        graphs = bench.space_time_graphs(code.checks, types, T, p_data, p_meas, n, newest_marks=True,
                                         time_boundary_bias=bias)
        matched, marks = bench.decode_space_time(graphs, rounds, T, n, m)
        faithful = (syndromes_of(code.H, matched) ^ marks == newest).all(axis=1)
        return Oracle(matched, marks, faithful, np.where(faithful[:, None], matched, union_find))

    rep = pymatching.Matching.from_check_matrix(
        code.H, weights=[bench.llr_weight(x) for x in p_data], repetitions=T,
        timelike_weights=[bench.llr_weight(x) for x in p_meas], use_virtual_boundary_node=True)
    repetitions = np.asarray(rep.decode_batch(bench.detection_events(rounds).reshape(case.shots, T * m)),
                             dtype=np.uint8)
    return Run(case, final, rounds, ours, batch_fallbacks, sequential, used, seq.fallback_count, union_find,
               oracle(TIE_BREAK), oracle(-TIE_BREAK), repetitions)


EQUAL_RATE_CASES = [
    Case(repetition_code(5), 5, 0.04, 10_000, seed=501),
    Case(surface_code(3), 3, 0.04, 10_000, seed=302),
    Case(surface_code(5), 5, 0.02, 10_000, seed=503),
]
SPREAD_CASES = [
    Case(repetition_code(5), 5, 0.04, 5_000, seed=511, spread=True),
    Case(surface_code(3), 3, 0.04, 5_000, seed=312, spread=True),
    Case(surface_code(5), 5, 0.03, 5_000, seed=513, spread=True),
]


_runs: dict = {}


def _run(case: Case) -> Run:
    if repr(case) not in _runs:
        _runs[repr(case)] = run_case(case)
    return _runs[repr(case)]


@pytest.fixture(params=EQUAL_RATE_CASES + SPREAD_CASES, ids=repr)
def run(request) -> Run:
    return _run(request.param)


@pytest.fixture(params=SPREAD_CASES, ids=repr)
def spread_run(request) -> Run:
    return _run(request.param)


def _rate(failures: np.ndarray) -> str:
    lo, hi = bench.wilson_interval(int(failures.sum()), len(failures))
    return f"{failures.mean():.4f} [{lo:.4f}, {hi:.4f}]"


def test_logical_error_rate_agrees_with_pymatching_on_the_same_graph(run):
    ours = run.failures(run.ours)
    first, last = run.failures(run.space_first.answer), run.failures(run.time_first.answer)
    print(f"\n{run.case!r} LER: ours {_rate(ours)}; PyMatching on the same graph with the fallback rule, "
          f"ties to the space boundary {_rate(first)}, to the time boundary {_rate(last)}, "
          f"without the fallback rule {_rate(run.failures(run.space_first.matched))}; "
          f"PyMatching repetitions={run.case.rounds} {_rate(run.failures(run.repetitions))}; "
          f"Union-Find on the newest round {_rate(run.failures(run.union_find))}")
    shots = len(ours)
    lo = min(bench.wilson_interval(int(f.sum()), shots)[0] for f in (first, last))
    hi = max(bench.wilson_interval(int(f.sum()), shots)[1] for f in (first, last))
    assert lo <= ours.mean() <= hi
    if run.case.spread:
        # Hardly any ties: both tie rules give nearly the same answers, and ours must match
        # them within the intervals both ways.
        lo, hi = bench.wilson_interval(int(ours.sum()), shots)
        assert lo <= first.mean() <= hi


def test_every_answer_is_the_matching_or_union_find_on_the_newest_round(run):
    np.testing.assert_array_equal(run.sequential, run.ours)
    fallbacks = int(run.used_fallback.sum())
    assert run.batch_fallbacks == fallbacks == run.sequential_fallbacks

    # A fallback answer is Union-Find's decode of the newest round, bit for bit; every other
    # answer passed the decoder's check (its syndrome is the newest round's except at the
    # newest measurements the matching took as faulty).
    np.testing.assert_array_equal(run.ours[run.used_fallback], run.union_find[run.used_fallback])
    reproduces = (syndromes_of(run.case.code.H, run.ours) == run.newest).all(axis=1)
    oracle = run.space_first
    print(f"\n{run.case!r} of {len(reproduces)} shots: fallbacks ours {fallbacks}, exact matching "
          f"{(~oracle.faithful).sum()} (ties to the time boundary: {(~run.time_first.faithful).sum()}); "
          f"answers with newest measurements taken as faulty ours {(~run.used_fallback & ~reproduces).sum()}, "
          f"exact matching {(oracle.faithful & oracle.marks.any(axis=1)).sum()}")

    # Without ties the decoder falls back where PyMatching's matching of the same graph fails
    # the same check; with them, as often as a tie rule between the two extremes does.
    if run.case.spread:
        differ = run.used_fallback != ~oracle.faithful
        assert differ.mean() <= MAX_DIFFERING_SHOTS, np.nonzero(differ)[0][:10]
    else:
        assert (~oracle.faithful).sum() <= fallbacks + 4 * np.sqrt(fallbacks) + 4
        assert fallbacks <= (~run.time_first.faithful).sum()


def test_corrections_equal_pymatching_with_spread_rates(spread_run):
    run = spread_run
    differ = (run.ours != run.space_first.answer).any(axis=1)
    print(f"\n{run.case!r}: {differ.sum()} of {len(differ)} answers differ from PyMatching's, "
          f"first shots {np.nonzero(differ)[0][:10].tolist()}")
    assert differ.mean() <= MAX_DIFFERING_SHOTS


def test_matched_pair_without_recorded_path_goes_to_the_boundaries():
    """Six defects: each search records only four of the other five, so the pair (0,2)-(1,4)
    has no recorded path; the matching routine, given 14 of the 15 pairs, completes the graph
    and pairs those two anyway. Both have finite boundary distances, so each must go to its own
    boundary ((1,4) to the time boundary, a newest-round measurement error), which gives exact
    matching's answer; leaving the pair alone would make the decoder fall back."""
    checks = [[0, 1], [1, 2], [2, 3], [3, 4]]
    p_data = [0.05, 0.037, 0.028, 0.061, 0.066]
    p_meas = [0.052, 0.057, 0.034, 0.053]
    rounds = np.array([[1, 1, 0, 0], [1, 1, 0, 0], [0, 1, 0, 0], [0, 1, 0, 0], [0, 0, 1, 1]], dtype=np.uint8)

    graphs = bench.space_time_graphs(checks, [0] * 4, 5, p_data, p_meas, 5, newest_marks=True)
    expected, marks = bench.decode_space_time(graphs, rounds[None], 5, 5, 4)
    assert expected[0].tolist() == [1, 1, 0, 1, 0] and marks[0].tolist() == [0, 1, 0, 0]

    dec = vd.SpaceTimeDecoder(checks, [0] * 4, 5, p_data, p_meas, 5)
    for r in rounds:
        dec.update(r)
    got = dec.decode_history()
    assert not dec.used_fallback
    np.testing.assert_array_equal(got, expected[0])
