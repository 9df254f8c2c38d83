// Exception types of the core. They carry the exact user-facing message; the host layers
// translate them (Python ValueError/RuntimeError/MemoryError, C status codes plus last-error text).
#pragma once

#include <stdexcept>
#include <string>

namespace velnor {

/// Invalid input: shapes, lengths, parameter ranges, code descriptions.
struct ValueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Failure of the environment or of a resource.
struct RuntimeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// A well-formed request whose memory the machine cannot provide, refused before allocating
/// (an allocation that fails later is std::bad_alloc, as ever).
struct MemoryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace velnor
