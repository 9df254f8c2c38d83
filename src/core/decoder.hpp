// The interface every decoder that another decoder may hold implements, and its Union-Find
// implementation. Neither method fails: malformed lengths give all-zero corrections.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/check_graph.hpp"

namespace velnor {

class Decoder {
public:
    virtual ~Decoder() = default;
    virtual std::vector<uint8_t> decode(std::span<const uint8_t> syndrome) const = 0;
    virtual void decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction) const = 0;
};

/// Union-Find over one CheckGraph, decoding with a fresh scratch per call.
class UnionFindEngine final : public Decoder {
public:
    explicit UnionFindEngine(CheckGraph graph) : graph_(std::move(graph)) {}

    const CheckGraph& graph() const { return graph_; }
    CheckGraph& graph() { return graph_; }

    std::vector<uint8_t> decode(std::span<const uint8_t> syndrome) const override;
    void decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction) const override;

private:
    CheckGraph graph_;
};

}  // namespace velnor
