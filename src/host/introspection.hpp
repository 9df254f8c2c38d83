// Introspectable signatures for the module's callables, derived from the nb::sig strings
// given at binding time (the same text the generated stub carries).
#pragma once

#include <nanobind/nanobind.h>

namespace velnor::py {

namespace nb = nanobind;

/// Makes every callable of the module introspectable: `__doc__` in text-signature form
/// ("name(params)\n--\n\ndoc", parameters without annotations), `__text_signature__`, and
/// `__signature__` for inspect.signature with the annotations as strings. Call once, last.
void install_introspection(nb::module_& m);

}  // namespace velnor::py
