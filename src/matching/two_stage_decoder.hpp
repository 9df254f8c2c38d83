// Two chained decoders over the two check types of a code. Stage 1 decodes the checks of
// non-zero type; its correction toggles every type-0 check it touches; stage 2 decodes that
// adjusted syndrome; the answer is the XOR of both corrections. Each stage is any decoder of
// the shared interface, chosen by a short text ("blossom", "sparse_blossom", "unionfind",
// "bposd:<rate>:<order>").
//
// Read-only after construction; per-decode buffers are leased, so a thread decoding in a
// loop allocates nothing after its first decode (beyond what its stage decoders allocate).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/checks.hpp"
#include "common/code_model.hpp"
#include "core/decoder.hpp"

namespace velnor {

/// A parsed stage text: lower-cased, "-" read as "_" in the name, then "name[:p1[:p2]]". Parts after
/// the second parameter are ignored.
struct StageSpec {
    enum class Kind : uint8_t { Blossom, SparseBlossom, UnionFind, BpOsd };
    Kind kind = Kind::Blossom;
    /// BP-OSD only: the first parameter as a float (0.05 when absent or unparsable; the
    /// decoder sanitises it), the second as an unsigned decimal with an optional leading
    /// "+" (0 when absent or unparsable).
    double error_rate = 0.05;
    std::size_t osd_order = 0;

    /// Throws ValueError "unknown stage decoder: {}. Use blossom, sparse_blossom, unionfind,
    /// or bposd" with the normalised name.
    static StageSpec parse(std::string_view text);
};

/// ASCII lower case and "-" -> "_" before the first ":": the stage text as parse reads it.
std::string normalise_stage_text(std::string_view text);

class TwoStageDecoder final : public Decoder {
public:
    /// In this order: both stage texts (x_decoder first), check_types' length ("check_types
    /// length {} != check_to_qubits length {}"), both groups non-empty ("TwoStageDecoder
    /// needs both X and Z checks"), then stage 1 and stage 2 over their own checks with the
    /// whole code's qubit count (a Union-Find stage's graph errors prefixed "UnionFind stage:
    /// ", BP-OSD's errors as they are). n_qubits absent: largest index + 1 (1 without any).
    TwoStageDecoder(const Checks& checks, std::span<const uint8_t> check_types, std::optional<std::size_t> n_qubits,
                    std::string_view x_decoder, std::string_view z_decoder);
    ~TwoStageDecoder() override;
    TwoStageDecoder(const TwoStageDecoder&) = delete;
    TwoStageDecoder& operator=(const TwoStageDecoder&) = delete;

    /// Syndromes are in stage order: the n1 stage-1 checks, then the n2 stage-2 checks, each
    /// group in the order of check_to_qubits.
    std::size_t n_checks() const override { return n1_ + n2_; }
    std::size_t n_qubits() const override { return n_qubits_; }
    std::size_t n_stage1_checks() const { return n1_; }
    std::size_t n_stage2_checks() const { return n2_; }
    const Decoder& stage1() const { return *stage1_; }
    const Decoder& stage2() const { return *stage2_; }

    /// Length rule: ZeroFill.
    LengthRule length_rule() const override { return LengthRule::ZeroFill; }
    void decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                     DecodeContext context = DecodeContext::current()) const override;
    /// One scratch per leaf, its rows one after another (kSerialRows: all on the caller).
    void decode_rows(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows, uint8_t* corrections,
                     std::size_t min_task = 0) const override;

private:
    struct Scratch;
    void decode_with(std::span<const uint8_t> s, std::span<uint8_t> c, Scratch& scratch, DecodeContext context) const;

    std::unique_ptr<Decoder> stage1_;
    std::unique_ptr<Decoder> stage2_;
    /// The stage-2 checks (local indices); its qubit rows say which stage-2 checks a
    /// stage-1 flip toggles, once per listing.
    std::unique_ptr<const CodeModel> stage2_model_;
    std::size_t n1_ = 0;
    std::size_t n2_ = 0;
    std::size_t n_qubits_ = 0;
};

}  // namespace velnor
