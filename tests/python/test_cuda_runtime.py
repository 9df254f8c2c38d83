"""cuda_is_available: the probe for a GPU runtime, against the machine as it is and, in child
processes, against the fake driver library the test build makes (build/py/fake_cuda/libcuda.so.1,
found through LD_LIBRARY_PATH, which the loader reads only at process start). The fake reads its
settings (device count, failures, call log) from the environment at every call."""

import ctypes
import os
import subprocess
import sys

import pytest

import velnor_decoder_v3 as vd
from fake_cuda_child import run_child


def real_driver_installed() -> bool:
    try:
        ctypes.CDLL("libcuda.so.1")
    except OSError:
        return False
    return True


def test_false_without_a_driver():
    if real_driver_installed():
        pytest.skip("this machine has a real CUDA driver")
    assert vd.cuda_is_available() is False
    assert vd.cuda_is_available() is False


@pytest.mark.parametrize("construct", ["vd.CUDABatchDecoder([[0, 1], [1, 2]])",
                                       "vd.CUDABpOsdDecoder([[0, 1], [1, 2]], None, 0.1)"])
def test_decoders_without_a_driver(tmp_path, construct):
    if real_driver_installed():
        pytest.skip("this machine has a real CUDA driver")
    env = {k: v for k, v in os.environ.items() if not k.startswith("FAKE_CUDA_")}
    env["LD_LIBRARY_PATH"] = str(tmp_path)  # nothing to find there
    code = (f"import velnor_decoder_v3 as vd\ntry:\n    {construct}\n"
            "except RuntimeError as e:\n    print(e)\nprint(vd.CUDABatchDecoder.is_available())\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    message, available = proc.stdout.strip().splitlines()
    assert message.startswith("CUDA driver library not found: ")
    assert available == "False"


@pytest.mark.parametrize(
    "settings, available",
    [
        ({}, True),
        ({"FAKE_CUDA_DEVICE_COUNT": "4"}, True),
        ({"FAKE_CUDA_DEVICE_COUNT": "0"}, False),
        ({"FAKE_CUDA_FAIL": "cuInit:100"}, False),
        ({"FAKE_CUDA_FAIL": "cuDeviceGetCount:3"}, False),
    ],
    ids=["one-device", "four-devices", "no-device", "init-fails", "count-fails"],
)
def test_probe_with_the_fake_driver(tmp_path, settings, available):
    out = run_child("import velnor_decoder_v3 as vd\nout['available'] = vd.cuda_is_available()", tmp_path,
                        **settings)
    assert out["available"] is available
    assert "cuInit 0" in out["log"]


def test_import_touches_no_driver_and_each_probe_asks_afresh(tmp_path):
    code = """
import velnor_decoder_v3 as vd
def fake_mapped():
    with open('/proc/self/maps') as f:
        return any('fake_cuda/libcuda.so' in line for line in f)
log = os.environ['FAKE_CUDA_LOG']
out['after_import'] = [os.path.exists(log), fake_mapped()]
out['first'] = vd.cuda_is_available()
out['mapped_after_probe'] = fake_mapped()
os.environ['FAKE_CUDA_DEVICE_COUNT'] = '0'
out['second'] = vd.cuda_is_available()
os.environ['FAKE_CUDA_DEVICE_COUNT'] = '2'
out['third'] = vd.cuda_is_available()
"""
    out = run_child(code, tmp_path)
    assert out["after_import"] == [False, False], "importing the module called or loaded the driver"
    assert [out["first"], out["second"], out["third"]] == [True, False, True]
    assert out["mapped_after_probe"] is False, "the probe left the driver library open"
    # Each probe initialises the driver, counts devices, and closes the library again (the fake
    # reports what is alive when it is unloaded).
    assert out["log"].count("cuInit 0") == 3
    assert out["log"].count("cuDeviceGetCount") == 3
    unloads = [line for line in out["log"] if line.startswith("live ")]
    assert unloads == ["live contexts=0 modules=0 buffers=0 streams=0 host=0"] * 3
