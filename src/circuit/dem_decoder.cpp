#include "circuit/dem_decoder.hpp"

#include <algorithm>
#include <array>
#include <bit>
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

/// `w`: the (non-negative) weights of the matching families; `rates`: BP-OSD's probabilities.
std::unique_ptr<Decoder> build(Checks checks, std::size_t n, DemFamily family, std::span<const double> w,
                               std::span<const double> rates) {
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
            return std::make_unique<BpOsdDecoder>(std::move(checks), n, rates, kDemBpMethod, kDemOsdOrder,
                                                  kDemMinSumScale, kDemIterations);
    }
    throw RuntimeError("unknown decoder family");
}

/// Byte b as eight bytes of 0/1 in memory order on a little-endian host: bit i of b in byte i.
constexpr std::array<uint64_t, 256> make_spread() {
    std::array<uint64_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned i = 0; i < 8; ++i)
            if (b >> i & 1u) t[b] |= uint64_t{1} << (8 * i);
    return t;
}
constexpr std::array<uint64_t, 256> kSpread = make_spread();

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
    const Checks& all = code_.check_to_qubits();
    // A detector no mechanism flips (declared only, or flipped only by p = 0 mechanisms) can
    // never be explained; the decoder sees only the others, so that every family accepts the
    // model (Union-Find refuses empty checks).
    Checks checks;
    checks.reserve(all.size());
    for (std::size_t d = 0; d < all.size(); ++d) {
        if (all[d].empty()) continue;
        kept_.push_back(static_cast<uint32_t>(d));
        checks.push_back(all[d]);
    }
    if (kept_.size() == all.size()) kept_.clear();
    // Shortest paths need weights >= 0. A mechanism with p > 1/2 is read as "happened unless
    // the decoder says otherwise": substituting c' = 1 - c for its column turns its weight
    // into -w and moves its detectors and observables into a fixed offset.
    // The same substitution gives BP-OSD the probability 1 - p (p = 1: the smallest rate it
    // takes), so that its priors stay positive too.
    std::vector<double> w(code_.weights());
    std::vector<double> rates(code_.probabilities());
    std::vector<uint8_t> happened(w.size(), 0);
    bool any = false;
    for (std::size_t q = 0; q < w.size(); ++q) {
        if (w[q] < 0) {
            w[q] = -w[q];
            rates[q] = std::max(1.0 - rates[q], 1e-10);
            happened[q] = 1;
            any = true;
        }
    }
    if (any) {
        base_syndrome_.assign(checks.size(), 0);
        for (std::size_t d = 0; d < checks.size(); ++d)
            for (const auto q : checks[d]) base_syndrome_[d] ^= happened[q];
        base_prediction_.assign(code_.packed_row_bytes(), 0);
        code_.predict(happened.data(), 1, base_prediction_.data(), true);
    }
    // Without any mechanism there is nothing to decode: every prediction is the offset (none).
    if (!checks.empty()) decoder_ = build(std::move(checks), code_.n_qubits(), family, w, rates);
}

void DemDecoder::decode_packed(const uint8_t* detection_events, std::size_t shots, uint8_t* predictions) const {
    const std::size_t out_row = code_.packed_row_bytes();
    if (!decoder_) {
        // The rows arrive zeroed: only mechanisms likelier than not (without detectors) flip.
        if (!base_prediction_.empty())
            for (std::size_t s = 0; s < shots; ++s)
                std::copy(base_prediction_.begin(), base_prediction_.end(), predictions + s * out_row);
        return;
    }
    const std::size_t nd = decoder_->n_checks();
    const std::size_t nq = code_.n_qubits();
    const std::size_t in_row = detector_row_bytes();
    const std::size_t round = std::min(shots, kRoundShots);
    const uint32_t* kept = kept_.data();
    const bool compacted = !kept_.empty();
    std::vector<uint8_t> syndromes(round * nd);
    std::vector<uint8_t> corrections(round * nq);
    std::vector<uint8_t> quiet(round);       // per shot of the round: 1 when no detector fired
    std::vector<uint32_t> busy;              // the other shots, in order
    std::vector<uint8_t> busy_predictions;   // their predictions, when some shots were quiet
    busy.reserve(round);
    for (std::size_t first = 0; first < shots; first += round) {
        const std::size_t count = std::min(round, shots - first);
        parallel::parallel_ranges(count, 64, [&](std::size_t begin, std::size_t end) {
            for (std::size_t s = begin; s < end; ++s) {
                const uint8_t* in = detection_events + (first + s) * in_row;
                uint8_t* syn = syndromes.data() + s * nd;
                if (compacted) {
                    for (std::size_t k = 0; k < nd; ++k) syn[k] = (in[kept[k] >> 3] >> (kept[k] & 7)) & 1u;
                } else {
                    // Eight detectors at a time; a zero byte (most of them) is one store.
                    std::size_t d = 0;
                    if constexpr (std::endian::native == std::endian::little)
                        for (; d + 8 <= nd; d += 8) {
                            const uint64_t spread = kSpread[in[d >> 3]];
                            std::memcpy(syn + d, &spread, 8);
                        }
                    for (; d < nd; ++d) syn[d] = (in[d >> 3] >> (d & 7)) & 1u;
                }
                if (!base_syndrome_.empty())
                    for (std::size_t d = 0; d < nd; ++d) syn[d] ^= base_syndrome_[d];
                uint8_t any = 0;
                for (std::size_t d = 0; d < nd; ++d) any |= syn[d];
                quiet[s] = any == 0;
            }
        });
        // A shot without a fired detector needs no decode: every family answers it with no
        // flip (no mechanism it sees is likelier than not), so only its offset remains.
        busy.clear();
        for (std::size_t s = 0; s < count; ++s)
            if (!quiet[s]) busy.push_back(static_cast<uint32_t>(s));
        const std::size_t m = busy.size();
        for (std::size_t i = 0; i < m; ++i)
            if (busy[i] != i) std::copy_n(syndromes.data() + busy[i] * nd, nd, syndromes.data() + i * nd);
        uint8_t* out = predictions + first * out_row;
        if (m > 0) {
            // Every family writes whole rows (decode_into's contract): no zero fill first.
            decoder_->decode_rows(syndromes.data(), nd, m, corrections.data());
            if (m == count) {
                code_.predict(corrections.data(), count, out, true);
            } else {
                busy_predictions.assign(m * out_row, 0);
                code_.predict(corrections.data(), m, busy_predictions.data(), true);
                for (std::size_t i = 0; i < m; ++i)
                    std::copy_n(busy_predictions.data() + i * out_row, out_row, out + busy[i] * out_row);
            }
        }
        if (!base_prediction_.empty())
            for (std::size_t s = 0; s < count; ++s)
                for (std::size_t b = 0; b < out_row; ++b) out[s * out_row + b] ^= base_prediction_[b];
    }
}

}  // namespace velnor
