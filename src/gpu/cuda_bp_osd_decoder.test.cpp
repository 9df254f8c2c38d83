// CudaBpOsdDecoder in this process against the fake driver and the machine's NVRTC, with
// launches run by the BP-OSD kernel's host form. The sanitizer build watches the layout the
// class uploads (every kernel read goes through it) and its workspace slices; the fake's
// object counts show what a failure or a teardown leaves behind. Every device correction is
// held to its syndrome, and every failed batch to the CPU decoder's answer.
#include "gpu/cuda_bp_osd_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "gpu/fake_driver_fixture.hpp"
#include "gpu/kernels_host.hpp"

// The fake driver runs this on every launch of the BP-OSD kernel.
extern "C" __attribute__((visibility("default"))) void velnor_host_kernel_bp_osd_decode_batch_cuda(
    void** params, const unsigned grid[3], const unsigned block[3]) {
    velnor::gpu::launch_kernel_host("bp_osd_decode_batch_cuda", {grid[0], block[0]}, params);
}

namespace velnor::gpu {
namespace {

using test::FakeDriverFixture;
using test::kFake;

class FakeDriverNvrtcBpOsd : public FakeDriverFixture {};

// 30 qubits each in three random checks of 20 (no qubit twice in one check): checks of
// uneven weight and qubits of degree 3, the shape of a small LDPC code.
Checks ldpc_code() {
    std::mt19937 rng(11);
    Checks checks(20);
    for (uint32_t q = 0; q < 30; ++q) {
        std::vector<uint32_t> picked;
        while (picked.size() < 3) {
            const uint32_t c = rng() % 20;
            if (std::find(picked.begin(), picked.end(), c) == picked.end()) picked.push_back(c);
        }
        for (uint32_t c : picked) checks[c].push_back(q);
    }
    std::erase_if(checks, [](const auto& c) { return c.empty(); });
    return checks;
}

/// Syndromes of random errors of weight 0 to 3, one row per shot.
std::vector<uint8_t> syndromes_of_errors(const Checks& checks, std::size_t n_qubits, std::size_t shots,
                                         unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> s(shots * checks.size(), 0);
    for (std::size_t i = 0; i < shots; ++i) {
        std::vector<uint8_t> e(n_qubits, 0);
        for (unsigned k = rng() % 4; k > 0; --k) e[rng() % n_qubits] ^= 1;
        for (std::size_t c = 0; c < checks.size(); ++c)
            for (uint32_t q : checks[c]) s[i * checks.size() + c] ^= e[q];
    }
    return s;
}

bool explains(const Checks& checks, const uint8_t* syndrome, const uint8_t* correction) {
    for (std::size_t c = 0; c < checks.size(); ++c) {
        uint8_t parity = 0;
        for (uint32_t q : checks[c]) parity ^= correction[q];
        if (parity != (syndrome[c] & 1)) return false;
    }
    return true;
}

TEST_F(FakeDriverNvrtcBpOsd, DeviceCorrectionsExplainTheirSyndromes) {
    const Checks checks = ldpc_code();
    {
        CudaBpOsdDecoder d(checks, std::nullopt, 0.05, kFake);
        EXPECT_EQ(live_buffers(), 7);  // the code's seven arrays
        // Every syndrome comes from an error, so OSD must find a solution.
        for (std::size_t shots : {1u, 130u, 40u}) {
            const auto s = syndromes_of_errors(checks, d.n_qubits(), shots, static_cast<unsigned>(shots));
            std::vector<uint8_t> got(shots * d.n_qubits(), 0xAA);
            d.batch_decode(s.data(), shots, got.data());
            for (std::size_t i = 0; i < shots; ++i)
                EXPECT_TRUE(explains(checks, s.data() + i * d.n_checks(), got.data() + i * d.n_qubits())) << i;
            EXPECT_EQ(d.total_failures(), 0u) << d.last_gpu_error();
        }
        EXPECT_EQ(d.workspace_capacity(), 130u);
        EXPECT_EQ(live_buffers(), 7 + 8);
    }
    EXPECT_EQ(live(), start_);
}

// (fault, the sentence its error starts with): each batch is the CPU decoder's, and the
// workspace the failing batch grew into is kept.
TEST_F(FakeDriverNvrtcBpOsd, DeviceFailuresAreAnsweredByTheCpu) {
    const Checks checks = ldpc_code();
    CudaBpOsdDecoder d(checks, std::nullopt, 0.05, kFake);
    const auto s = syndromes_of_errors(checks, d.n_qubits(), 50, 3);
    std::vector<uint8_t> want(50 * d.n_qubits());
    d.cpu().decode_rows(s.data(), d.n_checks(), 50, want.data(), 0);
    setenv("FAKE_CUDA_NO_ERROR_TEXT", "1", 1);
    const std::pair<const char*, const char*> cases[] = {
        {"cuLaunchKernel:999", "CUDA kernel launch failed: CUresult(999) (no driver error string)"},
        {"cuCtxSynchronize:999", "CUDA synchronization failed: CUresult(999)"},
        {"cuMemcpyDtoH_v2:999", "CUDA memcpy D2H failed: CUresult(999)"},
        {"cuMemcpyHtoD_v2:999", "cuMemcpyHtoD(bp_syndromes) failed: CUresult(999)"},
        {"cuCtxSetCurrent:999", "cuCtxSetCurrent failed: CUresult(999)"},
    };
    for (const auto& [fault, text] : cases) {
        d.batch_decode(s.data(), 50, want.data());  // a success in between: no degradation
        setenv("FAKE_CUDA_FAIL", fault, 1);
        std::vector<uint8_t> got(50 * d.n_qubits(), 0xAA);
        d.batch_decode(s.data(), 50, got.data());
        unsetenv("FAKE_CUDA_FAIL");
        d.cpu().decode_rows(s.data(), d.n_checks(), 50, want.data(), 0);
        EXPECT_EQ(got, want) << fault;
        EXPECT_EQ(d.last_gpu_error().rfind(text, 0), 0u) << d.last_gpu_error();
        EXPECT_EQ(d.consecutive_failures(), 1u) << fault;
        EXPECT_FALSE(d.is_degraded());
        EXPECT_EQ(live_buffers(), 7 + 8) << fault;
    }
    EXPECT_EQ(d.total_failures(), 5u);
}

TEST_F(FakeDriverNvrtcBpOsd, DegradesAfterThreeFailuresAndProbesEveryTenthCall) {
    const Checks checks = ldpc_code();
    CudaBpOsdDecoder d(checks, std::nullopt, 0.05, kFake);
    const auto s = syndromes_of_errors(checks, d.n_qubits(), 4, 1);
    std::vector<uint8_t> got(4 * d.n_qubits());
    // A device that reports itself unavailable counts like any failure here.
    setenv("FAKE_CUDA_FAIL", "cuLaunchKernel:46", 1);
    for (uint64_t i = 1; i <= 3; ++i) {
        d.batch_decode(s.data(), 4, got.data());
        EXPECT_EQ(d.consecutive_failures(), i);
        EXPECT_EQ(d.is_degraded(), i == 3);
    }
    // Nine calls on the CPU alone, a failed probe on the tenth.
    for (int i = 0; i < 10; ++i) d.batch_decode(s.data(), 4, got.data());
    EXPECT_EQ(d.total_failures(), 4u);
    EXPECT_EQ(d.consecutive_failures(), 3u);
    EXPECT_TRUE(d.is_degraded());
    unsetenv("FAKE_CUDA_FAIL");
    for (int i = 0; i < 9; ++i) d.batch_decode(s.data(), 4, got.data());
    EXPECT_TRUE(d.is_degraded());
    d.batch_decode(s.data(), 4, got.data());
    EXPECT_FALSE(d.is_degraded());
    EXPECT_EQ(d.gpu_recoveries(), 1u);
    EXPECT_EQ(d.consecutive_failures(), 0u);
    EXPECT_EQ(d.total_failures(), 4u);
}

TEST_F(FakeDriverNvrtcBpOsd, WorkspaceGrowthThatFailsKeepsTheOldBuffers) {
    const Checks checks = ldpc_code();
    CudaBpOsdDecoder d(checks, std::nullopt, 0.05, kFake);
    const auto s = syndromes_of_errors(checks, d.n_qubits(), 20, 2);
    std::vector<uint8_t> got(20 * d.n_qubits());
    d.batch_decode(s.data(), 10, got.data());
    ASSERT_EQ(d.workspace_capacity(), 10u);
    // The sixth new buffer fails on the device and in managed memory.
    reset_();
    setenv("FAKE_CUDA_FAIL", "cuMemAlloc_v2:2:6,cuMemAllocManaged:2", 1);
    d.batch_decode(s.data(), 20, got.data());
    unsetenv("FAKE_CUDA_FAIL");
    EXPECT_EQ(d.workspace_capacity(), 10u);
    EXPECT_EQ(live_buffers(), 7 + 8);
    EXPECT_EQ(d.last_gpu_error().rfind("cuMemAllocManaged(bp_sorted) failed: CUDA_ERROR_OUT_OF_MEMORY", 0), 0u)
        << d.last_gpu_error();
    for (std::size_t i = 0; i < 20; ++i)
        EXPECT_TRUE(explains(checks, s.data() + i * d.n_checks(), got.data() + i * d.n_qubits()));
    // The managed fallback is a success.
    setenv("FAKE_CUDA_FAIL", "cuMemAlloc_v2:2", 1);
    d.batch_decode(s.data(), 20, got.data());
    unsetenv("FAKE_CUDA_FAIL");
    EXPECT_EQ(d.workspace_capacity(), 20u);
    EXPECT_EQ(d.consecutive_failures(), 0u);
    EXPECT_EQ(live_buffers(), 7 + 8);
}

TEST_F(FakeDriverNvrtcBpOsd, FailedConstructionSaysWhichStepAndLeavesNothing) {
    const Checks checks = ldpc_code();
    const std::pair<const char*, const char*> cases[] = {
        {"cuDeviceGet:101", "CUDA device unavailable: CUDA_ERROR_INVALID_DEVICE"},
        {"cuCtxCreate_v2:999", "CUDA context creation failed: CUDA_ERROR_UNKNOWN (unknown error)"},
        {"cuModuleLoadDataEx:218", "CUDA module load failed: "},
        {"cuModuleGetFunction:500", "CUDA function lookup failed: "},
        {"cuMemAlloc_v2:2:4", "cuMemAlloc(q2c_offsets) failed: CUDA_ERROR_OUT_OF_MEMORY"},
        {"cuMemcpyHtoD_v2:999:7", "cuMemcpyHtoD(h_col) failed: CUDA_ERROR_UNKNOWN"},
    };
    for (const auto& [fault, text] : cases) {
        reset_();
        setenv("FAKE_CUDA_FAIL", fault, 1);
        try {
            CudaBpOsdDecoder d(checks, std::nullopt, 0.05, kFake);
            ADD_FAILURE() << fault << " did not fail";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(text, 0), 0u) << e.what();
        }
        EXPECT_EQ(live(), start_) << fault;
    }
    // No device count is taken: an ordinal beyond the devices fails in cuDeviceGet.
    unsetenv("FAKE_CUDA_FAIL");
    setenv("VELNOR_CUDA_DEVICE_ID", "3", 1);
    try {
        CudaBpOsdDecoder d(checks, std::nullopt, 0.05, kFake);
        ADD_FAILURE() << "device 3 of 1 was opened";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("CUDA device unavailable: ", 0), 0u) << e.what();
    }
    setenv("VELNOR_CUDA_DEVICE_ID", "99999999999", 1);
    EXPECT_THROW(CudaBpOsdDecoder(checks, std::nullopt, 0.05, kFake), RuntimeError);
    EXPECT_EQ(live(), start_);
}

}  // namespace
}  // namespace velnor::gpu
