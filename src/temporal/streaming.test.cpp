// The legacy OR history: decode_rounds leaves the ring exactly as the same rows ingested one
// by one would (slots, next slot, filled) for streams shorter than, equal to and longer than
// the ring, and ingesting and decoding allocate nothing once warm.
#include "temporal/streaming.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_alloc.hpp"
#include "testing/test_support.hpp"

namespace velnor {
namespace {

using test::Bytes;
using test::Rng;

// Gathers the detection events of every held legacy round, oldest first. The oldest round is XORed
// against zeros, so equal event lists mean equal held rounds in the same order. In space-time mode
// filled() is 0 and the list is empty.
std::vector<Bytes> history_of(const StreamingDecoder& d) {
    std::vector<Bytes> h;
    for (std::size_t i = 0; i < d.filled(); ++i) {
        h.emplace_back(d.n_checks());
        d.detector_events(i, h.back());
    }
    return h;
}

// The static arrays are sized from the first call's checks and n and never rebuilt, so every call
// must pass the same code; all calls here use the 131-qubit repetition code.
std::unique_ptr<StreamingDecoder> make(bool space_time, const Checks& checks, std::size_t n, std::size_t h) {
    if (!space_time) return std::make_unique<StreamingDecoder>(checks, std::nullopt, h);
    static const std::vector<int64_t> types(checks.size(), 0);
    static const std::vector<double> p_data(n, 0.05), p_meas(checks.size(), 0.05);
    return std::make_unique<StreamingDecoder>(checks, std::nullopt, h, SpaceTimeArgs{types, p_data, p_meas});
}

// Bytes of 1 or 3 give both paths values with more than bit 0 set. The t values cover an empty
// stream, fewer rows than the ring, exactly h, one past h and several wraps. For example, t = 17
// with h = 5 keeps rows 12..16 and leaves next at 17 mod 5 = 2.
TEST(StreamingDecoder, DecodeRoundsLeavesTheStateOfTheUpdates) {
    const Checks checks = test::repetition_code(131);  // 130 checks: three words, the last partial
    const std::size_t m = checks.size(), h = 5;
    Rng rng(7);
    for (bool space_time : {false, true}) {
        for (std::size_t t : {0u, 1u, 4u, 5u, 6u, 17u}) {
            SCOPED_TRACE(testing::Message() << (space_time ? "space-time, " : "legacy, ") << t << " rows");
            std::vector<uint8_t> rows(t * m);
            for (auto& x : rows) x = rng.chance(0.05) ? static_cast<uint8_t>(1 + 2 * rng.below(2)) : 0;
            auto stepped = make(space_time, checks, 131, h), whole = make(space_time, checks, 131, h);
            // A stale all-ones round that decode_rounds must flush before it reads the stream.
            whole->ingest(Bytes(m, 1));  // decode_rounds starts over
            // b starts as 0xEE so the test fails unless decode_rounds overwrites every byte,
            // including the t = 0 case where stepped never decodes and a stays zero.
            Bytes a(stepped->n_qubits(), 0), b(stepped->n_qubits(), 0xEE);
            for (std::size_t r = 0; r < t; ++r) {
                stepped->ingest(std::span<const uint8_t>(rows.data() + r * m, m));
                stepped->decode_history(a);
            }
            whole->decode_rounds(rows.data(), t, b);
            EXPECT_EQ(a, b);
            EXPECT_EQ(whole->filled(), space_time ? 0 : std::min(t, h));
            EXPECT_EQ(history_of(*whole), history_of(*stepped));
            // Further ingests land in the next slot and overwrite the oldest one, so they expose
            // any difference in next or filled that equal histories alone would hide.
            for (int more = 0; more < 3; ++more) {
                const Bytes r = rng.bits(m, 0.05);
                stepped->ingest(r);
                whole->ingest(r);
                stepped->decode_history(a);
                whole->decode_history(b);
                EXPECT_EQ(a, b) << "update " << more << " after the stream";
            }
            EXPECT_EQ(history_of(*whole), history_of(*stepped));
        }
    }
}

// Only the legacy mode is built here. The first ingest and decode warm the leased per-thread
// scratch. Counting then covers 30 ingests into a ring of 6, a 30-row decode_rounds that packs
// only its last 6 rows, a flush and a 3-row decode_rounds.
TEST(StreamingDecoder, IngestDecodeAndDecodeRoundsAllocateNothingOnceWarm) {
    const Checks checks = test::rotated_surface_faces(9, true);
    const std::size_t m = checks.size();
    StreamingDecoder d(checks, std::nullopt, 6);
    Rng rng(8);
    std::vector<Bytes> rounds;
    for (int t = 0; t < 30; ++t) rounds.push_back(rng.bits(m, 0.05));
    std::vector<uint8_t> flat;
    for (const Bytes& r : rounds) flat.insert(flat.end(), r.begin(), r.end());
    Bytes correction(d.n_qubits());
    d.ingest(rounds[0]);
    d.decode_history(correction);
    const std::size_t before = test::thread_allocations();
    for (const Bytes& r : rounds) {
        d.ingest(r);
        d.decode_history(correction);
    }
    d.decode_rounds(flat.data(), rounds.size(), correction);
    d.flush();
    d.decode_rounds(flat.data(), 3, correction);
    EXPECT_EQ(test::thread_allocations() - before, 0u);
}

}  // namespace
}  // namespace velnor
