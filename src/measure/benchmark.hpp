// Single-shot latency and faithfulness of one decoder on one code: seeded i.i.d. bit-flip
// samples, repeated timed decodes per sample, one more decode of each to count corrections that
// do not reproduce their syndrome, and the statistics as one JSON record (keys in their
// published order). Used by the Python class BenchmarkSuite and by the tool server's
// benchmark_decoder tool.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/checks.hpp"

namespace velnor::measure {

/// The record for `decoder_type` (lower-cased, "-" read as "_"; unknown names benchmark the
/// Blossom decoder) on `checks`. `n_qubits` absent: largest index + 1. `phys_error` is
/// sanitised (non-finite -> 0.01, else clamped to [0, 1]). A decoder construction error is
/// thrown as the decoder's own ValueError. Runs on the calling thread.
nlohmann::ordered_json benchmark_record(const Checks& checks, std::optional<std::size_t> n_qubits,
                                        std::size_t n_samples, std::uint64_t seed, double phys_error,
                                        std::string_view decoder_type);

}  // namespace velnor::measure
