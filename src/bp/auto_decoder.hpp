// Automatic choice of a decoder from what the caller says about the workload (code distance,
// physical noise rate, expected batch size, whether the code is a quantum LDPC / hyperedge
// code). The choice is made once, at construction; afterwards every decode goes to the
// chosen backend through the shared decoder interface, single shots through its decode_into
// and batches through its own batched path (decode_rows with the backend's task size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/checks.hpp"
#include "core/decoder.hpp"

namespace velnor {

/// Backend kinds in their published order. The constructor selects only FastUnionFind,
/// Blossom, SparseBlossom, BpOsd, LookupTable and CpuBatch; the two hybrid kinds keep their
/// numbers and names so that the numbering stays stable.
enum class AutoBackend : uint8_t {
    FastUnionFind = 0,
    Blossom = 1,
    SparseBlossom = 2,
    BpOsd = 3,
    HybridCascade = 4,
    Hybrid = 5,
    LookupTable = 6,
    CpuBatch = 7,
};

/// "FastUnionFind", "Blossom", "SparseBlossom", "BP-OSD", "HybridCascade", "Hybrid",
/// "LookupTable", "CPUBatch".
const char* auto_backend_name(AutoBackend kind);

/// Selection thresholds.
inline constexpr std::size_t kAutoMaxSmallBatch = 1024;       ///< larger batches: CPU batch Union-Find
inline constexpr std::size_t kAutoLookupMaxDistance = 3;      ///< lookup table up to this distance ...
inline constexpr std::size_t kAutoLookupMaxQubits = 16;       ///< ... and this many qubits
inline constexpr std::size_t kAutoExactMaxDistance = 5;       ///< exact matching up to this distance ...
inline constexpr double kAutoExactMaxNoise = 0.05;            ///< ... below this noise rate
inline constexpr std::size_t kAutoSparseMinDistance = 13;     ///< sparse matching from this distance
inline constexpr double kAutoBpMinErrorRate = 1e-6;           ///< floor of BP-OSD's error rate

class AutoDecoder final : public Decoder {
public:
    /// Selection, in this order:
    /// 1. is_qldpc: BP-OSD (error rate max(noise_rate, 1e-6) with NaN counting as absent,
    ///    exact BP, OSD order 0).
    /// 2. batch_size > 1024: the Union-Find decoder as CPUBatch; if it cannot be built,
    ///    distance < 13 builds it again and lets that error out, otherwise SparseBlossom.
    /// 3. distance <= 3 and n_qubits <= 16: LookupTable (its table stays empty, so every
    ///    decode is its Union-Find fallback's); if it cannot be built, FastUnionFind.
    /// 4. distance <= 5 and noise_rate < 0.05: Blossom; else distance < 13: FastUnionFind;
    ///    else SparseBlossom.
    /// n_qubits is the given count or largest index + 1 (1 without indices), and every
    /// backend is built with exactly that count, so backend().n_qubits() == n_qubits().
    /// Errors of building the chosen backend (ValueError) propagate unchanged.
    AutoDecoder(const Checks& checks, std::optional<std::size_t> n_qubits, std::size_t distance, double noise_rate,
                std::size_t batch_size, bool is_qldpc);
    ~AutoDecoder() override;
    AutoDecoder(const AutoDecoder&) = delete;
    AutoDecoder& operator=(const AutoDecoder&) = delete;

    AutoBackend kind() const { return kind_; }
    const char* backend_name() const { return auto_backend_name(kind_); }
    const Decoder& backend() const { return *backend_; }

    std::size_t n_checks() const override { return n_checks_; }
    std::size_t n_qubits() const override { return n_qubits_; }
    /// The backend's rule.
    LengthRule length_rule() const override { return backend_->length_rule(); }

    void decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                     DecodeContext context = DecodeContext::current()) const override;
    /// The backend's batched path: its decode_rows with leaves of `min_task` rows, or of its
    /// batch task size when 0 (the fast Union-Find size for FastUnionFind and CPUBatch, the
    /// backend's own default otherwise). Rows `stride` bytes apart; padding is never read.
    void decode_rows(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows, uint8_t* corrections,
                     std::size_t min_task = 0) const override;
    std::size_t default_min_task() const override { return batch_min_task_; }

    /// Throws RuntimeError "backend {} returned {} correction bytes for batch={} n_qubits={}
    /// (expected {})" when the backend's corrections of `batch` rows would not fill exactly
    /// batch × n_qubits bytes. Called before decoding, so nothing is written out of bounds.
    void check_output(std::size_t batch) const;

private:
    std::unique_ptr<Decoder> backend_;
    AutoBackend kind_ = AutoBackend::FastUnionFind;
    std::size_t n_checks_ = 0;
    std::size_t n_qubits_ = 0;
    std::size_t batch_min_task_ = 1;
};

}  // namespace velnor
