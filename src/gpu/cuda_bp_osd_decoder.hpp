// BP-OSD over a batch of syndromes of a general (hyperedge or LDPC) code on an NVIDIA GPU, one
// device thread per shot: 20 min-sum iterations, then order-0 OSD by bit-packed Gauss–Jordan
// elimination. A CPU BP-OSD decoder over the same code answers every batch the device does not:
// any GPU failure, and while degraded (three failures in a row) every call but the tenth,
// which probes the device again. GPU and CPU answers need not agree: the CPU runs its own
// sum-product schedule and OSD.
//
// Device objects are members declared after the context, so they are released before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "bp/bp_osd.hpp"
#include "common/checks.hpp"
#include "gpu/cuda_runtime.hpp"
#include "gpu/gpu_health.hpp"

namespace velnor::gpu {

class CudaBpOsdDecoder {
public:
    /// Min-sum iterations the kernel runs, with no convergence test.
    static constexpr std::uint32_t kIterations = 20;

    /// Validates the code (the CPU BP-OSD decoder's refusals, then the kernel's 32-bit size
    /// limits), opens the device, compiles and loads the kernel and uploads the code. Every
    /// error is a RuntimeError; a failure releases everything made before it. `driver_names`
    /// lets tests point at a stand-in driver.
    CudaBpOsdDecoder(const Checks& checks, std::optional<std::size_t> n_qubits, double error_rate,
                     std::span<const char* const> driver_names = default_driver_names());
    ~CudaBpOsdDecoder();
    CudaBpOsdDecoder(const CudaBpOsdDecoder&) = delete;
    CudaBpOsdDecoder& operator=(const CudaBpOsdDecoder&) = delete;

    std::size_t n_checks() const noexcept { return n_checks_; }
    std::size_t n_qubits() const noexcept { return n_qubits_; }
    /// Total (check, qubit) listings: the length of both flat adjacency lists.
    std::size_t n_listings() const noexcept { return n_listings_; }
    /// ln((1 - p) / p) in single precision, p the clamped error rate.
    float llr_prior() const noexcept { return llr_; }
    const BpOsdDecoder& cpu() const noexcept { return *cpu_; }

    /// Decodes `batch` rows of n_checks bytes into `corrections` (batch × n_qubits bytes, every
    /// byte written). Never throws for a device failure: the CPU decoder answers instead.
    void batch_decode(const std::uint8_t* syndromes, std::size_t batch, std::uint8_t* corrections);

    std::uint64_t consecutive_failures() const noexcept { return health_.consecutive_failures(); }
    std::uint64_t total_failures() const noexcept { return health_.total_failures(); }
    std::uint64_t gpu_recoveries() const noexcept { return health_.recoveries(); }
    bool is_degraded() const noexcept { return health_.is_degraded(); }
    /// Shots the workspace holds (0 before the first device batch).
    std::size_t workspace_capacity() const noexcept { return capacity_; }
    /// The text of the latest device failure (empty before the first).
    const std::string& last_gpu_error() const noexcept { return last_error_; }

private:
    void gpu_batch(const std::uint8_t* syndromes, std::size_t batch, std::uint8_t* corrections);
    void ensure_workspace(std::size_t batch);
    void cpu_batch(const std::uint8_t* syndromes, std::size_t batch, std::uint8_t* corrections) const;

    std::size_t n_checks_ = 0;
    std::size_t n_qubits_ = 0;
    std::size_t n_listings_ = 0;
    float llr_ = 0.0f;
    std::unique_ptr<const BpOsdDecoder> cpu_;

    std::unique_ptr<DeviceContext> ctx_;
    // Everything below lives in ctx_ and goes before it.
    DeviceBuffer c2q_, c2q_offsets_, q2c_, q2c_offsets_, c2q_pos_, q2c_pos_, h_col_;
    mutable std::mutex workspace_mutex_;
    std::size_t capacity_ = 0;
    DeviceBuffer ws_syndromes_, ws_corrections_, ws_beliefs_, ws_msg_c2q_, ws_msg_q2c_, ws_sorted_, ws_residual_,
        ws_osd_;
    std::string last_error_;

    GpuHealth health_;
};

}  // namespace velnor::gpu
