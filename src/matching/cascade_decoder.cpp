/*
 * Decodes each syndrome with a Union-Find prefilter first and falls back to one escalation decoder
 * (Blossom or BP-OSD) when the prefilter declines. The constructor builds the prefilter graph when
 * the code allows it, plus exactly one escalation decoder. Single decodes go through decode_one,
 * which runs prefilter_accept and then escalate. Batches go through run_rows: a parallel prefilter
 * pass collects the declined row indices, and a second pass escalates them. Per-thread scratch
 * comes from Lease, and the four relaxed atomic counters are the only state changed after
 * construction.
 */
#include "matching/cascade_decoder.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "bp/bp_osd.hpp"
#include "common/errors.hpp"
#include "common/parallel.hpp"
#include "common/scratch.hpp"
#include "core/uf_core.hpp"
#include "matching/blossom.hpp"

namespace velnor {

namespace {

using Clock = std::chrono::steady_clock;

// The difference is clamped at zero, so a non-positive duration never wraps around when cast to
// unsigned.
uint64_t ns_since(Clock::time_point t0) {
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    return d > 0 ? static_cast<uint64_t>(d) : 0;
}

// An empty span counts as all zero.
bool all_zero(std::span<const uint8_t> s) {
    return std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; });
}

/// Indices of a batch's declined rows. Leased by the thread that runs the batch, so a thread
/// running batch after batch keeps one list at the size of its largest batch.
struct DeclinedRows {
    // Cleared and reserved per batch by run_rows; the capacity stays with the lease for the next
    // batch.
    std::vector<std::size_t> rows;
};

}  // namespace

// Leased per thread for each single decode or batch leaf, so Union-Find buffers and the recomputed
// syndrome are reused rather than allocated per row.
struct HybridCascadeDecoder::PrefilterScratch {
    UfScratch uf;
    std::vector<uint8_t> syndrome;  ///< the correction's syndrome over the graph's edges
};

// Matching is exact and case-sensitive, so "Blossom" or "BPOSD" throws.
HybridCascadeDecoder::Escalation HybridCascadeDecoder::escalation_named(std::optional<std::string_view> name) {
    if (!name || *name == "blossom") return Escalation::Blossom;
    if (*name == "bposd") return Escalation::BpOsd;
    throw ValueError(fmt::format("Unknown escalation decoder '{}': expected 'blossom' or 'bposd'", *name));
}

HybridCascadeDecoder::HybridCascadeDecoder(const Checks& checks, std::optional<std::size_t> n_qubits,
                                           std::optional<std::span<const double>> edge_weights,
                                           std::optional<std::size_t> max_accept_weight, Escalation escalation,
                                           std::optional<double> error_rate)
    : escalation_kind_(escalation), max_accept_weight_(max_accept_weight), n_checks_(checks.size()) {
    // Only ValueError is caught here; any other exception from the graph build leaves the
    // constructor.
    try {
        prefilter_ = edge_weights ? CheckGraph::build_weighted(checks, n_qubits, HyperedgePolicy::Reject, *edge_weights)
                                  : CheckGraph::build(checks, n_qubits, HyperedgePolicy::Reject);
    } catch (const ValueError&) {
        // A code Union-Find cannot take is still decoded: everything non-trivial escalates.
        prefilter_.reset();
    }
    // Exactly one of blossom_ and bposd_ is built; escalate relies on this by testing only
    // blossom_.
    if (escalation == Escalation::Blossom) {
        blossom_ = BlossomDecoder::build(checks, n_qubits, edge_weights);
        n_qubits_ = blossom_->n_qubits();
    } else {
        // The BP-OSD decoder is built with the exact sum-product rule and OSD order 0 (the
        // trailing 0), and error_rate falls back to kDefaultErrorRate.
        bposd_ = std::make_unique<BpOsdDecoder>(checks, n_qubits, error_rate.value_or(kDefaultErrorRate),
                                                BpMethod::Exact, 0);
        n_qubits_ = bposd_->n_qubits();
    }
    // Both sides resolve an absent qubit count the same way; a prefilter that disagreed
    // would write corrections of another length.
    if (prefilter_ && (prefilter_->n_qubits != n_qubits_ || prefilter_->n_checks != n_checks_)) prefilter_.reset();
}

HybridCascadeDecoder::~HybridCascadeDecoder() = default;

// An explicit max_accept_weight is returned for every defect count, zero included. Otherwise the
// threshold is 3 per defect and at least 4, saturating at SIZE_MAX instead of overflowing.
// Example: 1 defect gives 3, raised to 4; 2 defects give 6.
std::size_t HybridCascadeDecoder::accept_threshold(std::size_t defects) const {
    if (max_accept_weight_) return *max_accept_weight_;
    const std::size_t three_d = defects > SIZE_MAX / 3 ? SIZE_MAX : 3 * defects;
    return three_d >= 5 ? three_d : 4;
}

// Each counter is loaded separately, so a snapshot taken during a decode can mix counts from
// before and after it.
HybridCascadeDecoder::Stats HybridCascadeDecoder::stats() const {
    return {hits_.load(std::memory_order_relaxed), escalations_.load(std::memory_order_relaxed),
            prefilter_ns_.load(std::memory_order_relaxed), escalation_ns_.load(std::memory_order_relaxed)};
}

// Returns true with c holding the accepted correction. On false, c may hold a rejected Union-Find
// output, which the caller must overwrite by escalating.
bool HybridCascadeDecoder::prefilter_accept(std::span<const uint8_t> s, std::span<uint8_t> c,
                                            PrefilterScratch& scratch) const {
    if (!prefilter_) return false;
    const CheckGraph& g = *prefilter_;
    // Only bytes equal to 1 count as defects.
    const auto defects = static_cast<std::size_t>(std::count(s.begin(), s.end(), uint8_t{1}));
    if (defects == 0) {
        std::fill(c.begin(), c.end(), uint8_t{0});
        return true;
    }
    velnor::decode_into(g, s, scratch.uf, c);  // overwrites every byte of c
    // Union-Find reads bit 0 only; the comparison is of whole bytes, so a syndrome with
    // other bytes than 0 and 1 never passes.
    if (g.kept_checks) {
        // When the graph carries kept_checks, reproduction is checked against them; otherwise the
        // syndrome is recomputed from the graph's edges and compared byte for byte over n_checks_.
        if (!reproduces_syndrome(*g.kept_checks, c, s)) return false;
    } else {
        // The scratch buffer only grows, and the span below limits it to n_checks_ bytes.
        if (scratch.syndrome.size() < n_checks_) scratch.syndrome.resize(n_checks_);
        const std::span<uint8_t> recomputed(scratch.syndrome.data(), n_checks_);
        g.syndrome_over_edges(c, recomputed);
        if (!std::equal(recomputed.begin(), recomputed.end(), s.begin())) return false;
    }
    // Example: 2 defects and a correction with five 1 bytes gives 5 <= 6, so it is accepted.
    const auto weight = static_cast<std::size_t>(std::count(c.begin(), c.end(), uint8_t{1}));
    return weight <= accept_threshold(defects);
}

// A Blossom escalation ignores max_latency_ms, and the timed BP-OSD path does not take the
// context.
void HybridCascadeDecoder::escalate(std::span<const uint8_t> s, std::span<uint8_t> c, DecodeContext context,
                                    const double* max_latency_ms) const {
    if (blossom_) {
        blossom_->decode_into(s, c, context);
    } else if (max_latency_ms) {
        bposd_->decode_timed_into(s, c, *max_latency_ms);
    } else {
        bposd_->decode_into(s, c, context);
    }
}

void HybridCascadeDecoder::decode_one(std::span<const uint8_t> s, std::span<uint8_t> c, DecodeContext context,
                                      const double* max_latency_ms) const {
    // A length mismatch on either side also zero-fills c at its own length and returns before any
    // counter moves.
    if (s.size() != n_checks_ || c.size() != n_qubits_ || all_zero(s)) {
        std::fill(c.begin(), c.end(), uint8_t{0});
        return;
    }
    const auto t0 = Clock::now();
    bool accepted;
    {
        // The block ends the lease before escalating, so the scratch is handed back while the
        // slower decoder runs.
        Lease<PrefilterScratch> scratch;
        accepted = prefilter_accept(s, c, *scratch);
    }
    // Prefilter time is counted whether or not the correction is accepted.
    prefilter_ns_.fetch_add(ns_since(t0), std::memory_order_relaxed);
    if (accepted) {
        hits_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The escalation is counted before it runs, so one that throws is still counted but adds no
    // time.
    escalations_.fetch_add(1, std::memory_order_relaxed);
    const auto t1 = Clock::now();
    escalate(s, c, context, max_latency_ms);
    escalation_ns_.fetch_add(ns_since(t1), std::memory_order_relaxed);
}

void HybridCascadeDecoder::decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                                       DecodeContext context) const {
    decode_one(syndrome, correction, context, nullptr);
}

void HybridCascadeDecoder::decode_timed_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                                             double max_latency_ms, DecodeContext context) const {
    decode_one(syndrome, correction, context, &max_latency_ms);
}

// Row i of the input starts at i * stride, while outputs are packed at n_qubits_ bytes per row.
// Unlike decode_one, rows are not length-checked here.
void HybridCascadeDecoder::run_rows(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows,
                                    uint8_t* corrections, std::size_t min_task, const double* max_latency_ms) const {
    // An empty batch moves no counter.
    if (n_rows == 0) return;
    const std::size_t nc = n_checks_, nq = n_qubits_;
    auto row_in = [&](std::size_t i) { return std::span<const uint8_t>(syndromes + i * stride, nc); };
    auto row_out = [&](std::size_t i) { return std::span<uint8_t>(corrections + i * nq, nq); };

    // Reserved for every row up front: appending under the lock then never allocates (and
    // never throws), and a warm thread allocates nothing at all.
    Lease<DeclinedRows> declined_lease;
    std::vector<std::size_t>& declined = declined_lease->rows;
    declined.clear();
    declined.reserve(n_rows);
    // Guards declined, which every leaf may append to.
    std::mutex declined_mutex;
    std::atomic<std::size_t> trivial{0};

    // A min_task of 0 selects default_min_task, which is kPrefilterMinTask (16 rows per leaf).
    parallel::parallel_ranges(n_rows, min_task == 0 ? default_min_task() : min_task,
                              [&](std::size_t begin, std::size_t end) {
                                  // Each leaf times itself, so prefilter_ns_ sums time across
                                  // threads and can exceed the batch's elapsed time.
                                  const auto t0 = Clock::now();
                                  Lease<PrefilterScratch> scratch;
                                  std::size_t leaf_trivial = 0;
                                  for (std::size_t i = begin; i < end; ++i) {
                                      const auto s = row_in(i);
                                      const auto c = row_out(i);
                                      if (all_zero(s)) {
                                          std::fill(c.begin(), c.end(), uint8_t{0});
                                          ++leaf_trivial;
                                          continue;
                                      }
                                      // An accepted row keeps its correction; a declined row's
                                      // output is overwritten in the escalation pass.
                                      if (prefilter_accept(s, c, *scratch)) continue;
                                      std::lock_guard<std::mutex> lock(declined_mutex);
                                      // The order of indices follows leaf scheduling, not row
                                      // order; each escalation writes only its own row, so the
                                      // order does not change the results.
                                      declined.push_back(i);
                                  }
                                  trivial.fetch_add(leaf_trivial, std::memory_order_relaxed);
                                  prefilter_ns_.fetch_add(ns_since(t0), std::memory_order_relaxed);
                              });

    const std::size_t n_declined = declined.size();
    if (n_declined > 0) {
        const auto t1 = Clock::now();
        // Above kSerialEscalations, each declined row is its own task, and DecodeContext{true} is
        // passed because the call runs inside a pool leaf.
        if (n_declined > kSerialEscalations) {
            parallel::parallel_ranges(n_declined, 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t k = begin; k < end; ++k)
                    escalate(row_in(declined[k]), row_out(declined[k]), DecodeContext{true}, max_latency_ms);
            });
        } else {
            // With three or fewer declined rows, the escalations run on this thread under its own
            // context.
            const DecodeContext here = DecodeContext::current();
            for (std::size_t k = 0; k < n_declined; ++k)
                escalate(row_in(declined[k]), row_out(declined[k]), here, max_latency_ms);
        }
        escalation_ns_.fetch_add(ns_since(t1), std::memory_order_relaxed);
    }
    escalations_.fetch_add(n_declined, std::memory_order_relaxed);
    // Trivial rows never reach the prefilter, so they are never among the declined ones.
    hits_.fetch_add(n_rows - n_declined - trivial.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Passes no deadline, so a BP-OSD escalation runs without the timed path.
void HybridCascadeDecoder::decode_rows(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows,
                                       uint8_t* corrections, std::size_t min_task) const {
    run_rows(syndromes, stride, n_rows, corrections, min_task, nullptr);
}

// The deadline is passed by address so run_rows can tell it apart from the untimed call.
void HybridCascadeDecoder::decode_rows_timed(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows,
                                             uint8_t* corrections, double max_latency_ms, std::size_t min_task) const {
    run_rows(syndromes, stride, n_rows, corrections, min_task, &max_latency_ms);
}

}  // namespace velnor
