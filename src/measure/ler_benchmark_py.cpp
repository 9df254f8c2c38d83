// Python class LERBenchmark: the fixed logical-error-rate table. run_all keeps the interpreter
// lock for its whole (long) run.
#include <nanobind/stl/string.h>

#include "host/py_support.hpp"
#include "measure/ler_benchmark.hpp"

namespace velnor::py {

namespace {

// Holds no state: each run_all call recomputes the whole table from measure::ler_records, so every
// instance behaves the same.
struct PyLERBenchmark {};

}  // namespace

void register_ler_benchmark(nb::module_& m) {
    using T = PyLERBenchmark;
    auto cls = bind_class<T>(
        m, "LERBenchmark", "LERBenchmark()",
        "Logical error rates of the hybrid (graph-neural network + matching) decoder next to plain\n"
        "Blossom matching on nine fixed code-capacity scenarios (rotated surface d = 5 to 13,\n"
        "toric, unrotated surface, Steane), on the same errors drawn from a fixed-seed ChaCha12\n"
        "stream. The hybrid decoder's network is trained per scenario with BP-marginal targets.");
    cls.def(
        "__init__", [](T* self) { new (self) T(); }, nb::sig("def __init__(self) -> None"),
        "No arguments, no state.");
    cls.def(
        "run_all", [](const T&) { return measure::ler_records().dump(2); }, nb::sig("def run_all(self) -> str"),
        "Runs the table (61 000 shots and eight trainings: a long call) and returns the nine\n"
        "records as a JSON array indented by two spaces, each with name, distance, phys_error,\n"
        "shots, velnor_ler, blossom_ler, velnor_errors, blossom_errors and noise_model.\n"
        "Deterministic: two calls return the same text.");
}

}  // namespace velnor::py
