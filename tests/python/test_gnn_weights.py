"""GNNPredecoder weights files: exact round trips, interoperation with the safetensors package in
both directions, the load refusals with their exact texts, and that a refused load or save leaves
the network and any existing file exactly as they were."""

import json
import os
import re
import struct

import numpy as np
import pytest

import velnor_decoder_v3 as vd

st_numpy = pytest.importorskip("safetensors.numpy")
safetensors = pytest.importorskip("safetensors")

DESER = "SafeTensors deserialization error: "


def graph():
    return vd.DetectorGraph([[0, 1, 1], [1, 2, 5], [2, 3, 5], [3], [], [5, 6]], [1, 0, 1, 1, 0, 1])


def trained(sizes=(10, 8, 4, 2), targets=3.0):
    """A network whose parameters are no longer the initial ones (biases included)."""
    net = vd.GNNPredecoder(*sizes)
    net.learning_rate = 0.3
    g = graph()
    net.train([g], [[targets] * g.n_edges], 2)
    return net


def state(net, tmp_path):
    """Everything observable of the parameters: the forward pass and the saved image."""
    path = tmp_path / "state.safetensors"
    net.save_weights(str(path))
    return net.forward(graph()), path.read_bytes()


def write_raw(path, header, data=b"", header_len=None):
    """A safetensors image from a header (dict or raw text) and a data section."""
    text = header if isinstance(header, (bytes, str)) else json.dumps(header)
    text = text.encode() if isinstance(text, str) else text
    n = len(text) if header_len is None else header_len
    path.write_bytes(struct.pack("<Q", n) + text + data)
    return str(path)


def test_round_trip_restores_every_parameter_exactly(tmp_path):
    a = trained()
    a.save_weights(str(tmp_path / "a.safetensors"))
    b = vd.GNNPredecoder(10, 8, 4, 2)
    assert b.forward(graph()) != a.forward(graph())
    b.load_weights(str(tmp_path / "a.safetensors"))
    assert state(b, tmp_path) == state(a, tmp_path)


def test_our_file_opens_with_the_package_with_its_names_shapes_and_dtype(tmp_path):
    path = str(tmp_path / "w.safetensors")
    trained((13, 8, 3, 2)).save_weights(path)
    with safetensors.safe_open(path, framework="numpy") as f:
        names = list(f.keys())
        tensors = {k: f.get_tensor(k) for k in names}
    expected = {}
    for i, in_dim in enumerate((13, 3)):
        expected.update({f"layers.{i}.w_message": (3, in_dim + 8), f"layers.{i}.b_message": (3,),
                         f"layers.{i}.w_update": (3, in_dim + 3), f"layers.{i}.b_update": (3,)})
    expected.update({"edge_readout.w1": (3, 14), "edge_readout.b1": (3,), "edge_readout.w2": (1, 3),
                     "edge_readout.b2": (1,)})
    assert sorted(names) == sorted(expected)
    for name, shape in expected.items():
        assert tensors[name].shape == shape, name
        assert tensors[name].dtype == np.float64, name
        # Single-precision values widened: narrowing and widening again changes nothing.
        assert np.array_equal(tensors[name].astype(np.float32).astype(np.float64), tensors[name]), name


def test_a_file_the_package_writes_loads_and_predicts_the_same(tmp_path):
    a = trained()
    a.save_weights(str(tmp_path / "ours.safetensors"))
    tensors = st_numpy.load_file(str(tmp_path / "ours.safetensors"))
    tensors["extra.unused"] = np.arange(3.0)  # extra tensors are ignored
    st_numpy.save_file(tensors, str(tmp_path / "theirs.safetensors"), metadata={"format": "np"})
    b = vd.GNNPredecoder(10, 8, 4, 2)
    b.load_weights(str(tmp_path / "theirs.safetensors"))
    assert state(b, tmp_path) == state(a, tmp_path)


def test_extra_layers_in_the_file_are_ignored(tmp_path):
    deep = trained((10, 8, 4, 3))
    deep.save_weights(str(tmp_path / "deep.safetensors"))
    net = vd.GNNPredecoder(10, 8, 4, 2)
    net.load_weights(str(tmp_path / "deep.safetensors"))
    mine = st_numpy.load_file(str(tmp_path / "deep.safetensors"))
    net.save_weights(str(tmp_path / "net.safetensors"))
    got = st_numpy.load_file(str(tmp_path / "net.safetensors"))
    assert sorted(got) == sorted(k for k in mine if not k.startswith("layers.2."))
    for k, v in got.items():
        assert np.array_equal(v, mine[k]), k


def test_f32_tensors_are_refused_naming_both_dtypes(tmp_path):
    a = trained()
    a.save_weights(str(tmp_path / "ours.safetensors"))
    t = {k: v.astype(np.float32) for k, v in st_numpy.load_file(str(tmp_path / "ours.safetensors")).items()}
    st_numpy.save_file(t, str(tmp_path / "f32.safetensors"))
    net = trained(targets=0.1)
    before = state(net, tmp_path)
    with pytest.raises(RuntimeError) as exc:
        net.load_weights(str(tmp_path / "f32.safetensors"))
    assert str(exc.value) == "Dtype mismatch for 'layers.0.w_message': expected F64, got F32"
    assert state(net, tmp_path) == before


def edit(tensors, name, how):
    t = dict(tensors)
    if how == "drop":
        del t[name]
    elif how == "f32":
        t[name] = t[name].astype(np.float32)
    elif how == "i64":
        t[name] = t[name].astype(np.int64)
    elif how == "reshape":
        t[name] = t[name].reshape(1, -1)
    return t


# A file made from other sizes or with one tensor changed: the exact refusal, and nothing of the
# file's earlier tensors may stay in the network.
@pytest.mark.parametrize("writer,message", [
    (lambda tmp: trained((10, 8, 5, 2)), "Shape mismatch for 'layers.0.w_message': expected [4, 18], got [5, 18]"),
    (lambda tmp: trained((10, 8, 4, 1)), "Tensor not found: layers.1.w_message"),
    (lambda tmp: trained((13, 8, 4, 2)), "Shape mismatch for 'layers.0.w_message': expected [4, 18], got [4, 21]"),
    (("edge_readout.b2", "drop"), "Tensor not found: edge_readout.b2"),
    (("edge_readout.w1", "reshape"), "Shape mismatch for 'edge_readout.w1': expected [4, 16], got [1, 64]"),
    (("layers.1.b_update", "reshape"), "Shape mismatch for 'layers.1.b_update': expected [4], got [1, 4]"),
    (("edge_readout.w2", "i64"), "Dtype mismatch for 'edge_readout.w2': expected F64, got I64"),
    (("layers.1.w_update", "f32"), "Dtype mismatch for 'layers.1.w_update': expected F64, got F32"),
], ids=["hidden-size", "fewer-layers", "node-width", "missing-last", "matrix-shape", "vector-rank", "i64", "f32-later"])
def test_mismatching_file_is_refused_exactly_and_changes_nothing(tmp_path, writer, message):
    path = str(tmp_path / "file.safetensors")
    if callable(writer):
        writer(tmp_path).save_weights(path)
    else:
        trained(targets=50.0).save_weights(path)
        st_numpy.save_file(edit(st_numpy.load_file(path), *writer), path)
    net = trained(targets=0.1)
    before = state(net, tmp_path)
    with pytest.raises(RuntimeError) as exc:
        net.load_weights(path)
    assert str(exc.value) == message
    assert state(net, tmp_path) == before


def valid_parts(tmp_path):
    """Header dict and data section of a valid file for a (10, 8, 4, 2) network."""
    path = tmp_path / "valid.safetensors"
    trained(targets=50.0).save_weights(str(path))
    raw = path.read_bytes()
    (n,) = struct.unpack("<Q", raw[:8])
    return json.loads(raw[8:8 + n]), raw[8 + n:]


def malformed(tmp_path, kind):
    header, data = valid_parts(tmp_path)
    p = tmp_path / "bad.safetensors"
    first = next(k for k in header if header[k]["data_offsets"][0] == 0)
    if kind == "short":
        p.write_bytes(b"\x01\x02\x03")
        return str(p)
    if kind == "header-past-end":
        return write_raw(p, header, data, header_len=len(json.dumps(header)) + len(data) + 1)
    if kind == "header-over-limit":
        return write_raw(p, header, data, header_len=100_000_001)
    if kind == "not-json":
        return write_raw(p, "{not json" + " " * 7, data)
    if kind == "not-object":
        return write_raw(p, "[1, 2, 3]", data)
    if kind == "unknown-dtype":
        header[first]["dtype"] = "F65"
    elif kind == "overlap":
        # The second tensor in data order starts 8 bytes inside the first.
        second = next(k for k in header if header[k]["data_offsets"][0] == header[first]["data_offsets"][1])
        header[second]["data_offsets"] = [x - 8 for x in header[second]["data_offsets"]]
    elif kind == "gap":
        # Every tensor moved 8 bytes on: the data section starts with 8 bytes nobody owns.
        for k in header:
            header[k]["data_offsets"] = [x + 8 for x in header[k]["data_offsets"]]
        return write_raw(p, header, b"\0" * 8 + data)
    elif kind == "trailing":
        return write_raw(p, header, data + b"\x01")
    elif kind == "offsets-disagree-with-shape":
        b, e = header[first]["data_offsets"]
        header[first]["data_offsets"] = [b, e - 4]
    elif kind == "missing-field":
        del header[first]["shape"]
    return write_raw(p, header, data)


@pytest.mark.parametrize("kind,needle", [
    ("short", "too short"),
    ("header-past-end", "runs past the end"),
    ("header-over-limit", "exceeds the limit"),
    ("not-json", "not valid JSON"),
    ("not-object", "not a JSON object"),
    ("unknown-dtype", "unknown dtype F65"),
    ("overlap", "overlaps"),
    ("gap", "leaving a gap"),
    ("trailing", "bytes after the last tensor"),
    ("offsets-disagree-with-shape", "data_offsets span"),
    ("missing-field", "lacks one of"),
])
def test_malformed_file_is_refused_with_the_deserialization_prefix_and_changes_nothing(tmp_path, kind, needle):
    path = malformed(tmp_path, kind)
    net = trained(targets=0.1)
    before = state(net, tmp_path)
    with pytest.raises(RuntimeError) as exc:
        net.load_weights(path)
    assert str(exc.value).startswith(DESER), str(exc.value)
    assert needle in str(exc.value)
    assert state(net, tmp_path) == before


def test_data_section_at_an_odd_address_is_refused_naming_the_pointer(tmp_path):
    # A valid header padded to odd length: every tensor then starts at an odd offset of a
    # page-aligned mapping.
    header, data = valid_parts(tmp_path)
    text = json.dumps(header)
    text += " " * ((1 - len(text)) % 2)
    assert (8 + len(text)) % 2 == 1
    path = write_raw(tmp_path / "odd.safetensors", text, data)
    net = trained(targets=0.1)
    before = state(net, tmp_path)
    with pytest.raises(RuntimeError) as exc:
        net.load_weights(path)
    assert re.fullmatch(DESER + r"Pointer 0x[0-9a-f]+ is not 8-byte aligned for element type \(alignment 8\)",
                        str(exc.value)), str(exc.value)
    assert int(str(exc.value).split()[4], 16) % 8 != 0
    assert state(net, tmp_path) == before


@pytest.mark.parametrize("where", ["missing", "directory"])
def test_unreadable_path_is_an_io_error(tmp_path, where):
    path = tmp_path / "nothing.safetensors" if where == "missing" else tmp_path
    net = trained()
    before = state(net, tmp_path)
    with pytest.raises(RuntimeError, match=r"^IO error: "):
        net.load_weights(str(path))
    assert state(net, tmp_path) == before


@pytest.mark.parametrize("target", ["nul", "no-folder", "folder-in-the-way"])
def test_failed_save_raises_and_leaves_an_existing_file_alone(tmp_path, target):
    existing = tmp_path / "weights.safetensors"
    vd.GNNPredecoder(10, 8, 3, 1).save_weights(str(existing))
    image = existing.read_bytes()
    if target == "nul":
        path = str(existing) + "\0.bak"  # the system would cut it at the NUL and hit `existing`
    elif target == "no-folder":
        path = str(tmp_path / "absent" / "w.safetensors")
    else:
        (tmp_path / "occupied").mkdir()
        (tmp_path / "occupied" / "keep").write_bytes(b"x")
        path = str(tmp_path / "occupied")
    with pytest.raises(RuntimeError) as exc:
        trained().save_weights(path)
    assert not str(exc.value).startswith(("IO error", DESER))
    assert existing.read_bytes() == image
    # No temporary file is left behind beside the target.
    assert sorted(os.listdir(tmp_path)) == sorted(["weights.safetensors"] + (["occupied"] if target ==
                                                                            "folder-in-the-way" else []))
