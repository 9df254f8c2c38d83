// Per-decode work buffers. Every decoder reaches its scratch through a Lease: the calling
// thread keeps a stack of idle objects of each scratch type and a decode borrows one for its
// duration. A stack rather than one thread-local object, because a thread that waits for
// parallel work (a batch it started, a search it split) may run another decode's task in the
// meantime, and that decode must not share the waiting one's buffers. Once every thread has
// seen its deepest nesting, borrowing and returning allocate nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace velnor {

template <class T>
class Lease {
public:
    // The stack is looked up once: a lease is returned on the thread that took it, and in a
    // shared library every thread-local lookup is a call.
    Lease() : stack_(idle()) {
        if (stack_.empty()) {
            p_ = std::make_unique<T>();
        } else {
            p_ = std::move(stack_.back());
            stack_.pop_back();
        }
    }
    ~Lease() { stack_.push_back(std::move(p_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    T& operator*() { return *p_; }
    T* operator->() { return p_.get(); }

private:
    static std::vector<std::unique_ptr<T>>& idle() {
        thread_local std::vector<std::unique_ptr<T>> stack;
        return stack;
    }
    std::vector<std::unique_ptr<T>>& stack_;
    std::unique_ptr<T> p_;
};

/// A byte buffer for decoders that must decode into storage of their own (a caller buffer
/// of another length); grown on demand, never shrunk.
struct ByteScratch {
    std::vector<uint8_t> bytes;
};

}  // namespace velnor
