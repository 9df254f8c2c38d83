// Result buffers from a zeroing allocation (calloc), so large outputs cost no separate fill
// pass and untouched pages stay shared zero pages until written. Ownership can be released
// to a host object (a NumPy capsule) that frees it with std::free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>

namespace velnor {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

class ZeroedBytes {
public:
    ZeroedBytes() = default;
    /// n zero bytes whose first byte lies at a multiple of `alignment` (a power of two). The
    /// block is over-allocated by alignment - 1 bytes and still comes from calloc, so aligned
    /// buffers keep the untouched-pages-stay-zero-pages property.
    explicit ZeroedBytes(std::size_t n, std::size_t alignment = 1) : size_(n) {
        if (alignment == 0 || (alignment & (alignment - 1)) != 0) throw std::bad_alloc();
        const std::size_t slack = alignment - 1;
        // calloc(0) may return null; always allocate at least one byte so data() is valid.
        const std::size_t want = n == 0 ? 1 : n;
        if (want > SIZE_MAX - slack) throw std::bad_alloc();
        block_.reset(static_cast<uint8_t*>(std::calloc(want + slack, 1)));
        if (!block_) throw std::bad_alloc();
        const auto addr = reinterpret_cast<std::uintptr_t>(block_.get());
        offset_ = static_cast<std::size_t>((alignment - addr % alignment) % alignment);
    }
    uint8_t* data() { return block_ ? block_.get() + offset_ : nullptr; }
    const uint8_t* data() const { return block_ ? block_.get() + offset_ : nullptr; }
    std::size_t size() const { return size_; }
    std::span<uint8_t> span() { return {data(), size_}; }
    std::span<const uint8_t> span() const { return {data(), size_}; }

    /// What release() hands over: the block to free with std::free, and where the bytes start
    /// inside it (the two differ for aligned buffers).
    struct Released {
        void* block;
        uint8_t* data;
    };
    /// Gives up ownership; the caller frees `block` with std::free.
    Released release() {
        uint8_t* d = data();
        offset_ = 0;
        return {block_.release(), d};
    }

private:
    std::unique_ptr<uint8_t, FreeDeleter> block_;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
};

}  // namespace velnor
