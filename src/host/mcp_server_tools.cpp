// The tool server's tools. Arguments are read in a fixed order so that a request with several
// faults always gets the same message; decoders for decode_syndrome and decode_hyperedge are
// cached by a digest of everything that changes what gets built; single-syndrome decodes run
// on their own thread under a per-family time budget, so one pathological syndrome cannot hold
// a worker for ever.
#include "host/mcp_server_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bp/auto_decoder.hpp"
#include "bp/bp_osd.hpp"
#include "common/checks.hpp"
#include "common/code_model.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"
#include "core/batch.hpp"
#include "core/check_graph.hpp"
#include "core/decoder.hpp"
#include "core/utils.hpp"
#include "gpu/cuda_runtime.hpp"
#include "host/mcp_server.hpp"
#include "host/mcp_server_test_hooks.hpp"
#include "learned/hybrid_decoder.hpp"
#include "matching/blossom.hpp"
#include "matching/cascade_decoder.hpp"
#include "matching/lookup_table.hpp"
#include "matching/sparse_blossom.hpp"
#include "measure/benchmark.hpp"
#include "measure/ler_benchmark.hpp"
#include "temporal/sliding_window.hpp"
#include "temporal/streaming.hpp"

namespace velnor::mcp {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Limits on a request's size, each checked while the arguments are read and before any decoder is
// built: checks (rows of check_to_qubits), qubit indices summed over all rows, n_qubits,
// batch_size and benchmark n_samples. A request over a limit gets a ToolError naming both numbers,
// such as "too many edges (10000001 > 10000000)".
constexpr std::size_t kMaxChecks = 1000000;
constexpr std::size_t kMaxEntries = 10000000;
constexpr std::size_t kMaxQubits = 1000000;
constexpr std::size_t kMaxBatch = 1000000;
constexpr std::size_t kMaxSamples = 1000000;
/// Correction bytes a batch may return: a request of a few bytes per shot could otherwise ask
/// for a reply of terabytes (a million shots of a million qubits).
constexpr std::size_t kMaxBatchOutput = 10000000;
// Most decoders the cache holds. Before adding one, cached_decoder evicts the oldest insertions
// until fewer than this remain, so the map never grows past 64.
constexpr std::size_t kCacheCapacity = 64;
// Used when a request gives no distance. In decode_tool it is also raised to the code's estimated
// distance when that estimate is larger.
constexpr uint64_t kDefaultDistance = 5;
// Noise rate given to BP-OSD and the automatic decoder when the request has no numeric noise_rate.
// It is also folded into the cache digest.
constexpr double kDefaultNoiseRate = 0.01;
// Reported by both get_decoder_info and get_server_env.
constexpr const char* kVersion = "1.0.0";

// Every normalised decoder_type the decode tools accept. decoder_type() refuses any other name and
// lists these in its message. Several of them (the batch, predecoder and union-find variants) are
// all built as the union-find engine by build_named.
constexpr std::array<const char*, 18> kDecoderNames = {
    "unionfind", "fastunionfind", "blossom",  "sparseblossom",   "bposd",           "cascade",
    "hybrid",    "lookuptable",   "slidingwindow", "streaming",  "auto",            "batchdecoder",
    "cpubatchdecoder", "cudabatchdecoder", "openclbatchdecoder", "neuralpredecoder", "gnnpredecoder",
    "beliefmatching"};

// ---------------------------------------------------------------------------------------------
// Reading arguments

const json* arg(const json& args, const char* key) {
    // A non-object argument set has no members, so every lookup gives nullptr. Each reader below
    // treats nullptr as an absent argument.
    if (!args.is_object()) return nullptr;
    const auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

/// A JSON integer >= 0 (a float such as 3.0 is not one).
std::optional<uint64_t> non_negative(const json* v) {
    // Unsigned JSON numbers are read directly, so values above INT64_MAX are kept. Signed ones are
    // kept only when not negative. A float, bool, string or -1 all give nothing, which callers
    // treat as absent or invalid.
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer()) {
        const int64_t x = v->get<int64_t>();
        if (x >= 0) return static_cast<uint64_t>(x);
    }
    return std::nullopt;
}

// A non-string value gives nothing, so the caller's fallback applies as if the key were missing.
std::optional<std::string> string_arg(const json* v) {
    if (v != nullptr && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

// Any JSON number, integer or float, is read as a double; other types give nothing.
std::optional<double> number_arg(const json* v) {
    if (v != nullptr && v->is_number()) return v->get<double>();
    return std::nullopt;
}

/// An array of integers 0..255, or nothing.
std::optional<std::vector<uint8_t>> byte_array(const json* v) {
    // One bad element refuses the whole array: [1,0,256] and [1,"x"] both give nothing. Values
    // from 2 to 255 pass here, so read_syndrome and read_batch can report them as non-binary and
    // name the value found.
    if (v == nullptr || !v->is_array()) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(v->size());
    for (const json& e : *v) {
        const auto x = non_negative(&e);
        if (!x || *x > 255) return std::nullopt;
        out.push_back(static_cast<uint8_t>(*x));
    }
    return out;
}

// A parity-check matrix as rows of qubit indices, one row per check, plus the qubit count
// read_code settled on.
struct Code {
    Checks checks;
    // The request's n_qubits exactly as given, or empty when absent. It is passed to decoder
    // builders unchanged and folded into the cache digest.
    std::optional<std::size_t> n_qubits_given;
    std::size_t n_qubits = 0;      ///< given, else largest index + 1
    uint64_t index_bound = 0;      ///< largest listed index + 1 (0 without indices)
    std::size_t n_checks() const { return checks.size(); }
};

// Validates check_to_qubits in two passes. The first looks only at shapes and sums the row
// lengths, so an oversized matrix is refused before any index is read. The second converts the
// indices. Every shape or index fault gets the same "missing check_to_qubits" message. For
// [[0,1],[1,2]] with no n_qubits, index_bound is 3 and n_qubits is 3.
Code read_code(std::string_view tool, const json& args) {
    const json* v = arg(args, "check_to_qubits");
    const auto missing = [&] { return ToolError(fmt::format("{}: missing check_to_qubits", tool)); };
    if (v == nullptr || !v->is_array()) throw missing();
    if (v->size() > kMaxChecks) throw ToolError(fmt::format("{}: too many checks ({} > {})", tool, v->size(), kMaxChecks));
    std::size_t entries = 0;
    for (const json& c : *v) {
        if (!c.is_array()) throw missing();
        entries += c.size();
    }
    // The sum counts repeated indices too. A matrix with 10000001 entries is refused here even
    // when a later entry is not a number.
    if (entries > kMaxEntries) throw ToolError(fmt::format("{}: too many edges ({} > {})", tool, entries, kMaxEntries));
    Code code;
    code.checks.reserve(v->size());
    for (const json& c : *v) {
        std::vector<uint32_t> row;
        row.reserve(c.size());
        for (const json& q : c) {
            const auto x = non_negative(&q);
            // Indices must fit in the uint32_t that rows hold. A negative, fractional or larger
            // index is reported as a missing matrix.
            if (!x || *x > UINT32_MAX) throw missing();
            row.push_back(static_cast<uint32_t>(*x));
            code.index_bound = std::max<uint64_t>(code.index_bound, *x + 1);
        }
        code.checks.push_back(std::move(row));
    }
    // A given n_qubits wins over the bound taken from the indices, and kMaxQubits limits it in the
    // same way.
    if (const auto n = non_negative(arg(args, "n_qubits"))) code.n_qubits_given = static_cast<std::size_t>(*n);
    const uint64_t n = code.n_qubits_given ? *code.n_qubits_given : code.index_bound;
    if (n > kMaxQubits) throw ToolError(fmt::format("{}: n_qubits too large ({} > {})", tool, n, kMaxQubits));
    code.n_qubits = static_cast<std::size_t>(n);
    return code;
}

// Checks run in a fixed order: presence and byte range first, then length against the number of
// checks, then binary values. With two checks, [1,0,1] fails on length, while [1,2] fails as
// non-binary and reports 2.
std::vector<uint8_t> read_syndrome(std::string_view tool, const json& args, const Code& code) {
    auto s = byte_array(arg(args, "syndrome"));
    if (!s) throw ToolError(fmt::format("{}: missing or invalid syndrome", tool));
    if (s->size() != code.n_checks())
        throw ToolError(fmt::format("Invalid params: syndrome length {} != n_checks {}", s->size(), code.n_checks()));
    // The largest value is the one reported, so [3,2] names 3.
    const uint8_t top = s->empty() ? 0 : *std::max_element(s->begin(), s->end());
    if (top > 1)
        throw ToolError(fmt::format("Invalid params: syndrome must be binary (0/1) \u2014 {}: found value {}", tool, top));
    return *s;
}

// Syndromes laid out row after row: row r occupies flat[r*n_checks, (r+1)*n_checks).
struct Batch {
    std::vector<uint8_t> flat;
    std::size_t size = 0;
};

// Checks run in this order: syndromes_flat, then batch_size present and in 1..1000000, then length
// equal to batch_size*n_checks, then output size, then binary values when `binary` is set. With 3
// checks and batch_size 2, syndromes_flat must have exactly 6 entries.
Batch read_batch(std::string_view tool, const json& args, const Code& code, bool binary) {
    Batch b;
    auto flat = byte_array(arg(args, "syndromes_flat"));
    if (!flat) throw ToolError("Missing or invalid syndromes_flat");
    const auto size = non_negative(arg(args, "batch_size"));
    if (!size) throw ToolError(fmt::format("{}: missing batch_size", tool));
    if (*size < 1 || *size > kMaxBatch) throw ToolError(fmt::format("{}: batch_size must be in 1..={}", tool, kMaxBatch));
    uint64_t want = 0;
    // The product is checked for overflow before it is compared with the array length.
    if (__builtin_mul_overflow(*size, static_cast<uint64_t>(code.n_checks()), &want))
        throw ToolError("Invalid params: batch_size * n_checks overflows");
    if (flat->size() != want)
        throw ToolError(fmt::format("Invalid params: syndromes_flat length {} != batch_size {} * n_checks {}",
                                    flat->size(), *size, code.n_checks()));
    // Both factors are at most a million, so the product fits.
    if (*size * code.n_qubits > kMaxBatchOutput)
        throw ToolError(fmt::format("{}: batch output too large (batch_size {} * n_qubits {} > {})", tool, *size,
                                    code.n_qubits, kMaxBatchOutput));
    // batch_decode_blossom passes false, so its rows may hold values up to 255.
    if (binary) {
        const uint8_t top = flat->empty() ? 0 : *std::max_element(flat->begin(), flat->end());
        if (top > 1)
            throw ToolError(fmt::format("Invalid params: syndromes_flat must be binary (0/1) \u2014 found value {}", top));
    }
    b.flat = std::move(*flat);
    b.size = static_cast<std::size_t>(*size);
    return b;
}

// Formats names for error messages: {"a","b"} gives ["a", "b"].
std::string quoted_list(std::span<const char* const> names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        out += names[i];
        out += '"';
    }
    return out + "]";
}

/// The family name a caller meant: surrounding white space, case, "-" and "_" do not count
/// (" Sparse-Blossom " and "sparse_blossom" are both sparseblossom, "bp_osd" is bposd).
std::string decoder_type(const json& args, const char* fallback) {
    // A missing or non-string decoder_type takes the tool's fallback. A blank string is refused
    // with its own message before normalising. Any other string is refused unless its family key
    // is in kDecoderNames, and the message quotes the caller's original text.
    const std::string given = string_arg(arg(args, "decoder_type")).value_or(fallback);
    if (std::all_of(given.begin(), given.end(), [](unsigned char c) { return std::isspace(c) != 0; }))
        throw ToolError("Invalid params: decoder_type cannot be empty");
    const std::string name = measure::family_key(given);
    if (std::find_if(kDecoderNames.begin(), kDecoderNames.end(), [&](const char* n) { return name == n; }) ==
        kDecoderNames.end())
        throw ToolError(fmt::format("Invalid params: Unknown decoder_type '{}'. Valid: {}", given, quoted_list(kDecoderNames)));
    return name;
}

// bposd and beliefmatching are both built as BP-OSD, and both read osd_order and bp_method.
bool is_bp_family(const std::string& name) { return name == "bposd" || name == "beliefmatching"; }

/// True when some qubit lies in more than two distinct checks.
bool has_hyperedge(const Code& code) {
    // Two ways to count the distinct checks of each qubit. When the largest index is at most 2^22,
    // arrays indexed by qubit are used. `last` records the check that last counted a qubit, so an
    // index listed twice in one row counts once. Counting stops at the third check, so the uint8_t
    // counts never wrap.
    if (code.index_bound <= (uint64_t{1} << 22)) {
        std::vector<uint8_t> count(static_cast<std::size_t>(code.index_bound), 0);
        std::vector<uint32_t> last(static_cast<std::size_t>(code.index_bound), UINT32_MAX);
        for (std::size_t i = 0; i < code.checks.size(); ++i)
            for (const uint32_t q : code.checks[i]) {
                if (last[q] == i) continue;  // listed twice in one check
                last[q] = static_cast<uint32_t>(i);
                if (++count[q] > 2) return true;
            }
        return false;
    }
    // For larger index bounds, (qubit, check) pairs are sorted and deduplicated instead of sizing
    // arrays by the largest index. A run of more than two pairs with the same qubit means three
    // distinct checks. For rows [[5,9],[5],[5,5]], qubit 5 leaves (5,0), (5,1) and (5,2), which is
    // a hyperedge.
    std::vector<std::pair<uint32_t, uint32_t>> incidences;
    for (std::size_t i = 0; i < code.checks.size(); ++i)
        for (const uint32_t q : code.checks[i]) incidences.emplace_back(q, static_cast<uint32_t>(i));
    std::sort(incidences.begin(), incidences.end());
    incidences.erase(std::unique(incidences.begin(), incidences.end()), incidences.end());
    for (std::size_t s = 0; s < incidences.size();) {
        std::size_t e = s + 1;
        while (e < incidences.size() && incidences[e].first == incidences[s].first) ++e;
        if (e - s > 2) return true;
        s = e;
    }
    return false;
}

// method_name keeps the text as requested ("exact" or "min_sum") because config_digest folds in
// that text.
struct BpSettings {
    std::size_t osd_order = 0;
    BpMethod method = BpMethod::Exact;
    std::string method_name = "exact";
};

// osd_order defaults to 2 for hyperedge codes and 0 otherwise. Any non-negative integer given
// wins, even 0, while a value of another type falls back to the default. An unknown bp_method is
// refused, and the message lists the two accepted names.
BpSettings read_bp(const json& args, bool hyperedge) {
    BpSettings s;
    const auto order = non_negative(arg(args, "osd_order"));
    s.osd_order = order ? static_cast<std::size_t>(*order) : (hyperedge ? 2 : 0);
    if (const auto m = string_arg(arg(args, "bp_method"))) {
        static constexpr std::array<const char*, 2> kMethods = {"exact", "min_sum"};
        if (*m == "exact") s.method = BpMethod::Exact;
        else if (*m == "min_sum") s.method = BpMethod::MinSum;
        else throw ToolError(fmt::format("Invalid params: Unknown bp_method '{}'. Valid: {}", *m, quoted_list(kMethods)));
        s.method_name = *m;
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Test-only hooks: the server's tests need a decode slow enough to hold workers and a budget
// short enough to expire quickly. They exist only in builds made with the tests, and stay off
// there unless these variables are set.
#ifdef VELNOR_MCP_TEST_HOOKS

/// VELNOR_MCP_TEST_DECODE_DELAY_MS: every time-budgeted decode sleeps this long before it
/// decodes (a cached decoder's while holding its entry, as a slow decode would).
std::chrono::milliseconds test_decode_delay() {
    // A variable that unsigned_decimal does not read as a number gives no delay.
    return std::chrono::milliseconds(env::unsigned_decimal("VELNOR_MCP_TEST_DECODE_DELAY_MS").value_or(0));
}

/// VELNOR_MCP_TEST_BUDGET_MS: replaces every family's time budget.
std::optional<uint64_t> test_budget_ms() { return env::unsigned_decimal("VELNOR_MCP_TEST_BUDGET_MS"); }

#else

// Without the hooks compiled in, there is never a delay and the per-family budgets always apply.
std::chrono::milliseconds test_decode_delay() { return {}; }
std::optional<uint64_t> test_budget_ms() { return std::nullopt; }

#endif

/// Sleeps for VELNOR_MCP_TEST_DECODE_DELAY_MS, if set.
void test_delay() {
    // Called inside decode jobs, so the delay counts against the time budget as a real slow decode
    // would.
    if (const auto delay = test_decode_delay(); delay.count() > 0) std::this_thread::sleep_for(delay);
}

// ---------------------------------------------------------------------------------------------
// Prewarm state

struct PrewarmState {
    // latency_us holds the microseconds measured by prewarm(), keyed by the tier names that
    // get_backend_health reports. `prewarmed` shortens the SparseBlossom budget.
    std::mutex m;
    bool prewarmed = false;
    std::map<std::string, uint64_t> latency_us;
};

PrewarmState& prewarm_state() {
    static PrewarmState* s = new PrewarmState;  // outlives any thread still reading it at exit
    return *s;
}

// Read on every SparseBlossom budget lookup. It stays false until prewarm() has completed all four
// warm-ups.
bool is_prewarmed() {
    PrewarmState& s = prewarm_state();
    std::lock_guard lock(s.m);
    return s.prewarmed;
}

// ---------------------------------------------------------------------------------------------
// Decoders as the tools see them

using DecodeFn = std::function<void(std::span<const uint8_t>, std::span<uint8_t>)>;

// A decoder with its type erased. `decode` calls through a raw pointer into the object that
// `owner` keeps alive, so a Built is usable only while its owner is held. `display` names the
// family in results and selects the time budget and backend tier. `n_qubits` sizes each correction
// buffer.
struct Built {
    std::string display;
    std::size_t n_qubits = 0;
    DecodeFn decode;
    std::shared_ptr<void> owner;
    std::function<json()> extra;  ///< members added to the result (cascade counters), if any
};

// D must provide n_qubits() and decode_into(syndrome, correction). Storing it as shared_ptr<void>
// still runs D's own destructor.
template <class D>
Built wrap(std::string display, std::shared_ptr<D> d) {
    Built b;
    b.display = std::move(display);
    b.n_qubits = d->n_qubits();
    D* raw = d.get();
    // The lambda holds only the raw pointer, so copying `decode` does not extend the decoder's
    // life; `owner` does.
    b.decode = [raw](std::span<const uint8_t> s, std::span<uint8_t> c) { raw->decode_into(s, c); };
    b.owner = std::move(d);
    return b;
}

/// Runs a decoder's construction, turning its validation errors into the tool's error.
template <class F>
auto constructing(F&& build) {
    // Only MessageError is translated, keeping its message, so a bad matrix reaches the client as
    // a tool error. Any other exception passes through unchanged and surfaces further up as an
    // internal error.
    try {
        return build();
    } catch (const MessageError& e) {
        throw ToolError(e.message());
    }
}

// The same refusal for the union-find families on hyperedge codes, with only the family name
// changed.
const char* union_find_refusal(const std::string& name) {
    return name == "fastunionfind"
               ? "Invalid params: FastUnionFind does not support hyperedge / qLDPC codes (qubits participating in >2 "
                 "checks). Use Blossom, BeliefMatching, or BPOSD instead."
               : "Invalid params: UnionFind does not support hyperedge / qLDPC codes (qubits participating in >2 "
                 "checks). Use Blossom, BeliefMatching, or BPOSD instead.";
}

// The names whose decoder is the union-find engine. decode_tool refuses every one of them on a
// hyperedge code before building.
bool built_as_union_find(const std::string& name) {
    return name == "unionfind" || name == "fastunionfind" || name == "batchdecoder" || name == "cpubatchdecoder" ||
           name == "cudabatchdecoder" || name == "openclbatchdecoder" || name == "neuralpredecoder" ||
           name == "gnnpredecoder";
}

// Everything besides the matrix that changes what build_named builds. config_digest folds in these
// values (the BP settings only for BP families), so requests that differ here get different cache
// entries.
struct FactoryArgs {
    std::size_t distance = 0;  ///< effective distance
    double noise_rate = kDefaultNoiseRate;
    bool hyperedge = false;
    BpSettings bp;
};

// Shared by decode_syndrome, decode_syndrome_blossom and both batch tools, so all of them build
// Blossom the same way from the given n_qubits.
std::shared_ptr<BlossomDecoder> make_blossom(const Code& code) {
    return std::shared_ptr<BlossomDecoder>(BlossomDecoder::build(code.checks, code.n_qubits_given, std::nullopt));
}

// Maps a normalised name to a built decoder inside constructing(). slidingwindow and streaming
// never arrive here, because decode_tool decodes those itself. Any other unmatched name throws
// logic_error, which reaches the caller as an internal error rather than a refusal.
Built build_named(const std::string& name, const Code& code, const FactoryArgs& a) {
    return constructing([&]() -> Built {
        if (built_as_union_find(name)) {
            auto d = std::make_shared<UnionFindEngine>(CheckGraph::build(code.checks, code.n_qubits_given));
            return wrap(name == "fastunionfind" ? "FastUnionFind" : "UnionFind", std::move(d));
        }
        if (name == "blossom") return wrap("Blossom", make_blossom(code));
        if (name == "sparseblossom")
            return wrap("SparseBlossom",
                        std::make_shared<SparseBlossomDecoder>(code.checks, code.n_qubits_given, std::nullopt));
        if (name == "cascade")
            return wrap("Cascade", std::make_shared<HybridCascadeDecoder>(code.checks, code.n_qubits_given, std::nullopt,
                                                                          std::nullopt,
                                                                          HybridCascadeDecoder::Escalation::Blossom,
                                                                          std::nullopt));
        if (name == "lookuptable")
            return wrap("LookupTable", std::make_shared<LookupTableDecoder>(code.checks, code.n_qubits_given));
        if (is_bp_family(name))
            return wrap("BPOSD", std::make_shared<BpOsdDecoder>(code.checks, code.n_qubits_given,
                                                                std::max(a.noise_rate, 1e-6), a.bp.method,
                                                                a.bp.osd_order));
        if (name == "auto")
            return wrap("Auto", std::make_shared<AutoDecoder>(code.checks, code.n_qubits_given, a.distance,
                                                              a.noise_rate, 1, a.hyperedge));
        // Wrapped by hand because Hybrid decodes through decode_hybrid rather than decode_into.
        if (name == "hybrid") {
            auto d = std::make_shared<HybridDecoder>(code.checks, code.n_qubits_given, nullptr, nullptr, nullptr,
                                                     std::nullopt, std::nullopt);
            Built b;
            b.display = "Hybrid";
            b.n_qubits = d->n_qubits();
            HybridDecoder* raw = d.get();
            // Rewrites its graph features and overrides per decode: the entry lock serialises it.
            b.decode = [raw](std::span<const uint8_t> s, std::span<uint8_t> c) { raw->decode_hybrid(s, c); };
            b.owner = std::move(d);
            return b;
        }
        throw std::logic_error("no factory for decoder_type " + name);
    });
}

// ---------------------------------------------------------------------------------------------
// The decoder cache

/// A well-mixed 64-bit streaming hash: each word is folded in by a 128-bit multiply.
class Digest {
public:
    // Mixes one word into the state. The constants are fixed, so the same configuration always
    // gives the same digest.
    void word(uint64_t w) {
        const unsigned __int128 p = static_cast<unsigned __int128>(h_ ^ w ^ 0xa0761d6478bd642fULL) * 0xe7037ed1a0b428dbULL;
        h_ = static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p);
    }
    // The length goes in first, then the bytes eight at a time, first byte lowest, zero-padded at
    // the end. "abc" becomes word(3) followed by one word whose low three bytes are a, b and c.
    // The length keeps apart strings that differ only by trailing zero bytes.
    void text(std::string_view s) {
        word(s.size());
        for (std::size_t i = 0; i < s.size(); i += 8) {
            uint64_t w = 0;
            for (std::size_t j = i; j < std::min(s.size(), i + 8); ++j) w |= uint64_t{static_cast<uint8_t>(s[j])} << (8 * (j - i));
            word(w);
        }
    }
    // Folds in whether the variable is set and, if it is, its text, so setting or changing a
    // variable changes the digest.
    void env(const char* name) {
        const char* v = std::getenv(name);
        word(v != nullptr);
        if (v != nullptr) text(v);
    }
    // A final mixing step over the state. Reading the value leaves the state unchanged, so more
    // words may follow.
    uint64_t value() const {
        uint64_t x = h_;  // final avalanche
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        return x ^ (x >> 33);
    }

private:
    uint64_t h_ = 0x243f6a8885a308d3ULL;
};

// The cache key. It covers the matrix row by row with row lengths, so [[0,1],[2]] and [[0],[1,2]]
// differ. It also covers the given n_qubits, the name, FactoryArgs and the blossom tuning
// variables, read from the environment when the request arrives.
uint64_t config_digest(const Code& code, const std::string& name, const FactoryArgs& a) {
    Digest d;
    d.word(code.checks.size());
    for (const auto& c : code.checks) {
        d.word(c.size());
        for (const uint32_t q : c) d.word(q);
    }
    d.word(code.n_qubits_given.has_value());
    d.word(code.n_qubits_given.value_or(0));
    d.text(name);
    d.word(a.distance);
    d.word(a.hyperedge);
    // The noise rate shapes BP-OSD's priors and the automatic choice: two rates, two decoders.
    uint64_t rate_bits = 0;
    static_assert(sizeof rate_bits == sizeof a.noise_rate);
    // The noise rate's bits are hashed, not a rounded value, so 0.01 and 0.010000001 give
    // different keys.
    std::memcpy(&rate_bits, &a.noise_rate, sizeof rate_bits);
    d.word(rate_bits);
    // For non-BP families, osd_order and bp_method are replaced by fixed values, so requests that
    // differ only in those settings share one entry.
    const bool bp = is_bp_family(name);
    d.word(bp);
    d.word(bp ? a.bp.osd_order : 0);
    d.text(bp ? a.bp.method_name : "");
    // Changing one of these variables between calls builds a new decoder instead of reusing one
    // built under the old setting.
    d.env("VELNOR_BLOSSOM_K_MULT");
    d.env("VELNOR_BLOSSOM_INTRA_PAR");
    d.env("VELNOR_BLOSSOM_INTRA_THREADS");
    return d.value();
}

// Set by fail_next_cached_decode_for_tests. The next cached decode job clears it and throws before
// decoding. Uncached decodes never read it.
std::atomic<bool> g_fail_next_decode{false};

// Shared by the cache map and every decode job that uses it. An entry evicted or cleared during a
// decode stays alive until its last job ends.
struct CacheEntry {
    explicit CacheEntry(Built b) : decoder(std::move(b)) {}
    Built decoder;
    std::timed_mutex lock;  ///< held by the decode thread while it decodes
    bool failed = false;   ///< a decode threw while holding `lock`: the decoder may be half-updated
    // The text of the exception that set `failed`, repeated in every later refusal until the entry
    // is cleared.
    std::string failure;
};

// `m` guards both members, and `order` holds each key of `entries` exactly once, oldest insertion
// first.
struct DecoderCache {
    std::mutex m;
    std::unordered_map<uint64_t, std::shared_ptr<CacheEntry>> entries;
    std::deque<uint64_t> order;  ///< insertion order; a hit does not refresh
};

DecoderCache& cache() {
    static DecoderCache* c = new DecoderCache;  // abandoned decode threads may outlive static destruction
    return *c;
}

/// The cached decoder for this configuration, built (under the cache lock) on a miss.
std::shared_ptr<CacheEntry> cached_decoder(const Code& code, const std::string& name, const FactoryArgs& a,
                                           bool& hit) {
    // The digest is computed before the cache lock is taken, so only lookup, build and insertion
    // are serialised. Builds run with the lock held, so concurrent misses wait, and a second
    // request for the same configuration then finds the entry instead of building again. `hit`
    // tells the result whether this call built the decoder.
    const uint64_t key = config_digest(code, name, a);
    DecoderCache& c = cache();
    std::lock_guard lock(c.m);
    if (const auto it = c.entries.find(key); it != c.entries.end()) {
        hit = true;
        return it->second;
    }
    hit = false;
    // Built before anything is evicted: a configuration that fails to build leaves the cache
    // as it was.
    auto entry = std::make_shared<CacheEntry>(build_named(name, code, a));
    // The oldest insertion goes first, however often it was used. With 64 entries, one is evicted
    // and the new key makes 64 again.
    while (c.entries.size() >= kCacheCapacity && !c.order.empty()) {
        c.entries.erase(c.order.front());
        c.order.pop_front();
    }
    c.entries[key] = entry;
    c.order.push_back(key);
    return entry;
}

// ---------------------------------------------------------------------------------------------
// Time-budgeted decodes

/// Budget in milliseconds by display name.
uint64_t budget_ms(const std::string& display) {
    // Per-family deadlines in milliseconds. Any display name not listed here, such as BPOSD or
    // Auto, gets 10000.
    if (const auto t = test_budget_ms()) return *t;
    if (display == "Hybrid" || display == "Blossom" || display == "Cascade") return 5000;
    if (display == "UnionFind" || display == "LookupTable" || display == "FastUnionFind") return 2000;
    // SparseBlossom gets 30 s until prewarm() has completed, then 2 s.
    if (display == "SparseBlossom") return is_prewarmed() ? 2000 : 30000;
    return 10000;
}

// Whole seconds print without a fraction: 5000 gives "5s" and 2500 gives "2.5s".
std::string budget_text(uint64_t ms) {
    const std::string secs = ms % 1000 == 0 ? fmt::format("{}", ms / 1000) : fmt::format("{}", ms / 1000.0);
    return fmt::format("Decode exceeded the tier timeout budget of {}s", secs);
}

/// Slots for decode threads. A decode the worker gave up on keeps running until it ends; under
/// a flood of slow calls those threads would pile up without limit, so a new one starts only
/// when a slot is free.
class DecodeSlots {
public:
    // Waits for live_ to drop below the cap and returns false at the deadline without taking a
    // slot. Each true result must be matched by exactly one release().
    bool acquire_until(Clock::time_point deadline) {
        std::unique_lock lock(m_);
        if (!cv_.wait_until(lock, deadline, [&] { return live_ < cap(); })) return false;
        ++live_;
        return true;
    }
    // Notifies after unlocking. Waking one waiter is enough because one slot was freed.
    void release() {
        {
            std::lock_guard lock(m_);
            --live_;
        }
        cv_.notify_one();
    }
    std::size_t live() {
        std::lock_guard lock(m_);
        return live_;
    }
    // The cap scales with the workers: 8 workers allow 32 decode threads at once.
    static std::size_t cap() { return 4 * worker_count(); }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t live_ = 0;
};

DecodeSlots& slots() {
    static DecodeSlots* s = new DecodeSlots;
    return *s;
}

/// What a decode thread hands back; shared so that an abandoned thread can still write it.
struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::vector<uint8_t> correction;
    Clock::time_point finished;
    std::optional<std::string> refusal;  ///< a tool error (a failed cache entry)
    std::optional<std::string> failure;  ///< an unexpected exception's text
    json extra;
    Clock::time_point deadline;  ///< when the caller stops waiting
    bool abandoned = false;      ///< the caller stopped waiting: the result is not wanted
    bool expired = false;        ///< the decode could not start before the deadline

    // The decode thread checks this before it starts and again after taking the entry lock, so it
    // skips work the caller no longer wants.
    bool given_up() {
        std::lock_guard g(m);
        return abandoned;
    }
};

using Job = std::function<void(Outcome&)>;

/// Runs `job` on a fresh detached thread and waits at most the budget of `display` for it.
void run_budgeted(const std::string& display, Job job, const std::shared_ptr<Outcome>& out) {
    // One deadline covers waiting for a slot, waiting for the entry lock (the job reads
    // out->deadline) and the decode itself. The slot is taken before the thread starts. The thread
    // releases it as its last step, or this function does if std::thread throws. The caller stops
    // waiting at the deadline, but the detached thread may run on.
    const uint64_t ms = budget_ms(display);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
    // Set before the thread starts, so the job can read it without the lock.
    out->deadline = deadline;
    // When no slot frees up before the deadline, the caller gets the same timeout message as for a
    // slow decode.
    if (!slots().acquire_until(deadline)) throw ToolError(budget_text(ms));
    try {
        std::thread([job = std::move(job), out] {
            try {
                // A thread that starts after the caller has given up does no work, but it still
                // marks itself done and frees its slot.
                if (!out->given_up()) job(*out);
            } catch (const std::exception& e) {
                out->failure = e.what();
            } catch (...) {
                out->failure = "unknown exception in decode thread";
            }
            {
                std::lock_guard lock(out->m);
                out->finished = Clock::now();
                out->done = true;
            }
            out->cv.notify_all();
            // Released after `done` is set. The captured shared_ptr keeps the Outcome alive even
            // after the caller has returned.
            slots().release();
        }).detach();
    } catch (...) {
        slots().release();
        throw;
    }
    std::unique_lock lock(out->m);
    // On timeout, `abandoned` is set while `m` is still held, so a job that checks given_up
    // afterwards skips its work.
    if (!out->cv.wait_until(lock, deadline, [&] { return out->done; })) {
        out->abandoned = true;
        throw ToolError(budget_text(ms));
    }
    // Checked in this order: a job that could not take the entry lock in time reports a timeout, a
    // poisoned entry gives a tool error, and any other exception becomes an internal
    // runtime_error.
    if (out->expired) throw ToolError(budget_text(ms));
    if (out->refusal) throw ToolError(*out->refusal);
    if (out->failure) throw std::runtime_error(*out->failure);
}

// ---------------------------------------------------------------------------------------------
// Results

int backend_tier(const std::string& display) {
    // Maps display names to the tier reported in decode results. LookupTable, Auto, SlidingWindow
    // and Streaming all get 5.
    if (display == "BPOSD") return 1;
    if (display == "Blossom" || display == "SparseBlossom") return 2;
    if (display == "Hybrid" || display == "Cascade" || display == "HybridCascade") return 3;
    if (display == "UnionFind" || display == "FastUnionFind") return 4;
    return 5;
}

// Counts bytes whose low bit is set, so a byte of 1 counts and a byte of 2 does not.
std::size_t low_bits(std::span<const uint8_t> v) {
    return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](uint8_t b) { return b & 1; }));
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// n_qubits reports the correction's length as the decoder sized it. `faithful` says whether the
// correction reproduces the syndrome on these checks.
json decode_result(const Code& code, std::span<const uint8_t> syndrome, const std::vector<uint8_t>& correction,
                   const std::string& display, double elapsed_ms, bool cache_hit) {
    json r;
    r["correction"] = correction;
    r["n_qubits"] = correction.size();
    r["n_checks"] = code.n_checks();
    r["decoder_used"] = display;
    r["backend_tier"] = backend_tier(display);
    r["elapsed_ms"] = elapsed_ms;
    r["correction_weight"] = low_bits(correction);
    r["n_defects"] = low_bits(syndrome);
    r["faithful"] = reproduces_detections(code.checks, correction, syndrome);
    r["cache_hit"] = cache_hit;
    return r;
}

// ---------------------------------------------------------------------------------------------
// The decode tools

json decode_tool(std::string_view tool, const json& args, const char* default_type) {
    // Serves decode_syndrome and decode_hyperedge, which differ only in the default decoder_type
    // and the tool name in messages. Arguments are read in a fixed order: matrix, syndrome,
    // decoder_type, is_qldpc, BP settings, noise_rate, and later distance.
    const Code code = read_code(tool, args);
    const std::vector<uint8_t> syndrome = read_syndrome(tool, args, code);
    const std::string name = decoder_type(args, default_type);
    const json* q = arg(args, "is_qldpc");
    // A boolean is_qldpc overrides detection for the hyperedge flag, which feeds the cache key,
    // the default osd_order and the automatic decoder. A non-boolean value is ignored.
    const bool hyperedge = (q != nullptr && q->is_boolean()) ? q->get<bool>() : has_hyperedge(code);
    FactoryArgs a;
    a.hyperedge = hyperedge;
    if (is_bp_family(name)) a.bp = read_bp(args, hyperedge);
    a.noise_rate = number_arg(arg(args, "noise_rate")).value_or(kDefaultNoiseRate);

    const Clock::time_point start = Clock::now();
    // These two families are built fresh and decoded on the worker thread, without the cache or a
    // time budget.
    if (name == "slidingwindow" || name == "streaming") {
        std::vector<uint8_t> correction;
        std::string display;
        constructing([&] {
            if (name == "slidingwindow") {
                SlidingWindowDecoder d(code.checks, code.n_qubits_given, 4, 0.7);
                correction.assign(d.n_qubits(), 0);
                d.decode_syndrome(syndrome, correction);
                display = "SlidingWindow";
            } else {
                StreamingDecoder d(code.checks, code.n_qubits_given, 3);
                correction.assign(d.n_qubits(), 0);
                d.decode_syndrome(syndrome, correction);
                display = "Streaming";
            }
            return 0;
        });
        return decode_result(code, syndrome, correction, display, ms_between(start, Clock::now()), false);
    }

    // The matrix is checked as well, so is_qldpc:false does not let a union-find family through on
    // a hyperedge code.
    if (built_as_union_find(name) && (hyperedge || has_hyperedge(code))) throw ToolError(union_find_refusal(name));
    // The effective distance is the larger of the request's distance (5 when absent) and the
    // estimate from the matrix. Asking for 3 on a code estimated at 7 builds for 7.
    a.distance = static_cast<std::size_t>(std::max<uint64_t>(
        non_negative(arg(args, "distance")).value_or(kDefaultDistance), estimate_distance(code.checks, code.n_qubits_given)));

    bool hit = false;
    // On a miss the decoder is built here, on the worker thread, before the budget starts. The
    // build still counts in elapsed_ms, because `start` was taken earlier.
    std::shared_ptr<CacheEntry> entry = cached_decoder(code, name, a, hit);
    auto out = std::make_shared<Outcome>();
    Job job = [entry, syndrome](Outcome& o) {
        // A decode of the same decoder still running past this call's deadline would otherwise
        // keep this thread, and its slot, waiting long after the caller has gone.
        std::unique_lock lock(entry->lock, std::defer_lock);
        // try_lock_until gives up at the caller's deadline, and `expired` then becomes a timeout
        // error in run_budgeted.
        if (!lock.try_lock_until(o.deadline)) {
            o.expired = true;
            return;
        }
        // The caller may have timed out while this thread waited for the entry lock.
        if (o.given_up()) return;
        test_delay();  // while holding the entry, as a slow decode would
        // A failed entry is never decoded again. The refusal carries the first failure's text
        // until clear_decoder_cache drops the entry and a later request rebuilds it.
        if (entry->failed) {
            o.refusal = "decoder cache entry lock poisoned: " + entry->failure;
            return;
        }
        // The decode goes into a fresh buffer that is moved into the Outcome only on success, so a
        // failed decode leaves the correction empty.
        std::vector<uint8_t> c(entry->decoder.n_qubits, 0);
        try {
            if (g_fail_next_decode.exchange(false)) throw std::runtime_error("injected decode failure");
            entry->decoder.decode(syndrome, c);
        } catch (const std::exception& e) {
            // The entry lock is still held here, so no other job reaches the decoder before
            // `failed` is set. Rethrowing lets run_budgeted report an internal error.
            entry->failed = true;
            entry->failure = e.what();
            throw;
        }
        o.correction = std::move(c);
    };
    run_budgeted(entry->decoder.display, std::move(job), out);
    // elapsed_ms runs from before the cache lookup to the moment the decode thread finished, not
    // to when the caller woke.
    return decode_result(code, syndrome, out->correction, entry->decoder.display, ms_between(start, out->finished), hit);
}

/// A decoder built for this call alone, decoded under its family's budget.
json uncached_decode(const Code& code, const std::vector<uint8_t>& syndrome, Built built, const std::string& budget_name,
                     Clock::time_point start) {
    // The Built moves into a shared_ptr that the job captures, so an abandoned thread keeps its
    // decoder alive. budget_name picks the deadline separately from display, so HybridCascade runs
    // under the Cascade budget. Members returned by `extra` are merged into the result and replace
    // any of the same name.
    auto out = std::make_shared<Outcome>();
    auto shared = std::make_shared<Built>(std::move(built));
    Job job = [shared, syndrome](Outcome& o) {
        test_delay();
        std::vector<uint8_t> c(shared->n_qubits, 0);
        shared->decode(syndrome, c);
        o.correction = std::move(c);
        // The cascade counters are read on the decode thread right after this decode, from a
        // decoder built for this call alone.
        if (shared->extra) o.extra = shared->extra();
    };
    run_budgeted(budget_name, std::move(job), out);
    json r = decode_result(code, syndrome, out->correction, shared->display, ms_between(start, out->finished), false);
    if (out->extra.is_object())
        for (auto& [k, v] : out->extra.items()) r[k] = v;
    return r;
}

// Always builds a new Blossom decoder. Nothing is cached and decoder_type is not read.
json decode_blossom_tool(const json& args) {
    constexpr std::string_view tool = "decode_syndrome_blossom";
    const Code code = read_code(tool, args);
    const std::vector<uint8_t> syndrome = read_syndrome(tool, args, code);
    const Clock::time_point start = Clock::now();
    Built b = constructing([&] { return wrap("Blossom", make_blossom(code)); });
    return uncached_decode(code, syndrome, std::move(b), "Blossom", start);
}

json decode_cascade_tool(const json& args) {
    constexpr std::string_view tool = "decode_syndrome_cascade";
    const Code code = read_code(tool, args);
    const std::vector<uint8_t> syndrome = read_syndrome(tool, args, code);
    std::optional<std::size_t> max_accept;
    // A max_accept_weight that is not a non-negative integer is ignored, and the cascade's own
    // default is used.
    if (const auto w = non_negative(arg(args, "max_accept_weight"))) max_accept = static_cast<std::size_t>(*w);
    const Clock::time_point start = Clock::now();
    Built b = constructing([&] {
        auto d = std::make_shared<HybridCascadeDecoder>(code.checks, code.n_qubits_given, std::nullopt, max_accept,
                                                        HybridCascadeDecoder::Escalation::Blossom, std::nullopt);
        HybridCascadeDecoder* raw = d.get();
        Built built = wrap("HybridCascade", std::move(d));
        // Captures the raw pointer; `owner` in the same Built keeps it valid.
        built.extra = [raw] {
            const auto s = raw->stats();
            return json{{"prefilter_hits", s.prefilter_hits}, {"escalations", s.escalations}};
        };
        return built;
    });
    return uncached_decode(code, syndrome, std::move(b), "Cascade", start);
}

// Row r's correction is out[r*n_qubits, (r+1)*n_qubits). Rows are checked one by one, and the loop
// stops at the first correction that does not reproduce its syndrome row.
json batch_result(const Code& code, const Batch& batch, const std::vector<uint8_t>& out, std::size_t n_qubits,
                  const std::string& display, double elapsed_ms) {
    bool all_faithful = true;
    for (std::size_t r = 0; r < batch.size && all_faithful; ++r)
        all_faithful = reproduces_detections(code.checks, std::span(out).subspan(r * n_qubits, n_qubits),
                                             std::span(batch.flat).subspan(r * code.n_checks(), code.n_checks()));
    json j;
    j["corrections_flat"] = out;
    j["n_qubits"] = n_qubits;
    j["n_checks"] = code.n_checks();
    j["batch_size"] = batch.size;
    j["decoder_used"] = display;
    j["elapsed_ms"] = elapsed_ms;
    j["faithful"] = all_faithful;
    return j;
}

// Each batch decoder used here exposes decode_rows over raw row-major buffers, and `out` is sized
// from the decoder's own n_qubits.
template <class D>
std::vector<uint8_t> rows_of(const D& d, const Batch& batch, std::size_t n_checks) {
    std::vector<uint8_t> out(batch.size * d.n_qubits(), 0);
    d.decode_rows(batch.flat.data(), n_checks, batch.size, out.data());
    return out;
}

// Runs on the calling worker without the cache or a time budget. Only eight families have a batch
// path. A name outside them is refused only after decoder_type has validated it, so a misspelt
// name gets the general unknown-type message first.
json batch_decode_tool(const json& args) {
    constexpr std::string_view tool = "batch_decode";
    const Code code = read_code(tool, args);
    const Batch batch = read_batch(tool, args, code, true);
    const std::string name = decoder_type(args, "blossom");
    BpSettings bp;
    // Read for osd_order and bp_method, so an unknown bp_method is refused here too.
    if (is_bp_family(name)) bp = read_bp(args, has_hyperedge(code));
    static constexpr std::array<const char*, 8> kSupported = {"unionfind", "fastunionfind", "blossom", "sparseblossom",
                                                              "bposd", "beliefmatching", "cascade", "lookuptable"};
    if (std::find_if(kSupported.begin(), kSupported.end(), [&](const char* n) { return name == n; }) == kSupported.end())
        throw ToolError(fmt::format("batch_decode is not supported for decoder_type '{}'. Supported batch decoder types "
                                    "are: unionfind, fastunionfind, blossom, sparseblossom, bposd, beliefmatching, "
                                    "cascade, lookuptable.",
                                    name));
    const std::size_t nc = code.n_checks();
    const Clock::time_point start = Clock::now();
    std::vector<uint8_t> out;
    std::size_t n_qubits = 0;
    std::string display;
    constructing([&] {
        // Both union-find names go through batch_engine_decode and report BatchDecoder.
        if (name == "unionfind" || name == "fastunionfind") {
            UnionFindEngine d(CheckGraph::build(code.checks, code.n_qubits_given));
            n_qubits = d.n_qubits();
            out.assign(batch.size * n_qubits, 0);
            batch_engine_decode(d, batch.flat.data(), out.data(), batch.size);
            display = "BatchDecoder";
        } else if (name == "blossom") {
            auto d = make_blossom(code);
            n_qubits = d->n_qubits();
            out = rows_of(*d, batch, nc);
            display = "Blossom";
        } else if (name == "sparseblossom") {
            SparseBlossomDecoder d(code.checks, code.n_qubits_given, std::nullopt);
            n_qubits = d.n_qubits();
            out = rows_of(d, batch, nc);
            display = "SparseBlossom";
        } else if (name == "cascade") {
            HybridCascadeDecoder d(code.checks, code.n_qubits_given, std::nullopt, std::nullopt,
                                   HybridCascadeDecoder::Escalation::Blossom, std::nullopt);
            n_qubits = d.n_qubits();
            out = rows_of(d, batch, nc);
            display = "Cascade";
        } else if (name == "lookuptable") {
            LookupTableDecoder d(code.checks, code.n_qubits_given);
            n_qubits = d.n_qubits();
            out = rows_of(d, batch, nc);
            display = "LookupTable";
        } else {
            // bposd and beliefmatching both arrive here and are built with a fixed noise rate of
            // 0.01.
            BpOsdDecoder d(code.checks, code.n_qubits_given, 0.01, bp.method, bp.osd_order);
            n_qubits = d.n_qubits();
            out = rows_of(d, batch, nc);
            display = "BPOSD";
        }
        return 0;
    });
    json r = batch_result(code, batch, out, n_qubits, display, ms_between(start, Clock::now()));
    // read_batch has made every syndrome binary by now, so counting bytes equal to 1 counts every
    // defect.
    r["n_defects_total"] = static_cast<std::size_t>(std::count(batch.flat.begin(), batch.flat.end(), uint8_t{1}));
    return r;
}

// Like batch_decode with blossom, except rows are not checked to be binary, so values up to 255
// reach the decoder.
json batch_decode_blossom_tool(const json& args) {
    constexpr std::string_view tool = "batch_decode_blossom";
    const Code code = read_code(tool, args);
    const Batch batch = read_batch(tool, args, code, false);
    const Clock::time_point start = Clock::now();
    auto d = constructing([&] { return make_blossom(code); });
    const std::vector<uint8_t> out = rows_of(*d, batch, code.n_checks());
    return batch_result(code, batch, out, d->n_qubits(), "Blossom", ms_between(start, Clock::now()));
}

json benchmark_tool(const json& args) {
    constexpr std::string_view tool = "benchmark_decoder";
    const Code code = read_code(tool, args);
    // Defaults when a value is absent or of the wrong type: n_samples 1000, seed 42, phys_error
    // 0.01.
    const uint64_t n_samples = non_negative(arg(args, "n_samples")).value_or(1000);
    if (n_samples > kMaxSamples)
        throw ToolError(fmt::format("{}: n_samples too large ({} > {})", tool, n_samples, kMaxSamples));
    const uint64_t seed = non_negative(arg(args, "seed")).value_or(42);
    const double phys_error = number_arg(arg(args, "phys_error")).value_or(0.01);
    const std::string name = decoder_type(args, "blossom");
    // Called so that an unknown bp_method is refused here the same way as in the decode tools.
    if (is_bp_family(name)) read_bp(args, has_hyperedge(code));
    // The record's keys come in their published order; tool outputs are sorted like every other.
    return constructing([&] {
        return json(measure::benchmark_record(code.checks, code.n_qubits_given, n_samples, seed, phys_error, name));
    });
}

// Takes no arguments and returns the records from measure::ler_records as they are.
json ler_tool(const json&) { return json(measure::ler_records()); }

// ---------------------------------------------------------------------------------------------
// The other tools

json recommend_tool(const json& args) {
    // Defaults are surface, accuracy and distance 5. Only the family is lowercased for comparison,
    // and only ASCII letters; priority must match exactly. qldpc or hyperedge gives BPOSD.
    // Otherwise latency or speed gives FastUnionFind, and anything else gives Blossom below
    // distance 6 and SparseBlossom from 6, so distance 7 with accuracy recommends SparseBlossom.
    const std::string family = string_arg(arg(args, "code_family")).value_or("surface");
    const std::string priority = string_arg(arg(args, "priority")).value_or("accuracy");
    const uint64_t distance = non_negative(arg(args, "distance")).value_or(kDefaultDistance);
    std::string lower = family;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    json r;
    if (lower == "qldpc" || lower == "hyperedge") {
        r["recommended_decoder"] = "BPOSD";
        r["reason"] = "Hyperedge/qLDPC code requires matrix-based BP-OSD";
    } else {
        r["recommended_decoder"] =
            (priority == "latency" || priority == "speed") ? "FastUnionFind" : (distance < 6 ? "Blossom" : "SparseBlossom");
        r["reason"] = "Graphlike code optimized for selected distance and priority";
    }
    // The family is echoed as the client wrote it, not lowercased.
    r["code_family"] = family;
    r["priority"] = priority;
    r["distance"] = distance;
    return r;
}

// Copies the prewarm state under its lock and builds the reply without holding it. A tier with no
// measured warm-up reports null latency. active_tier is 1 when CUDA is available and 6 otherwise.
json health_tool() {
    const bool gpu = gpu::cuda_is_available();
    std::map<std::string, uint64_t> latencies;
    bool warmed = false;
    {
        PrewarmState& s = prewarm_state();
        std::lock_guard lock(s.m);
        latencies = s.latency_us;
        warmed = s.prewarmed;
    }
    const auto warmup = [&](const char* name) -> json {
        const auto it = latencies.find(name);
        return it == latencies.end() ? json(nullptr) : json(it->second);
    };
    json tiers = json::array();
    tiers.push_back({{"tier", 1}, {"name", "CUDA_BPOSD"}, {"available", gpu}, {"probed", true}});
    tiers.push_back({{"tier", 2}, {"name", "OPENCL_BATCH"}, {"available", false}, {"probed", true}});
    tiers.push_back({{"tier", 3}, {"name", "CPU_POOL_BATCH"}, {"available", true}, {"probed", true}});
    tiers.push_back({{"tier", 4}, {"name", "SPARSE_BLOSSOM"}, {"available", true}, {"warmup_latency_us", warmup("SPARSE_BLOSSOM")}});
    tiers.push_back({{"tier", 5}, {"name", "EXACT_BLOSSOM"}, {"available", true}, {"warmup_latency_us", warmup("EXACT_BLOSSOM")}});
    tiers.push_back({{"tier", 6}, {"name", "FAST_UNION_FIND"}, {"available", true}, {"warmup_latency_us", warmup("FAST_UNION_FIND")}});
    tiers.push_back({{"tier", 7}, {"name", "PURE_PYTHON_FALLBACK"}, {"available", true}});
    return json{{"status", "healthy"}, {"prewarmed", warmed}, {"active_tier", gpu ? 1 : 6}, {"tiers", std::move(tiers)}};
}

// Drops every entry at once. Decodes already holding an entry finish with it, and the next request
// for that configuration rebuilds. entries_cleared is the count before clearing, so a failed entry
// counts too.
json clear_cache_tool() {
    DecoderCache& c = cache();
    std::size_t n = 0;
    {
        std::lock_guard lock(c.m);
        n = c.entries.size();
        c.entries.clear();
        c.order.clear();
    }
    return json{{"cleared", true}, {"entries_cleared", n}, {"message", "Decoder factory cache successfully cleared."}};
}

// An unset variable reports the fallback shown here instead of being left out.
json server_env_tool() {
    const auto value = [](const char* name, const char* fallback) {
        const char* v = std::getenv(name);
        return std::string(v != nullptr ? v : fallback);
    };
    return json{{"VELNOR_SILENT", value("VELNOR_SILENT", "0")},
                {"VELNOR_DEBUG", value("VELNOR_DEBUG", "0")},
                {"VELNOR_BLOSSOM_K_MULT", value("VELNOR_BLOSSOM_K_MULT", "2.0")},
                {"velnor_decoder_v3_version", kVersion}};
}

// A fixed listing, not built from kDecoderNames or from the tools this file serves.
json decoder_info_tool() {
    return json{{"version", kVersion},
                {"decoder_types",
                 {"UnionFind", "FastUnionFind", "Blossom", "SparseBlossom", "SlidingWindow", "Streaming", "LookupTable",
                  "BPOSD", "NeuralPredecoder", "GNNPredecoder", "HybridDecoder", "HybridCascade", "AutoDecoder"}},
                {"capabilities",
                 {"decode", "batch_decode", "parallel_batch_decode", "benchmark", "logical_error_rate", "grpc", "mcp",
                  "metrics", "cuda", "opencl"}}};
}

// ---------------------------------------------------------------------------------------------
// Descriptors

json prop(const char* type, const char* description = nullptr) {
    // Builds one JSON Schema property and leaves out the description key when none is given.
    json p{{"type", type}};
    if (description != nullptr) p["description"] = description;
    return p;
}

json int_array() { return json{{"type", "array"}, {"items", {{"type", "integer"}}}}; }

json checks_schema() { return json{{"type", "array"}, {"items", int_array()}}; }

// A null properties value, as in schema(nullptr, {}), becomes an empty object. `required` is left
// out when empty, giving {"type":"object","properties":{}}.
json schema(json properties, std::vector<std::string> required) {
    json s{{"type", "object"}, {"properties", properties.is_null() ? json::object() : std::move(properties)}};
    if (!required.empty()) s["required"] = std::move(required);
    return s;
}

json descriptor(const char* name, const char* description, json input_schema) {
    return json{{"name", name}, {"description", description}, {"inputSchema", std::move(input_schema)}};
}

}  // namespace

// Arms a single failure: the next cached decode job takes the flag with exchange, so only that one
// decode throws.
void detail::fail_next_cached_decode_for_tests() { g_fail_next_decode = true; }

// The number of entries held right now, read under the cache lock.
std::size_t decoder_cache_size() {
    DecoderCache& c = cache();
    std::lock_guard lock(c.m);
    return c.entries.size();
}

// Decode threads holding slots, including abandoned ones that are still running.
std::size_t live_decode_threads() { return slots().live(); }

// The same cap that DecodeSlots::acquire_until waits on, four threads per worker.
std::size_t decode_thread_cap() { return DecodeSlots::cap(); }

// The descriptors are rebuilt on each call, in the order clients see them. The schemas only
// advertise arguments; read_code and the other readers enforce them. The decoder_type description
// lists a subset of kDecoderNames.
json tool_list() {
    const char* decoder_desc =
        "Decoder family: unionfind, fastunionfind, blossom, sparseblossom, bposd, cascade, hybrid, lookuptable, "
        "slidingwindow, streaming, auto";
    json tools = json::array();
    tools.push_back(descriptor(
        "decode_syndrome",
        "Decode a quantum error correction syndrome with specified decoder family (Union-Find, Blossom, SparseBlossom, "
        "BP-OSD, Cascade, Hybrid, etc.). Returns correction and rich diagnostics.",
        schema({{"check_to_qubits", checks_schema()},
                {"n_qubits", prop("integer")},
                {"syndrome", int_array()},
                {"decoder_type", prop("string", decoder_desc)},
                {"osd_order", prop("integer", "BP-OSD only: combination-sweep order W (0 = OSD-0; >=1 sweeps the "
                                              "max(2W,6) least-reliable columns). Default 2 for qLDPC/hyperedge "
                                              "codes, else 0.")},
                {"bp_method", prop("string", "BP-OSD only: check-node update rule \u2014 'exact' (default, log-domain "
                                             "sum-product) or 'min_sum'.")}},
               {"check_to_qubits", "syndrome"})));
    tools.push_back(descriptor(
        "batch_decode", "Batch-decode multiple syndromes in parallel.",
        schema({{"check_to_qubits", checks_schema()},
                {"n_qubits", prop("integer")},
                {"syndromes_flat", int_array()},
                {"batch_size", prop("integer")},
                {"decoder_type", prop("string")},
                {"osd_order", prop("integer", "BP-OSD only: combination-sweep order W (0 = OSD-0; >=1 combination "
                                              "sweep). Default 2 for qLDPC/hyperedge codes, else 0.")},
                {"bp_method", prop("string", "BP-OSD only: 'exact' (default) or 'min_sum'.")}},
               {"check_to_qubits", "syndromes_flat", "batch_size"})));
    tools.push_back(descriptor(
        "decode_hyperedge",
        "Decode hyperedge/qLDPC code syndrome (qubits participating in >2 checks). Bypasses graphlike Union-Find "
        "restrictions.",
        schema({{"check_to_qubits", checks_schema()},
                {"n_qubits", prop("integer")},
                {"syndrome", int_array()},
                {"decoder_type", prop("string", "bposd, blossom, beliefmatching")},
                {"osd_order", prop("integer", "BP-OSD only: combination-sweep order W. Default 2 for hyperedge/qLDPC "
                                              "codes.")},
                {"bp_method", prop("string")}},
               {"check_to_qubits", "syndrome"})));
    tools.push_back(descriptor("decode_syndrome_blossom", "Decode a syndrome using the exact Blossom (MWPM) decoder.",
                               schema({{"check_to_qubits", checks_schema()},
                                       {"n_qubits", prop("integer")},
                                       {"syndrome", int_array()}},
                                      {"check_to_qubits", "syndrome"})));
    tools.push_back(descriptor("batch_decode_blossom",
                               "Batch-decode a list of syndromes with the Blossom decoder in parallel.",
                               schema({{"check_to_qubits", checks_schema()},
                                       {"n_qubits", prop("integer")},
                                       {"syndromes_flat", int_array()},
                                       {"batch_size", prop("integer")}},
                                      {"check_to_qubits", "syndromes_flat", "batch_size"})));
    tools.push_back(descriptor(
        "decode_syndrome_cascade",
        "Decode a syndrome with the hybrid cascading decoder: fast Union-Find pre-filter that escalates hard syndromes "
        "to Blossom.",
        schema({{"check_to_qubits", checks_schema()},
                {"n_qubits", prop("integer")},
                {"syndrome", int_array()},
                {"max_accept_weight", prop("integer")}},
               {"check_to_qubits", "syndrome"})));
    tools.push_back(descriptor("benchmark_decoder", "Run a performance benchmark for a specified decoder family.",
                               schema({{"check_to_qubits", checks_schema()},
                                       {"n_qubits", prop("integer")},
                                       {"n_samples", prop("integer")},
                                       {"seed", prop("integer")},
                                       {"phys_error", prop("number")},
                                       {"decoder_type", prop("string")}},
                                      {"check_to_qubits"})));
    tools.push_back(descriptor("run_ler_benchmark",
                               "Run the LER (logical error rate) benchmark across multiple code distances.",
                               schema(nullptr, {})));
    tools.push_back(descriptor("get_decoder_info",
                               "Return decoder configuration, version info, and full decoder family listing.",
                               schema(nullptr, {})));
    tools.push_back(descriptor("get_backend_health", "Return 7-tier backend health status and latency estimates.",
                               schema(nullptr, {})));
    tools.push_back(descriptor("clear_decoder_cache", "Clear the decoder factory cache to eliminate stale state.",
                               schema(nullptr, {})));
    tools.push_back(descriptor("get_server_env", "Return effective VELNOR environment variables.", schema(nullptr, {})));
    tools.push_back(descriptor(
        "recommend_decoder", "Recommend optimal decoder family based on code topology and target priority.",
        schema({{"code_family", prop("string")}, {"distance", prop("integer")}, {"priority", prop("string")}}, {})));
    return json{{"tools", std::move(tools)}};
}

// Non-object arguments act as an empty object, so a tool reports its first missing argument rather
// than failing on the type. Tool names must match exactly, and anything else throws ToolError
// "Unknown tool".
json call_tool(std::string_view name, const json& arguments) {
    static const json kEmpty = json::object();
    const json& args = arguments.is_object() ? arguments : kEmpty;
    // decode_syndrome defaults to union-find and decode_hyperedge to BP-OSD. Both share
    // decode_tool and its cache.
    if (name == "decode_syndrome") return decode_tool(name, args, "unionfind");
    if (name == "decode_hyperedge") return decode_tool(name, args, "bposd");
    if (name == "batch_decode") return batch_decode_tool(args);
    if (name == "decode_syndrome_blossom") return decode_blossom_tool(args);
    if (name == "batch_decode_blossom") return batch_decode_blossom_tool(args);
    if (name == "decode_syndrome_cascade") return decode_cascade_tool(args);
    if (name == "benchmark_decoder") return benchmark_tool(args);
    if (name == "run_ler_benchmark") return ler_tool(args);
    if (name == "get_decoder_info") return decoder_info_tool();
    if (name == "get_backend_health") return health_tool();
    if (name == "clear_decoder_cache") return clear_cache_tool();
    if (name == "get_server_env") return server_env_tool();
    if (name == "recommend_decoder") return recommend_tool(args);
    throw ToolError(fmt::format("Unknown tool: {}", name));
}

// Builds and decodes with four decoders on a two-check, three-qubit code, timing each build plus
// decode in microseconds. Results are stored only after all four succeed, and any exception leaves
// the state as it was. So `prewarmed`, and with it the 2 s SparseBlossom budget, needs all four to
// work.
void prewarm() {
    try {
        const Checks checks = {{0, 1}, {1, 2}};
        const std::array<uint8_t, 2> syndrome = {1, 0};
        std::array<uint8_t, 3> correction{};
        std::vector<std::pair<std::string, uint64_t>> measured;
        const auto time = [&](const char* name, auto&& build_and_decode) {
            const Clock::time_point t0 = Clock::now();
            build_and_decode();
            measured.emplace_back(
                name, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
        };
        time("FAST_UNION_FIND", [&] { UnionFindEngine(CheckGraph::build(checks, 3)).decode_into(syndrome, correction); });
        time("EXACT_BLOSSOM", [&] { BlossomDecoder::build(checks, 3, std::nullopt)->decode_into(syndrome, correction); });
        time("SPARSE_BLOSSOM",
             [&] { SparseBlossomDecoder(checks, 3, std::nullopt).decode_into(syndrome, correction); });
        time("BPOSD", [&] { BpOsdDecoder(checks, 3, 0.01, BpMethod::Exact).decode_into(syndrome, correction); });
        PrewarmState& s = prewarm_state();
        std::lock_guard lock(s.m);
        // A later call overwrites the earlier measurements under the same names.
        for (auto& [n, us] : measured) s.latency_us[n] = us;
        s.prewarmed = true;
    } catch (...) {
        // A warm-up that fails leaves the server cold, which only costs the first callers time.
    }
}

}  // namespace velnor::mcp
