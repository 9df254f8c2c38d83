/*
 * Decodes batches of syndromes with a Union-Find kernel on a CUDA device, keeping a CPU Union-Find
 * engine built from the same CheckGraph as the fallback. The constructor validates sizes, opens
 * the driver, compiles and loads the kernel, and uploads the edge arrays. batch_decode picks a
 * route from health_ and from the batch and graph sizes. try_gpu runs gpu_batch and turns any
 * exception into error text plus out-of-memory and unavailable flags. gpu_batch holds
 * workspace_mutex_ while ensure_workspace grows the per-shot device buffers and launch copies
 * syndromes in, runs the kernel and copies corrections out, either in one synchronous launch or
 * split over two streams.
 */
#include "gpu/cuda_batch_decoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "common/errors.hpp"
#include "core/check_graph.hpp"
#include "gpu/kernel_source.hpp"
#include "gpu/kernels_host.hpp"

namespace velnor::gpu {

namespace {

// Every size handed to the kernel is a 32-bit integer, so each count is checked against this
// bound.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

/// a × b, or a RuntimeError with `what` when the product does not fit.
std::size_t checked_mul(std::size_t a, std::size_t b, const char* what) {
    std::size_t r = 0;
    // The builtin returns true on overflow and leaves the wrapped product in r, which is then
    // discarded by the throw.
    if (__builtin_mul_overflow(a, b, &r)) throw RuntimeError(what);
    return r;
}

/// Validates the inputs before anything touches the driver; returns n_qubits.
std::size_t validate(const Checks& checks, std::optional<std::size_t> n_qubits) {
    if (checks.empty()) throw RuntimeError("check_to_qubits must be non-empty");
    std::uint64_t largest = 0;
    for (const auto& check : checks) {
        if (check.empty()) throw RuntimeError("CUDA stabilizer checks must be non-empty");
        // The largest index is held in 64 bits so that largest + 1 below cannot wrap.
        for (std::uint32_t q : check) largest = std::max<std::uint64_t>(largest, q);
    }
    if (checks.size() > kU32Max) throw RuntimeError("CUDA check count exceeds u32 kernel limit");
    if (!n_qubits) {
        // The kernel takes every size as 32 bits, the derived count included.
        if (largest + 1 > kU32Max) throw RuntimeError("CUDA qubit count exceeds u32 kernel limit");
        // For checks {{0,1},{1,2}} with no n_qubits, largest is 2 and the qubit count is 3.
        return static_cast<std::size_t>(largest + 1);
    }
    if (*n_qubits == 0) throw RuntimeError("n_qubits must be positive");
    // With n_qubits=3 an index of 3 is refused; the zero test runs first so that this message
    // never reports n_qubits=0.
    if (largest >= *n_qubits) throw RuntimeError(fmt::format("qubit index {} is outside n_qubits={}", largest, *n_qubits));
    if (*n_qubits > kU32Max) throw RuntimeError("CUDA qubit count exceeds u32 kernel limit");
    return *n_qubits;
}

/// The graph's own refusals (ValueError, MemoryError) become RuntimeErrors here: every
/// constructor failure of this class is one.
CheckGraph build_graph(const Checks& checks, std::size_t n_qubits, const std::optional<std::vector<double>>& w) {
    try {
        if (w) return CheckGraph::build_weighted(checks, n_qubits, HyperedgePolicy::Reject, *w);
        return CheckGraph::build(checks, n_qubits, HyperedgePolicy::Reject);
    } catch (const MessageError& e) {
        throw RuntimeError(e.what());
    }
}

}  // namespace

CudaBatchDecoder::CudaBatchDecoder(const Checks& checks, std::optional<std::size_t> n_qubits,
                                   std::optional<std::vector<double>> edge_weights,
                                   std::span<const char* const> driver_names) {
    // Validation runs before the driver is opened, so bad input costs no device work.
    n_qubits_ = validate(checks, n_qubits);
    n_checks_ = checks.size();
    // From here on a throw unwinds the members already made: buffers, then the context.
    ctx_ = std::make_unique<DeviceContext>(DriverTable::open(driver_names));
    // A graph refusal thrown here unwinds ctx_, which is already open.
    CheckGraph graph = build_graph(checks, n_qubits_, edge_weights);
    n_edges_ = graph.n_edges();
    // weighted_ decides whether edge_len_ and the float scratch buffer exist at all.
    weighted_ = graph.is_weighted();

    ctx_->query_device();
    // The PTX targets the queried compute capability, so query_device must come first.
    const std::string ptx = compile_ptx(kernel_source(), ctx_->cc_major(), ctx_->cc_minor());
    ctx_->load_kernel(ptx, "uf_decode_batch_cuda");

    // Byte size of each 32-bit edge array; for 600 edges, e4 is 2400.
    const std::size_t e4 = n_edges_ * sizeof(std::uint32_t);
    edge_a_ = upload(*ctx_, graph.edge_a.data(), e4, "edge_a");
    edge_b_ = upload(*ctx_, graph.edge_b.data(), e4, "edge_b");
    edge_q_ = upload(*ctx_, graph.edge_q.data(), e4, "edge_q");
    if (weighted_) edge_len_ = upload(*ctx_, graph.edge_len.data(), n_edges_ * sizeof(float), "edge_len");

    // The graph is moved into the CPU engine only after its arrays are uploaded, because the
    // uploads read those vectors.
    cpu_ = std::make_unique<UnionFindEngine>(std::move(graph));
}

CudaBatchDecoder::~CudaBatchDecoder() = default;

void CudaBatchDecoder::cpu_batch(const std::uint8_t* syndromes, std::size_t batch, std::uint8_t* corrections) const {
    answer_on_cpu(*cpu_, syndromes, batch, corrections);
}

void CudaBatchDecoder::batch_decode(const std::uint8_t* syndromes, std::size_t batch, std::uint8_t* corrections) {
    // An empty batch returns before any check, so nothing is read or written.
    if (batch == 0) return;
    if (batch > kU32Max) throw RuntimeError("CUDA batch size exceeds u32 kernel limit");
    std::size_t syndrome_bytes = 0;
    // Only the overflow matters here; the product itself is not used again in this method.
    if (__builtin_mul_overflow(batch, n_checks_, &syndrome_bytes))
        throw RuntimeError("CUDA syndrome buffer size overflow");

    bool oom = false, unavailable = false;
    const GpuHealth::Route route = health_.route();
    // A degraded object probes on its tenth call whatever the batch; a healthy one keeps small
    // batches of small graphs on the CPU.
    const std::uint64_t out_bytes = std::uint64_t{batch} * std::max<std::uint64_t>(n_qubits_, 1);
    const bool to_device =
        route == GpuHealth::Route::Probe ||
        (route == GpuHealth::Route::Device && batch >= kMinGpuBatch &&
         (n_edges_ >= kMinGpuEdges || out_bytes >= kMinGpuOutputBytes));
    if (to_device) {
        // try_gpu returns nothing on success, so this branch is the success path.
        if (!try_gpu(syndromes, batch, corrections, oom, unavailable)) {
            health_.succeeded(route);
            return;
        }
        // The workspace is dropped only after an out-of-memory failure on the Device route, which
        // lets the next batch reallocate it from scratch.
        if (oom && route == GpuHealth::Route::Device) release_workspace();
        health_.failed(route, unavailable);
    }
    // The CPU answers both the CPU route and every device failure, overwriting whatever the device
    // path may have left in corrections.
    cpu_batch(syndromes, batch, corrections);
}

std::optional<std::string> CudaBatchDecoder::try_gpu(const std::uint8_t* syndromes, std::size_t batch,
                                                     std::uint8_t* corrections, bool& out_of_memory,
                                                     bool& unavailable) {
    try {
        gpu_batch(syndromes, batch, corrections);
        return std::nullopt;
    } catch (const GpuError& e) {
        // A GpuError is classified by its own code, and an error counts as unavailable only when
        // it is not out of memory.
        out_of_memory = e.is_out_of_memory();
        unavailable = !out_of_memory && e.is_device_unavailable();
        last_error_ = e.what();
    } catch (const std::exception& e) {
        last_error_ = e.what();
        // Other exceptions, such as the VRAM refusal from ensure_workspace, are classified from
        // their text alone.
        out_of_memory = text_says_out_of_memory(last_error_);
        unavailable = !out_of_memory && text_says_device_unavailable(last_error_);
    }
    return last_error_;
}

void CudaBatchDecoder::release_workspace() noexcept {
    std::lock_guard lock(workspace_mutex_);
    // Capacity returns to 0 so that the next ensure_workspace allocates every buffer again.
    for (DeviceBuffer* b : {&ws_syndromes_, &ws_corrections_, &ws_u32_, &ws_u8_, &ws_f32_}) b->release();
    capacity_ = 0;
}

void CudaBatchDecoder::ensure_workspace(std::size_t batch) {
    // A fit needs enough capacity and, for a weighted graph, an existing float scratch buffer.
    if (capacity_ >= batch && (!weighted_ || ws_f32_)) return;
    // One node per check plus one extra node.
    const std::uint64_t n_nodes = n_checks_ + 1;
    const std::size_t s32 = uf_scratch_u32_words(n_nodes, n_edges_);
    const std::size_t s8 = uf_scratch_u8_bytes(n_nodes, n_edges_);
    const std::size_t syn = checked_mul(batch, n_checks_, "CUDA syndrome workspace size overflow");
    const std::size_t corr = checked_mul(batch, n_qubits_, "CUDA correction workspace size overflow");
    const std::size_t u32 = checked_mul(checked_mul(batch, s32, "CUDA u32 scratch size overflow"), 4,
                                        "CUDA u32 scratch size overflow");
    const std::size_t u8 = checked_mul(batch, s8, "CUDA u8 scratch size overflow");
    const std::size_t f32 =
        weighted_ ? checked_mul(checked_mul(batch, std::max<std::size_t>(n_edges_, 1), "CUDA f32 scratch size overflow"),
                                4, "CUDA f32 scratch size overflow")
                  : 0;
    std::size_t total = 0;
    // The five parts are summed with overflow checks; the unweighted f32 part is 0.
    for (std::size_t part : {syn, corr, u32, u8, f32})
        if (__builtin_add_overflow(total, part, &total)) throw RuntimeError("Total CUDA workspace bytes overflow");

    std::size_t free_bytes = 0, device_bytes = 0;
    // Free memory is checked against the total before any allocation, so a shortfall fails with
    // the needed and available byte counts.
    ctx_->check("cuMemGetInfo_v2", ctx_->api().cuMemGetInfo_v2(&free_bytes, &device_bytes));
    if (free_bytes < total)
        throw RuntimeError(fmt::format("Insufficient VRAM for CUDA workspace: needed {} bytes, available {} bytes",
                                       total, free_bytes));

    // New buffers first; a failure frees them again and keeps the old ones.
    DeviceBuffer s = DeviceBuffer::allocate_or_managed(*ctx_, syn, "syndromes");
    DeviceBuffer c = DeviceBuffer::allocate_or_managed(*ctx_, corr, "corrections");
    DeviceBuffer w32 = DeviceBuffer::allocate_or_managed(*ctx_, u32, "scratch_u32");
    DeviceBuffer w8 = DeviceBuffer::allocate_or_managed(*ctx_, u8, "scratch_u8");
    DeviceBuffer wf = weighted_ ? DeviceBuffer::allocate_or_managed(*ctx_, f32, "scratch_f32") : DeviceBuffer{};
    // Assignment starts only after all five allocations have succeeded; each move releases the
    // buffer it replaces.
    ws_syndromes_ = std::move(s);
    ws_corrections_ = std::move(c);
    ws_u32_ = std::move(w32);
    ws_u8_ = std::move(w8);
    ws_f32_ = std::move(wf);
    // Later batches of this size or smaller reuse these buffers.
    capacity_ = batch;
}

void CudaBatchDecoder::launch(const std::uint8_t* syndromes, std::size_t first, std::size_t count,
                              std::uint8_t* corrections, CUstream stream, const char* label) {
    const std::uint64_t n_nodes = n_checks_ + 1;
    // Each shot owns a fixed slice of every buffer; with first=150 and 599 checks, the syndrome
    // slice starts at byte 89850.
    CUdeviceptr syn = ws_syndromes_.ptr() + first * n_checks_;
    CUdeviceptr corr = ws_corrections_.ptr() + first * n_qubits_;
    CUdeviceptr s32 = ws_u32_.ptr() + first * uf_scratch_u32_words(n_nodes, n_edges_) * 4;
    CUdeviceptr s8 = ws_u8_.ptr() + first * uf_scratch_u8_bytes(n_nodes, n_edges_);
    CUdeviceptr ea = edge_a_.ptr(), eb = edge_b_.ptr(), eq = edge_q_.ptr();
    CUdeviceptr len = weighted_ ? edge_len_.ptr() : 0;
    CUdeviceptr sf = weighted_ ? ws_f32_.ptr() + first * n_edges_ * 4 : 0;
    // These casts rely on the 32-bit limits enforced in validate and batch_decode.
    std::uint32_t nq = static_cast<std::uint32_t>(n_qubits_), nc = static_cast<std::uint32_t>(n_checks_);
    std::uint32_t nn = static_cast<std::uint32_t>(n_nodes), ne = static_cast<std::uint32_t>(n_edges_);
    std::uint32_t bs = static_cast<std::uint32_t>(count);
    // The order must match the kernel's parameter list; len and sf are passed as 0 when the graph
    // is unweighted.
    void* args[] = {&syn, &ea, &eb, &eq, &corr, &s32, &s8, &nq, &nc, &nn, &ne, &bs, &len, &sf};
    const auto& a = ctx_->api();
    const LaunchShape shape = LaunchShape::for_batch(bs);
    // A null stream selects the synchronous path, which is reached only through single_launch with
    // first=0.
    const bool async = stream != nullptr;
    const std::string suffix = async ? fmt::format("({})", label) : std::string();

    if (async)
        ctx_->check("cuMemcpyHtoDAsync" + suffix,
                    a.cuMemcpyHtoDAsync_v2(syn, syndromes + first * n_checks_, count * n_checks_, stream));
    else
        ctx_->check("cuMemcpyHtoD(syndromes)", a.cuMemcpyHtoD_v2(syn, syndromes, count * n_checks_));
    ctx_->check("cuLaunchKernel" + suffix, a.cuLaunchKernel(ctx_->function(), shape.grid_dim, 1, 1, shape.block_dim, 1,
                                                            1, 0, stream, args, nullptr));
    if (async) {
        ctx_->check("cuMemcpyDtoHAsync" + suffix,
                    a.cuMemcpyDtoHAsync_v2(corrections + first * n_qubits_, corr, count * n_qubits_, stream));
    } else {
        // Synchronizing first reports a kernel failure under its own name before the copy back.
        ctx_->check("cuCtxSynchronize", a.cuCtxSynchronize());
        ctx_->check("cuMemcpyDtoH(corrections)", a.cuMemcpyDtoH_v2(corrections, corr, count * n_qubits_));
    }
}

void CudaBatchDecoder::single_launch(const std::uint8_t* syndromes, std::size_t batch, std::uint8_t* corrections) {
    launch(syndromes, 0, batch, corrections, nullptr, nullptr);
}

void CudaBatchDecoder::gpu_batch(const std::uint8_t* syndromes, std::size_t batch, std::uint8_t* corrections) {
    std::size_t out_bytes = 0;
    // The correction size is checked before the context or the workspace is touched.
    if (__builtin_mul_overflow(batch, n_qubits_, &out_bytes)) throw RuntimeError("CUDA correction buffer size overflow");
    ctx_->make_current();
    // The lock is held through every launch so that release_workspace, which takes the same mutex,
    // cannot free buffers while they are in use.
    std::lock_guard lock(workspace_mutex_);
    ensure_workspace(batch);
    // For example, 100 shots use one synchronous launch, while 301 shots split into 150 and 151.
    if (batch <= 127) {
        single_launch(syndromes, batch, corrections);
        return;
    }
    // b1 takes the extra shot when the batch is odd.
    const std::size_t b0 = batch / 2, b1 = batch - b0;
    std::optional<Stream> s0, s1;
    try {
        s0.emplace(*ctx_, "stream0");
        s1.emplace(*ctx_, "stream1");
    } catch (const GpuError&) {
        // Without two streams the batch still runs, in one synchronous launch.
        s1.reset();
        s0.reset();
        single_launch(syndromes, batch, corrections);
        return;
    }
    // On any failure below both streams are destroyed as this frame unwinds, before the
    // caller sees the error.
    launch(syndromes, 0, b0, corrections, s0->get(), "stream0");
    launch(syndromes, b0, b1, corrections, s1->get(), "stream1");
    // corrections is complete only after both streams have finished, so both are awaited before
    // destroy.
    s0->synchronize();
    s1->synchronize();
    s0->destroy();
    s1->destroy();
}

}  // namespace velnor::gpu
