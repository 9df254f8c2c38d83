/*
 * Makes inspect.signature, help and __doc__ work for this module's nanobind callables. At install,
 * a small Python helper is run and its lookup function is kept. The function, method and
 * bound-method types are found from the module's own members, and their tp_getattro is swapped for
 * wrappers. Those wrappers send only the three introspection names to lookup, and fall back to the
 * saved original getattro when lookup returns NotImplemented. Install must run after every binding
 * exists, since only members present then reveal the types.
 */
#include "host/introspection.hpp"

#include <Python.h>

namespace velnor::py {

// nanobind functions carry their signature (nb::sig) and docstring but no __signature__ or
// __text_signature__, so inspect.signature cannot read them. The module uses its own
// nanobind domain, so its function types are private to it; their attribute lookup is
// extended here to answer __doc__, __text_signature__ and __signature__ in the interpreter's
// conventions, derived from the binding-time signature.

namespace {

// _parse takes only a single overload starting with "def ", and finds the parameter list's closing
// paren by counting ( and [ depth. For example, "def f(x: int, y: list[int]) -> str" gives name f,
// params "(x: int, y: list[int])" and return "str". _plain turns that into "(x, y)". Results are
// cached per params text, so each distinct signature is parsed or exec'd once. A leading "(self"
// becomes "($self" so the interpreter treats self as bound.
constexpr const char* kIntrospectSource = R"PY(
import ast as _ast
import inspect as _inspect

_cache = {}

def _parse(func):
    """(name, parameter text, return annotation text or None, doc) of a single-overload
    binding-time signature, or None."""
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
        if text[close_at] in '([':
            depth += 1
        elif text[close_at] in ')]':
            depth -= 1
            if depth == 0:
                break
    rest = text[close_at + 1:].strip()
    ret = rest[2:].strip() if rest.startswith('->') else None
    return text[:open_at], text[open_at:close_at + 1], ret, doc

def _plain(params):
    """The parameter list without annotations: the interpreter's text-signature form."""
    key = ('plain', params)
    out = _cache.get(key)
    if out is None:
        tree = _ast.parse('def _f' + params + ': pass')
        a = tree.body[0].args
        for arg in a.posonlyargs + a.args + a.kwonlyargs + [a.vararg, a.kwarg]:
            if arg is not None:
                arg.annotation = None
        out = _ast.unparse(tree.body[0].args)
        out = '(' + out + ')'
        _cache[key] = out
    return out

def _signature(params, ret, bound):
    key = ('sig', params, ret, bound)
    sig = _cache.get(key)
    if sig is None:
        ns = {}
        # Annotations stay strings: they name typing constructs that need not be imported.
        exec('from __future__ import annotations\ndef _f' + params + (' -> ' + ret if ret else '') + ': pass', {}, ns)
        sig = _inspect.signature(ns['_f'])
        if bound:
            sig = sig.replace(parameters=list(sig.parameters.values())[1:])
        _cache[key] = sig
    return sig

def lookup(func, name, bound):
    parsed = _parse(func)
    if parsed is None:
        return NotImplemented
    fname, params, ret, doc = parsed
    if name == '__signature__':
        return _signature(params, ret, bound)
    plain = _plain(params)
    if name == '__doc__':
        return f'{fname}{plain}\n--\n\n{doc}' if doc else f'{fname}{plain}\n--\n'
    return '($self' + plain[5:] if plain.startswith('(self') else plain
)PY";

// Strong reference to the helper's lookup; null until install_introspection runs.
PyObject* g_lookup = nullptr;
// Original getattro of each patched type, saved by patch and used for every other attribute name.
getattrofunc g_func_getattro = nullptr;
getattrofunc g_method_getattro = nullptr;
getattrofunc g_bound_getattro = nullptr;

// Only exact str names match; a non-str name goes straight to the original getattro.
bool is_introspection_name(PyObject* name) {
    if (!PyUnicode_Check(name)) return false;
    return PyUnicode_CompareWithASCIIString(name, "__doc__") == 0 ||
           PyUnicode_CompareWithASCIIString(name, "__text_signature__") == 0 ||
           PyUnicode_CompareWithASCIIString(name, "__signature__") == 0;
}

// Call returns a new reference, so NotImplemented is released before falling back. A null result
// from a raising helper is returned as is, propagating the Python error.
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

// The signature lives on the underlying function, reached through __func__. bound=true drops the
// first parameter from __signature__, while the fallback still receives the bound object itself.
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
    // Already patched: returning here keeps saved from becoming ours, which would make the
    // fallback call itself forever.
    if (t->tp_getattro == ours) return;
    saved = t->tp_getattro;
    t->tp_getattro = ours;
    // Invalidates the interpreter's per-type attribute cache so the new slot is seen.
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
    // The first non-type member carrying __nb_signature__ gives the function type. The first class
    // whose own dict holds such an __init__ gives the method type. A type with no such member
    // stays unpatched.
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
