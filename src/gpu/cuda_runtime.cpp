/*
 * Loads the CUDA driver and NVRTC at run time through dlopen and fills function-pointer tables
 * from them, so nothing links against either library. Every failing driver or compiler result
 * becomes a GpuError whose text starts with the call and the object it served. A DeviceContext
 * picks the device from VELNOR_CUDA_DEVICE_ID, creates and owns a context and a loaded module, and
 * DeviceBuffer and Stream release their objects through it, so they must go before it. compile_ptx
 * turns kernel source into PTX once per process for each source and compute capability, and
 * load_kernel loads that PTX into the context.
 */
#include "gpu/cuda_runtime.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "common/env.hpp"
#include "gpu/cuda_runtime_test_hooks.hpp"

namespace velnor::gpu {

namespace {

// Tried in this order; the first one the loader accepts is used.
constexpr const char* kDriverNames[] = {"libcuda.so.1", "libcuda.so"};
// The two published names first; then the sonames of newer toolkits, so a machine with only a
// versioned NVRTC of a later major release still compiles.
constexpr const char* kCompilerNames[] = {"libnvrtc.so", "libnvrtc.so.12", "libnvrtc.so.13"};

// Counts NVRTC library opens, one per real compilation (PTX cache misses);
// test_hooks::compiler_opens reads it.
std::atomic<std::uint64_t> g_compiler_opens{0};

// dlerror returns the loader's latest complaint and clears it, so it gives null when nothing
// failed since the last call.
std::string last_dl_error() {
    const char* e = dlerror();
    return e != nullptr ? std::string(e) : std::string("unknown error");
}

/// Opens the first loadable name; the detail is the loader's complaint about the last one.
void* open_first(std::span<const char* const> names, std::string& detail) {
    // Preset so that an empty name list still yields a reason.
    detail = "no library name to try";
    for (const char* name : names) {
        // Clears a stale loader error so that a failure is reported with this name's own
        // complaint.
        dlerror();
        // RTLD_LOCAL keeps the library's symbols out of the global namespace; every use goes
        // through dlsym.
        if (void* h = dlopen(name, RTLD_LAZY | RTLD_LOCAL)) return h;
        detail = last_dl_error();
    }
    return nullptr;
}

// One entry to look up: the exported name and the function-pointer member that receives its
// address.
struct Symbol {
    const char* name;
    void** slot;
};

/// Resolves every symbol or closes the library and throws.
template <std::size_t N>
void resolve_all(void* handle, const Symbol (&symbols)[N]) {
    for (const Symbol& s : symbols) {
        // Cleared for the same reason as in open_first: a null dlsym result is then explained by
        // this name's complaint.
        dlerror();
        void* p = dlsym(handle, s.name);
        if (p == nullptr) {
            std::string detail = last_dl_error();
            // The handle is closed before the throw, so a failed resolution leaves no open library
            // behind.
            dlclose(handle);
            throw GpuError("GPU runtime symbol " + std::string(s.name) + ": " + detail, GpuError::Source::Layer, 0);
        }
        *s.slot = p;
    }
}

// Lets dlsym's void* be stored into a typed function-pointer member; the static_assert rejects any
// member that is not pointer-sized.
template <class F>
void** slot(F& f) {
    static_assert(sizeof(F) == sizeof(void*));
    return reinterpret_cast<void**>(&f);
}

// Builds "call(object)", e.g. "cuMemAlloc" and "h_col" give "cuMemAlloc(h_col)";
// DriverTable::check then appends " failed: " and the driver's description.
std::string labelled(std::string_view call, std::string_view object) {
    std::string s(call);
    s += '(';
    s += object;
    s += ')';
    return s;
}

// ---------------------------------------------------------------------------------------
// NVRTC, opened for one compilation.

struct CompilerApi {
    // Signatures of the NVRTC entry points this file calls, filled by CompilerTable from the
    // opened library.
    nvrtcResult (*nvrtcCreateProgram)(nvrtcProgram*, const char*, const char*, int, const char* const*,
                                      const char* const*);
    nvrtcResult (*nvrtcCompileProgram)(nvrtcProgram, int, const char* const*);
    nvrtcResult (*nvrtcGetPTXSize)(nvrtcProgram, std::size_t*);
    nvrtcResult (*nvrtcGetPTX)(nvrtcProgram, char*);
    nvrtcResult (*nvrtcGetProgramLogSize)(nvrtcProgram, std::size_t*);
    nvrtcResult (*nvrtcGetProgramLog)(nvrtcProgram, char*);
    nvrtcResult (*nvrtcDestroyProgram)(nvrtcProgram*);
    const char* (*nvrtcGetErrorString)(nvrtcResult);
};

// Owns one opened NVRTC library for the span of a single compilation; the destructor closes it.
class CompilerTable {
public:
    explicit CompilerTable(std::span<const char* const> names) {
        std::string detail;
        handle_ = open_first(names, detail);
        if (handle_ == nullptr)
            throw GpuError("NVRTC library not found: " + detail, GpuError::Source::Layer, 0);
        const Symbol symbols[] = {
            {"nvrtcCreateProgram", slot(api_.nvrtcCreateProgram)},
            {"nvrtcCompileProgram", slot(api_.nvrtcCompileProgram)},
            {"nvrtcGetPTXSize", slot(api_.nvrtcGetPTXSize)},
            {"nvrtcGetPTX", slot(api_.nvrtcGetPTX)},
            {"nvrtcGetProgramLogSize", slot(api_.nvrtcGetProgramLogSize)},
            {"nvrtcGetProgramLog", slot(api_.nvrtcGetProgramLog)},
            {"nvrtcDestroyProgram", slot(api_.nvrtcDestroyProgram)},
            {"nvrtcGetErrorString", slot(api_.nvrtcGetErrorString)},
        };
        // When a symbol is missing, resolve_all closes handle_ itself and the constructor throws,
        // so the destructor never runs and the library is not closed twice.
        resolve_all(handle_, symbols);
    }
    ~CompilerTable() { dlclose(handle_); }
    CompilerTable(const CompilerTable&) = delete;
    CompilerTable& operator=(const CompilerTable&) = delete;

    const CompilerApi& api() const noexcept { return api_; }

    // Falls back to the bare number, e.g. "nvrtcResult(6)", when NVRTC gives no text.
    std::string reason(nvrtcResult r) const {
        const char* s = api_.nvrtcGetErrorString(r);
        return s != nullptr ? std::string(s) : "nvrtcResult(" + std::to_string(r) + ")";
    }
    // Any nonzero nvrtcResult is a failure and becomes a Compiler-sourced GpuError carrying that
    // result.
    void check(std::string_view label, nvrtcResult r) const {
        if (r != 0) throw GpuError(std::string(label) + " failed: " + reason(r), GpuError::Source::Compiler, r);
    }

private:
    void* handle_ = nullptr;
    CompilerApi api_{};
};

/// Destroys the program on every way out of the compilation.
class Program {
public:
    // Holds the table by reference, so the Program must be destroyed before its CompilerTable.
    explicit Program(const CompilerTable& c) : c_(c) {}
    ~Program() {
        // Destroys only a program that nvrtcCreateProgram actually made; p_ stays null when
        // creation failed.
        if (p_ != nullptr) c_.api().nvrtcDestroyProgram(&p_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    nvrtcProgram* out() { return &p_; }
    nvrtcProgram get() const { return p_; }

private:
    const CompilerTable& c_;
    nvrtcProgram p_ = nullptr;
};

// Returns empty whenever the log cannot be read; a size below 2 means the log holds only its
// terminating NUL.
std::string program_log(const CompilerTable& c, nvrtcProgram p) {
    std::size_t n = 0;
    if (c.api().nvrtcGetProgramLogSize(p, &n) != 0 || n < 2) return {};
    std::string log(n, '\0');
    if (c.api().nvrtcGetProgramLog(p, log.data()) != 0) return {};
    // Trims the string at the first NUL, dropping the terminator that the size counted.
    log.resize(std::strlen(log.c_str()));
    return log;
}

std::string compile_with_nvrtc(const std::string& source, int major, int minor,
                               std::span<const char* const> names) {
    // NVRTC is opened afresh for each compilation and closed when this function returns.
    CompilerTable c(names);
    g_compiler_opens.fetch_add(1, std::memory_order_relaxed);
    // Declared after c, so the program is destroyed while the library is still open.
    Program program(c);
    // The file name is the one NVRTC uses in its diagnostics and log.
    c.check("nvrtcCreateProgram", c.api().nvrtcCreateProgram(program.out(), source.c_str(), "velnor_cuda_kernels.cu",
                                                             0, nullptr, nullptr));
    // For example, major 8 and minor 6 give "--gpu-architecture=compute_86", matching the device's
    // compute capability.
    const std::string arch = "--gpu-architecture=compute_" + std::to_string(major) + std::to_string(minor);
    const char* options[] = {arch.c_str(), "--std=c++17"};
    // A failed compilation carries the program log, when there is one, after a line break, so the
    // kernel's own diagnostics reach the caller.
    if (const nvrtcResult r = c.api().nvrtcCompileProgram(program.get(), 2, options); r != 0) {
        std::string text = "nvrtcCompileProgram failed: " + c.reason(r);
        if (std::string log = program_log(c, program.get()); !log.empty()) {
            text += '\n';
            text += log;
        }
        throw GpuError(text, GpuError::Source::Compiler, r);
    }
    std::size_t n = 0;
    c.check("nvrtcGetPTXSize", c.api().nvrtcGetPTXSize(program.get(), &n));
    std::string ptx(n, '\0');
    // nvrtcGetPTX is skipped for a zero size, which leaves the text empty.
    if (n > 0) c.check("nvrtcGetPTX", c.api().nvrtcGetPTX(program.get(), ptx.data()));
    // The size counts the terminating NUL; the text ends before it.
    ptx.resize(std::strlen(ptx.c_str()));
    return ptx;
}

using CacheKey = std::tuple<std::uint64_t, int, int>;

// A function-local static, created thread-safely on first use.
std::mutex& cache_mutex() {
    static std::mutex m;
    return m;
}

// Keyed by (source hash, major, minor); entries live for the whole process and are never evicted.
std::map<CacheKey, std::string>& ptx_cache() {
    static std::map<CacheKey, std::string> cache;
    return cache;
}

}  // namespace

namespace test_hooks {
// Relaxed loads suffice: the count is only read as a number, never used to order other memory.
std::uint64_t compiler_opens() noexcept { return g_compiler_opens.load(std::memory_order_relaxed); }
}  // namespace test_hooks

// Matches by text, for errors whose source or result code does not say out of memory but whose
// message does.
bool text_says_out_of_memory(std::string_view text) noexcept {
    return text.find("CUDA_ERROR_OUT_OF_MEMORY") != std::string_view::npos ||
           text.find("out of memory") != std::string_view::npos;
}

bool text_says_device_unavailable(std::string_view text) noexcept {
    return text.find("CUDA_ERROR_DEVICE_UNAVAILABLE") != std::string_view::npos ||
           text.find("device unavailable") != std::string_view::npos;
}

// True for the driver's out-of-memory result, or for any error whose message names it.
bool GpuError::is_out_of_memory() const noexcept {
    if (source_ == Source::Driver && result_ == kCudaErrorOutOfMemory) return true;
    return text_says_out_of_memory(message());
}

// Same two tests as is_out_of_memory, for an unavailable device.
bool GpuError::is_device_unavailable() const noexcept {
    if (source_ == Source::Driver && result_ == kCudaErrorDeviceUnavailable) return true;
    return text_says_device_unavailable(message());
}

std::span<const char* const> default_driver_names() noexcept { return kDriverNames; }
std::span<const char* const> default_compiler_names() noexcept { return kCompilerNames; }

// ---------------------------------------------------------------------------------------
// Driver table

std::shared_ptr<const DriverTable> DriverTable::open(std::span<const char* const> names) {
    std::string detail;
    void* handle = open_first(names, detail);
    if (handle == nullptr) throw GpuError("CUDA driver library not found: " + detail, GpuError::Source::Layer, 0);
    // Made only after the library opened; if resolution throws, t is freed with handle_ still
    // null, so its destructor closes nothing twice.
    std::shared_ptr<DriverTable> t(new DriverTable());
    DriverApi& a = t->api_;
    const Symbol symbols[] = {
        {"cuInit", slot(a.cuInit)},
        {"cuDeviceGetCount", slot(a.cuDeviceGetCount)},
        {"cuDeviceGet", slot(a.cuDeviceGet)},
        {"cuDeviceGetName", slot(a.cuDeviceGetName)},
        {"cuDeviceComputeCapability", slot(a.cuDeviceComputeCapability)},
        {"cuCtxCreate_v2", slot(a.cuCtxCreate_v2)},
        {"cuCtxDestroy_v2", slot(a.cuCtxDestroy_v2)},
        {"cuCtxSetCurrent", slot(a.cuCtxSetCurrent)},
        {"cuCtxSynchronize", slot(a.cuCtxSynchronize)},
        {"cuModuleLoadDataEx", slot(a.cuModuleLoadDataEx)},
        {"cuModuleUnload", slot(a.cuModuleUnload)},
        {"cuModuleGetFunction", slot(a.cuModuleGetFunction)},
        {"cuMemAlloc_v2", slot(a.cuMemAlloc_v2)},
        {"cuMemFree_v2", slot(a.cuMemFree_v2)},
        {"cuMemcpyHtoD_v2", slot(a.cuMemcpyHtoD_v2)},
        {"cuMemcpyDtoH_v2", slot(a.cuMemcpyDtoH_v2)},
        {"cuLaunchKernel", slot(a.cuLaunchKernel)},
        {"cuMemGetInfo_v2", slot(a.cuMemGetInfo_v2)},
        {"cuStreamCreate", slot(a.cuStreamCreate)},
        {"cuStreamDestroy", slot(a.cuStreamDestroy)},
        {"cuStreamSynchronize", slot(a.cuStreamSynchronize)},
        {"cuMemcpyHtoDAsync_v2", slot(a.cuMemcpyHtoDAsync_v2)},
        {"cuMemcpyDtoHAsync_v2", slot(a.cuMemcpyDtoHAsync_v2)},
        {"cuMemAllocManaged", slot(a.cuMemAllocManaged)},
        {"cuMemHostAlloc", slot(a.cuMemHostAlloc)},
        {"cuMemFreeHost", slot(a.cuMemFreeHost)},
        {"cuGetErrorName", slot(a.cuGetErrorName)},
        {"cuGetErrorString", slot(a.cuGetErrorString)},
    };
    resolve_all(handle, symbols);  // closes the library itself when it throws
    // Stored only once every symbol has resolved.
    t->handle_ = handle;
    return t;
}

DriverTable::~DriverTable() {
    if (handle_ != nullptr) dlclose(handle_);
}

// Gives "NAME (description)", falling back per part: with neither text available, result 999 reads
// "CUresult(999) (no driver error string)".
std::string DriverTable::describe(CUresult r) const {
    const char* s = nullptr;
    std::string text = (api_.cuGetErrorName(r, &s) == kCudaSuccess && s != nullptr)
                           ? std::string(s)
                           : "CUresult(" + std::to_string(r) + ")";
    // Reset so that a failed cuGetErrorString cannot leave the name's pointer in place.
    s = nullptr;
    text += " (";
    text += (api_.cuGetErrorString(r, &s) == kCudaSuccess && s != nullptr) ? s : "no driver error string";
    text += ')';
    return text;
}

std::string DriverTable::error_text(std::string_view label, CUresult r) const {
    std::string text(label);
    text += " failed: ";
    text += describe(r);
    return text;
}

// Driver-sourced, so is_out_of_memory and is_device_unavailable can test the result code itself.
void DriverTable::check(std::string_view label, CUresult r) const {
    if (r != kCudaSuccess) throw GpuError(error_text(label, r), GpuError::Source::Driver, r);
}

// Used where a decoder supplies its own sentence, giving e.g. "CUDA device unavailable: " followed
// by the description, instead of the call's label.
void DriverTable::check_as(std::string_view text, CUresult r) const {
    if (r != kCudaSuccess) throw GpuError(std::string(text) + ": " + describe(r), GpuError::Source::Driver, r);
}

namespace {
/// check_as with `text` when a decoder gave one, else check with the call's label.
void check_step(const DriverTable& d, const char* text, std::string_view label, CUresult r) {
    // OpeningSteps fields left null fall back to the plain labelled call.
    if (text != nullptr)
        d.check_as(text, r);
    else
        d.check(label, r);
}
}  // namespace

// ---------------------------------------------------------------------------------------
// Device selection and context

unsigned long long requested_device_ordinal() {
    // An unset variable selects device 0.
    return env::unsigned_decimal("VELNOR_CUDA_DEVICE_ID").value_or(0);
}

SelectedDevice select_device(const DriverTable& driver, const OpeningSteps& steps) {
    const unsigned long long id = requested_device_ordinal();
    const DriverApi& a = driver.api();
    driver.check("cuInit", a.cuInit(0));
    // The count is taken only when the steps ask for it; without it, an ordinal past the last
    // device is left for cuDeviceGet to refuse.
    if (steps.count_devices) {
        int count = 0;
        driver.check("cuDeviceGetCount", a.cuDeviceGetCount(&count));
        if (count < 1) throw GpuError("No CUDA device found", GpuError::Source::Layer, 0);
        if (id >= static_cast<unsigned long long>(count))
            throw GpuError("CUDA device_id " + std::to_string(id) + " out of range (found " + std::to_string(count) +
                               " devices)",
                           GpuError::Source::Layer, 0);
    } else if (id > static_cast<unsigned long long>(std::numeric_limits<int>::max())) {
        // No driver numbers devices this far; the call could not even be made.
        const std::string text = steps.device_get != nullptr ? steps.device_get : "cuDeviceGet failed";
        throw GpuError(text + ": device_id " + std::to_string(id) + " is out of range", GpuError::Source::Layer, 0);
    }
    // The narrowing cast is within range: both branches above reject an ordinal above INT_MAX.
    SelectedDevice s{0, static_cast<int>(id)};
    check_step(driver, steps.device_get, "cuDeviceGet", a.cuDeviceGet(&s.device, s.ordinal));
    return s;
}

DeviceContext::DeviceContext(std::shared_ptr<const DriverTable> driver, const OpeningSteps& steps)
    : driver_(std::move(driver)) {
    const SelectedDevice s = select_device(*driver_, steps);
    device_ = s.device;
    ordinal_ = s.ordinal;
    const DriverApi& a = driver_->api();
    CUcontext c = nullptr;
    check_step(*driver_, steps.context_create, "cuCtxCreate_v2", a.cuCtxCreate_v2(&c, 0, device_));
    // context_ is still null and the constructor is about to throw, so the new context is
    // destroyed here or nobody would destroy it.
    if (const CUresult r = a.cuCtxSetCurrent(c); r != kCudaSuccess) {
        a.cuCtxDestroy_v2(c);
        driver_->check("cuCtxSetCurrent", r);
    }
    // Set last: the destructor does nothing while context_ is null.
    context_ = c;
}

DeviceContext::~DeviceContext() {
    if (context_ == nullptr) return;
    const DriverApi& a = driver_->api();
    // Makes the context current first, as release() does for buffers, so the unload and destroy
    // run with it current whichever thread last switched contexts.
    a.cuCtxSetCurrent(context_);
    if (module_ != nullptr) a.cuModuleUnload(module_);
    a.cuCtxDestroy_v2(context_);
}

void DeviceContext::make_current() const { check("cuCtxSetCurrent", api().cuCtxSetCurrent(context_)); }

void DeviceContext::query_device() {
    // Zeroed and bounded by strnlen, so a name that fills the whole buffer without a NUL still
    // stays inside it.
    char buf[256] = {};
    check("cuDeviceGetName", api().cuDeviceGetName(buf, static_cast<int>(sizeof buf), device_));
    int major = 0;
    int minor = 0;
    check("cuDeviceComputeCapability", api().cuDeviceComputeCapability(&major, &minor, device_));
    // Name and capability are stored only after both queries succeed, so a failure leaves the
    // earlier values.
    name_.assign(buf, strnlen(buf, sizeof buf));
    cc_major_ = major;
    cc_minor_ = minor;
}

void DeviceContext::load_kernel(std::string_view ptx, const char* kernel, const OpeningSteps& steps) {
    // Copied because a string_view need not end in a NUL.
    const std::string image(ptx);  // the driver reads a NUL-terminated image
    CUmodule m = nullptr;
    check_step(*driver_, steps.module_load, "cuModuleLoadDataEx",
               api().cuModuleLoadDataEx(&m, image.c_str(), 0, nullptr, nullptr));
    CUfunction f = nullptr;
    // A failed lookup unloads the new module before throwing, and the previously loaded module and
    // function stay in use.
    if (const CUresult r = api().cuModuleGetFunction(&f, m, kernel); r != kCudaSuccess) {
        api().cuModuleUnload(m);
        check_step(*driver_, steps.function_lookup, "cuModuleGetFunction", r);
    }
    // The old module is replaced only once the new module and its function are both ready.
    if (module_ != nullptr) api().cuModuleUnload(module_);
    module_ = m;
    function_ = f;
}

// ---------------------------------------------------------------------------------------
// Memory and streams

DeviceBuffer DeviceBuffer::allocate(const DeviceContext& ctx, std::size_t bytes, std::string_view label) {
    CUdeviceptr p = 0;
    // A zero-byte request still allocates one byte to get a real pointer; the buffer records 0
    // bytes, so callers copy nothing.
    ctx.check(labelled("cuMemAlloc", label), ctx.api().cuMemAlloc_v2(&p, bytes == 0 ? 1 : bytes));
    return DeviceBuffer(&ctx, p, bytes);
}

// Tries device memory first; any failure there falls back to managed memory, and only a failure of
// that second call is reported, labelled "cuMemAllocManaged(...)".
DeviceBuffer DeviceBuffer::allocate_or_managed(const DeviceContext& ctx, std::size_t bytes, std::string_view label) {
    const std::size_t n = bytes == 0 ? 1 : bytes;
    CUdeviceptr p = 0;
    if (ctx.api().cuMemAlloc_v2(&p, n) != kCudaSuccess) {
        // Cleared so that no value written by the failed attempt is passed on.
        p = 0;
        ctx.check(labelled("cuMemAllocManaged", label), ctx.api().cuMemAllocManaged(&p, n, kCuMemAttachGlobal));
    }
    return DeviceBuffer(&ctx, p, bytes);
}

// The source is left with a null pointer, so its release() does nothing.
DeviceBuffer::DeviceBuffer(DeviceBuffer&& o) noexcept
    : ctx_(std::exchange(o.ctx_, nullptr)), ptr_(std::exchange(o.ptr_, 0)), bytes_(std::exchange(o.bytes_, 0)) {}

// Frees this buffer's own memory before taking over the other's.
DeviceBuffer& DeviceBuffer::operator=(DeviceBuffer&& o) noexcept {
    if (this != &o) {
        release();
        ctx_ = std::exchange(o.ctx_, nullptr);
        ptr_ = std::exchange(o.ptr_, 0);
        bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
}

// The owning context is made current before the free; the results are not checked, since release()
// is noexcept and runs from destructors.
void DeviceBuffer::release() noexcept {
    if (ptr_ == 0) return;
    ctx_->api().cuCtxSetCurrent(ctx_->context());
    ctx_->api().cuMemFree_v2(ptr_);
    ptr_ = 0;
    bytes_ = 0;
}

// If the copy fails, the exception unwinds through b, whose destructor frees the new allocation.
DeviceBuffer upload(const DeviceContext& ctx, const void* data, std::size_t bytes, std::string_view label) {
    DeviceBuffer b = DeviceBuffer::allocate(ctx, bytes, label);
    if (bytes > 0) ctx.check(labelled("cuMemcpyHtoD", label), ctx.api().cuMemcpyHtoD_v2(b.ptr(), data, bytes));
    return b;
}

Stream::Stream(const DeviceContext& ctx, std::string label) : ctx_(&ctx), label_(std::move(label)) {
    ctx.check(labelled("cuStreamCreate", label_), ctx.api().cuStreamCreate(&stream_, 0));
}

Stream::~Stream() {
    if (stream_ != nullptr) ctx_->api().cuStreamDestroy(stream_);
}

void Stream::synchronize() const {
    ctx_->check(labelled("cuStreamSynchronize", label_), ctx_->api().cuStreamSynchronize(stream_));
}

// Unlike the destructor, reports a failed destroy; stream_ is cleared before the call, so the
// destructor will not destroy it again.
void Stream::destroy() {
    if (stream_ == nullptr) return;
    const CUresult r = ctx_->api().cuStreamDestroy(std::exchange(stream_, nullptr));
    ctx_->check(labelled("cuStreamDestroy", label_), r);
}

// ---------------------------------------------------------------------------------------
// Compilation

std::uint64_t fnv1a64(std::string_view text) noexcept {
    // Per byte: xor the byte into the hash, then multiply; the result depends on every byte and on
    // their order.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char ch : text) {
        h ^= static_cast<unsigned char>(ch);
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string compile_ptx(std::string_view source, int major, int minor, std::span<const char* const> compiler_names) {
    const CacheKey key{fnv1a64(source), major, minor};
    {
        std::lock_guard<std::mutex> lock(cache_mutex());
        // Returns a copy of the cached text, taken while the lock is held.
        if (auto it = ptx_cache().find(key); it != ptx_cache().end()) return it->second;
    }
    // Compiled outside the lock: a compilation takes long, and two racing ones give the same PTX.
    std::string ptx = compile_with_nvrtc(std::string(source), major, minor, compiler_names);
    std::lock_guard<std::mutex> lock(cache_mutex());
    // emplace keeps an entry already inserted by a racing thread, and this call returns its own
    // identical text.
    ptx_cache().emplace(key, ptx);
    return ptx;
}

// ---------------------------------------------------------------------------------------
// Availability

bool cuda_is_available(std::span<const char* const> driver_names,
                       std::span<const char* const> compiler_names) noexcept {
    // Any exception, from opening, resolving or anything else, means the answer is false.
    try {
        const std::shared_ptr<const DriverTable> driver = DriverTable::open(driver_names);
        { CompilerTable compiler(compiler_names); }
        // A device counts as present only when cuInit succeeds and at least one device is
        // reported.
        if (driver->api().cuInit(0) != kCudaSuccess) return false;
        int count = 0;
        return driver->api().cuDeviceGetCount(&count) == kCudaSuccess && count >= 1;
    } catch (...) {
        return false;
    }
}

bool cuda_is_available() noexcept { return cuda_is_available(default_driver_names(), default_compiler_names()); }

}  // namespace velnor::gpu
