// What the two round-by-round decoders (sliding window, streaming) share: their mode, fixed
// at construction, and everything that does not depend on how the legacy mode keeps its rounds.
// In space-time mode the rounds go into an inner SpaceTimeDecoder and one-shot syndromes go to
// its fallback, which builds for codes whose qubits lie in more than two checks (both check
// types at once); in legacy mode a reject-policy Union-Find decoder does both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/checks.hpp"
#include "core/decoder.hpp"

namespace velnor {

class SpaceTimeDecoder;

/// The space-time arguments of the temporal decoders, as SpaceTimeDecoder takes them.
struct SpaceTimeArgs {
    std::span<const int64_t> check_types;
    std::span<const double> p_data;
    std::span<const double> p_meas;
};

/// Whether the space-time arguments present select space-time mode (all three) or the legacy
/// mode (none); a partial set is a ValueError naming the legacy mode ("decay", "OR").
bool space_time_requested(bool has_check_types, bool has_p_data, bool has_p_meas, const char* legacy_mode);

class RoundModes {
public:
    RoundModes(const RoundModes&) = delete;
    RoundModes& operator=(const RoundModes&) = delete;

    bool space_time() const { return st_ != nullptr; }
    std::size_t n_checks() const { return n_checks_; }
    std::size_t n_qubits() const { return n_qubits_; }

    /// Refuses a round or syndrome that is not n_checks bytes:
    /// "Expected syndrome length {n_checks}, got {length}".
    void check_length(std::size_t length) const;

    /// The decoder of one-shot syndromes: the legacy mode's own, or the inner decoder's fallback.
    const UnionFindEngine& one_shot() const;
    /// The one-shot correction of `syndrome` alone (length checked first); the rounds held are
    /// unchanged.
    void decode_syndrome(std::span<const uint8_t> syndrome, std::span<uint8_t> correction) const;

protected:
    RoundModes();
    ~RoundModes();
    /// Legacy mode: a reject-policy Union-Find decoder over the checks (its errors pass on).
    void set_legacy(const Checks& checks, std::optional<std::size_t> n_qubits);
    /// Space-time mode: an inner SpaceTimeDecoder of depth n_rounds (its errors pass on).
    void set_space_time(Checks checks, std::optional<std::size_t> n_qubits, std::size_t n_rounds,
                        const SpaceTimeArgs& args);
    /// The inner decoder's decode of its rounds; all zeros if it ever fails.
    void decode_space_time(std::span<uint8_t> correction) const;

    std::unique_ptr<UnionFindEngine> uf_;   ///< legacy mode
    std::unique_ptr<SpaceTimeDecoder> st_;  ///< space-time mode
    std::size_t n_checks_ = 0;
    std::size_t n_qubits_ = 0;
};

}  // namespace velnor
