/*
 * Parses a line-based detector error model into a decoding code. Each non-blank line becomes an
 * Instruction, and repeat blocks are assembled into a tree with a stack. Their unrolled size is
 * accumulated and capped before any expansion happens. Builder then walks the tree, running
 * repeats count times and adding detector shifts. Each error component is reduced to the detectors
 * and observables it flips an odd number of times. Components with the same effect are merged into
 * one column by combining their probabilities. parse transposes these columns into per-detector
 * checks and derives log-likelihood weights. predict uses the observable rows to turn corrections
 * into observable flips.
 */
#include "circuit/dem.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/parallel.hpp"
#include "common/sizes.hpp"

namespace velnor {

namespace {

/// Largest detector or observable index: 0xFFFFFFFF is no index in a layout.
constexpr uint64_t kMaxIndex = 0xFFFFFFFEull;
/// Unrolled size (instructions plus targets, every repetition counted) beyond which a model
/// is refused: far more mechanisms than any decoder here could hold.
constexpr uint64_t kMaxUnrolled = uint64_t{1} << 30;
/// Deepest nesting of repeat blocks: reading and unrolling recurse once per level.
constexpr std::size_t kMaxDepth = 1000;
/// Longest quotation of a line in a message.
constexpr std::size_t kQuoteLimit = 120;

// Saturates at UINT64_MAX instead of wrapping, so huge repeat counts still exceed kMaxUnrolled. A
// saturated offset likewise still fails the detector index check.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return (a != 0 && b > UINT64_MAX / a) ? UINT64_MAX : a * b; }

// One input line, kept as a view into the parsed text; number feeds error messages.
struct Line {
    std::size_t number = 0;  // 1-based
    std::string_view text;
};

// Quotes at most kQuoteLimit characters of the line, appending "..." when cut, and always throws.
[[noreturn]] void fail(const Line& line, const std::string& reason) {
    std::string_view t = line.text;
    std::string quoted(t.substr(0, kQuoteLimit));
    if (t.size() > kQuoteLimit) quoted += "...";
    throw ValueError(fmt::format("Detector error model, line {} ('{}'): {}", line.number, quoted, reason));
}

enum class TargetKind : uint8_t { Detector, Observable, Separator, Number };

struct Target {
    TargetKind kind;
    uint64_t value;
};

enum class Op : uint8_t { Error, Detector, Observable, Shift, Repeat };

// One parsed line. Repeats carry a count and a body, errors a probability, and the others their
// targets.
struct Instruction {
    Op op;
    std::size_t line;  // index into the line table
    double probability = 0.0;
    uint64_t count = 0;  // repeat count
    std::vector<Target> targets;
    std::vector<Instruction> body;  // repeat only
    uint64_t unrolled = 0;          // size with every repetition counted
};

// Excludes '\n', since parse has already split the text on it.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// ASCII-only lowering, which is enough for instruction names and the D/L prefixes.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

/// Decimal digits only (leading zeros allowed); nullopt-like false when empty, not digits or
/// beyond 64 bits.
bool parse_u64(std::string_view s, uint64_t& out) {
    // An empty string is refused, so a bare "D" or "L" fails in parse_target.
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Rejects before multiplying. For example, the digits of 2^64 fail at the final 6, while
        // those of 2^64 − 1 pass at the final 5.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

/// A finite decimal number (optional sign, fraction, exponent).
bool parse_number(std::string_view s, double& out) {
    // Strips at most one leading '+'; a second one is refused, so "++1" is not a number.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return false;
    // from_chars also reads "inf", "nan" and hexadecimal-free forms only; refuse letters other
    // than an exponent marker so that "inf"/"nan" are not numbers here.
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return false;
    double v = 0.0;
    // Any unread character, range error or non-finite result fails.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// tok is never empty here, because tokens come from runs of non-space characters. D and L are
// case-insensitive. Observable indices are capped here, but detector indices only after shifting.
Target parse_target(const Line& line, std::string_view tok) {
    if (tok == "^") return {TargetKind::Separator, 0};
    const char c = lower(tok.front());
    uint64_t v = 0;
    if (c == 'd' || c == 'l') {
        if (!parse_u64(tok.substr(1), v))
            fail(line, fmt::format("target '{}' is not {}<index> with a decimal index below 2^64", tok, c == 'd' ? 'D' : 'L'));
        if (c == 'l' && v > kMaxIndex)
            fail(line, fmt::format("observable index {} is beyond the largest supported, {}", v, kMaxIndex));
        return {c == 'd' ? TargetKind::Detector : TargetKind::Observable, v};
    }
    // A bare count is accepted here; only shift_detectors takes it, and error rejects it.
    if (parse_u64(tok, v)) return {TargetKind::Number, v};
    fail(line, fmt::format("unrecognised target '{}' (expected D<index>, L<index>, '^' or a count)", tok));
}

const char* op_name(Op op) {
    switch (op) {
        case Op::Error: return "error";
        case Op::Detector: return "detector";
        case Op::Observable: return "logical_observable";
        case Op::Shift: return "shift_detectors";
        case Op::Repeat: return "repeat";
    }
    return "";
}

/// One non-blank, comment-free line as an instruction; repeat blocks get their body later.
Instruction parse_instruction(const Line& line, std::string_view s, std::size_t line_index) {
    // The name is made of letters and underscores, with digits allowed after the first character.
    // It is lowered below, so "ERROR" and "error" are the same instruction.
    std::size_t i = 0;
    while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z') || s[i] == '_' ||
                            (i > 0 && s[i] >= '0' && s[i] <= '9')))
        ++i;
    if (i == 0) fail(line, "expected an instruction name");
    std::string name;
    for (char c : s.substr(0, i)) name += lower(c);
    Instruction ins{};
    ins.line = line_index;
    if (name == "error") ins.op = Op::Error;
    else if (name == "detector") ins.op = Op::Detector;
    else if (name == "logical_observable") ins.op = Op::Observable;
    else if (name == "shift_detectors") ins.op = Op::Shift;
    else if (name == "repeat") ins.op = Op::Repeat;
    else fail(line, fmt::format("unknown instruction '{}'", s.substr(0, i)));

    // An optional tag, carried by stim for tools of its own: read and ignored.
    if (i < s.size() && s[i] == '[') {
        // A tag ends at the first ']', and whatever it holds is skipped.
        const std::size_t close = s.find(']', i);
        if (close == std::string_view::npos) fail(line, "tag '[' is not closed by ']'");
        i = close + 1;
    }
    std::vector<double> args;
    // Arguments are comma-separated and trimmed. "()" gives none, while "(0.1,)" fails on the
    // empty second argument.
    if (i < s.size() && s[i] == '(') {
        const std::size_t close = s.find(')', i);
        if (close == std::string_view::npos) fail(line, "arguments '(' are not closed by ')'");
        std::string_view inner = s.substr(i + 1, close - i - 1);
        if (!trim(inner).empty()) {
            while (true) {
                const std::size_t comma = inner.find(',');
                const std::string_view arg = trim(inner.substr(0, comma));
                double v = 0.0;
                if (!parse_number(arg, v)) fail(line, fmt::format("argument '{}' is not a finite number", arg));
                args.push_back(v);
                if (comma == std::string_view::npos) break;
                inner.remove_prefix(comma + 1);
            }
        }
        i = close + 1;
    }
    std::string_view rest = s.substr(i);
    // Whatever follows the name, tag and arguments must start with a space, so "error(0.1)D0"
    // fails.
    if (!rest.empty() && !is_space(rest.front())) fail(line, "targets must be separated from the instruction by spaces");

    std::vector<std::string_view> tokens;
    for (std::size_t k = 0; k < rest.size();) {
        while (k < rest.size() && is_space(rest[k])) ++k;
        const std::size_t start = k;
        while (k < rest.size() && !is_space(rest[k])) ++k;
        if (k > start) tokens.push_back(rest.substr(start, k - start));
    }

    const char* name_text = op_name(ins.op);
    // A repeat line must be exactly a count and '{'; its body follows on later lines and is
    // attached when the matching '}' is read.
    if (ins.op == Op::Repeat) {
        if (!args.empty()) fail(line, "repeat takes no arguments");
        if (tokens.size() != 2 || tokens[1] != "{")
            fail(line, "repeat takes a count followed by '{' on the same line");
        if (!parse_u64(tokens[0], ins.count)) fail(line, fmt::format("repeat count '{}' is not a decimal count below 2^64", tokens[0]));
        return ins;
    }
    // A brace among targets fails, because braces are only recognised on lines of their own.
    for (std::string_view t : tokens) {
        if (t == "{" || t == "}") fail(line, fmt::format("unexpected '{}': braces stand alone ('repeat N {{' opens, '}}' on its own line closes)", t));
        ins.targets.push_back(parse_target(line, t));
    }
    auto only = [&](TargetKind kind, const char* what) {
        if (ins.targets.size() != 1 || ins.targets[0].kind != kind)
            fail(line, fmt::format("{} takes exactly one target, {}", name_text, what));
    };
    switch (ins.op) {
        case Op::Error: {
            // The negated range test rejects anything outside [0, 1].
            if (args.size() != 1)
                fail(line, fmt::format("error takes exactly one argument (its probability), got {}", args.size()));
            ins.probability = args[0];
            if (!(ins.probability >= 0.0 && ins.probability <= 1.0))
                fail(line, fmt::format("the probability must be between 0 and 1, got {}", ins.probability));
            for (std::size_t k = 0; k < ins.targets.size(); ++k) {
                const Target& t = ins.targets[k];
                if (t.kind == TargetKind::Number)
                    fail(line, "error targets are D<index>, L<index> or '^'");
                // '^' may not be the first or last target, and may not follow another '^'.
                if (t.kind == TargetKind::Separator) {
                    if (k == 0 || k + 1 == ins.targets.size()) fail(line, "'^' must stand between two targets");
                    if (ins.targets[k - 1].kind == TargetKind::Separator) fail(line, "two '^' in a row");
                }
            }
            break;
        }
        // Unlike logical_observable, detector and shift_detectors do not check their arguments,
        // and none of them are kept.
        case Op::Detector:
            only(TargetKind::Detector, "a detector D<index>");
            break;
        case Op::Observable:
            if (!args.empty()) fail(line, "logical_observable takes no arguments");
            only(TargetKind::Observable, "an observable L<index>");
            break;
        case Op::Shift:
            only(TargetKind::Number, "a decimal shift");
            break;
        case Op::Repeat: break;
    }
    // Counts the instruction and each of its targets toward the unrolled size.
    ins.unrolled = 1 + ins.targets.size();
    return ins;
}

// Mixes the length and then each index in turn, so keys differing in length or order usually hash
// apart.
struct KeyHash {
    std::size_t operator()(const std::vector<uint32_t>& v) const noexcept {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ v.size();
        for (uint32_t x : v) {
            h ^= x;
            h *= 0x100000001B3ull;
            h ^= h >> 29;
        }
        return static_cast<std::size_t>(h);
    }
};

/// Sorts and keeps the indices listed an odd number of times.
void xor_reduce(std::vector<uint32_t>& v) {
    // For example, {3, 1, 3, 3, 2, 2} sorts to {1, 2, 2, 3, 3, 3} and reduces to {1, 3}.
    std::sort(v.begin(), v.end());
    std::size_t w = 0;
    for (std::size_t r = 0; r < v.size();) {
        std::size_t e = r;
        while (e < v.size() && v[e] == v[r]) ++e;
        if ((e - r) % 2 == 1) v[w++] = v[r];
        r = e;
    }
    v.resize(w);
}

// Expands the instruction tree into merged error columns stored as CSR rows, together with one
// probability per column.
class Builder {
public:
    // CSR rows start with a single 0 offset; each new column appends its end offset.
    Builder(const std::vector<Line>& lines, DemColumns columns) : lines_(lines), columns_(columns) {
        column_detectors_.offsets.push_back(0);
        column_observables_.offsets.push_back(0);
    }

    // offset is passed by reference, so shifts inside a repeat carry over to later iterations and
    // to what follows. For example, repeat 3 { shift_detectors 2 } leaves it at 6.
    void run(const std::vector<Instruction>& block, uint64_t& offset) {
        for (const Instruction& ins : block) {
            switch (ins.op) {
                case Op::Error: error(ins, offset); break;
                case Op::Detector: detector_index(ins, ins.targets[0].value, offset); break;
                case Op::Observable: note_observable(ins.targets[0].value); break;
                case Op::Shift: offset = sat_add(offset, ins.targets[0].value); break;
                case Op::Repeat:
                    for (uint64_t r = 0; r < ins.count; ++r) run(ins.body, offset);
                    break;
            }
        }
    }

    // Read directly by DemCode::parse after run finishes.
    uint64_t n_detectors = 0;
    uint64_t n_observables = 0;
    CsrRows column_detectors_, column_observables_;
    std::vector<double> probabilities_;

private:
    // The message shows the exact 128-bit sum, even when the saturated d has hit UINT64_MAX.
    uint32_t detector_index(const Instruction& ins, uint64_t raw, uint64_t offset) {
        const uint64_t d = sat_add(raw, offset);
        if (d > kMaxIndex)
            fail(lines_[ins.line], fmt::format("detector index {} (D{} shifted by {}) is beyond the largest supported, {}",
                                               sizes::decimal(static_cast<unsigned __int128>(raw) + offset), raw, offset,
                                               kMaxIndex));
        // The detector count is one past the largest index seen, including detectors named only by
        // a detector instruction.
        n_detectors = std::max(n_detectors, d + 1);
        return static_cast<uint32_t>(d);
    }
    // o never exceeds kMaxIndex, so adding 1 cannot wrap.
    void note_observable(uint64_t o) { n_observables = std::max(n_observables, o + 1); }

    // In decomposed mode, each '^'-separated component becomes its own mechanism and may flip at
    // most two detectors. Otherwise the separators are skipped and all targets form one component.
    // Components with probability 0 are still checked but add no column.
    void error(const Instruction& ins, uint64_t offset) {
        const bool split = columns_ == DemColumns::Decomposed;
        dets_.clear();
        obs_.clear();
        std::size_t k = 0;
        const std::size_t n = ins.targets.size();
        // Components in decomposed form; one component holding every target otherwise.
        while (true) {
            // Without splitting, a separator matches neither branch and is skipped.
            for (; k < n && !(split && ins.targets[k].kind == TargetKind::Separator); ++k) {
                const Target& t = ins.targets[k];
                if (t.kind == TargetKind::Detector) dets_.push_back(detector_index(ins, t.value, offset));
                else if (t.kind == TargetKind::Observable) {
                    note_observable(t.value);
                    obs_.push_back(static_cast<uint32_t>(t.value));
                }
            }
            xor_reduce(dets_);
            xor_reduce(obs_);
            if (split && dets_.size() > 2)
                fail(lines_[ins.line],
                     fmt::format("a component flips {} detectors; matching needs at most two per component "
                                 "(decompose the model, or read it with hyperedges)",
                                 dets_.size()));
            if (ins.probability > 0.0) add(ins.probability);
            dets_.clear();
            obs_.clear();
            if (k >= n) break;
            // Steps over the separator before the next component; the break above handles the end
            // of the targets.
            ++k;  // past the separator
        }
    }

    // The key is the detectors, then 0xFFFFFFFF, then the observables. The marker keeps a
    // component with detector 1 apart from one with observable 1.
    void add(double p) {
        key_.assign(dets_.begin(), dets_.end());
        key_.push_back(0xFFFFFFFFu);
        key_.insert(key_.end(), obs_.begin(), obs_.end());
        const auto [it, fresh] = index_.try_emplace(key_, static_cast<uint32_t>(probabilities_.size()));
        if (!fresh) {
            double& q = probabilities_[it->second];
            // Combines two independent mechanisms with the same effect into the chance that
            // exactly one fires. For example, 0.1 and 0.2 give 0.08 + 0.18 = 0.26.
            q = q * (1.0 - p) + p * (1.0 - q);
            return;
        }
        if (probabilities_.size() >= kMaxIndex)
            throw ValueError("Detector error model: more distinct error mechanisms than 32-bit column indices allow");
        probabilities_.push_back(p);
        append(column_detectors_, dets_);
        append(column_observables_, obs_);
    }

    static void append(CsrRows& rows, const std::vector<uint32_t>& items) {
        rows.items.insert(rows.items.end(), items.begin(), items.end());
        // Offsets are 32-bit, so the total entry count must stay within UINT32_MAX.
        if (rows.items.size() > UINT32_MAX)
            throw ValueError("Detector error model: more column entries than 32-bit offsets allow");
        rows.offsets.push_back(static_cast<uint32_t>(rows.items.size()));
    }

    const std::vector<Line>& lines_;
    DemColumns columns_;
    std::vector<uint32_t> dets_, obs_, key_;
    std::unordered_map<std::vector<uint32_t>, uint32_t, KeyHash> index_;
};

}  // namespace

// Runs in two passes: it first builds the instruction tree with size and depth checks, then
// expands it with Builder and assembles the DemCode.
DemCode DemCode::parse(std::string_view text, DemColumns columns) {
    std::vector<Line> lines;
    // The condition start <= size yields a final line even when the text ends in '\n'. Each line's
    // '\r' is dropped.
    for (std::size_t start = 0, number = 1; start <= text.size(); ++number) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view t = text.substr(start, end - start);
        if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
        lines.push_back({number, t});
        start = end + 1;
    }

    // Blocks under construction: the top level, then one per open repeat.
    std::vector<std::vector<Instruction>> stack(1);
    // Parallel to the stack: open.back() owns the body stack.back(), and sizes.back() is that
    // body's unrolled size.
    std::vector<Instruction> open;  // the repeat instructions whose bodies are being read
    std::vector<uint64_t> sizes(1, 0);
    // Adds to the innermost open block and checks the cap there. A closed repeat's total is
    // checked again when it is added to its parent.
    auto account = [&](std::size_t line_index, uint64_t unrolled) {
        sizes.back() = sat_add(sizes.back(), unrolled);
        if (sizes.back() > kMaxUnrolled)
            fail(lines[line_index], fmt::format("the model unrolls to more than {} instructions and targets "
                                                "(repeat counts too large)",
                                                kMaxUnrolled));
    };
    for (std::size_t li = 0; li < lines.size(); ++li) {
        std::string_view s = lines[li].text;
        // Everything from '#' to the end of the line is a comment.
        if (const std::size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
        s = trim(s);
        if (s.empty()) continue;
        if (s == "}") {
            if (open.empty()) fail(lines[li], "'}' closes no repeat block");
            Instruction rep = std::move(open.back());
            open.pop_back();
            rep.body = std::move(stack.back());
            stack.pop_back();
            const uint64_t body = sizes.back();
            sizes.pop_back();
            // For example, repeat 1000 { error(0.1) D0 D1 } has a body of size 3 and unrolls to 1
            // + 1000·3 = 3001.
            rep.unrolled = sat_add(1, sat_mul(rep.count, body));
            const std::size_t rep_line = rep.line;
            stack.back().push_back(std::move(rep));
            account(rep_line, stack.back().back().unrolled);
            continue;
        }
        Instruction ins = parse_instruction(lines[li], s, li);
        if (ins.op == Op::Repeat) {
            // Bounds the recursion of run, which descends once per nesting level.
            if (open.size() >= kMaxDepth) fail(lines[li], fmt::format("repeat blocks nest deeper than {}", kMaxDepth));
            open.push_back(std::move(ins));
            stack.emplace_back();
            sizes.push_back(0);
            continue;
        }
        account(li, ins.unrolled);
        stack.back().push_back(std::move(ins));
    }
    if (!open.empty()) fail(lines[open.back().line], "this repeat block is never closed by '}'");

    Builder b(lines, columns);
    uint64_t offset = 0;
    b.run(stack[0], offset);

    DemCode code;
    code.columns_ = columns;
    code.n_observables_ = static_cast<std::size_t>(b.n_observables);
    const std::size_t n_det = static_cast<std::size_t>(b.n_detectors);
    // Checks the memory needed for one vector per detector before assigning them.
    sizes::require_memory(sizes::mul(n_det, sizeof(std::vector<uint32_t>)),
                          fmt::format("detector error model with {} detectors", n_det));
    code.check_to_qubits_.assign(n_det, {});
    const std::size_t n_cols = b.probabilities_.size();
    // Transposes the columns into per-detector checks. Columns are visited in increasing order, so
    // each check lists its columns sorted.
    for (std::size_t q = 0; q < n_cols; ++q)
        for (uint32_t d : b.column_detectors_.row(q)) code.check_to_qubits_[d].push_back(static_cast<uint32_t>(q));
    code.column_detectors_ = std::move(b.column_detectors_);
    code.column_observables_ = std::move(b.column_observables_);
    code.probabilities_ = std::move(b.probabilities_);
    code.weights_.resize(n_cols);
    for (std::size_t q = 0; q < n_cols; ++q) {
        const double p = code.probabilities_[q];
        // Only p > 0 reaches here; for example, p = 0.1 gives log 9 ≈ 2.197.
        code.weights_[q] = std::log((1.0 - p) / p);
        // Only these columns matter to a prediction.
        if (!code.column_observables_.row(q).empty()) code.flipping_.push_back(static_cast<uint32_t>(q));
    }
    return code;
}

// XORs into out without clearing it, so each flip toggles whatever byte or bit is already there.
// Only bit 0 of each correction byte is read.
void DemCode::predict(const uint8_t* corrections, std::size_t shots, uint8_t* out, bool packed) const {
    const std::size_t nq = n_qubits();
    const std::size_t row = packed ? packed_row_bytes() : n_observables_;
    if (shots == 0 || row == 0) return;
    // Aims for about 65 536 correction bytes per task. For example, nq = 1000 gives 65 shots, and
    // any nq above 65 536 gives 1.
    const std::size_t min_task = std::max<std::size_t>(1, (std::size_t{1} << 16) / std::max<std::size_t>(1, nq));
    parallel::parallel_ranges(shots, min_task, [&](std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s) {
            const uint8_t* c = corrections + s * nq;
            uint8_t* o = out + s * row;
            for (uint32_t q : flipping_) {
                if ((c[q] & 1u) == 0) continue;
                for (uint32_t k : column_observables_.row(q)) {
                    // Packed rows put observable k in byte k>>3 at bit k&7, least significant bit
                    // first.
                    if (packed) o[k >> 3] ^= static_cast<uint8_t>(1u << (k & 7u));
                    else o[k] ^= 1u;
                }
            }
        }
    });
}

}  // namespace velnor
