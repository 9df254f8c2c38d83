#include "learned/detector_graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/sizes.hpp"

namespace velnor {

namespace {

constexpr std::size_t kUnreached = std::numeric_limits<std::size_t>::max();

/// k(k-1)/2 without overflow, saturating at SIZE_MAX.
std::size_t pair_count(std::size_t k) {
    if (k < 2) return 0;
    return k % 2 == 0 ? sizes::mul(k / 2, k - 1) : sizes::mul(k, (k - 1) / 2);
}

/// Bytes one edge costs across the edge arrays and the two adjacency entries it adds.
constexpr std::size_t kBytesPerEdge = DetectorGraph::kEdgeFeatures * sizeof(double) + 2 * sizeof(std::size_t) +
                                      sizeof(uint32_t) + 2 * sizeof(DetectorGraph::Neighbour);

}  // namespace

DetectorGraph::DetectorGraph(const Checks& check_to_qubits, std::span<const uint8_t> syndrome,
                             const std::vector<std::array<double, 2>>* check_positions,
                             const std::vector<uint8_t>* check_types, const std::vector<double>* base_weights,
                             std::optional<std::size_t> n_qubits) {
    const std::size_t n = check_to_qubits.size();
    if (syndrome.size() != n)
        throw ValueError(fmt::format("syndrome length {} != n_checks {}", syndrome.size(), n));
    if (check_positions && check_positions->size() != n)
        throw ValueError(fmt::format("check_positions length {} != n_checks {}", check_positions->size(), n));
    if (check_types && check_types->size() != n)
        throw ValueError(fmt::format("check_types length {} != n_checks {}", check_types->size(), n));

    // Qubit incidence as (qubit, check) pairs sorted by qubit then check: each qubit's run is
    // its check list in check order, a check listing the qubit twice appearing twice. Only
    // listed qubits take room, so a huge n_qubits costs nothing: qubits no check lists have
    // empty lists, which create neither edges nor boundary flags.
    std::size_t largest_plus_one = 0;
    std::size_t n_entries = 0;
    for (const auto& check : check_to_qubits) {
        n_entries += check.size();
        for (const uint32_t q : check) largest_plus_one = std::max<std::size_t>(largest_plus_one, std::size_t{q} + 1);
    }
    const std::size_t qubit_count = n_qubits.value_or(std::max<std::size_t>(largest_plus_one, 1));
    sizes::require_memory(sizes::mul(n_entries, sizeof(std::pair<uint32_t, std::size_t>)),
                          "DetectorGraph qubit incidence");
    std::vector<std::pair<uint32_t, std::size_t>> incidence;
    incidence.reserve(n_entries);
    for (std::size_t c = 0; c < n; ++c)
        for (const uint32_t q : check_to_qubits[c])
            if (q < qubit_count) incidence.emplace_back(q, c);
    std::sort(incidence.begin(), incidence.end());

    // Edges are counted before anything is allocated for them: one qubit in k checks alone
    // asks for k(k-1)/2.
    std::size_t n_edges = 0;
    for (std::size_t i = 0; i < incidence.size();) {
        std::size_t j = i;
        while (j < incidence.size() && incidence[j].first == incidence[i].first) ++j;
        n_edges = sizes::add(n_edges, pair_count(j - i));
        i = j;
    }
    sizes::require_memory(sizes::mul(n_edges, kBytesPerEdge), "DetectorGraph edges");
    sizes::require_memory(sizes::mul(n, (kNodeFeatures + 8) * sizeof(double)), "DetectorGraph nodes");

    const auto x_of = [&](std::size_t c) { return check_positions ? (*check_positions)[c][0] : static_cast<double>(c); };
    const auto y_of = [&](std::size_t c) { return check_positions ? (*check_positions)[c][1] : 0.0; };

    n_nodes_ = n;
    edge_src_.reserve(n_edges);
    edge_dst_.reserve(n_edges);
    edge_qubit_id_.reserve(n_edges);
    edge_features_.reserve(n_edges * kEdgeFeatures);
    std::vector<uint8_t> boundary(n, 0);
    std::vector<std::size_t> degree(n, 0);
    double max_distance = 0.0;
    for (std::size_t i = 0; i < incidence.size();) {
        const uint32_t q = incidence[i].first;
        std::size_t j = i;
        while (j < incidence.size() && incidence[j].first == q) ++j;
        if (j - i == 1) boundary[incidence[i].second] = 1;
        const double weight = base_weights && q < base_weights->size() ? (*base_weights)[q] : 1.0;
        for (std::size_t a = i; a < j; ++a) {
            for (std::size_t b = a + 1; b < j; ++b) {
                const std::size_t u = incidence[a].second, v = incidence[b].second;
                edge_src_.push_back(u);
                edge_dst_.push_back(v);
                edge_qubit_id_.push_back(q);
                ++degree[u];
                ++degree[v];
                const double xu = x_of(u), yu = y_of(u), xv = x_of(v), yv = y_of(v);
                const double distance = std::abs(xu - xv) + std::abs(yu - yv);
                max_distance = std::max(max_distance, distance);
                edge_features_.insert(edge_features_.end(), {weight, distance, yu == yv ? 1.0 : 0.0,
                                                             xu == xv ? 1.0 : 0.0, 1.0, 0.0, 0.0, 0.0});
            }
        }
        i = j;
    }
    const double distance_norm = std::max(max_distance, 1.0);
    for (std::size_t e = 0; e < n_edges; ++e) edge_features_[e * kEdgeFeatures + 1] /= distance_norm;

    // Adjacency in edge-creation order; a self-loop edge puts two entries in its node's list.
    adjacency_offsets_.assign(n + 1, 0);
    for (std::size_t v = 0; v < n; ++v) adjacency_offsets_[v + 1] = adjacency_offsets_[v] + degree[v];
    adjacency_.resize(adjacency_offsets_[n]);
    {
        std::vector<std::size_t> cursor(adjacency_offsets_.begin(), adjacency_offsets_.end() - 1);
        for (std::size_t e = 0; e < n_edges; ++e) {
            adjacency_[cursor[edge_src_[e]]++] = {edge_dst_[e], e};
            adjacency_[cursor[edge_dst_[e]]++] = {edge_src_[e], e};
        }
    }

    // Hop distance to the nearest boundary node; nodes that reach none get n.
    std::vector<std::size_t> distance(n, kUnreached);
    std::vector<std::size_t> queue;
    queue.reserve(n);
    for (std::size_t v = 0; v < n; ++v)
        if (boundary[v]) {
            distance[v] = 0;
            queue.push_back(v);
        }
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::size_t v = queue[head];
        for (const Neighbour& nb : adjacency(v))
            if (distance[nb.node] == kUnreached) {
                distance[nb.node] = distance[v] + 1;
                queue.push_back(nb.node);
            }
    }
    for (auto& d : distance)
        if (d == kUnreached) d = n;

    visit_stamp_.assign(n, 0);
    frontier_.assign(n, 0);
    local_defects_.assign(n, 0);
    const std::size_t max_count = count_local_defects(syndrome);

    std::size_t max_degree = 0, max_boundary_distance = 0;
    double max_x = 0.0, max_y = 0.0;
    for (std::size_t v = 0; v < n; ++v) {
        max_degree = std::max(max_degree, degree[v]);
        max_boundary_distance = std::max(max_boundary_distance, distance[v]);
        max_x = v == 0 ? x_of(v) : std::max(max_x, x_of(v));
        max_y = v == 0 ? y_of(v) : std::max(max_y, y_of(v));
    }
    const double x_norm = check_positions ? std::max(max_x, 1.0) : static_cast<double>(std::max<std::size_t>(n, 1));
    const double y_norm = std::max(max_y, 1.0);
    const auto degree_norm = static_cast<double>(std::max<std::size_t>(max_degree, 1));
    const auto distance_norm_nodes = static_cast<double>(std::max<std::size_t>(max_boundary_distance, 1));

    node_dim_ = kNodeFeatures;
    node_features_.assign(n * kNodeFeatures, 0.0);
    for (std::size_t v = 0; v < n; ++v) {
        double* f = node_features_.data() + v * kNodeFeatures;
        f[0] = x_of(v) / x_norm;
        f[1] = y_of(v) / y_norm;
        f[2] = 0.0;
        const bool odd = check_types == nullptr || ((*check_types)[v] & 1) != 0;
        f[4] = odd ? 1.0 : 0.0;
        f[5] = odd ? 0.0 : 1.0;
        f[6] = boundary[v] ? 1.0 : 0.0;
        f[7] = static_cast<double>(degree[v]) / degree_norm;
        f[9] = static_cast<double>(distance[v]) / distance_norm_nodes;
    }
    write_syndrome_features(syndrome, max_count);
}

std::size_t DetectorGraph::count_local_defects(std::span<const uint8_t> syndrome) {
    std::size_t max_count = 0;
    for (std::size_t v = 0; v < n_nodes_; ++v) {
        // Every node within two hops counts once; a fresh stamp unmarks all nodes at once. The
        // nodes first seen at depth 1 are expanded once each, however many parallel edges
        // lead to them.
        const std::size_t stamp = ++stamp_;
        std::size_t count = 0;
        const auto visit = [&](std::size_t u) {
            if (visit_stamp_[u] == stamp) return false;
            visit_stamp_[u] = stamp;
            count += syndrome[u] == 1 ? 1 : 0;
            return true;
        };
        visit(v);
        std::size_t n_first = 0;
        for (const Neighbour& first : adjacency(v))
            if (visit(first.node)) frontier_[n_first++] = first.node;
        for (std::size_t i = 0; i < n_first; ++i)
            for (const Neighbour& second : adjacency(frontier_[i])) visit(second.node);
        local_defects_[v] = count;
        max_count = std::max(max_count, count);
    }
    return max_count;
}

void DetectorGraph::write_syndrome_features(std::span<const uint8_t> syndrome, std::size_t max_count) {
    const auto norm = static_cast<double>(std::max<std::size_t>(max_count, 1));
    for (std::size_t v = 0; v < n_nodes_; ++v) {
        double* f = node_features_.data() + v * node_dim_;
        f[3] = static_cast<double>(syndrome[v]);
        f[8] = static_cast<double>(local_defects_[v]) / norm;
    }
}

void DetectorGraph::update_syndrome(std::span<const uint8_t> syndrome) {
    if (syndrome.size() != n_nodes_)
        throw ValueError(fmt::format("syndrome length {} != n_nodes {}", syndrome.size(), n_nodes_));
    const std::size_t max_count = count_local_defects(syndrome);
    write_syndrome_features(syndrome, max_count);
}

void DetectorGraph::enrich_features(const std::vector<double>* llr_priors) {
    const std::size_t n = n_nodes_;
    const std::size_t new_dim = sizes::add(node_dim_, 3);
    sizes::require_memory(sizes::mul(sizes::mul(n, new_dim), sizeof(double)), "DetectorGraph node features");

    // Feature 10. One breadth-first search per node, nodes at depth 4 or more not expanded;
    // the raw value starts at 4 and drops to depth + 1 when a node at depth 2 or 3 lists the
    // start node among its neighbours. Adjacency is symmetric, so a node listing the start is
    // always at depth 1 and the raw value stays 4 on every node: the feature is 0.0
    // everywhere. Networks trained on enriched graphs, and their stored weights, have only
    // seen that value, so the search is kept as it is rather than made to find real cycles.
    std::vector<std::size_t> raw(n, 4);
    {
        std::vector<std::size_t> depth(n, kUnreached);
        std::vector<std::size_t> queue;
        queue.reserve(n);
        for (std::size_t start = 0; start < n; ++start) {
            queue.clear();
            depth[start] = 0;
            queue.push_back(start);
            for (std::size_t head = 0; head < queue.size(); ++head) {
                const std::size_t v = queue[head];
                const std::size_t d = depth[v];
                if (d >= 4) continue;
                for (const Neighbour& nb : adjacency(v)) {
                    if ((d == 2 || d == 3) && nb.node == start) raw[start] = std::min(raw[start], d + 1);
                    if (depth[nb.node] == kUnreached) {
                        depth[nb.node] = d + 1;
                        queue.push_back(nb.node);
                    }
                }
            }
            for (const std::size_t v : queue) depth[v] = kUnreached;
        }
    }
    std::size_t widest = 0;
    for (const std::size_t r : raw) widest = std::max(widest, r);
    const double cycle_norm = std::max(std::max(static_cast<double>(widest), 1.0) - 2.0, 1.0);

    // Feature 11: spread of the neighbours' degrees, relative to twice the mean degree.
    std::size_t degree_sum = 0;
    for (std::size_t v = 0; v < n; ++v) degree_sum += adjacency(v).size();
    const double dispersion_norm =
        std::max(2.0 * static_cast<double>(degree_sum) / static_cast<double>(std::max<std::size_t>(n, 1)), 1.0);

    // Feature 12: coefficient of variation of the prior-scaled weights of a node's edges.
    std::vector<double> abs_sum(n, 0.0), sq_sum(n, 0.0);
    std::vector<std::size_t> weight_count(n, 0);
    for (std::size_t e = 0; e < edge_src_.size(); ++e) {
        const std::size_t src = edge_src_[e];
        const double prior = llr_priors && src < llr_priors->size() ? (*llr_priors)[src] : 1.0;
        const double value = prior * edge_features_[e * kEdgeFeatures];
        for (const std::size_t end : {src, edge_dst_[e]}) {
            abs_sum[end] += std::abs(value);
            sq_sum[end] += value * value;
            ++weight_count[end];
        }
    }

    std::vector<double> out(n * new_dim);
    for (std::size_t v = 0; v < n; ++v) {
        const double* from = node_features_.data() + v * node_dim_;
        double* to = out.data() + v * new_dim;
        std::copy(from, from + node_dim_, to);

        to[node_dim_] = 1.0 - static_cast<double>(std::max<std::size_t>(raw[v], 2) - 2) / cycle_norm;

        const auto neighbours = adjacency(v);
        double spread = 0.0;
        if (!neighbours.empty()) {
            const auto k = static_cast<double>(neighbours.size());
            double sum = 0.0;
            for (const Neighbour& nb : neighbours) sum += static_cast<double>(adjacency(nb.node).size());
            const double mean = sum / k;
            double squares = 0.0;
            for (const Neighbour& nb : neighbours) {
                const double dev = static_cast<double>(adjacency(nb.node).size()) - mean;
                squares += dev * dev;
            }
            spread = std::clamp(std::sqrt(squares / k) / dispersion_norm, 0.0, 1.0);
        }
        to[node_dim_ + 1] = spread;

        double variation = 0.0;
        if (weight_count[v] > 0) {
            const auto count = static_cast<double>(weight_count[v]);
            const double mean = abs_sum[v] / count;
            if (mean > 1e-9) variation = std::min(std::sqrt(std::max(sq_sum[v] / count - mean * mean, 0.0)) / mean, 1.0);
        }
        to[node_dim_ + 2] = variation;
    }
    node_features_ = std::move(out);
    node_dim_ = new_dim;
}

}  // namespace velnor
