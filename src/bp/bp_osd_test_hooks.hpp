// Test-only access to the BP-OSD core: the φ function and its table, and the OSD
// post-processing run on given posteriors with either form of the combination sweep. Only
// the core that defines these and the tests include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bp/bp_osd.hpp"

namespace velnor::detail {

/// How the combination sweep solves its modified syndromes.
enum class SweepForm : uint8_t {
    Reduced,  ///< one elimination, every subset answered from the reduced columns (what decodes use)
    Direct,   ///< one ordered GF(2) solve per subset
};

struct BpOsdTestAccess {
    /// OSD post-processing of `posteriors` (n_qubits LLRs) for `syndrome` (n_checks bytes),
    /// exactly as a decode runs it after BP, with the sweep in the given form.
    static void osd(const BpOsdDecoder& d, std::span<const uint8_t> syndrome, std::span<const double> posteriors,
                    SweepForm form, std::span<uint8_t> out);
    static double phi(double x);
    /// The 65 536 entries of the φ table.
    static std::span<const double> phi_table();
};

}  // namespace velnor::detail
