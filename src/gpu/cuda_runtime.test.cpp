// The GPU runtime layer against the fake driver (tests/fake_cuda, opened here by its full path)
// and the machine's real NVRTC. The fake keeps "device memory" in host memory, fails calls on
// request and counts what is still alive, which is how these tests see leaks on failure paths.
#include "gpu/cuda_runtime.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/cuda_runtime_test_hooks.hpp"

// The fake driver runs a kernel's host form when it finds one by this name; this one does
// what the probe kernel below does on a device.
extern "C" __attribute__((visibility("default"))) void velnor_host_kernel_probe_kernel(void** params, const unsigned*,
                                                                                       const unsigned*) {
    // The first kernel parameter points at a CUdeviceptr, a 64-bit integer. The fake keeps device
    // memory in host memory, so that value is turned back into a host address through uintptr_t
    // before it is written through.
    auto* p = reinterpret_cast<unsigned*>(static_cast<std::uintptr_t>(*static_cast<unsigned long long*>(params[0])));
    // Only the first element changes, which is why the launch test expects {1, 8, 9} after
    // starting from {7, 8, 9}.
    p[0] = 1;
}

namespace velnor::gpu {
namespace {

// extern "C" keeps the kernel name unmangled, so load_kernel can find it as "probe_kernel" and the
// PTX holds ".entry probe_kernel".
constexpr const char* kProbeSource = "extern \"C\" __global__ void probe_kernel(unsigned int* p) { p[0] = 1; }\n";
// A one-element list, so DriverTable::open and cuda_is_available try the fake library and nothing
// else.
const std::array<const char*, 1> kFake{VELNOR_FAKE_CUDA};
const std::array<const char*, 1> kNoDriver{"libvelnor-no-such-driver.so.1"};
const std::array<const char*, 1> kNoCompiler{"libvelnor-no-such-nvrtc.so"};
// A library that loads but has none of the entry points.
const std::array<const char*, 1> kWrongLibrary{"libm.so.6"};

// Every variable these tests set. SetUp unsets each one, so a value left in the outer environment
// cannot change a result. VELNOR_CUDA_DEVICE_ID is here because device selection reads it.
const char* const kFakeSettings[] = {"FAKE_CUDA_DEVICE_COUNT", "FAKE_CUDA_CC",   "FAKE_CUDA_NAME",
                                     "FAKE_CUDA_FAIL",         "FAKE_CUDA_LOG",  "FAKE_CUDA_NO_ERROR_TEXT",
                                     "FAKE_CUDA_FREE_BYTES",   "VELNOR_CUDA_DEVICE_ID"};

/// Sets environment variables for one test and restores what was there before.
class Env {
public:
    // Restores in reverse order of saving. When a name was set twice, the first saved value, the
    // one from before the test, is applied last and wins.
    ~Env() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
            else unsetenv(it->first.c_str());
        }
    }
    // The old value is remembered before setenv, so the value saved is the one from before this
    // change.
    void set(const char* name, const char* value) {
        remember(name);
        setenv(name, value, 1);
    }
    void unset(const char* name) {
        remember(name);
        unsetenv(name);
    }

private:
    // getenv's result may be overwritten by a later setenv, so it is copied at once. nullopt
    // records that the variable was unset, so the destructor unsets it rather than setting it to
    // an empty value.
    void remember(const char* name) {
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Returns the GpuError message, or "(no error)" when nothing throws, so comparing against an
// expected message also shows a call that wrongly succeeded. Any other exception escapes and fails
// the test.
std::string error_of(const auto& f) {
    try {
        f();
    } catch (const GpuError& e) {
        return e.message();
    }
    return "(no error)";
}

/// Keeps the fake loaded for the test, so its object counts can be read before and after.
class FakeDriver : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kFakeSettings) env_.unset(name);
        // The test keeps its own handle open, so the counters it reads belong to the same loaded
        // library that DriverTable::open later finds by this path.
        handle_ = dlopen(VELNOR_FAKE_CUDA, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        live_ = reinterpret_cast<void (*)(long*)>(dlsym(handle_, "fake_cuda_live_objects"));
        reset_ = reinterpret_cast<void (*)()>(dlsym(handle_, "fake_cuda_reset_call_counts"));
        ASSERT_NE(live_, nullptr);
        ASSERT_NE(reset_, nullptr);
        // Resetting before the baseline is taken makes the nth-call selectors count from this test
        // alone.
        reset_();
        // Leaks are judged against this baseline rather than against zero.
        at_start_ = live();
        // The process id and the test name keep each test's log apart. The file is removed first,
        // so logged() sees only this test's lines.
        log_path_ = (std::filesystem::temp_directory_path() /
                     ("velnor_fake_cuda_" + std::to_string(getpid()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log"))
                        .string();
        std::filesystem::remove(log_path_);
        // Set through env_, so the fixture's Env restores the variable after the test.
        env_.set("FAKE_CUDA_LOG", log_path_.c_str());
    }
    void TearDown() override {
        std::filesystem::remove(log_path_);
        // The handle is null when SetUp stopped at its first assertion, so it is only closed when
        // it was opened.
        if (handle_ != nullptr) dlclose(handle_);
    }

    std::array<long, 5> live() const {
        std::array<long, 5> v{};
        // The fake fills five counters, in the order given by expect_nothing_left's comment.
        live_(v.data());
        return v;
    }
    /// Nothing created during the test is left alive (contexts, modules, buffers, streams, host).
    void expect_nothing_left() const { EXPECT_EQ(live(), at_start_); }

    std::vector<std::string> log_lines() const {
        // A log that was never written gives no lines, so logged() answers false instead of
        // failing.
        std::ifstream in(log_path_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Matches whole lines only; a longer line that contains `line` does not count.
    bool logged(const std::string& line) const {
        for (const std::string& l : log_lines())
            if (l == line) return true;
        return false;
    }

    // Each call opens a new table, so a test that uses it several times holds several users of the
    // same library.
    static std::shared_ptr<const DriverTable> fake() { return DriverTable::open(kFake); }

    Env env_;
    // Protected, so tests that loop over cases can restart the nth-call counts before each one.
    void (*reset_)() = nullptr;  // restarts the counts of FAKE_CUDA_FAIL's nth selector

private:
    void* handle_ = nullptr;
    void (*live_)(long*) = nullptr;
    std::array<long, 5> at_start_{};
    std::string log_path_;
};

// The tests that load the real NVRTC. It keeps allocations in its own globals, which become
// unreachable once the library is closed again after each compilation, so the sanitizer build
// runs these without leak detection (the fake's counts still check every device object).
class FakeDriverNvrtc : public FakeDriver {};

// ---------------------------------------------------------------------------------------
// Libraries that are missing or wrong

TEST(GpuRuntime, MissingOrWrongLibrariesAreReportedByKind) {
    const std::string no_driver = error_of([] { DriverTable::open(kNoDriver); });
    // rfind(prefix, 0) == 0 is a prefix test; the loader's detail should name the last file tried.
    EXPECT_EQ(no_driver.rfind("CUDA driver library not found: ", 0), 0u) << no_driver;
    EXPECT_NE(no_driver.find("libvelnor-no-such-driver.so.1"), std::string::npos) << no_driver;

    // libm loads, so the failure is the first missing entry point, cuInit, and not "not found".
    const std::string wrong_driver = error_of([] { DriverTable::open(kWrongLibrary); });
    EXPECT_EQ(wrong_driver.rfind("GPU runtime symbol cuInit: ", 0), 0u) << wrong_driver;

    // compile_ptx answers from its cache without opening NVRTC, so these sources must never have
    // compiled successfully in this process for the library error to show.
    const std::string no_compiler = error_of([] { compile_ptx("// no compiler", 8, 6, kNoCompiler); });
    EXPECT_EQ(no_compiler.rfind("NVRTC library not found: ", 0), 0u) << no_compiler;

    const std::string wrong_compiler = error_of([] { compile_ptx("// wrong compiler", 8, 6, kWrongLibrary); });
    EXPECT_EQ(wrong_compiler.rfind("GPU runtime symbol nvrtcCreateProgram: ", 0), 0u) << wrong_compiler;

    // A missing driver gives false rather than an exception.
    EXPECT_FALSE(cuda_is_available(kNoDriver, default_compiler_names()));
}

TEST(GpuRuntime, DefaultNamesAreTriedInThePublishedOrder) {
    const std::vector<std::string> driver(default_driver_names().begin(), default_driver_names().end());
    const std::vector<std::string> compiler(default_compiler_names().begin(), default_compiler_names().end());
    EXPECT_EQ(driver, (std::vector<std::string>{"libcuda.so.1", "libcuda.so"}));
    ASSERT_GE(compiler.size(), 2u);
    // Only the first two compiler names are fixed; more may follow.
    EXPECT_EQ(compiler[0], "libnvrtc.so");
    EXPECT_EQ(compiler[1], "libnvrtc.so.12");
}

TEST(GpuRuntime, DeviceOrdinalParsing) {
    struct Case {
        const char* value;  // nullptr: unset
        unsigned long long ordinal;
    };
    // Unset, empty and a lone '+' give 0. Trailing junk, '-', or a leading space also give 0
    // instead of a partial number. 2^64-1 is accepted, while 2^64 and larger overflow to 0 instead
    // of wrapping.
    const Case cases[] = {{nullptr, 0},
                          {"", 0},
                          {"+", 0},
                          {"2", 2},
                          {"+1", 1},
                          {"1a", 0},
                          {"-1", 0},
                          {" 1", 0},
                          {"18446744073709551615", 18446744073709551615ull},
                          {"18446744073709551616", 0},
                          {"99999999999999999999", 0}};
    for (const Case& c : cases) {
        // A fresh Env per case, so each case's setting is undone before the next one.
        Env env;
        if (c.value != nullptr) env.set("VELNOR_CUDA_DEVICE_ID", c.value);
        else env.unset("VELNOR_CUDA_DEVICE_ID");
        EXPECT_EQ(requested_device_ordinal(), c.ordinal) << (c.value ? c.value : "(unset)");
    }
}

TEST(GpuRuntime, Fnv1aMatchesPublishedVectors) {
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
    // Every byte counts, an embedded NUL and bytes above 0x7f included.
    EXPECT_NE(fnv1a64(std::string_view("a\0b", 3)), fnv1a64(std::string_view("a\0c", 3)));
    // Differs only in the high bit, so that bit of each byte must reach the hash.
    EXPECT_NE(fnv1a64("\xff"), fnv1a64("\x7f"));
}

// ---------------------------------------------------------------------------------------
// Availability

TEST_F(FakeDriverNvrtc, AvailabilityFollowsDeviceCountInitAndCompiler) {
    struct Case {
        const char* count;
        const char* fail;
        bool compiler;
        bool available;
    };
    // Each refusal changes one condition from the first case: no devices, a failing cuInit, a
    // failing cuDeviceGetCount, or no compiler library.
    const Case cases[] = {
        {"1", nullptr, true, true},
        {"3", nullptr, true, true},
        {"0", nullptr, true, false},
        {"1", "cuInit:3", true, false},
        {"1", "cuDeviceGetCount:999", true, false},
        {"1", nullptr, false, false},
    };
    for (const Case& c : cases) {
        Env env;
        env.set("FAKE_CUDA_DEVICE_COUNT", c.count);
        if (c.fail) env.set("FAKE_CUDA_FAIL", c.fail);
        // With kNoCompiler the driver is fine but the answer is still false, because both
        // libraries must open.
        const bool got = c.compiler ? cuda_is_available(kFake, default_compiler_names())
                                    : cuda_is_available(kFake, kNoCompiler);
        EXPECT_EQ(got, c.available) << "count " << c.count << " fail " << (c.fail ? c.fail : "-") << " compiler "
                                    << c.compiler;
    }
    // Each probe closes what it opened, so no device objects remain.
    expect_nothing_left();
}

// ---------------------------------------------------------------------------------------
// Device selection and error texts

// A name that does not load is passed over for the next one; the first that loads is used.
TEST_F(FakeDriver, OpeningFallsThroughToTheNextName) {
    // The missing first name is passed over and the fake is used. libm is never tried, because it
    // would fail on its first entry point.
    const std::array<const char*, 3> names{"libvelnor-no-such-driver.so.1", VELNOR_FAKE_CUDA, "libm.so.6"};
    const auto t = DriverTable::open(names);
    int count = -1;
    ASSERT_EQ(t->api().cuInit(0), 0);
    EXPECT_EQ(t->api().cuDeviceGetCount(&count), 0);
    // With FAKE_CUDA_DEVICE_COUNT unset by SetUp, the fake reports one device.
    EXPECT_EQ(count, 1);
}

TEST_F(FakeDriver, DeviceSelectionRefusals) {
    struct Case {
        const char* count;
        const char* id;
        const char* message;
    };
    // A negative count is refused like zero. An id equal to the count is out of range because
    // ordinals start at 0. "+5" appears in the message as 5.
    const Case cases[] = {
        {"0", nullptr, "No CUDA device found"},
        {"-2", "0", "No CUDA device found"},
        {"2", "2", "CUDA device_id 2 out of range (found 2 devices)"},
        {"1", "+5", "CUDA device_id 5 out of range (found 1 devices)"},
    };
    auto driver = fake();
    for (const Case& c : cases) {
        Env env;
        env.set("FAKE_CUDA_DEVICE_COUNT", c.count);
        if (c.id) env.set("VELNOR_CUDA_DEVICE_ID", c.id);
        // The constructor selects the device, so each refusal throws there.
        EXPECT_EQ(error_of([&] { DeviceContext ctx(driver); }), c.message) << c.count << " " << (c.id ? c.id : "");
    }
    // No case reached context creation. The logged line gives the flags first and then the device,
    // as the next test shows with device 1.
    EXPECT_FALSE(logged("cuCtxCreate_v2 0 0"));
    expect_nothing_left();
}

TEST_F(FakeDriver, SelectsTheRequestedDeviceAndReportsIt) {
    env_.set("FAKE_CUDA_DEVICE_COUNT", "3");
    env_.set("FAKE_CUDA_CC", "7.5");
    env_.set("FAKE_CUDA_NAME", "Probe GPU 7");
    // The leading '+' is accepted, so ordinal 1 of the three devices is used.
    env_.set("VELNOR_CUDA_DEVICE_ID", "+1");
    {
        DeviceContext ctx(fake());
        // The name and the compute capability stay empty and zero until query_device reads them.
        ctx.query_device();
        EXPECT_EQ(ctx.ordinal(), 1);
        EXPECT_EQ(ctx.device_name(), "Probe GPU 7");
        EXPECT_EQ(ctx.cc_major(), 7);
        EXPECT_EQ(ctx.cc_minor(), 5);
    }
    EXPECT_TRUE(logged("cuDeviceGet 1"));
    EXPECT_TRUE(logged("cuCtxCreate_v2 0 1"));
    // Leaving the scope ran the destructor, which destroyed the context.
    EXPECT_TRUE(logged("cuCtxDestroy_v2"));
    expect_nothing_left();
}

TEST_F(FakeDriver, ErrorTextsFromTheDriverOrTheirFallbacks) {
    struct Case {
        const char* fail;
        bool texts;
        const char* message;
        bool oom;
        bool unavailable;
    };
    // With the driver's texts, the message carries its name and description. An unknown code such
    // as 12345 falls back to "CUresult(12345) (no driver error string)". With texts turned off,
    // codes 2 and 46 (kCudaErrorOutOfMemory and kCudaErrorDeviceUnavailable) still classify the
    // error.
    const Case cases[] = {
        {"cuInit:2", true, "cuInit failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)", true, false},
        {"cuDeviceGetCount:46", true,
         "cuDeviceGetCount failed: CUDA_ERROR_DEVICE_UNAVAILABLE (CUDA-capable device(s) is/are busy or unavailable)",
         false, true},
        {"cuDeviceGet:12345", true, "cuDeviceGet failed: CUresult(12345) (no driver error string)", false, false},
        {"cuInit:2", false, "cuInit failed: CUresult(2) (no driver error string)", true, false},
        // Without the driver's texts the device state is still recognised by its code.
        {"cuCtxCreate_v2:46", false, "cuCtxCreate_v2 failed: CUresult(46) (no driver error string)", false, true},
    };
    auto driver = fake();
    for (const Case& c : cases) {
        Env env;
        env.set("FAKE_CUDA_FAIL", c.fail);
        if (!c.texts) env.set("FAKE_CUDA_NO_ERROR_TEXT", "1");
        try {
            DeviceContext ctx(driver);
            ADD_FAILURE() << c.fail << " did not fail";
        } catch (const GpuError& e) {
            EXPECT_EQ(e.message(), c.message);
            // A failed driver call always reports Source::Driver, whatever the texts were.
            EXPECT_EQ(e.source(), GpuError::Source::Driver);
            EXPECT_EQ(e.is_out_of_memory(), c.oom) << c.message;
            EXPECT_EQ(e.is_device_unavailable(), c.unavailable) << c.message;
        }
    }
    expect_nothing_left();
}

// ---------------------------------------------------------------------------------------
// Compilation and the PTX cache (real NVRTC)

TEST_F(FakeDriverNvrtc, CompilesOncePerSourceAndCapability) {
    // A source no other test compiles, so the cache starts without it.
    const std::string source = std::string(kProbeSource) + "// " + __func__ + "\n";
    // compiler_opens counts NVRTC library opens, one for each real compilation.
    const std::uint64_t before = test_hooks::compiler_opens();
    const std::string ptx86 = compile_ptx(source, 8, 6);
    EXPECT_EQ(test_hooks::compiler_opens(), before + 1);
    EXPECT_NE(ptx86.find(".entry probe_kernel"), std::string::npos);
    // The compute_86 option shows up in the PTX as target sm_86.
    EXPECT_NE(ptx86.find(".target sm_86"), std::string::npos);
    // The compiler's terminating NUL is not carried into the returned string.
    EXPECT_EQ(ptx86.find('\0'), std::string::npos);

    // Same source and capability: same text, and no new library open.
    EXPECT_EQ(compile_ptx(source, 8, 6), ptx86);
    EXPECT_EQ(test_hooks::compiler_opens(), before + 1) << "the second compile must come from the cache";

    // The capability is part of the cache key, so 7.5 compiles again.
    const std::string ptx75 = compile_ptx(source, 7, 5);
    EXPECT_EQ(test_hooks::compiler_opens(), before + 2);
    EXPECT_NE(ptx75.find(".target sm_75"), std::string::npos);
}

TEST_F(FakeDriverNvrtc, CompileFailureCarriesTheLogAndIsNotCached) {
    const std::string source = "extern \"C\" __global__ void broken(unsigned* p) { p[0] = undeclared_name; }\n";
    const std::uint64_t before = test_hooks::compiler_opens();
    const std::string message = error_of([&] { compile_ptx(source, 8, 6); });
    // The reason comes first, then a newline and the log. The log names the file and the unknown
    // identifier.
    EXPECT_EQ(message.rfind("nvrtcCompileProgram failed: NVRTC_ERROR_COMPILATION\n", 0), 0u) << message;
    EXPECT_NE(message.find("velnor_cuda_kernels.cu"), std::string::npos) << message;
    EXPECT_NE(message.find("undeclared_name"), std::string::npos) << message;
    error_of([&] { compile_ptx(source, 8, 6); });
    // The second attempt opened the library again, so failures are not cached.
    EXPECT_EQ(test_hooks::compiler_opens(), before + 2);
}

TEST_F(FakeDriverNvrtc, UnknownArchitectureIsACompileFailure) {
    // Capability 1.0 gives an architecture option NVRTC refuses, which is reported like any
    // compile failure, with the log naming the option.
    const std::string message = error_of([] { compile_ptx(kProbeSource, 1, 0); });
    EXPECT_EQ(message.rfind("nvrtcCompileProgram failed: NVRTC_ERROR_INVALID_OPTION\n", 0), 0u) << message;
    EXPECT_NE(message.find("gpu-architecture"), std::string::npos) << message;
}

// ---------------------------------------------------------------------------------------
// Context, module, memory, launch

TEST_F(FakeDriverNvrtc, LoadsUploadsLaunchesAndCleansUp) {
    {
        DeviceContext ctx(fake());
        ctx.query_device();
        // The fake's capability picks the architecture the PTX is built for.
        const std::string ptx = compile_ptx(kProbeSource, ctx.cc_major(), ctx.cc_minor());
        ctx.load_kernel(ptx, "probe_kernel");
        ASSERT_NE(ctx.function(), nullptr);

        const std::vector<unsigned> host{7, 8, 9};
        DeviceBuffer buf = upload(ctx, host.data(), host.size() * sizeof(unsigned), "edge_a");
        std::vector<unsigned> back(3);
        // Reading the buffer back before the launch checks the upload on its own.
        ctx.check("cuMemcpyDtoH(edge_a)", ctx.api().cuMemcpyDtoH_v2(back.data(), buf.ptr(), 3 * sizeof(unsigned)));
        EXPECT_EQ(back, host);

        CUdeviceptr p = buf.ptr();
        // Each params entry points at an argument value; the host kernel above dereferences
        // params[0] to get p.
        void* params[] = {&p};
        ctx.make_current();
        // A grid of 2 blocks of 128 threads, no shared memory and the default stream, all of which
        // the log check after the scope confirms.
        ctx.check("cuLaunchKernel", ctx.api().cuLaunchKernel(ctx.function(), 2, 1, 1, 128, 1, 1, 0, nullptr, params,
                                                             nullptr));
        ctx.check("cuMemcpyDtoH(edge_a)", ctx.api().cuMemcpyDtoH_v2(back.data(), buf.ptr(), 3 * sizeof(unsigned)));
        EXPECT_EQ(back, (std::vector<unsigned>{1, 8, 9})) << "the host form of the kernel did not run";

        // Declared after ctx, so both are destroyed before it. s0 is left to the destructor and s1
        // is destroyed explicitly.
        Stream s0(ctx, "stream0");
        Stream s1(ctx, "stream1");
        s0.synchronize();
        s1.destroy();
        // destroy clears the handle, so the destructor has nothing left to do.
        EXPECT_EQ(s1.get(), nullptr);
        // Null data with 0 bytes still yields a buffer that tests true. One byte is allocated, but
        // bytes() reports 0.
        DeviceBuffer empty = upload(ctx, nullptr, 0, "edge_len");
        EXPECT_TRUE(empty);
        EXPECT_EQ(empty.bytes(), 0u);
    }
    EXPECT_TRUE(logged("cuLaunchKernel probe_kernel grid=2,1,1 block=128,1,1 shared=0 stream=0"));
    EXPECT_TRUE(logged("cuModuleLoadDataEx 0"));
    EXPECT_TRUE(logged("cuMemAlloc_v2 1")) << "a zero-byte upload allocates one byte";
    expect_nothing_left();
}

TEST_F(FakeDriverNvrtc, EveryFailurePathReleasesWhatItCreated) {
    // Compiled once, outside the loop, so no case depends on compilation.
    const std::string ptx = compile_ptx(kProbeSource, 8, 6);
    const unsigned data[2] = {1, 2};
    struct Case {
        const char* fail;
        const char* kernel;  // looked up after loading ptx
        bool garbage_image;
        const char* message;
    };
    // The cases fail in turn: the constructor's first cuCtxSetCurrent, after the context exists;
    // the kernel lookup, after the module is loaded; an image the driver rejects; and, through the
    // trailing ":2", the second copy or allocation, which hits edge_b while edge_a is alive and
    // must be freed during unwinding.
    const Case cases[] = {
        {"cuCtxSetCurrent:201:1", "probe_kernel", false,
         "cuCtxSetCurrent failed: CUDA_ERROR_INVALID_CONTEXT (invalid device context)"},
        {nullptr, "no_such_kernel", false, "cuModuleGetFunction failed: CUDA_ERROR_NOT_FOUND (named symbol not found)"},
        {nullptr, "probe_kernel", true, "cuModuleLoadDataEx failed: CUDA_ERROR_INVALID_IMAGE (device kernel image is invalid)"},
        {"cuMemcpyHtoD_v2:700:2", "probe_kernel", false,
         "cuMemcpyHtoD(edge_b) failed: CUDA_ERROR_ILLEGAL_ADDRESS (an illegal memory access was encountered)"},
        {"cuMemAlloc_v2:2:2", "probe_kernel", false, "cuMemAlloc(edge_b) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
    };
    auto driver = fake();
    for (const Case& c : cases) {
        Env env;
        if (c.fail) env.set("FAKE_CUDA_FAIL", c.fail);
        // Restarts the nth-call counts so each case's ":1" or ":2" counts from its own first call.
        reset_();
        const std::string message = error_of([&] {
            DeviceContext ctx(driver);
            ctx.load_kernel(c.garbage_image ? std::string_view("not a module") : std::string_view(ptx), c.kernel);
            DeviceBuffer a = upload(ctx, data, sizeof data, "edge_a");
            DeviceBuffer b = upload(ctx, data, sizeof data, "edge_b");
        });
        EXPECT_EQ(message, c.message);
        // Checked inside the loop, so each failure path is checked for leaks on its own.
        expect_nothing_left();
    }
}

TEST_F(FakeDriver, ManagedMemoryStandsInForAFailedAllocation) {
    {
        Env env;
        // Only the plain allocation is refused, with code 2, so the managed fallback must succeed.
        env.set("FAKE_CUDA_FAIL", "cuMemAlloc_v2:2");
        DeviceContext ctx(fake());
        DeviceBuffer b = DeviceBuffer::allocate_or_managed(ctx, 16, "scratch_u8");
        const unsigned char in[16] = {1, 2, 3};
        unsigned char out[16] = {};
        ctx.check("cuMemcpyHtoD(scratch_u8)", ctx.api().cuMemcpyHtoD_v2(b.ptr(), in, 16));
        ctx.check("cuMemcpyDtoH(scratch_u8)", ctx.api().cuMemcpyDtoH_v2(out, b.ptr(), 16));
        // A full round trip through the managed buffer shows it behaves like the plain one.
        EXPECT_EQ(std::vector<unsigned char>(out, out + 16), std::vector<unsigned char>(in, in + 16));
        // The logged line gives the size and then the flag, kCuMemAttachGlobal.
        EXPECT_TRUE(logged("cuMemAllocManaged 16 1"));
    }
    {
        Env env;
        // Comma-separated selectors refuse both calls, so the error must name the managed one.
        env.set("FAKE_CUDA_FAIL", "cuMemAlloc_v2:2,cuMemAllocManaged:2");
        DeviceContext ctx(fake());
        try {
            DeviceBuffer::allocate_or_managed(ctx, 16, "scratch_u8");
            ADD_FAILURE() << "both allocations were refused";
        } catch (const GpuError& e) {
            EXPECT_EQ(e.message(), "cuMemAllocManaged(scratch_u8) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)");
            EXPECT_TRUE(e.is_out_of_memory());
        }
    }
    expect_nothing_left();
}

TEST_F(FakeDriver, StreamFailuresNameTheStream) {
    // The optional lets the context be destroyed before the final leak check instead of at the end
    // of the test.
    std::optional<DeviceContext> holder(std::in_place, fake());
    DeviceContext& ctx = *holder;
    {
        Env env;
        env.set("FAKE_CUDA_FAIL", "cuStreamCreate:2");
        // A failed create throws from the constructor, with the stream's label in the message.
        EXPECT_EQ(error_of([&] { Stream s(ctx, "stream0"); }),
                  "cuStreamCreate(stream0) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)");
    }
    Stream s1(ctx, "stream1");
    {
        Env env;
        env.set("FAKE_CUDA_FAIL", "cuStreamSynchronize:700");
        EXPECT_EQ(error_of([&] { s1.synchronize(); }),
                  "cuStreamSynchronize(stream1) failed: CUDA_ERROR_ILLEGAL_ADDRESS (an illegal memory access was "
                  "encountered)");
    }
    // The raw handle is kept now, because destroy clears it even when the driver refuses.
    const CUstream raw = s1.get();
    {
        Env env;
        env.set("FAKE_CUDA_FAIL", "cuStreamDestroy:400");
        EXPECT_EQ(error_of([&] { s1.destroy(); }),
                  "cuStreamDestroy(stream1) failed: CUDA_ERROR_INVALID_HANDLE (invalid resource handle)");
        EXPECT_EQ(s1.get(), nullptr) << "a failed destroy must not be retried by the destructor";
    }
    // The refused destroy left the stream alive in the fake, so it is destroyed directly;
    // otherwise the leak check would count it.
    ctx.check("cuStreamDestroy", ctx.api().cuStreamDestroy(raw));  // what the refused call kept
    // Destroys the context so that expect_nothing_left sees the counts return to the baseline.
    holder.reset();
    expect_nothing_left();
}

}  // namespace
}  // namespace velnor::gpu
