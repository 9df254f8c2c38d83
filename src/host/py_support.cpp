#include "host/py_support.hpp"

// The only translation unit that talks to NumPy's C API.
#define NPY_NO_DEPRECATED_API NPY_1_22_API_VERSION
#define NPY_TARGET_VERSION NPY_1_22_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/errors.hpp"

namespace velnor::py {

void throw_value_error_with_description(const char* message) {
    throw ValueError(fmt::format(fmt::runtime(message), kNotContiguous));
}

void init_numpy_api() {
    if (PyArray_ImportNumPyAPI() < 0) throw nb::python_error();
}

namespace {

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

Bytes borrow_bytes(nb::handle obj, int ndim, bool writable, const char* name) {
    PyObject* o = obj.ptr();
    if (!PyArray_Check(o) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(o)) != NPY_UINT8 ||
        PyArray_NDIM(reinterpret_cast<PyArrayObject*>(o)) != ndim) {
        throw nb::type_error(fmt::format("{}: expected a {}-D numpy.ndarray of dtype uint8, got {}", name, ndim,
                                         describe(o)).c_str());
    }
    auto* arr = reinterpret_cast<PyArrayObject*>(o);
    if (writable && !PyArray_ISWRITEABLE(arr))
        throw nb::type_error(fmt::format("{}: the output array is read-only", name).c_str());
    Bytes b;
    b.data = static_cast<uint8_t*>(PyArray_DATA(arr));
    b.ndim = ndim;
    b.size = static_cast<std::size_t>(PyArray_SIZE(arr));
    b.contiguous = PyArray_IS_C_CONTIGUOUS(arr);
    const npy_intp* dims = PyArray_DIMS(arr);
    const npy_intp* strides = PyArray_STRIDES(arr);
    std::ptrdiff_t lo = 0, hi = 0;
    for (int d = 0; d < ndim; ++d) {
        b.shape[d] = static_cast<std::size_t>(dims[d]);
        if (dims[d] == 0) continue;
        const std::ptrdiff_t span = static_cast<std::ptrdiff_t>(dims[d] - 1) * strides[d];
        if (span < 0) lo += span;
        else hi += span;
    }
    if (b.size > 0) {
        b.lo = b.data + lo;
        b.hi = b.data + hi + 1;
    }
    return b;
}

std::string shape_string(const Bytes& a) {
    std::string s = "[";
    for (int d = 0; d < a.ndim; ++d) {
        if (d) s += ", ";
        s += std::to_string(a.shape[d]);
    }
    return s + "]";
}

void require_disjoint(const Bytes& input, const Bytes& output, const char* output_name) {
    if (input.size == 0 || output.size == 0) return;
    if (input.lo < output.hi && output.lo < input.hi)
        throw nb::type_error(fmt::format("{}: output array shares memory with an input array", output_name).c_str());
}

nb::object new_zeroed_1d(std::size_t n, uint8_t*& data) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    PyObject* arr = PyArray_ZEROS(1, dims, NPY_UINT8, 0);
    if (!arr) throw nb::python_error();
    data = static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
    return nb::steal(arr);
}

nb::object new_zeroed_2d(std::size_t rows, std::size_t cols, uint8_t*& data) {
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    PyObject* arr = PyArray_ZEROS(2, dims, NPY_UINT8, 0);
    if (!arr) throw nb::python_error();
    data = static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
    return nb::steal(arr);
}

namespace {

nb::object adopt(ZeroedBytes&& buf, int ndim, npy_intp* dims) {
    uint8_t* p = buf.release();
    PyObject* cap = PyCapsule_New(p, nullptr, [](PyObject* c) { std::free(PyCapsule_GetPointer(c, nullptr)); });
    if (!cap) {
        std::free(p);
        throw nb::python_error();
    }
    // Explicit row-major strides, so even a zero-width array reports its row stride.
    npy_intp strides[2] = {ndim == 2 ? dims[1] : 1, 1};
    PyObject* arr = PyArray_New(&PyArray_Type, ndim, dims, NPY_UINT8, strides, p, 0, NPY_ARRAY_CARRAY, nullptr);
    if (!arr) {
        Py_DECREF(cap);
        throw nb::python_error();
    }
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), cap) < 0) {  // steals cap
        Py_DECREF(arr);
        throw nb::python_error();
    }
    return nb::steal(arr);
}

}  // namespace

nb::object adopt_1d(ZeroedBytes&& buf) {
    npy_intp dims[1] = {static_cast<npy_intp>(buf.size())};
    return adopt(std::move(buf), 1, dims);
}

nb::object adopt_2d(ZeroedBytes&& buf, std::size_t rows, std::size_t cols) {
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    return adopt(std::move(buf), 2, dims);
}

bool strict_index(PyObject* obj, unsigned long long max, unsigned long long& out) noexcept {
    if (!PyLong_Check(obj)) {
        // __index__ admits NumPy integers; floats, strings and bytes never convert silently.
        if (PyFloat_Check(obj) || PyUnicode_Check(obj) || PyBytes_Check(obj) || !PyIndex_Check(obj)) return false;
    }
    PyObject* idx = PyNumber_Index(obj);
    if (!idx) {
        PyErr_Clear();
        return false;
    }
    if (_PyLong_Sign(idx) < 0) {
        Py_DECREF(idx);
        return false;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(idx);
    Py_DECREF(idx);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (v > max) return false;
    out = v;
    return true;
}

namespace {

bool is_text(PyObject* o) { return PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o); }

/// New reference to a fast sequence, or a TypeError naming the argument.
nb::object fast_sequence(nb::handle obj, const char* arg_name, const char* what) {
    if (is_text(obj.ptr()))
        throw nb::type_error(fmt::format("{}: expected {}, got {}", arg_name, what, Py_TYPE(obj.ptr())->tp_name).c_str());
    PyObject* seq = PySequence_Fast(obj.ptr(), "");
    if (!seq) {
        PyErr_Clear();
        throw nb::type_error(fmt::format("{}: expected {}, got {}", arg_name, what, Py_TYPE(obj.ptr())->tp_name).c_str());
    }
    return nb::steal(seq);
}

}  // namespace

Checks to_index_lists(nb::handle obj, const char* arg_name) {
    static constexpr const char* kWhat = "a sequence of sequences of non-negative integers";
    nb::object outer = fast_sequence(obj, arg_name, kWhat);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(outer.ptr());
    PyObject** rows = PySequence_Fast_ITEMS(outer.ptr());
    Checks out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object inner = fast_sequence(rows[i], arg_name, kWhat);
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

std::vector<double> to_doubles(nb::handle obj, const char* arg_name) {
    nb::object seq = fast_sequence(obj, arg_name, "a sequence of numbers");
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

HyperedgePolicy to_policy(const std::optional<std::string>& s) {
    if (!s || *s == "reject") return HyperedgePolicy::Reject;
    if (*s == "best_effort_verified") return HyperedgePolicy::BestEffortVerified;
    throw ValueError(fmt::format("unknown hyperedge_policy '{}': expected 'reject' or 'best_effort_verified'", *s));
}

BorrowState::Shared::Shared(BorrowState& s) : s_(s) {
    int64_t cur = s_.state_.load(std::memory_order_relaxed);
    do {
        if (cur < 0) throw RuntimeError("Already mutably borrowed");
    } while (!s_.state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire));
}
BorrowState::Shared::~Shared() { s_.state_.fetch_sub(1, std::memory_order_release); }

BorrowState::Exclusive::Exclusive(BorrowState& s) : s_(s) {
    int64_t expected = 0;
    if (!s_.state_.compare_exchange_strong(expected, -1, std::memory_order_acquire)) throw RuntimeError("Already borrowed");
}
BorrowState::Exclusive::~Exclusive() { s_.state_.store(0, std::memory_order_release); }

std::string class_doc(const char* sig, const char* doc) { return fmt::format("{}\n--\n\n{}", sig, doc); }

// ---------------------------------------------------------------------------------------
// Introspection. nanobind functions carry their signature (nb::sig) and docstring but no
// __signature__ or __text_signature__, so inspect.signature cannot read them. The module
// uses its own nanobind domain, so its function types are private to it; their attribute
// lookup is extended here to answer __doc__, __text_signature__ and __signature__ in the
// interpreter's conventions, derived from the binding-time signature.

namespace {

constexpr const char* kIntrospectSource = R"PY(
import inspect as _inspect

_sig_cache = {}

def _parse(func):
    try:
        sigs = func.__nb_signature__
    except AttributeError:
        return None
    if len(sigs) != 1 or not sigs[0][0].startswith('def '):
        return None
    text, doc = sigs[0][0][4:], sigs[0][1] or ''
    open_at = text.index('(')
    depth = 0
    for close_at in range(open_at, len(text)):
        if text[close_at] == '(':
            depth += 1
        elif text[close_at] == ')':
            depth -= 1
            if depth == 0:
                break
    return text[:open_at], text[open_at:close_at + 1], doc

def _signature(params, bound):
    key = (params, bound)
    sig = _sig_cache.get(key)
    if sig is None:
        ns = {}
        exec('def _f' + params + ': pass', {}, ns)
        sig = _inspect.signature(ns['_f'])
        if bound:
            sig = sig.replace(parameters=list(sig.parameters.values())[1:])
        _sig_cache[key] = sig
    return sig

def lookup(func, name, bound):
    parsed = _parse(func)
    if parsed is None:
        return NotImplemented
    fname, params, doc = parsed
    if name == '__doc__':
        return f'{fname}{params}\n--\n\n{doc}' if doc else f'{fname}{params}\n--\n'
    if name == '__text_signature__':
        return '($self' + params[5:] if params.startswith('(self') else params
    return _signature(params, bound)
)PY";

PyObject* g_lookup = nullptr;
getattrofunc g_func_getattro = nullptr;
getattrofunc g_method_getattro = nullptr;
getattrofunc g_bound_getattro = nullptr;

bool is_introspection_name(PyObject* name) {
    if (!PyUnicode_Check(name)) return false;
    return PyUnicode_CompareWithASCIIString(name, "__doc__") == 0 ||
           PyUnicode_CompareWithASCIIString(name, "__text_signature__") == 0 ||
           PyUnicode_CompareWithASCIIString(name, "__signature__") == 0;
}

PyObject* introspect(PyObject* func, PyObject* name, bool bound, getattrofunc fallback, PyObject* self) {
    PyObject* r = PyObject_CallFunctionObjArgs(g_lookup, func, name, bound ? Py_True : Py_False, nullptr);
    if (r != Py_NotImplemented) return r;
    Py_DECREF(r);
    return fallback(self, name);
}

PyObject* func_getattro(PyObject* self, PyObject* name) {
    if (is_introspection_name(name)) return introspect(self, name, false, g_func_getattro, self);
    return g_func_getattro(self, name);
}

PyObject* method_getattro(PyObject* self, PyObject* name) {
    if (is_introspection_name(name)) return introspect(self, name, false, g_method_getattro, self);
    return g_method_getattro(self, name);
}

PyObject* bound_getattro(PyObject* self, PyObject* name) {
    if (is_introspection_name(name)) {
        PyObject* func = PyObject_GetAttrString(self, "__func__");
        if (!func) return nullptr;
        PyObject* r = introspect(func, name, true, g_bound_getattro, self);
        Py_DECREF(func);
        return r;
    }
    return g_bound_getattro(self, name);
}

void patch(PyTypeObject* t, getattrofunc& saved, getattrofunc ours) {
    if (t->tp_getattro == ours) return;
    saved = t->tp_getattro;
    t->tp_getattro = ours;
    PyType_Modified(t);
}

}  // namespace

void install_introspection(nb::module_& m) {
    nb::dict globals;
    globals["__builtins__"] = nb::module_::import_("builtins");
    PyObject* r = PyRun_String(kIntrospectSource, Py_file_input, globals.ptr(), globals.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
    g_lookup = globals["lookup"].ptr();
    Py_INCREF(g_lookup);  // kept for the life of the process

    // Find the three function types of this module's domain from its own members.
    PyTypeObject* func_t = nullptr;
    PyTypeObject* method_t = nullptr;
    nb::object sample_method;
    for (auto item : m.attr("__dict__").attr("values")()) {
        nb::handle h = item;
        if (!func_t && PyObject_HasAttrString(h.ptr(), "__nb_signature__") && !PyType_Check(h.ptr()))
            func_t = Py_TYPE(h.ptr());
        if (!method_t && PyType_Check(h.ptr())) {
            nb::object init = nb::borrow(PyDict_GetItemString(((PyTypeObject*)h.ptr())->tp_dict, "__init__"));
            if (init.is_valid() && PyObject_HasAttrString(init.ptr(), "__nb_signature__")) {
                method_t = Py_TYPE(init.ptr());
                sample_method = init;
            }
        }
    }
    if (func_t) patch(func_t, g_func_getattro, func_getattro);
    if (method_t) {
        patch(method_t, g_method_getattro, method_getattro);
        // A bound method object of this domain, to reach its type.
        nb::object bound = sample_method.attr("__get__")(nb::int_(0), nb::none());
        patch(Py_TYPE(bound.ptr()), g_bound_getattro, bound_getattro);
    }
}

}  // namespace velnor::py
