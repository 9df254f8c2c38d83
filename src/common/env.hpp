// Environment settings, read where an object or the pool is created. Parsing is strict: a
// value that is not exactly of the expected form counts as absent, so a typo falls back to
// the default instead of half-applying.
#pragma once

#include <optional>

namespace velnor::env {

/// A finite positive decimal number made only of digits, signs, '.', 'e' and 'E' (no
/// spaces, no hexadecimal, no "inf"/"nan").
std::optional<double> positive_decimal(const char* name);

/// Exactly "0" (false) or "1" (true).
std::optional<bool> zero_or_one(const char* name);

/// An unsigned decimal with an optional leading '+' (a lone sign is invalid) that fits
/// 64 bits.
std::optional<unsigned long long> unsigned_decimal(const char* name);

/// An integer in [lo, hi] in the form strtol accepts, with nothing after it.
std::optional<long> integer_in(const char* name, long lo, long hi);

}  // namespace velnor::env
