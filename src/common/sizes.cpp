/*
 * Measures the machine's memory as RAM plus swap, checks requested byte counts against it, and
 * formats 128-bit counts as decimal text for messages.
 */
#include "common/sizes.hpp"

#include <cstdint>

#include <sys/sysinfo.h>

#include <fmt/format.h>

#include "common/errors.hpp"

namespace velnor::sizes {

std::size_t machine_memory() {
    struct sysinfo info {};
    // Without an answer, let the allocator decide.
    if (sysinfo(&info) != 0) return kSaturated;
    // sysinfo reports its sizes in units of mem_unit; a zero unit would make the total zero, so it
    // counts as 1, and saturating arithmetic caps a huge total at kSaturated.
    const std::size_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    return mul(add(info.totalram, info.totalswap), unit);
}

void require_memory(std::size_t bytes, std::string_view what) {
    // The address limit is tested first, so an oversized request is a ValueError even when sysinfo
    // failed and memory reads as kSaturated.
    constexpr auto kAddressable = static_cast<std::size_t>(PTRDIFF_MAX);
    if (bytes > kAddressable)
        throw ValueError(fmt::format("{} would need more than {} bytes, beyond what can be addressed", what,
                                     kAddressable));
    const std::size_t have = machine_memory();
    if (bytes > have)
        throw MemoryError(fmt::format("{} would need {} bytes, more than the {} bytes of memory of this machine", what,
                                      bytes, have));
}

std::string decimal(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string s;
    // Digits come least significant first and are inserted at the front: 120 builds "0", "20",
    // "120".
    while (v) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return s;
}

}  // namespace velnor::sizes
