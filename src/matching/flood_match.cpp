// The region-growing matcher: a queue of timed events (a node's region reaches a neighbour,
// the boundary or another region; a shrinking region loses its outermost node, or reaches
// radius zero) drives the alternating trees of the primal-dual matching.
#include "matching/flood_match.hpp"

#include <algorithm>
#include <limits>

#include "matching/blossom_graph.hpp"

namespace velnor {

using namespace flood_detail;

namespace {

// An event id with this bit set names a region (the index sits in the low bits); without it the id
// is a node, so node and region indices stay below this bit.
constexpr uint32_t kRegionBit = 0x80000000u;
// No event time: the sentinel for "nothing to wait for", and the value a node's pending field
// holds when it has no queued event.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

}  // namespace

// The reach is the top region's radius at now_ plus the node's offset. Example: a node claimed at
// time 3 over an edge of weight 3 by a radius-t region gets offset -3, so at now_ = 5 its reach is
// 5 - 3 = 2.
int64_t FloodMatcher::reach(uint32_t v) const {
    const Node& n = node_[v];
    const Growth& g = growth_[n.top];
    return g.base + g.slope * now_ + n.offset;
}

void FloodMatcher::push(int64_t t, uint32_t id, uint32_t stamp) {
    queue_.push({t, id, stamp});
}

// A retired blossom index from free_ is reused first; otherwise the next slot is taken, and
// regions_ only grows when every slot from earlier runs is in use. Vectors are cleared, not freed,
// so their capacity carries over.
uint32_t FloodMatcher::new_region() {
    uint32_t r;
    if (!free_.empty()) {
        r = free_.back();
        free_.pop_back();
    } else {
        if (n_regions_ == regions_.size()) regions_.emplace_back();
        r = static_cast<uint32_t>(n_regions_++);
    }
    if (growth_.size() <= r) growth_.resize(r + 1);
    growth_[r] = {0, 0};
    Region& R = regions_[r];
    R.sign = 0;
    R.blossom = kNone;
    R.source = kNone;
    // Bumping the stamp turns any shrink event still queued for a recycled index into a stale one
    // that run() skips.
    ++R.stamp;
    R.mark = 0;
    R.match = kNone;
    R.matched = false;
    R.match_link = {};
    R.parent = kNone;
    R.parent_link = {};
    R.children.clear();
    R.shell.clear();
    R.cycle.clear();
    R.cycle_links.clear();
    return r;
}

void FloodMatcher::arm(uint32_t v, int64_t t) {
    // One queued event per node: an earlier one already queued stays (it only makes the node
    // look again before its time).
    Node& n = node_[v];
    // A later time than the one already pending is dropped; node_event resets pending to kNever
    // first, so the node can be armed again after its event fires.
    if (t >= n.pending) return;
    n.pending = t;
    // The new stamp makes the previously queued, later event for this node stale.
    push(t, v, ++n.stamp);
}

// This is the read-only twin of node_event's scan. It returns the earliest time any of v's edges
// closes, or kNever when no edge is closing.
int64_t FloodMatcher::next_time(uint32_t v) const {
    const Node& n = node_[v];
    const int s = static_cast<int>(growth_[n.top].slope);
    const int64_t rv = reach(v);
    const uint32_t* off = g_->offsets.data();
    const uint32_t* nb = g_->neighbour32.data();
    const int64_t* iw = g_->iweight.data();
    int64_t best = kNever;
    for (uint32_t k = off[v], end = off[v + 1]; k < end; ++k) {
        const int64_t w = iw[k];
        // Edges with negative weight are never crossed, here or in node_event.
        if (w < 0) continue;
        const uint32_t u = nb[k];
        const Node& m = node_[u];  // the boundary node is never claimed: it reads as empty
        if (m.region == kNone) {
            // Only v's side is moving here, so the gap w - rv closes at unit speed; an edge that
            // is already covered yields now_.
            if (s > 0) best = std::min(best, now_ + std::max<int64_t>(0, w - rv));
            continue;
        }
        if (m.top == n.top) continue;
        const int rate = s + static_cast<int>(growth_[m.top].slope);
        // The combined rate is zero or less when both sides are frozen or one shrinks as fast as
        // the other grows, so the gap never closes.
        if (rate <= 0) continue;
        const int64_t gap = w - rv - reach(u);
        // This is a ceiling division. Example: a gap of 5 between two growing regions (rate 2)
        // closes at now_ + 3.
        best = std::min(best, gap <= 0 ? now_ : now_ + (gap + rate - 1) / rate);
    }
    return best;
}

// Empty nodes belong to no region and carry no events.
void FloodMatcher::schedule_node(uint32_t v) {
    if (node_[v].region == kNone) return;
    const int64_t t = next_time(v);
    if (t != kNever) arm(v, t);
}

void FloodMatcher::schedule_region(uint32_t r) {
    Region& R = regions_[r];
    // The stamp is bumped even when the region is not shrinking, so any earlier shrink event is
    // dropped.
    ++R.stamp;
    if (growth_[r].slope >= 0) return;
    // A region of one defect never gives up its defect node, so that node is excluded from the
    // shell count; a blossom (source kNone) can empty its shell completely.
    const std::size_t keep = R.source != kNone ? 1 : 0;
    // The shell's last node arrived last and so has the least reach; it is the next to be
    // released. Once only the kept node remains, the event is instead the time the radius reaches
    // zero.
    const int64_t left = R.shell.size() > keep ? reach(R.shell.back()) : radius(r);
    push(now_ + std::max<int64_t>(0, left), r | kRegionBit, R.stamp);
}

// Walks pred from v back to its defect, which has pred kNone, appending the qubit of each step.
void FloodMatcher::record_path(uint32_t v) {
    while (node_[v].pred != kNone) {
        path_.push_back(node_[v].pred_qubit);
        v = node_[v].pred;
    }
}

// The qubits go in this order: v back to its defect, the crossing edge, then u back to its defect.
// The boundary has no defect side, so it adds no qubits past the edge.
FloodMatcher::Link FloodMatcher::make_link(uint32_t v, uint32_t u, int32_t qubit) {
    Link L;
    L.a = node_[v].source;
    L.b = u == boundary_ ? kNone : node_[u].source;
    L.path_begin = static_cast<uint32_t>(path_.size());
    record_path(v);
    path_.push_back(qubit);
    if (u != boundary_) record_path(u);
    L.path_end = static_cast<uint32_t>(path_.size());
    return L;
}

FloodMatcher::Link FloodMatcher::join(const Link& x, const Link& y) {
    // x runs from the joint to one side, y from the joint to the other: their concatenation
    // (qubits in both cancel when flipped) joins x.b to y.b.
    Link L;
    L.a = x.b;
    L.b = y.b;
    L.path_begin = static_cast<uint32_t>(path_.size());
    for (uint32_t k = x.path_begin; k < x.path_end; ++k) path_.push_back(path_[k]);
    for (uint32_t k = y.path_begin; k < y.path_end; ++k) path_.push_back(path_[k]);
    L.path_end = static_cast<uint32_t>(path_.size());
    return L;
}

// Depth-first over the region and every nested blossom member, using stack_ as the work list.
// Every shell node is rescheduled, because their events depend on the top region's slope.
void FloodMatcher::reschedule_nodes(uint32_t r) {
    stack_.clear();
    stack_.push_back(r);
    while (!stack_.empty()) {
        const uint32_t x = stack_.back();
        stack_.pop_back();
        const Region& R = regions_[x];
        for (uint32_t v : R.shell) schedule_node(v);
        for (uint32_t c : R.cycle) stack_.push_back(c);
    }
}

// Sets the top of every node in r and its nested members, and shifts their offsets. Entering a
// frozen member of radius rx into a new blossom of radius 0 passes delta = rx, so each reach
// (radius + offset) is unchanged.
void FloodMatcher::retop(uint32_t r, uint32_t top, int64_t delta) {
    stack2_.clear();
    stack2_.push_back(r);
    while (!stack2_.empty()) {
        const uint32_t x = stack2_.back();
        stack2_.pop_back();
        const Region& R = regions_[x];
        for (uint32_t v : R.shell) {
            node_[v].top = top;
            node_[v].offset += delta;
        }
        for (uint32_t c : R.cycle) stack2_.push_back(c);
    }
}

void FloodMatcher::set_slope(uint32_t r, int64_t slope) {
    Growth& G = growth_[r];
    if (G.slope == slope) return;
    const bool up = slope > G.slope;
    // The base is rebased so the radius is continuous at now_, and radius(r) is read before G is
    // overwritten. Example: radius 7 at now_ 10 switching to slope -1 gives base 17, so radius 5
    // at time 12.
    G = {radius(r) - slope * now_, slope};
    schedule_region(r);
    // A slower region can only postpone its nodes' events, which are re-examined when they
    // come due; a faster one may bring them forward.
    if (up) reschedule_nodes(r);
}

uint32_t FloodMatcher::root_of(uint32_t r) const {
    while (regions_[r].parent != kNone) r = regions_[r].parent;
    return r;
}

void FloodMatcher::replace_child(uint32_t parent, uint32_t from, uint32_t to) {
    for (uint32_t& c : regions_[parent].children)
        if (c == from) c = to;
}

// Climbs from the node's single-defect region through the blossom links, stopping at the member
// sitting directly inside `blossom`.
uint32_t FloodMatcher::child_holding(uint32_t blossom, uint32_t node) const {
    uint32_t r = trivial_of_[node];
    while (regions_[r].blossom != blossom) r = regions_[r].blossom;
    return r;
}

void FloodMatcher::augment(uint32_t X) {
    // Along the tree path to the root, each inner region trades its match (the outer region
    // below it) for its own parent.
    while (regions_[X].parent != kNone) {
        const uint32_t M = regions_[X].parent;
        const uint32_t P = regions_[M].parent;
        // X is outer, M is the inner region above it, and P is outer. The M–P tree edge becomes a
        // matched edge on both sides; P's old match, its own inner parent, is redone on the next
        // pass. The root ends up marked matched, and X's new match is set by the caller.
        const Link l = regions_[M].parent_link;
        regions_[M].match = P;
        regions_[M].match_link = l;
        regions_[P].match = M;
        regions_[P].match_link = l.reversed();
        regions_[P].matched = true;
        X = P;
    }
}

void FloodMatcher::dissolve(uint32_t root) {
    // tree_ grows while it is scanned, so one pass collects the whole tree breadth-first. Each
    // region is then freed from it and frozen, while its match is kept.
    tree_.clear();
    tree_.push_back(root);
    for (std::size_t i = 0; i < tree_.size(); ++i)
        for (uint32_t c : regions_[tree_[i]].children) tree_.push_back(c);
    for (uint32_t x : tree_) {
        Region& R = regions_[x];
        R.sign = 0;
        R.parent = kNone;
        R.children.clear();
        set_slope(x, 0);
    }
}

void FloodMatcher::hit_boundary(uint32_t A, Link e) {
    const uint32_t root = root_of(A);
    augment(A);
    Region& R = regions_[A];
    R.matched = true;
    // Per Region::match, a match of kNone together with matched set means the boundary.
    R.match = kNone;
    R.match_link = e;
    dissolve(root);
}

void FloodMatcher::hit(uint32_t A, uint32_t B, Link e) {
    // A is made the growing side. Only a growing outer region acts on a collision.
    if (growth_[A].slope <= 0) {
        std::swap(A, B);
        e = e.reversed();
    }
    if (regions_[A].sign != 1) return;
    const int sb = regions_[B].sign;
    if (sb == 0) {
        if (regions_[B].match == kNone) {
            // B holds the boundary: the path from the root through A and B ends there.
            const uint32_t root = root_of(A);
            augment(A);
            regions_[A].matched = true;
            regions_[A].match = B;
            regions_[A].match_link = e;
            regions_[B].match = A;
            regions_[B].match_link = e.reversed();
            dissolve(root);
            return;
        }
        // B is matched and sits outside any tree, so the tree grows by two levels. B becomes inner
        // and shrinks under A; its partner C becomes outer and grows under B. C's match link
        // already has a in C and b in B, as a parent link needs.
        const uint32_t C = regions_[B].match;
        regions_[A].children.push_back(B);
        Region& RB = regions_[B];
        RB.sign = -1;
        RB.parent = A;
        RB.parent_link = e.reversed();
        RB.children.assign(1, C);
        Region& RC = regions_[C];
        RC.sign = 1;
        RC.parent = B;
        RC.parent_link = RC.match_link;
        RC.children.clear();
        set_slope(B, -1);
        set_slope(C, 1);
        return;
    }
    // Touching an inner region changes nothing.
    if (sb != 1) return;
    const uint32_t ra = root_of(A), rb = root_of(B);
    // Two outer regions of the same tree close an odd cycle into a blossom. Outer regions of
    // different trees give an augmenting path through both roots, and both trees are dissolved.
    if (ra == rb) {
        form_blossom(A, B, e);
        return;
    }
    augment(A);
    augment(B);
    regions_[A].matched = regions_[B].matched = true;
    regions_[A].match = B;
    regions_[A].match_link = e;
    regions_[B].match = A;
    regions_[B].match_link = e.reversed();
    dissolve(ra);
    dissolve(rb);
}

void FloodMatcher::form_blossom(uint32_t A, uint32_t B, const Link& e) {
    ++mark_;
    // A's ancestors are marked, so the first marked region above B is the lowest common ancestor.
    // That ancestor is outer, since an inner region has a single child.
    for (uint32_t x = A; x != kNone; x = regions_[x].parent) regions_[x].mark = mark_;
    uint32_t lca = B;
    while (regions_[lca].mark != mark_) lca = regions_[lca].parent;
    const uint32_t Bl = new_region();
    // Cycle: lca, down to A, across e to B, up to lca.
    std::vector<uint32_t> cycle;
    std::vector<Link> links;
    // The new region's vectors are swapped out to be filled locally, keeping their capacity, and
    // are swapped back in at the end.
    cycle.swap(regions_[Bl].cycle);
    links.swap(regions_[Bl].cycle_links);
    stack_.clear();
    for (uint32_t x = A; x != lca; x = regions_[x].parent) stack_.push_back(x);
    cycle.push_back(lca);
    for (std::size_t j = stack_.size(); j-- > 0;) {
        // A parent link runs from child (a) to parent (b), so on the way down it is reversed. This
        // keeps the rule that cycle_links[j] joins cycle[j] to cycle[j + 1].
        links.push_back(regions_[stack_[j]].parent_link.reversed());
        cycle.push_back(stack_[j]);
    }
    links.push_back(e);
    if (B != lca) {
        for (uint32_t x = B;; x = regions_[x].parent) {
            cycle.push_back(x);
            links.push_back(regions_[x].parent_link);
            if (regions_[x].parent == lca) break;
        }
    }
    Region& L = regions_[lca];
    Region& N = regions_[Bl];
    // The blossom starts at radius 0 at now_ and grows: -now_ + 1 * now_ = 0.
    growth_[Bl] = {-now_, 1};
    N.sign = 1;
    N.parent = L.parent;
    N.parent_link = L.parent_link;
    N.matched = L.matched;
    N.match = L.match;
    N.match_link = L.match_link;
    if (N.parent != kNone) {
        replace_child(N.parent, lca, Bl);
        // The inner parent of the old lca was matched to it, so that match now points at the
        // blossom.
        regions_[N.parent].match = Bl;
    }
    ++mark_;
    for (uint32_t x : cycle) regions_[x].mark = mark_;
    for (uint32_t x : cycle) {
        // Only outer members can have children off the cycle; an inner member's single child is
        // its match, which is on the cycle.
        if (regions_[x].sign != 1) continue;
        for (uint32_t c : regions_[x].children) {
            if (regions_[c].mark == mark_) continue;
            regions_[Bl].children.push_back(c);
            regions_[c].parent = Bl;
        }
    }
    for (uint32_t x : cycle) {
        Region& R = regions_[x];
        const int64_t rx = radius(x);
        // Each member is frozen at its current radius. shatter later reads this base as the
        // member's radius.
        growth_[x] = {rx, 0};
        R.sign = 0;
        // Cancels the shrink events of the formerly inner members.
        ++R.stamp;
        R.parent = kNone;
        R.children.clear();
        R.matched = false;
        R.blossom = Bl;
        retop(x, Bl, rx);
    }
    regions_[Bl].cycle.swap(cycle);
    regions_[Bl].cycle_links.swap(links);
    // All nested nodes now grow at the blossom's rate, which may bring their events forward.
    reschedule_nodes(Bl);
}

void FloodMatcher::shatter(uint32_t Bl) {
    const uint32_t P = regions_[Bl].parent;
    const Link ep = regions_[Bl].parent_link;
    // An inner region's single child is its match.
    const uint32_t C = regions_[Bl].children[0];
    const Link em = regions_[Bl].match_link;
    std::vector<uint32_t> cycle;
    std::vector<Link> links;
    cycle.swap(regions_[Bl].cycle);
    links.swap(regions_[Bl].cycle_links);
    const std::size_t n = cycle.size();
    // The members holding the ends of the parent link and of the match link become the two ends of
    // the even path that stays in the tree.
    const uint32_t cp = child_holding(Bl, ep.a), cm = child_holding(Bl, em.a);
    const std::size_t ip = static_cast<std::size_t>(std::find(cycle.begin(), cycle.end(), cp) - cycle.begin());
    const std::size_t im = static_cast<std::size_t>(std::find(cycle.begin(), cycle.end(), cm) - cycle.begin());
    for (uint32_t x : cycle) {
        regions_[x].blossom = kNone;
        retop(x, x, -growth_[x].base);
    }
    // The cycle length n is odd, so exactly one direction from ip to im is even. Example: n = 5,
    // ip = 1, im = 4 gives fwd = 3; going backward instead gives len = 2, visiting members 1, 0
    // and 4.
    const std::size_t fwd = (im + n - ip) % n;
    const bool forward = fwd % 2 == 0;
    const std::size_t len = forward ? fwd : n - fwd;
    auto at = [&](std::size_t i) { return forward ? (ip + i) % n : (ip + n - i % n) % n; };
    // The even path from the member holding the parent link to the one holding the match
    // joins the tree: inner, outer, ..., inner.
    uint32_t prev = P;
    for (std::size_t i = 0; i <= len; ++i) {
        const std::size_t j = at(i);
        const uint32_t x = cycle[j];
        Link up;
        // up always has a in x and b in prev. Forward, prev is cycle[j - 1], so links[j - 1] is
        // reversed; backward, prev is cycle[j + 1], and links[j] already starts at x.
        if (i == 0) up = ep;
        else if (forward) up = links[(j + n - 1) % n].reversed();
        else up = links[j];
        Region& R = regions_[x];
        R.parent = prev;
        R.parent_link = up;
        // Even positions are inner and odd ones outer. len is even, so the path both starts and
        // ends with an inner member.
        R.sign = i % 2 == 0 ? -1 : 1;
        R.children.clear();
        if (i == 0) replace_child(P, Bl, x);
        else regions_[prev].children.assign(1, x);
        // An inner region's child is its match, so each outer member is matched to the inner
        // member above it.
        if (i % 2 == 1) {
            R.matched = true;
            R.match = prev;
            R.match_link = up;
            regions_[prev].matched = true;
            regions_[prev].match = x;
            regions_[prev].match_link = up.reversed();
        }
        prev = x;
    }
    {
        Region& R = regions_[prev];
        // The last path member, which is inner, takes over the blossom's matched child C.
        R.children.assign(1, C);
        R.matched = true;
        R.match = C;
        R.match_link = em;
        regions_[C].parent = prev;
        regions_[C].match = prev;
    }
    // The rest of the cycle pairs up along its own links, outside the tree.
    for (std::size_t i = len + 1; i + 1 < n; i += 2) {
        const std::size_t j1 = at(i), j2 = at(i + 1);
        // Forward, links[j1] joins cycle[j1] to cycle[j1 + 1] = cycle[j2]; backward, links[j2]
        // joins cycle[j2] to cycle[j2 + 1] = cycle[j1].
        const Link l = forward ? links[j1] : links[j2].reversed();
        Region& X = regions_[cycle[j1]];
        Region& Y = regions_[cycle[j2]];
        X.sign = Y.sign = 0;
        X.parent = Y.parent = kNone;
        X.children.clear();
        Y.children.clear();
        X.matched = Y.matched = true;
        X.match = cycle[j2];
        X.match_link = l;
        Y.match = cycle[j1];
        Y.match_link = X.match_link.reversed();
    }
    // Slopes are set only after the tree is rebuilt, since set_slope reschedules using the new
    // shape. Members off the path keep the zero slope set in form_blossom.
    for (std::size_t i = 0; i <= len; ++i) set_slope(cycle[at(i)], i % 2 == 0 ? -1 : 1);
    regions_[Bl].cycle.swap(cycle);
    regions_[Bl].cycle_links.swap(links);
    // Every member's nodes are rescheduled, including those of the frozen pairs, because their
    // tops changed.
    for (uint32_t x : regions_[Bl].cycle) reschedule_nodes(x);
    // Retire the blossom.
    Region& N = regions_[Bl];
    // The new stamp makes any queued event for the retired blossom stale before its index goes on
    // free_.
    ++N.stamp;
    growth_[Bl] = {0, 0};
    N.sign = 0;
    N.cycle.clear();
    N.cycle_links.clear();
    N.children.clear();
    N.shell.clear();
    free_.push_back(Bl);
}

void FloodMatcher::implode(uint32_t R) {
    // An inner region of one defect at radius zero: its parent and child touch at its defect.
    const uint32_t P = regions_[R].parent;
    const uint32_t C = regions_[R].children[0];
    // The joined link runs from C's defect to P's defect through R's defect. With B = P as the
    // lca, form_blossom builds the three-member cycle P, R, C.
    const Link l = join(regions_[R].match_link, regions_[R].parent_link);
    form_blossom(C, P, l);
}

void FloodMatcher::node_event(uint32_t v) {
    // Cleared first so that any later time can be armed from here.
    node_[v].pending = kNever;
    if (node_[v].region == kNone) return;
    const uint32_t T = node_[v].top;
    const int s = static_cast<int>(growth_[T].slope);
    const int64_t rv = reach(v);
    const uint32_t* off = g_->offsets.data();
    const uint32_t* nb = g_->neighbour32.data();
    const int64_t* iw = g_->iweight.data();
    const uint32_t* qb = g_->qubit.data();
    // One pass does what is due now and finds the node's next event; after a collision the
    // trees have changed and the node looks again from scratch.
    int64_t best = kNever;
    for (uint32_t k = off[v], end = off[v + 1]; k < end; ++k) {
        const int64_t w = iw[k];
        if (w < 0) continue;
        const uint32_t u = nb[k];
        if (u == boundary_) {
            if (s <= 0) continue;
            // After any collision the trees have changed, so the node's remaining edges are
            // rescanned from scratch by its rescheduled event, which may fall at now_ itself.
            if (rv >= w) {
                hit_boundary(T, make_link(v, u, static_cast<int32_t>(qb[k])));
                schedule_node(v);
                return;
            }
            best = std::min(best, now_ + (w - rv));
            continue;
        }
        Node& m = node_[u];
        if (m.region == kNone) {
            if (s <= 0) continue;
            if (rv >= w) {
                // A new node joins the top region's shell, not a nested member's. Its offset makes
                // its reach rv - w now. Example: rv = 5, w = 2 and radius 5 give offset -2, so
                // reach 3.
                m.region = T;
                m.top = T;
                m.offset = (rv - w) - radius(T);
                m.source = node_[v].source;
                m.pred = v;
                m.pred_qubit = static_cast<int32_t>(qb[k]);
                regions_[T].shell.push_back(u);
                // touched_ lists every claimed node so run() can reset them at the end.
                touched_.push_back(u);
                schedule_node(u);
            } else {
                best = std::min(best, now_ + (w - rv));
            }
            continue;
        }
        if (m.top == T) continue;
        const int rate = s + static_cast<int>(growth_[m.top].slope);
        if (rate <= 0) continue;
        const int64_t gap = w - rv - reach(u);
        if (gap <= 0) {
            hit(T, m.top, make_link(v, u, static_cast<int32_t>(qb[k])));
            schedule_node(v);
            return;
        }
        best = std::min(best, now_ + (gap + rate - 1) / rate);
    }
    if (best != kNever) arm(v, best);
}

void FloodMatcher::region_event(uint32_t r) {
    Region& R = regions_[r];
    // Only a shrinking region has events; any other is stale.
    if (growth_[r].slope >= 0) return;
    const std::size_t keep = R.source != kNone ? 1 : 0;
    if (R.shell.size() > keep) {
        const uint32_t v = R.shell.back();
        // If the event came early, for example after the slope changed, the region is rescheduled.
        if (reach(v) > 0) {
            schedule_region(r);
            return;
        }
        R.shell.pop_back();
        Node& n = node_[v];
        // The released node becomes empty. Its stamp bump cancels its queued event.
        n.region = kNone;
        n.top = kNone;
        n.pending = kNever;
        ++n.stamp;
        const uint32_t* off = g_->offsets.data();
        const uint32_t* nb = g_->neighbour32.data();
        for (uint32_t k = off[v]; k < off[v + 1]; ++k) {
            const uint32_t u = nb[k];
            // Only growing neighbours can claim the vacated node, so only they are rescheduled.
            if (u != boundary_ && node_[u].region != kNone && growth_[node_[u].top].slope > 0) schedule_node(u);
        }
        schedule_region(r);
        return;
    }
    if (radius(r) > 0) {
        schedule_region(r);
        return;
    }
    // At radius zero, a single-defect inner region collapses into a blossom with its neighbours,
    // and an inner blossom breaks apart.
    if (R.source != kNone) implode(r);
    else shatter(r);
}

void FloodMatcher::expand(uint32_t r, uint32_t node) {
    // A matched blossom's member holding the outside link's end is matched through it; the
    // others pair up along the cycle, and each member is opened the same way in turn.
    opening_.clear();
    opening_.push_back({r, node});
    while (!opening_.empty()) {
        const auto [x, end] = opening_.back();
        opening_.pop_back();
        const Region& R = regions_[x];
        // A single-defect region has nothing to open.
        if (R.cycle.empty()) continue;
        // The member holding `end` is matched outward through that end. The others, starting just
        // after it, pair along the cycle. Example: n = 5 and i = 2 give the pairs (3, 4) and (0,
        // 1).
        const uint32_t c = child_holding(x, end);
        const std::size_t n = R.cycle.size();
        const std::size_t i = static_cast<std::size_t>(std::find(R.cycle.begin(), R.cycle.end(), c) - R.cycle.begin());
        opening_.push_back({c, end});
        for (std::size_t k = 1; k < n; k += 2) {
            const std::size_t j1 = (i + k) % n, j2 = (j1 + 1) % n;
            const Link l = R.cycle_links[j1];
            out_.push_back(l);
            opening_.push_back({R.cycle[j1], l.a});
            opening_.push_back({R.cycle[j2], l.b});
        }
    }
}

bool FloodMatcher::run(const BlossomGraph& g, std::size_t n_checks, std::span<const uint32_t> defects) {
    g_ = &g;
    boundary_ = static_cast<uint32_t>(n_checks);
    now_ = 0;
    queue_.clear();
    path_.clear();
    out_.clear();
    free_.clear();
    n_regions_ = 0;
    // node_ only grows. New trivial_of_ entries start at kNone, and touched_ restores that value
    // at the end of each run.
    if (node_.size() < g.n_nodes) {
        node_.resize(g.n_nodes);
        trivial_of_.resize(g.n_nodes, kNone);
    }
    // Each defect starts a tree root of its own that grows from radius 0.
    for (uint32_t d : defects) {
        const uint32_t r = new_region();
        Region& R = regions_[r];
        R.source = d;
        growth_[r] = {0, 1};
        R.sign = 1;
        R.shell.push_back(d);
        Node& n = node_[d];
        n.region = n.top = r;
        n.offset = 0;
        n.source = d;
        n.pred = kNone;
        n.pred_qubit = -1;
        trivial_of_[d] = r;
        touched_.push_back(d);
    }
    // Scheduling waits until every defect's region exists, so adjacent defects see each other.
    for (uint32_t d : defects) schedule_node(d);
    // Every event either grows a region by a node, changes the trees, or is stale; the bound
    // only guards against a fault turning into an endless loop.
    std::size_t budget = 64 * (g.neighbour32.size() + defects.size() + 16) * (defects.size() + 1);
    bool ok = true;
    while (!queue_.empty()) {
        if (budget-- == 0) {
            ok = false;
            break;
        }
        const Event ev = queue_.pop();
        // Stale events, whose stamps no longer match, are skipped without advancing now_. Live
        // ones never move it backward, since the queue is monotone.
        if (ev.id & kRegionBit) {
            const uint32_t r = ev.id & ~kRegionBit;
            if (regions_[r].stamp != ev.stamp) continue;
            now_ = ev.t;
            region_event(r);
        } else {
            if (node_[ev.id].stamp != ev.stamp) continue;
            now_ = ev.t;
            node_event(ev.id);
        }
    }
    if (ok) {
        // Each defect's outermost region is visited once; marking the partner keeps a matched pair
        // from being emitted twice. A top that is still unmatched means some defect found neither
        // a partner nor the boundary.
        ++mark_;
        for (uint32_t d : defects) {
            uint32_t top = trivial_of_[d];
            while (regions_[top].blossom != kNone) top = regions_[top].blossom;
            if (regions_[top].mark == mark_) continue;
            regions_[top].mark = mark_;
            const Region& R = regions_[top];
            if (!R.matched) {
                ok = false;
                break;
            }
            const Link l = R.match_link;
            out_.push_back(l);
            expand(top, l.a);
            // A match of kNone is the boundary, which has no region to open.
            if (R.match != kNone) {
                regions_[R.match].mark = mark_;
                expand(R.match, l.b);
            }
        }
    }
    // Only these fields are read before a claim writes the others.
    for (uint32_t v : touched_) {
        node_[v].region = node_[v].top = kNone;
        node_[v].pending = kNever;
        trivial_of_[v] = kNone;
    }
    touched_.clear();
    return ok;
}

}  // namespace velnor
