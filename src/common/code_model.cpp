/*
 * Builds and checks the code layout that decoders share: a list of checks over qubit indices,
 * validated against an optional qubit count, plus a qubit-to-checks incidence table built by
 * counting sort in the constructor. validate can run alone, and validated runs it before
 * constructing. The constructor itself refuses only sizes beyond 32-bit indices. The free
 * reproduces_* functions test whether a correction's parities match a syndrome, either byte for
 * byte or on the low bits only.
 */
#include "common/code_model.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/sizes.hpp"

namespace velnor {

// Returns the highest listed index plus one. If nothing is listed it returns 1, not 0. The cast
// happens before the addition, so the sum is done in size_t.
std::size_t implied_n_qubits(const Checks& checks) {
    uint32_t m = 0;
    for (const auto& c : checks)
        for (uint32_t q : c) m = std::max(m, q);
    return static_cast<std::size_t>(m) + 1;
}

// The checks run in order: an empty list, an empty check, the u32::MAX index, then the bound
// against n_qubits. Without n_qubits, only the sentinel limits indices.
void CodeModel::validate(const Checks& checks, std::optional<std::size_t> n_qubits) {
    if (checks.empty()) throw ValueError("check_to_qubits must be non-empty");
    for (const auto& c : checks)
        if (c.empty()) throw ValueError("All checks must be non-empty");
    uint32_t max_index = 0;
    for (const auto& c : checks) {
        for (uint32_t q : c) {
            if (q == 0xFFFFFFFFu) throw ValueError("Invalid qubit index (u32::MAX)");
            max_index = std::max(max_index, q);
        }
    }
    if (n_qubits && max_index >= *n_qubits)
        throw ValueError(fmt::format("Qubit index {} >= n_qubits {}", max_index, *n_qubits));
}

CodeModel CodeModel::validated(Checks checks, std::optional<std::size_t> n_qubits) {
    validate(checks, n_qubits);
    return CodeModel(std::move(checks), n_qubits);
}

CodeModel::CodeModel(Checks checks, std::optional<std::size_t> n_qubits, QubitRows rows)
    : checks_(std::move(checks)) {
    // qubit_span_ ends as the highest listed index plus one, or stays 0 when no qubit is listed.
    std::size_t listings = 0;
    for (const auto& c : checks_) {
        listings += c.size();
        for (uint32_t q : c) qubit_span_ = std::max(qubit_span_, static_cast<std::size_t>(q) + 1);
    }
    // Check, listing and incidence indices are 32-bit, and n_checks must stay free to name a
    // boundary node.
    if (checks_.size() >= std::numeric_limits<uint32_t>::max() || listings > std::numeric_limits<uint32_t>::max())
        throw ValueError(
            fmt::format("{} checks with {} listed qubits exceed 32-bit indices", checks_.size(), listings));
    n_qubits_ = n_qubits ? *n_qubits : implied_n_qubits(checks_);
    // Listed gives a row to every listed qubit; otherwise rows stop at n_qubits. For example, if
    // qubit 9 is listed and n_qubits is 5, that gives 10 rows or 5, and qubits 5 to 9 then have no
    // row.
    rows_end_ = rows == QubitRows::Listed ? qubit_span_ : std::min(qubit_span_, n_qubits_);
    if (rows_end_ > 0)
        sizes::require_memory(sizes::mul(rows_end_ + 1, 2 * sizeof(uint32_t)),
                              fmt::format("the incidence of qubits up to index {}", rows_end_ - 1));

    // Counting sort by qubit; scanning checks in ascending order keeps each row ascending.
    CsrRows& r = qubit_checks_;
    // Counts go into offsets[q + 1], and a prefix sum turns them into row starts. For checks {0,
    // 2} and {2}, the offsets become [0, 1, 1, 3], so row 2 holds checks 0 and 1. A qubit listed
    // twice in one check appears twice in its row.
    r.offsets.assign(rows_end_ + 1, 0);
    for (const auto& c : checks_)
        for (uint32_t q : c)
            if (q < rows_end_) ++r.offsets[static_cast<std::size_t>(q) + 1];
    for (std::size_t q = 0; q < rows_end_; ++q) r.offsets[q + 1] += r.offsets[q];
    r.items.resize(r.offsets[rows_end_]);
    std::vector<uint32_t> cursor(r.offsets.begin(), r.offsets.end() - 1);
    for (std::size_t ci = 0; ci < checks_.size(); ++ci)
        for (uint32_t q : checks_[ci])
            if (q < rows_end_) r.items[cursor[q]++] = static_cast<uint32_t>(ci);
}

// Compares whole bytes, so correction values other than 0 or 1 change the parity. The syndrome
// must hold at least one entry per check. Qubits at or beyond the correction's length count as 0.
bool reproduces_syndrome(const Checks& checks, std::span<const uint8_t> correction, std::span<const uint8_t> syndrome) {
    for (std::size_t i = 0; i < checks.size(); ++i) {
        uint8_t p = 0;
        for (uint32_t q : checks[i])
            if (q < correction.size()) p ^= correction[q];
        if (p != syndrome[i]) return false;
    }
    return true;
}

// Compares only the low bits, so any odd byte counts as a flip on both sides.
bool reproduces_detections(const Checks& checks, std::span<const uint8_t> correction,
                           std::span<const uint8_t> syndrome) {
    for (std::size_t i = 0; i < checks.size(); ++i) {
        uint8_t p = 0;
        for (uint32_t q : checks[i])
            if (q < correction.size()) p ^= correction[q];
        if ((p & 1u) != (syndrome[i] & 1u)) return false;
    }
    return true;
}

// Uses the whole-byte comparison, not the low-bit one.
bool CodeModel::reproduces(std::span<const uint8_t> correction, std::span<const uint8_t> syndrome) const {
    return reproduces_syndrome(checks_, correction, syndrome);
}

}  // namespace velnor
