/*
 * Builds the parity checks and logical observable of four code families, draws bit-flip errors per
 * qubit from a fixed-seed ChaCha12 stream, and counts how often Blossom matching and the hybrid
 * decoder leave the observable flipped. ler_record ties these together. It builds the code with
 * ler_code, trains the hybrid decoder when the rate is positive, takes every shot's error from
 * ler_errors, computes its syndrome and scores both corrections with logical_flipped.
 * ler_records_of runs rows in order, and ler_records runs the nine-row table.
 */
#include "measure/ler_benchmark.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "learned/hybrid_decoder.hpp"
#include "matching/blossom.hpp"
#include "measure/chacha.hpp"

namespace velnor::measure {

namespace {

// Size of the hybrid decoder's network and its training budget in every scenario.
constexpr std::size_t kHidden = 16;
constexpr std::size_t kLayers = 2;
constexpr std::size_t kTrainSamples = 500;
constexpr std::size_t kTrainEpochs = 3;
constexpr std::size_t kTrainBpIterations = 20;

// Qubit (r, c) of a d × d grid is r·d + c. Each inner 2 × 2 square becomes a four-qubit check, and
// each pair along the top and bottom rows becomes a two-qubit check. Both kinds are split between
// two lists by position parity, and list b is returned with list a appended, d² − 1 checks in all.
// For d = 3, the square at (0, 1) goes to a because 0 + 1 is odd, and the top pair at c = 0 also
// goes to a.
Checks rotated_surface(std::size_t d) {
    auto q = [d](std::size_t r, std::size_t c) { return static_cast<uint32_t>(r * d + c); };
    Checks a, b;
    for (std::size_t r = 0; r + 1 < d; ++r)
        for (std::size_t c = 0; c + 1 < d; ++c) {
            std::vector<uint32_t> check{q(r, c), q(r, c + 1), q(r + 1, c), q(r + 1, c + 1)};
            ((r + c) % 2 == 1 ? a : b).push_back(std::move(check));
        }
    for (std::size_t c = 0; c + 1 < d; ++c) {
        (c % 2 == 1 ? b : a).push_back({q(0, c), q(0, c + 1)});
        ((c + d) % 2 == 1 ? a : b).push_back({q(d - 1, c), q(d - 1, c + 1)});
    }
    for (auto& check : a) b.push_back(std::move(check));
    return b;
}

// Horizontal qubits are 0 … d² − 1 and vertical ones d² … 2d² − 1, with wrapping row and column
// indices. Each loop adds d² four-qubit checks, two horizontal and two vertical qubits each, so
// there are 2d² in all, which is 50 for d = 5.
Checks toric(std::size_t d) {
    auto h = [d](std::size_t r, std::size_t c) { return static_cast<uint32_t>((r % d) * d + c % d); };
    auto v = [d](std::size_t r, std::size_t c) { return static_cast<uint32_t>(d * d + (r % d) * d + c % d); };
    Checks checks;
    // r - 1 and c - 1 are taken mod d: add d before subtracting.
    for (std::size_t r = 0; r < d; ++r)
        for (std::size_t c = 0; c < d; ++c) checks.push_back({h(r, c + d - 1), h(r, c), v(r + d - 1, c), v(r, c)});
    for (std::size_t r = 0; r < d; ++r)
        for (std::size_t c = 0; c < d; ++c) checks.push_back({h(r, c), h(r + 1, c), v(r, c), v(r, c + 1)});
    return checks;
}

// Rows alternate between d and d − 1 qubits over 2d − 1 rows, and start[r] indexes row r's first
// qubit, so n_qubits = d² + (d − 1)², which is 13 for d = 3. Each check tries (t, c), (t, c + 1),
// (t + 1, c) and (t + 2, c) and drops positions past a row's end. For d = 3, t = 1 and c = 1, this
// yields {4, 6, 9}.
Checks unrotated_surface(std::size_t d, std::size_t& n_qubits) {
    const std::size_t rows = 2 * d - 1;
    std::vector<std::size_t> start(rows + 1, 0);
    auto length = [d](std::size_t r) { return r % 2 == 0 ? d : d - 1; };
    for (std::size_t r = 0; r < rows; ++r) start[r + 1] = start[r] + length(r);
    n_qubits = start[rows];
    Checks checks;
    for (std::size_t t = 0; t + 2 <= rows; ++t)  // t = 0 … 2d − 3
        for (std::size_t c = 0; c + 1 < d; ++c) {
            std::vector<uint32_t> check;
            auto add = [&](std::size_t r, std::size_t col) {
                if (r < rows && col < length(r)) check.push_back(static_cast<uint32_t>(start[r] + col));
            };
            add(t, c);
            add(t, c + 1);
            add(t + 1, c);
            add(t + 2, c);
            checks.push_back(std::move(check));
        }
    return checks;
}

/// Draws the shot's error: one 64-bit value per qubit, flipped below p · 2^64.
class ErrorSampler {
public:
    ErrorSampler(double p) : p_(p) {
        // p · 2^64 is exact in double; a draw is below it exactly when it is below its ceiling.
        if (p_ > 0.0 && p_ < 1.0) threshold_ = static_cast<uint64_t>(std::ceil(std::ldexp(p_, 64)));
    }

    void draw(ChaCha12Rng& rng, std::span<uint8_t> error) const {
        // Rates of 0 or below and 1 or above take no draws from the stream. A NaN rate fails all
        // three tests, reaches the last branch with threshold_ still 0 and flips nothing.
        if (p_ <= 0.0) {
            std::fill(error.begin(), error.end(), uint8_t{0});
        } else if (p_ >= 1.0) {
            std::fill(error.begin(), error.end(), uint8_t{1});
        } else {
            // Each qubit consumes one 64-bit draw, so one block covers eight qubits. For p = 0.5
            // the threshold is 2^63, so a qubit flips exactly when its draw's top bit is clear.
            for (uint8_t& e : error) e = rng.next_u64() < threshold_ ? 1 : 0;
        }
    }

private:
    double p_;
    uint64_t threshold_ = 0;
};

// Takes the low bit of error XOR correction on each support qubit. An odd total means the residual
// flips the observable, which counts as a logical failure.
bool logical_flipped(std::span<const uint8_t> error, std::span<const uint8_t> correction,
                     const std::vector<uint32_t>& support) {
    uint8_t parity = 0;
    for (uint32_t q : support) parity ^= (error[q] ^ correction[q]) & 1u;
    return parity != 0;
}

}  // namespace

// The distance is ignored for Steane, which is the fixed seven-qubit code with three checks. For
// both surface families the observable is qubits 0 … d − 1, the whole first row, since start[0] is
// 0 and that row holds d qubits. For the torus it is the horizontal qubits h(r, 0).
LerCode ler_code(LerFamily family, std::size_t d) {
    LerCode code;
    switch (family) {
        case LerFamily::RotatedSurface:
            code.checks = rotated_surface(d);
            code.n_qubits = d * d;
            for (std::size_t q = 0; q < d; ++q) code.logical.push_back(static_cast<uint32_t>(q));
            break;
        case LerFamily::Toric:
            code.checks = toric(d);
            code.n_qubits = 2 * d * d;
            for (std::size_t r = 0; r < d; ++r) code.logical.push_back(static_cast<uint32_t>(r * d));
            break;
        case LerFamily::UnrotatedSurface:
            code.checks = unrotated_surface(d, code.n_qubits);
            for (std::size_t q = 0; q < d; ++q) code.logical.push_back(static_cast<uint32_t>(q));
            break;
        case LerFamily::Steane:
            code.checks = {{3, 4, 5, 6}, {1, 2, 5, 6}, {0, 2, 4, 6}};
            code.n_qubits = 7;
            code.logical = {0, 1, 2};
            break;
    }
    return code;
}

// Built once on first call. Rows 0 and 4 both use 25 qubits and 10000 shots, so they read the same
// draws; since the threshold grows with p, every flip in the p = 0.01 row also appears in the p =
// 0.04 row.
const std::array<LerScenario, 9>& ler_scenarios() {
    static const std::array<LerScenario, 9> table{{
        {"Rotated Surface d=5, p=0.01", LerFamily::RotatedSurface, 5, 0.01, 10000},
        {"Rotated Surface d=7, p=0.005", LerFamily::RotatedSurface, 7, 0.005, 10000},
        {"Rotated Surface d=9, p=0.003", LerFamily::RotatedSurface, 9, 0.003, 10000},
        {"Empty syndrome (d=5)", LerFamily::RotatedSurface, 5, 0.0, 1000},
        {"High noise p=0.04 (d=5)", LerFamily::RotatedSurface, 5, 0.04, 10000},
        {"Large code d=13, p=0.006", LerFamily::RotatedSurface, 13, 0.006, 5000},
        {"Toric d=5, p=0.01", LerFamily::Toric, 5, 0.01, 5000},
        {"Unrotated Surface d=5, p=0.01", LerFamily::UnrotatedSurface, 5, 0.01, 5000},
        {"Color code d=3 (Steane [[7,1,3]]), p=0.01", LerFamily::Steane, 3, 0.01, 5000},
    }};
    return table;
}

const std::array<uint8_t, 32>& ler_sampler_seed() {
    // An arbitrary constant; changing it changes every count in the table.
    static const std::array<uint8_t, 32> seed{0x3a, 0x91, 0x5c, 0x07, 0xe2, 0x4f, 0xb8, 0x16, 0x6d, 0xa3, 0x29,
                                              0xf0, 0x85, 0x1e, 0xc4, 0x7b, 0x52, 0x0d, 0x9e, 0x63, 0xaf, 0x38,
                                              0xd1, 0x4a, 0x17, 0xec, 0x70, 0xb5, 0x2c, 0x89, 0xfe, 0x46};
    return seed;
}

// Each call starts a fresh generator at block 0, and shot k reads draws from k·n_qubits onwards.
// The result therefore depends only on p, shots and n_qubits, and a larger shots value extends the
// same rows rather than changing them.
std::vector<uint8_t> ler_errors(double p, std::size_t shots, std::size_t n_qubits) {
    std::vector<uint8_t> errors(shots * n_qubits);
    ChaCha12Rng rng(ler_sampler_seed());
    const ErrorSampler sampler(p);
    for (std::size_t shot = 0; shot < shots; ++shot)
        sampler.draw(rng, std::span<uint8_t>(errors).subspan(shot * n_qubits, n_qubits));
    return errors;
}

nlohmann::ordered_json ler_record(const LerScenario& s) {
    const LerCode code = ler_code(s.family, s.distance);
    const std::size_t n = code.n_qubits;
    const std::size_t nc = code.checks.size();

    const std::unique_ptr<BlossomDecoder> baseline = BlossomDecoder::build(code.checks, n, std::nullopt);
    HybridDecoder hybrid(code.checks, n, nullptr, nullptr, nullptr, kHidden, kLayers);
    // Training runs before any shot and is skipped at rate 0, as in the empty-syndrome row. The
    // errors come from ler_errors, so training does not change which shots are decoded.
    if (s.phys_error > 0.0) hybrid.train_bp(kTrainSamples, kTrainEpochs, s.phys_error, kTrainBpIterations);

    const std::vector<uint8_t> errors = ler_errors(s.phys_error, s.shots, n);
    std::vector<uint8_t> syndrome(nc), base_fix(n), hybrid_fix(n);
    std::size_t base_errors = 0, hybrid_errors = 0;
    for (std::size_t shot = 0; shot < s.shots; ++shot) {
        const auto error = std::span<const uint8_t>(errors).subspan(shot * n, n);
        // A check's syndrome bit is the XOR of the error over its qubits, and both decoders
        // receive the same syndrome.
        for (std::size_t c = 0; c < nc; ++c) {
            uint8_t parity = 0;
            for (uint32_t q : code.checks[c]) parity ^= error[q];
            syndrome[c] = parity;
        }
        baseline->decode_into(syndrome, base_fix);
        hybrid.decode_hybrid(syndrome, hybrid_fix);
        if (logical_flipped(error, base_fix, code.logical)) ++base_errors;
        if (logical_flipped(error, hybrid_fix, code.logical)) ++hybrid_errors;
    }

    const double shots = static_cast<double>(s.shots);
    nlohmann::ordered_json rec;
    rec["name"] = std::string(s.name);
    rec["distance"] = s.distance;
    rec["phys_error"] = s.phys_error;
    rec["shots"] = s.shots;
    // Zero shots give a rate of 0.0 instead of dividing 0 by 0. ordered_json keeps the keys in the
    // order they are set here.
    rec["velnor_ler"] = s.shots > 0 ? static_cast<double>(hybrid_errors) / shots : 0.0;
    rec["blossom_ler"] = s.shots > 0 ? static_cast<double>(base_errors) / shots : 0.0;
    rec["velnor_errors"] = hybrid_errors;
    rec["blossom_errors"] = base_errors;
    rec["noise_model"] = "code_capacity";
    return rec;
}

// An empty span gives an empty JSON array.
nlohmann::ordered_json ler_records_of(std::span<const LerScenario> rows) {
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (const LerScenario& s : rows) records.push_back(ler_record(s));
    return records;
}

nlohmann::ordered_json ler_records() { return ler_records_of(ler_scenarios()); }

}  // namespace velnor::measure
