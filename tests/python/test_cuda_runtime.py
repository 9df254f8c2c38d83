"""cuda_is_available: the probe for a GPU runtime, against the machine as it is and, in child
processes, against the fake driver library the test build makes (build/py/fake_cuda/libcuda.so.1,
found through LD_LIBRARY_PATH, which the loader reads only at process start). The fake reads its
settings (device count, failures, call log) from the environment at every call."""

import ctypes
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import velnor_decoder_v3 as vd

FAKE_DIR = Path(__file__).resolve().parents[2] / "build" / "py" / "fake_cuda"


def real_driver_installed() -> bool:
    try:
        ctypes.CDLL("libcuda.so.1")
    except OSError:
        return False
    return True


def run_with_fake(code: str, tmp_path: Path, **settings: str) -> dict:
    """Runs `code` (which fills the dict `out`) in a fresh interpreter that finds the fake
    driver first; returns `out` and the fake's call log."""
    assert (FAKE_DIR / "libcuda.so.1").exists(), f"the test build did not make the fake driver in {FAKE_DIR}"
    log = tmp_path / "fake_cuda.log"
    env = {k: v for k, v in os.environ.items() if not k.startswith("FAKE_CUDA_") and k != "VELNOR_CUDA_DEVICE_ID"}
    env["LD_LIBRARY_PATH"] = os.pathsep.join(filter(None, [str(FAKE_DIR), env.get("LD_LIBRARY_PATH")]))
    env["FAKE_CUDA_LOG"] = str(log)
    env.update(settings)
    script = "import json, os\nout = {}\n" + code + "\nprint(json.dumps(out))\n"
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    out["log"] = log.read_text().splitlines() if log.exists() else []
    return out


def test_false_without_a_driver():
    if real_driver_installed():
        pytest.skip("this machine has a real CUDA driver")
    assert vd.cuda_is_available() is False
    assert vd.cuda_is_available() is False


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
    out = run_with_fake("import velnor_decoder_v3 as vd\nout['available'] = vd.cuda_is_available()", tmp_path,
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
    out = run_with_fake(code, tmp_path)
    assert out["after_import"] == [False, False], "importing the module called or loaded the driver"
    assert [out["first"], out["second"], out["third"]] == [True, False, True]
    assert out["mapped_after_probe"] is False, "the probe left the driver library open"
    # Each probe initialises the driver, counts devices, and closes the library again (the fake
    # reports what is alive when it is unloaded).
    assert out["log"].count("cuInit 0") == 3
    assert out["log"].count("cuDeviceGetCount") == 3
    unloads = [line for line in out["log"] if line.startswith("live ")]
    assert unloads == ["live contexts=0 modules=0 buffers=0 streams=0 host=0"] * 3
