// The shared decoder interface, held to its contract by every implementation: decode_into
// allocates nothing once warmed up, treats wrong lengths by its declared rule without
// touching a byte outside either span, and gives the same corrections whether it is called
// directly, from inside pool tasks, or row by row through decode_rows.
#include "core/decoder.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/parallel.hpp"
#include "testing/test_alloc.hpp"
#include "testing/test_support.hpp"
#include "matching/blossom.hpp"
#include "matching/cascade_decoder.hpp"
#include "matching/lookup_table.hpp"
#include "matching/sparse_blossom.hpp"

namespace velnor {
namespace {

using test::Bytes;
using test::Rng;

// ---------------------------------------------------------------------------------------
// Codes and decoders.

Checks rotated_surface_z(uint32_t d) { return test::rotated_surface_faces(d, true); }

struct Code {
    std::string name;
    Checks checks;
    std::size_t n_qubits;
};

Code surface(uint32_t d) { return {"surface" + std::to_string(d), rotated_surface_z(d), std::size_t{d} * d}; }
Code repetition(std::size_t n) { return {"repetition" + std::to_string(n), test::repetition_code(n), n}; }
Code ring(std::size_t n) { return {"ring" + std::to_string(n), test::ring_code(n), n}; }

// Large enough that BlossomDecoder keeps no table of stored paths and really searches the
// graph on every decode; more than 62 checks also turns its parallel neighbour search on.
constexpr uint32_t kSearchedDistance = 33;

enum class Impl { UnionFind, Blossom, SparseBlossom, LookupTable, Cascade };
constexpr Impl kImpls[] = {Impl::UnionFind, Impl::Blossom, Impl::SparseBlossom, Impl::LookupTable, Impl::Cascade};

const char* name_of(Impl impl) {
    switch (impl) {
        case Impl::UnionFind: return "UnionFindEngine";
        case Impl::Blossom: return "BlossomDecoder";
        case Impl::SparseBlossom: return "SparseBlossomDecoder";
        case Impl::LookupTable: return "LookupTableDecoder";
        case Impl::Cascade: return "HybridCascadeDecoder";
    }
    return "?";
}

/// The rule each implementation documents for itself.
LengthRule documented_rule(Impl impl) {
    return impl == Impl::Blossom || impl == Impl::SparseBlossom ? LengthRule::PrefixCopy : LengthRule::ZeroFill;
}

std::unique_ptr<Decoder> make_decoder(Impl impl, const Code& code) {
    switch (impl) {
        case Impl::UnionFind:
            return std::make_unique<UnionFindEngine>(CheckGraph::build(code.checks, code.n_qubits));
        case Impl::Blossom:
            return BlossomDecoder::build(code.checks, code.n_qubits, std::nullopt);
        case Impl::SparseBlossom:
            return std::make_unique<SparseBlossomDecoder>(code.checks, code.n_qubits, std::nullopt);
        case Impl::LookupTable: {
            // Complete for codes of up to 12 qubits; on larger ones some syndromes are hits
            // and the rest go to Union-Find.
            auto table = std::make_unique<LookupTableDecoder>(code.checks, code.n_qubits);
            table->build_table(4096);
            return table;
        }
        case Impl::Cascade:
            // A limit of 2 sends a good share of the rows on to Blossom.
            return std::make_unique<HybridCascadeDecoder>(code.checks, code.n_qubits, std::nullopt, 2,
                                                          HybridCascadeDecoder::Escalation::Blossom, std::nullopt);
    }
    return nullptr;
}

std::size_t defect_count(const Bytes& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), 1)); }

/// `count` syndromes of independent flips at rates drawn from [p_lo, p_hi], each with at most
/// `max_defects` defects.
std::vector<Bytes> error_syndromes(const Code& code, Rng& rng, std::size_t count, double p_lo, double p_hi,
                                   std::size_t max_defects = SIZE_MAX) {
    std::vector<Bytes> out;
    while (out.size() < count) {
        Bytes s = test::parity(code.checks, rng.bits(code.n_qubits, rng.uniform(p_lo, p_hi)));
        if (defect_count(s) <= max_defects) out.push_back(std::move(s));
    }
    return out;
}

/// A syndrome that BlossomDecoder's matching cannot settle on a ring of `n` >= 600 checks:
/// two runs of 13 adjacent defects half the ring apart. A ring has no boundary, and one this
/// long stores no all-pairs paths, so the candidate pairs are each defect's 12 nearest
/// fellow defects, all in its own run; no candidate pair joins the runs, each odd run leaves
/// one defect unmatched, and the decode ends in the repair.
Bytes blossom_repair_syndrome(std::size_t n) {
    Bytes s(n, 0);
    for (std::size_t i = 0; i < 13; ++i) s[i] = s[n / 2 + i] = 1;
    return s;
}

// ---------------------------------------------------------------------------------------
// Lengths.

enum class Len { Short, Exact, Long, Empty };
constexpr Len kLens[] = {Len::Short, Len::Exact, Len::Long, Len::Empty};

std::size_t length(Len l, std::size_t n) {
    switch (l) {
        case Len::Short: return n - 1;
        case Len::Exact: return n;
        case Len::Long: return n + 1;
        case Len::Empty: return 0;
    }
    return n;
}

const char* name_of(Len l) {
    switch (l) {
        case Len::Short: return "n-1";
        case Len::Exact: return "n";
        case Len::Long: return "n+1";
        case Len::Empty: return "0";
    }
    return "?";
}

// ---------------------------------------------------------------------------------------
// No allocation once warm.

struct AllocCase {
    Code code;
    std::vector<Bytes> extra;  ///< syndromes that take a rare path
};

std::vector<AllocCase> alloc_cases() {
    return {
        {repetition(9), {}},
        {ring(10), {}},
        {surface(5), {}},
        {surface(7), {}},
        {surface(kSearchedDistance), {}},
        {ring(1000), {blossom_repair_syndrome(1000)}},
    };
}

TEST(DecoderInterface, DecodeIntoAndSerialRowsAllocateNothingOnceWarm) {
    Rng rng(101);
    for (const AllocCase& ac : alloc_cases()) {
        const Code& code = ac.code;
        // More than 40 defects go to the large-set matching library, which allocates for
        // every defect set; every matching decoder can end up there (sparse blossom through
        // its embedded fallback), so the syndromes stay at or below that.
        std::vector<Bytes> syndromes = error_syndromes(code, rng, 30, 0.01, 0.2, BlossomDecoder::kExactLimit);
        const std::size_t n_random = syndromes.size();
        const std::size_t heaviest = static_cast<std::size_t>(
            std::max_element(syndromes.begin(), syndromes.end(),
                             [](const Bytes& a, const Bytes& b) { return defect_count(a) < defect_count(b); }) -
            syndromes.begin());
        syndromes.insert(syndromes.end(), ac.extra.begin(), ac.extra.end());
        const std::size_t nc = code.checks.size(), nq = code.n_qubits;
        for (Impl impl : kImpls) {
            SCOPED_TRACE(code.name + " " + name_of(impl));
            const auto d = make_decoder(impl, code);
            ASSERT_EQ(d->n_checks(), nc);
            ASSERT_EQ(d->n_qubits(), nq);
            Bytes syn(nc + 1, 0), out(nq + 1, 0);
            std::vector<Bytes> corrections(syndromes.size(), Bytes(nq, 0xEE));
            auto decode_all_lengths = [&](std::size_t i) {
                for (Len ls : kLens) {
                    for (Len lb : kLens) {
                        std::copy(syndromes[i].begin(), syndromes[i].end(), syn.begin());
                        d->decode_into({syn.data(), length(ls, nc)}, {out.data(), length(lb, nq)});
                        if (ls == Len::Exact && lb == Len::Exact) std::copy_n(out.begin(), nq, corrections[i].begin());
                    }
                }
            };
            // Buffers grow with the defect count and leases with the nesting depth (a buffer
            // of another length, the repair), so the warm-up is the heaviest syndrome and the
            // rare ones, in every combination of lengths. Blossom's boundary-radius searches
            // hold what their balls cover, which depends on where the defects sit rather than
            // on how many there are, so one pass over every syndrome completes the warm-up.
            decode_all_lengths(heaviest);
            for (std::size_t i = n_random; i < syndromes.size(); ++i) decode_all_lengths(i);
            for (std::size_t i = 0; i < syndromes.size(); ++i) decode_all_lengths(i);
            const std::size_t before = test::thread_allocations();
            for (int pass = 0; pass < 3; ++pass)
                for (std::size_t i = 0; i < syndromes.size(); ++i) decode_all_lengths(i);
            EXPECT_EQ(test::thread_allocations() - before, 0u);
            for (std::size_t i = 0; i < syndromes.size(); ++i)
                EXPECT_EQ(test::parity(code.checks, corrections[i]), syndromes[i]) << "syndrome " << i;

            // decode_rows kept on this thread (warm already from the decodes above), over
            // padded rows whose padding looks like defects: a row that read it would decode
            // differently.
            const std::size_t stride = nc + 2, rows = syndromes.size();
            Bytes packed(rows * stride, 1), batch(rows * nq, 0xEE);
            for (std::size_t i = 0; i < rows; ++i)
                std::copy(syndromes[i].begin(), syndromes[i].end(), packed.begin() + static_cast<std::ptrdiff_t>(i * stride));
            // A batch may lease scratch of its own (the cascade's list of declined rows).
            d->decode_rows(packed.data(), stride, rows, batch.data(), kSerialRows);
            const std::size_t rows_before = test::thread_allocations();
            d->decode_rows(packed.data(), stride, rows, batch.data(), kSerialRows);
            EXPECT_EQ(test::thread_allocations() - rows_before, 0u) << "decode_rows";
            for (std::size_t i = 0; i < rows; ++i)
                EXPECT_TRUE(std::equal(corrections[i].begin(), corrections[i].end(),
                                       batch.begin() + static_cast<std::ptrdiff_t>(i * nq)))
                    << "row " << i;
        }
    }
}

// The rare syndrome above really is settled by the repair: Blossom's answer is the
// Union-Find fallback's (a minimum-weight matching of it, such as PyMatching's, flips other
// qubits), and a faithful one.
TEST(DecoderInterface, RepairSyndromeIsAnsweredByTheUnionFindFallback) {
    const Code code = ring(1000);
    const Bytes s = blossom_repair_syndrome(1000);
    const Bytes blossom = make_decoder(Impl::Blossom, code)->decode(s);
    EXPECT_EQ(blossom, make_decoder(Impl::UnionFind, code)->decode(s));
    EXPECT_EQ(test::parity(code.checks, blossom), s);
}

// ---------------------------------------------------------------------------------------
// Length rules.

constexpr std::size_t kGuard = 16;
constexpr uint8_t kSentinel = 0xA5;

TEST(DecoderInterface, LengthRuleIsWhatDecodeIntoDoes) {
    Rng rng(102);
    // The last code has qubits that no check lists, so n_qubits exceeds every index.
    const Code codes[] = {repetition(9), ring(10), surface(5), {"repetition6+2", test::repetition_code(6), 8}};
    for (const Code& code : codes) {
        const std::size_t nc = code.checks.size(), nq = code.n_qubits;
        std::vector<Bytes> syndromes = error_syndromes(code, rng, 4, 0.1, 0.4);
        syndromes.push_back(Bytes(nc, 0));
        for (Impl impl : kImpls) {
            SCOPED_TRACE(code.name + " " + name_of(impl));
            const auto d = make_decoder(impl, code);
            const LengthRule rule = d->length_rule();
            EXPECT_EQ(rule, documented_rule(impl));
            for (const Bytes& s : syndromes) {
                const Bytes reference = d->decode(s);
                ASSERT_EQ(reference.size(), nq);
                EXPECT_EQ(test::parity(code.checks, reference), s);
                for (Len ls : kLens) {
                    for (Len lb : kLens) {
                        SCOPED_TRACE(std::string("syndrome ") + name_of(ls) + ", buffer " + name_of(lb));
                        const std::size_t sl = length(ls, nc), bl = length(lb, nq);
                        // Guards around the syndrome look like defects, so a read past the
                        // span would change the result; the byte after a long span is 0.
                        Bytes syn_area(kGuard + nc + 1 + kGuard, 1);
                        std::copy_n(s.begin(), std::min(sl, nc), syn_area.begin() + kGuard);
                        if (ls == Len::Long) syn_area[kGuard + nc] = 0;
                        const Bytes syn_before = syn_area;
                        const std::span<const uint8_t> syndrome(syn_area.data() + kGuard, sl);

                        Bytes buf_area(kGuard + bl + kGuard, kSentinel);
                        d->decode_into(syndrome, {buf_area.data() + kGuard, bl});

                        EXPECT_EQ(syn_area, syn_before);
                        EXPECT_TRUE(std::all_of(buf_area.begin(), buf_area.begin() + kGuard,
                                                [](uint8_t b) { return b == kSentinel; }))
                            << "written before the buffer";
                        EXPECT_TRUE(std::all_of(buf_area.end() - kGuard, buf_area.end(),
                                                [](uint8_t b) { return b == kSentinel; }))
                            << "written past the buffer";
                        const Bytes got(buf_area.begin() + kGuard, buf_area.end() - kGuard);

                        const bool exact = ls == Len::Exact && lb == Len::Exact;
                        if (ls != Len::Exact) EXPECT_EQ(d->decode(syndrome), Bytes(nq, 0)) << "decode";
                        if (exact) {
                            EXPECT_EQ(got, reference);
                        } else if (rule == LengthRule::ZeroFill) {
                            EXPECT_EQ(got, Bytes(bl, 0));
                        } else {
                            const Bytes decoded = ls == Len::Exact ? reference : Bytes(nq, 0);
                            Bytes expected(bl, kSentinel);
                            std::copy_n(decoded.begin(), std::min(bl, nq), expected.begin());
                            EXPECT_EQ(got, expected);
                        }
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Nested use.

TEST(DecodeContext, CurrentIsNestedExactlyInsidePoolTasks) {
    EXPECT_FALSE(DecodeContext::current().nested);
    std::atomic<std::size_t> leaves{0}, nested{0};
    parallel::parallel_ranges(64, 1, [&](std::size_t, std::size_t) {
        ++leaves;
        nested += DecodeContext::current().nested ? 1 : 0;
    });
    ASSERT_GT(leaves.load(), 1u);
    EXPECT_EQ(nested.load(), leaves.load()) << "leaves that ran as pool tasks but saw a top-level context";
    EXPECT_FALSE(DecodeContext::current().nested) << "after the loop";
}

struct NestedCase {
    Impl impl;
    Code code;
    double p_lo, p_hi;
    bool beyond_exact_limit = false;  ///< some rows must have more than 40 defects
};

TEST(DecoderInterface, InsidePoolTasksEqualsDirectCalls) {
    Rng rng(103);
    const NestedCase cases[] = {
        // Defect counts on both sides of 40. Direct calls split their neighbour searches
        // over the pool; inside pool tasks the same rows search on the task's thread, and
        // those beyond 40 defects run the large-set solver there.
        {Impl::Blossom, surface(kSearchedDistance), 0.003, 0.06, true},
        {Impl::Blossom, surface(9), 0.02, 0.3},
        // Odd defect counts need the boundary, which sparse blossom leaves to its fallback.
        {Impl::SparseBlossom, repetition(30), 0.05, 0.3},
        {Impl::SparseBlossom, surface(7), 0.02, 0.2},
        {Impl::UnionFind, surface(kSearchedDistance), 0.003, 0.06},
        {Impl::LookupTable, surface(5), 0.02, 0.2},
        {Impl::Cascade, surface(9), 0.02, 0.3},
        {Impl::Cascade, surface(kSearchedDistance), 0.003, 0.06},
    };
    for (const NestedCase& tc : cases) {
        const Code& code = tc.code;
        SCOPED_TRACE(code.name + " " + name_of(tc.impl));
        const auto d = make_decoder(tc.impl, code);
        const std::size_t nc = code.checks.size(), nq = code.n_qubits, rows = 24, stride = nc + 3;
        const std::vector<Bytes> syndromes = error_syndromes(code, rng, rows, tc.p_lo, tc.p_hi);
        std::size_t most = 0;
        Bytes expected;
        for (const Bytes& s : syndromes) {
            const Bytes c = d->decode(s);
            EXPECT_EQ(test::parity(code.checks, c), s);
            expected.insert(expected.end(), c.begin(), c.end());
            most = std::max(most, defect_count(s));
        }
        if (tc.beyond_exact_limit) EXPECT_GT(most, BlossomDecoder::kExactLimit);

        for (const bool explicit_context : {true, false}) {
            Bytes out(rows * nq, 0xEE);
            parallel::parallel_ranges(rows, 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i)
                    d->decode_into(syndromes[i], {out.data() + i * nq, nq},
                                   explicit_context ? DecodeContext{true} : DecodeContext::current());
            });
            EXPECT_EQ(out, expected) << (explicit_context ? "DecodeContext{true}" : "DecodeContext::current()");
        }

        // Padding that looks like defects: a row that read it would decode differently.
        Bytes packed(rows * stride, 1);
        for (std::size_t i = 0; i < rows; ++i)
            std::copy(syndromes[i].begin(), syndromes[i].end(), packed.begin() + static_cast<std::ptrdiff_t>(i * stride));
        for (const std::size_t min_task : {std::size_t{0}, std::size_t{1}}) {
            Bytes top(rows * nq, 0xEE);
            d->decode_rows(packed.data(), stride, rows, top.data(), min_task);
            EXPECT_EQ(top, expected) << "top-level decode_rows, min_task " << min_task;
            // A composing decoder's batch: each leaf hands a few rows on to decode_rows.
            constexpr std::size_t kGroup = 5;
            const std::size_t groups = (rows + kGroup - 1) / kGroup;
            Bytes inner(rows * nq, 0xEE);
            parallel::parallel_ranges(groups, 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t g = begin; g < end; ++g) {
                    const std::size_t first = g * kGroup, count = std::min(kGroup, rows - first);
                    d->decode_rows(packed.data() + first * stride, stride, count, inner.data() + first * nq, min_task);
                }
            });
            EXPECT_EQ(inner, expected) << "decode_rows inside a pool task, min_task " << min_task;
        }
    }
}

}  // namespace
}  // namespace velnor
