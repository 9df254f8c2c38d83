"""BenchmarkSuite: the record's keys and statistics, the seeded samples held to a reference
of the weight stream written from its rules, the Wilson interval recomputed from the counts,
and the edge values of phys_error and n_samples."""

import json
import math
import re
from datetime import datetime, timezone

import pytest

import velnor_decoder_v3 as vd

KEYS = ["version", "decoder_type", "n_samples", "phys_error", "n_defects_mean", "latency_mean_us",
        "latency_p50_us", "latency_p99_us", "latency_min_us", "latency_max_us", "throughput", "n_unfaithful",
        "unfaithful_rate", "unfaithful_rate_wilson95", "timestamp"]
Z = 1.959963984540054
Z2 = 3.8414588206941254
MASK = 2**64 - 1

REPETITION = [[i, i + 1] for i in range(6)]


def weight_stream(seed):
    """Uniform draws in [0, 1) from the seed, as the sampler defines them."""
    s = seed & MASK
    while True:
        s = (s + 0x2D358DCCAA6C78A5) & MASK
        t = s ^ 0x8BB84B93962EACC9
        prod = s * t
        r = (prod & MASK) ^ (prod >> 64)
        u = float(r >> 1) * 2.0**-63
        if u < 1.0:
            yield u


def reference_defects(checks, n_qubits, n_samples, seed, p):
    draws = weight_stream(seed)
    total = 0
    for _ in range(n_samples):
        err = [1 if p > next(draws) else 0 for _ in range(n_qubits)]
        total += sum(sum(err[q] for q in c if q < n_qubits) % 2 for c in checks)
    return total


def round_half_away(x, places):
    scale = 10.0**places
    return math.copysign(math.floor(abs(x) * scale + 0.5) / scale, x)


def wilson(k, n):
    if n == 0:
        return [0.0, 1.0]
    ph = k / n
    centre = (ph + Z2 / (2 * n)) / (1 + Z2 / n)
    half = Z * math.sqrt(ph * (1 - ph) / n + Z2 / (4 * n * n)) / (1 + Z2 / n)
    return [max(0.0, centre - half), min(1.0, centre + half)]


def run(*args, **kwargs):
    text = vd.BenchmarkSuite(*args, **kwargs).run()
    return text, json.loads(text)


def test_record_keys_order_and_pretty_printing():
    text, rec = run(REPETITION, None, 30, 5, 0.1)
    assert list(rec) == KEYS
    assert text == json.dumps(rec, indent=2)
    assert rec["version"] == "1.0.0"
    assert rec["decoder_type"] == "Blossom"
    assert rec["n_samples"] == 30
    assert isinstance(rec["throughput"], int) and isinstance(rec["n_unfaithful"], int)
    assert rec["latency_min_us"] <= rec["latency_p50_us"] <= rec["latency_p99_us"] <= rec["latency_max_us"]
    assert rec["latency_min_us"] <= rec["latency_mean_us"] <= rec["latency_max_us"]
    # throughput is taken from the unrounded mean: allow for the rounding of the reported one.
    mean = rec["latency_mean_us"]
    lo, hi = math.floor(1e6 / max(mean + 0.0005, 0.001)), math.floor(1e6 / max(mean - 0.0005, 0.001))
    assert lo <= rec["throughput"] <= hi


@pytest.mark.parametrize("seed,p", [(0, 0.05), (42, 0.2), (2**64 - 1, 0.5), (123456789, 0.01)])
def test_defect_mean_follows_the_seeded_weight_stream(seed, p):
    checks = [[0, 1, 2], [2, 3], [3, 4, 5, 0], [5]]
    n = 40
    _, rec = run(checks, None, n, seed, p)
    assert rec["n_defects_mean"] == round_half_away(reference_defects(checks, 6, n, seed, p) / n, 3)


def test_same_seed_same_samples_different_seed_different_samples():
    checks = [[i, (i + 1) % 9] for i in range(9)]
    a = [run(checks, None, 60, 9, 0.2)[1] for _ in range(2)]
    assert a[0]["n_defects_mean"] == a[1]["n_defects_mean"]
    assert a[0]["n_unfaithful"] == a[1]["n_unfaithful"]
    b = run(checks, None, 60, 10, 0.2)[1]
    assert b["n_defects_mean"] != a[0]["n_defects_mean"]


def test_wilson_interval_and_rate_recomputed_from_the_counts():
    _, rec = run(REPETITION, None, 25, 3, 0.3)
    k, n = rec["n_unfaithful"], rec["n_samples"]
    assert rec["unfaithful_rate"] == round_half_away(k / n, 6)
    assert rec["unfaithful_rate_wilson95"] == pytest.approx(wilson(k, n), abs=1e-15)


@pytest.mark.parametrize("n", [1, 7, 50])
def test_phys_error_zero_means_no_defects(n):
    _, rec = run(REPETITION, None, n, 1, 0.0)
    assert rec["phys_error"] == 0.0
    assert rec["n_defects_mean"] == 0.0
    assert rec["n_unfaithful"] == 0
    lo, hi = rec["unfaithful_rate_wilson95"]
    assert lo == 0.0
    assert hi == pytest.approx(Z2 / (n + Z2), rel=1e-14)


def test_phys_error_above_one_flips_every_qubit():
    checks = [[0, 1, 2], [2, 3], [3], [0, 4, 5, 6, 1]]
    _, rec = run(checks, None, 10, 1, 2.0)
    assert rec["phys_error"] == 1.0
    assert rec["n_defects_mean"] == sum(len(c) % 2 for c in checks)


@pytest.mark.parametrize("p", [float("nan"), float("inf"), None])
def test_phys_error_not_finite_or_absent_is_one_percent(p):
    checks = [[i, i + 1] for i in range(30)]
    _, rec = run(checks, None, 30, 8, p)
    assert rec["phys_error"] == 0.01
    assert rec["n_defects_mean"] == round_half_away(reference_defects(checks, 31, 30, 8, 0.01) / 30, 3)


def test_seed_none_is_42():
    checks = [[i, i + 1] for i in range(20)]
    assert run(checks, None, 30, None, 0.1)[1]["n_defects_mean"] == run(checks, None, 30, 42, 0.1)[1]["n_defects_mean"]


def test_no_samples_no_statistics():
    _, rec = run(REPETITION, None, 0, 1, 0.1)
    for key in KEYS[4:10] + ["unfaithful_rate"]:
        assert rec[key] == 0.0, key
    assert rec["throughput"] == 0
    assert rec["n_unfaithful"] == 0
    assert rec["unfaithful_rate_wilson95"] == [0.0, 1.0]


def test_timestamp_is_rfc3339_utc_at_assembly():
    before = datetime.now(timezone.utc)
    _, rec = run(REPETITION, None, 3, 1, 0.1)
    after = datetime.now(timezone.utc)
    stamp = rec["timestamp"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00", stamp), stamp
    t = datetime.fromisoformat(stamp)
    assert t.utcoffset().total_seconds() == 0
    assert before.replace(microsecond=0) <= t <= after


def test_n_qubits_beyond_the_checks_and_arguments_by_keyword():
    # Qubits 7..9 are in no check: they are sampled (drawing from the stream) but flip nothing.
    checks = [[0, 1], [1, 2]]
    _, rec = run(check_to_qubits=checks, n_qubits=10, n_samples=20, seed=4, phys_error=0.3)
    assert rec["n_defects_mean"] == round_half_away(reference_defects(checks, 10, 20, 4, 0.3) / 20, 3)
    assert rec["n_unfaithful"] == 0


@pytest.mark.parametrize("bad", [{"n_samples": -1}, {"seed": -1}, {"check_to_qubits": "0101"}, {"phys_error": "x"}])
def test_conversion_errors(bad):
    args = {"check_to_qubits": REPETITION, "n_qubits": None, "n_samples": 2, "seed": 1} | bad
    with pytest.raises((TypeError, OverflowError, ValueError)):
        vd.BenchmarkSuite(**args)
