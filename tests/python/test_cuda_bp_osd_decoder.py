"""CUDABpOsdDecoder against the fake driver, in child interpreters (fake_cuda_child.py): every
launch runs the BP-OSD kernel's host form on the decoder's own uploads, so device corrections
are real. They are held to the NumPy reference of the kernel (bp_osd_kernel_reference.py) and
to their syndromes; batches the device did not answer are held to the CPU BPOSDDecoder."""

import numpy as np
import pytest

import velnor_decoder_v3 as vd
from bp_osd_kernel_reference import CODES, prior, reference
from fake_cuda_child import launches, run_child, starting

PRELUDE = f"""
CODES = {CODES!r}

def syndromes(checks, n, shots, p):
    # Half from errors (consistent), half arbitrary; bit 1 is noise the decoder must ignore.
    h = np.zeros((len(checks), n), np.uint8)
    for c, row in enumerate(checks):
        h[c, row] = 1
    e = (rng.random((shots, n)) < p).astype(np.uint8)
    s = (e.astype(np.int64) @ h.T.astype(np.int64) % 2).astype(np.uint8)
    s[1::2] = rng.random((shots // 2, len(checks))) < 0.3
    return s | (rng.random(s.shape) < 0.5).astype(np.uint8) * 2

def batch(d, s, fail=None, **env):
    c, calls = run_with(lambda: d.batch_decode(s), fail, **env)
    return dict(syndromes=s.tolist(), corrections=c.tolist(), shape=list(c.shape), calls=calls)
"""


def check_matrix(checks, n):
    h = np.zeros((len(checks), n), dtype=np.int64)
    for c, row in enumerate(checks):
        h[c, row] = 1
    return h


# ---------------------------------------------------------------------------------------
# Device batches: the reference's corrections, in one launch on the default stream.

@pytest.fixture(scope="module")
def paths(tmp_path_factory):
    code = """
out['runs'] = {}
for name, (checks, n, p) in CODES.items():
    d = vd.CUDABpOsdDecoder(checks, None, p)
    runs = [batch(d, syndromes(checks, n, b, p)) for b in (7, 24)]
    if name == 'ldpc_10x32':
        runs.append(batch(d, syndromes(checks, n, 130, p)))
        runs.append(batch(d, np.zeros((0, len(checks)), np.uint8)))
    out['runs'][name] = [d.n_qubits, d.n_checks, runs]
# Error rates outside (0, 1) are clamped, never refused.
ham = CODES['hamming7'][0]
for p in (0.0, 1.0):
    d = vd.CUDABpOsdDecoder(ham, 7, p)
    s = syndromes(ham, 7, 10, 0.2)
    s[0] = 0  # from the empty error, as every even row is from an error
    out[f'rate{p}'] = batch(d, s)
del d
gc.collect()
"""
    return run_child(PRELUDE + code, tmp_path_factory.mktemp("paths"))


def assert_matches_reference(checks, n, p, run):
    s = np.array(run["syndromes"], dtype=np.uint8).reshape(-1, len(checks))
    c = np.array(run["corrections"], dtype=np.uint8).reshape(-1, n)
    h = check_matrix(checks, n)
    for i in range(len(s)):
        want, _, _ = reference(checks, n, s[i], prior(p))
        np.testing.assert_array_equal(c[i], want, err_msg=f"shot {i}")
        if i % 2 == 0:  # from an error: the correction must reproduce it
            np.testing.assert_array_equal(h @ c[i] % 2, s[i] & 1, err_msg=f"shot {i}")


@pytest.mark.parametrize("name", sorted(CODES))
def test_device_corrections_are_the_kernels(paths, name):
    checks, n, p = CODES[name]
    nq, nc, runs = paths["runs"][name]
    assert (nq, nc) == (n, len(checks))
    for run in runs:
        shots = run["shape"][0]
        assert run["shape"] == [shots, n]
        assert_matches_reference(checks, n, p, run)
        calls = run["calls"]
        if shots == 0:
            assert launches(calls) == []
            continue
        # No size threshold: 7 shots go to the device too, in one launch on the default stream.
        assert launches(calls) == [(-(-shots // 128), 0)]
        assert starting(calls, "cuMemcpyHtoD_v2") == [f"cuMemcpyHtoD_v2 {shots * nc}"]
        assert starting(calls, "cuMemcpyDtoH_v2") == [f"cuMemcpyDtoH_v2 {shots * n}"]
        assert "cuCtxSynchronize" in calls and not starting(calls, "cuStreamCreate")


@pytest.mark.parametrize("p, clamped", [(0.0, 1e-10), (1.0, 0.9999999999)])
def test_error_rates_are_clamped(paths, p, clamped):
    checks = CODES["hamming7"][0]
    run = paths[f"rate{p}"]
    assert launches(run["calls"]) == [(1, 0)]
    assert_matches_reference(checks, 7, clamped, run)
    if p == 0.0:  # every belief stays positive: nothing to correct for no detection
        assert run["corrections"][0] == [0] * 7


def test_everything_is_released(paths):
    assert paths["log"][-1] == "live contexts=0 modules=0 buffers=0 streams=0 host=0"


# ---------------------------------------------------------------------------------------
# Failures: the CPU decoder answers; three in a row degrade, every tenth call then probes.

def test_failures_degrade_and_probe(tmp_path):
    code = """
checks, n, p = CODES['ldpc_10x32']
d = vd.CUDABpOsdDecoder(checks, None, p)
cpu = vd.BPOSDDecoder(checks, None, p)
def step(fail=None, **env):
    r = batch(d, syndromes(checks, n, 16, p), fail, **env)
    r['cpu'] = bool(np.array_equal(np.array(r['corrections'], np.uint8), cpu.batch_decode(np.array(r['syndromes'], np.uint8))))
    return r
# One failure of each step of a batch, each followed by a success: no degradation.
out['single'] = [[step(fail), step()] for fail in ('cuLaunchKernel:999', 'cuCtxSynchronize:999',
                                                   'cuMemcpyDtoH_v2:999', 'cuMemcpyHtoD_v2:999')]
# Unavailable counts like any failure.
out['failing'] = [step('cuLaunchKernel:46') for _ in range(3)]
out['degraded'] = [step('cuLaunchKernel:999') for _ in range(10)]
out['recovering'] = [step() for _ in range(10)]
out['healthy'] = step()
out['other_thread'] = from_another_thread(d, ['batch_decode', 'n_qubits', 'n_checks'])
"""
    out = run_child(PRELUDE + code, tmp_path)
    n_launches = lambda runs: [len(launches(r["calls"])) for r in runs]  # noqa: E731
    for (failed, after), tried_launch in zip(out["single"], (1, 1, 1, 0)):
        assert failed["cpu"], "a failed device batch was not the CPU decoder's"
        assert n_launches([failed, after]) == [tried_launch, 1]
    assert all(r["cpu"] for r in out["failing"] + out["degraded"])
    assert n_launches(out["failing"]) == [1, 1, 1]
    # Degraded after the third: nine calls on the CPU, a (failing) probe on the tenth, ...
    assert n_launches(out["degraded"]) == [0] * 9 + [1]
    # ... and a successful probe on the next tenth.
    assert n_launches(out["recovering"]) == [0] * 9 + [1]
    assert all(r["cpu"] for r in out["recovering"][:9])
    assert n_launches([out["healthy"]]) == [1]
    assert_matches_reference(CODES["ldpc_10x32"][0], 32, CODES["ldpc_10x32"][2], out["healthy"])
    assert set(out["other_thread"].values()) == {"CUDABpOsdDecoder can only be used from the thread that created it"}


# ---------------------------------------------------------------------------------------
# Construction and argument errors.

VALIDATION = [
    (([], None, 0.1), "check_to_qubits must be non-empty"),
    (([[0, 1], []], None, 0.1), "All checks must be non-empty"),
    (([[0, 5], [1]], 5, 0.1), "qubit index 5 >= n_qubits 5 (largest allowed index is 4)"),
    (([[0, 2**32 - 1]], None, 0.1), "qubit index u32::MAX is reserved"),
    (([[0, 1]], 2**32, 0.1), "n_qubits 4294967296 exceeds 32-bit qubit indices"),
]


@pytest.mark.parametrize("args, message", VALIDATION)
def test_validation_comes_before_the_driver(args, message):
    # The CPU decoder's refusals, as RuntimeErrors; whatever the machine has, these never
    # reach a driver.
    with pytest.raises(RuntimeError) as e:
        vd.CUDABpOsdDecoder(*args)
    assert str(e.value) == message


def test_construction_and_batch_errors_with_the_fake_driver(tmp_path):
    code = """
def error(**env):
    try:
        run_with(lambda: vd.CUDABpOsdDecoder([[0, 1], [1, 2]], None, 0.1), env.pop('fail', None), **env)
        return None
    except RuntimeError as e:
        return str(e)
out['beyond'] = error(FAKE_CUDA_DEVICE_COUNT='2', VELNOR_CUDA_DEVICE_ID='2')
out['plus_one'] = error(FAKE_CUDA_DEVICE_COUNT='2', VELNOR_CUDA_DEVICE_ID='+1')
out['context'] = error(fail='cuCtxCreate_v2:2')
out['module'] = error(fail='cuModuleLoadDataEx:218')
out['function'] = error(fail='cuModuleGetFunction:500')
out['compile'] = error(FAKE_CUDA_CC='1.0')  # compute_10: no NVRTC knows it
d = vd.CUDABpOsdDecoder([[0, 1], [1, 2]], 3, 0.1)
msgs = []
for bad in (np.zeros((3, 3), np.uint8), np.zeros(2, np.uint8), np.zeros((4, 2), np.uint8)[::2]):
    try:
        d.batch_decode(bad)
    except ValueError as e:
        msgs.append(str(e))
out['batch_errors'] = msgs
del d
gc.collect()
"""
    out = run_child(PRELUDE + code, tmp_path)
    # No device count is taken: the ordinal goes straight to cuDeviceGet, which refuses it.
    assert out["beyond"].startswith("CUDA device unavailable: CUDA_ERROR_INVALID_DEVICE")
    assert "cuDeviceGetCount" not in out["log"] and "cuDeviceGet 2" in out["log"]
    assert out["plus_one"] is None and "cuDeviceGet 1" in out["log"]
    assert out["context"] == "CUDA context creation failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"
    assert out["module"].startswith("CUDA module load failed: CUDA_ERROR_INVALID_PTX")
    assert out["function"].startswith("CUDA function lookup failed: CUDA_ERROR_NOT_FOUND")
    assert out["compile"].startswith("nvrtcCompileProgram failed: ")
    assert out["batch_errors"][:2] == ["Expected shape (batch, 2), got [3, 3]", "Expected shape (batch, 2), got [2]"]
    assert out["batch_errors"][2].startswith("Invalid syndromes: ")
    # Every failed construction gave back what it had made.
    assert out["log"][-1] == "live contexts=0 modules=0 buffers=0 streams=0 host=0"
