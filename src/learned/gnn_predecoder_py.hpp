// The Python-side holder of GNNPredecoder, shared by the bindings that take a network as an
// argument (the trainer) so that nanobind's type check refuses anything else.
#pragma once

#include "host/decoder_binding.hpp"
#include "learned/gnn_predecoder.hpp"

namespace velnor::py {

struct PyGNNPredecoder : Holder<GNNPredecoder> {
    using Holder::Holder;
};

}  // namespace velnor::py
