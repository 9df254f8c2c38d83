#include "host/py_support.hpp"
namespace velnor::py {
void register_utils(nb::module_&) {}
}  // namespace velnor::py
