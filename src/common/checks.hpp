// The layout every decoder is handed: check_to_qubits[i] lists the data qubits check i
// measures (order and repeats as given).
#pragma once

#include <cstdint>
#include <vector>

namespace velnor {

using Checks = std::vector<std::vector<uint32_t>>;

}  // namespace velnor
