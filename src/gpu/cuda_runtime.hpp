// The NVIDIA driver API and the NVRTC runtime compiler, opened at run time. Nothing here links
// against either library or includes their headers: the module must import and run on machines
// that have neither, so the few types and entry points used are declared below and resolved by
// name with dlopen/dlsym.
//
// Ownership, for the GPU decoders built on this layer:
//   - a `DriverTable` is shared (shared_ptr); the library is closed when its last user goes;
//   - a `DeviceContext` owns one driver context and at most one loaded module;
//   - a `DeviceBuffer` or `Stream` refers to the context it was made in, which must outlive it
//     (declare them after the context in the owning object, so they are destroyed first).
// Every constructor cleans up what it created before it throws, so a failure leaks nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace velnor::gpu {

// Driver API types, as the driver's ABI defines them.
using CUresult = int;
using CUdevice = int;
using CUdeviceptr = unsigned long long;
using CUcontext = struct CUctx_st*;
using CUmodule = struct CUmod_st*;
using CUfunction = struct CUfunc_st*;
using CUstream = struct CUstream_st*;
// NVRTC types.
using nvrtcResult = int;
using nvrtcProgram = struct _nvrtcProgram*;

// Driver result codes this layer or its users act on.
inline constexpr CUresult kCudaSuccess = 0;
inline constexpr CUresult kCudaErrorOutOfMemory = 2;
inline constexpr CUresult kCudaErrorDeviceUnavailable = 46;
// cuMemAllocManaged: memory reachable from any stream.
inline constexpr unsigned kCuMemAttachGlobal = 1;

/// Whether an error text reports the device out of memory ("CUDA_ERROR_OUT_OF_MEMORY" or "out
/// of memory"), or busy or unavailable ("CUDA_ERROR_DEVICE_UNAVAILABLE" or "device
/// unavailable"): how a failure that carries no result code is classified.
bool text_says_out_of_memory(std::string_view text) noexcept;
bool text_says_device_unavailable(std::string_view text) noexcept;

/// A driver or compiler failure. `result()` is the code the failing call returned (0 when the
/// failure is not a call's result: a library or symbol that cannot be found, a device count of
/// zero, an ordinal out of range), so callers can classify by code rather than by text alone.
class GpuError : public RuntimeError {
public:
    enum class Source { Layer, Driver, Compiler };
    GpuError(const std::string& text, Source source, int result)
        : RuntimeError(text), source_(source), result_(result) {}
    Source source() const noexcept { return source_; }
    int result() const noexcept { return result_; }
    /// The device ran out of memory (by code for driver results, by text for anything else).
    bool is_out_of_memory() const noexcept;
    /// The device is busy or unavailable (likewise).
    bool is_device_unavailable() const noexcept;

private:
    Source source_;
    int result_;
};

/// Driver entry points, in the order they are resolved.
struct DriverApi {
    CUresult (*cuInit)(unsigned);
    CUresult (*cuDeviceGetCount)(int*);
    CUresult (*cuDeviceGet)(CUdevice*, int);
    CUresult (*cuDeviceGetName)(char*, int, CUdevice);
    CUresult (*cuDeviceComputeCapability)(int*, int*, CUdevice);
    CUresult (*cuCtxCreate_v2)(CUcontext*, unsigned, CUdevice);
    CUresult (*cuCtxDestroy_v2)(CUcontext);
    CUresult (*cuCtxSetCurrent)(CUcontext);
    CUresult (*cuCtxSynchronize)();
    CUresult (*cuModuleLoadDataEx)(CUmodule*, const void*, unsigned, int*, void**);
    CUresult (*cuModuleUnload)(CUmodule);
    CUresult (*cuModuleGetFunction)(CUfunction*, CUmodule, const char*);
    CUresult (*cuMemAlloc_v2)(CUdeviceptr*, std::size_t);
    CUresult (*cuMemFree_v2)(CUdeviceptr);
    CUresult (*cuMemcpyHtoD_v2)(CUdeviceptr, const void*, std::size_t);
    CUresult (*cuMemcpyDtoH_v2)(void*, CUdeviceptr, std::size_t);
    CUresult (*cuLaunchKernel)(CUfunction, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                               CUstream, void**, void**);
    CUresult (*cuMemGetInfo_v2)(std::size_t*, std::size_t*);
    CUresult (*cuStreamCreate)(CUstream*, unsigned);
    CUresult (*cuStreamDestroy)(CUstream);
    CUresult (*cuStreamSynchronize)(CUstream);
    CUresult (*cuMemcpyHtoDAsync_v2)(CUdeviceptr, const void*, std::size_t, CUstream);
    CUresult (*cuMemcpyDtoHAsync_v2)(void*, CUdeviceptr, std::size_t, CUstream);
    CUresult (*cuMemAllocManaged)(CUdeviceptr*, std::size_t, unsigned);
    CUresult (*cuMemHostAlloc)(void**, std::size_t, unsigned);
    CUresult (*cuMemFreeHost)(void*);
    CUresult (*cuGetErrorName)(CUresult, const char**);
    CUresult (*cuGetErrorString)(CUresult, const char**);
};

/// Library file names tried, in order, for the driver and for NVRTC.
std::span<const char* const> default_driver_names() noexcept;
std::span<const char* const> default_compiler_names() noexcept;

/// One opened driver library and its entry points; immutable once opened, so it can be shared
/// across threads.
class DriverTable {
public:
    /// Opens the first of `names` that loads and resolves its entry points; a missing entry point
    /// is an error, not a reason to try the next name. Errors: "CUDA driver library not found:
    /// {detail}" (the loader's complaint about the last name), "GPU runtime symbol {name}: {detail}".
    static std::shared_ptr<const DriverTable> open(std::span<const char* const> names = default_driver_names());
    ~DriverTable();
    DriverTable(const DriverTable&) = delete;
    DriverTable& operator=(const DriverTable&) = delete;

    const DriverApi& api() const noexcept { return api_; }
    /// "{label} failed: {name} ({description})", with the driver's own texts where it gives them.
    std::string error_text(std::string_view label, CUresult r) const;
    /// Throws a GpuError with error_text when `r` is not success.
    void check(std::string_view label, CUresult r) const;
    /// As check, for a failure reported under a sentence of its own rather than a call label:
    /// "{text}: {name} ({description})".
    void check_as(std::string_view text, CUresult r) const;

private:
    DriverTable() = default;
    /// "{name} ({description})" of a result code.
    std::string describe(CUresult r) const;
    void* handle_ = nullptr;
    DriverApi api_{};
};

/// The device ordinal `VELNOR_CUDA_DEVICE_ID` asks for: an unsigned decimal with an optional
/// leading '+'; anything else, and an unset variable, is 0.
unsigned long long requested_device_ordinal();

struct SelectedDevice {
    CUdevice device;
    int ordinal;
};

/// How a decoder opens its device and words the failures of doing so. By default the ordinal
/// is checked against cuDeviceGetCount first and failures carry the driver-call labels. A
/// decoder may instead leave the ordinal to cuDeviceGet alone (`count_devices` false) and
/// report a step's failure under its own sentence ("{text}: {name} ({description})").
struct OpeningSteps {
    bool count_devices = true;
    const char* device_get = nullptr;       ///< cuDeviceGet
    const char* context_create = nullptr;   ///< cuCtxCreate_v2
    const char* module_load = nullptr;      ///< cuModuleLoadDataEx
    const char* function_lookup = nullptr;  ///< cuModuleGetFunction
};

/// cuInit(0), cuDeviceGetCount and cuDeviceGet for the requested ordinal. Errors: "No CUDA
/// device found", "CUDA device_id {id} out of range (found {count} devices)" and driver failures.
/// Without `count_devices`, cuInit(0) and cuDeviceGet only.
SelectedDevice select_device(const DriverTable& driver, const OpeningSteps& steps = {});

/// A context on the selected device, made current on creation, plus the module and kernel
/// function loaded into it. Destruction makes the context current, unloads the module and
/// destroys the context.
class DeviceContext {
public:
    /// Selects the device and creates the context (cuCtxCreate_v2 with flags 0, then
    /// cuCtxSetCurrent); the context is destroyed again if making it current fails.
    explicit DeviceContext(std::shared_ptr<const DriverTable> driver, const OpeningSteps& steps = {});
    ~DeviceContext();
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;

    /// Reads the device name (up to 256 bytes) and compute capability into the accessors below.
    void query_device();
    /// Loads `ptx` (cuModuleLoadDataEx, no options) and looks up `kernel`; the module is unloaded
    /// again if the lookup fails. Replaces (and unloads) a module loaded before.
    void load_kernel(std::string_view ptx, const char* kernel, const OpeningSteps& steps = {});
    /// cuCtxSetCurrent for this context.
    void make_current() const;

    const DriverTable& driver() const noexcept { return *driver_; }
    const DriverApi& api() const noexcept { return driver_->api(); }
    void check(std::string_view label, CUresult r) const { driver_->check(label, r); }
    const std::shared_ptr<const DriverTable>& driver_table() const noexcept { return driver_; }
    int ordinal() const noexcept { return ordinal_; }
    CUdevice device() const noexcept { return device_; }
    CUcontext context() const noexcept { return context_; }
    CUmodule module() const noexcept { return module_; }
    CUfunction function() const noexcept { return function_; }
    const std::string& device_name() const noexcept { return name_; }
    int cc_major() const noexcept { return cc_major_; }
    int cc_minor() const noexcept { return cc_minor_; }

private:
    std::shared_ptr<const DriverTable> driver_;
    CUdevice device_ = 0;
    int ordinal_ = 0;
    CUcontext context_ = nullptr;
    CUmodule module_ = nullptr;
    CUfunction function_ = nullptr;
    std::string name_;
    int cc_major_ = 0;
    int cc_minor_ = 0;
};

/// Device memory freed (with its context made current) on destruction. Move-only.
class DeviceBuffer {
public:
    DeviceBuffer() = default;
    /// cuMemAlloc_v2 of `bytes` (a size of 0 takes 1 byte), labelled "cuMemAlloc({label})".
    static DeviceBuffer allocate(const DeviceContext& ctx, std::size_t bytes, std::string_view label);
    /// As allocate, falling back to cuMemAllocManaged (global attachment) when the plain
    /// allocation fails; a failure of both reports the managed one, "cuMemAllocManaged({label})".
    static DeviceBuffer allocate_or_managed(const DeviceContext& ctx, std::size_t bytes, std::string_view label);
    DeviceBuffer(DeviceBuffer&& o) noexcept;
    DeviceBuffer& operator=(DeviceBuffer&& o) noexcept;
    ~DeviceBuffer() { release(); }

    CUdeviceptr ptr() const noexcept { return ptr_; }
    std::size_t bytes() const noexcept { return bytes_; }
    explicit operator bool() const noexcept { return ptr_ != 0; }
    /// Frees now (errors ignored: there is nothing left to do about them).
    void release() noexcept;

private:
    DeviceBuffer(const DeviceContext* ctx, CUdeviceptr p, std::size_t n) : ctx_(ctx), ptr_(p), bytes_(n) {}
    const DeviceContext* ctx_ = nullptr;
    CUdeviceptr ptr_ = 0;
    std::size_t bytes_ = 0;
};

/// A constant array on the device: allocated and copied (cuMemcpyHtoD_v2), labelled with the
/// array's name ("cuMemAlloc(edge_a)", "cuMemcpyHtoD(edge_a)"); freed again if the copy fails.
DeviceBuffer upload(const DeviceContext& ctx, const void* data, std::size_t bytes, std::string_view label);

/// A driver stream (cuStreamCreate, flags 0). `destroy()` reports a failing cuStreamDestroy
/// under "cuStreamDestroy({label})"; the destructor destroys silently if that was not done.
class Stream {
public:
    Stream(const DeviceContext& ctx, std::string label);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    CUstream get() const noexcept { return stream_; }
    const std::string& label() const noexcept { return label_; }
    void synchronize() const;  // "cuStreamSynchronize({label})"
    void destroy();

private:
    const DeviceContext* ctx_;
    std::string label_;
    CUstream stream_ = nullptr;
};

/// 64-bit FNV-1a over every byte of `text`.
std::uint64_t fnv1a64(std::string_view text) noexcept;

/// PTX of `source` for compute capability (major, minor), from the process-wide cache or
/// compiled with NVRTC (file name "velnor_cuda_kernels.cu", options
/// "--gpu-architecture=compute_{major}{minor}" and "--std=c++17"). A failed compilation
/// reports "nvrtcCompileProgram failed: {reason}", then a newline and the compiler log when
/// there is one. `compiler_names` are the NVRTC file names to try.
std::string compile_ptx(std::string_view source, int major, int minor,
                        std::span<const char* const> compiler_names = default_compiler_names());

/// Whether a usable GPU runtime is present: both libraries open with every entry point,
/// cuInit(0) succeeds and at least one device is counted. Probes afresh on every call and
/// closes both libraries again; never throws.
bool cuda_is_available() noexcept;
bool cuda_is_available(std::span<const char* const> driver_names,
                       std::span<const char* const> compiler_names) noexcept;

}  // namespace velnor::gpu
