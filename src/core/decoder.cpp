#include "core/decoder.hpp"

#include <algorithm>

#include "core/uf_core.hpp"

namespace velnor {

std::vector<uint8_t> UnionFindEngine::decode(std::span<const uint8_t> syndrome) const {
    std::vector<uint8_t> out(graph_.n_qubits, 0);
    if (syndrome.size() == graph_.n_checks) {
        UfScratch scratch;
        decode_verified(graph_, syndrome, scratch, out);
    }
    return out;
}

void UnionFindEngine::decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction) const {
    if (syndrome.size() == graph_.n_checks && correction.size() == graph_.n_qubits) {
        UfScratch scratch;
        decode_verified(graph_, syndrome, scratch, correction);
    } else {
        std::fill(correction.begin(), correction.end(), uint8_t{0});
    }
}

}  // namespace velnor
