"""CUDABatchDecoder against the fake driver (build/py/fake_cuda/libcuda.so.1) with launches of
the Union-Find kernel executed by its host form (the test library's launch hook), so device
results are real. Each scenario runs in a child interpreter that finds the fake first; the
child changes FAKE_CUDA_FAIL between calls (the fake reads it at every call) and reports the
driver calls each decode made. The CPU UnionFindDecoder is the oracle for every correction."""

import numpy as np
import pytest

import velnor_decoder_v3 as vd
from conftest import parity_check_matrix, rotated_surface_z_checks
from fake_cuda_child import launches, run_child, starting

# 529 qubits, so 529 edges: above the 500-edge threshold, every batch of 8 or more shots is
# the GPU's.
CHECKS = rotated_surface_z_checks(23)
N_CHECKS = len(CHECKS)

PRELUDE = f"""
CHECKS = {CHECKS!r}
cpu = vd.UnionFindDecoder(CHECKS)

def counters(d):
    return [d.consecutive_failures, d.total_failures, d.gpu_recoveries, d.is_degraded]

def step(d, shots, fail=None, **env):
    # One batch with FAKE_CUDA_FAIL (and any other fake setting) as given for its duration.
    # Bytes 0..3: bit 0 is the detection, so 2 must read as 0 and 3 as 1.
    s = rng.integers(0, 4, size=(shots, len(CHECKS)), dtype=np.uint8)
    c, calls = run_with(lambda: d.batch_decode(s), fail, **env)
    return dict(same=bool(np.array_equal(c, cpu.batch_decode(s))), shape=list(c.shape), calls=calls,
                counters=counters(d))
"""


# ---------------------------------------------------------------------------------------
# Paths: which batches reach the device, and how they are launched.


@pytest.fixture(scope="module")
def paths(tmp_path_factory):
    code = """
d = vd.CUDABatchDecoder(CHECKS)
out['props'] = [d.n_qubits, d.n_checks, d.device_name, list(d.compute_capability), counters(d)]
out['steps'] = {b: step(d, b) for b in (0, 7, 8, 127, 128, 301)}
# A degraded object probes on its tenth call, however small the batch.
for _ in range(3):
    step(d, 8, 'cuLaunchKernel:999')
out['small_probe'] = [step(d, 7)['calls'] for _ in range(10)]
out['after_probe'] = counters(d)
w = vd.CUDABatchDecoder(CHECKS, edge_weights=[1.0 + (q % 5) for q in range(529)])
s = rng.integers(0, 4, size=(200, len(CHECKS)), dtype=np.uint8)
before = len(lines())
out['weighted'] = [s.tolist(), w.batch_decode(s).tolist()]
out['weighted_calls'] = lines()[before:]
del d, w
gc.collect()
"""
    return run_child(PRELUDE + code, tmp_path_factory.mktemp("paths"), FAKE_CUDA_NAME="Fake GA102", FAKE_CUDA_CC="8.9")


def test_properties(paths):
    assert paths["props"] == [529, N_CHECKS, "Fake GA102", [8, 9], [0, 0, 0, False]]


@pytest.mark.parametrize(
    "shots, expected",
    [
        (0, []),  # nothing to do
        (7, []),  # below the batch threshold: the CPU's
        (8, [(1, 0)]),
        (127, [(1, 0)]),  # one synchronous launch on the default stream
        (128, [(1, "s0"), (1, "s1")]),  # 64 + 64 on two streams
        (301, [(2, "s0"), (2, "s1")]),  # 150 + 151
    ],
)
def test_launch_shape_and_results(paths, shots, expected):
    st = paths["steps"][str(shots)]
    assert st["shape"] == [shots, 529]
    assert st["same"], "device corrections differ from the CPU Union-Find"
    assert st["counters"] == [0, 0, 0, False]
    got = launches(st["calls"])
    assert len(got) == len(expected)
    created = [c for c in st["calls"] if c.startswith("cuStreamCreate")]
    if expected and expected[0][1] == 0:
        assert got == expected and not created
        assert "cuCtxSynchronize" in st["calls"]
        assert starting(st["calls"], "cuMemcpyHtoD_v2") == [f"cuMemcpyHtoD_v2 {shots * N_CHECKS}"]
        assert starting(st["calls"], "cuMemcpyDtoH_v2") == [f"cuMemcpyDtoH_v2 {shots * 529}"]
    elif expected:
        (g0, s0), (g1, s1) = got
        assert (g0, g1) == (expected[0][0], expected[1][0]) and s0 != s1 and 0 not in (s0, s1)
        half, rest = shots // 2, shots - shots // 2
        assert starting(st["calls"], "cuMemcpyHtoDAsync_v2") == [
            f"cuMemcpyHtoDAsync_v2 {half * N_CHECKS} stream={s0}", f"cuMemcpyHtoDAsync_v2 {rest * N_CHECKS} stream={s1}"]
        assert starting(st["calls"], "cuMemcpyDtoHAsync_v2") == [
            f"cuMemcpyDtoHAsync_v2 {half * 529} stream={s0}", f"cuMemcpyDtoHAsync_v2 {rest * 529} stream={s1}"]
        assert starting(st["calls"], "cuStreamSynchronize") == [f"cuStreamSynchronize stream={s0}",
                                                               f"cuStreamSynchronize stream={s1}"]
        assert sorted(starting(st["calls"], "cuStreamDestroy")) == sorted(
            [f"cuStreamDestroy stream={s0}", f"cuStreamDestroy stream={s1}"])


def test_degraded_object_probes_a_small_batch_on_its_tenth_call(paths):
    assert [len(launches(c)) for c in paths["small_probe"]] == [0] * 9 + [1]
    assert paths["after_probe"] == [0, 3, 1, False]


def test_weighted_corrections_explain_their_syndromes(paths):
    # Weighted peeling may pick other corrections than the CPU's; each must still reproduce
    # its syndrome's detections.
    s, c = (np.array(a, dtype=np.uint8) for a in paths["weighted"])
    H = parity_check_matrix(CHECKS, 529)
    assert len(launches(paths["weighted_calls"])) == 2
    assert np.array_equal((c.astype(np.int64) @ H.T.astype(np.int64)) % 2, s & 1)


def test_everything_is_released(paths):
    assert paths["log"][-1] == "live contexts=0 modules=0 buffers=0 streams=0 host=0"


# ---------------------------------------------------------------------------------------
# Failures: the CPU answers, the counters and the workspace show what happened.

# (name, fake settings during one 128-shot batch of a fresh decoder, counters after it,
#  launches expected, whether the workspace is freed and allocated afresh by the next batch)
FAILURES = [
    ("generic", {"fail": "cuLaunchKernel:999"}, [1, 1, 0, False], 1, False),
    ("oom-by-text", {"fail": "cuLaunchKernel:2"}, [1, 1, 0, False], 1, True),
    # Without the driver's texts the code alone identifies running out of memory.
    ("oom-by-code", {"fail": "cuLaunchKernel:2", "FAKE_CUDA_NO_ERROR_TEXT": "1"}, [1, 1, 0, False], 1, True),
    ("unavailable", {"fail": "cuLaunchKernel:46"}, [3, 1, 0, True], 1, False),
    ("unavailable-by-code", {"fail": "cuLaunchKernel:46", "FAKE_CUDA_NO_ERROR_TEXT": "1"}, [3, 1, 0, True], 1,
     False),
    ("second-stream-fails", {"fail": "cuMemcpyDtoHAsync_v2:999:+2"}, [1, 1, 0, False], 2, False),
    ("sync-fails", {"fail": "cuStreamSynchronize:999"}, [1, 1, 0, False], 2, False),
    ("too-little-vram", {"FAKE_CUDA_FREE_BYTES": "1000"}, [1, 1, 0, False], 0, False),
    ("alloc-falls-back-to-managed", {"fail": "cuMemAlloc_v2:2"}, [0, 0, 0, False], 2, False),
    ("alloc-fails-twice", {"fail": "cuMemAlloc_v2:2,cuMemAllocManaged:2"}, [1, 1, 0, False], 0, True),
    # Without two streams the batch runs as one synchronous launch: not a failure.
    ("no-streams", {"fail": "cuStreamCreate:999"}, [0, 0, 0, False], 1, False),
]


@pytest.fixture(scope="module")
def failures(tmp_path_factory):
    cases = [(name, setting) for name, setting, *_ in FAILURES]
    code = f"""
for name, setting in {cases!r}:
    d = vd.CUDABatchDecoder(CHECKS)
    env = dict(setting)
    fail = env.pop('fail', None)
    first = step(d, 128, fail, **env)
    first['second'] = step(d, 128)
    out[name] = first
    del d
    gc.collect()
"""
    return run_child(PRELUDE + code, tmp_path_factory.mktemp("failures"))


@pytest.mark.parametrize("name, setting, after, n_launches, workspace_renewed", FAILURES,
                         ids=[f[0] for f in FAILURES])
def test_gpu_failure_is_answered_by_the_cpu(failures, name, setting, after, n_launches, workspace_renewed):
    st = failures[name]
    assert st["same"] and st["shape"] == [128, 529]
    assert st["counters"] == after
    calls = st["calls"]
    assert len(launches(calls)) == n_launches
    # Streams made are streams destroyed, failure or not.
    assert len(starting(calls, "cuStreamDestroy")) == len(starting(calls, "cuStreamCreate")) - len(
        [c for c in calls if c == "inject cuStreamCreate 999"])
    if name == "no-streams":
        assert launches(calls) == [(1, 0)]
    if name == "alloc-falls-back-to-managed":
        assert len(starting(calls, "cuMemAllocManaged")) == 4
    # The batch after: the device answers (a degraded object waits for its probe).
    second = st["second"]
    assert second["same"]
    allocated_again = len(starting(second["calls"], "cuMemAlloc_v2")) > 0
    if after[3]:
        assert launches(second["calls"]) == [] and second["counters"] == after
        return
    assert len(launches(second["calls"])) == 2 and second["counters"][0] == 0
    freed = len(starting(calls, "cuMemFree_v2"))
    if workspace_renewed:
        # Everything the failed batch held was released, and the next batch starts afresh.
        assert allocated_again
        assert freed == len(starting(calls, "cuMemAlloc_v2")) + len(starting(calls, "cuMemAllocManaged")) - len(
            [c for c in calls if c.startswith("inject cuMemAlloc")])
    elif name != "too-little-vram" and n_launches:
        assert not allocated_again and freed == 0


def test_degrade_probe_recover_reset(tmp_path):
    code = """
d = vd.CUDABatchDecoder(CHECKS)
out['failing'] = [step(d, 64, 'cuLaunchKernel:999') for _ in range(3)]
# Degraded: nine calls on the CPU, the tenth probes (and fails again), ...
out['degraded'] = [step(d, 64, 'cuLaunchKernel:999') for _ in range(10)]
# ... and the next tenth succeeds.
out['recovering'] = [step(d, 64) for _ in range(10)]
step(d, 64, 'cuLaunchKernel:999')
out['before_reset'] = counters(d)
for _ in range(2):
    step(d, 64, 'cuLaunchKernel:999')
d.reset()
out['after_reset'] = counters(d)
out['healthy_again'] = step(d, 64)
out['other_thread'] = from_another_thread(d, ['batch_decode', 'reset', 'n_qubits', 'n_checks', 'device_name', 'compute_capability', 'consecutive_failures', 'total_failures', 'gpu_recoveries', 'is_degraded'])
"""
    out = run_child(PRELUDE + code, tmp_path)
    assert [s["counters"] for s in out["failing"]] == [[1, 1, 0, False], [2, 2, 0, False], [3, 3, 0, True]]
    assert [len(launches(s["calls"])) for s in out["degraded"]] == [0] * 9 + [1]
    assert out["degraded"][-1]["counters"] == [3, 4, 0, True]
    assert [len(launches(s["calls"])) for s in out["recovering"]] == [0] * 9 + [1]
    assert out["recovering"][-1]["counters"] == [0, 4, 1, False]
    assert all(s["same"] for part in ("failing", "degraded", "recovering") for s in out[part])
    assert out["before_reset"] == [1, 5, 1, False]
    assert out["after_reset"] == [0, 0, 1, False]
    assert len(launches(out["healthy_again"]["calls"])) == 1 and out["healthy_again"]["same"]
    assert set(out["other_thread"].values()) == {"CUDABatchDecoder can only be used from the thread that created it"}


# ---------------------------------------------------------------------------------------
# Construction and argument errors.

VALIDATION = [
    (([],), "check_to_qubits must be non-empty"),
    (([[0, 1], []],), "CUDA stabilizer checks must be non-empty"),
    (([[0, 1]], 0), "n_qubits must be positive"),
    (([[0, 5], [1]], 5), "qubit index 5 is outside n_qubits=5"),
    (([[0, 1]], 2**32), "CUDA qubit count exceeds u32 kernel limit"),
    # A derived count must fit too: index 2**32 - 1 makes 2**32 qubits.
    (([[0, 2**32 - 1]],), "CUDA qubit count exceeds u32 kernel limit"),
]


@pytest.mark.parametrize("args, message", VALIDATION)
def test_validation_comes_before_the_driver(args, message):
    # Whatever the machine has, these never reach a driver.
    with pytest.raises(RuntimeError) as e:
        vd.CUDABatchDecoder(*args)
    assert str(e.value) == message


def test_construction_errors_with_the_fake_driver(tmp_path):
    code = """
def error(*args, **env):
    os.environ.update(env)
    try:
        vd.CUDABatchDecoder(*args)
        return None
    except RuntimeError as e:
        return str(e)
    finally:
        for k in env:
            os.environ.pop(k)
out['no_device'] = error([[0, 1]], FAKE_CUDA_DEVICE_COUNT='0')
out['out_of_range'] = error([[0, 1]], FAKE_CUDA_DEVICE_COUNT='2', VELNOR_CUDA_DEVICE_ID='2')
out['plus_one'] = error([[0, 1]], FAKE_CUDA_DEVICE_COUNT='2', VELNOR_CUDA_DEVICE_ID='+1')
out['hyperedge'] = error([[0, 1], [1, 2], [1, 3]])
try:
    vd.UnionFindDecoder([[0, 1], [1, 2], [1, 3]])
except ValueError as e:
    out['cpu_hyperedge'] = str(e)
out['upload'] = error([[0, 1]], FAKE_CUDA_FAIL='cuMemcpyHtoD_v2:999', FAKE_CUDA_NO_ERROR_TEXT='1')
out['module'] = error([[0, 1]], FAKE_CUDA_FAIL='cuModuleGetFunction:500')
out['available'] = vd.CUDABatchDecoder.is_available()
d = vd.CUDABatchDecoder([[0, 1], [1, 2]])
msgs = []
for bad in (np.zeros((3, 3), np.uint8), np.zeros(2, np.uint8), np.zeros((4, 2), np.uint8)[::2]):
    try:
        d.batch_decode(bad)
    except ValueError as e:
        msgs.append(str(e))
out['batch_errors'] = msgs
out['empty'] = list(d.batch_decode(np.zeros((0, 2), np.uint8)).shape)
del d
gc.collect()
"""
    out = run_child(PRELUDE + code, tmp_path)
    assert out["no_device"] == "No CUDA device found"
    assert out["out_of_range"] == "CUDA device_id 2 out of range (found 2 devices)"
    assert out["plus_one"] is None and "cuDeviceGet 1" in out["log"]
    # The CPU decoder's refusal, raised as a RuntimeError.
    assert out["hyperedge"] == out["cpu_hyperedge"]
    # Without the driver's own texts the code and a fixed description stand in.
    assert out["upload"] == "cuMemcpyHtoD(edge_a) failed: CUresult(999) (no driver error string)"
    assert out["module"].startswith("cuModuleGetFunction failed: ")
    assert out["available"] is True
    assert out["batch_errors"][0] == "Expected shape (batch, 2), got [3, 3]"
    assert out["batch_errors"][1] == "Expected shape (batch, 2), got [2]"
    assert out["batch_errors"][2].startswith("Invalid syndromes: ")
    assert out["empty"] == [0, 3]  # (0, n_qubits)
    # Every failed construction gave back what it had made.
    assert out["log"][-1] == "live contexts=0 modules=0 buffers=0 streams=0 host=0"
