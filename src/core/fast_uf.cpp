/*
 * Sizes a parallel leaf: at least 64 shots, or four per qubit.
 */
#include "core/fast_uf.hpp"

#include <algorithm>

#include "common/sizes.hpp"

namespace velnor {

std::size_t fast_min_task(const CheckGraph& g) {
    return std::max<std::size_t>(64, sizes::mul(4, g.n_qubits));
}

}  // namespace velnor
