/*
 * Tests the Union-Find decoding paths: the core decode_into, the C interface's single-shot, handle
 * and batch calls, the batch engines and the ordered GF(2) solver. One group counts this thread's
 * allocations around hot loops that run after a warm-up call, to show that a reused scratch
 * allocates nothing once it is sized. Another drives the C interface through null, length,
 * overflow and policy cases, and pins the exact last-error text and when it is set, kept or
 * cleared. The rest compare every path byte for byte with per-shot decoding, across several graphs
 * and batch sizes.
 */
#include "core/fast_uf.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bp/gf2.hpp"
#include "testing/test_alloc.hpp"
#include "testing/test_support.hpp"
#include "core/batch.hpp"
#include "core/cpu_batch.hpp"
#include "core/decoder.hpp"
#include "core/uf_core.hpp"
#include "velnor_decoder.h"

namespace velnor {
namespace {

using test::Bytes;
using test::Rng;

// Lets unique_ptr release C handles through the library's own free calls, so an ASSERT that
// returns early still frees them.
struct DecoderDeleter {
    void operator()(velnor_fast_decoder* d) const { velnor_fast_decoder_free(d); }
};
struct ScratchDeleter {
    void operator()(velnor_scratch* s) const { velnor_free_scratch(s); }
};
using DecoderPtr = std::unique_ptr<velnor_fast_decoder, DecoderDeleter>;
using ScratchPtr = std::unique_ptr<velnor_scratch, ScratchDeleter>;

/// Row-major matrix of a code whose checks all have the same weight.
std::vector<uint32_t> dense(const Checks& checks) {
    // Concatenates the checks. The result is a valid row-major matrix only when every check has
    // the same size, since the C create call takes one weight for all rows.
    std::vector<uint32_t> m;
    for (const auto& c : checks) m.insert(m.end(), c.begin(), c.end());
    return m;
}

// Takes the weight from the first check, so checks must be non-empty. Policy 0 is the Reject case
// and 1 the BestEffortVerified case, as the create table and the graph rebuilt in
// HandleAndBatchEqualSingleShot use them.
DecoderPtr create(const Checks& checks, std::size_t n_qubits, int32_t policy = 0) {
    const auto m = dense(checks);
    return DecoderPtr(velnor_fast_decoder_create_ex(m.data(), checks.size(), checks[0].size(), n_qubits, policy));
}

// A successful call leaves a null message; the placeholder keeps comparisons from reading a null
// pointer.
std::string last_error() {
    const char* m = velnor_last_error_message();
    return m == nullptr ? "<none>" : m;
}

/// Leaves a known last error on this thread.
void set_some_error() { ASSERT_EQ(velnor_decode_fast(nullptr, nullptr, 0, nullptr, 0), -1); }
// The text set_some_error leaves: all three pointers are null there, so each flag reads true.
const char* const kSomeError = "velnor_decode_fast: null pointer (decoder=true, syndrome=true, correction=true)";

// Nine qubits under four weight-4 checks, which only builds under the BestEffortVerified policy.
Checks plaquettes_3x3() { return {{0, 1, 3, 4}, {1, 2, 4, 5}, {3, 4, 6, 7}, {4, 5, 7, 8}}; }

// ---------------------------------------------------------------------------------------
// Allocation-free hot loops.

struct Workload {
    CheckGraph graph;
    // Paired by index with outputs; each output holds n_qubits bytes.
    std::vector<Bytes> syndromes;
    std::vector<Bytes> outputs;
};

// Sixty shots that cycle through error rates 0.02, 0.15 and 0.45 by i % 3. Even shots are parities
// of a random error, so a correction for them exists. Odd shots are random check bits and may have
// none. For example, i = 3 uses rate 0.02 and random bits.
Workload workload(CheckGraph g, Rng& rng, const Checks& checks) {
    Workload w{std::move(g), {}, {}};
    for (int i = 0; i < 60; ++i) {
        const double p = i % 3 == 0 ? 0.02 : (i % 3 == 1 ? 0.15 : 0.45);
        w.syndromes.push_back(i % 2 == 0 ? test::parity(checks, rng.bits(w.graph.n_qubits, p))
                                         : rng.bits(w.graph.n_checks, p));
        w.outputs.emplace_back(w.graph.n_qubits, 0);
    }
    return w;
}

TEST(AllocationFree, DecodeIntoWithReusedScratch) {
    Rng rng(41);
    const Checks checks = test::random_graphlike(rng, 300, 900, 0.2);
    CheckGraph weighted = CheckGraph::build(checks, std::nullopt);
    std::vector<double> w(weighted.n_qubits);
    for (auto& x : w) x = rng.uniform(0.1, 10);
    weighted.set_weights(w);
    std::vector<Workload> loads;
    // The unweighted graph is loaded first and the weighted one second, so both growth paths run
    // under the counter.
    loads.push_back(workload(CheckGraph::build(checks, std::nullopt), rng, checks));
    ASSERT_TRUE(test::unweighted_growth_completes(loads[0].graph));
    loads.push_back(workload(std::move(weighted), rng, checks));

    for (auto& load : loads) {
        UfScratch scratch;
        // prepare_scratch grows the buffers only when the graph is larger than any served before,
        // so after this call the counted passes should allocate nothing.
        decode_into(load.graph, load.syndromes[0], scratch, load.outputs[0]);  // warm-up
        // The count is per thread, so allocations elsewhere in the process cannot disturb the
        // difference.
        const std::size_t before = test::thread_allocations();
        for (int pass = 0; pass < 3; ++pass)
            for (std::size_t i = 0; i < load.syndromes.size(); ++i)
                decode_into(load.graph, load.syndromes[i], scratch, load.outputs[i]);
        EXPECT_EQ(test::thread_allocations() - before, 0u) << "weighted=" << load.graph.is_weighted();
        // The loop did real work: every correction reproduces its pairable syndrome.
        for (std::size_t i = 0; i < load.syndromes.size(); ++i) {
            // Odd-indexed random syndromes may have no correction at all; only those that
            // test::pairable accepts must be reproduced.
            if (test::pairable(load.graph, load.syndromes[i])) {
                EXPECT_EQ(test::parity(checks, load.outputs[i]), load.syndromes[i]);
            }
        }
    }
}

TEST(AllocationFree, DecodeHandleWithReusedScratch) {
    Rng rng(42);
    const Checks checks = test::repetition_code(400);
    // repetition_code(400) has 399 checks on 400 qubits, hence the syndrome length 399 below.
    DecoderPtr dec = create(checks, 400);
    ASSERT_TRUE(dec);
    ScratchPtr scratch(velnor_create_scratch());
    Workload load = workload(CheckGraph::build(checks, std::nullopt), rng, checks);
    // The first handle call sizes the handle's scratch outside the counted region.
    ASSERT_EQ(velnor_decode_fast_handle(dec.get(), load.syndromes[0].data(), 399, scratch.get(),
                                        load.outputs[0].data()),
              0);
    const std::size_t before = test::thread_allocations();
    int failures = 0;
    // Failures are counted, not asserted, inside the counted loop, because a failing gtest
    // assertion builds a message, which allocates.
    for (int pass = 0; pass < 3; ++pass)
        for (std::size_t i = 0; i < load.syndromes.size(); ++i)
            failures += velnor_decode_fast_handle(dec.get(), load.syndromes[i].data(), 399, scratch.get(),
                                                  load.outputs[i].data()) != 0;
    EXPECT_EQ(test::thread_allocations() - before, 0u);
    EXPECT_EQ(failures, 0);
    // Here every shot must be reproduced, the random odd-indexed ones included.
    for (std::size_t i = 0; i < load.syndromes.size(); ++i)
        EXPECT_EQ(test::parity(checks, load.outputs[i]), load.syndromes[i]);
    // The counter does see allocations: velnor_decode_fast pays for a scratch on every call.
    const std::size_t fresh_before = test::thread_allocations();
    // The plain call creates a scratch of its own, so the counter must rise; a zero would mean the
    // counter sees nothing.
    velnor_decode_fast(dec.get(), load.syndromes[1].data(), 399, load.outputs[1].data(), 400);
    EXPECT_GT(test::thread_allocations() - fresh_before, 0u);
}

TEST(AllocationFree, Gf2SolveOrderedWithReusedScratch) {
    Rng rng(43);
    const std::size_t n = 150, rows = 90;
    Checks checks(rows);
    for (auto& c : checks)
        for (uint32_t q = 0; q < n; ++q)
            if (rng.chance(0.1)) c.push_back(q);
    std::vector<Bytes> syndromes;
    for (int i = 0; i < 20; ++i) syndromes.push_back(test::parity(checks, rng.bits(n, 0.3)));
    // The elimination order and the free values stay fixed, so only the syndrome changes between
    // the counted solves.
    const auto order = rng.permutation(n);
    const Bytes free_values = rng.bits(n, 0.5);
    Gf2Scratch scratch;
    Bytes out(n);
    // The warm-up solve sizes the Gf2Scratch.
    ASSERT_TRUE(gf2_solve_ordered(checks, n, syndromes[0], order, free_values, scratch, out));
    const std::size_t before = test::thread_allocations();
    int failures = 0;
    // Each syndrome is the parity of a random error, so every solve is expected to succeed.
    for (const auto& s : syndromes) failures += !gf2_solve_ordered(checks, n, s, order, free_values, scratch, out);
    EXPECT_EQ(test::thread_allocations() - before, 0u);
    EXPECT_EQ(failures, 0);
}

// ---------------------------------------------------------------------------------------
// C interface.

TEST(CInterface, CreateRefusesWhatCannotBuild) {
    const auto plaquettes = dense(plaquettes_3x3());  // qubit 4 lies in four checks
    const auto rep = dense(test::repetition_code(5));
    set_some_error();
    struct Case {
        const char* name;
        const uint32_t* m;
        std::size_t n_checks, weight, n_qubits;
        int32_t policy;
        bool builds;
    };
    // One check of weight 2 whose second index is the largest uint32_t, out of range for 5 qubits
    // even under policy 1.
    const uint32_t max_index[] = {0, 0xFFFFFFFFu};
    // Policies other than 0 and 1 are refused. Qubit counts above the largest index build ("extra
    // qubits", even SIZE_MAX), while count 4 against index 4 does not.
    const Case cases[] = {
        {"weight 4, Reject", plaquettes.data(), 4, 4, 9, 0, false},
        {"weight 4, BestEffortVerified", plaquettes.data(), 4, 4, 9, 1, true},
        {"policy 2", plaquettes.data(), 4, 4, 9, 2, false},
        {"policy -1", rep.data(), 4, 2, 5, -1, false},
        {"repetition", rep.data(), 4, 2, 5, 0, true},
        {"extra qubits", rep.data(), 4, 2, 8, 0, true},
        {"null matrix", nullptr, 4, 2, 5, 0, false},
        {"check weight 0", rep.data(), 4, 0, 5, 0, false},
        {"no checks", rep.data(), 0, 2, 5, 0, false},
        {"n_qubits 0", rep.data(), 4, 2, 0, 0, false},
        {"index >= n_qubits", rep.data(), 4, 2, 4, 0, false},
        {"u32 max index", max_index, 1, 2, 5, 1, false},
        {"n_qubits SIZE_MAX", rep.data(), 4, 2, std::numeric_limits<std::size_t>::max(), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderPtr d(velnor_fast_decoder_create_ex(c.m, c.n_checks, c.weight, c.n_qubits, c.policy));
        EXPECT_EQ(d != nullptr, c.builds);
        // The plain create is checked only where it should match create_ex with policy 0.
        if (c.policy == 0) {
            DecoderPtr plain(velnor_fast_decoder_create(c.m, c.n_checks, c.weight, c.n_qubits));
            EXPECT_EQ(plain != nullptr, c.builds);
        }
        // set_some_error ran once before the loop, so its message has to survive every create,
        // whether it built or not.
        EXPECT_EQ(last_error(), kSomeError) << "create neither sets nor clears the last error";
    }
    // Freeing null is accepted by both free calls.
    velnor_fast_decoder_free(nullptr);
    velnor_free_scratch(nullptr);
}

struct NullCase {
    bool decoder, syndrome, correction;
};

TEST(CInterface, NullPointersAreReportedExactly) {
    const Checks checks = test::repetition_code(5);
    DecoderPtr dec = create(checks, 5);
    ASSERT_TRUE(dec);
    const Bytes s = {1, 0, 0, 1};
    const auto tf = [](bool null) { return null ? std::string("true") : std::string("false"); };
    // Masks 1 to 7 cover every non-empty set of null pointers: bit 0 is the decoder, bit 1 the
    // syndrome, bit 2 the correction. For example, mask 5 nulls the decoder and the correction.
    for (int mask = 1; mask < 8; ++mask) {
        const NullCase c{(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
        SCOPED_TRACE(mask);
        Bytes out(5, 0xEE);
        EXPECT_EQ(velnor_decode_fast(c.decoder ? nullptr : dec.get(), c.syndrome ? nullptr : s.data(), 4,
                                     c.correction ? nullptr : out.data(), 5),
                  -1);
        EXPECT_EQ(last_error(), "velnor_decode_fast: null pointer (decoder=" + tf(c.decoder) +
                                    ", syndrome=" + tf(c.syndrome) + ", correction=" + tf(c.correction) + ")");
        EXPECT_EQ(velnor_decode_fast_batch(c.decoder ? nullptr : dec.get(), c.syndrome ? nullptr : s.data(), 1,
                                           c.correction ? nullptr : out.data()),
                  -1);
        EXPECT_EQ(last_error(), "velnor_decode_fast_batch: null pointer (decoder=" + tf(c.decoder) +
                                    ", syndromes=" + tf(c.syndrome) + ", corrections_out=" + tf(c.correction) + ")");
        // Neither failing call wrote into the correction.
        EXPECT_EQ(out, Bytes(5, 0xEE));
        // The handle variant only returns -1 and leaves the last error alone.
        ScratchPtr scratch(velnor_create_scratch());
        EXPECT_EQ(velnor_decode_fast_handle(c.decoder ? nullptr : dec.get(), c.syndrome ? nullptr : s.data(), 4,
                                            scratch.get(), c.correction ? nullptr : out.data()),
                  -1);
        // A prefix at position 0 shows the message is still the one the batch call just set, so
        // the handle call left it alone.
        EXPECT_EQ(last_error().rfind("velnor_decode_fast_batch: null pointer", 0), 0u);
    }
    Bytes out(5, 0xEE);
    // A null scratch is refused like the other pointers, and nothing is written.
    EXPECT_EQ(velnor_decode_fast_handle(dec.get(), s.data(), 4, nullptr, out.data()), -1);
    EXPECT_EQ(out, Bytes(5, 0xEE));
}

TEST(CInterface, LengthMismatchAndLastErrorLifecycle) {
    const Checks checks = test::repetition_code(5);  // 4 checks, 5 qubits
    DecoderPtr dec = create(checks, 5);
    ASSERT_TRUE(dec);
    const Bytes s = {1, 0, 0, 0, 0};
    Bytes out(6, 0xEE);
    // The message names both length pairs, even though only the syndrome length is wrong here.
    EXPECT_EQ(velnor_decode_fast(dec.get(), s.data(), 3, out.data(), 5), -2);
    EXPECT_EQ(last_error(),
              "velnor_decode_fast: length mismatch (syndrome_len=3 != n_checks=4, or correction_len=5 != n_qubits=5)");
    EXPECT_EQ(velnor_decode_fast(dec.get(), s.data(), 4, out.data(), 6), -2);
    const std::string first = last_error();
    EXPECT_EQ(first,
              "velnor_decode_fast: length mismatch (syndrome_len=4 != n_checks=4, or correction_len=6 != n_qubits=5)");
    // A second read returns the same text.
    EXPECT_EQ(last_error(), first) << "reading does not clear";
    EXPECT_EQ(out, Bytes(6, 0xEE));

    // Another thread's failures never show here.
    std::thread([] { velnor_decode_fast(nullptr, nullptr, 0, nullptr, 0); }).join();
    // Last errors are per thread: the failing call on the other thread set only its own.
    EXPECT_EQ(last_error(), first);

    // The handle trusts nothing but syndrome_len: a wrong one is refused without a message.
    ScratchPtr scratch(velnor_create_scratch());
    // Syndrome length 5 against 4 checks is refused, and nothing is written.
    EXPECT_EQ(velnor_decode_fast_handle(dec.get(), s.data(), 5, scratch.get(), out.data()), -2);
    EXPECT_EQ(out, Bytes(6, 0xEE));
    EXPECT_EQ(velnor_decode_fast_handle(dec.get(), s.data(), 4, scratch.get(), out.data()), 0);
    // The handle takes no correction length and writes exactly n_qubits bytes. The expected
    // correction flips qubit 0 alone, and byte 5 keeps 0xEE.
    EXPECT_EQ(out, (Bytes{1, 0, 0, 0, 0, 0xEE}));
    EXPECT_EQ(last_error(), first) << "the handle path never touches the last error";

    EXPECT_EQ(velnor_decode_fast(dec.get(), s.data(), 4, out.data(), 5), 0);
    EXPECT_EQ(velnor_last_error_message(), nullptr) << "success clears the last error";
    set_some_error();
    // A successful batch call clears the last error just as a single shot does.
    EXPECT_EQ(velnor_decode_fast_batch(dec.get(), s.data(), 1, out.data()), 0);
    EXPECT_EQ(velnor_last_error_message(), nullptr);
}

TEST(CInterface, BatchOverflowAndEmptyBatch) {
    const std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // 2 checks, 9 qubits: a batch size can overflow with n_qubits but not with n_checks.
    DecoderPtr dec = create({{0, 1}, {1, 2}}, 9);
    ASSERT_TRUE(dec);
    const Bytes s = {1, 1};
    Bytes out(9, 0xEE);
    // kMax × 2 overflows, and the n_checks product is reported.
    EXPECT_EQ(velnor_decode_fast_batch(dec.get(), s.data(), kMax, out.data()), -3);
    EXPECT_EQ(last_error(), "velnor_decode_fast_batch: batch_size " + std::to_string(kMax) +
                                " * n_checks 2 overflows usize");
    // kMax/4 × 2 still fits, but kMax/4 × 9 overflows, so this time the message names n_qubits.
    EXPECT_EQ(velnor_decode_fast_batch(dec.get(), s.data(), kMax / 4, out.data()), -3);
    EXPECT_EQ(last_error(), "velnor_decode_fast_batch: batch_size " + std::to_string(kMax / 4) +
                                " * n_qubits 9 overflows usize");
    EXPECT_EQ(out, Bytes(9, 0xEE));
    // A batch of zero succeeds, writes nothing and clears the error set just before.
    EXPECT_EQ(velnor_decode_fast_batch(dec.get(), s.data(), 0, out.data()), 0);
    EXPECT_EQ(out, Bytes(9, 0xEE)) << "an empty batch writes nothing";
    EXPECT_EQ(velnor_last_error_message(), nullptr);
}

/// Graphs the C interface and the batch engines are checked on.
struct CCode {
    const char* name;
    Checks checks;
    std::size_t n_qubits;
    int32_t policy;
};

// Only the plaquettes entry uses policy 1. BatchEngines skips it, building Reject graphs from the
// rest.
std::vector<CCode> c_codes() {
    return {
        {"repetition 30", test::repetition_code(30), 30, 0},
        {"ring 12 + 3 edgeless", test::ring_code(12), 15, 0},
        {"plaquettes, verified", plaquettes_3x3(), 9, 1},
        {"repetition 7", test::repetition_code(7), 7, 0},
    };
}

// The handle path equals velnor_decode_fast whichever graphs the scratch served before;
// the batch equals per-shot decoding byte for byte, also across parallel leaves.
TEST(CInterface, HandleAndBatchEqualSingleShot) {
    Rng rng(44);
    const auto codes = c_codes();
    std::vector<DecoderPtr> decs;
    for (const auto& c : codes) {
        decs.push_back(create(c.checks, c.n_qubits, c.policy));
        ASSERT_TRUE(decs.back()) << c.name;
    }
    ScratchPtr scratch(velnor_create_scratch());
    for (int shot = 0; shot < 400; ++shot) {
        // A random code each shot, so the one scratch keeps switching between graphs of different
        // sizes.
        const std::size_t i = rng.below(codes.size());
        const auto& c = codes[i];
        // Random check bits rather than parities: some shots may have no correction, so only
        // agreement between paths is checked.
        const Bytes s = rng.bits(c.checks.size(), rng.uniform(0.05, 0.6));
        // Different fill bytes, so a byte that one path leaves unwritten shows up as a mismatch.
        Bytes a(c.n_qubits, 0xEE), b(c.n_qubits, 0xDD);
        ASSERT_EQ(velnor_decode_fast(decs[i].get(), s.data(), s.size(), a.data(), a.size()), 0);
        ASSERT_EQ(velnor_decode_fast_handle(decs[i].get(), s.data(), s.size(), scratch.get(), b.data()), 0);
        ASSERT_EQ(a, b) << c.name << " shot " << shot;
        // And both equal the core's decode on a graph built from the same checks.
        const CheckGraph g = CheckGraph::build(c.checks, c.n_qubits,
                                               c.policy == 1 ? HyperedgePolicy::BestEffortVerified : HyperedgePolicy::Reject);
        UfScratch us;
        Bytes ref(c.n_qubits);
        decode_auto(g, s, us, ref);
        ASSERT_EQ(a, ref);
    }
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const auto& c = codes[i];
        SCOPED_TRACE(c.name);
        // 1000 shots exceed fast_min_task for every code here: the largest, 30 qubits, gives
        // max(64, 120) = 120 shots a leaf.
        const std::size_t batch = 1000, m = c.checks.size();
        const Bytes all = rng.bits(batch * m, 0.2);
        Bytes out(batch * c.n_qubits, 0xEE);
        ASSERT_EQ(velnor_decode_fast_batch(decs[i].get(), all.data(), batch, out.data()), 0);
        for (std::size_t j = 0; j < batch; ++j) {
            Bytes one(c.n_qubits);
            // Shot j's syndrome starts at byte j × m; its correction is compared with bytes j ×
            // n_qubits onward of the batch output.
            velnor_decode_fast(decs[i].get(), all.data() + j * m, m, one.data(), one.size());
            ASSERT_TRUE(std::equal(one.begin(), one.end(), out.begin() + static_cast<std::ptrdiff_t>(j * c.n_qubits)))
                << "shot " << j;
        }
    }
}

// The engines behind the Python batch classes equal per-shot decoding on Reject graphs
// (unweighted and weighted), for batch sizes on both sides of their parallel thresholds.
TEST(BatchEngines, EqualPerShotDecoding) {
    Rng rng(45);
    std::vector<CheckGraph> graphs;
    for (const auto& c : c_codes())
        if (c.policy == 0) graphs.push_back(CheckGraph::build(c.checks, c.n_qubits));
    // A weighted repetition code with lengths drawn from 0.2 to 5, so weighted growth goes through
    // the engines too.
    CheckGraph w = CheckGraph::build(test::repetition_code(30), std::nullopt);
    std::vector<double> weights(30);
    for (auto& x : weights) x = rng.uniform(0.2, 5);
    w.set_weights(weights);
    graphs.push_back(std::move(w));

    for (const auto& graph : graphs) {
        const UnionFindEngine engine(graph);
        // The engine's own graph is used from here on, so expectations and engine calls share one
        // graph.
        const CheckGraph& g = engine.graph();
        SCOPED_TRACE(std::to_string(g.n_checks) + " checks, weighted=" + std::to_string(g.is_weighted()));
        // Batch size 0 checks that an empty batch writes nothing and compares equal as an empty
        // vector.
        for (const std::size_t batch : {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{32},
                                        std::size_t{300}}) {
            // Each padded row holds m syndrome bytes followed by three extra bytes. For example,
            // 29 checks give a stride of 32, with row j starting at byte 32j.
            const std::size_t m = g.n_checks, n = g.n_qubits, stride = m + 3;
            const Bytes padded = rng.bits(batch * stride, 0.25);
            Bytes tight(batch * m);
            for (std::size_t j = 0; j < batch; ++j)
                std::copy_n(padded.begin() + static_cast<std::ptrdiff_t>(j * stride), m,
                            tight.begin() + static_cast<std::ptrdiff_t>(j * m));
            Bytes expected(batch * n);
            for (std::size_t j = 0; j < batch; ++j) {
                // A new scratch per shot, so the expected output does not depend on scratch reuse.
                UfScratch fresh;
                decode_auto(g, {tight.data() + j * m, m}, fresh, {expected.data() + j * n, n});
            }
            Bytes out(batch * n, 0xEE);
            // The leaf minimum is the one the fast front ends use: 120 shots for the 30-qubit
            // codes.
            engine.decode_rows(tight.data(), m, batch, out.data(), fast_min_task(g));
            EXPECT_EQ(out, expected) << "parallel, batch " << batch;
            std::fill(out.begin(), out.end(), 0xEE);
            batch_engine_decode(engine, tight.data(), out.data(), batch);
            EXPECT_EQ(out, expected) << "batch engine, batch " << batch;
            for (const std::size_t pool : {std::size_t{1}, std::size_t{64}}) {
                std::fill(out.begin(), out.end(), 0xEE);
                // Pool sizes 1 and 64 are both checked against the same expected output.
                pooled_batch_decode(g, tight.data(), out.data(), batch, pool);
                EXPECT_EQ(out, expected) << "pooled " << pool << ", batch " << batch;
            }
            std::fill(out.begin(), out.end(), 0xEE);
            // Rows are read straight from the padded buffer at stride m + 3 with a leaf minimum of
            // 1, so the three extra bytes after each row must be skipped.
            engine.decode_rows(padded.data(), stride, batch, out.data(), 1);
            EXPECT_EQ(out, expected) << "strided rows, batch " << batch;
        }
    }
}

}  // namespace
}  // namespace velnor
