// Exact matcher: weight complement followed by Edmonds' maximum-weight matching in its
// O(n^3) primal-dual form. Vertices are 1 … n, blossoms n+1 … 2n, id 0 means "none"
// (an unmatched vertex has partner 0). The edge matrix keeps, for every pair of ids, the
// representative real edge (u inside the row id, v inside the column id) so that a whole
// blossom can be treated like a vertex by the scan, the slack bookkeeping and augmentation.
// Duals are doubled (slack = y_u + y_v - 2w), which keeps every dual step an integer.
#include "matching/mwpm.hpp"

#include "common/scratch.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <memory>

namespace velnor {
namespace {

/// Starting point of every dual step: any real slack or dual is far below it.
constexpr int64_t kNoBound = (int64_t{1} << 61) - 1;

/// Input weights are clamped to ±kWeightLimit, so complemented weights stay below 2^60 and
/// duals and slacks (a few times the largest complemented weight) cannot overflow int64.
/// Callers pass fixed-point path lengths, many orders of magnitude below this.
constexpr int64_t kWeightLimit = int64_t{1} << 58;

struct Cell {
    uint32_t u = 0;  ///< real vertex inside the row id
    uint32_t v = 0;  ///< real vertex inside the column id
    int64_t w = 0;   ///< complemented weight, 0 when no edge
};

class EdmondsSolver {
public:
    /// Sizes the buffers for n vertices (growing only) and clears the state of one solve.
    void prepare(uint32_t n) {
        n_ = n;
        n_x_ = n;
        stride_ = 2 * std::size_t{n} + 1;
        grow(g_, stride_ * stride_);
        grow(lab_, stride_);
        grow(match_, stride_);
        grow(slack_, stride_);
        grow(slack_value_, stride_);
        grow(st_, stride_);
        grow(pa_, stride_);
        grow(vis_, stride_);
        grow(label_, stride_);
        grow(n_members_, stride_);
        grow(from_, stride_ * (std::size_t{n} + 1));
        grow(members_, stride_ * std::max<std::size_t>(n, 1));
        grow(queue_, std::max<std::size_t>(n, 1));

        // Blossom rows are rewritten whenever a blossom id is taken; the caller writes the
        // real cells of every pair of its adjacency, and no other real cell is read.
        // A real vertex's `from` row is implicit (it holds only itself), so it needs no reset.
        for (std::size_t x = 0; x < stride_; ++x) {
            lab_[x] = 0;
            match_[x] = 0;
            slack_[x] = 0;
            st_[x] = x <= n ? static_cast<uint32_t>(x) : 0;
            pa_[x] = 0;
            vis_[x] = 0;
            label_[x] = kFree;
            n_members_[x] = 0;
        }
        stamp_ = 0;
    }

    /// Neighbour rows of every real vertex, emptied: the caller appends each vertex's real
    /// neighbours in ascending order (no self-loops, no repeats) and counts them in `deg`.
    /// Only the cells of these pairs are ever read, so the rest of the real block is never
    /// cleared.
    std::pair<uint32_t*, uint32_t*> adjacency() {
        grow(adj_, (std::size_t{n_} + 1) * n_);
        grow(deg_, std::size_t{n_} + 1);
        std::fill(deg_.begin(), deg_.begin() + n_ + 1, 0u);
        return {adj_.data(), deg_.data()};
    }
    const uint32_t* neighbours(uint32_t u) const { return adj_.data() + std::size_t{u} * n_; }

    /// Writes real cell (u, v) with weight w (both 1-based, any weight).
    void set_cell(uint32_t u, uint32_t v, int64_t w) { at(u, v) = Cell{u, v, w}; }

    /// Cell of ids x and y (both in 0 … 2n).
    Cell& at(uint32_t x, uint32_t y) { return g_[x * stride_ + y]; }

    /// Runs the matching; `w_max` is the largest weight in the real block (at least 0).
    void solve(int64_t w_max) {
        for (uint32_t u = 1; u <= n_; ++u) lab_[u] = w_max;
        while (phase()) {
        }
    }

    /// Partner of real vertex u, 0 when unmatched.
    uint32_t mate(uint32_t u) const { return match_[u]; }

private:
    static constexpr int8_t kFree = -1;
    static constexpr int8_t kOuter = 0;
    static constexpr int8_t kInner = 1;

    template <class T>
    static void grow(std::vector<T>& v, std::size_t n) {
        if (v.size() < n) v.resize(n);
    }

    uint32_t& from(uint32_t b, uint32_t x) { return from_[b * (std::size_t{n_} + 1) + x]; }
    uint32_t* members(uint32_t b) { return members_.data() + b * std::size_t{n_}; }

    int64_t slack_of(const Cell& e) const { return lab_[e.u] + lab_[e.v] - 2 * e.w; }

    void push(uint32_t x) {
        if (x <= n_) {
            // A vertex turns outer at most once per phase, so n slots are enough.
            assert(q_tail_ < n_);
            queue_[q_tail_++] = x;
            return;
        }
        const uint32_t* m = members(x);
        for (uint32_t i = 0; i < n_members_[x]; ++i) push(m[i]);
    }

    void set_top(uint32_t x, uint32_t b) {
        st_[x] = b;
        if (x <= n_) return;
        const uint32_t* m = members(x);
        for (uint32_t i = 0; i < n_members_[x]; ++i) set_top(m[i], b);
    }

    /// Offers edge (u, x) with slack `s` as x's tightest edge; the first of equal slacks stays.
    void offer_slack(uint32_t u, uint32_t x, int64_t s) {
        // Selects rather than branches: whether an edge improves is as good as random.
        const bool take = (slack_[x] == 0) | (s < slack_value_[x]);
        slack_[x] = select(take, u, slack_[x]);
        slack_value_[x] = select(take, s, slack_value_[x]);
    }

    void update_slack(uint32_t u, uint32_t x) { offer_slack(u, x, slack_of(at(u, x))); }

    /// Duals changed: the remembered slack values are recomputed from their edges.
    void refresh_slack_values() {
        for (uint32_t x = 1; x <= n_x_; ++x)
            if (slack_[x] != 0) slack_value_[x] = slack_of(at(slack_[x], x));
    }

    void set_slack(uint32_t x) {
        slack_[x] = 0;
        if (x <= n_) {
            const uint32_t* nb = neighbours(x);
            for (uint32_t k = 0; k < deg_[x]; ++k) {
                const uint32_t u = nb[k];
                if (st_[u] != x && label_[st_[u]] == kOuter) update_slack(u, x);
            }
            return;
        }
        for (uint32_t u = 1; u <= n_; ++u)
            if (at(u, x).w > 0 && st_[u] != x && label_[st_[u]] == kOuter) update_slack(u, x);
    }

    /// Orients b's cycle so that the even-length path from the base reaches member xr at
    /// position pr, the value returned.
    uint32_t even_position(uint32_t b, uint32_t xr) {
        uint32_t* m = members(b);
        const uint32_t len = n_members_[b];
        const uint32_t pr = static_cast<uint32_t>(std::find(m, m + len, xr) - m);
        if (pr % 2 == 0) return pr;
        std::reverse(m + 1, m + len);
        return len - pr;
    }

    /// Matches top-level id u along its representative edge towards v; inside a blossom the
    /// pairs along the even path flip and the entry member becomes the new base.
    void set_match(uint32_t u, uint32_t v) {
        const Cell e = at(u, v);
        match_[u] = e.v;
        if (u <= n_) return;
        const uint32_t xr = from(u, e.u);
        const uint32_t pr = even_position(u, xr);
        uint32_t* m = members(u);
        for (uint32_t i = 0; i < pr; ++i) set_match(m[i], m[i ^ 1]);
        set_match(xr, v);
        std::rotate(m, m + pr, m + n_members_[u]);
    }

    void augment(uint32_t u, uint32_t v) {
        for (;;) {
            const uint32_t xnv = st_[match_[u]];
            set_match(u, v);
            if (xnv == 0) return;
            set_match(xnv, st_[pa_[xnv]]);
            u = st_[pa_[xnv]];
            v = xnv;
        }
    }

    /// Nearest common ancestor of two outer top-level ids in the alternating forest, 0 when
    /// they hang in different trees.
    uint32_t common_ancestor(uint32_t u, uint32_t v) {
        ++stamp_;
        while (u != 0 || v != 0) {
            if (u != 0) {
                if (vis_[u] == stamp_) return u;
                vis_[u] = stamp_;
                u = st_[match_[u]];
                if (u != 0) u = st_[pa_[u]];
            }
            std::swap(u, v);
        }
        return 0;
    }

    void add_blossom(uint32_t u, uint32_t lca, uint32_t v) {
        uint32_t b = n_ + 1;
        while (b <= n_x_ && st_[b] != 0) ++b;
        if (b > n_x_) ++n_x_;
        lab_[b] = 0;
        label_[b] = kOuter;
        match_[b] = match_[lca];

        uint32_t* m = members(b);
        uint32_t len = 0;
        m[len++] = lca;
        for (uint32_t x = u, y; x != lca; x = st_[pa_[y]]) {
            m[len++] = x;
            m[len++] = y = st_[match_[x]];
            push(y);
        }
        std::reverse(m + 1, m + len);
        for (uint32_t x = v, y; x != lca; x = st_[pa_[y]]) {
            m[len++] = x;
            m[len++] = y = st_[match_[x]];
            push(y);
        }
        n_members_[b] = len;
        set_top(b, b);

        for (uint32_t x = 1; x <= n_x_; ++x) at(b, x).w = at(x, b).w = 0;
        for (uint32_t x = 1; x <= n_; ++x) from(b, x) = 0;
        // Only real edges may represent the pair; an empty cell would hide one.
        auto take = [&](uint32_t xs, uint32_t x) {
            const Cell& c = at(xs, x);
            if (c.w > 0 && (at(b, x).w == 0 || slack_of(c) < slack_of(at(b, x)))) {
                at(b, x) = c;
                at(x, b) = at(x, xs);
            }
        };
        for (uint32_t i = 0; i < len; ++i) {
            const uint32_t xs = m[i];
            // Ids in ascending order: a real member's real neighbours, then every blossom.
            if (xs <= n_) {
                const uint32_t* nb = neighbours(xs);
                for (uint32_t k = 0; k < deg_[xs]; ++k) take(xs, nb[k]);
                for (uint32_t x = n_ + 1; x <= n_x_; ++x) take(xs, x);
            } else {
                for (uint32_t x = 1; x <= n_x_; ++x) take(xs, x);
            }
            if (xs <= n_) {
                from(b, xs) = xs;
            } else {
                for (uint32_t x = 1; x <= n_; ++x)
                    if (from(xs, x) != 0) from(b, x) = xs;
            }
        }
        set_slack(b);
    }

    void expand_blossom(uint32_t b) {
        uint32_t* m = members(b);
        const uint32_t len = n_members_[b];
        for (uint32_t i = 0; i < len; ++i) set_top(m[i], m[i]);
        const uint32_t xr = from(b, at(b, pa_[b]).u);
        const uint32_t pr = even_position(b, xr);
        for (uint32_t i = 0; i < pr; i += 2) {
            const uint32_t xs = m[i];
            const uint32_t xns = m[i + 1];
            pa_[xs] = at(xns, xs).u;
            label_[xs] = kInner;
            label_[xns] = kOuter;
            slack_[xs] = 0;
            set_slack(xns);
            push(xns);
        }
        label_[xr] = kInner;
        pa_[xr] = pa_[b];
        for (uint32_t i = pr + 1; i < len; ++i) {
            label_[m[i]] = kFree;
            set_slack(m[i]);
        }
        st_[b] = 0;
    }

    /// Handles a tight edge leaving an outer top-level id; true when it completed an
    /// augmentation.
    bool on_tight_edge(const Cell e) {
        const uint32_t u = st_[e.u];
        const uint32_t v = st_[e.v];
        if (label_[v] == kFree) {
            pa_[v] = e.u;
            label_[v] = kInner;
            const uint32_t nu = st_[match_[v]];
            slack_[v] = slack_[nu] = 0;
            label_[nu] = kOuter;
            push(nu);
        } else if (label_[v] == kOuter) {
            const uint32_t lca = common_ancestor(u, v);
            if (lca == 0) {
                augment(u, v);
                augment(v, u);
                return true;
            }
            add_blossom(u, lca, v);
        }
        return false;
    }

    /// One search for an augmenting path; false when the matching is maximum.
    bool phase() {
        q_head_ = q_tail_ = 0;
        // Real vertices without branches (which ones are free roots is as good as random);
        // blossoms push all their vertices.
        for (uint32_t x = 1; x <= n_; ++x) {
            slack_[x] = 0;
            const bool root = (st_[x] == x) & (match_[x] == 0);
            pa_[x] = select(root, 0u, pa_[x]);
            label_[x] = select<int8_t>(root, kOuter, kFree);
            queue_[q_tail_] = x;
            q_tail_ += root;
        }
        for (uint32_t x = n_ + 1; x <= n_x_; ++x) {
            slack_[x] = 0;
            if (st_[x] == x && match_[x] == 0) {
                pa_[x] = 0;
                label_[x] = kOuter;
                push(x);
            } else {
                label_[x] = kFree;
            }
        }
        if (q_tail_ == 0) return false;

        for (;;) {
            while (q_head_ < q_tail_) {
                const uint32_t u = queue_[q_head_++];
                if (label_[st_[u]] == kInner) continue;
                // Real duals only change between scans, so u's dual is read once.
                const int64_t lu = lab_[u];
                const uint32_t* nb = neighbours(u);
                for (uint32_t k = 0, deg = deg_[u]; k < deg; ++k) {
                    const uint32_t v = nb[k];
                    const uint32_t sv = st_[v];
                    if (st_[u] == sv) continue;
                    const Cell& e = at(u, v);
                    const int64_t slack = lu + lab_[v] - 2 * e.w;
                    if (slack == 0) {
                        if (on_tight_edge(e)) return true;
                    } else if (sv == v) {
                        offer_slack(u, v, slack);
                    } else {
                        update_slack(u, sv);
                    }
                }
            }

            int64_t d = kNoBound;
            for (uint32_t b = n_ + 1; b <= n_x_; ++b)
                if (st_[b] == b && label_[b] == kInner) d = std::min(d, lab_[b] / 2);
            for (uint32_t x = 1; x <= n_x_; ++x) {
                if (st_[x] != x || slack_[x] == 0) continue;
                if (label_[x] == kFree)
                    d = std::min(d, slack_value_[x]);
                else if (label_[x] == kOuter)
                    d = std::min(d, slack_value_[x] / 2);
            }
            for (uint32_t u = 1; u <= n_; ++u) {
                const int8_t l = label_[st_[u]];
                if (l == kOuter) {
                    // An outer vertex's dual would turn negative: no larger matching can
                    // gain weight any more.
                    if (lab_[u] <= d) return false;
                    lab_[u] -= d;
                } else if (l == kInner) {
                    lab_[u] += d;
                }
            }
            for (uint32_t b = n_ + 1; b <= n_x_; ++b) {
                if (st_[b] != b) continue;
                if (label_[b] == kOuter)
                    lab_[b] += 2 * d;
                else if (label_[b] == kInner)
                    lab_[b] -= 2 * d;
            }

            refresh_slack_values();
            for (uint32_t x = 1; x <= n_x_; ++x)
                if (st_[x] == x && slack_[x] != 0 && st_[slack_[x]] != x && slack_value_[x] == 0)
                    if (on_tight_edge(at(slack_[x], x))) return true;
            for (uint32_t b = n_ + 1; b <= n_x_; ++b)
                if (st_[b] == b && label_[b] == kInner && lab_[b] == 0) expand_blossom(b);
        }
    }

    std::vector<uint32_t> deg_;  ///< number of real neighbours of each real vertex
    /// Row u (n slots from u * n) lists real vertex u's neighbours, ascending.
    std::vector<uint32_t> adj_;
    uint32_t n_ = 0;
    uint32_t n_x_ = 0;  ///< largest id in use
    std::size_t stride_ = 1;
    std::vector<Cell> g_;
    std::vector<int64_t> lab_;        ///< doubled dual of each id
    std::vector<uint32_t> match_;     ///< real partner vertex of each top-level id
    std::vector<uint32_t> slack_;     ///< outer real vertex of the tightest edge into an id
    std::vector<int64_t> slack_value_;  ///< that edge's slack under the current duals
    std::vector<uint32_t> st_;        ///< top-level id containing an id (0: unused blossom)
    std::vector<uint32_t> pa_;        ///< real vertex an inner id was reached from
    std::vector<uint32_t> vis_;       ///< stamp of the last ancestor search that saw an id
    std::vector<int8_t> label_;
    std::vector<uint32_t> n_members_;
    std::vector<uint32_t> from_;      ///< (2n+1)×(n+1): member of a blossom holding a vertex
    std::vector<uint32_t> members_;   ///< (2n+1)×n: odd cycle of each blossom, base first
    std::vector<uint32_t> queue_;
    std::size_t q_head_ = 0;
    std::size_t q_tail_ = 0;
    uint32_t stamp_ = 0;
};

int64_t clamp_weight(int64_t w) { return std::clamp(w, -kWeightLimit, kWeightLimit); }

}  // namespace

namespace {

/// The dense weight matrix exact_match_into builds from an edge list.
struct DenseCells {
    std::vector<int64_t> cells;
};

}  // namespace

void exact_match_dense(std::size_t n_vertices, const int64_t* upper, std::size_t edge_count, int64_t max_weight,
                       std::vector<int64_t>& partner) {
    partner.assign(n_vertices, -1);
    if (n_vertices < 2 || edge_count == 0) return;
    // A heap object reached through a reference: member accesses are plain loads, not
    // thread-local address lookups.
    Lease<EdmondsSolver> lease;
    EdmondsSolver& solver = *lease;
    const auto n = static_cast<uint32_t>(n_vertices);
    solver.prepare(n);

    const int64_t c = clamp_weight(max_weight) + 1;
    const unsigned __int128 pairs = static_cast<unsigned __int128>(n_vertices) * (n_vertices - 1) / 2;
    // Nearly complete (at least 80 % of the pairs): completed, so every vertex can be paired,
    // with the missing pairs as the least attractive edges.
    const bool complete = static_cast<unsigned __int128>(edge_count) * 5 >= pairs * 4;
    int64_t d = 0;
    if (complete) {
        d = std::numeric_limits<int64_t>::min();
        for (uint32_t a = 0; a < n; ++a)
            for (uint32_t b = a + 1; b < n; ++b) {
                const int64_t x = upper[a * n_vertices + b];
                d = std::max(d, x == kNoEdge ? c : clamp_weight(x));
            }
    }
    // Cells and neighbour rows of every pair, in pair order, which lists each vertex's
    // neighbours in ascending order. Written without branching on the presence of a pair
    // (it is as good as random): an absent pair's cell may be written, since only cells of
    // listed pairs are ever read, and its row entries go to a dummy slot.
    // Named pointers rather than a structured binding: the lambda below captures them, which
    // clang before 16 refuses for bindings.
    const std::pair<uint32_t*, uint32_t*> rows = solver.adjacency();
    uint32_t* const adj = rows.first;
    uint32_t* const deg = rows.second;
    int64_t w_max = 0;
    uint32_t dummy = 0;
    const auto spare = reinterpret_cast<uintptr_t>(&dummy);
    auto fill = [&](auto complete_graph) {
        for (uint32_t a = 0; a < n; ++a) {
            const int64_t* row = upper + std::size_t{a} * n_vertices;
            uint32_t* adj_a = adj + std::size_t{a + 1} * n;
            for (uint32_t b = a + 1; b < n; ++b) {
                const int64_t x = row[b];
                bool present;
                int64_t t;
                if constexpr (complete_graph) {
                    present = true;
                    t = d - (x == kNoEdge ? c : clamp_weight(x)) + 1;
                } else {
                    present = x != kNoEdge;
                    t = c - clamp_weight(x);
                }
                solver.set_cell(a + 1, b + 1, t);
                solver.set_cell(b + 1, a + 1, t);
                w_max = std::max(w_max, t & -static_cast<int64_t>(present));
                const auto slot_a = reinterpret_cast<uintptr_t>(adj_a + deg[a + 1]);
                const auto slot_b = reinterpret_cast<uintptr_t>(adj + std::size_t{b + 1} * n + deg[b + 1]);
                *reinterpret_cast<uint32_t*>(select(present, slot_a, spare)) = b + 1;
                *reinterpret_cast<uint32_t*>(select(present, slot_b, spare)) = a + 1;
                deg[a + 1] += present;
                deg[b + 1] += present;
            }
        }
    };
    if (complete) fill(std::true_type{});
    else fill(std::false_type{});

    solver.solve(w_max);
    for (uint32_t i = 1; i <= n; ++i) partner[i - 1] = static_cast<int64_t>(solver.mate(i)) - 1;
}

void exact_match_into(std::size_t n_vertices, std::span<const MatchEdge> edges, std::vector<int64_t>& partner) {
    if (n_vertices < 2 || edges.empty()) {
        partner.assign(n_vertices, -1);
        return;
    }
    // The dense form of the list: the last entry of a repeated pair wins; self-loops and
    // pairs outside the vertex range are dropped, but every entry counts towards the edge
    // count and the largest weight, which set the weight complement.
    Lease<DenseCells> lease;
    std::vector<int64_t>& dense = lease->cells;
    dense.assign(n_vertices * n_vertices, kNoEdge);
    int64_t m = std::numeric_limits<int64_t>::min();
    for (const MatchEdge& e : edges) {
        m = std::max(m, e.w);
        if (e.a >= n_vertices || e.b >= n_vertices || e.a == e.b) continue;
        dense[std::min(e.a, e.b) * n_vertices + std::max(e.a, e.b)] = std::max(e.w, kNoEdge + 1);
    }
    exact_match_dense(n_vertices, dense.data(), edges.size(), m, partner);
}

std::vector<int64_t> exact_match(std::size_t n_vertices, std::span<const MatchEdge> edges) {
    std::vector<int64_t> partner;
    exact_match_into(n_vertices, edges, partner);
    return partner;
}

}  // namespace velnor
