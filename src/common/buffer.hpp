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
    explicit ZeroedBytes(std::size_t n) : size_(n) {
        // calloc(0) may return null; always allocate at least one byte so data() is valid.
        data_.reset(static_cast<uint8_t*>(std::calloc(n == 0 ? 1 : n, 1)));
        if (!data_) throw std::bad_alloc();
    }
    uint8_t* data() { return data_.get(); }
    const uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::span<uint8_t> span() { return {data_.get(), size_}; }
    std::span<const uint8_t> span() const { return {data_.get(), size_}; }
    /// Gives up ownership; the caller frees with std::free.
    uint8_t* release() { return data_.release(); }

private:
    std::unique_ptr<uint8_t, FreeDeleter> data_;
    std::size_t size_ = 0;
};

}  // namespace velnor
