/*
 * Reads environment variables into typed values; each function returns nullopt when the variable
 * is unset or its text does not parse wholly into the expected form, so callers keep their
 * default.
 */
#include "common/env.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace velnor::env {

std::optional<double> positive_decimal(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    // The character filter rejects "inf", "nan", hexadecimal and spaces before strtod could accept
    // them.
    if (std::strspn(v, "+-0123456789.eE") != std::strlen(v)) return std::nullopt;
    char* end = nullptr;
    const double x = std::strtod(v, &end);
    // "1e999" overflows to infinity and fails isfinite, and "0" or "-2" fail the positivity test.
    if (end == v || *end != '\0' || !std::isfinite(x) || !(x > 0.0)) return std::nullopt;
    return x;
}

std::optional<bool> zero_or_one(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // An empty value matches neither string and counts as absent.
    if (std::strcmp(v, "0") == 0) return false;
    if (std::strcmp(v, "1") == 0) return true;
    return std::nullopt;
}

std::optional<unsigned long long> unsigned_decimal(const char* name) {
    const char* p = std::getenv(name);
    if (p == nullptr) return std::nullopt;
    // Only one '+' is skipped, so "+" alone is refused as empty and "++1" fails the digit test.
    if (*p == '+') ++p;
    if (*p == '\0') return std::nullopt;
    unsigned long long n = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        const unsigned digit = static_cast<unsigned>(*p - '0');
        // n * 10 + digit fits exactly when n <= (max - digit) / 10; with digit 6 that bound is
        // 1844674407370955160, so 18446744073709551616 is refused.
        if (n > (~0ull - digit) / 10) return std::nullopt;  // would overflow
        n = n * 10 + digit;
    }
    return n;
}

std::optional<long> integer_in(const char* name, long lo, long hi) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    char* end = nullptr;
    // strtol skips leading whitespace and clamps out-of-range text to LONG_MIN or LONG_MAX, which
    // the range test then rejects unless lo or hi reaches that end.
    const long n = std::strtol(v, &end, 10);
    if (end == nullptr || *end != '\0' || n < lo || n > hi) return std::nullopt;
    return n;
}

}  // namespace velnor::env
