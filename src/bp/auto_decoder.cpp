/*
 * Builds an AutoDecoder by choosing one backend from the workload description, then forwards every
 * decode to it. The constructor settles the qubit count first and hands that same count to
 * whichever backend it builds. It records the backend, its kind and the leaf size its batches use.
 * decode_into and decode_rows pass straight through to the backend, decode_rows substituting the
 * recorded leaf size when given 0. check_output compares the backend's qubit count with the
 * decoder's so that batch output buffers sized from n_qubits() fit the backend's corrections.
 */
#include "bp/auto_decoder.hpp"

#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bp/bp_osd.hpp"
#include "common/code_model.hpp"
#include "common/errors.hpp"
#include "common/sizes.hpp"
#include "core/check_graph.hpp"
#include "core/fast_uf.hpp"
#include "matching/blossom.hpp"
#include "matching/lookup_table.hpp"
#include "matching/sparse_blossom.hpp"

namespace velnor {

// The switch names every enumerator; the trailing return only covers a value outside them, such as
// an integer cast to AutoBackend, which then reads as the first name.
const char* auto_backend_name(AutoBackend kind) {
    switch (kind) {
        case AutoBackend::FastUnionFind: return "FastUnionFind";
        case AutoBackend::Blossom: return "Blossom";
        case AutoBackend::SparseBlossom: return "SparseBlossom";
        case AutoBackend::BpOsd: return "BP-OSD";
        case AutoBackend::HybridCascade: return "HybridCascade";
        case AutoBackend::Hybrid: return "Hybrid";
        case AutoBackend::LookupTable: return "LookupTable";
        case AutoBackend::CpuBatch: return "CPUBatch";
    }
    return "FastUnionFind";
}

AutoDecoder::AutoDecoder(const Checks& checks, std::optional<std::size_t> n_qubits, std::size_t distance,
                         double noise_rate, std::size_t batch_size, bool is_qldpc) {
    // One qubit count for every backend: a backend left to infer its own could differ from
    // an explicit count, and its corrections would then not fit the rows sized here.
    const std::size_t n = n_qubits ? *n_qubits : implied_n_qubits(checks);
    n_checks_ = checks.size();
    n_qubits_ = n;

    // The Union-Find decoder of the FastUnionFind and CPUBatch kinds; its batches use the
    // coarse leaves of the fast front ends.
    const auto union_find = [&] { return std::make_unique<UnionFindEngine>(CheckGraph::build(checks, n)); };
    // The leaf size is read through uf before the move, because uf is null afterwards.
    const auto use_union_find = [&](std::unique_ptr<UnionFindEngine> uf, AutoBackend kind) {
        batch_min_task_ = fast_min_task(uf->graph());
        backend_ = std::move(uf);
        kind_ = kind;
    };
    // Same order as above: default_min_task is asked of d before the move empties it.
    const auto use = [&](std::unique_ptr<Decoder> d, AutoBackend kind) {
        batch_min_task_ = d->default_min_task();
        backend_ = std::move(d);
        kind_ = kind;
    };
    const auto sparse_blossom = [&] { return std::make_unique<SparseBlossomDecoder>(checks, n, std::nullopt); };

    // The QLDPC flag is tested first, so distance, batch size and noise never matter for such
    // codes.
    if (is_qldpc) {
        // fmax, not std::max: a NaN rate counts as absent and leaves the floor.
        const double p = std::fmax(noise_rate, kAutoBpMinErrorRate);
        use(std::make_unique<BpOsdDecoder>(checks, n, p, BpMethod::Exact, 0), AutoBackend::BpOsd);
    } else if (batch_size > kAutoMaxSmallBatch) {
        std::unique_ptr<UnionFindEngine> uf;
        // A failed build is retried only below distance 13, so the retry's exception escapes; from
        // 13 up the failure is swallowed and SparseBlossom is used, e.g. checks sharing qubit 0
        // three times throw at distance 12 but decode with SparseBlossom at 13.
        try {
            uf = union_find();
        } catch (...) {
            // Below sparse-matching distances the Union-Find decoder's own error is the answer.
            if (distance < kAutoSparseMinDistance) uf = union_find();
        }
        if (uf) use_union_find(std::move(uf), AutoBackend::CpuBatch);
        else use(sparse_blossom(), AutoBackend::SparseBlossom);
    } else if (distance <= kAutoLookupMaxDistance && n <= kAutoLookupMaxQubits) {
        std::unique_ptr<LookupTableDecoder> table;
        try {
            // Any failure to build the table is dropped here, leaving table null so the Union-Find
            // decoder is used instead.
            table = std::make_unique<LookupTableDecoder>(checks, n);
        } catch (...) {
        }
        if (table) use(std::move(table), AutoBackend::LookupTable);
        else use_union_find(union_find(), AutoBackend::FastUnionFind);
    } else if (distance <= kAutoExactMaxDistance && noise_rate < kAutoExactMaxNoise) {
        use(BlossomDecoder::build(checks, n, std::nullopt), AutoBackend::Blossom);
    } else if (distance < kAutoSparseMinDistance) {
        use_union_find(union_find(), AutoBackend::FastUnionFind);
    } else {
        use(sparse_blossom(), AutoBackend::SparseBlossom);
    }
}

AutoDecoder::~AutoDecoder() = default;

void AutoDecoder::decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                              DecodeContext context) const {
    backend_->decode_into(syndrome, correction, context);
}

void AutoDecoder::decode_rows(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows, uint8_t* corrections,
                              std::size_t min_task) const {
    // A caller's 0 means "no preference" and picks the size recorded at construction.
    backend_->decode_rows(syndromes, stride, n_rows, corrections, min_task == 0 ? batch_min_task_ : min_task);
}

// The multiplications are done in 128 bits so the message's byte counts cannot wrap for a huge
// batch.
void AutoDecoder::check_output(std::size_t batch) const {
    const std::size_t backend_qubits = backend_->n_qubits();
    if (backend_qubits == n_qubits_) return;
    throw RuntimeError(fmt::format("backend {} returned {} correction bytes for batch={} n_qubits={} (expected {})",
                                   backend_name(), sizes::decimal(static_cast<unsigned __int128>(batch) * backend_qubits),
                                   batch, n_qubits_, sizes::decimal(static_cast<unsigned __int128>(batch) * n_qubits_)));
}

}  // namespace velnor
