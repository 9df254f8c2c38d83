/*
 * Decodes batches with a BP-OSD kernel on a CUDA device, with a CPU BpOsdDecoder as the fallback.
 * The constructor first builds the CPU decoder, which validates the code, then checks the kernel's
 * 32-bit limits, derives the prior log-likelihood ratio, lays the code out as CSR lists plus a
 * dense matrix, and uploads these after opening the device. batch_decode tries the GPU on every
 * route except Cpu, with no size thresholds, and any exception is recorded and answered by the CPU
 * decoder. gpu_batch grows eight workspace buffers and runs one synchronous copy-in, kernel and
 * copy-out sequence.
 */
#include "gpu/cuda_bp_osd_decoder.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/sizes.hpp"
#include "gpu/kernel_source.hpp"
#include "gpu/kernels_host.hpp"

namespace velnor::gpu {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The same step messages are passed to the context constructor and to load_kernel.
constexpr OpeningSteps kOpening{
    .count_devices = false,
    .device_get = "CUDA device unavailable",
    .context_create = "CUDA context creation failed",
    .module_load = "CUDA module load failed",
    .function_lookup = "CUDA function lookup failed",
};

/// The code in the layout the kernel reads: both adjacency lists in CSR form, the slot of each
/// (check, qubit) listing in the other list, and the dense parity-check matrix.
struct DeviceLayout {
    // Row c of c2q spans c2q_offsets[c] to c2q_offsets[c+1]; c2q_pos[j] is the q2c slot of listing
    // j, and q2c_pos maps the other way.
    std::vector<std::uint32_t> c2q, c2q_offsets, q2c, q2c_offsets, c2q_pos, q2c_pos;
    std::vector<std::uint8_t> h_col;
};

/// Refuses what the kernel's 32-bit sizes cannot express, before anything is built.
void check_kernel_limits(std::size_t n_checks, std::size_t n_qubits, std::size_t listings) {
    if (n_checks > kU32Max) throw RuntimeError("CUDA check count exceeds u32 kernel limit");
    // The kernel sizes an OSD row as (n_qubits + 32) / 32 words in 32-bit arithmetic.
    if (n_qubits > kU32Max - 32) throw RuntimeError("CUDA qubit count exceeds u32 kernel limit");
    if (listings > kU32Max) throw RuntimeError("CUDA total check degree exceeds u32 kernel limit");
    try {
        // The dense matrix takes one byte per (check, qubit) pair.
        sizes::require_memory(sizes::mul(n_checks, n_qubits), "CUDABpOsdDecoder dense parity-check matrix");
    } catch (const MessageError& e) {
        throw RuntimeError(e.what());
    }
}

DeviceLayout build_layout(const Checks& checks, std::size_t n_qubits, std::size_t listings) {
    DeviceLayout d;
    const std::size_t n_checks = checks.size();
    d.c2q.reserve(listings);
    d.c2q_offsets.reserve(n_checks + 1);
    d.c2q_offsets.push_back(0);
    for (const auto& row : checks) {
        d.c2q.insert(d.c2q.end(), row.begin(), row.end());
        d.c2q_offsets.push_back(static_cast<std::uint32_t>(d.c2q.size()));
    }
    // Each qubit's list in increasing check order (a check that lists a qubit twice appears
    // twice), by counting sort over the checks.
    d.q2c_offsets.assign(n_qubits + 1, 0);
    // Counts are stored one slot ahead, so that the prefix sum yields start offsets: for
    // c2q=[0,1,1,2] the counts [0,1,2,1] become [0,1,3,4].
    for (std::uint32_t q : d.c2q) ++d.q2c_offsets[q + 1];
    for (std::size_t q = 0; q < n_qubits; ++q) d.q2c_offsets[q + 1] += d.q2c_offsets[q];
    // next[q] is the next free slot in qubit q's list.
    std::vector<std::uint32_t> next(d.q2c_offsets.begin(), d.q2c_offsets.end() - 1);
    d.q2c.resize(listings);
    d.q2c_pos.resize(listings);
    d.c2q_pos.resize(listings);
    for (std::size_t c = 0; c < n_checks; ++c) {
        for (std::uint32_t j = d.c2q_offsets[c]; j < d.c2q_offsets[c + 1]; ++j) {
            // Continuing the example, listing j=2 (check 1, qubit 1) takes k=2 after check 0 took
            // k=1, so q2c[2]=1, q2c_pos[2]=2 and c2q_pos[2]=2.
            const std::uint32_t k = next[d.c2q[j]]++;
            d.q2c[k] = static_cast<std::uint32_t>(c);
            d.q2c_pos[k] = j;
            d.c2q_pos[j] = k;
        }
    }
    // The matrix over GF(2): a qubit listed twice in a check does not take part in its parity,
    // as everywhere else in the library.
    d.h_col.assign(n_checks * n_qubits, 0);
    for (std::size_t c = 0; c < n_checks; ++c)
        for (std::uint32_t q : checks[c]) d.h_col[c * n_qubits + q] ^= 1;
    return d;
}

/// a × b, or a RuntimeError when the product does not fit.
std::size_t checked_mul(std::size_t a, std::size_t b) {
    std::size_t r = 0;
    // One message covers all eight buffer sizes.
    if (__builtin_mul_overflow(a, b, &r)) throw RuntimeError("Size of the eight CUDA BP-OSD workspace buffers overflows");
    return r;
}

}  // namespace

CudaBpOsdDecoder::CudaBpOsdDecoder(const Checks& checks, std::optional<std::size_t> n_qubits, double error_rate,
                                   std::span<const char* const> driver_names) {
    // The CPU decoder validates the code with its own messages; every constructor error of
    // this class is a RuntimeError.
    try {
        // The CPU decoder resolves n_qubits, and n_checks_ and n_qubits_ are then read back from
        // it.
        cpu_ = std::make_unique<BpOsdDecoder>(checks, n_qubits, error_rate);
    } catch (const MessageError& e) {
        throw RuntimeError(e.what());
    }
    n_checks_ = cpu_->n_checks();
    n_qubits_ = cpu_->n_qubits();
    // Repeated listings are counted, matching the CSR lists built below.
    for (const auto& c : checks) n_listings_ += c.size();
    check_kernel_limits(n_checks_, n_qubits_, n_listings_);
    const double p = sanitise_error_rate(error_rate);
    // For p=0.1 this is log(9), about 2.197.
    llr_ = static_cast<float>(std::log((1.0 - p) / p));
    // The host layout is complete before the driver is opened.
    const DeviceLayout layout = build_layout(checks, n_qubits_, n_listings_);

    // From here on a throw unwinds the members already made: buffers, then the context.
    ctx_ = std::make_unique<DeviceContext>(DriverTable::open(driver_names), kOpening);
    ctx_->query_device();
    const std::string ptx = compile_ptx(kernel_source(), ctx_->cc_major(), ctx_->cc_minor());
    ctx_->load_kernel(ptx, "bp_osd_decode_batch_cuda", kOpening);

    // Sizes are in bytes, four per 32-bit element.
    auto put = [&](const std::vector<std::uint32_t>& v, const char* name) {
        return upload(*ctx_, v.data(), v.size() * sizeof(std::uint32_t), name);
    };
    c2q_ = put(layout.c2q, "c2q");
    c2q_offsets_ = put(layout.c2q_offsets, "c2q_offsets");
    q2c_ = put(layout.q2c, "q2c");
    q2c_offsets_ = put(layout.q2c_offsets, "q2c_offsets");
    c2q_pos_ = put(layout.c2q_pos, "c2q_pos");
    q2c_pos_ = put(layout.q2c_pos, "q2c_pos");
    // h_col is uploaded as bytes, one per matrix entry.
    h_col_ = upload(*ctx_, layout.h_col.data(), layout.h_col.size(), "h_col");
}

CudaBpOsdDecoder::~CudaBpOsdDecoder() = default;

void CudaBpOsdDecoder::cpu_batch(const std::uint8_t* syndromes, std::size_t batch, std::uint8_t* corrections) const {
    answer_on_cpu(*cpu_, syndromes, batch, corrections);
}

void CudaBpOsdDecoder::batch_decode(const std::uint8_t* syndromes, std::size_t batch, std::uint8_t* corrections) {
    if (batch == 0) return;
    const GpuHealth::Route route = health_.route();
    // Both the Probe and Device routes run the GPU here, whatever the batch size.
    if (route != GpuHealth::Route::Cpu) {
        try {
            gpu_batch(syndromes, batch, corrections);
            health_.succeeded(route);
            return;
        } catch (const std::exception& e) {
            last_error_ = e.what();
            // Failures are recorded without out-of-memory handling, and the workspace is kept.
            health_.failed(route);
        }
    }
    cpu_batch(syndromes, batch, corrections);
}

void CudaBpOsdDecoder::ensure_workspace(std::size_t batch) {
    // The workspace only grows; a smaller batch reuses it.
    if (capacity_ >= batch) return;
    // R is the number of 32-bit words in one OSD row.
    const std::size_t R = static_cast<std::size_t>(bp_osd_row_words(n_qubits_));
    const std::size_t syn = checked_mul(batch, n_checks_);
    const std::size_t corr = checked_mul(batch, n_qubits_);
    const std::size_t beliefs = checked_mul(corr, sizeof(float));
    // Each of the two message buffers holds one float per listing per shot.
    const std::size_t msgs = checked_mul(checked_mul(batch, n_listings_), sizeof(float));
    const std::size_t sorted = checked_mul(corr, sizeof(std::uint32_t));
    // The OSD workspace holds R words for each check row of each shot.
    const std::size_t osd = checked_mul(checked_mul(syn, R), sizeof(std::uint32_t));

    // New buffers first; a failure frees them again and keeps the old ones.
    DeviceBuffer s = DeviceBuffer::allocate_or_managed(*ctx_, syn, "bp_syndromes");
    DeviceBuffer c = DeviceBuffer::allocate_or_managed(*ctx_, corr, "bp_corrections");
    DeviceBuffer b = DeviceBuffer::allocate_or_managed(*ctx_, beliefs, "bp_beliefs");
    DeviceBuffer mc = DeviceBuffer::allocate_or_managed(*ctx_, msgs, "bp_msg_c2q");
    DeviceBuffer mq = DeviceBuffer::allocate_or_managed(*ctx_, msgs, "bp_msg_q2c");
    DeviceBuffer so = DeviceBuffer::allocate_or_managed(*ctx_, sorted, "bp_sorted");
    DeviceBuffer r = DeviceBuffer::allocate_or_managed(*ctx_, syn, "bp_residual");
    DeviceBuffer o = DeviceBuffer::allocate_or_managed(*ctx_, osd, "bp_osd_ws");
    ws_syndromes_ = std::move(s);
    ws_corrections_ = std::move(c);
    ws_beliefs_ = std::move(b);
    ws_msg_c2q_ = std::move(mc);
    ws_msg_q2c_ = std::move(mq);
    ws_sorted_ = std::move(so);
    ws_residual_ = std::move(r);
    ws_osd_ = std::move(o);
    capacity_ = batch;
}

void CudaBpOsdDecoder::gpu_batch(const std::uint8_t* syndromes, std::size_t batch, std::uint8_t* corrections) {
    // The kernel counts shots in 32 bits.
    if (batch > kU32Max) throw RuntimeError("CUDA batch size exceeds u32 kernel limit");
    ctx_->make_current();
    std::lock_guard lock(workspace_mutex_);
    ensure_workspace(batch);
    const auto& a = ctx_->api();
    // The copy fits, because ensure_workspace sized the syndrome buffer for at least batch ×
    // n_checks bytes.
    ctx_->check("cuMemcpyHtoD(bp_syndromes)", a.cuMemcpyHtoD_v2(ws_syndromes_.ptr(), syndromes, batch * n_checks_));

    CUdeviceptr syn = ws_syndromes_.ptr(), c2q = c2q_.ptr(), c2q_off = c2q_offsets_.ptr(), q2c = q2c_.ptr(),
                q2c_off = q2c_offsets_.ptr(), c2q_pos = c2q_pos_.ptr(), q2c_pos = q2c_pos_.ptr(),
                corr = ws_corrections_.ptr(), beliefs = ws_beliefs_.ptr(), mc = ws_msg_c2q_.ptr(),
                mq = ws_msg_q2c_.ptr(), sorted = ws_sorted_.ptr(), h = h_col_.ptr(), residual = ws_residual_.ptr(),
                osd = ws_osd_.ptr();
    float llr = llr_;
    std::uint32_t nq = static_cast<std::uint32_t>(n_qubits_), nc = static_cast<std::uint32_t>(n_checks_);
    // Both degree totals equal the listing count, because every listing appears once in each list.
    std::uint32_t dc = static_cast<std::uint32_t>(n_listings_), dq = dc, iterations = kIterations;
    std::uint32_t bs = static_cast<std::uint32_t>(batch);
    // The order must match the kernel's parameter list.
    void* args[] = {&syn,  &c2q, &c2q_off, &q2c,  &q2c_off,    &c2q_pos, &q2c_pos, &llr,     &nq,       &nc, &dc,
                    &dq,   &iterations, &corr, &beliefs, &mc, &mq,      &sorted,  &h,       &residual, &osd, &bs};
    const LaunchShape shape = LaunchShape::for_batch(bs);
    ctx_->driver().check_as("CUDA kernel launch failed",
                            a.cuLaunchKernel(ctx_->function(), shape.grid_dim, 1, 1, shape.block_dim, 1, 1, 0,
                                             nullptr, args, nullptr));
    // Synchronizing reports a kernel failure under this message before the copy back.
    ctx_->driver().check_as("CUDA synchronization failed", a.cuCtxSynchronize());
    ctx_->driver().check_as("CUDA memcpy D2H failed", a.cuMemcpyDtoH_v2(corrections, corr, batch * n_qubits_));
}

}  // namespace velnor::gpu
