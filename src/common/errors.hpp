// Exception types of the core. They carry the exact user-facing message; the host layers
// translate them (Python ValueError/RuntimeError/MemoryError, C status codes plus last-error text).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace velnor {

/// An error whose message may quote caller text verbatim, embedded NUL characters included:
/// what() ends at the first NUL, message() keeps the whole text. Copies share the text, so
/// copying the exception cannot throw.
class MessageError : public std::runtime_error {
public:
    explicit MessageError(const std::string& m)
        : std::runtime_error(m), message_(std::make_shared<const std::string>(m)) {}
    explicit MessageError(const char* m) : MessageError(std::string(m)) {}
    const std::string& message() const noexcept { return *message_; }

private:
    std::shared_ptr<const std::string> message_;
};

/// Invalid input: shapes, lengths, parameter ranges, code descriptions.
struct ValueError : MessageError {
    using MessageError::MessageError;
};

/// Failure of the environment or of a resource.
struct RuntimeError : MessageError {
    using MessageError::MessageError;
};

/// A well-formed request whose memory the machine cannot provide, refused before allocating
/// (an allocation that fails later is std::bad_alloc, as ever).
struct MemoryError : MessageError {
    using MessageError::MessageError;
};

}  // namespace velnor
