#include "matching/two_stage_decoder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bp/bp_osd.hpp"
#include "common/errors.hpp"
#include "common/parallel.hpp"
#include "common/scratch.hpp"
#include "common/sizes.hpp"
#include "core/check_graph.hpp"
#include "matching/blossom.hpp"
#include "matching/sparse_blossom.hpp"

namespace velnor {

namespace {

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

/// Decimal exponent of the leading non-zero digit of a validated decimal literal plus its
/// explicit exponent: positive for magnitudes too large for a double, negative for ones
/// too small. Only asked about text that from_chars found out of range.
long long magnitude_of(std::string_view body) {
    const std::size_t e_pos = body.find('e');
    const std::string_view mant = body.substr(0, e_pos);
    long long exp10 = 0;
    if (e_pos != std::string_view::npos) {
        std::string_view ex = body.substr(e_pos + 1);
        const bool negative = !ex.empty() && ex[0] == '-';
        if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
        for (char ch : ex) exp10 = std::min<long long>(exp10 * 10 + (ch - '0'), 1'000'000'000);
        if (negative) exp10 = -exp10;
    }
    const std::size_t dot = std::min(mant.find('.'), mant.size());
    const std::size_t lead = mant.find_first_not_of("0.");
    if (lead == std::string_view::npos) return -1;  // zero
    const long long lead_exp = lead < dot ? static_cast<long long>(dot - lead) - 1
                                          : -static_cast<long long>(lead - dot);
    return lead_exp + exp10;
}

/// An unsigned float literal, "inf", "infinity" or "nan" (the sign already removed).
std::optional<double> parse_unsigned_float(std::string_view body) {
    if (body.empty()) return std::nullopt;
    if (body == "inf" || body == "infinity") return std::numeric_limits<double>::infinity();
    if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (!is_digit(body[0]) && body[0] != '.') return std::nullopt;
    if (!std::all_of(body.begin(), body.end(), [](char ch) { return is_digit(ch) || ch == '.' || ch == 'e' || ch == '+' || ch == '-'; }))
        return std::nullopt;
    double v = 0.0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) return magnitude_of(body) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    if (ec != std::errc{}) return std::nullopt;
    return v;
}

/// A float parameter of a normalised stage text: a decimal literal ("1", "2.5", ".5", "5.",
/// "1e3", "1e-3", "+0.02", "-1") or "inf", "infinity", "nan", each with an optional sign.
/// Values beyond the double range become infinite or zero; anything else (spaces, hex,
/// "nan(...)", a bare "." or "e") is nullopt.
std::optional<double> parse_float(std::string_view text) {
    std::string_view body = text;
    const bool negative = !body.empty() && body[0] == '-';
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    const std::optional<double> magnitude = parse_unsigned_float(body);
    if (!magnitude) return std::nullopt;
    return negative ? -*magnitude : *magnitude;
}

/// An unsigned decimal with an optional leading "+"; nullopt when empty, signed, not all
/// digits, or too large.
std::optional<std::size_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
    std::size_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::unique_ptr<Decoder> build_stage(const StageSpec& spec, const Checks& checks, std::size_t n_qubits) {
    // Every stage gets the whole code's qubit count, so its corrections have exactly the
    // length of the buffers the decode combines (a stage that sized itself from its own
    // checks would leave the tail of a longer buffer as it was, or refuse it entirely).
    switch (spec.kind) {
        case StageSpec::Kind::Blossom:
            return BlossomDecoder::build(checks, n_qubits, std::nullopt);
        case StageSpec::Kind::SparseBlossom:
            return std::make_unique<SparseBlossomDecoder>(checks, n_qubits, std::nullopt);
        case StageSpec::Kind::UnionFind:
            try {
                return std::make_unique<UnionFindEngine>(CheckGraph::build(checks, n_qubits, HyperedgePolicy::Reject));
            } catch (const ValueError& e) {
                throw ValueError(fmt::format("UnionFind stage: {}", e.message()));
            }
        case StageSpec::Kind::BpOsd:
            return std::make_unique<BpOsdDecoder>(checks, n_qubits, spec.error_rate, BpMethod::Exact, spec.osd_order);
    }
    return nullptr;
}

}  // namespace

std::string normalise_stage_text(std::string_view text) {
    std::string out(text);
    // "-" is an alternative spelling of "_" in names only: a parameter such as "1e-3" keeps
    // its sign, which would otherwise turn it into text that silently parses as the default.
    const std::size_t name_end = std::min(out.find(':'), out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        char& ch = out[i];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        else if (ch == '-' && i < name_end) ch = '_';
    }
    return out;
}

StageSpec StageSpec::parse(std::string_view text) {
    const std::string norm = normalise_stage_text(text);
    const std::string_view all(norm);
    // name[:p1[:p2]]; a further ":" part is no parameter of any stage and is ignored.
    std::string_view parts[3];
    bool present[3] = {false, false, false};
    std::size_t start = 0;
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t colon = all.find(':', start);
        parts[k] = all.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        present[k] = true;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    const std::string_view name = parts[0];
    StageSpec spec;
    if (name == "blossom") {
        spec.kind = Kind::Blossom;
    } else if (name == "sparse_blossom" || name == "sparseblossom") {
        spec.kind = Kind::SparseBlossom;
    } else if (name == "unionfind" || name == "uf") {
        spec.kind = Kind::UnionFind;
    } else if (name == "bposd" || name == "bp_osd" || name == "relay") {
        spec.kind = Kind::BpOsd;
        if (present[1]) spec.error_rate = parse_float(parts[1]).value_or(0.05);
        if (present[2]) spec.osd_order = parse_unsigned(parts[2]).value_or(0);
    } else {
        throw ValueError(
            fmt::format("unknown stage decoder: {}. Use blossom, sparse_blossom, unionfind, or bposd", name));
    }
    return spec;
}

struct TwoStageDecoder::Scratch {
    std::vector<uint8_t> a;  ///< stage-1 correction
    std::vector<uint8_t> b;  ///< stage-2 correction
    std::vector<uint8_t> t;  ///< stage-2 syndrome
};

TwoStageDecoder::TwoStageDecoder(const Checks& checks, std::span<const uint8_t> check_types,
                                 std::optional<std::size_t> n_qubits, std::string_view x_decoder,
                                 std::string_view z_decoder) {
    const StageSpec x = StageSpec::parse(x_decoder);
    const StageSpec z = StageSpec::parse(z_decoder);
    if (check_types.size() != checks.size())
        throw ValueError(
            fmt::format("check_types length {} != check_to_qubits length {}", check_types.size(), checks.size()));
    n_qubits_ = n_qubits ? *n_qubits : implied_n_qubits(checks);
    Checks first, second;
    for (std::size_t i = 0; i < checks.size(); ++i) (check_types[i] != 0 ? first : second).push_back(checks[i]);
    if (first.empty() || second.empty()) throw ValueError("TwoStageDecoder needs both X and Z checks");
    n1_ = first.size();
    n2_ = second.size();
    stage1_ = build_stage(x, first, n_qubits_);
    stage2_ = build_stage(z, second, n_qubits_);
    // Per decode: both corrections and the stage-2 syndrome.
    sizes::require_memory(sizes::add(sizes::add(n_qubits_, n_qubits_), n2_),
                          fmt::format("TwoStageDecoder buffers for {} qubits", n_qubits_));
    stage2_model_ = std::make_unique<const CodeModel>(std::move(second), n_qubits_, QubitRows::BelowNQubits);
}

TwoStageDecoder::~TwoStageDecoder() = default;

void TwoStageDecoder::decode_with(std::span<const uint8_t> s, std::span<uint8_t> c, Scratch& scratch,
                                  DecodeContext context) const {
    if (s.size() != n1_ + n2_ || c.size() != n_qubits_) {
        std::fill(c.begin(), c.end(), uint8_t{0});
        return;
    }
    // Both stages were built with the code's qubit count (build_stage).
    const std::size_t nq = n_qubits_;
    if (scratch.a.size() < nq) scratch.a.resize(nq);
    if (scratch.b.size() < nq) scratch.b.resize(nq);
    if (scratch.t.size() < n2_) scratch.t.resize(n2_);
    const std::span<uint8_t> a(scratch.a.data(), nq), b(scratch.b.data(), nq), t(scratch.t.data(), n2_);

    stage1_->decode_into(s.first(n1_), a, context);

    std::copy_n(s.begin() + static_cast<std::ptrdiff_t>(n1_), n2_, t.begin());
    const CodeModel& m = *stage2_model_;
    const std::size_t rows = std::min(nq, m.rows_end());
    for (std::size_t q = 0; q < rows; ++q) {
        if (a[q] != 1) continue;
        for (uint32_t j : m.checks_of(q)) t[j] ^= 1u;
    }

    stage2_->decode_into(t, b, context);

    for (std::size_t q = 0; q < nq; ++q) c[q] = static_cast<uint8_t>(a[q] ^ b[q]);
}

void TwoStageDecoder::decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                                  DecodeContext context) const {
    Lease<Scratch> scratch;
    decode_with(syndrome, correction, *scratch, context);
}

void TwoStageDecoder::decode_rows(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows,
                                  uint8_t* corrections, std::size_t min_task) const {
    const std::size_t nc = n1_ + n2_, nq = n_qubits_;
    parallel::parallel_ranges(n_rows, min_task == 0 ? default_min_task() : min_task,
                              [&](std::size_t begin, std::size_t end) {
                                  Lease<Scratch> scratch;
                                  for (std::size_t i = begin; i < end; ++i)
                                      decode_with({syndromes + i * stride, nc}, {corrections + i * nq, nq}, *scratch,
                                                  DecodeContext{true});
                              });
}

}  // namespace velnor
