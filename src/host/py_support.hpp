// The NumPy boundary: array views and their checks, zero-copy result arrays, instance borrow
// tracking, conversion of index lists, and introspectable signatures for bound callables.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "common/buffer.hpp"
#include "core/check_graph.hpp"

namespace velnor::py {

namespace nb = nanobind;

/// Borrowed NumPy views: dtype and rank are checked at conversion (bind these arguments
/// with .noconvert(), so nothing is ever copied or cast); layout is checked by the methods.
using In1 = nb::ndarray<const uint8_t, nb::ndim<1>, nb::device::cpu>;
using In2 = nb::ndarray<const uint8_t, nb::ndim<2>, nb::device::cpu>;
using Out1 = nb::ndarray<uint8_t, nb::ndim<1>, nb::device::cpu>;
using Out2 = nb::ndarray<uint8_t, nb::ndim<2>, nb::device::cpu>;
using NpArray = nb::ndarray<nb::numpy, uint8_t>;

/// Description of a non-contiguous array, used after "Invalid ...: ".
inline constexpr const char* kNotContiguous = "The given array is not contiguous";

/// True when the array is C-contiguous (row-major without gaps).
template <class A>
bool is_c_contiguous(const A& a) {
    int64_t expected = 1;
    for (std::size_t d = a.ndim(); d-- > 0;) {
        if (a.shape(d) != 1 && a.stride(d) != expected) return a.size() == 0;
        expected *= static_cast<int64_t>(a.shape(d));
    }
    return true;
}

/// Throws ValueError with `message` ("... {}") filled with the array's problem.
[[noreturn]] void throw_value_error_with_description(const char* message);

/// Throws ValueError(fmt(message, kNotContiguous)) unless the array is C-contiguous.
template <class A>
void require_contiguous(const A& a, const char* message) {
    if (!is_c_contiguous(a)) throw_value_error_with_description(message);
}

/// Shape as a list, "[3, 5]".
template <class A>
std::string shape_string(const A& a) {
    std::string s = "[";
    for (std::size_t d = 0; d < a.ndim(); ++d) {
        if (d) s += ", ";
        s += std::to_string(a.shape(d));
    }
    return s + "]";
}

template <class A>
std::span<const uint8_t> bytes_of(const A& a) {
    return {a.data(), a.size()};
}
template <class A>
std::span<uint8_t> writable_bytes_of(A& a) {
    return {a.data(), a.size()};
}

/// Refuses an output array whose memory overlaps an input (binding-level conversion error).
void require_disjoint(std::span<const uint8_t> input, std::span<const uint8_t> output, const char* output_name);

/// Hands a zeroed buffer to NumPy without copying; the array frees it when it dies.
NpArray to_numpy_1d(ZeroedBytes&& buf);
NpArray to_numpy_2d(ZeroedBytes&& buf, std::size_t rows, std::size_t cols);

/// Converts a sequence of sequences of integers in 0..2^32-1 (lists, tuples, NumPy arrays;
/// never str/bytes) into index lists; TypeError/OverflowError naming `arg_name` otherwise.
Checks to_index_lists(nb::handle obj, const char* arg_name);
/// Converts a sequence of numbers into doubles.
std::vector<double> to_doubles(nb::handle obj, const char* arg_name);

/// Parses a hyperedge policy string (None -> Reject).
HyperedgePolicy to_policy(const std::optional<std::string>& s);

/// Shared/exclusive borrow tracking of one instance. Decodes take shared borrows (held for a
/// whole batch, across the released interpreter lock); weight setters take exclusive ones.
/// A conflicting borrow is refused with RuntimeError instead of waiting.
class BorrowState {
public:
    class Shared {
    public:
        explicit Shared(BorrowState& s);
        ~Shared();
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;

    private:
        BorrowState& s_;
    };
    class Exclusive {
    public:
        explicit Exclusive(BorrowState& s);
        ~Exclusive();
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;

    private:
        BorrowState& s_;
    };

private:
    // >0: number of shared borrows; -1: exclusively borrowed.
    std::atomic<int64_t> state_{0};
};

/// Makes every callable of the module introspectable: `__doc__` in text-signature form
/// ("name(params)\n--\n\ndoc"), `__text_signature__` and `__signature__` for
/// inspect.signature, derived from the nb::sig given at binding time. Call once, last.
void install_introspection(nb::module_& m);

/// Class docstring in text-signature form; `sig` is "Name(params)".
std::string class_doc(const char* sig, const char* doc);

}  // namespace velnor::py
