// The logical-error-rate benchmark: a fixed table of code-capacity experiments, each decoded by
// the graph-neural hybrid decoder and by plain Blossom matching on the same ChaCha12-sampled
// errors. Used by the Python class LERBenchmark and by the tool server's run_ler_benchmark tool.
#pragma once

#include <nlohmann/json.hpp>

namespace velnor::measure {

/// The nine scenario records in table order (keys in their published order). Deterministic:
/// the sampler seed is fixed. Long: runs every shot on the calling thread.
nlohmann::ordered_json ler_records();

}  // namespace velnor::measure
