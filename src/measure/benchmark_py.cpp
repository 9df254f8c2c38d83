// Python class BenchmarkSuite: latency and faithfulness of the Blossom decoder on a code. The
// run keeps the interpreter lock: it times single-shot decodes on the calling thread.
#include <nanobind/stl/string.h>

#include "host/decoder_binding.hpp"
#include "measure/benchmark.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

// Wraps a measure::BenchmarkSuite behind the shared Holder base: the binding builds it from a
// std::unique_ptr to the suite and reaches the suite again through core().
struct PyBenchmarkSuite : Holder<measure::BenchmarkSuite> {
    using Holder::Holder;
};

// Seed used when Python passes None. An explicit 0 is kept, because the optional separates None
// from zero.
constexpr uint64_t kDefaultSeed = 42;
// Error rate used when phys_error is None or omitted.
constexpr double kDefaultPhysError = 0.01;

}  // namespace

// Adds BenchmarkSuite to module m. The constructor converts and defaults every argument, and run()
// measures again and returns the suite's JSON record as text.
void register_benchmark_suite(nb::module_& m) {
    using T = PyBenchmarkSuite;
    auto cls = bind_class<T>(
        m, "BenchmarkSuite", "BenchmarkSuite(check_to_qubits, n_qubits, n_samples, seed, phys_error=None)",
        "Single-shot latency and faithfulness of the Blossom decoder on a code. Each run draws\n"
        "n_samples i.i.d. bit-flip errors at phys_error from the seeded weight stream (the same\n"
        "samples every run), decodes sample 0 a hundred times to warm up, times R decodes of every\n"
        "sample (R = 512 // n_checks within [8, 128]), decodes each once more to count corrections\n"
        "that do not reproduce their syndrome, and reports the record as JSON.");
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle n_qubits, nb::handle n_samples, nb::handle seed,
           nb::handle phys_error) {
            // Each converter is handed the Python argument name. The checks are moved into the
            // suite below rather than copied.
            Checks c = to_index_lists(checks, "check_to_qubits");
            const std::optional<std::size_t> n = to_optional_size(n_qubits, "n_qubits");
            const std::size_t samples = to_size(n_samples, "n_samples");
            const std::optional<std::size_t> s = to_optional_size(seed, "seed");
            // None picks 0.01. Any other value goes through to_real and reaches the suite as
            // given.
            const double p = phys_error.is_none() ? kDefaultPhysError : to_real(phys_error, "phys_error");
            // self is storage that nanobind has not yet constructed, so the holder is built into
            // it with placement new. The decoder name is always "blossom", and a None seed becomes
            // 42.
            new (self) T(std::make_unique<measure::BenchmarkSuite>(std::move(c), n, samples, s ? *s : kDefaultSeed,
                                                                   p, "blossom"));
        },
        "check_to_qubits"_a, "n_qubits"_a.none(), "n_samples"_a, "seed"_a.none(), "phys_error"_a.none() = nb::none(),
        nb::sig("def __init__(self, check_to_qubits: " VELNOR_INDEX_LISTS
                ", n_qubits: int | None, n_samples: int, seed: int | None, phys_error: float | None = None) -> None"),
        "n_qubits None: largest index + 1. seed None: 42. phys_error None: 0.01; not finite: 0.01;\n"
        "otherwise clamped to [0, 1]. Builds the decoder (its construction errors are ValueError).");
    // Each call reruns the whole measurement and serialises the record with dump(2).
    cls.def(
        "run", [](const T& self) { return self.core().run().dump(2); }, nb::sig("def run(self) -> str"),
        "Samples, times and checks the decoder; returns the record as JSON indented by two spaces:\n"
        "version, decoder_type, n_samples, phys_error, n_defects_mean, latency_mean_us,\n"
        "latency_p50_us, latency_p99_us, latency_min_us, latency_max_us, throughput, n_unfaithful,\n"
        "unfaithful_rate, unfaithful_rate_wilson95, timestamp. With no samples every statistic is 0\n"
        "and the interval [0.0, 1.0].");
}

}  // namespace velnor::py
