// Lookup-table decoding: a table from syndromes to corrections, filled by enumerating error
// patterns, answers the syndromes it holds; every other syndrome goes to Union-Find decoding
// on the same check graph. Meant for small codes (the table can hold every syndrome) and for
// the frequent low-weight syndromes of larger ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/check_graph.hpp"
#include "core/decoder.hpp"
#include "core/uf_core.hpp"

namespace velnor {

/// Open-addressing hash table from a 64-bit tag to an entry index. With at most 64 checks the
/// tag is the syndrome key itself, so a tag match is a key match; with more, the tag is a
/// hash of the syndrome bytes and the caller confirms a match against the stored bytes.
class SyndromeIndex {
public:
    static constexpr uint64_t kAbsent = ~uint64_t{0};

    /// Entry whose tag is `tag` and which `same(entry)` accepts, or kAbsent.
    template <class Same>
    uint64_t find(uint64_t tag, Same&& same) const noexcept {
        if (slots_.empty()) return kAbsent;
        for (std::size_t i = home(tag);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.entry_plus1 == 0) return kAbsent;
            if (s.tag == tag && same(s.entry_plus1 - 1)) return s.entry_plus1 - 1;
        }
    }

    /// Records `entry` under `tag`; the caller has established that the key is absent.
    void insert(uint64_t tag, uint64_t entry);

    std::size_t size() const noexcept { return size_; }

private:
    struct Slot {
        uint64_t tag = 0;
        uint64_t entry_plus1 = 0;  ///< 0 marks an empty slot
    };

    std::size_t home(uint64_t tag) const noexcept {
        // Fibonacci hashing: the high bits of the product depend on every bit of the tag, so
        // keys that differ only in high checks still spread.
        return static_cast<std::size_t>((tag * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void place(uint64_t tag, uint64_t entry_plus1) noexcept;
    void grow();

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::size_t size_ = 0;
};

class LookupTableDecoder final : public Decoder {
public:
    /// Builds the graph with the Reject policy (hyperedges and malformed codes throw
    /// ValueError with the graph's messages). The table starts empty.
    LookupTableDecoder(Checks checks, std::optional<std::size_t> n_qubits);

    /// Enumerates error patterns and inserts the syndromes that are still absent: the first
    /// pattern visited that produces a syndrome owns it, also across calls.
    /// Up to 20 qubits: patterns 0, 1, 2, ... as integers (qubit j = bit j), stopping before
    /// max_entries or after the last pattern. More qubits: the empty pattern, then weights
    /// 1 to 4 in lexicographic order, until max_entries patterns were visited.
    void build_table(std::size_t max_entries);

    /// Writes the correction of `syndrome` into `correction` (n_qubits bytes, fully
    /// overwritten). A syndrome of the wrong length gives all zeros; a syndrome absent from
    /// the table is decoded by Union-Find with `scratch`. A hit allocates nothing.
    void decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction, UfScratch& scratch) const;

    /// Length rule: ZeroFill.
    LengthRule length_rule() const override { return LengthRule::ZeroFill; }
    void decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                     DecodeContext context = DecodeContext::current()) const override;
    /// Rows one after another with one scratch; lookups are too cheap to be worth a task.
    void decode_rows(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows, uint8_t* corrections,
                     std::size_t min_task = 0) const override;
    std::size_t default_min_task() const override { return kSerialRows; }

    std::size_t n_checks() const noexcept override { return n_checks_; }
    std::size_t n_qubits() const noexcept override { return n_qubits_; }
    std::size_t table_size() const noexcept { return index_.size(); }
    const CheckGraph& graph() const noexcept { return graph_; }

private:
    bool small() const noexcept { return n_checks_ <= 64; }
    /// Row of the table for a syndrome given as 0/1 bytes (large table) or kAbsent.
    uint64_t find_bytes(std::span<const uint8_t> syndrome) const noexcept;
    /// Inserts (syndrome → pattern) unless the syndrome is present. `syndrome` is bit-packed
    /// in 64-bit words; `packed` is the pattern in correction packing.
    void insert_if_absent(const uint64_t* syndrome, const uint8_t* packed);
    void build_by_integer(std::size_t max_entries);
    void build_by_weight(std::size_t max_entries);

    CodeModel model_;
    CheckGraph graph_;
    std::size_t n_checks_ = 0;
    std::size_t n_qubits_ = 0;
    std::size_t packed_bytes_ = 0;  ///< ⌈n_qubits / 8⌉
    std::size_t words_ = 0;         ///< 64-bit words of a bit-packed syndrome

    SyndromeIndex index_;
    std::vector<uint8_t> corrections_;  ///< entry e: packed_bytes_ bytes, qubit q = bit q%8 of byte q/8
    std::vector<uint8_t> keys_;         ///< large table only: entry e's syndrome, n_checks bytes
    std::vector<uint8_t> key_buf_;      ///< build-time staging of a large key
};

}  // namespace velnor
