// Module functions over code layouts: the generators, layout conversions, the distance
// estimate, detection events, and the 64-byte-strided syndrome buffer helpers.
#include <fmt/format.h>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

#include "core/utils.hpp"
#include "host/py_support.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

/// (checks, n_qubits) as a tuple of a list of lists of ints and an int.
std::pair<Checks, std::size_t> to_tuple(CodeLayout&& layout) { return {std::move(layout.checks), layout.n_qubits}; }

}  // namespace

void register_utils(nb::module_& m) {
    m.def(
        "py_check_to_edges",
        [](nb::handle checks) { return check_to_edges(to_index_lists(checks, "check_to_qubits")); },
        "check_to_qubits"_a, nb::sig("def py_check_to_edges(check_to_qubits: " VELNOR_INDEX_LISTS ") -> list[tuple[int, int]]"),
        "Consecutive qubit pairs (q0, q1), (q1, q2), ... of each check, in order: a path through\n"
        "each check's qubits. Checks with fewer than two entries contribute nothing.");

    m.def(
        "py_generate_parity_check_matrix",
        [](nb::handle checks, nb::handle n_qubits) {
            ByteMatrix h = parity_check_matrix(to_index_lists(checks, "check_to_qubits"), to_optional_size(n_qubits, "n_qubits"));
            return adopt_2d(std::move(h.bytes), h.rows, h.cols);
        },
        "check_to_qubits"_a, "n_qubits"_a = nb::none(),
        nb::sig("def py_generate_parity_check_matrix(check_to_qubits: " VELNOR_INDEX_LISTS ", n_qubits: int | None = None) -> " VELNOR_U8_ARRAY ""),
        "Dense (n_checks, n) uint8 parity-check matrix, n = n_qubits or 1 + the largest index.\n"
        "Listed indices >= n are ignored; a repeated index still gives 1.");

    m.def(
        "py_generate_ring_code_checks", [](nb::handle distance) { return to_tuple(ring_code(to_u32(distance, "distance"))); },
        "distance"_a, nb::sig("def py_generate_ring_code_checks(distance: int) -> tuple[list[list[int]], int]"),
        "(checks, distance**2): checks [i, (i + 1) mod n] closing a ring of n = distance**2 qubits.");

    m.def(
        "py_generate_surface_code_checks", [](nb::handle distance) { return to_tuple(surface_code(to_u32(distance, "distance"))); },
        "distance"_a, nb::sig("def py_generate_surface_code_checks(distance: int) -> tuple[list[list[int]], int]"),
        "(checks, distance**2): the compact periodic surface-code-style layout, 2 * distance**2\n"
        "four-qubit checks in which every qubit lies in eight checks. distance must be >= 2.");

    m.def(
        "py_generate_toy_code_checks", [](nb::handle distance) { return to_tuple(toy_code(to_u32(distance, "distance"))); }, "distance"_a,
        nb::sig("def py_generate_toy_code_checks(distance: int) -> tuple[list[list[int]], int]"),
        "(checks, distance**2): every plaquette of the periodic grid, listed twice (not a proper\n"
        "quantum code; kept for compatibility).");

    m.def(
        "py_generate_repetition_code_checks",
        [](nb::handle distance) { return to_tuple(repetition_code(to_u32(distance, "distance"))); }, "distance"_a,
        nb::sig("def py_generate_repetition_code_checks(distance: int) -> tuple[list[list[int]], int]"),
        "(checks, distance): checks [i, i + 1] along a chain of distance qubits.");

    m.def(
        "py_compute_detector_differences",
        [](nb::handle history) {
            const auto events = detector_differences(to_byte_rounds(history, "history"));
            nb::list out;
            for (const auto& ev : events) out.append(nb::bytes(ev.data(), ev.size()));
            return out;
        },
        "history"_a, nb::sig("def py_compute_detector_differences(history: collections.abc.Sequence[collections.abc.Sequence[int]]) -> list[bytes]"),
        "Detection events of syndrome rounds (each a sequence of byte values): bit 0 of each round\n"
        "XOR the previous one (zeros before the first), every round cut or zero-padded to the\n"
        "length of the first. Returns one bytes object per round.");

    m.def(
        "py_generate_space_time_surface_code_checks",
        [](nb::handle distance, nb::handle rounds) {
            return to_tuple(space_time_surface_code(to_u32(distance, "distance"), to_u32(rounds, "rounds")));
        },
        "distance"_a, "rounds"_a, nb::sig("def py_generate_space_time_surface_code_checks(distance: int, rounds: int) -> tuple[list[list[int]], int]"),
        "(checks, rounds * distance**2): rounds disjoint copies of the surface layout, copy w with\n"
        "every index shifted by w * distance**2.");

    m.def(
        "py_generate_triangular_color_code_4_8_8_checks",
        [](nb::handle distance) { return to_tuple(triangular_color_code_4_8_8(to_u32(distance, "distance"))); }, "distance"_a,
        nb::sig("def py_generate_triangular_color_code_4_8_8_checks(distance: int) -> tuple[list[list[int]], int]"),
        "(checks, distance * (distance + 1) / 2): four-qubit checks on a triangle of qubits.\n"
        "distance must be odd and >= 3.");

    m.def(
        "py_generate_biconnected_qldpc_checks",
        [](nb::handle n_qubits, nb::handle degree) {
            return to_tuple(biconnected_qldpc(to_u32(n_qubits, "n_qubits"), to_u32(degree, "degree")));
        },
        "n_qubits"_a, "degree"_a, nb::sig("def py_generate_biconnected_qldpc_checks(n_qubits: int, degree: int) -> tuple[list[list[int]], int]"),
        "(checks, n_qubits): check i holds the distinct indices (i + 3j) mod n_qubits for\n"
        "j < degree, ascending, when there are at least two.");

    m.def(
        "py_estimate_distance",
        [](nb::handle checks, nb::handle n_qubits) {
            return estimate_distance(to_index_lists(checks, "check_to_qubits"), to_optional_size(n_qubits, "n_qubits"));
        },
        "check_to_qubits"_a, "n_qubits"_a = nb::none(),
        nb::sig("def py_estimate_distance(check_to_qubits: " VELNOR_INDEX_LISTS ", n_qubits: int | None = None) -> int"),
        "Heuristic code distance: a chain's length, ceil(sqrt(n)) for dense layouts, otherwise\n"
        "the most frequent check-index gap of two-check qubits (1 when none is frequent).");

    m.def(
        "syndrome_buffer_geometry",
        [](nb::handle arr_obj) {
            const Bytes arr = borrow_bytes(arr_obj, 1, false, "arr");
            // An empty array is contiguous; its geometry is that of its data pointer, where a
            // null pointer counts as 64-byte aligned.
            const BufferGeometry g = buffer_geometry(arr.data, arr.size, arr.contiguous);
            nb::dict d;
            d["contiguous"] = g.contiguous;
            d["len"] = g.len;
            d["alignment"] = g.alignment;
            d["simd_aligned"] = g.simd_aligned;
            d["prologue_bytes"] = g.prologue_bytes;
            d["simd_align"] = kSimdAlign;
            return d;
        },
        "arr"_a, nb::sig("def syndrome_buffer_geometry(arr: " VELNOR_U8_ARRAY ") -> dict[str, bool | int]"),
        "Diagnostic of a 1-D uint8 array: contiguity, length, alignment of its first byte (a power\n"
        "of two up to 64), whether it is 64-byte aligned and the bytes before the next 64-byte\n"
        "boundary. Non-contiguous arrays report alignment 0.");

    m.def(
        "aligned_syndrome_buffer",
        [](nb::handle shots, nb::handle n_checks) {
            ByteMatrix b = velnor::aligned_syndrome_buffer(to_size(shots, "shots"), to_size(n_checks, "n_checks"));
            return adopt_2d(std::move(b.bytes), b.rows, b.cols);
        },
        "shots"_a, "n_checks"_a, nb::sig("def aligned_syndrome_buffer(shots: int, n_checks: int) -> " VELNOR_U8_ARRAY ""),
        "Zeroed (shots, padded_checks) uint8 array, padded_checks = n_checks rounded up to a multiple\n"
        "of 64. Its first byte lies on a 64-byte boundary and every row starts padded_checks bytes\n"
        "after the previous one, so every row is 64-byte aligned. Write each shot into the first\n"
        "n_checks bytes of its row and pass stride=padded_checks to the strided batch methods.");
}

}  // namespace velnor::py
