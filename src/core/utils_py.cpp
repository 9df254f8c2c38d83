// Module functions over code layouts: the generators, layout conversions, the distance
// estimate, detection events, and the 64-byte-strided syndrome buffer helpers.
#include <fmt/format.h>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "common/errors.hpp"
#include "core/utils.hpp"
#include "host/py_support.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

/// (checks, n_qubits) as a tuple of a list of lists of ints and an int.
std::pair<Checks, std::size_t> to_tuple(CodeLayout&& layout) { return {std::move(layout.checks), layout.n_qubits}; }

/// A sequence of (i, j) integer pairs, the exponents of monomials x^i y^j. Anything but a
/// sequence of integer pairs is a conversion error naming the argument; a sequence of the
/// wrong length is a ValueError.
std::vector<Monomial> to_monomials(nb::handle obj, const char* arg_name) {
    // The PySequence_Fast macros below need a list or tuple, which seq must hold; keeping it as an
    // nb::object holds the reference so the borrowed item pointers stay valid through the loop.
    nb::object seq = as_sequence(obj, arg_name, "a sequence of (i, j) exponent pairs");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<Monomial> out;
    // n is a sequence size and never negative, so the cast to size_t is exact.
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        // Each element is converted the same way, so a non-sequence element raises the same
        // conversion error naming arg_name as a non-sequence argument does.
        nb::object pair = as_sequence(items[k], arg_name, "a sequence of (i, j) exponent pairs");
        const Py_ssize_t len = PySequence_Fast_GET_SIZE(pair.ptr());
        // A pair of the wrong length is a ValueError carrying its position k, distinct from the
        // type error for non-sequences or non-integers.
        if (len != 2)
            throw ValueError(fmt::format("{}[{}] must be an (i, j) exponent pair, got {} values", arg_name, k, len));
        int64_t e[2];
        for (int c = 0; c < 2; ++c) {
            PyObject* o = PySequence_Fast_ITEMS(pair.ptr())[c];
            // bool is an int subclass and floats or text could otherwise be coerced, so they are
            // refused before PyIndex_Check; only objects with __index__ get through.
            if (PyBool_Check(o) || PyFloat_Check(o) || is_text(o) || !PyIndex_Check(o))
                throw nb::type_error(fmt::format("{}: expected an integer at [{}][{}], got {}", arg_name, k, c,
                                                 Py_TYPE(o)->tp_name).c_str());
            // PyNumber_Index returns a new reference or null with an exception set; steal takes
            // ownership so the reference is released on every path, and a null result re-raises
            // the pending exception.
            nb::object idx = nb::steal(PyNumber_Index(o));
            if (!idx.is_valid()) throw nb::python_error();
            int overflow = 0;
            // The overflow flag catches integers beyond long long, and -1 with an error set
            // catches any other failure; both are replaced by an OverflowError naming the
            // position, clearing the pending error first.
            const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
            if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                PyErr_SetString(PyExc_OverflowError,
                                fmt::format("{}: exponent at [{}][{}] is outside the signed 64-bit range", arg_name, k, c).c_str());
                throw nb::python_error();
            }
            // The range check above makes the value fit int64_t; no further limit is placed, since
            // bivariate_bicycle reduces exponents mod l and mod m itself.
            e[c] = static_cast<int64_t>(v);
        }
        out.push_back({e[0], e[1]});
    }
    return out;
}

}  // namespace

// Each binding takes raw handles and converts them with helpers given the Python argument name, so
// conversion errors name what the caller passed.
void register_utils(nb::module_& m) {
    // A check [4, 7, 2] gives (4, 7), (7, 2), not the pair (4, 2).
    m.def(
        "py_check_to_edges",
        [](nb::handle checks) { return check_to_edges(to_index_lists(checks, "check_to_qubits")); },
        "check_to_qubits"_a, nb::sig("def py_check_to_edges(check_to_qubits: " VELNOR_INDEX_LISTS ") -> list[tuple[int, int]]"),
        "Consecutive qubit pairs (q0, q1), (q1, q2), ... of each check, in order: a path through\n"
        "each check's qubits. Checks with fewer than two entries contribute nothing.");

    m.def(
        "py_generate_parity_check_matrix",
        [](nb::handle checks, nb::handle n_qubits) {
            // None becomes an empty optional, so the column count falls back to 1 + the largest
            // listed index.
            ByteMatrix h = parity_check_matrix(to_index_lists(checks, "check_to_qubits"), to_optional_size(n_qubits, "n_qubits"));
            // adopt_2d takes the zeroed buffer by move and makes a (rows, cols) array over it.
            return adopt_2d(std::move(h.bytes), h.rows, h.cols);
        },
        "check_to_qubits"_a, "n_qubits"_a = nb::none(),
        nb::sig("def py_generate_parity_check_matrix(check_to_qubits: " VELNOR_INDEX_LISTS ", n_qubits: int | None = None) -> " VELNOR_U8_ARRAY ""),
        "Dense (n_checks, n) uint8 parity-check matrix, n = n_qubits or 1 + the largest index.\n"
        "Listed indices >= n are ignored; a repeated index still gives 1.");

    // to_u32 refuses distances that do not fit 32 bits before the generator runs; to_tuple moves
    // the checks into the (list, int) result. Distance 3 gives 9 qubits in a closed ring.
    m.def(
        "py_generate_ring_code_checks", [](nb::handle distance) { return to_tuple(ring_code(to_u32(distance, "distance"))); },
        "distance"_a, nb::sig("def py_generate_ring_code_checks(distance: int) -> tuple[list[list[int]], int]"),
        "(checks, distance**2): checks [i, (i + 1) mod n] closing a ring of n = distance**2 qubits.");

    // The generator itself enforces distance >= 2.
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

    // Distance 3 gives checks [0, 1] and [1, 2] on 3 qubits, that is distance - 1 checks.
    m.def(
        "py_generate_repetition_code_checks",
        [](nb::handle distance) { return to_tuple(repetition_code(to_u32(distance, "distance"))); }, "distance"_a,
        nb::sig("def py_generate_repetition_code_checks(distance: int) -> tuple[list[list[int]], int]"),
        "(checks, distance): checks [i, i + 1] along a chain of distance qubits.");

    m.def(
        "py_compute_detector_differences",
        [](nb::handle history) {
            // Every output round has the first round's length L, and each is copied into an
            // immutable bytes object.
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
            // Each argument is range-checked on its own; whether rounds * distance^2 fits 32-bit
            // indices is left to the generator.
            return to_tuple(space_time_surface_code(to_u32(distance, "distance"), to_u32(rounds, "rounds")));
        },
        "distance"_a, "rounds"_a, nb::sig("def py_generate_space_time_surface_code_checks(distance: int, rounds: int) -> tuple[list[list[int]], int]"),
        "(checks, rounds * distance**2): rounds disjoint copies of the surface layout, copy w with\n"
        "every index shifted by w * distance**2.");

    // Distance 3 gives 3 * 4 / 2 = 6 qubits.
    m.def(
        "py_generate_triangular_color_code_4_8_8_checks",
        [](nb::handle distance) { return to_tuple(triangular_color_code_4_8_8(to_u32(distance, "distance"))); }, "distance"_a,
        nb::sig("def py_generate_triangular_color_code_4_8_8_checks(distance: int) -> tuple[list[list[int]], int]"),
        "(checks, distance * (distance + 1) / 2): four-qubit checks on a triangle of qubits.\n"
        "distance must be odd and >= 3.");

    m.def(
        "py_generate_biconnected_qldpc_checks",
        [](nb::handle n_qubits, nb::handle degree) {
            // Example: n_qubits = 6, degree 3 gives j = 0, 1, 2 -> 0, 3, 6 mod 6 = 0, so check 0
            // is [0, 3]; with degree 1 every check has one entry and is dropped.
            return to_tuple(biconnected_qldpc(to_u32(n_qubits, "n_qubits"), to_u32(degree, "degree")));
        },
        "n_qubits"_a, "degree"_a, nb::sig("def py_generate_biconnected_qldpc_checks(n_qubits: int, degree: int) -> tuple[list[list[int]], int]"),
        "(checks, n_qubits): check i holds the distinct indices (i + 3j) mod n_qubits for\n"
        "j < degree, ascending, when there are at least two.");

    m.def(
        "py_generate_bivariate_bicycle_checks",
        [](nb::handle l_obj, nb::handle m_obj, nb::handle a_obj, nb::handle b_obj) {
            // l and m are converted before the exponent lists, so a bad size is reported before
            // the monomials are parsed; both vectors outlive the call that views them as spans.
            const uint32_t l = to_u32(l_obj, "l"), m = to_u32(m_obj, "m");
            const std::vector<Monomial> a = to_monomials(a_obj, "a_terms"), b = to_monomials(b_obj, "b_terms");
            CssLayout css = bivariate_bicycle(l, m, a, b);
            // The check lists are moved into the three-element tuple (x_checks, z_checks,
            // n_qubits).
            return std::make_tuple(std::move(css.x_checks), std::move(css.z_checks), css.n_qubits);
        },
        "l"_a, "m"_a, "a_terms"_a, "b_terms"_a,
        nb::sig("def py_generate_bivariate_bicycle_checks(l: int, m: int, a_terms: "
                "collections.abc.Sequence[tuple[int, int]], b_terms: collections.abc.Sequence[tuple[int, int]]) -> "
                "tuple[list[list[int]], list[list[int]], int]"),
        "(x_checks, z_checks, n_qubits): the bivariate bicycle code with H_X = [A | B] and\n"
        "H_Z = [B^T | A^T] on n_qubits = 2 * l * m qubits. x_checks and z_checks are each a\n"
        "check_to_qubits layout (row k of H_X or H_Z, qubits ascending); decode Z errors with\n"
        "x_checks and X errors with z_checks.\n\n"
        "A and B are sums of monomials x**i * y**j, given as lists of (i, j) exponent pairs, where\n"
        "x = S_l (x) I_m and y = I_l (x) S_m and S_k is the k x k cyclic shift. Row and column\n"
        "(r, s) of an l*m block is index r*m + s; the B (resp. A^T) block follows at l*m.\n"
        "Exponents are taken mod l and mod m (negative ones count backwards), and monomials that\n"
        "coincide then cancel in pairs over GF(2). l and m must be >= 1 and neither polynomial may\n"
        "cancel to zero (ValueError otherwise).\n\n"
        "Example, the [[144, 12, 12]] gross code (A = x^3 + y + y^2, B = y^3 + x + x^2):\n"
        "    hx, hz, n = py_generate_bivariate_bicycle_checks(\n"
        "        12, 6, [(3, 0), (0, 1), (0, 2)], [(0, 3), (1, 0), (2, 0)])\n"
        "gives 72 X checks and 72 Z checks of weight 6 on n = 144 qubits.");

    m.def(
        "py_estimate_distance",
        [](nb::handle checks, nb::handle n_qubits) {
            // As with the parity-check matrix, None lets the estimate take n from the largest
            // listed index.
            return estimate_distance(to_index_lists(checks, "check_to_qubits"), to_optional_size(n_qubits, "n_qubits"));
        },
        "check_to_qubits"_a, "n_qubits"_a = nb::none(),
        nb::sig("def py_estimate_distance(check_to_qubits: " VELNOR_INDEX_LISTS ", n_qubits: int | None = None) -> int"),
        "Heuristic code distance: a chain's length, ceil(sqrt(n)) for dense layouts, otherwise\n"
        "the most frequent check-index gap of two-check qubits (1 when none is frequent).");

    m.def(
        "syndrome_buffer_geometry",
        [](nb::handle arr_obj) {
            // The data pointer, size and contiguity flag are all buffer_geometry needs; the bytes
            // themselves are not read here.
            const Bytes arr = borrow_bytes(arr_obj, 1, false, "arr");
            // An empty array is contiguous; its geometry is that of its data pointer, where a
            // null pointer counts as 64-byte aligned.
            const BufferGeometry g = buffer_geometry(arr.data, arr.size, arr.contiguous);
            // The dict mirrors BufferGeometry field by field; an array starting 0x20 past a
            // 64-byte boundary reports alignment 32, simd_aligned False and prologue_bytes 32.
            nb::dict d;
            d["contiguous"] = g.contiguous;
            d["len"] = g.len;
            d["alignment"] = g.alignment;
            d["simd_aligned"] = g.simd_aligned;
            d["prologue_bytes"] = g.prologue_bytes;
            // simd_align exposes kSimdAlign, so callers can compute padding from the reported
            // value.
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
            // Both sizes go through to_size; an overflowing shots * padded_checks is a ValueError
            // from the core function. Example: n_checks 100 pads to 128 columns, so shot k's row
            // starts k * 128 bytes in.
            ByteMatrix b = velnor::aligned_syndrome_buffer(to_size(shots, "shots"), to_size(n_checks, "n_checks"));
            // The aligned buffer is moved into the array, so the array's first byte is the aligned
            // data pointer the core allocated.
            return adopt_2d(std::move(b.bytes), b.rows, b.cols);
        },
        "shots"_a, "n_checks"_a, nb::sig("def aligned_syndrome_buffer(shots: int, n_checks: int) -> " VELNOR_U8_ARRAY ""),
        "Zeroed (shots, padded_checks) uint8 array, padded_checks = n_checks rounded up to a multiple\n"
        "of 64. Its first byte lies on a 64-byte boundary and every row starts padded_checks bytes\n"
        "after the previous one, so every row is 64-byte aligned. Write each shot into the first\n"
        "n_checks bytes of its row and pass stride=padded_checks to the strided batch methods.");
}

}  // namespace velnor::py
