"""NeuralPredecoder against a NumPy re-implementation of its single-precision network:
initial weights, forward pass and training steps must agree to the last bit. Then the
behaviours at the edges (hidden widths by default, silent no-op training, learning-rate
clamping, saturation) and every refusal, which must leave the network unchanged."""

import ctypes
import ctypes.util

import numpy as np
import pytest

import velnor_decoder_v3 as vd

F = np.float32
MASK = (1 << 64) - 1
_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.expf.restype = ctypes.c_float
_libm.expf.argtypes = [ctypes.c_float]


def expf(z):
    """The platform's single-precision exponential."""
    return F(_libm.expf(float(z)))


class Reference:
    """The network written from its rules with np.float32 scalars, one operation at a time."""

    def __init__(self, n_in, n_out, h1=None, h2=None):
        h1 = (n_in + n_out) // 2 if h1 is None else h1
        h2 = (n_in + n_out) // 2 if h2 is None else h2
        self.sizes = (n_in, h1, h2, n_out)
        self.s = ((n_in << 48) ^ (n_out << 32) ^ (h1 << 16) ^ h2 ^ 0x9E3779B97F4A7C15) & MASK
        self.w = [self._layer(h1, n_in), self._layer(h2, h1), self._layer(n_out, h2)]
        self.b = [[F(0)] * h1, [F(0)] * h2, [F(0)] * n_out]

    def _draw(self):
        while True:
            self.s = (self.s + 0x2D358DCCAA6C78A5) & MASK
            p = self.s * (self.s ^ 0x8BB84B93962EACC9)  # exact: Python ints
            u = float(((p & MASK) ^ (p >> 64)) >> 1) * 2.0**-63
            if u < 1.0:
                return u

    def _layer(self, rows, fan_in):
        if fan_in == 0:
            return [[] for _ in range(rows)]
        scale = np.sqrt(F(2) / F(fan_in))
        return [[F(2 * self._draw() - 1) * scale for _ in range(fan_in)] for _ in range(rows)]

    @staticmethod
    def _affine(w, b, x):
        z = []
        for row, bias in zip(w, b):
            acc = F(0)
            for wi, xi in zip(row, x):
                acc = acc + wi * xi
            z.append(min(max(acc + bias, F(-50)), F(50)))
        return z

    @staticmethod
    def _leaky(z):
        return [v if v > 0 else F(0.01) * v for v in z]

    @staticmethod
    def _sigmoid(z):
        if z >= 0:
            return F(1) / (F(1) + expf(-z))
        e = expf(z)
        return e / (F(1) + e)

    def forward(self, x):
        x = [F(v) for v in np.asarray(x).ravel()]
        z1 = self._affine(self.w[0], self.b[0], x)
        h1 = self._leaky(z1)
        z2 = self._affine(self.w[1], self.b[1], h1)
        h2 = self._leaky(z2)
        y = [self._sigmoid(v) for v in self._affine(self.w[2], self.b[2], h2)]
        return x, z1, h1, z2, h2, y

    def predict(self, x):
        return np.array(self.forward(x)[-1], dtype=np.float64)

    def train(self, syndromes, corrections, epochs, lr):
        n_in, h1n, h2n, n_out = self.sizes
        syn, cor = np.asarray(syndromes).ravel(), np.asarray(corrections).ravel()
        if 0 in self.sizes or epochs == 0 or syn.size == 0 or syn.size % n_in:
            return
        n = syn.size // n_in
        if cor.size < n * n_out:
            return
        lr = F(min(max(lr, 1e-8), 1.0))
        g = lambda z: F(1) if z > 0 else F(0.01)
        (w1, w2, w3), (b1, b2, b3) = self.w, self.b
        for _ in range(epochs):
            for k in range(n):
                x, z1, h1, z2, h2, y = self.forward(syn[k * n_in:(k + 1) * n_in])
                t = [F(v) for v in cor[k * n_out:(k + 1) * n_out]]
                d3 = [yk - tk for yk, tk in zip(y, t)]
                e2 = []
                for j in range(h2n):
                    acc = F(0)
                    for kk in range(n_out):
                        acc = acc + w3[kk][j] * d3[kk]
                    e2.append(acc)
                for kk in range(n_out):
                    for j in range(h2n):
                        w3[kk][j] = w3[kk][j] - h2[j] * (d3[kk] * lr)
                    b3[kk] = b3[kk] - d3[kk] * lr
                d2 = [e * g(z) for e, z in zip(e2, z2)]
                e1 = []
                for i in range(h1n):
                    acc = F(0)
                    for j in range(h2n):
                        acc = acc + w2[j][i] * d2[j]
                    e1.append(acc)
                for j in range(h2n):
                    for i in range(h1n):
                        w2[j][i] = w2[j][i] - h1[i] * (d2[j] * lr)
                    b2[j] = b2[j] - d2[j] * lr
                d1 = [e * g(z) for e, z in zip(e1, z1)]
                for i in range(h1n):
                    for m in range(n_in):
                        w1[i][m] = w1[i][m] - x[m] * (d1[i] * lr)
                    b1[i] = b1[i] - d1[i] * lr


def u8(a):
    return np.ascontiguousarray(a, dtype=np.uint8)


def assert_bits_equal(got, want):
    assert got.dtype == np.float64 and got.shape == want.shape
    assert got.tobytes() == want.tobytes(), (got, want)


SIZES = [(5, 3, 4, 2), (3, 2, None, None), (7, 4, 6, 5), (0, 3, 2, 2), (4, 0, 3, 3), (4, 3, 0, 2), (4, 3, 2, 0),
         (1, 1, 1, 1)]


@pytest.mark.parametrize("sizes", SIZES)
def test_fresh_and_trained_networks_match_the_reference_bit_for_bit(sizes):
    rng = np.random.default_rng(sum(1 + s for s in sizes if s))
    n_in, n_out = sizes[:2]
    net, ref = vd.NeuralPredecoder(*sizes), Reference(*sizes)
    # Byte values count as they are (a 2 is the input 2.0): mix a few in.
    probes = [u8(rng.integers(0, 2, n_in) + (rng.random(n_in) < 0.2)) for _ in range(4)]
    for x in probes:
        assert_bits_equal(net.predict(x), ref.predict(x))
    syn = u8(rng.integers(0, 2, (3, n_in)))
    cor = u8(rng.integers(0, 2, (3, n_out)))
    net.train(syn, cor, 2, 0.7)
    ref.train(syn, cor, 2, 0.7)
    for x in probes + list(syn):
        p = net.predict(x)
        assert_bits_equal(p, ref.predict(x))
        assert net.decode(x).tolist() == (p >= 0.5).astype(np.uint8).tolist()


def test_trained_probabilities_move_towards_the_targets():
    # The reference could share a sign error with the class; learning itself cannot.
    net = vd.NeuralPredecoder(6, 3, 8, 8)
    syn = u8([[1, 0, 0, 1, 0, 0], [0, 1, 1, 0, 0, 1]])
    cor = u8([[1, 0, 1], [0, 1, 0]])
    net.train(syn, cor, 200, 0.1)
    for x, t in zip(syn, cor):
        assert net.decode(x).tolist() == t.tolist()


def test_equal_sizes_start_equal_and_default_hidden_widths_are_the_rounded_down_mean():
    x = u8([1, 0, 1, 1, 0, 0, 1, 0, 0, 1])
    p = vd.NeuralPredecoder(10, 4, None, None).predict(x)
    assert_bits_equal(vd.NeuralPredecoder(10, 4, 7, 7).predict(x), p)
    assert_bits_equal(vd.NeuralPredecoder(10, 4, 7, None).predict(x), p)
    # The widths enter the seed and the shapes: neighbours differ.
    assert not np.array_equal(vd.NeuralPredecoder(10, 4, 6, 7).predict(x), p)
    assert not np.array_equal(vd.NeuralPredecoder(10, 4, 7, 8).predict(x), p)
    net = vd.NeuralPredecoder(10, 4, None, None)
    assert (net.n_input, net.n_output) == (10, 4)


@pytest.mark.parametrize("sizes", [(6, 3, 4, 5), (2, 5, None, None), (0, 2, 0, 0)])
def test_all_zero_syndrome_gives_one_half_and_decodes_to_all_ones(sizes):
    net = vd.NeuralPredecoder(*sizes)
    x = np.zeros(sizes[0], dtype=np.uint8)
    assert net.predict(x).tolist() == [0.5] * sizes[1]
    assert net.decode(x).tolist() == [1] * sizes[1]


DATA = (u8([[1, 0, 1, 0], [0, 1, 1, 1], [1, 1, 0, 0]]), u8([[1, 0, 1], [0, 0, 1], [1, 1, 0]]))
NO_OPS = {
    "zero epochs": lambda net: net.train(*DATA, 0, 0.5),
    "no samples": lambda net: net.train(u8([]), DATA[1], 3, 0.5),
    "partial syndrome": lambda net: net.train(DATA[0].ravel()[:7], DATA[1], 3, 0.5),
    "too few targets": lambda net: net.train(DATA[0], DATA[1].ravel()[:8], 3, 0.5),
}


@pytest.mark.parametrize("call", NO_OPS.values(), ids=NO_OPS.keys())
def test_training_that_does_not_fit_is_a_silent_no_op(call):
    net = vd.NeuralPredecoder(4, 3, 5, 2)
    before = [net.predict(x) for x in DATA[0]]
    assert call(net) is None
    assert all(np.array_equal(net.predict(x), p) for x, p in zip(DATA[0], before))
    net.train(*DATA, 1, 0.5)  # the control: a fitting call does change the network
    assert not all(np.array_equal(net.predict(x), p) for x, p in zip(DATA[0], before))


def test_a_zero_width_network_trains_nothing_and_extra_targets_are_ignored():
    net = vd.NeuralPredecoder(4, 3, 0, 2)
    before = net.predict(DATA[0][0])
    net.train(*DATA, 3, 0.5)
    assert_bits_equal(net.predict(DATA[0][0]), before)
    a, b = vd.NeuralPredecoder(4, 3, 5, 2), vd.NeuralPredecoder(4, 3, 5, 2)
    a.train(DATA[0], DATA[1], 2, 0.5)
    b.train(DATA[0], u8(list(DATA[1].ravel()) + [1, 1, 0]), 2, 0.5)
    assert_bits_equal(b.predict(DATA[0][1]), a.predict(DATA[0][1]))


def _trained(lr):
    net = vd.NeuralPredecoder(4, 3, 5, 2)
    net.train(*DATA, 2, lr)
    return np.concatenate([net.predict(x) for x in DATA[0]])


@pytest.mark.parametrize("lr, same_as", [(5.0, 1.0), (1e9, 1.0), (0.0, 1e-8), (-3.0, 1e-8)])
def test_learning_rate_is_clamped(lr, same_as):
    assert_bits_equal(_trained(lr), _trained(same_as))


def test_learning_rate_bounds_are_distinct():
    # Control for the clamping test: the two bounds train differently.
    assert not np.array_equal(_trained(1.0), _trained(1e-8))
    assert not np.array_equal(_trained(1.0), _trained(0.5))


def test_nan_learning_rate_is_refused_before_any_step():
    net = vd.NeuralPredecoder(4, 2, 3, 3)
    before = net.predict(u8([1, 0, 1, 0]))
    with pytest.raises(ValueError) as err:
        net.train(u8([1, 0, 1, 0]), u8([1, 0]), 1, float("nan"))
    assert str(err.value) == "learning_rate must be a number, got nan"
    assert_bits_equal(net.predict(u8([1, 0, 1, 0])), before)


def test_pre_activations_saturate_instead_of_overflowing():
    net, ref = vd.NeuralPredecoder(4, 2, 3, 3), Reference(4, 2, 3, 3)
    big = np.full((2, 4), 255, dtype=np.uint8)
    net.train(big, u8(big[:, :2]), 1, 1.0)  # targets of 255: huge steps
    ref.train(big, u8(big[:, :2]), 1, 1.0)
    for x in (big[0], u8([255, 0, 255, 0]), u8([0, 255, 0, 255])):
        p = net.predict(x)
        assert np.all(np.isfinite(p)) and np.all((p >= 0) & (p <= 1))
        assert_bits_equal(p, ref.predict(x))
    assert net.predict(big[0]).tolist() == [1.0, 1.0]  # sigmoid(50) in single precision


def test_any_shape_holding_n_input_bytes_is_one_syndrome():
    net = vd.NeuralPredecoder(6, 2, 3, 3)
    x = u8([1, 0, 1, 1, 0, 1])
    p = net.predict(x)
    for shaped in (x.reshape(1, 6), x.reshape(2, 3), x.reshape(3, 1, 2)):
        assert_bits_equal(net.predict(shaped), p)
        assert net.decode(shaped).tolist() == net.decode(x).tolist()


NC = "The given array is not contiguous"
GOOD_SYN, GOOD_COR = np.zeros((2, 4), dtype=np.uint8), np.zeros((2, 3), dtype=np.uint8)
REFUSALS = [
    (lambda n: n.predict(u8([1, 0, 1])), ValueError, "Syndrome length 3 != n_input 4"),
    (lambda n: n.decode(u8([1, 0, 1, 1, 0])), ValueError, "Syndrome length 5 != n_input 4"),
    (lambda n: n.predict(np.zeros((2, 4), dtype=np.uint8)), ValueError, "Syndrome length 8 != n_input 4"),
    (lambda n: n.predict(np.zeros(8, dtype=np.uint8)[::2]), ValueError, f"Invalid syndrome: {NC}"),
    (lambda n: n.decode(np.zeros(8, dtype=np.uint8)[::2]), ValueError, f"Invalid syndrome: {NC}"),
    (lambda n: n.train(np.zeros((4, 4), dtype=np.uint8)[::2], GOOD_COR, 1, 1.0), ValueError, f"Invalid syndromes: {NC}"),
    (lambda n: n.train(GOOD_SYN, np.zeros((2, 6), dtype=np.uint8)[:, ::2], 1, 1.0), ValueError,
     f"Invalid corrections: {NC}"),
    (lambda n: n.predict(np.zeros(4, dtype=np.int64)), TypeError, None),
    (lambda n: n.train(GOOD_SYN.astype(np.float64), GOOD_COR, 1, 1.0), TypeError, None),
    (lambda n: n.train(GOOD_SYN, GOOD_COR, -1, 1.0), (TypeError, OverflowError), None),
    (lambda n: n.train(GOOD_SYN, GOOD_COR, 1, "fast"), TypeError, None),
]


@pytest.mark.parametrize("call, exc, message", REFUSALS)
def test_refusals_carry_their_message_and_change_nothing(call, exc, message):
    net = vd.NeuralPredecoder(4, 3, 5, 2)
    probe = u8([1, 1, 0, 1])
    before = net.predict(probe)
    with pytest.raises(exc) as info:
        call(net)
    if message is not None:
        assert str(info.value) == message
    assert_bits_equal(net.predict(probe), before)


@pytest.mark.parametrize("args", [(-1, 2, None, None), (2, 2, -1, None), (2.0, 2, None, None), ("3", 2, 1, 1)])
def test_constructor_refuses_what_is_not_a_size(args):
    with pytest.raises((TypeError, OverflowError)):
        vd.NeuralPredecoder(*args)


@pytest.mark.parametrize("args, exc", [((2**40, 1, 2**40, 1), ValueError), ((0, 0, 2**50, None), MemoryError)])
def test_sizes_beyond_memory_are_refused_up_front(args, exc):
    with pytest.raises(exc):
        vd.NeuralPredecoder(*args)
