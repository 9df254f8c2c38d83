// TwoStageDecoder through the shared interface: every stage decodes into buffers of the
// whole code's length, a warm thread decodes without allocating, wrong lengths give zeros
// without touching anything outside the spans, and rows decoded inside pool tasks or by
// decode_rows equal direct calls.
#include "matching/two_stage_decoder.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/parallel.hpp"
#include "testing/test_alloc.hpp"
#include "testing/test_support.hpp"

namespace velnor {
namespace {

using test::Bytes;
using test::Rng;

// A code as the decoder takes it: the check list, one type byte per check, and the qubit count.
struct Layout {
    Checks checks;  ///< X faces (type 1) first, then Z faces (type 0): stage order is check order
    std::vector<uint8_t> types;
    std::size_t n_qubits;
};

// Rotated surface code of distance d, X faces first tagged type 1 and then Z faces tagged type 0,
// which is the order syndromes must follow; the qubit count is d·d, e.g. 25 for d = 5.
Layout surface(uint32_t d) {
    Layout l;
    for (auto& f : test::rotated_surface_faces(d, false)) {
        l.checks.push_back(f);
        l.types.push_back(1);
    }
    for (auto& f : test::rotated_surface_faces(d, true)) {
        l.checks.push_back(f);
        l.types.push_back(0);
    }
    l.n_qubits = std::size_t{d} * d;
    return l;
}

struct Stages {
    const char* x;
    const char* z;
};
// The stage pairs mix spellings (upper case, '-' for '_', a 'bposd:<rate>:<order>' parameter
// string, 'relay'), so each test also goes through stage-name parsing.
constexpr Stages kStages[] = {{"blossom", "uf"}, {"sparse_blossom", "bposd:0.05:2"}, {"UF", "Sparse-Blossom"},
                              {"relay", "blossom"}};

// Each syndrome is the check parity of a random qubit pattern from rng.bits at rate p, so it is
// always a syndrome the code can produce.
std::vector<Bytes> syndromes_of(const Layout& l, Rng& rng, std::size_t count, double p) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(test::parity(l.checks, rng.bits(l.n_qubits, p)));
    return out;
}

TEST(TwoStageDecoder, StagesDecodeIntoBuffersOfTheWholeCode) {
    // Stage 1's checks reach qubits 0..2 only; stage 2's reach 9. Stages sized by their own
    // checks would answer (ZeroFill) with zeros or (PrefixCopy) leave the tail unwritten.
    const Checks checks = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {5, 6}, {6, 9}};
    const std::vector<uint8_t> types = {1, 1, 0, 0, 0, 0};
    for (const char* kind : {"blossom", "sparse_blossom", "uf", "bposd"}) {
        for (const std::optional<std::size_t> n : {std::optional<std::size_t>{}, std::optional<std::size_t>{12}}) {
            SCOPED_TRACE(std::string(kind) + (n ? " n_qubits 12" : " n_qubits absent"));
            const TwoStageDecoder d(checks, types, n, kind, kind);
            // With n_qubits absent the count comes from the checks: the largest index, 9, plus one
            // gives 10; both stages must report the same whole-code count, not the reach of their
            // own checks.
            const std::size_t nq = n ? *n : 10;
            EXPECT_EQ(d.n_qubits(), nq);
            EXPECT_EQ(d.stage1().n_qubits(), nq);
            EXPECT_EQ(d.stage2().n_qubits(), nq);
            EXPECT_EQ(d.n_checks(), 6u);
        }
    }
}

TEST(TwoStageDecoder, DecodeIntoAndSerialRowsAllocateNothingOnceWarm) {
    Rng rng(301);
    const Layout l = surface(5);
    const std::vector<Bytes> syndromes = syndromes_of(l, rng, 40, 0.12);
    const std::size_t nc = l.checks.size(), nq = l.n_qubits;
    for (const Stages& st : kStages) {
        SCOPED_TRACE(std::string(st.x) + " / " + st.z);
        const TwoStageDecoder d(l.checks, l.types, std::nullopt, st.x, st.z);
        // Buffers start at 0xEE so any byte a decode leaves unwritten shows up as a mismatch
        // below.
        std::vector<Bytes> single(syndromes.size(), Bytes(nq, 0xEE));
        for (std::size_t i = 0; i < syndromes.size(); ++i) d.decode_into(syndromes[i], single[i]);
        Bytes packed, rows(syndromes.size() * nq, 0xEE);
        for (const Bytes& s : syndromes) packed.insert(packed.end(), s.begin(), s.end());
        // This first pass over every syndrome plus one serial decode_rows warms the decoder and
        // both stages, so the measured passes can reuse whatever these calls allocated.
        d.decode_rows(packed.data(), nc, syndromes.size(), rows.data(), kSerialRows);

        // thread_allocations counts this thread's allocations only, so decode_rows is run with
        // kSerialRows to keep every row on this thread where it is counted.
        const std::size_t before = test::thread_allocations();
        for (int pass = 0; pass < 3; ++pass)
            for (std::size_t i = 0; i < syndromes.size(); ++i) d.decode_into(syndromes[i], single[i]);
        d.decode_rows(packed.data(), nc, syndromes.size(), rows.data(), kSerialRows);
        EXPECT_EQ(test::thread_allocations() - before, 0u);

        for (std::size_t i = 0; i < syndromes.size(); ++i) {
            EXPECT_EQ(Bytes(rows.begin() + static_cast<std::ptrdiff_t>(i * nq),
                            rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * nq)),
                      single[i])
                << "row " << i;
            // decode returns a new buffer; matching it against the reused one shows that nothing
            // left in a reused buffer or in stage state changes the answer.
            EXPECT_EQ(single[i], d.decode(syndromes[i])) << "a fresh buffer, row " << i;
        }
    }
}

TEST(TwoStageDecoder, WrongLengthsGiveZerosInsideTheSpansOnly) {
    Rng rng(302);
    const Layout l = surface(3);
    const std::size_t nc = l.checks.size(), nq = l.n_qubits;
    const TwoStageDecoder d(l.checks, l.types, std::nullopt, "blossom", "blossom");
    // Under ZeroFill a call whose syndrome or buffer length is wrong writes zeros over the buffer
    // span and decodes nothing.
    EXPECT_EQ(d.length_rule(), LengthRule::ZeroFill);
    Bytes s = test::parity(l.checks, rng.bits(nq, 0.3));
    s[0] = 1;  // not all zero, so a decode that ran would answer something
    constexpr std::size_t kGuard = 8;
    // Each syndrome length (one short, exact, one long, zero) against each buffer length of the
    // same kinds; the one all-correct pair is skipped, leaving 15 wrong pairs.
    for (const std::size_t sl : {nc - 1, nc, nc + 1, std::size_t{0}}) {
        for (const std::size_t bl : {nq - 1, nq, nq + 1, std::size_t{0}}) {
            if (sl == nc && bl == nq) continue;
            // The syndrome store is all 1s and holds nc + 1 bytes after the front guard, so even
            // the nc + 1 span reads bytes that look like defects.
            Bytes syn(kGuard + nc + 1 + kGuard, 1);
            std::copy(s.begin(), s.end(), syn.begin() + kGuard);
            // The 0xA5 guards on both sides of the buffer span must survive every call, and a
            // zero-length span must leave every byte as it was.
            Bytes buf(kGuard + bl + kGuard, 0xA5);
            d.decode_into({syn.data() + kGuard, sl}, {buf.data() + kGuard, bl});
            Bytes expected(kGuard + bl + kGuard, 0xA5);
            std::fill_n(expected.begin() + kGuard, bl, uint8_t{0});
            EXPECT_EQ(buf, expected) << "syndrome " << sl << ", buffer " << bl;
        }
    }
}

TEST(TwoStageDecoder, InsidePoolTasksEqualsDirectCalls) {
    Rng rng(303);
    const Layout l = surface(7);
    const std::vector<Bytes> syndromes = syndromes_of(l, rng, 32, 0.1);
    const std::size_t nc = l.checks.size(), nq = l.n_qubits, rows = syndromes.size(), stride = nc + 2;
    for (const Stages& st : kStages) {
        SCOPED_TRACE(std::string(st.x) + " / " + st.z);
        const TwoStageDecoder d(l.checks, l.types, std::nullopt, st.x, st.z);
        Bytes expected;
        for (const Bytes& s : syndromes) {
            const Bytes c = d.decode(s);
            expected.insert(expected.end(), c.begin(), c.end());
        }
        Bytes in_tasks(rows * nq, 0xEE);
        // Each range from parallel_ranges decodes its rows straight into its own slice of in_tasks
        // through the one shared const decoder; the result must equal the serial direct decodes.
        parallel::parallel_ranges(rows, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) d.decode_into(syndromes[i], {in_tasks.data() + i * nq, nq});
        });
        EXPECT_EQ(in_tasks, expected);
        // Padding that looks like defects: a row that read it would decode differently.
        Bytes packed(rows * stride, 1);
        for (std::size_t i = 0; i < rows; ++i)
            std::copy(syndromes[i].begin(), syndromes[i].end(), packed.begin() + static_cast<std::ptrdiff_t>(i * stride));
        // Three min_task values, from 0 up to kSerialRows, must all give the direct decodes' rows.
        for (const std::size_t min_task : {std::size_t{0}, std::size_t{1}, kSerialRows}) {
            Bytes out(rows * nq, 0xEE);
            // stride is nc + 2, so row i starts at i·stride and its two trailing padding bytes of
            // 1 must not be read.
            d.decode_rows(packed.data(), stride, rows, out.data(), min_task);
            EXPECT_EQ(out, expected) << "min_task " << min_task;
        }
    }
}

}  // namespace
}  // namespace velnor
