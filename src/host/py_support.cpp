/*
 * Turns Python arguments into C++ values and NumPy arrays into borrowed views, and builds new
 * NumPy results. borrow_bytes and borrow_doubles check dtype, rank, byte order and writability,
 * then work out the byte range an array touches. They refuse a range that overlaps one a
 * ReleasedArrays registered for a batch running without the interpreter lock. BorrowState packs
 * shared and exclusive borrow counts of an instance into one atomic word tagged with a fork
 * generation; a child-side fork handler clears the registered ranges and bumps that generation, so
 * a child forgets its parent's borrows. The sequence converters raise TypeError for a wrong kind
 * and OverflowError for an integer out of range.
 */
#include "host/py_support.hpp"

// The only translation unit that talks to NumPy's C API.
#define NPY_NO_DEPRECATED_API NPY_1_22_API_VERSION
#define NPY_TARGET_VERSION NPY_1_22_API_VERSION
#include <numpy/arrayobject.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/errors.hpp"

namespace velnor::py {

// The message is a runtime format string with kNotContiguous as its only argument, so each {} in
// it becomes that text and a literal brace must be doubled.
void throw_value_error_with_description(const char* message) {
    throw ValueError(fmt::format(fmt::runtime(message), kNotContiguous));
}

// A failed import leaves NumPy's Python error set, and python_error carries it out unchanged.
void init_numpy_api() {
    if (PyArray_ImportNumPyAPI() < 0) throw nb::python_error();
}

namespace {

// Text for type errors: a non-array gives its type name, an array gives e.g. "2-D array of dtype
// uint8". PyErr_Clear drops any error from the str() call so the caller's TypeError can still be
// raised.
std::string describe(PyObject* obj) {
    if (!PyArray_Check(obj)) return Py_TYPE(obj)->tp_name;
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    PyObject* dt = PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr)));
    std::string dtype = dt ? PyUnicode_AsUTF8(dt) : "?";
    Py_XDECREF(dt);
    PyErr_Clear();
    return fmt::format("{}-D array of dtype {}", PyArray_NDIM(arr), dtype);
}

}  // namespace

namespace {

/// Arrays borrowed by batches running without the interpreter lock. Only touched with the
/// lock held, so it needs no lock of its own.
struct HeldRange {
    // Half-open byte range [lo, hi) covering every element the borrowed array can reach.
    const uint8_t* lo;
    const uint8_t* hi;
    // Set when the batch writes the array, so even a read of an overlapping range conflicts.
    bool exclusive;
    // Ties the entry to the ReleasedArrays that added it, so identical ranges held twice are
    // removed one at a time.
    uint64_t id;
};
// Created at load, so that the fork handler below never allocates.
std::vector<HeldRange>* const g_held_ranges = new std::vector<HeldRange>();
std::vector<HeldRange>& held_ranges() { return *g_held_ranges; }
// Ids start at 1 and only grow; touched only with the interpreter lock held, like the list.
uint64_t g_next_held_id = 1;

/// Bumped in every forked child. Arrays and instances borrowed by threads of the parent stay
/// borrowed forever in a child (those threads do not run there), so the child forgets them.
std::atomic<uint64_t> g_fork_generation{0};

void forget_parent_borrows_in_child() {
    // Runs in the child right after fork, single-threaded, before any Python code.
    held_ranges().clear();
    // Relaxed order suffices here because the child has one thread at this point.
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// Registered during static initialisation; only the child hook is given, so nothing runs in the
// parent around a fork.
[[maybe_unused]] const int g_atfork_registered = pthread_atfork(nullptr, nullptr, forget_parent_borrows_in_child);

// A read conflicts only with an exclusive hold, a write with any hold. With [100,110) held
// non-exclusively, reading [105,120) passes but writing it throws, since 105 < 110 and 100 < 120.
// A null lo (empty array) never conflicts.
void check_not_held(const uint8_t* lo, const uint8_t* hi, bool writing, const char* name) {
    const auto& held = held_ranges();
    if (held.empty() || lo == nullptr) return;
    for (const HeldRange& h : held) {
        if ((writing || h.exclusive) && lo < h.hi && h.lo < hi)
            throw RuntimeError(fmt::format("{}: the array is in use by a batch running on another thread", name));
    }
}

template <class T>
ArrayView<T> borrow_array(nb::handle obj, int ndim, bool writable, const char* name, int type_num,
                          const char* dtype_name) {
    PyObject* o = obj.ptr();
    auto* arr = reinterpret_cast<PyArrayObject*>(o);
    // A negative ndim accepts any rank; a byte-swapped array is refused because the data is read
    // in native order.
    if (!PyArray_Check(o) || PyArray_TYPE(arr) != type_num || !PyArray_ISNOTSWAPPED(arr) ||
        (ndim >= 0 && PyArray_NDIM(arr) != ndim)) {
        const std::string want = ndim >= 0 ? fmt::format("a {}-D numpy.ndarray", ndim) : std::string("a numpy.ndarray");
        throw nb::type_error(
            fmt::format("{}: expected {} of dtype {}, got {}", name, want, dtype_name, describe(o)).c_str());
    }
    if (writable && !PyArray_ISWRITEABLE(arr))
        throw nb::type_error(fmt::format("{}: the output array is read-only", name).c_str());
    ArrayView<T> b;
    b.data = static_cast<T*>(PyArray_DATA(arr));
    b.ndim = PyArray_NDIM(arr);
    b.size = static_cast<std::size_t>(PyArray_SIZE(arr));
    // Recorded for the caller; contiguity is not required here.
    b.contiguous = PyArray_IS_C_CONTIGUOUS(arr);
    const npy_intp* dims = PyArray_DIMS(arr);
    const npy_intp* strides = PyArray_STRIDES(arr);
    // lo and hi are byte offsets from data to the lowest and highest element start. With 5 doubles
    // at stride -8, span is 4 * -8 = -32, so lo = -32, hi = 0 and the range is [data-32, data+8).
    std::ptrdiff_t lo = 0, hi = 0;
    for (int d = 0; d < b.ndim; ++d) {
        b.shape[static_cast<std::size_t>(d)] = static_cast<std::size_t>(dims[d]);
        // A zero-length axis makes the array empty; its span would be negative and is skipped.
        if (dims[d] == 0) continue;
        const std::ptrdiff_t span = static_cast<std::ptrdiff_t>(dims[d] - 1) * strides[d];
        if (span < 0) lo += span;
        else hi += span;
    }
    // An empty array gets no range, and check_not_held ignores a null lo.
    if (b.size > 0) {
        const auto* base = reinterpret_cast<const uint8_t*>(b.data);
        b.lo = base + lo;
        b.hi = base + hi + static_cast<std::ptrdiff_t>(sizeof(T));
    }
    check_not_held(b.lo, b.hi, writable, name);
    return b;
}

}  // namespace

Bytes borrow_bytes(nb::handle obj, int ndim, bool writable, const char* name) {
    return borrow_array<uint8_t>(obj, ndim, writable, name, NPY_UINT8, "uint8");
}

// Double arrays are only read, so they are never borrowed writable.
Doubles borrow_doubles(nb::handle obj, int ndim, const char* name) {
    return borrow_array<double>(obj, ndim, false, name, NPY_FLOAT64, "float64");
}

// Same half-open overlap test as check_not_held; an empty side never overlaps. Fails with
// TypeError, like the other argument checks.
void require_disjoint(const Bytes& input, const Bytes& output, const char* output_name) {
    if (input.size == 0 || output.size == 0) return;
    if (input.lo < output.hi && output.lo < input.hi)
        throw nb::type_error(fmt::format("{}: output array shares memory with an input array", output_name).c_str());
}

// Each id is removed once by moving the last entry into its slot, so the order of the list is not
// kept. In a forked child the list was already cleared, so the ids are not found and nothing
// changes.
ReleasedArrays::~ReleasedArrays() {
    auto& held = held_ranges();
    for (uint64_t id : ids_) {
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (held[i].id == id) {
                held[i] = held.back();
                held.pop_back();
                break;
            }
        }
    }
}

// Empty arrays (null lo) are not registered, and their ids are not recorded.
void ReleasedArrays::add(const uint8_t* lo, const uint8_t* hi, bool exclusive) {
    if (lo == nullptr) return;
    const uint64_t id = g_next_held_id++;
    held_ranges().push_back({lo, hi, exclusive, id});
    ids_.push_back(id);
}

namespace {

// The product is taken in 128 bits so it cannot wrap: 2^32 x 2^32 = 2^64 exceeds PTRDIFF_MAX and
// raises ValueError instead of allocating a wrong size.
void check_addressable(std::size_t rows, std::size_t cols) {
    const auto max = static_cast<unsigned __int128>(PTRDIFF_MAX);
    if (rows > max || cols > max || static_cast<unsigned __int128>(rows) * cols > max)
        throw ValueError(fmt::format("a result of {} x {} bytes is too large to allocate", rows, cols));
}

}  // namespace

// data receives the zeroed buffer of the returned array and stays valid as long as that object
// lives.
nb::object new_zeroed_1d(std::size_t n, uint8_t*& data) {
    check_addressable(1, n);
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    PyObject* arr = PyArray_ZEROS(1, dims, NPY_UINT8, 0);
    if (!arr) throw nb::python_error();
    data = static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
    return nb::steal(arr);
}

nb::object new_zeroed_2d(std::size_t rows, std::size_t cols, uint8_t*& data) {
    check_addressable(rows, cols);
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    PyObject* arr = PyArray_ZEROS(2, dims, NPY_UINT8, 0);
    if (!arr) throw nb::python_error();
    data = static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
    return nb::steal(arr);
}

nb::object new_zeroed_1d_f64(std::size_t n, double*& data) {
    // Passing sizeof(double) as the row count checks the byte size n * 8; the message then reads
    // "8 x n bytes".
    check_addressable(sizeof(double), n);
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    PyObject* arr = PyArray_ZEROS(1, dims, NPY_FLOAT64, 0);
    if (!arr) throw nb::python_error();
    data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
    return nb::steal(arr);
}

namespace {

nb::object adopt(ZeroedBytes&& buf, int ndim, npy_intp* dims) {
    // The capsule owns the allocated block; the array's data may start inside it (aligned
    // buffers), so the two pointers are kept apart.
    const ZeroedBytes::Released r = buf.release();
    // From here the capsule owns the block and frees it on destruction; until it exists, the block
    // must be freed by hand.
    PyObject* cap = PyCapsule_New(r.block, nullptr, [](PyObject* c) { std::free(PyCapsule_GetPointer(c, nullptr)); });
    if (!cap) {
        std::free(r.block);
        throw nb::python_error();
    }
    uint8_t* p = r.data;
    // Explicit row-major strides, so even a zero-width array reports its row stride.
    npy_intp strides[2] = {ndim == 2 ? dims[1] : 1, 1};
    PyObject* arr = PyArray_New(&PyArray_Type, ndim, dims, NPY_UINT8, strides, p, 0, NPY_ARRAY_CARRAY, nullptr);
    if (!arr) {
        // Dropping the capsule frees the block, because the array never took it.
        Py_DECREF(cap);
        throw nb::python_error();
    }
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), cap) < 0) {  // steals cap
        // The capsule was already stolen, so only the array is released here.
        Py_DECREF(arr);
        throw nb::python_error();
    }
    return nb::steal(arr);
}

}  // namespace

nb::object adopt_2d(ZeroedBytes&& buf, std::size_t rows, std::size_t cols) {
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    return adopt(std::move(buf), 2, dims);
}

// Text is a Python sequence too; callers use this to keep a string from being read as a sequence
// of characters or bytes.
bool is_text(PyObject* o) { return PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o); }

nb::object as_sequence(nb::handle obj, const char* arg_name, const char* what) {
    // Sequences only: sets, dicts and generators have no defined order.
    if (!is_text(obj.ptr()) && PySequence_Check(obj.ptr())) {
        // PySequence_Fast yields a list or tuple; its own error message is never shown, because it
        // is cleared and replaced by the TypeError below.
        if (PyObject* seq = PySequence_Fast(obj.ptr(), "")) return nb::steal(seq);
        PyErr_Clear();
    }
    throw nb::type_error(fmt::format("{}: expected {}, got {}", arg_name, what, Py_TYPE(obj.ptr())->tp_name).c_str());
}

// Each entry passes through __index__, so True counts as 1 here. [[0, 3], [1]] gives two checks; a
// value outside 0..4294967295 raises OverflowError naming its [i][j] position.
Checks to_index_lists(nb::handle obj, const char* arg_name) {
    static constexpr const char* kWhat = "a sequence of sequences of non-negative integers";
    nb::object outer = as_sequence(obj, arg_name, kWhat);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(outer.ptr());
    PyObject** rows = PySequence_Fast_ITEMS(outer.ptr());
    Checks out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object inner = as_sequence(rows[i], arg_name, kWhat);
        const Py_ssize_t m = PySequence_Fast_GET_SIZE(inner.ptr());
        PyObject** items = PySequence_Fast_ITEMS(inner.ptr());
        auto& check = out[static_cast<std::size_t>(i)];
        check.reserve(static_cast<std::size_t>(m));
        for (Py_ssize_t j = 0; j < m; ++j) {
            PyObject* idx = PyNumber_Index(items[j]);
            if (!idx) {
                PyErr_Clear();
                throw nb::type_error(fmt::format("{}: expected integers, got {} at [{}][{}]", arg_name,
                                                 Py_TYPE(items[j])->tp_name, i, j).c_str());
            }
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
            Py_DECREF(idx);
            if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL) {
                PyErr_Clear();
                PyErr_Format(PyExc_OverflowError, "%s: index at [%zd][%zd] is outside 0..4294967295", arg_name, i, j);
                throw nb::python_error();
            }
            check.push_back(static_cast<uint32_t>(v));
        }
    }
    return out;
}

// Strings are refused even when numeric-looking; other numbers convert through float(), and a
// conversion error from it propagates as it is.
std::vector<double> to_doubles(nb::handle obj, const char* arg_name) {
    nb::object seq = as_sequence(obj, arg_name, "a sequence of numbers");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<double> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (is_text(items[i]) || !PyNumber_Check(items[i]))
            throw nb::type_error(fmt::format("{}: expected numbers, got {} at [{}]", arg_name,
                                             Py_TYPE(items[i])->tp_name, i).c_str());
        const double v = PyFloat_AsDouble(items[i]);
        if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
        out[static_cast<std::size_t>(i)] = v;
    }
    return out;
}

namespace {

// bool, float and text are refused as integers; any other object with __index__ is accepted. The
// sign is tested first so a negative never reaches the unsigned conversion. With max 4294967295,
// 2**32 raises "x: 4294967296 is outside 0..4294967295".
unsigned long long to_index_in_range(nb::handle obj, const char* arg_name, unsigned long long max) {
    PyObject* o = obj.ptr();
    if (PyBool_Check(o) || (!PyLong_Check(o) && (PyFloat_Check(o) || is_text(o) || !PyIndex_Check(o))))
        throw nb::type_error(fmt::format("{}: expected an integer, got {}", arg_name, Py_TYPE(o)->tp_name).c_str());
    nb::object idx = nb::steal(PyNumber_Index(o));
    if (!idx.is_valid()) throw nb::python_error();
    const bool negative = _PyLong_Sign(idx.ptr()) < 0;
    unsigned long long v = negative ? 0 : PyLong_AsUnsignedLongLong(idx.ptr());
    // A value too large for 64 bits sets an overflow error and returns all ones; the error is
    // cleared and the range message below replaces it.
    if (!negative && v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) PyErr_Clear();
    else if (!negative && v <= max) return v;
    PyObject* text = PyObject_Str(idx.ptr());
    std::string shown = text ? PyUnicode_AsUTF8(text) : "?";
    Py_XDECREF(text);
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError, fmt::format("{}: {} is outside 0..{}", arg_name, shown, max).c_str());
    throw nb::python_error();
}

}  // namespace

std::size_t to_size(nb::handle obj, const char* arg_name) {
    return static_cast<std::size_t>(to_index_in_range(obj, arg_name, SIZE_MAX));
}

uint32_t to_u32(nb::handle obj, const char* arg_name) {
    return static_cast<uint32_t>(to_index_in_range(obj, arg_name, 0xFFFFFFFFull));
}

// None means "not given"; anything else must pass to_size.
std::optional<std::size_t> to_optional_size(nb::handle obj, const char* arg_name) {
    if (obj.is_none()) return std::nullopt;
    return to_size(obj, arg_name);
}

// Only str is accepted, bytes included in the refusal. The size is passed on, so embedded NULs are
// kept.
std::string to_string(nb::handle obj, const char* arg_name) {
    if (!PyUnicode_Check(obj.ptr()))
        throw nb::type_error(fmt::format("{}: expected str, got {}", arg_name, Py_TYPE(obj.ptr())->tp_name).c_str());
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(obj.ptr(), &n);
    if (!p) throw nb::python_error();
    return std::string(p, static_cast<std::size_t>(n));
}

std::optional<std::string> to_optional_string(nb::handle obj, const char* arg_name) {
    if (obj.is_none()) return std::nullopt;
    return to_string(obj, arg_name);
}

// Integers, even 0 and 1, are refused; only Python and NumPy bools pass.
bool to_bool(nb::handle obj, const char* arg_name) {
    PyObject* o = obj.ptr();
    // NumPy's bool is no subclass of bool; its type name identifies it without a NumPy import.
    if (PyBool_Check(o) || std::strcmp(Py_TYPE(o)->tp_name, "numpy.bool") == 0 ||
        std::strcmp(Py_TYPE(o)->tp_name, "numpy.bool_") == 0) {
        const int v = PyObject_IsTrue(o);
        if (v < 0) throw nb::python_error();
        return v != 0;
    }
    throw nb::type_error(fmt::format("{}: expected bool, got {}", arg_name, Py_TYPE(o)->tp_name).c_str());
}

namespace {
const char* py_type_name(nb::handle h) { return Py_TYPE(h.ptr())->tp_name; }
}  // namespace

// where is appended to the message, e.g. "w: expected a number as the weight at [3], got str".
// bool, text and complex are refused, and a failed float() is replaced by that TypeError.
double to_real(nb::handle obj, const char* arg_name, const std::string& where) {
    PyObject* o = obj.ptr();
    if (!PyBool_Check(o) && !is_text(o) && !PyComplex_Check(o) && PyNumber_Check(o)) {
        const double v = PyFloat_AsDouble(o);
        if (!(v == -1.0 && PyErr_Occurred())) return v;
        PyErr_Clear();
    }
    throw nb::type_error(fmt::format("{}: expected a number{}, got {}", arg_name, where, py_type_name(obj)).c_str());
}

namespace {

/// Item i of a sequence as a fast sequence of exactly two entries; TypeError naming the
/// argument, what was expected and the position otherwise.
nb::object pair_at(PyObject* item, const char* arg_name, const char* what, Py_ssize_t i) {
    // Text is not split into pairs; an iterable that PySequence_Fast rejects, or one of any length
    // but two, gets the TypeError.
    nb::object pair;
    if (!is_text(item) && PySequence_Check(item)) {
        pair = nb::steal(PySequence_Fast(item, ""));
        if (!pair.is_valid()) PyErr_Clear();
    }
    if (!pair.is_valid() || PySequence_Fast_GET_SIZE(pair.ptr()) != 2)
        throw nb::type_error(
            fmt::format("{}: expected {} at [{}], got {}", arg_name, what, i, py_type_name(item)).c_str());
    return pair;
}

}  // namespace

// The qubit goes through to_size, so a bool is refused and a negative raises OverflowError. [(0,
// 1.5), (3, 2)] gives {(0, 1.5), (3, 2.0)}.
std::vector<std::pair<std::size_t, double>> to_index_value_pairs(nb::handle obj, const char* arg_name) {
    nb::object seq = as_sequence(obj, arg_name, "a sequence of (qubit, weight) pairs");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<std::pair<std::size_t, double>> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const nb::object pair = pair_at(items[i], arg_name, "a (qubit, weight) pair", i);
        PyObject** two = PySequence_Fast_ITEMS(pair.ptr());
        const std::size_t q = to_size(two[0], arg_name);
        const double w = to_real(two[1], arg_name, fmt::format(" as the weight at [{}]", i));
        out.emplace_back(q, w);
    }
    return out;
}

std::vector<std::array<double, 2>> to_real_pairs(nb::handle obj, const char* arg_name) {
    nb::object seq = as_sequence(obj, arg_name, "a sequence of (x, y) pairs");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<std::array<double, 2>> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const nb::object pair = pair_at(items[i], arg_name, "an (x, y) pair", i);
        PyObject** two = PySequence_Fast_ITEMS(pair.ptr());
        // x is converted before y, so a pair bad in both reports x.
        out.push_back({to_real(two[0], arg_name, fmt::format(" as x at [{}]", i)),
                       to_real(two[1], arg_name, fmt::format(" as y at [{}]", i))});
    }
    return out;
}

namespace {

/// A sequence of integers in 0 ..= max(T), each converted as a count.
template <class T>
std::vector<T> to_uint_list(nb::handle obj, const char* arg_name, const char* what) {
    nb::object seq = as_sequence(obj, arg_name, what);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    // Entries are range-checked against max(T), so for uint8_t a 256 raises OverflowError.
    std::vector<T> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        out[static_cast<std::size_t>(i)] =
            static_cast<T>(to_index_in_range(items[i], arg_name, std::numeric_limits<T>::max()));
    return out;
}

}  // namespace

std::vector<int64_t> to_check_types(nb::handle obj, const char* arg_name) {
    nb::object seq = as_sequence(obj, arg_name, "a sequence of integers");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<int64_t> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* o = items[i];
        // The same kind checks as to_index_in_range, but any sign is accepted.
        if (PyBool_Check(o) || (!PyLong_Check(o) && (PyFloat_Check(o) || is_text(o) || !PyIndex_Check(o))))
            throw nb::type_error(
                fmt::format("{}: expected an integer, got {} at [{}]", arg_name, Py_TYPE(o)->tp_name, i).c_str());
        nb::object idx = nb::steal(PyNumber_Index(o));
        if (!idx.is_valid()) throw nb::python_error();
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        // A value beyond the 64-bit range is stored as -1 instead of raising.
        out[static_cast<std::size_t>(i)] = overflow ? -1 : v;
    }
    return out;
}

std::vector<uint32_t> to_u32_list(nb::handle obj, const char* arg_name, const char* what) {
    return to_uint_list<uint32_t>(obj, arg_name, what);
}

std::vector<uint8_t> to_u8_list(nb::handle obj, const char* arg_name, const char* what) {
    return to_uint_list<uint8_t>(obj, arg_name, what);
}

namespace {

// where follows the argument name, e.g. "r[2][5]: expected an integer, got float".
[[noreturn]] void rounds_type_error(const char* arg_name, nb::handle got, const std::string& where, const char* what) {
    throw nb::type_error(
        fmt::format("{}{}: expected {}, got {}", arg_name, where, what, Py_TYPE(got.ptr())->tp_name).c_str());
}

// Unlike as_sequence, any iterable that PySequence_Fast accepts passes here, not just sequences;
// only str is refused up front.
nb::object rounds_sequence(const char* arg_name, nb::handle obj, const std::string& where, const char* what) {
    if (PyUnicode_Check(obj.ptr())) rounds_type_error(arg_name, obj, where, what);
    PyObject* seq = PySequence_Fast(obj.ptr(), "");
    if (!seq) {
        PyErr_Clear();
        rounds_type_error(arg_name, obj, where, what);
    }
    return nb::steal(seq);
}

/// One round: bytes/bytearray taken as they are, any other sequence item by item as ints
/// in 0..255 (TypeError for a non-integer, OverflowError for a value out of range).
std::vector<uint8_t> to_round(const char* arg_name, nb::handle obj, Py_ssize_t t) {
    // bytes and bytearray are copied byte for byte with no range check, since every byte is
    // already in 0..255.
    if (PyBytes_Check(obj.ptr())) {
        const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj.ptr()));
        return {p, p + PyBytes_GET_SIZE(obj.ptr())};
    }
    if (PyByteArray_Check(obj.ptr())) {
        const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(obj.ptr()));
        return {p, p + PyByteArray_GET_SIZE(obj.ptr())};
    }
    nb::object seq = rounds_sequence(arg_name, obj, fmt::format("[{}]", t), "a sequence of byte values");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<uint8_t> round(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* idx = PyNumber_Index(items[k]);
        if (!idx) {
            PyErr_Clear();
            rounds_type_error(arg_name, items[k], fmt::format("[{}][{}]", t, k), "an integer");
        }
        int overflow = 0;
        // Goes through __index__, so True becomes 1 and a float raises TypeError.
        const long v = PyLong_AsLongAndOverflow(idx, &overflow);
        Py_DECREF(idx);
        if (overflow != 0 || v < 0 || v > 255) {
            PyErr_Clear();
            PyErr_Format(PyExc_OverflowError, "%s[%zd][%zd]: value is outside 0..255", arg_name, t, k);
            throw nb::python_error();
        }
        round[static_cast<std::size_t>(k)] = static_cast<uint8_t>(v);
    }
    return round;
}

}  // namespace

// A bare bytes or bytearray at the top level is refused so it is not read as rounds of single
// bytes. [[0, 1], [1, 0]] gives two rounds of two bytes; rounds may differ in length.
std::vector<std::vector<uint8_t>> to_byte_rounds(nb::handle obj, const char* arg_name) {
    if (PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr()))
        rounds_type_error(arg_name, obj, "", "a sequence of rounds");
    nb::object seq = rounds_sequence(arg_name, obj, "", "a sequence of rounds");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<std::vector<uint8_t>> rounds;
    rounds.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t t = 0; t < n; ++t) rounds.push_back(to_round(arg_name, items[t], t));
    return rounds;
}


namespace {

// The state word holds the fork generation in its high 32 bits and the borrow count in its low 32;
// a count of all ones marks an exclusive borrow.
constexpr uint64_t kCountMask = 0xFFFFFFFFull;
constexpr uint64_t kExclusive = kCountMask;

// Masked to 32 bits so the generation fits the high half of the state word.
uint64_t current_generation() { return g_fork_generation.load(std::memory_order_relaxed) & kCountMask; }

}  // namespace

// A word tagged with another generation counts as zero borrows, so a child ignores its parent's.
// In generation 1, (1<<32)|2 becomes (1<<32)|3, and a parent's exclusive word (0<<32)|kExclusive
// becomes (1<<32)|1. The CAS retries under contention and acquires on success.
BorrowState::Shared::Shared(BorrowState& s) : s_(s), generation_(current_generation()) {
    uint64_t cur = s_.state_.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        const uint64_t count = (cur >> 32) == generation_ ? cur & kCountMask : 0;
        if (count == kExclusive) throw RuntimeError("Already mutably borrowed");
        next = (generation_ << 32) | (count + 1);
    } while (!s_.state_.compare_exchange_weak(cur, next, std::memory_order_acquire));
}
BorrowState::Shared::~Shared() {
    // A borrow taken before a fork belongs to an older generation: the child already counts
    // it as released, so it must not be subtracted from the child's borrows.
    uint64_t cur = s_.state_.load(std::memory_order_relaxed);
    // Once the word carries another generation the loop ends without changing it.
    while ((cur >> 32) == generation_ &&
           !s_.state_.compare_exchange_weak(cur, cur - 1, std::memory_order_release)) {
    }
}

// Succeeds only when the current generation has no borrows, then marks the word exclusive for that
// generation.
BorrowState::Exclusive::Exclusive(BorrowState& s) : s_(s), generation_(current_generation()) {
    uint64_t cur = s_.state_.load(std::memory_order_relaxed);
    do {
        const uint64_t count = (cur >> 32) == generation_ ? cur & kCountMask : 0;
        if (count != 0) throw RuntimeError("Already borrowed");
    } while (!s_.state_.compare_exchange_weak(cur, (generation_ << 32) | kExclusive, std::memory_order_acquire));
}
BorrowState::Exclusive::~Exclusive() {
    uint64_t cur = s_.state_.load(std::memory_order_relaxed);
    // Releases to a zero count in the same generation; a word already retagged by a fork is left
    // alone.
    while ((cur >> 32) == generation_ &&
           !s_.state_.compare_exchange_weak(cur, generation_ << 32, std::memory_order_release)) {
    }
}

// Goes through Python's warnings module, so it needs the interpreter lock; when warnings are
// turned into errors, the raised exception propagates as python_error.
void warn_deprecated(const char* message) {
    nb::module_ warnings = nb::module_::import_("warnings");
    warnings.attr("warn")(nb::str(message), nb::handle(PyExc_DeprecationWarning));
}

// Puts the signature, a "--" line and a blank line before the text, the layout Python reads as a
// text signature in a docstring.
std::string class_doc(const char* sig, const char* doc) { return fmt::format("{}\n--\n\n{}", sig, doc); }

}  // namespace velnor::py
