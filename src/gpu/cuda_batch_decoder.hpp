// Union-Find over a batch of syndromes on an NVIDIA GPU, one device thread per shot, with a CPU
// Union-Find decoder over the same graph beside it. Small batches stay on the CPU; a GPU
// failure of any kind is answered by the CPU decoder and only shows in the health counters.
// After three failures in a row (or at once when the device reports itself unavailable) the
// object decodes on the CPU and tries the GPU again on every tenth call.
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
#include <vector>

#include "common/checks.hpp"
#include "core/decoder.hpp"
#include "gpu/cuda_runtime.hpp"
#include "gpu/gpu_health.hpp"

namespace velnor::gpu {

class CudaBatchDecoder {
public:
    /// Healthy batches below this many shots stay on the CPU.
    static constexpr std::size_t kMinGpuBatch = 8;
    /// ... as do batches of small graphs with fewer output bytes than this.
    static constexpr std::uint64_t kMinGpuOutputBytes = 200000;
    static constexpr std::size_t kMinGpuEdges = 500;

    /// Validates, opens the device and uploads the graph. Every error is a RuntimeError.
    /// `driver_names` lets tests point at a stand-in driver.
    CudaBatchDecoder(const Checks& checks, std::optional<std::size_t> n_qubits,
                     std::optional<std::vector<double>> edge_weights,
                     std::span<const char* const> driver_names = default_driver_names());
    ~CudaBatchDecoder();
    CudaBatchDecoder(const CudaBatchDecoder&) = delete;
    CudaBatchDecoder& operator=(const CudaBatchDecoder&) = delete;

    std::size_t n_checks() const noexcept { return n_checks_; }
    std::size_t n_qubits() const noexcept { return n_qubits_; }
    std::size_t n_edges() const noexcept { return n_edges_; }
    bool weighted() const noexcept { return weighted_; }
    const std::string& device_name() const noexcept { return ctx_->device_name(); }
    int cc_major() const noexcept { return ctx_->cc_major(); }
    int cc_minor() const noexcept { return ctx_->cc_minor(); }

    /// Decodes `batch` rows of n_checks bytes into `corrections` (batch × n_qubits bytes, every
    /// byte written). Errors (RuntimeError, nothing written): "CUDA batch size exceeds u32
    /// kernel limit", "CUDA syndrome buffer size overflow".
    void batch_decode(const std::uint8_t* syndromes, std::size_t batch, std::uint8_t* corrections);

    /// Clears degradation and the failure counters (not the recoveries).
    void reset() noexcept { health_.reset(); }

    std::uint64_t consecutive_failures() const noexcept { return health_.consecutive_failures(); }
    std::uint64_t total_failures() const noexcept { return health_.total_failures(); }
    std::uint64_t gpu_recoveries() const noexcept { return health_.recoveries(); }
    bool is_degraded() const noexcept { return health_.is_degraded(); }
    /// Shots the workspace holds (0 before the first GPU batch and after an out-of-memory failure).
    std::size_t workspace_capacity() const noexcept { return capacity_; }
    /// The text of the latest GPU failure (empty before the first).
    const std::string& last_gpu_error() const noexcept { return last_error_; }

private:
    /// The GPU batch; throws on any failure.
    void gpu_batch(const std::uint8_t* syndromes, std::size_t batch, std::uint8_t* corrections);
    /// gpu_batch with its error caught: the error text, or nothing on success.
    std::optional<std::string> try_gpu(const std::uint8_t* syndromes, std::size_t batch, std::uint8_t* corrections,
                                       bool& out_of_memory, bool& unavailable);
    void ensure_workspace(std::size_t batch);
    void release_workspace() noexcept;
    void launch(const std::uint8_t* syndromes, std::size_t first, std::size_t count, std::uint8_t* corrections,
                CUstream stream, const char* label);
    void single_launch(const std::uint8_t* syndromes, std::size_t batch, std::uint8_t* corrections);
    void cpu_batch(const std::uint8_t* syndromes, std::size_t batch, std::uint8_t* corrections) const;

    std::size_t n_checks_ = 0;
    std::size_t n_qubits_ = 0;
    std::size_t n_edges_ = 0;
    bool weighted_ = false;
    std::unique_ptr<const Decoder> cpu_;

    std::unique_ptr<DeviceContext> ctx_;
    // Everything below lives in ctx_ and goes before it.
    DeviceBuffer edge_a_, edge_b_, edge_q_, edge_len_;
    std::mutex workspace_mutex_;
    std::size_t capacity_ = 0;
    DeviceBuffer ws_syndromes_, ws_corrections_, ws_u32_, ws_u8_, ws_f32_;

    std::string last_error_;
    GpuHealth health_;
};

}  // namespace velnor::gpu
