/*
 * Holds the mode shared by the round-by-round decoders. space_time_requested picks the mode from
 * which optional arguments are present. A derived constructor then calls set_legacy or
 * set_space_time, which fills uf_ or st_ and caches the check and qubit counts. Later calls branch
 * on whether st_ is set.
 */
#include "temporal/round_modes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "temporal/space_time_decoder.hpp"

namespace velnor {

bool space_time_requested(bool has_check_types, bool has_p_data, bool has_p_meas, const char* legacy_mode) {
    // Counts the arguments given: 0 means legacy, 3 means space-time, and 1 or 2 throws.
    const int given = int{has_check_types} + int{has_p_data} + int{has_p_meas};
    if (given != 0 && given != 3)
        throw ValueError(fmt::format("check_types, p_data and p_meas must be provided together (space-time mode) or "
                                     "all omitted (legacy {} mode)",
                                     legacy_mode));
    return given == 3;
}

RoundModes::RoundModes() = default;
RoundModes::~RoundModes() = default;

void RoundModes::set_legacy(const Checks& checks, std::optional<std::size_t> n_qubits) {
    uf_ = std::make_unique<UnionFindEngine>(CheckGraph::build(checks, n_qubits));
    n_checks_ = uf_->n_checks();
    n_qubits_ = uf_->n_qubits();
}

void RoundModes::set_space_time(Checks checks, std::optional<std::size_t> n_qubits, std::size_t n_rounds,
                                const SpaceTimeArgs& args) {
    st_ = std::make_unique<SpaceTimeDecoder>(std::move(checks), args.check_types, n_rounds, args.p_data, args.p_meas,
                                             n_qubits);
    n_checks_ = st_->n_checks();
    n_qubits_ = st_->n_qubits();
}

void RoundModes::check_length(std::size_t length) const {
    if (length != n_checks_) throw ValueError(fmt::format("Expected syndrome length {}, got {}", n_checks_, length));
}

// In legacy mode st_ is null, so this dereferences uf_, which set_legacy must have filled.
const UnionFindEngine& RoundModes::one_shot() const { return st_ ? st_->fallback() : *uf_; }

void RoundModes::decode_syndrome(std::span<const uint8_t> syndrome, std::span<uint8_t> correction) const {
    check_length(syndrome.size());
    one_shot().decode_into(syndrome, correction, DecodeContext{});
}

// Callers reach this only in space-time mode, since it dereferences st_ unchecked.
void RoundModes::decode_space_time(std::span<uint8_t> correction) const {
    try {
        st_->decode_history(correction, DecodeContext{});
    } catch (...) {
        std::fill(correction.begin(), correction.end(), uint8_t{0});
    }
}

}  // namespace velnor
