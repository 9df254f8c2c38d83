// The in-process fixture of the GPU decoder tests: the fake driver (tests/fake_cuda) opened by
// its full path, with its object counts. Test code only.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

namespace velnor::gpu::test {

const std::array<const char*, 1> kFake{VELNOR_FAKE_CUDA};
const char* const kSettings[] = {"FAKE_CUDA_DEVICE_COUNT", "FAKE_CUDA_CC", "FAKE_CUDA_FAIL", "FAKE_CUDA_LOG",
                                 "FAKE_CUDA_NO_ERROR_TEXT", "FAKE_CUDA_FREE_BYTES", "FAKE_CUDA_HOST_KERNELS",
                                 "VELNOR_CUDA_DEVICE_ID"};

/// Loads the fake driver into this process (the decoders under test open it by its full path,
/// kFake) with every fake setting cleared, and reads its object counts: `live()` against
/// `start_` shows what a failure or a teardown leaves behind. A fixture derived from this one
/// should be named FakeDriverNvrtc*: such tests load NVRTC and run with the other NVRTC tests
/// (no leak detection under the sanitizer).
class FakeDriverFixture : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* s : kSettings) unsetenv(s);
        handle_ = dlopen(VELNOR_FAKE_CUDA, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        live_ = reinterpret_cast<void (*)(long*)>(dlsym(handle_, "fake_cuda_live_objects"));
        reset_ = reinterpret_cast<void (*)()>(dlsym(handle_, "fake_cuda_reset_call_counts"));
        ASSERT_TRUE(live_ && reset_);
        reset_();
        start_ = live();
    }
    void TearDown() override {
        for (const char* s : kSettings) unsetenv(s);
        if (handle_) dlclose(handle_);
    }
    std::array<long, 5> live() const {
        std::array<long, 5> v{};
        live_(v.data());
        return v;
    }
    long live_buffers() const { return live()[2] - start_[2]; }

    void* handle_ = nullptr;
    void (*live_)(long*) = nullptr;
    void (*reset_)() = nullptr;
    std::array<long, 5> start_{};
};

}  // namespace velnor::gpu::test
