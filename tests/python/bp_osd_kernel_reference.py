"""A NumPy reference of the GPU BP-OSD kernel, written from the decoding rules, and the small
codes it is checked on.

20 min-sum iterations in single precision (sums in the same order as the kernel, so the
beliefs agree bit for bit), a stable sort by reliability, the hard decision, and OSD-0 by
Gauss-Jordan elimination over the dense check matrix in that column order.
"""

import numpy as np

ITERATIONS = 20


def prior(p):
    """The kernel's prior LLR for error rate p: ln((1 - p) / p) in double, rounded to float32."""
    return float(np.float32(np.log((1 - p) / p)))


def reference(checks, n, syndrome, llr):
    f32 = np.float32
    llr = f32(llr)
    s = syndrome & 1
    checks_of = [[c for c, row in enumerate(checks) if q in row] for q in range(n)]
    to_check = {(c, q): f32(0) for c, row in enumerate(checks) for q in row}
    to_qubit = dict(to_check)
    belief = np.full(n, llr, dtype=np.float32)
    for _ in range(ITERATIONS):
        for q in range(n):
            for c in checks_of[q]:
                v = llr
                for o in checks_of[q]:
                    if o != c:
                        v = f32(v + to_qubit[(o, q)])
                to_check[(c, q)] = v
        for c, row in enumerate(checks):
            for q in row:
                others = [to_check[(c, o)] for o in row if o != q]
                negative = bool(s[c]) ^ (sum(1 for v in others if v < 0) % 2 == 1)
                mag = min([f32(1e20)] + [abs(v) for v in others])
                to_qubit[(c, q)] = f32(-mag if negative else mag)
        for q in range(n):
            v = llr
            for c in checks_of[q]:
                v = f32(v + to_qubit[(c, q)])
            belief[q] = v
    order = np.argsort(np.abs(belief), kind="stable")
    hard = (belief < 0).astype(np.uint8)
    h = np.zeros((len(checks), n), dtype=np.uint8)
    for c, row in enumerate(checks):
        h[c, row] = 1
    a = np.concatenate([h, ((s + h.astype(int) @ hard) % 2).astype(np.uint8)[:, None]], axis=1)
    row, pivots = 0, []
    for col in order:
        if row == len(checks):
            break
        hits = np.nonzero(a[row:, col])[0]
        if len(hits) == 0:
            continue
        r = row + hits[0]
        a[[row, r]] = a[[r, row]]
        for i in np.nonzero(a[:, col])[0]:
            if i != row:
                a[i] ^= a[row]
        pivots.append(col)
        row += 1
    corr = hard.copy()
    for i, col in enumerate(pivots):
        corr[col] ^= a[i, n]
    return corr, belief, order


def random_ldpc(rng, m, n, w):
    rows = [[] for _ in range(m)]
    for q in range(n):
        for c in rng.choice(m, size=w, replace=False):
            rows[c].append(q)
    return rows


CODES = {
    "hamming7": ([[0, 1, 2, 4], [0, 1, 3, 5], [0, 2, 3, 6]], 7, 0.1),
    "ring6": ([[i, (i + 1) % 6] for i in range(6)], 6, 0.05),
    "ldpc_8x16": (random_ldpc(np.random.default_rng(3), 8, 16, 3), 16, 0.1),
    "ldpc_10x32": (random_ldpc(np.random.default_rng(4), 10, 32, 3), 32, 0.05),
}
