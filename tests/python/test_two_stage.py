"""TwoStageDecoder: the same answers as its two stage decoders run by hand over the split
checks (stage-2 syndrome adjusted in NumPy from stage 1's correction, results XORed), the
stage texts, and the construction errors in their order."""

import numpy as np
import pytest

import velnor_decoder_v3 as vd
from conftest import HYPEREDGE_MESSAGE, random_code

UNKNOWN = "unknown stage decoder: {}. Use blossom, sparse_blossom, unionfind, or bposd"
NEEDS_BOTH = "TwoStageDecoder needs both X and Z checks"


def build_stage(kind, checks, n):
    """A stage decoder as a user builds it: (name, rate, order)."""
    name, rate, order = kind
    if name == "blossom":
        return vd.BlossomDecoder(checks, n, None)
    if name == "sparse":
        return vd.SparseBlossomDecoder(checks, n)
    if name == "uf":
        return vd.UnionFindDecoder(checks, n)
    return vd.BPOSDDecoder(checks, n, rate, "exact", order)


def by_hand(checks, types, n, syndromes, kind1, kind2):
    """Stage 1 over the non-zero-type checks, stage 2 over the type-0 checks with every
    check flipped once per listing of each qubit stage 1 corrected, XORed."""
    c1 = [c for c, t in zip(checks, types) if t]
    c2 = [c for c, t in zip(checks, types) if not t]
    s1, s2 = build_stage(kind1, c1, n), build_stage(kind2, c2, n)
    incidence = np.zeros((len(c2), n), dtype=np.int64)
    for j, row in enumerate(c2):
        for q in row:
            if q < n:
                incidence[j, q] += 1
    out = []
    for s in syndromes:
        a = s1.decode(np.ascontiguousarray(s[:len(c1)]))
        t = (s[len(c1):] ^ ((incidence @ (a == 1)) % 2)).astype(np.uint8)
        out.append(a ^ s2.decode(t))
    return np.array(out, dtype=np.uint8)


# Two random graphlike codes on overlapping qubits; stage 1's checks reach only the first
# 20 of the 46 qubits, so a stage that sized itself from its own checks would show.
A, B = random_code(1, 12, 20), random_code(2, 30, 45)


def mixed_layout(seed=0):
    """A's checks (types 1..255) and B's (type 0) interleaved."""
    rng = np.random.default_rng(seed)
    tagged = [(c, int(rng.integers(1, 256))) for c in A.checks] + [(c, 0) for c in B.checks]
    order = rng.permutation(len(tagged))
    checks = [tagged[i][0] for i in order]
    types = [tagged[i][1] for i in order]
    n = max(A.n_qubits, B.n_qubits)
    return checks, types, n


def stage_order_syndromes(checks, types, n, shots, p, seed):
    rng = np.random.default_rng(seed)
    H = np.zeros((len(checks), n), dtype=np.uint8)
    for i, row in enumerate(checks):
        for q in row:
            H[i, q] ^= 1
    s = ((rng.random((shots, n)) < p).astype(np.int64) @ H.T.astype(np.int64) % 2).astype(np.uint8)
    first = [i for i, t in enumerate(types) if t]
    second = [i for i, t in enumerate(types) if not t]
    return np.ascontiguousarray(s[:, first + second])


BLOSSOM, SPARSE, UF = ("blossom", 0, 0), ("sparse", 0, 0), ("uf", 0, 0)


def bposd(rate=0.05, order=0):
    return ("bposd", rate, order)


@pytest.mark.parametrize("x, z, kind1, kind2", [
    ("blossom", "blossom", BLOSSOM, BLOSSOM),
    ("uf", "sparse_blossom", UF, SPARSE),
    ("sparseblossom", "unionfind", SPARSE, UF),
    ("bposd:0.02:2", "blossom", bposd(0.02, 2), BLOSSOM),
    ("blossom", "bp_osd", BLOSSOM, bposd()),
])
def test_equals_the_stage_decoders_run_by_hand(x, z, kind1, kind2):
    checks, types, n = mixed_layout()
    s = stage_order_syndromes(checks, types, n, 150, 0.1, seed=3)
    dec = vd.TwoStageDecoder(checks, types, x_decoder=x, z_decoder=z)
    expected = by_hand(checks, types, n, s, kind1, kind2)
    assert expected[:, A.n_qubits:].any(), "stage 2 should correct qubits beyond stage 1's checks"
    single = np.array([dec.decode(r) for r in s])
    np.testing.assert_array_equal(single, expected)
    np.testing.assert_array_equal(dec.batch_decode(s), expected)
    # A given, larger qubit count reaches both stages.
    wide = vd.TwoStageDecoder(checks, types, n + 3, x, z)
    got = wide.batch_decode(s)
    assert got.shape == (len(s), n + 3) and not got[:, n:].any()
    np.testing.assert_array_equal(got[:, :n], expected)


# Stage text -> the stage decoder it must build. On the sample below every listed decoder
# answers some syndrome differently from every other one (checked first).
SPECS = [
    ("blossom", BLOSSOM),
    ("blossom:7.5", BLOSSOM),
    ("blossom:zz", BLOSSOM),
    ("Sparse-Blossom", SPARSE),
    ("SPARSEBLOSSOM:2", SPARSE),
    ("UF", UF),
    ("Union-Find", None),  # "union_find" is not a name
    ("bposd", bposd()),
    ("bposd:0.02:2", bposd(0.02, 2)),
    ("BP-OSD:abc:2", bposd(0.05, 2)),
    ("bposd::2", bposd(0.05, 2)),
    ("relay:0.02", bposd(0.02, 0)),
    ("bposd:0.02:+2", bposd(0.02, 2)),
    ("bposd:0.02:-2", bposd(0.02, 0)),
    ("bposd:1e999", bposd(0.1, 0)),  # too large: infinite, which BP-OSD reads as 0.1
    ("bposd:0.02:2.0", bposd(0.02, 0)),
    ("bposd:0.02: 2", bposd(0.02, 0)),
    ("bposd:+1e+0", bposd(1.0, 0)),
    ("bposd:1e-1", bposd(0.1, 0)),  # "-" is "_" only in the name
    ("bp-osd:2.5e-2:1", bposd(0.025, 1)),
    ("bposd:-0.5", bposd(1e-10, 0)),  # a negative rate is clamped like any other
    ("bposd:1e-999", bposd(1e-10, 0)),  # too small: zero, clamped
    ("bposd:1e--1", bposd(0.05, 0)),
    ("bposd:.1", bposd(0.1, 0)),
    ("bposd:0.1:2:7", bposd(0.1, 2)),  # parts after the second parameter are ignored
    ("bposd:0.02:99999999999999999999999", bposd(0.02, 0)),
]


@pytest.fixture(scope="module")
def spec_sample():
    checks, types, n = mixed_layout(seed=1)
    s = stage_order_syndromes(checks, types, n, 300, 0.15, seed=4)
    refs = {kind: by_hand(checks, types, n, s, kind, BLOSSOM) for _, kind in SPECS if kind}
    kinds = list(refs)
    for i, k1 in enumerate(kinds):
        for k2 in kinds[i + 1:]:
            assert (refs[k1] != refs[k2]).any(), f"the sample cannot tell {k1} from {k2}"
    return checks, types, n, s, refs


@pytest.mark.parametrize("spec, kind", SPECS)
def test_stage_texts(spec_sample, spec, kind):
    checks, types, n, s, refs = spec_sample
    if kind is None:
        with pytest.raises(ValueError) as e:
            vd.TwoStageDecoder(checks, types, x_decoder=spec)
        assert str(e.value) == UNKNOWN.format(spec.lower().replace("-", "_").split(":")[0])
        return
    np.testing.assert_array_equal(vd.TwoStageDecoder(checks, types, x_decoder=spec).batch_decode(s), refs[kind])


def test_stage_one_flips_every_stage_two_check_it_touches():
    # Qubit 0 is stage 1's only qubit and lies in both stage-2 checks; qubit 3 is listed
    # twice in the last stage-2 check, so flipping it there changes nothing.
    checks = [[0, 1], [0], [0, 2], [3], [3, 3, 2]]
    types = [0, 1, 0, 5, 0]
    dec = vd.TwoStageDecoder(checks, types)
    cases = [
        # (stage-1 bytes, stage-2 bytes) -> correction
        (([1, 0], [1, 1, 0]), [1, 0, 0, 0]),  # flipped to 0,0: stage 2 has nothing to do
        (([1, 0], [0, 0, 0]), [0, 0, 0, 0]),  # flipped to 1,1: stage 2 undoes qubit 0
        (([0, 1], [0, 0, 0]), [0, 0, 0, 1]),  # qubit 3's double listing cancels
        (([0, 0], [1, 1, 0]), [1, 0, 0, 0]),
    ]
    for (s1, s2), want in cases:
        s = np.array(s1 + s2, dtype=np.uint8)
        assert dec.decode(s).tolist() == want, (s1, s2)
    s = np.array([a + b for (a, b), _ in cases], dtype=np.uint8)
    assert dec.batch_decode(s).tolist() == [want for _, want in cases]


@pytest.mark.parametrize("kwargs, message", [
    (dict(check_types=[1], x_decoder="foo"), UNKNOWN.format("foo")),
    (dict(check_types=[1], z_decoder="Bad-Name:1"), UNKNOWN.format("bad_name")),
    (dict(check_types=[1, 0], x_decoder="nope", z_decoder="worse"), UNKNOWN.format("nope")),
    (dict(check_types=[1, 0], x_decoder="BLOSSÖM"), UNKNOWN.format("blossöm")),
    (dict(check_types=[1, 0], x_decoder=""), UNKNOWN.format("")),
    (dict(check_types=[1]), "check_types length 1 != check_to_qubits length 2"),
    (dict(check_types=[1, 0, 0]), "check_types length 3 != check_to_qubits length 2"),
    (dict(check_types=[0, 0], x_decoder="uf"), NEEDS_BOTH),
    (dict(check_types=[3, 255]), NEEDS_BOTH),
    (dict(check_to_qubits=[], check_types=[]), NEEDS_BOTH),
    (dict(check_to_qubits=[[0, 1], [1, 2], [1, 3]], check_types=[1, 1, 1]), NEEDS_BOTH),
    (dict(check_to_qubits=[[0, 1], [1, 2], [1, 3], [0]], check_types=[1, 1, 1, 0], x_decoder="uf"),
     "UnionFind stage: " + HYPEREDGE_MESSAGE.format(1, 3)),
    (dict(check_to_qubits=[[0, 5], [1, 2]], check_types=[1, 0], n_qubits=3, x_decoder="unionfind"),
     "UnionFind stage: Qubit index 5 >= n_qubits 3"),
    (dict(check_to_qubits=[[0, 1], []], check_types=[1, 0], z_decoder="uf"),
     "UnionFind stage: All checks must be non-empty"),
    (dict(check_to_qubits=[[0, 1], []], check_types=[1, 0], z_decoder="bposd"), "All checks must be non-empty"),
    (dict(check_to_qubits=[[0, 5], [1, 2]], check_types=[1, 0], n_qubits=3, x_decoder="relay"),
     "qubit index 5 >= n_qubits 3 (largest allowed index is 2)"),
])
def test_construction_errors_in_order(kwargs, message):
    kwargs = dict(dict(check_to_qubits=[[0, 1], [1, 2]]), **kwargs)
    with pytest.raises(ValueError) as e:
        vd.TwoStageDecoder(**kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("check_types, error", [
    ([1, 256], OverflowError),
    ([1, -1], OverflowError),
    ([1, 0.0], TypeError),
    ("10", TypeError),
    (b"\x01\x00", TypeError),
    (None, TypeError),
])
def test_check_types_are_integers_in_a_byte(check_types, error):
    with pytest.raises(error):
        vd.TwoStageDecoder([[0, 1], [1, 2]], check_types)


def test_matching_stages_take_layouts_union_find_refuses():
    # An empty stage-2 check, indices beyond n_qubits: Blossom stages decode anyway.
    checks, types = [[0, 1], [1, 9], [], [0, 2]], [1, 0, 0, 0]
    dec = vd.TwoStageDecoder(checks, types, n_qubits=3)
    got = dec.batch_decode(np.array([[1, 1, 0, 1], [0, 1, 1, 0]], dtype=np.uint8))
    assert got.shape == (2, 3) and np.isin(got, (0, 1)).all()
    assert vd.TwoStageDecoder(checks, np.array(types, dtype=np.uint8), 3).decode(
        np.array([1, 1, 0, 1], np.uint8)).tolist() == got[0].tolist()


@pytest.mark.parametrize("method, arg, message", [
    ("decode", np.zeros(8, np.uint8)[::2], "Invalid syndrome: "),
    ("decode", np.zeros(3, np.uint8), "Syndrome length mismatch: 3 != 4"),
    ("decode", np.zeros(5, np.uint8), "Syndrome length mismatch: 5 != 4"),
    ("batch_decode", np.zeros((4, 4), np.uint8)[::2], "Invalid syndromes: "),
    ("batch_decode", np.zeros((2, 3), np.uint8), "Expected shape (batch, 4), got [2, 3]"),
    ("batch_decode", np.zeros(4, np.uint8), "Expected shape (batch, 4), got [4]"),
])
def test_input_errors(method, arg, message):
    dec = vd.TwoStageDecoder([[0, 1], [1, 2], [2, 3], [3, 4]], [1, 0, 1, 0])
    with pytest.raises(ValueError) as e:
        getattr(dec, method)(arg)
    assert str(e.value).startswith(message)
    assert dec.batch_decode(np.zeros((0, 4), np.uint8)).shape == (0, 5)


# ---------------------------------------------------------------------------------------
# Anything at all: a plain error or a correction, never a crash

from hypothesis import event, given, strategies as st  # noqa: E402

from test_fuzz import ACCEPTED, FUZZ, arrays, modest_layout, modest_size  # noqa: E402

stage = st.one_of(
    st.sampled_from(["blossom", "sparse_blossom", "SparseBlossom", "unionfind", "uf", "bposd", "bp-osd", "relay",
                     "bposd:nan:1", "bposd:inf:+8", "relay:0:3", "bposd:1e999:2", "bposd:0.3:18446744073709551615",
                     "bposd:x:y:z", "blossom:", ":", "", "bposd::::"]),
    st.text(max_size=10), st.integers(), st.none(),
)
odd_types = st.one_of(
    st.lists(st.integers(0, 3), max_size=7),
    st.lists(st.one_of(st.integers(-2, 300), st.floats(), st.booleans()), max_size=4),
    st.text(max_size=3), st.none(), st.binary(max_size=3),
)
# Mostly codes that build: hyperedges, empty checks and indices beyond n_qubits included.
buildable = st.lists(st.lists(st.integers(0, 9), min_size=1, max_size=4), min_size=2, max_size=7)


def mostly(good, odd):
    """`good` four times in five, `odd` otherwise."""
    return st.sampled_from([good] * 4 + [odd]).flatmap(lambda chosen: chosen)


layout = mostly(buildable, modest_layout)
size = mostly(st.one_of(st.none(), st.integers(0, 12)), modest_size)
good_stage = st.sampled_from(["blossom", "sparse_blossom", "uf", "bposd", "bposd:0.1:2", "relay:nan:1"])


@FUZZ
@given(checks=layout, n_qubits=size,
       x=mostly(good_stage, stage), z=mostly(good_stage, stage), method=st.sampled_from(["decode", "batch_decode"]), data=st.data())
def test_fuzz(checks, n_qubits, x, z, method, data):
    # Both groups present unless the layout has fewer than two checks.
    matching = st.lists(st.sampled_from([0, 1, 7, 255]), min_size=len(checks), max_size=len(checks)).map(
        lambda t: t if 0 in t and any(t) else [1] + [0] * (len(t) - 1)) if isinstance(checks, list) else odd_types
    check_types = data.draw(mostly(matching, odd_types))
    try:
        dec = vd.TwoStageDecoder(checks, check_types, n_qubits, x, z)
    except ACCEPTED as e:
        event(f"construction: {type(e).__name__}")
        return
    syn = data.draw(arrays(len(checks), 2 if method == "batch_decode" else 1))
    try:
        out = getattr(dec, method)(syn)
    except ACCEPTED as e:
        event(f"{method}: {type(e).__name__}")
        return
    event(f"{method}: decoded")
    assert isinstance(syn, np.ndarray) and syn.dtype == np.uint8
    assert out.dtype == np.uint8 and np.isin(out, (0, 1)).all()
    if method == "batch_decode":
        np.testing.assert_array_equal(out, np.array([dec.decode(np.ascontiguousarray(r)) for r in syn],
                                                    dtype=np.uint8).reshape(out.shape))
