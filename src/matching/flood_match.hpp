// Minimum-weight matching of defects by growing regions on the check graph itself. Every
// defect starts a region that grows at unit speed; regions that touch are matched, joined into
// alternating trees, or closed into blossoms, and the regions of a tree's odd levels shrink,
// as in the primal-dual matching algorithm whose dual variables are the regions' radii. A
// region only covers the nodes it reached before touching another, so the work follows the
// distances between defects, not the size of the graph. Weights are integers (even, so that
// two regions meet at whole times), the boundary is a node every region may reach.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace velnor {

struct BlossomGraph;

namespace flood_detail {

constexpr uint32_t kNone = ~uint32_t{0};

/// A shortest path between two defects, or from a defect to the boundary (b == kNone), as the
/// regions found it; its qubits lie at [path_begin, path_end) of the matcher's path store.
struct Link {
    uint32_t a = kNone;
    uint32_t b = kNone;
    uint32_t path_begin = 0;
    uint32_t path_end = 0;
    Link reversed() const { return {b, a, path_begin, path_end}; }
};

/// A region's radius at time t is base + slope * t: slope +1 growing, -1 shrinking, 0 frozen.
/// Kept apart from the rest of the region, since every event reads it for the regions at
/// both ends of an edge.
struct Growth {
    int64_t base = 0;
    int64_t slope = 0;
};

struct Region {
    int8_t sign = 0;      ///< +1 / -1: outer / inner node of an alternating tree; 0 outside any tree
    uint32_t blossom = kNone;   ///< the blossom holding this region, if any
    uint32_t source = kNone;    ///< the defect's node, for a region of one defect
    uint32_t stamp = 0;         ///< validity of the region's pending shrink event
    uint32_t mark = 0;          ///< tree walks
    uint32_t match = kNone;     ///< partner region; kNone with `matched` set: the boundary
    bool matched = false;
    Link match_link;            ///< a in this region
    uint32_t parent = kNone;    ///< tree parent
    Link parent_link;           ///< a in this region, b in the parent
    std::vector<uint32_t> children;  ///< tree children
    std::vector<uint32_t> shell;     ///< nodes this region reached itself, in arrival order
    std::vector<uint32_t> cycle;     ///< blossom members in cycle order
    std::vector<Link> cycle_links;   ///< cycle_links[j] joins cycle[j] (a) to cycle[j + 1] (b)
};

struct Node {
    uint32_t region = kNone;  ///< the region whose shell holds the node; kNone when empty
    uint32_t top = kNone;     ///< the outermost region holding it
    /// How far the regions holding the node reach past it is the top region's radius plus
    /// this: the radii of the regions from `region` up to, not including, `top`, less the
    /// covering radius when the node was reached.
    int64_t offset = 0;
    uint32_t source = kNone;  ///< the defect node it was reached from
    uint32_t pred = kNone;    ///< the node it was reached from
    int32_t pred_qubit = -1;
    uint32_t stamp = 0;       ///< validity of the node's queued event
    int64_t pending = INT64_MAX;  ///< the time of that event; INT64_MAX when none is queued
};

struct Event {
    int64_t t;
    uint32_t id;  ///< node, or region | kRegionBit
    uint32_t stamp;
};

/// Monotone queue of events on their 64-bit times (radix heap): an event lands in the bucket
/// of the highest bit in which its time differs from the last time taken out, so bucket 0
/// holds the events of that time and each event moves down at most 64 times. Times pushed
/// never lie before the last one taken out.
class EventQueue {
public:
    void clear() {
        for (auto& b : buckets_) b.clear();
        last_ = 0;
        size_ = 0;
    }
    bool empty() const { return size_ == 0; }
    void push(const Event& e) {
        buckets_[bucket_of(e.t)].push_back(e);
        ++size_;
    }
    Event pop() {
        if (buckets_[0].empty()) {
            std::size_t i = 1;
            while (buckets_[i].empty()) ++i;
            auto& b = buckets_[i];
            int64_t least = b[0].t;
            for (const Event& e : b) least = std::min(least, e.t);
            last_ = least;
            for (const Event& e : b) buckets_[bucket_of(e.t)].push_back(e);
            b.clear();
        }
        const Event e = buckets_[0].back();
        buckets_[0].pop_back();
        --size_;
        return e;
    }

private:
    std::size_t bucket_of(int64_t t) const {
        const auto x = static_cast<uint64_t>(t) ^ static_cast<uint64_t>(last_);
        return x == 0 ? 0 : 64 - static_cast<std::size_t>(std::countl_zero(x));
    }
    std::array<std::vector<Event>, 65> buckets_;
    int64_t last_ = 0;
    std::size_t size_ = 0;
};

}  // namespace flood_detail

/// Reusable state of the region-growing matcher (one per thread; nothing is allocated once
/// the buffers have grown to a decode's needs).
class FloodMatcher {
public:
    /// Matches the defects (check nodes of `g`, whose boundary node is `n_checks`); false
    /// when some defect can reach neither the boundary nor a partner. On success, links()
    /// holds one link per matched pair or boundary match and path() their qubits.
    bool run(const BlossomGraph& g, std::size_t n_checks, std::span<const uint32_t> defects);

    const std::vector<flood_detail::Link>& links() const { return out_; }
    const std::vector<int32_t>& path() const { return path_; }

private:
    using Link = flood_detail::Link;
    using Region = flood_detail::Region;

    using Growth = flood_detail::Growth;
    int64_t radius(uint32_t r) const { return growth_[r].base + growth_[r].slope * now_; }
    int64_t reach(uint32_t v) const;
    void schedule_node(uint32_t v);
    void arm(uint32_t v, int64_t t);
    int64_t next_time(uint32_t v) const;
    void schedule_region(uint32_t r);
    void push(int64_t t, uint32_t id, uint32_t stamp);
    void node_event(uint32_t v);
    void region_event(uint32_t r);
    Link make_link(uint32_t v, uint32_t u, int32_t qubit);
    Link join(const Link& x, const Link& y);
    void record_path(uint32_t v);
    void hit(uint32_t A, uint32_t B, Link e);
    void hit_boundary(uint32_t A, Link e);
    void augment(uint32_t X);
    void dissolve(uint32_t root);
    void form_blossom(uint32_t A, uint32_t B, const Link& e);
    void shatter(uint32_t Bl);
    void implode(uint32_t R);
    void set_slope(uint32_t r, int64_t slope);
    void reschedule_nodes(uint32_t r);
    void retop(uint32_t r, uint32_t top, int64_t delta);
    uint32_t child_holding(uint32_t blossom, uint32_t node) const;
    uint32_t new_region();
    void expand(uint32_t r, uint32_t node);
    uint32_t root_of(uint32_t r) const;
    void replace_child(uint32_t parent, uint32_t from, uint32_t to);

    const BlossomGraph* g_ = nullptr;
    uint32_t boundary_ = 0;
    int64_t now_ = 0;
    uint32_t mark_ = 0;
    std::vector<flood_detail::Node> node_;
    std::vector<uint32_t> touched_;
    std::vector<Region> regions_;
    std::vector<Growth> growth_;  ///< per region
    std::size_t n_regions_ = 0;
    std::vector<uint32_t> free_;
    std::vector<uint32_t> trivial_of_;  ///< per node: its defect's region (kNone elsewhere)
    flood_detail::EventQueue queue_;
    std::vector<int32_t> path_;
    std::vector<Link> out_;
    std::vector<uint32_t> stack_, stack2_, tree_;
    std::vector<std::pair<uint32_t, uint32_t>> opening_;  ///< (blossom, node) pairs still to open
};

}  // namespace velnor
