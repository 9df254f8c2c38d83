// The NumPy boundary: array views and their checks, zero-copy result arrays, instance borrow
// tracking, and every conversion of Python arguments (index lists, numbers, strings, rounds).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include <fmt/format.h>

#include "common/buffer.hpp"
#include "common/checks.hpp"
#include "common/errors.hpp"
#include "common/sizes.hpp"

/// Annotation texts of the generated signatures (nb::sig), shared by every binding.
#define VELNOR_U8_ARRAY "numpy.typing.NDArray[numpy.uint8]"
#define VELNOR_F64_ARRAY "numpy.typing.NDArray[numpy.float64]"
#define VELNOR_INDEX_LISTS "collections.abc.Sequence[collections.abc.Sequence[int]]"
#define VELNOR_FLOATS "collections.abc.Sequence[float]"

namespace velnor::py {

namespace nb = nanobind;

/// A borrowed NumPy array: its memory is used in place, never copied or cast. The caller
/// keeps the Python object alive (it is an argument of the running call).
template <class T>
struct ArrayView {
    T* data = nullptr;
    std::size_t size = 0;  ///< number of elements
    int ndim = 0;
    std::array<std::size_t, 64> shape{};
    bool contiguous = false;      ///< C-contiguous (row-major without gaps)
    const uint8_t* lo = nullptr;  ///< memory extent [lo, hi), for overlap checks
    const uint8_t* hi = nullptr;

    std::span<const T> span() const { return {data, size}; }
    std::span<T> writable_span() const { return {data, size}; }
};
using Bytes = ArrayView<uint8_t>;
using Doubles = ArrayView<double>;

/// Borrows `obj` as a uint8 ndarray of exactly `ndim` dimensions (any number when ndim < 0;
/// writable when asked). Anything else is a conversion error (TypeError naming `name`),
/// raised before any of the decoders' own validation.
Bytes borrow_bytes(nb::handle obj, int ndim, bool writable, const char* name);
/// The same for float64 arrays (read-only).
Doubles borrow_doubles(nb::handle obj, int ndim, const char* name);

/// Description of a non-contiguous array, used after "Invalid ...: ".
inline constexpr const char* kNotContiguous = "The given array is not contiguous";

/// Throws ValueError with `message` ("... {}") filled with the array's problem.
[[noreturn]] void throw_value_error_with_description(const char* message);

/// Throws ValueError(fmt(message, kNotContiguous)) unless the array is C-contiguous.
template <class T>
void require_contiguous(const ArrayView<T>& a, const char* message) {
    if (!a.contiguous) throw_value_error_with_description(message);
}

/// Shape as a list, "[3, 5]".
template <class T>
std::string shape_string(const ArrayView<T>& a) {
    std::string s = "[";
    for (int d = 0; d < a.ndim; ++d) {
        if (d) s += ", ";
        s += std::to_string(a.shape[static_cast<std::size_t>(d)]);
    }
    return s + "]";
}

/// Refuses an output array whose memory overlaps an input (a conversion error).
void require_disjoint(const Bytes& input, const Bytes& output, const char* output_name);

/// Keeps arrays borrowed while a batch runs without the interpreter lock: until this object
/// dies, another call may not write into an array registered here, nor read or write one
/// registered for writing (RuntimeError at conversion). Create and destroy it with the lock held.
class ReleasedArrays {
public:
    ReleasedArrays() = default;
    ReleasedArrays(const ReleasedArrays&) = delete;
    ReleasedArrays& operator=(const ReleasedArrays&) = delete;
    ~ReleasedArrays();
    template <class T>
    void read(const ArrayView<T>& a) {
        add(a.lo, a.hi, false);
    }
    void write(const Bytes& a) { add(a.lo, a.hi, true); }

private:
    void add(const uint8_t* lo, const uint8_t* hi, bool exclusive);
    std::vector<uint64_t> ids_;
};

/// New C-ordered uint8 arrays from NumPy's zeroing allocation; `data` receives the buffer.
/// Shapes whose byte count cannot be addressed raise ValueError.
nb::object new_zeroed_1d(std::size_t n, uint8_t*& data);
nb::object new_zeroed_2d(std::size_t rows, std::size_t cols, uint8_t*& data);
/// A new zeroed 1-D float64 array.
nb::object new_zeroed_1d_f64(std::size_t n, double*& data);

/// Hands a buffer filled by the core to NumPy without copying; the array frees it.
nb::object adopt_2d(ZeroedBytes&& buf, std::size_t rows, std::size_t cols);

/// Loads NumPy's C API; called once from module initialisation.
void init_numpy_api();

/// str, bytes or bytearray: never taken as a sequence of numbers.
bool is_text(PyObject* o);

/// A new reference to `obj` as a fast sequence; str/bytes, sets, dicts and iterators are
/// refused with a TypeError "{arg_name}: expected {what}, got {type}".
nb::object as_sequence(nb::handle obj, const char* arg_name, const char* what);

/// Converts a sequence of sequences of integers in 0..2^32-1 (lists, tuples, NumPy arrays;
/// never str/bytes) into index lists; TypeError/OverflowError naming `arg_name` otherwise.
Checks to_index_lists(nb::handle obj, const char* arg_name);
/// Converts a sequence of numbers into doubles.
std::vector<double> to_doubles(nb::handle obj, const char* arg_name);

/// Integer and string arguments, converted by hand so that every failure names the argument:
/// Python ints (or objects with __index__, such as NumPy integers) in range; str, float and
/// other types are refused (TypeError), out-of-range values raise OverflowError.
std::size_t to_size(nb::handle obj, const char* arg_name);
uint32_t to_u32(nb::handle obj, const char* arg_name);
std::optional<std::size_t> to_optional_size(nb::handle obj, const char* arg_name);  ///< None -> nullopt
std::string to_string(nb::handle obj, const char* arg_name);
std::optional<std::string> to_optional_string(nb::handle obj, const char* arg_name);  ///< None -> nullopt
/// A Python bool (or NumPy's bool); anything else is a TypeError naming the argument.
bool to_bool(nb::handle obj, const char* arg_name);

/// A real number (int or float; not bool, str or complex) as a double; TypeError naming the
/// argument (and `where`, appended to the expectation) otherwise.
double to_real(nb::handle obj, const char* arg_name, const std::string& where = {});
/// A sequence of (index, number) pairs.
std::vector<std::pair<std::size_t, double>> to_index_value_pairs(nb::handle obj, const char* arg_name);
/// A sequence of (x, y) pairs of real numbers.
std::vector<std::array<double, 2>> to_real_pairs(nb::handle obj, const char* arg_name);
/// A sequence of integers in 0..2^32-1.
std::vector<uint32_t> to_u32_list(nb::handle obj, const char* arg_name, const char* what);
/// Check types: a sequence of integers of any value; values beyond 64 bits become -1 (they
/// name no check type either way).
std::vector<int64_t> to_check_types(nb::handle obj, const char* arg_name);
/// A sequence of integers in 0..255.
std::vector<uint8_t> to_u8_list(nb::handle obj, const char* arg_name, const char* what);

/// A sequence of rounds, each bytes/bytearray (taken as they are) or a sequence of ints in
/// 0..255; TypeError/OverflowError naming `arg_name` and the position otherwise.
std::vector<std::vector<uint8_t>> to_byte_rounds(nb::handle obj, const char* arg_name);

/// Decimal text of a 128-bit count.
using sizes::decimal;

/// Emits `message` through Python's warnings.warn with category DeprecationWarning (default
/// stack level: the caller's line). When warnings are turned into errors the exception
/// propagates (nb::python_error).
void warn_deprecated(const char* message);

/// Shared/exclusive borrow tracking of one instance. Decodes take shared borrows (held for a
/// whole batch, across the released interpreter lock); weight setters take exclusive ones.
/// A conflicting borrow is refused with RuntimeError instead of waiting. A forked child
/// starts with no borrows: the threads that held them in the parent do not exist there.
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
        uint64_t generation_;
    };
    class Exclusive {
    public:
        explicit Exclusive(BorrowState& s);
        ~Exclusive();
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;

    private:
        BorrowState& s_;
        uint64_t generation_;
    };

private:
    // High 32 bits: the fork generation the borrows belong to (a counter bumped in every
    // forked child; borrows of an older generation were taken by threads that do not run in
    // this process and count as released). Low 32 bits: the number of shared borrows, or
    // all ones while exclusively borrowed. One word, so a stale generation is replaced in the
    // same compare-and-swap that takes the borrow.
    std::atomic<uint64_t> state_{0};
};

/// Class docstring in text-signature form; `sig` is "Name(params)".
std::string class_doc(const char* sig, const char* doc);

/// Registers class T under `name` with its docstring in text-signature form, kept visible in
/// __doc__ as well (the interpreter would otherwise strip the signature line from it).
template <class T>
nb::class_<T> bind_class(nb::module_& m, const char* name, const char* sig, const char* doc) {
    const std::string text = class_doc(sig, doc);
    nb::class_<T> cls(m, name, text.c_str());
    cls.attr("__doc__") = nb::str(text.c_str());
    return cls;
}

}  // namespace velnor::py

