// The one description of a code that every decoder starts from: the checks as the caller
// listed them (check -> qubits), the qubit count, and the reverse incidence (qubit -> checks)
// in compressed rows. Decoders derive their own graphs from it once, at construction, and
// share it read-only afterwards. It also owns the two questions every decoder asks of a code:
// how many qubits it has when the caller did not say, and whether a correction reproduces a
// syndrome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/checks.hpp"

namespace velnor {

/// Compressed rows: row r is items[offsets[r] .. offsets[r + 1]).
struct CsrRows {
    std::vector<uint32_t> offsets;  ///< one more entry than rows; offsets[0] = 0, non-decreasing
    std::vector<uint32_t> items;

    std::span<const uint32_t> row(std::size_t r) const {
        return {items.data() + offsets[r], items.data() + offsets[r + 1]};
    }
};

/// 1 + the largest listed index, or 1 when no check lists any index.
std::size_t implied_n_qubits(const Checks& checks);

/// Which qubits get a row of checks in a CodeModel.
enum class QubitRows : uint8_t {
    Listed,         ///< every listed index, at or beyond n_qubits included
    BelowNQubits,   ///< only indices below n_qubits (decoders that ignore the others)
};

class CodeModel {
public:
    /// Keeps every listing as given, indices at or beyond n_qubits included. Never fails on
    /// content; a layout whose listings do not fit 32-bit indices is refused with
    /// ValueError, qubit rows that cannot be allocated with MemoryError.
    CodeModel(Checks checks, std::optional<std::size_t> n_qubits, QubitRows rows = QubitRows::Listed);

    /// The layout checks every Union-Find code model must pass, in this order: at least one
    /// check, no empty check, no index 0xFFFFFFFF, every index below a given n_qubits.
    /// Throws ValueError with the user-facing message of the first failure.
    static void validate(const Checks& checks, std::optional<std::size_t> n_qubits);
    /// validate, then the model: nothing is sized by an index before it is known valid.
    static CodeModel validated(Checks checks, std::optional<std::size_t> n_qubits);

    const Checks& checks() const { return checks_; }
    std::size_t n_checks() const { return checks_.size(); }
    std::size_t n_qubits() const { return n_qubits_; }
    /// 1 + the largest listed index (0 when nothing is listed).
    std::size_t qubit_span() const { return qubit_span_; }
    /// Qubit rows exist below this: qubit_span(), or min(qubit_span(), n_qubits()) for
    /// QubitRows::BelowNQubits.
    std::size_t rows_end() const { return rows_end_; }

    /// Checks listing qubit q, ascending, once per listing (a check listing q twice appears
    /// twice). Empty for q >= rows_end().
    std::span<const uint32_t> checks_of(std::size_t q) const {
        if (q >= rows_end_) return {};
        return qubit_checks_.row(q);
    }
    const CsrRows& qubit_checks() const { return qubit_checks_; }

    /// True when every check's parity over `correction` (bytes XORed whole; indices at or
    /// beyond correction.size() skipped) equals its syndrome byte. `syndrome` holds at least
    /// n_checks bytes.
    bool reproduces(std::span<const uint8_t> correction, std::span<const uint8_t> syndrome) const;

private:
    Checks checks_;
    CsrRows qubit_checks_;
    std::size_t n_qubits_ = 0;
    std::size_t qubit_span_ = 0;
    std::size_t rows_end_ = 0;
};

/// The parity test of CodeModel::reproduces over a bare list of checks.
bool reproduces_syndrome(const Checks& checks, std::span<const uint8_t> correction, std::span<const uint8_t> syndrome);

/// The same test on bit 0 only: each check's parity over bit 0 of the correction bytes
/// (indices at or beyond correction.size() skipped) equals bit 0 of its syndrome byte. This is
/// the faithfulness a caller sees when syndrome bytes other than 0 and 1 may occur.
bool reproduces_detections(const Checks& checks, std::span<const uint8_t> correction,
                           std::span<const uint8_t> syndrome);

}  // namespace velnor
