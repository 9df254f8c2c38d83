// The health of a GPU decoder: whether its batches go to the device, and the counters that
// show how the device has fared. A healthy object sends batches to the device; three failures
// in a row degrade it, after which batches go to the CPU and every tenth call probes the
// device again. A successful probe ends the degraded spell.
//
// Counters are atomic so that they can be read from any thread while a batch runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/decoder.hpp"

namespace velnor::gpu {

class GpuHealth {
public:
    /// Consecutive failures after which the object degrades.
    static constexpr std::uint64_t kDegradeAfter = 3;
    /// While degraded, every this-many-th call probes the device.
    static constexpr std::uint64_t kProbeEvery = 10;

    /// Where one call goes: the device (healthy), a probe of the device (degraded, tenth
    /// call), or the CPU alone (degraded, any other call).
    enum class Route { Device, Probe, Cpu };

    /// Counts the call's probe when degraded.
    Route route() noexcept {
        if (!degraded_) return Route::Device;
        return ++probe_ % kProbeEvery == 0 ? Route::Probe : Route::Cpu;
    }

    void succeeded(Route r) noexcept {
        if (r == Route::Probe) {
            degraded_ = false;
            probe_ = 0;
            ++recoveries_;
        }
        consecutive_ = 0;
    }

    /// A failed probe adds to the total only; a failed healthy run counts towards
    /// degradation, or degrades at once when `degrade_now` (a device that reports itself
    /// unavailable).
    void failed(Route r, bool degrade_now = false) noexcept {
        ++total_;
        if (r == Route::Probe) return;
        if (degrade_now) {
            consecutive_ = kDegradeAfter;
            degraded_ = true;
        } else if (++consecutive_ >= kDegradeAfter) {
            degraded_ = true;
        }
    }

    /// Healthy again with clean failure counts; the recoveries are kept.
    void reset() noexcept {
        consecutive_ = 0;
        total_ = 0;
        degraded_ = false;
        probe_ = 0;
    }

    std::uint64_t consecutive_failures() const noexcept { return consecutive_.load(); }
    std::uint64_t total_failures() const noexcept { return total_.load(); }
    std::uint64_t recoveries() const noexcept { return recoveries_.load(); }
    bool is_degraded() const noexcept { return degraded_.load(); }

private:
    std::atomic<std::uint64_t> consecutive_{0}, total_{0}, recoveries_{0}, probe_{0};
    std::atomic<bool> degraded_{false};
};

/// A batch answered by a GPU decoder's CPU decoder, rows of n_checks bytes in, n_qubits out.
/// The output is cleared first: a failed device attempt may have copied part of its answer.
inline void answer_on_cpu(const Decoder& cpu, const std::uint8_t* syndromes, std::size_t batch,
                          std::uint8_t* corrections) {
    std::memset(corrections, 0, batch * cpu.n_qubits());
    cpu.decode_rows(syndromes, cpu.n_checks(), batch, corrections, 0);
}

}  // namespace velnor::gpu
