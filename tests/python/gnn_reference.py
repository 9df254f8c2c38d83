"""GNNPredecoder's network written again from its rules, with np.float32 arithmetic in the same
operation order as the library (dot products from 0.0 in index order with the bias added last,
message means summed in adjacency order then divided by the count, weight steps
w - lr * (g * x + wd * w)) and the softplus, the logistic and the node probabilities in double
through the platform's libm (Python's math module). Used as the bit-exact oracle of the tests."""

import math

import numpy as np

F = np.float32
MASK = (1 << 64) - 1


def int_to_f32(n):
    """The nearest float32 to a non-negative integer (ties to even), rounded once, as a C++
    integer-to-float conversion does; np.float32(n) would round through double first."""
    b = n.bit_length()
    if b <= 24:
        return F(n)
    shift = b - 24
    m = n >> shift
    rem = n - (m << shift)
    half = 1 << (shift - 1)
    if rem > half or (rem == half and m & 1):
        m += 1
    return F(float(m << shift))


class Stream:
    def __init__(self, seed):
        self.s = seed & MASK

    def next(self):
        while True:
            self.s = (self.s + 0x2D358DCCAA6C78A5) & MASK
            t = self.s ^ 0x8BB84B93962EACC9
            p = self.s * t
            r = (p & MASK) ^ (p >> 64)
            u = int_to_f32(r >> 1) * F(2.0**-63)
            if u < F(1.0):
                return u


def draw(stream, rows, fan_in):
    w = np.zeros((rows, fan_in), dtype=F)
    if rows * fan_in == 0:
        return w
    scale = F(math.sqrt(2.0 / fan_in))
    for i in range(rows):
        for j in range(fan_in):
            w[i, j] = (F(2.0) * stream.next() - F(1.0)) * scale
    return w


def clamp(v):
    v = np.asarray(v, dtype=F)
    return np.where(np.isnan(v), F(0.0), np.clip(v, F(-10.0), F(10.0))).astype(F)


def affine(w, b, x):
    """w[:, :len(x)] · x + b, accumulated from zero in index order, bias last."""
    acc = np.zeros(w.shape[0], dtype=F)
    for k in range(len(x)):
        acc = acc + w[:, k] * x[k]
    return (acc + b).astype(F)


def back(w, delta, n):
    """clamp(sum over rows j of w[j, :n] * delta[j]), rows in order."""
    acc = np.zeros(n, dtype=F)
    for j in range(w.shape[0]):
        acc = acc + w[j, :n] * delta[j]
    return clamp(acc)


def step(w, b, delta, x, lr, wd):
    n = len(x)
    w[:, :n] = w[:, :n] - lr * (delta[:, None] * x[None, :] + wd * w[:, :n])
    b[:] = b - lr * delta


def relu(v):
    return np.where(v > F(0.0), v, F(0.0)).astype(F)


def softplus_weight(z):
    z = float(z)
    w = z if z > 40.0 else (math.exp(z) if z < -40.0 else math.log(1.0 + math.exp(z)))
    return min(max(w, 1e-6), 100.0)


def logistic(z):
    if z >= 0.0:
        return 1.0 / (1.0 + math.exp(-z))
    e = math.exp(z)
    return e / (1.0 + e)


class Graph:
    """A DetectorGraph's features and edges; the adjacency is rebuilt in edge-creation order
    (edge e appends (dst, e) to src's list and (src, e) to dst's)."""

    def __init__(self, g):
        self.x = np.array(g.node_features, dtype=np.float64).reshape(g.n_nodes, -1).astype(F)
        self.f = np.array(g.edge_features, dtype=np.float64).reshape(g.n_edges, 8).astype(F)
        self.src = list(g.edge_src)
        self.dst = list(g.edge_dst)
        self.n = g.n_nodes
        self.E = g.n_edges
        self.adj = [[] for _ in range(self.n)]
        for e, (a, b) in enumerate(zip(self.src, self.dst)):
            self.adj[a].append((b, e))
            self.adj[b].append((a, e))


class Reference:
    def __init__(self, node_feat_dim, edge_feat_dim, hidden, n_layers):
        self.H = hidden
        self.layers = []
        for i in range(n_layers):
            in_dim = node_feat_dim if i == 0 else hidden
            s = Stream((hidden ^ 0x9E3779B96E684F51) ^ ((in_dim + edge_feat_dim) << 32))
            wm = draw(s, hidden, in_dim + edge_feat_dim)
            wu = draw(s, hidden, in_dim + hidden)
            self.layers.append(dict(w_message=wm, b_message=np.zeros(hidden, F), w_update=wu,
                                    b_update=np.zeros(hidden, F)))
        ro_in = edge_feat_dim + 2 * hidden
        s = Stream(hidden ^ 0x9E3779B92A2C0B9D ^ (ro_in << 32))
        self.w1 = draw(s, hidden, ro_in)
        self.w2 = draw(s, 1, hidden)
        self.b1 = np.zeros(hidden, F)
        self.b2 = np.zeros(1, F)
        self.lr = 0.01
        self.wd = 1e-5

    def tensors(self):
        out = {}
        for i, l in enumerate(self.layers):
            for k, v in l.items():
                out[f"layers.{i}.{k}"] = v
        out.update({"edge_readout.w1": self.w1, "edge_readout.b1": self.b1, "edge_readout.w2": self.w2,
                    "edge_readout.b2": self.b2})
        # A matrix without rows is stored as [0, 0].
        return {k: v.reshape(0, 0) if v.ndim == 2 and v.shape[0] == 0 else v for k, v in out.items()}

    @staticmethod
    def taken(g, v):
        """(message row, sender) of every message node v takes, in adjacency order; the source
        message of edge e is row 2e, the destination message row 2e + 1."""
        out = []
        for u, e in g.adj[v]:
            if u == g.src[e]:
                out.append((2 * e, g.src[e]))
            elif u == g.dst[e]:
                out.append((2 * e + 1, g.dst[e]))
        return out

    def forward(self, g):
        H = self.H
        h = g.x.copy()
        cache = []
        for l in self.layers:
            msg = np.zeros((2 * g.E, H), F)
            for e in range(g.E):
                for side, u in enumerate((g.src[e], g.dst[e])):
                    msg[2 * e + side] = affine(l["w_message"], l["b_message"], np.concatenate([h[u], g.f[e]]))
            mean = np.zeros((g.n, H), F)
            pre = np.zeros((g.n, H), F)
            for v in range(g.n):
                a = np.zeros(H, F)
                taken = self.taken(g, v)
                for row, _ in taken:
                    a = a + msg[row]
                if taken:
                    a = a / F(len(taken))
                mean[v] = a
                pre[v] = affine(l["w_update"], l["b_update"], np.concatenate([h[v], a]))
            cache.append((h, msg, mean, pre))
            h = relu(pre)
        r_pre = np.zeros((g.E, H), F)
        z = np.zeros(g.E, F)
        w = []
        for e in range(g.E):
            r_pre[e] = affine(self.w1, self.b1, np.concatenate([h[g.src[e]], h[g.dst[e]], g.f[e]]))
            acc = F(0.0)
            for j in range(H):
                acc = acc + self.w2[0, j] * relu(r_pre[e])[j]
            z[e] = acc + self.b2[0]
            w.append(softplus_weight(z[e]))
        return w, (cache, h, r_pre, z)

    def node_probs(self, g, w):
        sums = [0.0] * g.n
        counts = [0] * g.n
        for e in range(g.E):
            for v in (g.src[e], g.dst[e]):
                sums[v] += w[e]
                counts[v] += 1
        return [1.0 / (1.0 + math.exp(1.0 - (sums[v] / counts[v] if counts[v] else 0.0))) for v in range(g.n)]

    def train_step(self, g, targets):
        H = self.H
        lr, wd = F(self.lr), F(self.wd)
        w, (cache, h_last, r_pre, z) = self.forward(g)
        wl = h_last.shape[1]
        grad = np.zeros((g.n, wl), F)
        for e in range(g.E):
            gg = F(0.0)
            if z[e] < F(100.0):
                y = min(max(targets[e], 1e-6), 100.0)
                ge = logistic(float(z[e])) * 2.0 * (w[e] - y) / g.E
                gg = F(0.0 if math.isnan(ge) else min(max(ge, -1.0), 1.0))
            mask = (r_pre[e] > F(0.0)).astype(F)
            delta = clamp(clamp(F(0.0) + self.w2[0] * gg) * mask)
            self.w2[0] = self.w2[0] - lr * (gg * relu(r_pre[e]) + wd * self.w2[0])
            self.b2[0] = self.b2[0] - lr * gg
            x = np.concatenate([h_last[g.src[e]], h_last[g.dst[e]], g.f[e]])
            gin = back(self.w1, delta, len(x))
            step(self.w1, self.b1, delta, x, lr, wd)
            grad[g.src[e]] = grad[g.src[e]] + gin[:wl]
            grad[g.dst[e]] = grad[g.dst[e]] + gin[wl:2 * wl]
        for l, (h, msg, mean, pre) in reversed(list(zip(self.layers, cache))):
            w_in = h.shape[1]
            prev = np.zeros((g.n, w_in), F)
            gmsg = np.zeros((2 * g.E, H), F)
            used = np.zeros(2 * g.E, bool)
            for v in range(g.n):
                delta = clamp(grad[v] * (pre[v] > F(0.0)).astype(F))
                x = np.concatenate([h[v], mean[v]])
                gin = back(l["w_update"], delta, len(x))
                step(l["w_update"], l["b_update"], delta, x, lr, wd)
                prev[v] = prev[v] + gin[:w_in]
                taken = self.taken(g, v)
                for row, _ in taken:
                    gmsg[row] = gmsg[row] + gin[w_in:] / F(len(taken))
                    used[row] = True
            for row in range(2 * g.E):
                if not used[row]:
                    continue
                e, side = divmod(row, 2)
                u = (g.src[e], g.dst[e])[side]
                x = np.concatenate([h[u], g.f[e]])
                gin = back(l["w_message"], gmsg[row], len(x))
                step(l["w_message"], l["b_message"], gmsg[row], x, lr, wd)
                prev[u] = prev[u] + gin[:w_in]
            grad = prev
