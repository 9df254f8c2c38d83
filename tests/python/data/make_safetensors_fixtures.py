"""Writes the weights-file fixtures under tests/data/ with the `safetensors` package, so the C++
reader is checked against files another implementation wrote, and the C++ writer's bytes
against that implementation's for the same tensors.

Run from the repository root after `pip install safetensors numpy`:
    python tests/python/data/make_safetensors_fixtures.py
The values are exact binary fractions and edge values (signed zero, infinities, subnormals),
repeated literally in src/learned/safetensors.test.cpp.
"""

from pathlib import Path

import numpy as np
from safetensors.numpy import save_file

OUT = Path(__file__).resolve().parents[2] / "data"

F64_TENSORS = {
    "layers.0.w_message": np.array([[0.5, -1.25, 3.0], [-0.0, 1e-300, 2.5e300]]),
    "layers.0.b_message": np.array([0.1, -7.0]),
    "layers.1.w_update": np.zeros((0, 0)),
    "edge_readout.w2": np.array([[np.inf, -np.inf]]),
    "edge_readout.b2": np.array([5e-324]),
    "edge_readout.b1": np.zeros((0,)),
}


def main() -> None:
    OUT.mkdir(exist_ok=True)
    save_file(F64_TENSORS, str(OUT / "weights_f64.safetensors"))
    # Same names and shapes in single precision; b2 has 3 elements, 12 bytes, which is no
    # whole number of F64 elements.
    save_file(
        {
            "layers.0.w_message": np.array([[0.5, -1.25, 3.0], [-0.0, 0.25, 2.0]], dtype=np.float32),
            "edge_readout.b2": np.array([1.5, -2.5, 4.0], dtype=np.float32),
        },
        str(OUT / "weights_f32.safetensors"),
    )
    save_file(
        {"edge_readout.b2": np.array([0.75])},
        str(OUT / "weights_metadata.safetensors"),
        metadata={"format": "np", "note": "written by safetensors"},
    )


if __name__ == "__main__":
    main()
