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

#include "common/buffer.hpp"
#include "core/check_graph.hpp"

namespace velnor::py {

namespace nb = nanobind;

/// A borrowed uint8 NumPy array: its memory is used in place, never copied or cast. The
/// caller keeps the Python object alive (it is an argument of the running call).
struct Bytes {
    uint8_t* data = nullptr;
    std::size_t size = 0;      ///< number of elements
    int ndim = 0;
    std::size_t shape[2] = {0, 0};
    bool contiguous = false;   ///< C-contiguous (row-major without gaps)
    const uint8_t* lo = nullptr;  ///< memory extent [lo, hi), for overlap checks
    const uint8_t* hi = nullptr;

    std::span<const uint8_t> span() const { return {data, size}; }
    std::span<uint8_t> writable_span() const { return {data, size}; }
};

/// Borrows `obj` as a uint8 ndarray of exactly `ndim` dimensions (writable when asked).
/// Anything else is a conversion error (TypeError naming `name`), raised before any of the
/// decoders' own validation.
Bytes borrow_bytes(nb::handle obj, int ndim, bool writable, const char* name);

/// Description of a non-contiguous array, used after "Invalid ...: ".
inline constexpr const char* kNotContiguous = "The given array is not contiguous";

/// Throws ValueError with `message` ("... {}") filled with the array's problem.
[[noreturn]] void throw_value_error_with_description(const char* message);

/// Throws ValueError(fmt(message, kNotContiguous)) unless the array is C-contiguous.
inline void require_contiguous(const Bytes& a, const char* message) {
    if (!a.contiguous) throw_value_error_with_description(message);
}

/// Shape as a list, "[3, 5]".
std::string shape_string(const Bytes& a);

/// Refuses an output array whose memory overlaps an input (a conversion error).
void require_disjoint(const Bytes& input, const Bytes& output, const char* output_name);

/// New C-ordered uint8 arrays from NumPy's zeroing allocation; `data` receives the buffer.
nb::object new_zeroed_1d(std::size_t n, uint8_t*& data);
nb::object new_zeroed_2d(std::size_t rows, std::size_t cols, uint8_t*& data);

/// Hands a buffer filled by the core to NumPy without copying; the array frees it.
nb::object adopt_1d(ZeroedBytes&& buf);
nb::object adopt_2d(ZeroedBytes&& buf, std::size_t rows, std::size_t cols);

/// Loads NumPy's C API; called once from module initialisation.
void init_numpy_api();

/// Strict integer arguments: Python ints (or objects with __index__, such as NumPy integers)
/// in range; str, float and bool-like strings are refused at conversion.
struct Size {
    std::size_t v = 0;
};
struct U32 {
    uint32_t v = 0;
};

/// Reads a non-negative integer no larger than `max`; false (no Python error set) otherwise.
bool strict_index(PyObject* obj, unsigned long long max, unsigned long long& out) noexcept;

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

namespace nanobind::detail {

template <>
struct type_caster<velnor::py::Size> {
    NB_TYPE_CASTER(velnor::py::Size, const_name("int"))
    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        unsigned long long v;
        if (!velnor::py::strict_index(src.ptr(), SIZE_MAX, v)) return false;
        value.v = static_cast<std::size_t>(v);
        return true;
    }
    static handle from_cpp(velnor::py::Size s, rv_policy, cleanup_list*) noexcept {
        return PyLong_FromSize_t(s.v);
    }
};

template <>
struct type_caster<velnor::py::U32> {
    NB_TYPE_CASTER(velnor::py::U32, const_name("int"))
    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        unsigned long long v;
        if (!velnor::py::strict_index(src.ptr(), 0xFFFFFFFFull, v)) return false;
        value.v = static_cast<uint32_t>(v);
        return true;
    }
    static handle from_cpp(velnor::py::U32 s, rv_policy, cleanup_list*) noexcept {
        return PyLong_FromUnsignedLong(s.v);
    }
};

}  // namespace nanobind::detail
