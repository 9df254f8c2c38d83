// start_metrics_server (always unavailable in this build) and get_latency_quantiles.
#include <nanobind/stl/string.h>

#include "common/errors.hpp"
#include "host/py_support.hpp"
#include "measure/metrics.hpp"

namespace velnor::py {

using namespace nb::literals;

void register_metrics(nb::module_& m) {
    // Raises RuntimeError on every call whatever the address; the default argument only fixes the
    // Python signature.
    m.def(
        "start_metrics_server",
        [](nb::handle addr) {
            // Its result is unused; it runs before the throw.
            to_string(addr, "addr");
            throw RuntimeError(
                "Failed to start metrics server: metrics: built without the Prometheus exporter; rebuild with "
                "`--features prometheus` (or `grpc`/`full`) to enable the HTTP metrics endpoint");
        },
        "addr"_a = nb::str("127.0.0.1:9090"), nb::sig("def start_metrics_server(addr: str = \"127.0.0.1:9090\") -> None"),
        "Would serve the decode metrics over HTTP; this build has no exporter, so it raises\n"
        "RuntimeError. Latency recording works regardless (see get_latency_quantiles).");
    m.def(
        "get_latency_quantiles",
        []() -> nb::object {
            // nullopt before the first sample (or after a reset) becomes None; otherwise the three
            // values become a (p50, p90, p99) tuple of floats.
            auto q = metrics::latency_quantiles();
            if (!q) return nb::none();
            return nb::make_tuple((*q)[0], (*q)[1], (*q)[2]);
        },
        nb::sig("def get_latency_quantiles() -> tuple[float, float, float] | None"),
        "(p50, p90, p99) of the most recent 8192 per-shot decode latencies in microseconds, or\n"
        "None before the first decode.");
}

}  // namespace velnor::py
