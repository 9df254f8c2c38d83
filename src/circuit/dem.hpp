// Detector error models (the text form stim writes) as a code every decoder here reads: one
// column per distinct error mechanism, the detectors as checks, the logical observables as a
// mask per column. Matching decoders want every column to flip at most two detectors, which
// stim arranges by splitting each mechanism into `^`-separated components; matrix decoders
// (BP-OSD) take a mechanism whole, however many detectors it flips.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/checks.hpp"
#include "common/code_model.hpp"

namespace velnor {

enum class DemColumns : uint8_t {
    Hyperedges,  ///< one column per mechanism, all of its detectors (separators ignored)
    Decomposed,  ///< one column per `^`-separated component; a component may flip at most two detectors
};

class DemCode {
public:
    /// Parses the text and builds the columns. Throws ValueError naming the 1-based line and
    /// its text for anything it does not read; MemoryError when the counts it implies cannot be
    /// allocated. Mechanisms of probability 0 are dropped (their detectors and observables
    /// still count towards the sizes).
    static DemCode parse(std::string_view text, DemColumns columns);

    std::size_t n_qubits() const { return probabilities_.size(); }
    std::size_t n_detectors() const { return check_to_qubits_.size(); }
    std::size_t n_observables() const { return n_observables_; }
    DemColumns columns() const { return columns_; }

    /// Detector -> columns, ascending; a detector no mechanism flips has an empty list.
    const Checks& check_to_qubits() const { return check_to_qubits_; }
    /// Column -> detectors it flips, ascending.
    const CsrRows& column_detectors() const { return column_detectors_; }
    /// Column -> observables it flips, ascending.
    const CsrRows& column_observables() const { return column_observables_; }
    const std::vector<double>& probabilities() const { return probabilities_; }
    /// ln((1 - p) / p) per column: 0 at p = 0.5, negative above, -inf at p = 1.
    const std::vector<double>& weights() const { return weights_; }

    /// Bytes per row of the bit-packed prediction: observables rounded up to whole bytes.
    std::size_t packed_row_bytes() const { return (n_observables_ + 7) / 8; }

    /// Observable flips of `shots` corrections (tight rows of n_qubits bytes; a column counts
    /// when the low bit of its byte is set) into zeroed tight rows of n_observables bytes (0/1),
    /// or, `packed`, of packed_row_bytes() bytes with observable k at bit k % 8 of byte k / 8.
    /// Rows are spread over the shared pool.
    void predict(const uint8_t* corrections, std::size_t shots, uint8_t* out, bool packed) const;

private:
    DemColumns columns_ = DemColumns::Hyperedges;
    Checks check_to_qubits_;
    CsrRows column_detectors_;
    CsrRows column_observables_;
    std::vector<double> probabilities_;
    std::vector<double> weights_;
    std::vector<uint32_t> flipping_;  ///< columns that flip some observable, ascending
    std::size_t n_observables_ = 0;
};

}  // namespace velnor
