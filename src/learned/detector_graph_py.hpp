// The Python-side holder of a DetectorGraph, shared with the bindings that take a graph as an
// argument: they accept `PyDetectorGraph&` (a wrong argument type is then the binding layer's
// own conversion error) and read the graph through core() under a shared borrow.
#pragma once

#include "host/decoder_binding.hpp"
#include "learned/detector_graph.hpp"

namespace velnor::py {

struct PyDetectorGraph : Holder<DetectorGraph> {
    using Holder::Holder;
};

void register_detector_graph(nb::module_& m);

}  // namespace velnor::py
