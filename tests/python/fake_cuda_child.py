"""Running a GPU decoder against the fake driver in a child interpreter.

The child finds the fake first (build/py/fake_cuda/libcuda.so.1 through LD_LIBRARY_PATH),
and the fake runs every kernel launch with the kernel's host form from the test library, so
device results are real. The script a test passes runs after CHILD_PRELUDE, fills the dict
`out` and gets back, besides it, the fake's log under "log". In the child, `run_with(work,
fail, **settings)` runs `work()` with FAKE_CUDA_FAIL and other fake settings in force (the
fake reads them at every call) and returns its result with the driver calls it made.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

BUILD = Path(__file__).resolve().parents[2] / "build" / "py"
FAKE_DIR = BUILD / "fake_cuda"
HOST_KERNELS = BUILD / "libvelnor_kernels_host_test.so"

CHILD_PRELUDE = """
import json, os, gc, threading
import numpy as np
import velnor_decoder_v3 as vd
out = {}
LOG = os.environ['FAKE_CUDA_LOG']
rng = np.random.default_rng(2024)

def lines():
    try:
        with open(LOG) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []

def run_with(work, fail=None, **env):
    os.environ.pop('FAKE_CUDA_FAIL', None)
    if fail:
        # "entry:code:+n" fails the n-th call of entry from now on (the fake counts from its load).
        items = []
        for item in fail.split(','):
            entry, code, *nth = item.split(':')
            if nth and nth[0].startswith('+'):
                done = sum(1 for l in lines() if l.split(' ')[0] == entry)
                item = f'{entry}:{code}:{done + int(nth[0][1:])}'
            items.append(item)
        os.environ['FAKE_CUDA_FAIL'] = ','.join(items)
    os.environ.update(env)
    before = len(lines())
    try:
        result = work()
    finally:
        os.environ.pop('FAKE_CUDA_FAIL', None)
        for k in env:
            os.environ.pop(k)
    return result, lines()[before:]

def from_another_thread(d, members):
    # The error text each member (a method called with no arguments but batch_decode, or a
    # property) raises on a thread other than the creating one; None where it did not raise.
    texts = {}
    def run():
        for name in members:
            try:
                v = getattr(d, name)
                if name == 'batch_decode':
                    v(np.zeros((8, d_checks), np.uint8))
                elif callable(v):
                    v()
                texts[name] = None
            except RuntimeError as e:
                texts[name] = str(e)
    d_checks = d.n_checks
    t = threading.Thread(target=run)
    t.start(); t.join()
    return texts
"""


def run_child(code: str, tmp_path: Path, **settings: str) -> dict:
    for f in (FAKE_DIR / "libcuda.so.1", HOST_KERNELS):
        assert f.exists(), f"the test build did not make {f}"
    log = tmp_path / "fake_cuda.log"
    env = {k: v for k, v in os.environ.items() if not k.startswith("FAKE_CUDA_") and k != "VELNOR_CUDA_DEVICE_ID"}
    env["LD_LIBRARY_PATH"] = os.pathsep.join(filter(None, [str(FAKE_DIR), env.get("LD_LIBRARY_PATH")]))
    env["FAKE_CUDA_LOG"] = str(log)
    env["FAKE_CUDA_HOST_KERNELS"] = str(HOST_KERNELS)
    env.update(settings)
    script = CHILD_PRELUDE + code + "\nprint(json.dumps(out))\n"
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300,
                          cwd=Path(__file__).parent)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    out["log"] = log.read_text().splitlines() if log.exists() else []
    return out


def launches(calls):
    """(grid, stream) of every kernel launch among `calls`."""
    found = []
    for line in calls:
        if line.startswith("cuLaunchKernel "):
            fields = dict(f.split("=", 1) for f in line.split()[2:])
            assert fields["block"] == "128,1,1" and fields["shared"] == "0", line
            found.append((int(fields["grid"].split(",")[0]), int(fields["stream"])))
    return found


def starting(calls, prefix):
    return [c for c in calls if c.startswith(prefix)]
