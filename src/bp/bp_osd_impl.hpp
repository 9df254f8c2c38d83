// Internals of the BP-OSD core shared by its two translation units: bp_osd.cpp (the graph,
// OSD and the public entry points) and bp_engine.cpp (belief propagation, several shots in
// lockstep across vector lanes). Nothing outside src/bp includes this header.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "bp/bp_osd.hpp"
#include "bp/bp_osd_test_hooks.hpp"
#include "bp/gf2.hpp"
#include "common/code_model.hpp"

namespace velnor::bp_detail {

inline constexpr std::size_t kPhiSize = 65536;
inline constexpr double kPhiLow = 0.25;
inline constexpr double kPhiHigh = 20.0;
inline constexpr double kPhiStep = 19.75 / 65535.0;
/// Stands in for an infinite message magnitude.
inline constexpr double kInfiniteMessage = 1e6;
/// BP stops once no posterior moved by this much in one iteration.
inline constexpr double kStopDelta = 1e-6;
/// Relay keeps a check's old message when the new one differs by no more than this.
inline constexpr double kRelayKeep = 1e-12;
inline constexpr double kMinRate = 1e-10;
inline constexpr double kMaxRate = 0.9999999999;

/// The 65 536 samples of −ln(tanh(x/2)) on [0.25, 20], built on first use.
const double* phi_table();

/// φ(x) for x >= 0: +∞ at 0, the logarithm below the table, 0 from 20 on (and for NaN's
/// neighbours: anything not below 20), the interpolated table in between.
inline double phi(double x, const double* table) {
    if (!(x >= kPhiLow)) {
        if (x == 0.0) return std::numeric_limits<double>::infinity();
        return -std::log(std::tanh(x / 2.0));
    }
    if (!(x < kPhiHigh)) return 0.0;
    const double t = (x - kPhiLow) / kPhiStep;
    std::size_t i = static_cast<std::size_t>(t);
    // Rounding can put t at the last sample for x just below 20; interpolating from the
    // sample before it gives the same value there.
    if (i > kPhiSize - 2) i = kPhiSize - 2;
    return table[i] + (table[i + 1] - table[i]) * (t - static_cast<double>(i));
}

/// Per-decode buffers, leased; resized on every decode, never shrunk.
struct BpScratch {
    // Belief propagation over `lanes` shots at once: element (i, lane) of a lane array is at
    // i·lanes + lane. Check-to-qubit messages r and qubit-to-check messages m are both kept
    // in check-edge order; the qubit pass reaches them through the edge maps.
    std::vector<double> r;
    std::vector<double> m;
    std::vector<double> lane_posterior;  ///< L per qubit and lane
    std::vector<int64_t> flag;           ///< per check and lane: the sign bit when its byte is 1
    std::vector<double> gather;          ///< one node's incoming values (max degree × lanes)
    std::vector<int64_t> negative;       ///< their sign bits when negative

    std::vector<double> posterior;  ///< one finished shot's L, what OSD reads
    // One shot with its nodes in the lanes (NodeLanes): messages by slot, posteriors and
    // flags by lane of their group.
    std::vector<double> slot_r;
    std::vector<double> slot_m;
    std::vector<double> node_L;
    std::vector<int64_t> node_flag;

    std::vector<uint8_t> hard;      ///< 1 where L < 0
    std::vector<unsigned __int128> keys;  ///< reliability key and qubit, sorted into `order`
    std::vector<uint32_t> order;    ///< OSD column order, least reliable first
    std::vector<uint32_t> combination;
    std::vector<uint8_t> modified_syndrome;
    std::vector<uint8_t> candidate;
    Gf2Scratch gf2;  ///< the direct form's solver

    // One elimination for OSD-0 and the whole sweep (positions = places in `order`).
    std::vector<uint8_t> residual;    ///< per check: syndrome bit XOR (H·hard)
    std::vector<uint32_t> position;   ///< per qubit: its place in `order`
    std::vector<uint64_t> rows;       ///< packed reduced rows, positions then the augmented bit
    std::vector<uint32_t> row_pivot;  ///< per pivot row: its pivot position
    std::vector<int32_t> pivot_of;    ///< per position: its pivot row, -1 when free
    std::vector<uint64_t> solved;     ///< pivot variables of one back-substitution, bits by position
    std::vector<uint64_t> base;       ///< OSD-0 solution, bits by qubit
    std::vector<uint64_t> flips;      ///< per candidate: what flipping it changes, bits by qubit
    std::vector<uint64_t> partial;    ///< base XOR the flips of a subset's first j + 1 members
    std::vector<uint32_t> best_subset;
    std::vector<uint32_t> candidates;  ///< positions the sweep flips
};

/// Shots for belief propagation: row i is the n_checks bytes at syndromes + i·stride. When a
/// shot's BP ends, its posteriors are in scratch.posterior and done(context, i, scratch) runs.
struct BpJob {
    const uint8_t* syndromes;
    std::size_t stride;
    std::size_t n_rows;
    std::size_t limit;            ///< iterations at most
    const double* deadline_ms;    ///< single shots only: no iteration starts after this
    void (*done)(void* context, std::size_t shot, BpScratch& scratch);
    void* context;
};

/// A single shot's belief propagation with eight checks, or eight qubits, side by side in
/// the vector lanes instead of eight shots. Checks of one degree D form groups of
/// kNodeLanes; edge k of lane l of a check group sits at slot base + k·kNodeLanes + l (both
/// messages are kept by slot). Qubits of one degree form groups likewise and reach their
/// edges' slots through an index table. Lanes no node fills hold a check of nothing (its
/// slots are read by no qubit) or a qubit whose edges all point at the spare slot, whose
/// check message stays 0.
struct NodeLanes {
    struct Group {
        uint32_t degree;
        uint32_t first;  ///< check groups: first slot; qubit groups: first index-table entry
    };
    std::vector<Group> check_groups;
    std::vector<Group> qubit_groups;
    std::vector<uint32_t> check_lane;  ///< per check: group · kNodeLanes + lane
    std::vector<uint32_t> qubit_lane;  ///< per qubit: group · kNodeLanes + lane
    std::vector<uint32_t> qubit_slots; ///< per qubit group, edge j, lane l: the slot of that edge
    std::vector<double> qubit_prior;   ///< per qubit lane: its qubit's λ (0 where no qubit)
    std::vector<double> slot_prior;    ///< per slot, and the spare one: λ of the edge's qubit
    std::size_t slots = 0;             ///< slots of the check groups; the spare one follows
    bool usable = false;               ///< false when padding would more than double the slots
};
inline constexpr std::size_t kNodeLanes = 8;

/// The flat Tanner graph and what BP needs besides it. Check c owns check-edges
/// c2q_start[c] .. c2q_start[c + 1], qubit q owns qubit-edges q2c_start[q] .. q2c_start[q + 1].
struct TannerGraph {
    std::size_t n_qubits = 0;
    std::size_t n_checks = 0;
    /// λ = ln((1 − p)/p) per qubit; every entry the same double when one rate serves all.
    std::vector<double> priors;
    std::vector<double> edge_prior;  ///< λ of each check-edge's qubit, in check-edge order
    BpMethod method = BpMethod::Exact;
    std::size_t max_degree = 0;
    /// BP also stops once the hard decision (L < 0) explains the syndrome.
    bool stop_when_explained = false;
    /// Min-sum check messages are scaled by this (1: plain min-sum).
    double min_sum_scale = 1.0;

    std::vector<uint32_t> c2q_start;
    std::vector<uint32_t> q2c_start;
    std::vector<uint32_t> c2q;       ///< qubit of each check-edge
    std::vector<uint32_t> q2c;       ///< check of each qubit-edge
    std::vector<uint32_t> c2q_pos;   ///< slot of each check-edge inside its qubit's list
    std::vector<uint32_t> q2c_pos;   ///< slot of each qubit-edge inside its check's list
    std::vector<uint32_t> ce_to_qe;  ///< the same edge in qubit-edge order
    std::vector<uint32_t> qe_to_ce;  ///< the same edge in check-edge order

    NodeLanes lanes;
};

/// Fills g.lanes from the graph's edge lists (bp_engine.cpp).
void build_node_lanes(TannerGraph& g);

/// Belief propagation of every shot of the job (bp_engine.cpp). Shots run several at a time
/// in vector lanes when `lockstep` is set; every shot's posteriors are bit for bit those of
/// decoding it alone.
void run_bp(const TannerGraph& g, const BpJob& job, bool lockstep, BpScratch& s);

}  // namespace velnor::bp_detail

namespace velnor {

struct BpOsdDecoder::Impl : bp_detail::TannerGraph {
    CodeModel model;
    double error_rate = 0.1;
    std::size_t osd_order = 0;
    /// OSD's cost of a correction: the sum of its columns' priors when set, else their count.
    bool weighted = false;
    /// BP iterations at most in decodes (bp_posteriors takes its own).
    std::size_t max_iterations = BpOsdDecoder::kMaxIterations;

    /// `rates`: n clamped rates, one per qubit; `mean` is what error_rate() reports.
    Impl(CodeModel m, std::size_t n, std::span<const double> rates, double mean, bool per_column, BpMethod bp,
         std::size_t order);

    /// Cost of a correction held as bits by qubit (qwords words).
    double cost_of(const uint64_t* bits) const;
    /// Cost of a correction held as one byte per qubit.
    double cost_of(std::span<const uint8_t> x) const;

    void osd(std::span<const uint8_t> syndrome, detail::SweepForm form, bp_detail::BpScratch& s,
             std::span<uint8_t> out) const;
    void sweep_direct(std::span<const uint8_t> syndrome, bp_detail::BpScratch& s, std::span<uint8_t> best,
                      double& w_best) const;
    bool eliminate(bp_detail::BpScratch& s) const;
    /// Fills s.candidates with the positions the sweep flips and returns their count: the
    /// first min(n, max(2·order, 6)) positions, or with per-column weights the first that many
    /// free ones (a pivot position's flip is absorbed by its own variable, and on circuit
    /// models the least reliable positions are nearly all pivots). Weighted: after eliminate.
    std::size_t sweep_candidates(bp_detail::BpScratch& s) const;
    void back_substitute(const bp_detail::BpScratch& s, std::size_t column, uint64_t* out) const;
    void osd_reduced(bp_detail::BpScratch& s, bool faithful, double hard_cost, std::span<uint8_t> out) const;
    bool reproduces(std::span<const uint8_t> x, std::span<const uint8_t> syndrome) const;

    /// BP then OSD of n_rows shots (row i at syndromes + i·stride) into tight correction rows.
    void decode_shots(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows, uint8_t* corrections,
                      const double* deadline_ms, bp_detail::BpScratch& s) const;
};

}  // namespace velnor
