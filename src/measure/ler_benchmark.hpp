// The logical-error-rate benchmark: a fixed table of code-capacity experiments, each decoded by
// the graph-neural hybrid decoder and by plain Blossom matching on the same ChaCha12-sampled
// errors. Used by the Python class LERBenchmark and by the tool server's run_ler_benchmark tool.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/checks.hpp"

namespace velnor::measure {

/// The nine scenario records in table order (keys in their published order). Deterministic:
/// the sampler seed is fixed. Long: runs every shot on the calling thread.
nlohmann::ordered_json ler_records();

enum class LerFamily : uint8_t { RotatedSurface, Toric, UnrotatedSurface, Steane };

/// One row of the table.
struct LerScenario {
    std::string_view name;
    LerFamily family;
    std::size_t distance;
    double phys_error;
    std::size_t shots;
};

/// A code of the table: all checks in one list, the qubit count, and the support of the
/// logical observable whose parity decides a failure.
struct LerCode {
    Checks checks;
    std::size_t n_qubits = 0;
    std::vector<uint32_t> logical;
};

LerCode ler_code(LerFamily family, std::size_t distance);

/// The fixed table, in the order it runs.
const std::array<LerScenario, 9>& ler_scenarios();

/// The sampler's fixed 256-bit seed (the same for every scenario and run).
const std::array<uint8_t, 32>& ler_sampler_seed();

/// The errors a scenario at error rate `p` decodes: `shots` rows of `n_qubits` bytes (1 =
/// flipped), row after row, from a fresh generator seeded with ler_sampler_seed(). ler_record
/// decodes exactly these.
std::vector<uint8_t> ler_errors(double p, std::size_t shots, std::size_t n_qubits);

/// Runs one scenario (train the hybrid decoder when its error rate is positive, then every
/// shot through both decoders) and returns its record. The table's rows are what
/// ler_records() runs; tests hand in rows with fewer shots.
nlohmann::ordered_json ler_record(const LerScenario& scenario);

/// The records of `rows`, run in order, as one array (ler_records() runs the table).
nlohmann::ordered_json ler_records_of(std::span<const LerScenario> rows);

}  // namespace velnor::measure
