// The interface through which one decoder holds another (stages, escalations, fallbacks,
// host front ends), and its Union-Find implementation.
//
// Contract of every implementation:
// - decode_into never fails and, once the calling thread has decoded syndromes as heavy as
//   this one before, allocates nothing: per-decode buffers come from a Lease
//   (common/scratch.hpp). The one exception is Blossom's large-set matching (more than 40
//   defects, also reached through sparse blossom's fallback), whose matching library
//   allocates its own graph.
// - What it does with a syndrome or buffer of the wrong length is its length_rule(); it
//   never reads or writes past either span.
// - A decode that could split its own work over the shared pool does so only when the
//   context says the caller is not already running inside a pool task. The context
//   defaults to the calling thread's own (DecodeContext::current()), so a caller that
//   passes none is still seen as nested inside a pool leaf.
// - decode_rows decodes independent rows on the shared pool; default_min_task() is the
//   smallest leaf worth scheduling for this decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/check_graph.hpp"

namespace velnor {

/// Where a decode is called from.
struct DecodeContext {
    /// The caller already runs inside a leaf of a parallel loop (a batch row, a composing
    /// decoder's parallel loop, or a loop small enough to run inline): the decode must not
    /// split its own work again.
    bool nested = false;

    /// The calling thread's context as it stands: nested exactly while it executes a leaf
    /// of parallel_ranges (see common/parallel.hpp).
    static DecodeContext current();
};

/// What decode_into does when the syndrome is not n_checks bytes or the buffer not n_qubits.
enum class LengthRule : uint8_t {
    /// Either length wrong: the whole buffer is zeroed and nothing is decoded.
    ZeroFill,
    /// The decode runs (all zeros when the syndrome length is wrong) and the first
    /// min(buffer length, n_qubits) bytes of its result are copied; further buffer bytes
    /// are left unchanged.
    PrefixCopy,
};

class Decoder {
public:
    virtual ~Decoder() = default;

    virtual std::size_t n_checks() const = 0;
    virtual std::size_t n_qubits() const = 0;
    virtual LengthRule length_rule() const = 0;

    /// A new correction of n_qubits bytes: decode_into a zeroed vector (all zeros for a
    /// syndrome of the wrong length, under either rule).
    std::vector<uint8_t> decode(std::span<const uint8_t> syndrome) const;

    virtual void decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                             DecodeContext context = DecodeContext::current()) const = 0;

    /// Decodes row i (n_checks bytes at syndromes + i·stride, stride >= n_checks; padding
    /// never read) into corrections + i·n_qubits, for i < n_rows, on the shared pool with
    /// leaves of at least `min_task` rows (0: default_min_task()). Every row is decoded as
    /// decode_into in a nested context would decode it.
    virtual void decode_rows(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows, uint8_t* corrections,
                             std::size_t min_task = 0) const;
    virtual std::size_t default_min_task() const { return 1; }
};

/// A min_task that keeps decode_rows on the calling thread.
inline constexpr std::size_t kSerialRows = ~std::size_t{0};

/// Union-Find over one CheckGraph. Length rule: ZeroFill. Decodes verify and repair when
/// the graph has expanded hyperedges.
class UnionFindEngine final : public Decoder {
public:
    explicit UnionFindEngine(CheckGraph graph) : graph_(std::move(graph)) {}

    const CheckGraph& graph() const { return graph_; }
    /// For weight setters only; callers guarantee no decode runs meanwhile.
    CheckGraph& graph() { return graph_; }

    std::size_t n_checks() const override { return graph_.n_checks; }
    std::size_t n_qubits() const override { return graph_.n_qubits; }
    LengthRule length_rule() const override { return LengthRule::ZeroFill; }

    void decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                     DecodeContext context = DecodeContext::current()) const override;
    /// One scratch per leaf, rows in ascending order within it.
    void decode_rows(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows, uint8_t* corrections,
                     std::size_t min_task = 0) const override;

private:
    CheckGraph graph_;
};

}  // namespace velnor
