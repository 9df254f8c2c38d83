// CudaBatchDecoder in this process against the fake driver (opened by its full path) and the
// machine's NVRTC, with launches run by the Union-Find kernel's host form. Here the sanitizer
// build watches the class's own buffers and offsets; the fake's object counts show what a
// failure or a teardown leaves behind. The CPU Union-Find engine is the oracle.
#include "gpu/cuda_batch_decoder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/check_graph.hpp"
#include "core/decoder.hpp"
#include "gpu/fake_driver_fixture.hpp"
#include "gpu/kernels_host.hpp"

// The fake driver runs this on every launch of the Union-Find kernel.
extern "C" __attribute__((visibility("default"))) void velnor_host_kernel_uf_decode_batch_cuda(void** params,
                                                                                              const unsigned grid[3],
                                                                                              const unsigned block[3]) {
    velnor::gpu::launch_kernel_host("uf_decode_batch_cuda", {grid[0], block[0]}, params);
}

namespace velnor::gpu {
namespace {

using test::FakeDriverFixture;
using test::kFake;

// A chain of 600 qubits: 600 edges, so every batch of 8 or more shots goes to the device.
Checks chain() {
    Checks c;
    for (uint32_t i = 0; i + 1 < 600; ++i) c.push_back({i, i + 1});
    return c;
}

class FakeDriverNvrtcBatch : public FakeDriverFixture {};

std::vector<uint8_t> random_syndromes(std::size_t shots, std::size_t n_checks, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> s(shots * n_checks);
    for (auto& b : s) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 4 : 0);
    return s;
}

TEST_F(FakeDriverNvrtcBatch, DeviceBatchesEqualTheCpuAndTheWorkspaceGrowsOnly) {
    const Checks checks = chain();
    const UnionFindEngine cpu(CheckGraph::build(checks, std::nullopt));
    {
        CudaBatchDecoder d(checks, std::nullopt, std::nullopt, kFake);
        EXPECT_EQ(live_buffers(), 3);  // edge_a, edge_b, edge_q
        // One synchronous launch, then two streams (odd split), then a smaller batch that
        // reuses the workspace.
        for (std::size_t shots : {100u, 301u, 9u}) {
            const auto s = random_syndromes(shots, d.n_checks(), static_cast<unsigned>(shots));
            std::vector<uint8_t> got(shots * d.n_qubits(), 0xAA), want(shots * d.n_qubits(), 0);
            d.batch_decode(s.data(), shots, got.data());
            cpu.decode_rows(s.data(), d.n_checks(), shots, want.data(), 0);
            EXPECT_EQ(got, want) << shots << " shots";
            EXPECT_EQ(d.total_failures(), 0u);
        }
        EXPECT_EQ(d.workspace_capacity(), 301u);
        EXPECT_EQ(live_buffers(), 3 + 4);
    }
    EXPECT_EQ(live(), start_);
}

TEST_F(FakeDriverNvrtcBatch, OutOfMemoryReleasesTheWorkspace) {
    const Checks checks = chain();
    const std::vector<double> weights(600, 1.0);
    // The failed batch is the weighted CPU decoder's.
    const UnionFindEngine cpu(CheckGraph::build_weighted(checks, std::nullopt, HyperedgePolicy::Reject, weights));
    CudaBatchDecoder d(checks, std::nullopt, weights, kFake);
    const auto s = random_syndromes(200, d.n_checks(), 5);
    std::vector<uint8_t> got(200 * d.n_qubits()), want(200 * d.n_qubits());
    cpu.decode_rows(s.data(), d.n_checks(), 200, want.data(), 0);
    // By its code alone: no driver texts.
    setenv("FAKE_CUDA_NO_ERROR_TEXT", "1", 1);
    setenv("FAKE_CUDA_FAIL", "cuLaunchKernel:2", 1);
    d.batch_decode(s.data(), 200, got.data());
    EXPECT_EQ(got, want);
    EXPECT_EQ(d.workspace_capacity(), 0u);
    EXPECT_EQ(live_buffers(), 4);  // the three edge arrays and edge_len
    EXPECT_EQ(d.consecutive_failures(), 1u);
    EXPECT_EQ(live()[3], start_[3]);  // both streams destroyed
    unsetenv("FAKE_CUDA_FAIL");
    d.batch_decode(s.data(), 200, got.data());
    EXPECT_EQ(d.workspace_capacity(), 200u);
    EXPECT_EQ(live_buffers(), 4 + 5);  // weighted: the float scratch too
    EXPECT_EQ(d.consecutive_failures(), 0u);
}

TEST_F(FakeDriverNvrtcBatch, FailedConstructionLeavesNothing) {
    const Checks checks = chain();
    for (const char* fail : {"cuMemcpyHtoD_v2:999:3", "cuMemAlloc_v2:2:2", "cuModuleGetFunction:500"}) {
        reset_();
        setenv("FAKE_CUDA_FAIL", fail, 1);
        EXPECT_THROW(CudaBatchDecoder(checks, std::nullopt, std::nullopt, kFake), RuntimeError) << fail;
        EXPECT_EQ(live(), start_) << fail;
    }
}

TEST_F(FakeDriverNvrtcBatch, SizeLimitsAreRefusedBeforeAnyWrite) {
    CudaBatchDecoder d(chain(), std::nullopt, std::nullopt, kFake);
    uint8_t byte = 7;
    // Refused before a syndrome is read (on 64 bits the syndrome size itself cannot overflow
    // once the batch fits 32 bits).
    try {
        d.batch_decode(&byte, std::size_t{1} << 32, &byte);
        ADD_FAILURE() << "2**32 shots were accepted";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "CUDA batch size exceeds u32 kernel limit");
    }
    EXPECT_EQ(byte, 7);
}

TEST_F(FakeDriverNvrtcBatch, TooLittleDeviceMemoryIsAFailureWithItsNeeds) {
    CudaBatchDecoder d(chain(), std::nullopt, std::nullopt, kFake);
    const auto s = random_syndromes(10, d.n_checks(), 1);
    std::vector<uint8_t> got(10 * d.n_qubits());
    setenv("FAKE_CUDA_FREE_BYTES", "1000", 1);
    d.batch_decode(s.data(), 10, got.data());
    const uint64_t nodes = d.n_checks() + 1, edges = d.n_edges();
    const uint64_t need =
        10 * (d.n_checks() + d.n_qubits() + 4 * uf_scratch_u32_words(nodes, edges) + uf_scratch_u8_bytes(nodes, edges));
    EXPECT_EQ(d.last_gpu_error(), "Insufficient VRAM for CUDA workspace: needed " + std::to_string(need) +
                                      " bytes, available 1000 bytes");
    EXPECT_EQ(d.total_failures(), 1u);
    EXPECT_EQ(d.workspace_capacity(), 0u);
}

}  // namespace
}  // namespace velnor::gpu
