"""Processes forked from a parent that uses the worker pool: a child forked while another
thread of the parent is inside a batch, multiprocessing pools (fork and spawn), and a
blossom decoder with its own search pool built in the parent.

Each scenario runs as a script in a fresh interpreter of its own process group, and every
forked child gets a deadline, so that a child stuck on the inherited pool fails the test
instead of hanging the suite. The parent keeps a pool busy with a batch loop on another
thread while it forks: a child inherits the pool's state in the middle of its work."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# Shared by every scenario: a distance-7 surface-code layout, a batch large enough to keep
# the pool busy for a while, a serial reference decoded shot by shot, and a thread that
# loops over batches until told to stop.
PRELUDE = f"""
import gc, multiprocessing, os, signal, sys, threading, time
import numpy as np
sys.path.insert(0, {HERE!r})
from conftest import assert_faithful, random_syndromes, sample_errors, surface_code, syndromes_of
import velnor_decoder_v3 as vd

CODE = surface_code(7)
SYN = random_syndromes(CODE, 6000, 0.06, seed=7)
FAST = vd.FastUnionFindDecoder(CODE.checks, n_qubits=CODE.n_qubits)
BATCH = vd.BatchDecoder(CODE.checks, n_qubits=CODE.n_qubits)
CHILD_DEADLINE = 60.0


def serial_reference(syn):
    single = vd.UnionFindDecoder(CODE.checks, n_qubits=CODE.n_qubits)
    return np.array([single.decode(s) for s in syn])


class BusyPool:
    '''Runs batches on another thread until the block ends; entering waits for the first one.'''

    def __init__(self, decode=None):
        self.decode = decode or (lambda: FAST.batch_decode(SYN))
        self.stop = threading.Event()
        self.started = threading.Event()

    def _loop(self):
        while not self.stop.is_set():
            self.decode()
            self.started.set()

    def __enter__(self):
        self.thread = threading.Thread(target=self._loop)
        self.thread.start()
        self.started.wait()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def wait_child(pid):
    '''The child's exit code; a child still running at the deadline is killed and reported.'''
    deadline = time.monotonic() + CHILD_DEADLINE
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    sys.exit(f"child {{pid}} still running after {{CHILD_DEADLINE}} s")
"""


def run_scenario(tmp_path, body, env=None, timeout=240):
    """Runs PRELUDE + body as a script (spawned workers re-import it by path) in a new process
    group; on timeout the whole group, forked children included, is killed."""
    script = tmp_path / "scenario.py"
    script.write_text(PRELUDE + textwrap.dedent(body))
    proc = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env={**os.environ, **(env or {})}, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        pytest.fail(f"scenario still running after {timeout} s\n{out}\n{err}")
    assert proc.returncode == 0, f"{out}\n{err}"
    return out


def test_child_forked_during_a_batch_decodes_like_the_parent(tmp_path):
    # Several forks: any one of them may land between two batches of the busy thread.
    out = run_scenario(tmp_path, """
        reference = serial_reference(SYN)
        assert_faithful(CODE.H, SYN, reference)
        assert (FAST.batch_decode(SYN) == reference).all()
        forks = 0
        with BusyPool():
            for _ in range(5):
                time.sleep(0.02)
                pid = os.fork()
                if pid == 0:
                    same = (FAST.batch_decode(SYN) == reference).all() and (BATCH.batch_decode(SYN) == reference).all()
                    sys.exit(0 if same else 3)  # a normal exit: the child's own teardown must finish too
                assert wait_child(pid) == 0, "a forked child decoded differently"
                forks += 1
        print(forks)
    """)
    assert out.split() == ["5"]


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_multiprocessing_pool_workers_decode_like_the_parent(tmp_path, method):
    out = run_scenario(tmp_path, f"""
        def decode_rows(rows):
            return FAST.batch_decode(rows)

        if __name__ == "__main__":
            reference = serial_reference(SYN)
            chunks = np.array_split(SYN, 6)
            ctx = multiprocessing.get_context({method!r})
            with BusyPool():  # fork-started workers are forked while this batch loop runs
                pool = ctx.Pool(2)
            try:
                results = pool.map_async(decode_rows, chunks).get(timeout=CHILD_DEADLINE)
            except multiprocessing.TimeoutError:
                pool.terminate()
                sys.exit("pool workers still running at the deadline")
            pool.close()
            pool.join()
            assert (np.concatenate(results) == reference).all()
            assert (FAST.batch_decode(SYN) == reference).all()  # the parent's pool still works
            print(len(results))
    """)
    assert out.split() == ["6"]


def test_blossom_with_its_own_search_pool_decodes_in_a_forked_child(tmp_path):
    # The distance-37 layout is too large for stored paths, so single decodes search for
    # nearest defects on the decoder's own pool (started in the parent before the fork); the
    # batch is long enough to be split over the shared pool.
    out = run_scenario(tmp_path, """
        big = surface_code(37)
        rng = np.random.default_rng(3)
        big_syn = syndromes_of(big.H, sample_errors(rng, 48, big.n_qubits, 0.015))
        blossom = vd.BlossomDecoder(big.checks, big.n_qubits, None)
        singles = np.array([blossom.decode(s) for s in big_syn])
        assert_faithful(big.H, big_syn, singles)
        batch = blossom.batch_decode(big_syn)
        assert (batch == singles).all()
        with BusyPool():
            for _ in range(3):
                time.sleep(0.02)
                pid = os.fork()
                if pid == 0:
                    same = (np.array([blossom.decode(s) for s in big_syn]) == singles).all()
                    same = same and (blossom.batch_decode(big_syn) == batch).all()
                    del blossom  # releasing the inherited search pool must not touch the scheduler
                    gc.collect()
                    sys.exit(0 if same else 3)
                assert wait_child(pid) == 0, "a forked child decoded differently"
        assert (np.array([blossom.decode(s) for s in big_syn]) == singles).all()
        print("ok")
    """, env={"VELNOR_BLOSSOM_INTRA_THREADS": "2"})
    assert out.split() == ["ok"]


def test_child_forked_during_a_batch_may_reweight_and_write_what_the_parent_had_borrowed(tmp_path):
    # The busy thread holds a shared borrow of the decoder and a read borrow of SYN; in the
    # child that thread does not exist, so neither borrow may outlive the fork there.
    out = run_scenario(tmp_path, """
        uf = vd.UnionFindDecoder(CODE.checks, n_qubits=CODE.n_qubits)
        weights = np.linspace(1.0, 3.0, CODE.n_qubits)
        weighted = vd.UnionFindDecoder(CODE.checks, n_qubits=CODE.n_qubits, edge_weights=weights)
        expected = weighted.batch_decode(SYN[:50])
        with BusyPool(lambda: uf.batch_decode(SYN)):
            time.sleep(0.02)
            pid = os.fork()
            if pid == 0:
                uf.set_edge_weights(weights)  # an exclusive borrow of the busy decoder
                same = (uf.batch_decode(SYN[:50]) == expected).all()
                flat = np.zeros(50 * CODE.n_qubits, dtype=np.uint8)
                uf.decode_batch_into_flat(SYN[:50].ravel(), 50, CODE.n_checks, flat)
                # and a write into the array the parent's batch reads
                uf.decode_batch_into_flat(SYN[1].copy(), 1, CODE.n_checks, SYN.reshape(-1)[:CODE.n_qubits])
                sys.exit(0 if same and (flat.reshape(50, -1) == expected).all() else 3)
            assert wait_child(pid) == 0, "the forked child could not take the borrows"
        print("ok")
    """)
    assert out.split() == ["ok"]
