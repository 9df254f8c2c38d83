// Python class DetectorGraph. Everything runs on the calling thread with the interpreter lock
// held: a graph is built once per code and its syndrome update is a few radius-2 searches.
// update_syndrome and enrich_features take exclusive borrows and the properties shared ones,
// so a graph a network is reading on another thread is never rewritten under it.
#include "learned/detector_graph_py.hpp"

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nanobind/stl/vector.h>

#include <fmt/format.h>

namespace velnor::py {

using namespace nb::literals;

namespace {

// Passed to to_u8_list for both syndrome and check_types, so the two byte-list arguments share one
// description.
constexpr const char* kByteValues = "a sequence of byte values";

/// The constructor's arguments, every one converted before the graph validates anything.
struct GraphArgs {
    // Owning storage for every converted argument; build() hands the graph pointers into these
    // members, so this object must outlive that call.
    Checks checks;
    std::vector<uint8_t> syndrome;
    // The three optional inputs stay empty when the Python argument is None, and build() turns an
    // empty one into a null pointer, the graph's "absent" case.
    std::optional<std::vector<std::array<double, 2>>> positions;
    std::optional<std::vector<uint8_t>> types;
    std::optional<std::vector<double>> weights;
    std::optional<std::size_t> n_qubits;

    // Members convert in declaration order (checks, then syndrome, then positions, types, weights,
    // n_qubits), so a bad earlier argument is reported before a later one, and every conversion
    // error comes before any length check the graph constructor makes.
    GraphArgs(nb::handle checks_obj, nb::handle syndrome_obj, nb::handle positions_obj, nb::handle types_obj,
              nb::handle weights_obj, nb::handle n_qubits_obj)
        : checks(to_index_lists(checks_obj, "check_to_qubits")),
          syndrome(to_u8_list(syndrome_obj, "syndrome", kByteValues)) {
        if (!positions_obj.is_none()) positions = to_real_pairs(positions_obj, "check_positions");
        if (!types_obj.is_none()) types = to_u8_list(types_obj, "check_types", kByteValues);
        if (!weights_obj.is_none()) weights = to_doubles(weights_obj, "base_weights");
        // Called even for None, unlike the three lines above, which test for None themselves
        // before converting.
        n_qubits = to_optional_size(n_qubits_obj, "n_qubits");
    }

    // Returns an owning pointer so that both __init__ and the enriched factory can finish the
    // graph before moving it into the Python holder.
    std::unique_ptr<DetectorGraph> build() const {
        return std::make_unique<DetectorGraph>(checks, syndrome, positions ? &*positions : nullptr,
                                               types ? &*types : nullptr, weights ? &*weights : nullptr, n_qubits);
    }
};

// None yields nullopt; callers turn that into a null pointer, so enrich_features scales no edge
// weights by priors.
std::optional<std::vector<double>> to_priors(nb::handle obj) {
    if (obj.is_none()) return std::nullopt;
    return to_doubles(obj, "llr_priors");
}

// One parameter signature text spliced by literal concatenation into both __init__ and
// from_check_to_qubits_enriched, keeping their shared parameters identical.
#define VELNOR_GRAPH_PARAMS                                                                                  \
    "check_to_qubits: " VELNOR_INDEX_LISTS ", syndrome: collections.abc.Sequence[int], "                     \
    "check_positions: collections.abc.Sequence[tuple[float, float]] | None = None, "                         \
    "check_types: collections.abc.Sequence[int] | None = None, base_weights: " VELNOR_FLOATS " | None = None, " \
    "n_qubits: int | None = None"

}  // namespace

void register_detector_graph(nb::module_& m) {
    using T = PyDetectorGraph;
    auto cls = bind_class<T>(
        m, "DetectorGraph",
        "DetectorGraph(check_to_qubits, syndrome, check_positions=None, check_types=None, base_weights=None, "
        "n_qubits=None)",
        "The graph a graph neural network reads for one code and one syndrome: one node per check,\n"
        "one edge per pair of checks sharing a data qubit (a qubit in k checks gives k(k-1)/2 edges,\n"
        "numbered qubit by qubit in increasing order), 10 float features per node and 8 per edge.\n\n"
        "Node features: 0, 1 the check's position normalised by the largest coordinate (default\n"
        "position (i, 0), x divided by n_checks); 2 zero; 3 the syndrome byte; 4, 5 the check type\n"
        "one-hot ((1, 0) for odd types and without check_types); 6 1.0 when the check holds a qubit\n"
        "no other check holds; 7 the normalised degree; 8 the normalised number of defects within two\n"
        "hops; 9 the normalised hop distance to the nearest boundary check (n_checks when none can be\n"
        "reached). Edge features: the qubit's base weight (1.0 beyond base_weights), the normalised\n"
        "Manhattan distance of the two checks, 1.0 when they share y, 1.0 when they share x, 1.0,\n"
        "then three zeros. Qubits at or above n_qubits (default: largest listed index + 1) are\n"
        "ignored. syndrome and check_types hold one byte value per check.");
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle syndrome, nb::handle positions, nb::handle types,
           nb::handle weights, nb::handle n_qubits) {
            // Conversion and graph construction both finish before the placement new, so a thrown
            // ValueError leaves self unconstructed.
            const GraphArgs args(checks, syndrome, positions, types, weights, n_qubits);
            new (self) T(args.build());
        },
        "check_to_qubits"_a, "syndrome"_a, "check_positions"_a = nb::none(), "check_types"_a = nb::none(),
        "base_weights"_a = nb::none(), "n_qubits"_a = nb::none(),
        nb::sig("def __init__(self, " VELNOR_GRAPH_PARAMS ") -> None"),
        "Builds the edges, the adjacency and every feature for the given syndrome.");

    cls.def_static(
        "from_check_to_qubits_enriched",
        [](nb::handle checks, nb::handle syndrome, nb::handle positions, nb::handle types, nb::handle weights,
           nb::handle n_qubits, nb::handle priors_obj) {
            // Builds and enriches the graph before any Python object wraps it, so no borrow is
            // needed; take_ownership hands the new holder to Python.
            const GraphArgs args(checks, syndrome, positions, types, weights, n_qubits);
            const std::optional<std::vector<double>> priors = to_priors(priors_obj);
            std::unique_ptr<DetectorGraph> graph = args.build();
            graph->enrich_features(priors ? &*priors : nullptr);
            return new T(std::move(graph));
        },
        "check_to_qubits"_a, "syndrome"_a, "check_positions"_a = nb::none(), "check_types"_a = nb::none(),
        "base_weights"_a = nb::none(), "n_qubits"_a = nb::none(), "llr_priors"_a = nb::none(),
        nb::rv_policy::take_ownership,
        nb::sig("def from_check_to_qubits_enriched(" VELNOR_GRAPH_PARAMS ", llr_priors: " VELNOR_FLOATS
                " | None = None) -> DetectorGraph"),
        "A new graph built as by the constructor, then enriched with llr_priors (see\n"
        "enrich_features): 13 features per node.");

    // Static, so a network's feature widths can be read before any graph exists.
    cls.def_static(
        "node_feature_dim", [] { return DetectorGraph::kNodeFeatures; }, nb::sig("def node_feature_dim() -> int"),
        "Features per node of a graph that was not enriched: 10.");
    cls.def_static(
        "edge_feature_dim", [] { return DetectorGraph::kEdgeFeatures; }, nb::sig("def edge_feature_dim() -> int"),
        "Features per edge: 8.");
    cls.def_static(
        "node_feature_dim_v2", [] { return DetectorGraph::kNodeFeaturesV2; },
        nb::sig("def node_feature_dim_v2() -> int"), "Features per node after one enrichment: 13.");

    cls.def(
        "update_syndrome",
        [](T& self, nb::handle syndrome_obj) {
            // The syndrome is converted before the exclusive borrow is taken, so a conversion
            // error is raised without the borrow held; the length check against n_nodes happens
            // inside update_syndrome, which throws and changes nothing on a mismatch.
            const std::vector<uint8_t> syndrome = to_u8_list(syndrome_obj, "syndrome", kByteValues);
            BorrowState::Exclusive borrow(self.borrow);
            self.core().update_syndrome(syndrome);
        },
        "syndrome"_a, nb::sig("def update_syndrome(self, syndrome: collections.abc.Sequence[int]) -> None"),
        "Rewrites node features 3 and 8 (the syndrome byte and the defects within two hops) for a\n"
        "new syndrome of n_nodes byte values; every other feature, enriched ones included, stays.");
    cls.def(
        "enrich_features",
        [](T& self, nb::handle priors_obj) {
            // Priors are converted before borrowing, as in update_syndrome; each call appends
            // three node features, e.g. 10 becomes 13, then 16.
            const std::optional<std::vector<double>> priors = to_priors(priors_obj);
            BorrowState::Exclusive borrow(self.borrow);
            self.core().enrich_features(priors ? &*priors : nullptr);
        },
        "llr_priors"_a.none(),
        nb::sig("def enrich_features(self, llr_priors: " VELNOR_FLOATS " | None) -> None"),
        "Appends three features to every node: 10 a short-cycle feature (0.0 on every node: the\n"
        "search only looks for the start node beyond the first hop, where symmetric adjacency never\n"
        "lists it), 11 the population standard deviation of the neighbours' degrees over twice the\n"
        "mean degree, clamped to [0, 1], 12 the coefficient of variation (capped at 1) of the node's\n"
        "edge weights, each scaled by the llr_priors entry of the edge's first check when there is\n"
        "one. Each call appends three more, enriched or not.");

    // These two properties take no borrow, unlike the feature and edge-list properties below.
    cls.def_prop_ro("n_nodes", [](const T& s) { return s.core().n_nodes(); }, "Number of nodes (checks).");
    cls.def_prop_ro("n_edges", [](const T& s) { return s.core().n_edges(); }, "Number of edges.");
    cls.def_prop_ro(
        "node_features",
        [](T& s) {
            // The shared borrow spans the whole copy loop, so update_syndrome and enrich_features
            // cannot rewrite rows between nodes.
            BorrowState::Shared borrow(s.borrow);
            const DetectorGraph& g = s.core();
            // One inner list per node, each node_dim() values long: four checks after one
            // enrichment give four lists of 13.
            std::vector<std::vector<double>> out(g.n_nodes());
            for (std::size_t v = 0; v < g.n_nodes(); ++v) {
                const auto f = g.node_features(v);
                // Copies from the span into a list the caller owns; a later update_syndrome leaves
                // the returned lists unchanged.
                out[v].assign(f.begin(), f.end());
            }
            return out;
        },
        "A copy of the node features, one list per node (10 values, 3 more per enrichment).");
    cls.def_prop_ro(
        "edge_features",
        [](T& s) {
            BorrowState::Shared borrow(s.borrow);
            const DetectorGraph& g = s.core();
            // One inner list per edge, always kEdgeFeatures (8) values, in edge id order.
            std::vector<std::vector<double>> out(g.n_edges());
            for (std::size_t e = 0; e < g.n_edges(); ++e) {
                const auto f = g.edge_features(e);
                out[e].assign(f.begin(), f.end());
            }
            return out;
        },
        "A copy of the edge features, one list of 8 values per edge, in edge id order.");
    cls.def_prop_ro(
        "edge_src",
        [](T& s) {
            BorrowState::Shared borrow(s.borrow);
            // The lambda's deduced return type is a value, so the vector is copied here while the
            // shared borrow is still held, before the borrow's destructor runs.
            return s.core().edge_src();
        },
        "First endpoint of every edge (the lower check index).");
    cls.def_prop_ro(
        "edge_dst",
        [](T& s) {
            BorrowState::Shared borrow(s.borrow);
            // Copied under the shared borrow, as for edge_src; paired index by index with edge_src
            // to give each edge's endpoints.
            return s.core().edge_dst();
        },
        "Second endpoint of every edge.");
    cls.def_prop_ro(
        "edge_qubit_id",
        [](T& s) {
            BorrowState::Shared borrow(s.borrow);
            // Copied under the shared borrow; entry e is the data qubit that created edge e, so
            // qubits held by k checks appear k(k-1)/2 times.
            return s.core().edge_qubit_id();
        },
        "The data qubit that created every edge.");
}

}  // namespace velnor::py
