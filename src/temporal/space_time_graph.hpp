// The checks x rounds graph of one check type and the searches and matching that run on it.
// Node (k, t) = k + t * nc for local check k and round t; node nc * n_rounds is the space
// boundary, the next one the time boundary. Every edge carries a label saying what crossing
// it means: a data-qubit error (space), a measurement error of one check in one round
// (time), or nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "common/code_model.hpp"
#include "matching/mwpm.hpp"
#include "temporal/space_time_decoder.hpp"

namespace velnor {

namespace space_time_detail {

/// Kind in the top two bits, value below: space -> qubit, time -> node (k, t) of the check
/// and round whose measurement the edge crosses.
using Label = uint64_t;
inline constexpr Label kLabelSpace = Label{1} << 62;
inline constexpr Label kLabelTime = Label{2} << 62;
inline constexpr Label kLabelValue = (Label{1} << 62) - 1;

inline constexpr uint32_t kNoEntry = std::numeric_limits<uint32_t>::max();
inline constexpr uint32_t kUnreached = std::numeric_limits<uint32_t>::max();
inline constexpr double kTol = 1e-12;
inline constexpr double kInf = std::numeric_limits<double>::infinity();

/// One node of a stored search: settled at `dist` from the source, reached through
/// adjacency entry `entry` from the node stored at position `parent` of the same row.
struct Settled {
    double dist;
    uint32_t node;    ///< kUnreached past the last node the search settles
    uint32_t entry;   ///< kNoEntry for the source itself
    uint32_t parent;
};

/// Most bytes the stored searches of one lattice may take; each row keeps as many of its
/// search's first settled nodes as fit. Tests lower both limits to exercise partial rows and
/// the searches run per decode.
inline std::atomic<std::size_t> table_limit_bytes{std::size_t{32} << 20};
inline std::atomic<std::size_t> table_width_cap{std::numeric_limits<std::size_t>::max()};

/// Dijkstra state over one lattice, reset lazily by stamps.
struct SearchScratch {
    struct Item {
        double d;
        uint32_t v;
    };
    std::vector<double> dist;
    std::vector<uint32_t> pred;  ///< adjacency entry that reached the node
    std::vector<uint32_t> seen;  ///< == stamp: dist and pred are set
    std::vector<uint32_t> done;  ///< == stamp: settled
    std::vector<Item> heap;
    uint32_t stamp = 0;

    void begin(std::size_t n_nodes);
};

/// One pair found by a defect's search: defect `target` was settled at distance `dist` in
/// the search from defect `source`. Searches run per decode keep the path's labels in the
/// scratch (labels[label_begin .. label_begin + label_count)); a pair read from a stored
/// row has label_count kFromRow and label_begin its position in the row.
inline constexpr uint32_t kFromRow = kNoEntry;

struct PairRecord {
    uint32_t source, target;
    double dist;
    uint32_t label_begin, label_count;
};


}  // namespace space_time_detail

struct SpaceTimeDecoder::Lattice {
    std::vector<uint32_t> checks;  ///< global index of each local check, ascending
    uint32_t nc = 0;
    uint32_t n_rounds = 0;
    uint32_t n_nodes = 0;  ///< nc * n_rounds + 2
    uint32_t space_boundary = 0;
    uint32_t time_boundary = 0;
    /// Some qubit touches exactly one check of the lattice.
    bool has_space_boundary = false;

    /// Adjacency entries of node v: adj_offsets[v] .. adj_offsets[v + 1], in the order the
    /// edges were added (the order ties are met in the searches). Every edge has one entry
    /// under each end.
    std::vector<uint32_t> adj_offsets;
    std::vector<uint32_t> adj_from, adj_to;
    std::vector<double> adj_weight;
    std::vector<space_time_detail::Label> adj_label;

    /// Shortest-path trees of the two boundaries (the space one all unreached when the
    /// lattice has no space boundary): distance, and the entry reaching each node.
    std::vector<double> time_dist, space_dist;
    std::vector<uint32_t> time_pred, space_pred;

    /// The first table_width nodes each node's full search settles, row s at s *
    /// table_width (a row whose search settles fewer ends with an unreached entry). A decode
    /// reads each defect's nearest defects off its row and searches only when the row runs
    /// out first. table_width 0: no rows; n_nodes: whole searches.
    uint32_t table_width = 0;
    std::vector<space_time_detail::Settled> table;
};

struct SpaceTimeDecoder::Scratch {
    std::vector<uint8_t> marks;  ///< newest-round measurement errors found, per global check
    std::vector<uint32_t> defects;
    std::vector<double> bd;
    std::vector<uint8_t> to_time;
    std::vector<space_time_detail::PairRecord> records;
    std::vector<space_time_detail::Label> labels;
    std::vector<uint32_t> record_begin;  ///< records of defect i: record_begin[i] .. record_begin[i + 1]
    std::vector<int64_t> dense;          ///< the matching graph, upper triangle
    std::vector<int64_t> partner;
    std::vector<uint32_t> defect_at, defect_stamp;
    uint32_t dstamp = 0;
    space_time_detail::SearchScratch search;
};

namespace space_time_detail {

using Lattice = SpaceTimeDecoder::Lattice;

/// The lattice of the given checks (ascending global indices) with its space, time and
/// time-boundary edges; weights per qubit and per global check.
Lattice build_lattice(const CodeModel& model, std::vector<uint32_t> checks, std::size_t n_rounds,
                      std::span<const double> w_data, std::span<const double> w_meas);
void build_boundary_trees(Lattice& lattice);
/// Rows of `width` entries (1 <= width <= n_nodes).
void build_tables(Lattice& lattice, uint32_t width);

/// Memory the matching of one lattice may take; 0: the machine's memory. Tests lower it.
inline std::atomic<std::size_t> matching_limit_bytes{0};

/// Matches the detection events of `rounds` on the lattice: flips the correction along the
/// space labels of the chosen paths and flips, in `s.marks`, the checks whose newest-round
/// measurement the paths cross. Returns false, having changed nothing, when the matching
/// problem of this many defects would not fit in memory (the caller's fallback answers).
bool match_lattice(const Lattice& l, const RoundsView& rounds, std::span<uint8_t> correction,
                   SpaceTimeDecoder::Scratch& s);

}  // namespace space_time_detail

}  // namespace velnor
