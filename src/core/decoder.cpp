/*
 * Implements Decoder's shared decode and decode_rows and UnionFindEngine's overrides. decode runs
 * decode_into on a zeroed vector in the thread's own context. The generic decode_rows spreads rows
 * over the shared pool and decodes each one in a nested context. The Union-Find override instead
 * leases one scratch per leaf and hands the leaf's whole range to decode_rows_auto.
 */
#include "core/decoder.hpp"

#include <algorithm>

#include "common/parallel.hpp"
#include "common/scratch.hpp"
#include "core/uf_core.hpp"

namespace velnor {

DecodeContext DecodeContext::current() { return DecodeContext{parallel::inside_parallel_leaf()}; }

std::vector<uint8_t> Decoder::decode(std::span<const uint8_t> syndrome) const {
    std::vector<uint8_t> out(n_qubits(), 0);
    decode_into(syndrome, out, DecodeContext::current());
    return out;
}

void Decoder::decode_rows(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows, uint8_t* corrections,
                          std::size_t min_task) const {
    const std::size_t nc = n_checks(), nq = n_qubits();
    // A min_task of 0 selects this decoder's default_min_task().
    parallel::parallel_ranges(n_rows, min_task == 0 ? default_min_task() : min_task,
                              [&](std::size_t begin, std::size_t end) {
                                  // A row inside a leaf must not split its work again, so each row
                                  // is decoded with a nested context.
                                  for (std::size_t i = begin; i < end; ++i)
                                      decode_into({syndromes + i * stride, nc}, {corrections + i * nq, nq},
                                                  DecodeContext{true});
                              });
}

void UnionFindEngine::decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                                  DecodeContext) const {
    // ZeroFill rule: a wrong length on either span zeroes the whole buffer and decodes nothing.
    if (syndrome.size() != graph_.n_checks || correction.size() != graph_.n_qubits) {
        std::fill(correction.begin(), correction.end(), uint8_t{0});
        return;
    }
    // The lease supplies per-decode buffers, so a thread that has already decoded syndromes this
    // heavy allocates nothing.
    Lease<UfScratch> scratch;
    decode_auto(graph_, syndrome, *scratch, correction);
}

void UnionFindEngine::decode_rows(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows,
                                  uint8_t* corrections, std::size_t min_task) const {
    const std::size_t nq = graph_.n_qubits;
    parallel::parallel_ranges(n_rows, min_task == 0 ? default_min_task() : min_task,
                              [&](std::size_t begin, std::size_t end) {
                                  // One scratch is leased per leaf rather than per row and is
                                  // reused for every row in begin..end.
                                  Lease<UfScratch> scratch;
                                  decode_rows_auto(graph_, syndromes + begin * stride, stride, end - begin, *scratch,
                                                   corrections + begin * nq);
                              });
}

}  // namespace velnor
