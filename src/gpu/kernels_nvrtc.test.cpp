// The embedded kernel text compiles with the NVRTC installed on this machine for every
// supported compute capability, and is byte for byte the kernels' source file.
#include <dlfcn.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/kernel_source.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace velnor {
namespace {

/// The few NVRTC entry points a compilation needs, opened with dlopen (no CUDA headers).
class Nvrtc {
public:
    using Program = void*;
    using Create = int (*)(Program*, const char*, const char*, int, const char* const*, const char* const*);
    using Compile = int (*)(Program, int, const char* const*);
    using GetSize = int (*)(Program, std::size_t*);
    using GetText = int (*)(Program, char*);
    using Destroy = int (*)(Program*);

    Nvrtc() {
#if defined(__SANITIZE_ADDRESS__)
        __lsan::ScopedDisabler no_leak_reports;  // the runtime's own load-time allocations
#endif
        for (const char* name : {"libnvrtc.so", "libnvrtc.so.13", "/usr/local/cuda/lib64/libnvrtc.so"}) {
            handle_ = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (handle_) break;
        }
        if (!handle_) return;
        create_ = reinterpret_cast<Create>(dlsym(handle_, "nvrtcCreateProgram"));
        compile_ = reinterpret_cast<Compile>(dlsym(handle_, "nvrtcCompileProgram"));
        ptx_size_ = reinterpret_cast<GetSize>(dlsym(handle_, "nvrtcGetPTXSize"));
        ptx_ = reinterpret_cast<GetText>(dlsym(handle_, "nvrtcGetPTX"));
        log_size_ = reinterpret_cast<GetSize>(dlsym(handle_, "nvrtcGetProgramLogSize"));
        log_ = reinterpret_cast<GetText>(dlsym(handle_, "nvrtcGetProgramLog"));
        destroy_ = reinterpret_cast<Destroy>(dlsym(handle_, "nvrtcDestroyProgram"));
    }
    Nvrtc(const Nvrtc&) = delete;
    Nvrtc& operator=(const Nvrtc&) = delete;
    // The library stays loaded: unloading a large runtime mid-process buys nothing here.

    bool usable() const { return handle_ && create_ && compile_ && ptx_size_ && ptx_ && log_size_ && log_ && destroy_; }

    struct Result {
        int create_status = -1;
        int compile_status = -1;
        std::string ptx;  ///< empty unless compilation succeeded
        std::string log;
    };

    /// Compiles `source` with exactly the options the library uses for `arch` ("86", ...).
    Result compile(const std::string& source, const std::string& arch) const {
#if defined(__SANITIZE_ADDRESS__)
        // The compiler's own one-time allocations outlive the process on purpose.
        __lsan::ScopedDisabler no_leak_reports;
#endif
        Result r;
        Program prog = nullptr;
        r.create_status = create_(&prog, source.c_str(), "velnor_cuda_kernels.cu", 0, nullptr, nullptr);
        if (r.create_status != 0) return r;
        const std::string gpu_arch = "--gpu-architecture=compute_" + arch;
        const char* options[] = {gpu_arch.c_str(), "--std=c++17"};
        r.compile_status = compile_(prog, 2, options);
        std::size_t n = 0;
        if (log_size_(prog, &n) == 0 && n > 1) {
            std::vector<char> buf(n);
            if (log_(prog, buf.data()) == 0) r.log.assign(buf.data());
        }
        if (r.compile_status == 0 && ptx_size_(prog, &n) == 0 && n > 0) {
            std::vector<char> buf(n);
            if (ptx_(prog, buf.data()) == 0) r.ptx.assign(buf.data());
        }
        destroy_(&prog);
        return r;
    }

private:
    void* handle_ = nullptr;
    Create create_ = nullptr;
    Compile compile_ = nullptr;
    GetSize ptx_size_ = nullptr, log_size_ = nullptr;
    GetText ptx_ = nullptr, log_ = nullptr;
    Destroy destroy_ = nullptr;
};

const Nvrtc& nvrtc() {
    static const Nvrtc lib;
    return lib;
}

std::string embedded_source() {
    const std::string_view s = gpu::kernel_source();
    return std::string(s);
}

/// A PTX entry line names the kernel with or without the .visible qualifier.
bool has_entry(const std::string& ptx, const std::string& name) {
    return ptx.find(".entry " + name + "(") != std::string::npos;
}

class NvrtcCompile : public ::testing::TestWithParam<const char*> {};

TEST_P(NvrtcCompile, BothKernelsCompileForTheArchitecture) {
    if (!nvrtc().usable()) GTEST_SKIP() << "libnvrtc.so cannot be opened here";
    const std::string arch = GetParam();
    const auto r = nvrtc().compile(embedded_source(), arch);
    ASSERT_EQ(r.create_status, 0);
    ASSERT_EQ(r.compile_status, 0) << r.log;
    EXPECT_NE(r.ptx.find(".target sm_" + arch + "\n"), std::string::npos) << r.ptx.substr(0, 400);
    EXPECT_TRUE(has_entry(r.ptx, "uf_decode_batch_cuda"));
    EXPECT_TRUE(has_entry(r.ptx, "bp_osd_decode_batch_cuda"));
}

INSTANTIATE_TEST_SUITE_P(ComputeCapabilities, NvrtcCompile, ::testing::Values("75", "80", "86", "89", "90"));

TEST(NvrtcCompileDropped, ComputeCapability70IsRefused) {
    if (!nvrtc().usable()) GTEST_SKIP() << "libnvrtc.so cannot be opened here";
    const auto r = nvrtc().compile(embedded_source(), "70");
    ASSERT_EQ(r.create_status, 0);
    EXPECT_NE(r.compile_status, 0);
    EXPECT_TRUE(r.ptx.empty());
}

TEST(NvrtcCompileErrors, BrokenSourceFailsWithALog) {
    // The harness itself must see a failing compilation as one, with the compiler's reason.
    if (!nvrtc().usable()) GTEST_SKIP() << "libnvrtc.so cannot be opened here";
    const auto r = nvrtc().compile(embedded_source() + "\nextern \"C\" __global__ void broken() { undeclared(); }\n",
                                   "86");
    EXPECT_NE(r.compile_status, 0);
    EXPECT_NE(r.log.find("undeclared"), std::string::npos) << r.log;
}

TEST(KernelSource, IsTheKernelFileByteForByte) {
    std::ifstream in(std::string(VELNOR_SOURCE_DIR) + "/src/gpu/kernels.cu", std::ios::binary);
    ASSERT_TRUE(in) << "kernels.cu not found";
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(embedded_source(), file);
}

}  // namespace
}  // namespace velnor
