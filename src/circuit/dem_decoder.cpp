#include "circuit/dem_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "bp/bp_osd.hpp"
#include "common/errors.hpp"
#include "common/parallel.hpp"
#include "core/check_graph.hpp"
#include "matching/blossom.hpp"
#include "matching/cascade_decoder.hpp"
#include "matching/sparse_blossom.hpp"
#include "measure/benchmark.hpp"

namespace velnor {

namespace {

struct Named {
    std::string_view name;
    DemFamily family;
};
constexpr std::array<Named, 5> kFamilies{{{"unionfind", DemFamily::UnionFind},
                                          {"blossom", DemFamily::Blossom},
                                          {"sparseblossom", DemFamily::SparseBlossom},
                                          {"cascade", DemFamily::Cascade},
                                          {"bposd", DemFamily::BpOsd}}};

// BP-OSD on circuit models (rotated surface-code memory, d = 5, measured with
// bench/circuit_vs_pymatching.py): scaled min-sum matches sum-product's logical error rate at
// a small fraction of its time (sum-product's check pass is quadratic in the check degree, and
// detectors here meet up to 80 mechanisms), while plain min-sum doubles the failures at
// p = 0.005. BP that has not explained the events in 20 iterations rarely does by 50 (one
// failure in 10 000 shots more, at two thirds of the time). The sweep over the 20 least
// reliable free columns (order 10) brings the failures at p = 0.005 from 1.26× PyMatching's
// (OSD-0) to par, for 1.5× OSD-0's time; order 15 gains a little more at a worst case of
// C(30, 8) subsets on an unlucky shot.
constexpr BpMethod kDemBpMethod = BpMethod::MinSum;
constexpr double kDemMinSumScale = 0.625;
constexpr std::size_t kDemOsdOrder = 10;
constexpr std::size_t kDemIterations = 20;

/// Detectors some column flips, ascending.
std::vector<uint32_t> flipped_detectors(const DemCode& code) {
    std::vector<uint32_t> out;
    const Checks& checks = code.check_to_qubits();
    for (std::size_t d = 0; d < checks.size(); ++d)
        if (!checks[d].empty()) out.push_back(static_cast<uint32_t>(d));
    return out;
}

std::unique_ptr<Decoder> build(const DemCode& code, DemFamily family, const std::vector<uint32_t>& checked) {
    const Checks& checks = code.check_to_qubits();
    if (family == DemFamily::BpOsd) {
        Checks kept;
        kept.reserve(checked.size());
        for (uint32_t d : checked) kept.push_back(checks[d]);
        return std::make_unique<BpOsdDecoder>(std::move(kept), code.n_qubits(),
                                              std::span<const double>(code.probabilities()), kDemBpMethod,
                                              kDemOsdOrder, kDemMinSumScale, kDemIterations);
    }
    const std::size_t n = code.n_qubits();
    const std::span<const double> w(code.weights());
    switch (family) {
        case DemFamily::UnionFind:
            return std::make_unique<UnionFindEngine>(CheckGraph::build_weighted(checks, n, HyperedgePolicy::Reject, w));
        case DemFamily::Blossom:
            return BlossomDecoder::build(checks, n, w);
        case DemFamily::SparseBlossom:
            return std::make_unique<SparseBlossomDecoder>(checks, n, w);
        case DemFamily::Cascade:
            return std::make_unique<HybridCascadeDecoder>(checks, n, w, std::nullopt,
                                                          HybridCascadeDecoder::Escalation::Blossom, std::nullopt);
        case DemFamily::BpOsd:
            break;
    }
    throw RuntimeError("unknown decoder family");
}

/// Shots decoded per round: the unpacked detection events and the corrections of a round are
/// what the call holds, whatever the batch size.
constexpr std::size_t kRoundShots = 1024;

}  // namespace

DemFamily dem_family_named(std::string_view name) {
    const std::string key = measure::family_key(name);
    for (const Named& f : kFamilies)
        if (f.name == key) return f.family;
    throw ValueError(fmt::format("Unknown decoder_type '{}'. Valid: unionfind, blossom, sparseblossom, cascade, bposd", name));
}

std::string_view dem_family_name(DemFamily family) {
    for (const Named& f : kFamilies)
        if (f.family == family) return f.name;
    return "?";
}

DemColumns dem_columns_for(DemFamily family) {
    return family == DemFamily::BpOsd ? DemColumns::Hyperedges : DemColumns::Decomposed;
}

DemDecoder::DemDecoder(std::string_view dem_text, DemFamily family)
    : code_(DemCode::parse(dem_text, dem_columns_for(family))), family_(family) {
    if (family == DemFamily::BpOsd) {
        checked_ = flipped_detectors(code_);
        if (checked_.size() == code_.n_detectors()) checked_.clear();
        else if (checked_.empty()) throw ValueError("the model has no error mechanism that flips a detector");
    }
    decoder_ = build(code_, family, checked_.empty() ? flipped_detectors(code_) : checked_);
}

void DemDecoder::decode_packed(const uint8_t* detection_events, std::size_t shots, uint8_t* predictions) const {
    // Detection events of detectors no column flips cannot be explained by any correction;
    // those detectors are not checks of the decoder and their bits are dropped.
    const std::size_t nd = checked_.empty() ? code_.n_detectors() : checked_.size();
    const std::size_t nq = code_.n_qubits();
    const std::size_t in_row = detector_row_bytes();
    const std::size_t out_row = code_.packed_row_bytes();
    const std::size_t round = std::min(shots, kRoundShots);
    std::vector<uint8_t> syndromes(round * nd);
    std::vector<uint8_t> corrections(round * nq);
    for (std::size_t first = 0; first < shots; first += round) {
        const std::size_t count = std::min(round, shots - first);
        parallel::parallel_ranges(count, 64, [&](std::size_t begin, std::size_t end) {
            for (std::size_t s = begin; s < end; ++s) {
                const uint8_t* in = detection_events + (first + s) * in_row;
                uint8_t* syn = syndromes.data() + s * nd;
                if (checked_.empty()) {
                    for (std::size_t d = 0; d < nd; ++d) syn[d] = (in[d >> 3] >> (d & 7)) & 1u;
                } else {
                    for (std::size_t i = 0; i < nd; ++i) {
                        const uint32_t d = checked_[i];
                        syn[i] = (in[d >> 3] >> (d & 7)) & 1u;
                    }
                }
            }
        });
        std::fill(corrections.begin(), corrections.begin() + count * nq, uint8_t{0});
        decoder_->decode_rows(syndromes.data(), nd, count, corrections.data());
        code_.predict(corrections.data(), count, predictions + first * out_row, true);
    }
}

}  // namespace velnor
