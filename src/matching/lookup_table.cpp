#include "matching/lookup_table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/sizes.hpp"
#include "common/parallel.hpp"
#include "common/scratch.hpp"

namespace velnor {

namespace {

/// Qubit counts up to this are enumerated as integers (at most 2^20 patterns).
constexpr std::size_t kIntegerOrderMaxQubits = 20;
/// Heaviest pattern visited when enumerating by weight.
constexpr std::size_t kMaxWeight = 4;

uint64_t mix64(uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint64_t hash_bytes(const uint8_t* p, std::size_t n) noexcept {
    uint64_t h = 0x243F6A8885A308D3ull ^ n;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = mix64(h ^ w);
    }
    if (i < n) {
        uint64_t w = 0;
        std::memcpy(&w, p + i, n - i);
        h = mix64(h ^ w);
    }
    return h;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// SyndromeIndex

void SyndromeIndex::place(uint64_t tag, uint64_t entry_plus1) noexcept {
    std::size_t i = home(tag);
    while (slots_[i].entry_plus1 != 0) i = (i + 1) & mask_;
    slots_[i] = Slot{tag, entry_plus1};
}

void SyndromeIndex::grow() {
    const std::size_t cap = slots_.empty() ? 16 : 2 * slots_.size();
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(cap));
    mask_ = cap - 1;
    shift_ = 64u - static_cast<unsigned>(std::countr_zero(cap));
    for (const Slot& s : old)
        if (s.entry_plus1 != 0) place(s.tag, s.entry_plus1);
}

void SyndromeIndex::insert(uint64_t tag, uint64_t entry) {
    // Load factor at most 1/2 keeps linear-probe runs short, misses included.
    if (2 * (size_ + 1) > slots_.size()) grow();
    place(tag, entry + 1);
    ++size_;
}

// ---------------------------------------------------------------------------------------
// LookupTableDecoder

LookupTableDecoder::LookupTableDecoder(Checks checks, std::optional<std::size_t> n_qubits)
    : model_(CodeModel::validated(std::move(checks), n_qubits)), graph_(CheckGraph::build(model_, HyperedgePolicy::Reject)) {
    n_checks_ = graph_.n_checks;
    n_qubits_ = graph_.n_qubits;
    packed_bytes_ = n_qubits_ / 8 + (n_qubits_ % 8 != 0);  // n_qubits + 7 wraps near SIZE_MAX
    words_ = (n_checks_ + 63) / 64;
    if (!small()) key_buf_.resize(n_checks_);
}

void LookupTableDecoder::insert_if_absent(const uint64_t* syndrome, const uint8_t* packed) {
    const uint64_t entry = corrections_.size() / packed_bytes_;
    uint64_t tag;
    if (small()) {
        tag = syndrome[0];
        if (index_.find(tag, [](uint64_t) { return true; }) != SyndromeIndex::kAbsent) return;
    } else {
        for (std::size_t c = 0; c < n_checks_; ++c) key_buf_[c] = static_cast<uint8_t>((syndrome[c >> 6] >> (c & 63)) & 1);
        if (find_bytes(key_buf_) != SyndromeIndex::kAbsent) return;
        tag = hash_bytes(key_buf_.data(), n_checks_);
    }
    // All or nothing: an entry indexed without its row would be read past the rows' end, so
    // a failed allocation takes back what was appended before it.
    const std::size_t keys_before = keys_.size(), corrections_before = corrections_.size();
    try {
        if (!small()) keys_.insert(keys_.end(), key_buf_.begin(), key_buf_.end());
        corrections_.insert(corrections_.end(), packed, packed + packed_bytes_);
        index_.insert(tag, entry);
    } catch (...) {
        keys_.resize(keys_before);
        corrections_.resize(corrections_before);
        throw;
    }
}

uint64_t LookupTableDecoder::find_bytes(std::span<const uint8_t> syndrome) const noexcept {
    const uint8_t* s = syndrome.data();
    const std::size_t n = n_checks_;
    return index_.find(hash_bytes(s, n),
                       [&](uint64_t e) { return std::memcmp(keys_.data() + e * n, s, n) == 0; });
}

void LookupTableDecoder::build_table(std::size_t max_entries) {
    // A row holds a whole correction, which cannot be larger than an addressable array (the
    // row and column arithmetic would wrap first).
    if (n_qubits_ > static_cast<std::size_t>(PTRDIFF_MAX))
        throw ValueError(fmt::format("LookupTableDecoder: a table row of {} qubits is too large to allocate", n_qubits_));
    if (n_qubits_ <= kIntegerOrderMaxQubits) build_by_integer(max_entries);
    else build_by_weight(max_entries);
}

namespace {

/// Bit-packed syndrome column of every qubit: qubit q's words start at q·words. A qubit
/// listed twice in one check cancels there, as in the check's parity.
std::vector<uint64_t> syndrome_columns(const Checks& checks, std::size_t n_qubits, std::size_t words) {
    std::vector<uint64_t> col(n_qubits * words, 0);
    for (std::size_t c = 0; c < checks.size(); ++c)
        for (uint32_t q : checks[c])
            if (q < n_qubits) col[q * words + (c >> 6)] ^= uint64_t{1} << (c & 63);
    return col;
}

void xor_into(uint64_t* dst, const uint64_t* a, const uint64_t* b, std::size_t words) noexcept {
    for (std::size_t w = 0; w < words; ++w) dst[w] = a[w] ^ b[w];
}

}  // namespace

void LookupTableDecoder::build_by_integer(std::size_t max_entries) {
    const std::size_t n = n_qubits_, W = words_;
    const std::size_t limit = std::min<std::size_t>(std::size_t{1} << n, max_entries);
    const std::vector<uint64_t> col = syndrome_columns(model_.checks(), n, W);
    // Going from i-1 to i flips bits 0..ctz(i), so the syndrome changes by the XOR of the
    // first ctz(i)+1 columns.
    std::vector<uint64_t> prefix(col);
    for (std::size_t q = 1; q < n; ++q) xor_into(&prefix[q * W], &prefix[q * W], &prefix[(q - 1) * W], W);
    std::vector<uint64_t> syn(W, 0);
    uint8_t packed[(kIntegerOrderMaxQubits + 7) / 8] = {};
    for (std::size_t i = 0; i < limit; ++i) {
        if (i) {
            const std::size_t k = static_cast<std::size_t>(std::countr_zero(i));
            for (std::size_t w = 0; w < W; ++w) syn[w] ^= prefix[k * W + w];
        }
        for (std::size_t b = 0; b < packed_bytes_; ++b) packed[b] = static_cast<uint8_t>(i >> (8 * b));
        insert_if_absent(syn.data(), packed);
    }
}

void LookupTableDecoder::build_by_weight(std::size_t max_entries) {
    const std::size_t W = words_;
    // A pattern whose largest qubit is q comes after at least q - weight + 1 others in visiting
    // order, so qubits beyond max_entries + kMaxWeight are never reached: their columns (and
    // the memory for them) are not needed.
    const std::size_t n = max_entries > SIZE_MAX - kMaxWeight - 1 ? n_qubits_
                                                                   : std::min(n_qubits_, max_entries + kMaxWeight + 1);
    // The columns, the pattern being built and the first row.
    sizes::require_memory(sizes::add(sizes::mul(sizes::mul(n, W), sizeof(uint64_t)), sizes::mul(packed_bytes_, 2)),
                          fmt::format("LookupTableDecoder table over {} qubits", n_qubits_));
    const std::vector<uint64_t> col = syndrome_columns(model_.checks(), n, W);
    // level[d]: syndrome of the first d qubits of the pattern being built.
    std::vector<uint64_t> level((kMaxWeight + 1) * W, 0);
    std::vector<uint8_t> packed(packed_bytes_, 0);

    // The empty pattern is always visited; every later pattern only while fewer than
    // max_entries patterns (visits, not insertions) have been counted.
    insert_if_absent(level.data(), packed.data());
    std::size_t visited = 1;

    // Visits every pattern of `weight` qubits extending the first `depth` ones, qubits
    // ascending; false once the budget ran out.
    auto walk = [&](auto& self, std::size_t weight, std::size_t depth, std::size_t first) -> bool {
        if (depth == weight) {
            if (visited >= max_entries) return false;
            ++visited;
            insert_if_absent(&level[depth * W], packed.data());
            return true;
        }
        for (std::size_t q = first; q < n; ++q) {
            xor_into(&level[(depth + 1) * W], &level[depth * W], &col[q * W], W);
            packed[q >> 3] |= static_cast<uint8_t>(1u << (q & 7));
            const bool more = self(self, weight, depth + 1, q + 1);
            packed[q >> 3] &= static_cast<uint8_t>(~(1u << (q & 7)));
            if (!more) return false;
        }
        return true;
    };
    for (std::size_t weight = 1; weight <= kMaxWeight; ++weight)
        if (!walk(walk, weight, 0, 0)) return;
}

void LookupTableDecoder::decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                                     UfScratch& scratch) const {
    std::fill(correction.begin(), correction.end(), uint8_t{0});
    if (syndrome.size() != n_checks_ || correction.size() != n_qubits_) return;

    uint64_t entry;
    if (small()) {
        uint64_t key = 0;
        for (std::size_t c = 0; c < n_checks_; ++c) key |= uint64_t{syndrome[c] == 1} << c;
        entry = index_.find(key, [](uint64_t) { return true; });
    } else {
        entry = find_bytes(syndrome);
    }
    if (entry == SyndromeIndex::kAbsent) {
        decode_auto(graph_, syndrome, scratch, correction);
        return;
    }
    const uint8_t* packed = corrections_.data() + entry * packed_bytes_;
    for (std::size_t q = 0; q < n_qubits_; ++q) correction[q] = (packed[q >> 3] >> (q & 7)) & 1;
}

void LookupTableDecoder::decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                                     DecodeContext) const {
    Lease<UfScratch> scratch;
    decode_into(syndrome, correction, *scratch);
}

void LookupTableDecoder::decode_rows(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows,
                                     uint8_t* corrections, std::size_t min_task) const {
    auto rows = [&](std::size_t begin, std::size_t end) {
        Lease<UfScratch> scratch;
        for (std::size_t r = begin; r < end; ++r)
            decode_into({syndromes + r * stride, n_checks_}, {corrections + r * n_qubits_, n_qubits_}, *scratch);
    };
    parallel::parallel_ranges(n_rows, min_task == 0 ? default_min_task() : min_task, rows);
}

}  // namespace velnor
